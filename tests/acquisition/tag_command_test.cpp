// Tag lines, decoding, poll rule, simulation and the tag record, without servers.

#include "CHiredis.h"
#include "CLog.h"
#include "Command.h"
#include "DataFormats.h"
#include "DriverGlobals.h"
#include "MQTTPub.h"
#include "Utils.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Field values of a valid 25-field tag line (prefix + 24 columns).
std::vector<std::string> BaseFields()
{
    // Column meanings as the tests below use them: 0 slave id, 1 tag id, 2 name, 3 register, 4
    // function code, 5 size in bits, 6 signed, 7 byte swap, 8 register swap, 9 start bit, 10
    // scaling, 11 poll interval, 12 to 14 simulated min, max and step, 15 simulation type, 16
    // refresh seconds, 17 format code, 18 initial last value, 24 deadband. With min 0, max 10 and
    // step 2 the simulation walks 0, 2, … 10.
    return {"1",  "100", "TagA", "10", "3",  "16",     "0",  "0", "0", "0", "1", "1000", "0",
            "10", "2",   "ascend", "60", "0", "0", "0", "0", "x", "x", "x", "0"};
}

// Fields are joined with bare commas and no quoting, so a field that itself holds a comma would
// become two fields.
std::string Join(const std::vector<std::string>& f)
{
    std::string s;
    for (size_t i = 0; i < f.size(); ++i) {
        // The separator goes before every field but the first, so there is no trailing comma.
        if (i)
            s += ",";
        s += f[i];
    }
    return s;
}

// Each key is a column index into the 25 base fields and must stay below 25; the map holds each
// index once, so a column is replaced at most once.
std::string LineWith(std::map<size_t, std::string> changes)
{
    auto f = BaseFields();
    for (auto& c : changes)
        f[c.first] = c.second;
    return Join(f);
}

// Captures the records a tag would hand to its destination.
class CapturingTag : public Command {
public:
    // Records stay in memory instead of reaching a destination; returning the settable result lets
    // a test make the send fail.
    bool SendToDataMsgQ(const std::string& record) override
    {
        records.push_back(record);
        return result;
    }
    // Each record is parsed as JSON and its "val" string is taken; at() throws if a record is not
    // JSON or lacks that key, which fails the test.
    std::vector<std::string> Values() const
    {
        std::vector<std::string> v;
        for (auto& r : records)
            v.push_back(nlohmann::json::parse(r).at("val").get<std::string>());
        return v;
    }
    std::vector<std::string> records;
    bool result = true;
};

class TagTest : public ::testing::Test {
protected:
    // Command reads process-wide globals, so each test starts from the same state; emptied format
    // tables mean only code 0 is accepted, and it takes its decoding fields from the line.
    void SetUp() override
    {
        if (m_pLog == nullptr)
            m_pLog = new CLog;  // no FIFO: lines go to standard output
        // With both destinations null, the send rule has nowhere to send;
        // NoDestinationMarksSentButSendsNothing relies on this.
        g_pHiredis = nullptr;
        g_pMQTTPub = nullptr;
        // This name appears as the "did" key of every record, as RecordLayout checks.
        g_strDeviceIdName = "mbpoll_drv_7";
        g_mapFormatCodeToDetails.clear();
        g_mapFormatCodeToScaling.clear();
    }
    void TearDown() override
    {
        delete g_pHiredis;
        g_pHiredis = nullptr;
        // Puts back the clock hook so a fake clock installed by one test does not reach later
        // tests.
        Command::s_pfnWallClockNs = savedClock_;
    }
    // Init with the logger captured; returns the logged text.
    std::string InitCaptured(Command& c, const std::string& line, bool& ok)
    {
        // The logger has no FIFO here and writes to standard output, so capturing it yields the
        // refusal messages.
        testing::internal::CaptureStdout();
        ok = c.Init(line);
        return testing::internal::GetCapturedStdout();
    }
    // A destination must exist for the send rule to send; the capturing tag
    // never touches it.
    void FakeDestination() { g_pHiredis = new CHiredis; }

    // Read when the fixture is constructed, which happens before the test body can replace the
    // hook.
    unsigned long long (*savedClock_)() = Command::s_pfnWallClockNs;
};

// ---------------------------------------------------------------- tag lines

struct RefusedLine {
    // Label shown by SCOPED_TRACE when a case fails.
    const char* what;
    // Column index to replacement text, applied to the base line.
    std::map<size_t, std::string> changes;
    const char* message;  // expected log text; "" for a silent refusal
};

// Each case breaks one column of an otherwise valid line; 4294967296 is 2^32, one past the largest
// accepted tag id 0xFFFFFFFF.
TEST_F(TagTest, RefusedLinesLogTheirReason)
{
    const std::vector<RefusedLine> cases = {
        {"tag id 0", {{1, "0"}}, "***Invalid tag [bad id = 0]. Valid tag ids [1 - 0xFFFFFFFF]"},
        {"tag id too large", {{1, "4294967296"}}, "***Invalid tag [bad id = 4294967296]"},
        {"tag id text", {{1, "12a"}}, "***Invalid tag [bad id = 12a]"},
        {"tag id negative", {{1, "-3"}}, "***Invalid tag [bad id = -3]"},
        {"format code 70000", {{17, "70000"}},
         "Invalid tag [id = 100] - bad Data Format Code = [70000]. Valid range [0 through 65535]"},
        {"format code absent from table", {{17, "9"}},
         "Invalid tag [id = 100] - Unsupported Data Format Code. This code = [9] is absent in the template file"},
        {"register with a letter", {{3, "1a"}},
         "Invalid tag [id = 100] - bad register address = [1a]. Valid range [1 - 65535]"},
        {"register above 16 bits", {{3, "70000"}}, "bad register address = [70000]"},
        {"function code 260", {{4, "260"}},
         "Invalid tag [id = 100] - bad function code = [260]. Valid range [1 - 4]"},
        {"function code 0", {{4, "0"}}, "bad function code = [0]"},
        {"size 0", {{5, "0"}}, "Invalid tag [id = 100] - bad data size in bits = [0]. Valid range [1 - 32]"},
        {"size 33", {{5, "33"}}, "bad data size in bits = [33]"},
        {"coil of 16 bits", {{4, "1"}},
         "Invalid tag [id = 100] - Data Size in bits must be 1 for function codes 1 and 2"},
        {"signed 2", {{6, "2"}}, "Invalid tag [id = 100] - bad Signed = [2]. Valid range [1 or 0]"},
        {"byte swap text", {{7, "y"}}, "Invalid tag [id = 100] - bad ByteSwap = [y]. Valid range [1 or 0]"},
        {"register swap -1", {{8, "-1"}}, "Invalid tag [id = 100] - bad RegisterSwap = [-1]. Valid range [1 or 0]"},
        {"start bit = size", {{9, "16"}},
         "Invalid tag [id = 100] - bad m_nStartBitPosition = [16]. Valid range [0 through (DataSizeInBits-1)]"},
        {"start bit negative", {{9, "-1"}}, "bad m_nStartBitPosition = [-1]"},
        {"scaling 0", {{10, "0"}},
         "Invalid tag [id = 100] - bad Scaling = [0]. Valid range [valid float/int values like 0.01 or 0.005 or 1 or 10 etc.]"},
        {"scaling text", {{10, "abc"}}, "bad Scaling = [abc]"},
        {"never", {{11, "never"}}, "Disabled tag [id = 100] - Poll Interval = [Never]"},
        {"NEVER", {{11, "NEVER"}}, "Disabled tag [id = 100] - Poll Interval = [Never]"},
        {"poll 0", {{11, "0"}},
         "Invalid tag [id = 100] - bad Poll Interval Value = [0]. Valid range [1 through 4294967295 msecs]"},
        {"poll word", {{11, "sometimes"}}, "bad Poll Interval Value = [sometimes]"},
        {"poll too large", {{11, "4294967296"}}, "bad Poll Interval Value = [4294967296]"},
        {"sim min too low", {{12, "-2147483649"}},
         "Invalid tag [id = 100] - bad Simulated Min Value = [-2147483649]. Valid range [-2147483648 to 0xFFFFFFFF]"},
        {"sim max too high", {{13, "4294967296"}},
         "Invalid tag [id = 100] - bad Simulated Max Value = [4294967296]. Valid range [-2147483648 to 0xFFFFFFFF]"},
        {"sim max nan", {{13, "nan"}}, "bad Simulated Max Value = [nan]"},
        {"sim step too high", {{14, "2147483648"}},
         "Invalid tag [id = 100] - bad Simulated Step Value = [2147483648]. Valid range [-2147483648 to 2147483647]"},
        {"refresh 0", {{16, "0"}},
         "Invalid tag [id = 100] - bad Poll Interval Value = [0]. Valid range [1 through 4294967295 secs]"},
        {"refresh text", {{16, "1m"}}, "bad Poll Interval Value = [1m]"},
    };
    // Substring match, so a case can list just the distinctive part of its message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Command tag;
        bool ok = true;
        std::string log = InitCaptured(tag, LineWith(c.changes), ok);
        // Init must report the refusal, and the check after it requires exactly one logged line
        // per refusal.
        EXPECT_FALSE(ok);
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        // One message per refusal.
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    }
}

// Seventeen fields stop before the format code column; such a line is refused without any log
// line.
TEST_F(TagTest, ShortLinesAreRefusedSilently)
{
    auto f = BaseFields();
    f.resize(17);
    Command tag;
    bool ok = true;
    std::string log = InitCaptured(tag, Join(f), ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(log, "");
}

TEST_F(TagTest, EighteenFieldsAreEnough)
{
    auto f = BaseFields();
    // Eighteen fields end at the format code column 17, so column 18 (last value) and column 24
    // (deadband) are absent.
    f.resize(18);
    Command tag;
    tag.m_dLastValue = 5;
    ASSERT_TRUE(tag.Init(Join(f)));
    // An absent initial value does not overwrite the member, so the 5 set before Init survives.
    EXPECT_EQ(tag.m_dLastValue, 5);  // field 18 absent: left as constructed
    EXPECT_EQ(tag.m_dDeadband, 0);
    EXPECT_FALSE(tag.m_bDeadbandInPercent);
}

TEST_F(TagTest, AcceptedLineFillsTheMembers)
{
    Command tag;
    // Spaces around fields and double quotes around them are stripped before parsing.
    ASSERT_TRUE(tag.Init(" 258 , \"100\" , \"Volts L1\" , 40001 , 4 , 32 , 1 , 1 , 0 , 3 , 0.1 , 250 , -5 , "
                         "20.5 , 0.5 , ascend_descend , 30 , 0 , 12.5 , 7 , 8 , x , x , x , 2.5"));
    // 258 is 0x102; only the low byte 0x02 is kept as the slave id.
    EXPECT_EQ(tag.m_nSlaveId, 2);  // low 8 bits of 258
    EXPECT_EQ(tag.m_nTagId, 100u);
    EXPECT_EQ(tag.m_strTagName, "Volts L1");
    EXPECT_EQ(tag.m_nRegisterAddress, 40001);
    EXPECT_EQ(tag.m_nFunctionCode, 4);
    EXPECT_EQ(tag.m_nDataSizeInBits, 32);
    EXPECT_TRUE(tag.m_bSigned);
    EXPECT_TRUE(tag.m_bByteSwap);
    EXPECT_FALSE(tag.m_bRegisterSwap);
    EXPECT_EQ(tag.m_nStartBitPosition, 3);
    EXPECT_DOUBLE_EQ(tag.m_dScaling, 0.1);
    EXPECT_EQ(tag.m_nPollKind, POLL_KIND_INTERVAL);
    EXPECT_EQ(tag.m_ullPollIntervalMs, 250u);
    // After Init the deadline is 1, which is already in the past, so the first poll check is due
    // at once.
    EXPECT_EQ(tag.m_ullPollDeadline, 1u);
    EXPECT_DOUBLE_EQ(tag.m_dSimMin, -5);
    EXPECT_DOUBLE_EQ(tag.m_dSimMax, 20.5);
    EXPECT_DOUBLE_EQ(tag.m_dSimStep, 0.5);
    EXPECT_EQ(tag.m_strSimType, "ascend_descend");
    // The step count is (max − min) / step: (20.5 − (−5)) / 0.5 = 51.
    EXPECT_EQ(tag.m_nSimStepCount, 51);
    EXPECT_EQ(tag.m_nRefreshIntervalSecs, 30u);
    // Code 0 means the size, sign, swaps, start bit and scaling come from the line itself.
    EXPECT_EQ(tag.m_nDataFormatCode, 0u);
    EXPECT_DOUBLE_EQ(tag.m_dLastValue, 12.5);
    EXPECT_DOUBLE_EQ(tag.m_dDeadband, 2.5);
    // Without a percent sign the absolute deadband is the deadband itself.
    EXPECT_DOUBLE_EQ(tag.m_dAbsoluteDeadband, 2.5);
    EXPECT_FALSE(tag.m_bDeadbandInPercent);
    EXPECT_FALSE(tag.m_bSentOnce);
    EXPECT_EQ(tag.m_ullRefreshDeadline, 0u);
}

// Poll words are matched in any case; 4294967295 (2^32 − 1) is the largest interval accepted, one
// more is refused above.
TEST_F(TagTest, PollWordsInAnyCase)
{
    const std::vector<std::pair<std::string, int>> cases = {
        {"once", POLL_KIND_ONCE},       {"Once", POLL_KIND_ONCE},       {"FASTEST", POLL_KIND_FASTEST},
        {"fastest", POLL_KIND_FASTEST}, {"4294967295", POLL_KIND_INTERVAL}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.first);
        Command tag;
        ASSERT_TRUE(tag.Init(LineWith({{11, c.first}})));
        EXPECT_EQ(tag.m_nPollKind, c.second);
        // Only the interval kind carries a millisecond count; once and fastest leave it 0.
        EXPECT_EQ(tag.m_ullPollIntervalMs, c.second == POLL_KIND_INTERVAL ? 4294967295ULL : 0ULL);
    }
}

TEST_F(TagTest, FormatCodeSuppliesTheDecodingFields)
{
    // The details word packs the size in its low bits, the start bit shifted by
    // FMT_START_BIT_SHIFT, and flag bits for signed and register swap; this one decodes to 32 bits
    // from bit 4, signed, register-swapped, without byte swap.
    g_mapFormatCodeToDetails[7] = 32 | (4UL << FMT_START_BIT_SHIFT) | FMT_SIGNED | FMT_REGISTER_SWAP;
    g_mapFormatCodeToScaling[7] = 0.01;
    // Fields 5 to 10 are ignored, and so is the coil size rule.
    Command tag;
    // Without a format code, "junk" as size, 9 as signed, start bit 99, scaling 0 or a 16-bit coil
    // would each be refused.
    ASSERT_TRUE(tag.Init(LineWith({{17, "7"}, {4, "1"}, {5, "junk"}, {6, "9"}, {9, "99"}, {10, "0"}})));
    EXPECT_EQ(tag.m_nDataFormatCode, 7u);
    EXPECT_EQ(tag.m_nDataSizeInBits, 32);
    EXPECT_EQ(tag.m_nStartBitPosition, 4);
    EXPECT_TRUE(tag.m_bSigned);
    EXPECT_FALSE(tag.m_bByteSwap);
    EXPECT_TRUE(tag.m_bRegisterSwap);
    EXPECT_DOUBLE_EQ(tag.m_dScaling, 0.01);
}

TEST_F(TagTest, AddressZeroAndCoilOfOneBitAreAccepted)
{
    Command tag;
    // Register 0 is accepted even though the refusal message names 1 as the lowest; function code
    // 2 with 1 bit satisfies the coil rule.
    ASSERT_TRUE(tag.Init(LineWith({{3, "0"}, {4, "2"}, {5, "1"}})));
    EXPECT_EQ(tag.m_nRegisterAddress, 0);
    EXPECT_EQ(tag.m_nFunctionCode, 2);
}

TEST_F(TagTest, DeadbandField)
{
    struct Case {
        const char* field;
        const char* initial;
        double deadband;
        bool percent;
        double absolute;
    };
    // A percent deadband is taken of the initial value: 5% of 200 = 10, 10% of −100 = −10 (sign
    // kept), 2.5% of 40 = 1; a lone "%" yields 0 and is not treated as percent.
    const std::vector<Case> cases = {
        {"5%", "200", 5, true, 10},   {"%", "200", 0, false, 0},     {"5", "200", 5, false, 5},
        {"10%", "-100", 10, true, -10}, {"0%", "200", 0, true, 0},   {"2.5 %", "40", 2.5, true, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.field);
        Command tag;
        ASSERT_TRUE(tag.Init(LineWith({{24, c.field}, {18, c.initial}})));
        EXPECT_DOUBLE_EQ(tag.m_dDeadband, c.deadband);
        EXPECT_EQ(tag.m_bDeadbandInPercent, c.percent);
        EXPECT_DOUBLE_EQ(tag.m_dAbsoluteDeadband, c.absolute);
    }
    // The percent deadband follows the last value it is computed from.
    Command tag;
    ASSERT_TRUE(tag.Init(LineWith({{24, "5%"}, {18, "200"}})));
    // After the last value changes, ComputeAbsoluteDeadband must be called again: 5% of 400 = 20.
    tag.m_dLastValue = 400;
    tag.ComputeAbsoluteDeadband();
    EXPECT_DOUBLE_EQ(tag.m_dAbsoluteDeadband, 20);
}

// ---------------------------------------------------------------- decoding

uint32_t FloatBits(float f)
{
    // memcpy gives the IEEE bit pattern of the float without breaking aliasing rules.
    uint32_t u;
    memcpy(&u, &f, sizeof(u));
    return u;
}

TEST_F(TagTest, ApplyScalingTable)
{
    struct Case {
        const char* what;
        uint32_t fmt;
        uint16_t size;
        bool isSigned;
        double scaling;
        unsigned long long raw;
        const char* text;
        double value;
    };
    // Codes 101, 120 and 150 decode the low 32 bits as a float and print two decimals; code 100
    // and code 0 decode integers. Unscaled integers print with no decimals; scaled results print
    // with two, except the signed 8-bit case, which the table pins at six.
    const std::vector<Case> cases = {
        {"float 10", 120, 32, false, 1, FloatBits(10.0f), "10.00", 10},
        {"float scaled", 101, 32, false, 0.5, FloatBits(10.0f), "5.00", 5},
        {"float negative", 150, 32, false, 1, FloatBits(-1.25f), "-1.25", -1.25},
        {"float ignores high bits", 120, 32, false, 1, (0xABCDULL << 32) | FloatBits(2.5f), "2.50", 2.5},
        {"code 100 is integer", 100, 16, false, 1, 0x1234, "4660", 4660},
        {"s16 -1", 0, 16, true, 1, 0xFFFF, "-1", -1},
        {"s16 -1 x0.1", 0, 16, true, 0.1, 0xFFFF, "-0.10", -0.1},
        {"u16 x0.01", 0, 16, false, 0.01, 12345, "123.45", 123.45},
        {"s8 x0.5", 0, 8, true, 0.5, 0xFE, "-1.000000", -1},
        {"s8 -128", 0, 8, true, 1, 0x80, "-128", -128},
        {"u8 keeps low byte", 0, 8, false, 1, 0x1FF, "255", 255},
        {"u1", 0, 1, false, 1, 1, "1", 1},
        {"u32 max", 0, 32, false, 1, 0xFFFFFFFFULL, "4294967295", 4294967295.0},
        {"s32 min", 0, 32, true, 1, 0x80000000ULL, "-2147483648", -2147483648.0},
        {"u24 keeps low 32 bits", 0, 24, false, 1, 0x123456789AULL, "878082202", 878082202},
        {"u32 x10", 0, 32, false, 10, 7, "70.00", 70},
        {"u64 from table keeps low 32 bits", 0, 64, false, 1, 0xFFFFFFFF00000005ULL, "5", 5},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Command tag;
        tag.m_nDataFormatCode = c.fmt;
        tag.m_nDataSizeInBits = c.size;
        tag.m_bSigned = c.isSigned;
        tag.m_dScaling = c.scaling;
        std::stringstream s;
        double v = tag.ApplyScaling(c.raw, s);
        EXPECT_EQ(s.str(), c.text);
        // The tolerance is relative, one part in 10^9, with an absolute floor of 1e-9 for small
        // values.
        EXPECT_NEAR(v, c.value, 1e-9 * std::max(1.0, std::fabs(c.value)));
    }
}

// ShiftAndMask takes size bits starting at bit start, e.g. 0x12345678 from bit 16 for 16 bits
// gives 0x1234; a full 64-bit width, a start of 64 and a size of 0 must all give defined results.
TEST_F(TagTest, ShiftAndMaskStaysDefinedAtTheTop)
{
    struct Case {
        unsigned long long raw;
        unsigned start, size;
        unsigned long long expect;
    };
    // The u24 case in the table above keeps 0x3456789A = 878082202, so the decoding there is not
    // masked to the declared size.
    const std::vector<Case> cases = {
        {0xFFFFFFFFULL, 0, 32, 0xFFFFFFFFULL},
        {0x80000000ULL, 31, 1, 1},
        {0x12345678ULL, 16, 16, 0x1234},
        {0x12345678ULL, 8, 8, 0x56},
        {0x8000000000000000ULL, 63, 1, 1},
        {0xFEDCBA9876543210ULL, 0, 64, 0xFEDCBA9876543210ULL},
        {0xFEDCBA9876543210ULL, 32, 32, 0xFEDCBA98ULL},
        {0xFFFFULL, 64, 1, 0},
        {0xFFFFULL, 0, 0, 0},
    };
    for (auto& c : cases)
        EXPECT_EQ(Command::ShiftAndMask(c.raw, c.start, c.size), c.expect)
            << std::hex << c.raw << " start " << std::dec << c.start << " size " << c.size;
}

// ---------------------------------------------------------------- poll rule

TEST_F(TagTest, PollRule)
{
    // Fastest is due on every check and never waits.
    Command fastest;
    ASSERT_TRUE(fastest.Init(LineWith({{11, "fastest"}})));
    EXPECT_TRUE(fastest.IsTimeToPollOrSimulate());
    EXPECT_TRUE(fastest.IsTimeToPollOrSimulate());

    Command once;
    ASSERT_TRUE(once.Init(LineWith({{11, "once"}})));
    // Once stays due until m_bSentOnce is set by handling a first value.
    EXPECT_TRUE(once.IsTimeToPollOrSimulate());
    EXPECT_TRUE(once.IsTimeToPollOrSimulate());  // due until a first value is handled
    once.m_bSentOnce = true;
    EXPECT_FALSE(once.IsTimeToPollOrSimulate());

    Command interval;
    ASSERT_TRUE(interval.Init(LineWith({{11, "60000"}})));
    // The first check is due because the deadline starts at 1; it then moves a full interval
    // ahead.
    EXPECT_TRUE(interval.IsTimeToPollOrSimulate());  // due at once
    EXPECT_FALSE(interval.IsTimeToPollOrSimulate());
    unsigned long long now = GetTimeMillisecs();
    // One second of slack allows for time passing between the check and reading the clock.
    EXPECT_GE(interval.m_ullPollDeadline, now + 59000);
    interval.m_ullPollDeadline = now - 1;  // the interval has passed
    EXPECT_TRUE(interval.IsTimeToPollOrSimulate());

    Command never;
    // Set directly rather than through Init, since a "never" line is refused as a disabled tag.
    never.m_nPollKind = POLL_KIND_NEVER;
    EXPECT_FALSE(never.IsTimeToPollOrSimulate());
}

// ---------------------------------------------------------------- simulation

// Whether text matches pattern, where '9' stands for any digit.
bool MatchesDigitPattern(const std::string& text, const std::string& pattern)
{
    // Length must match exactly, so a pattern also fixes the number of digits.
    if (text.size() != pattern.size())
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        bool digit = text[i] >= '0' && text[i] <= '9';
        // A '9' in the pattern accepts any digit, while other characters must match literally, so
        // a pattern cannot demand a literal 9.
        if (pattern[i] == '9' ? !digit : text[i] != pattern[i])
            return false;
    }
    return true;
}

// Every simulation step must succeed; the values returned include records from any earlier calls.
std::vector<std::string> Simulate(CapturingTag& tag, int n)
{
    for (int i = 0; i < n; ++i)
        EXPECT_TRUE(tag.SimulateData());
    return tag.Values();
}

TEST_F(TagTest, SimulationSequences)
{
    FakeDestination();
    struct Case {
        const char* type;
        const char* initial;
        std::vector<std::string> expect;
    };
    // Ascend climbs by the step from the minimum to the maximum and wraps back to the minimum;
    // descend, as pinned here, sends 0, then falls from 8 and wraps to 10; ascend_descend turns
    // round at each end.
    const std::vector<Case> cases = {
        {"ascend", "0", {"0", "2", "4", "6", "8", "10", "0", "2"}},
        {"descend", "10", {"0", "8", "6", "4", "2", "0", "10", "8"}},
        {"ascend_descend", "0", {"0", "2", "4", "6", "8", "10", "8", "6", "4", "2", "0", "2", "4"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.type);
        CapturingTag tag;
        ASSERT_TRUE(tag.Init(LineWith({{15, c.type}, {18, c.initial}})));
        EXPECT_EQ(Simulate(tag, static_cast<int>(c.expect.size())), c.expect);
    }
}

TEST_F(TagTest, SimulationIsScaled)
{
    FakeDestination();
    CapturingTag tag;
    // Signed, min −4, max 4, step 4 and scaling 0.5: raw −4, 0, 4 become −2.00, 0.00, 2.00.
    ASSERT_TRUE(tag.Init(LineWith({{10, "0.5"}, {12, "-4"}, {13, "4"}, {14, "4"}, {6, "1"}, {18, "-4"}})));
    EXPECT_EQ(Simulate(tag, 3), (std::vector<std::string>{"-2.00", "0.00", "2.00"}));
}

TEST_F(TagTest, UnchangedSimulatedValueWaitsForTheRefresh)
{
    FakeDestination();
    CapturingTag tag;
    // Step 0 with min and initial value 3 gives the same value every time, so only the first is
    // sent while the refresh deadline lies ahead.
    ASSERT_TRUE(tag.Init(LineWith({{12, "3"}, {14, "0"}, {18, "3"}})));  // step 0: never changes
    EXPECT_TRUE(tag.SimulateData());
    EXPECT_TRUE(tag.SimulateData());
    EXPECT_TRUE(tag.SimulateData());
    EXPECT_EQ(tag.records.size(), 1u);  // the first value only
    EXPECT_GE(tag.m_ullRefreshDeadline, GetTickCount() + 59);
    // Putting the deadline in the past lets the unchanged value go out once more, after which it
    // waits again.
    tag.m_ullRefreshDeadline = GetTickCount() - 1;  // refresh interval over
    EXPECT_TRUE(tag.SimulateData());
    EXPECT_EQ(tag.records.size(), 2u);
    EXPECT_TRUE(tag.SimulateData());
    EXPECT_EQ(tag.records.size(), 2u);
}

// No destination is installed, so the send counts as done without reaching the capturing override.
TEST_F(TagTest, NoDestinationMarksSentButSendsNothing)
{
    CapturingTag tag;
    ASSERT_TRUE(tag.Init(LineWith({})));
    EXPECT_TRUE(tag.SimulateData());
    EXPECT_TRUE(tag.m_bSentOnce);
    EXPECT_TRUE(tag.records.empty());
}

// An unknown type produces no value: the call fails, nothing is sent and the tag is not marked
// sent.
TEST_F(TagTest, UnknownSimulationTypeGivesNoValue)
{
    FakeDestination();
    CapturingTag tag;
    ASSERT_TRUE(tag.Init(LineWith({{15, "sawtooth"}})));
    EXPECT_FALSE(tag.SimulateData());
    EXPECT_TRUE(tag.records.empty());
    EXPECT_FALSE(tag.m_bSentOnce);
}

TEST_F(TagTest, RandomSimulationFollowsRand)
{
    FakeDestination();
    CapturingTag tag;
    // (110 − 100) / 2 gives 5 steps, so a random value is min + step × (rand() % 6), one of six
    // values 100 to 110.
    ASSERT_TRUE(tag.Init(LineWith({{15, "random"}, {12, "100"}, {13, "110"}, {14, "2"}})));
    ASSERT_EQ(tag.m_nSimStepCount, 5);
    // Reseeding with the same value makes the tag draw the same rand() sequence as the expected
    // list.
    srand(12345);
    std::vector<std::string> expect;
    for (int i = 0; i < 50; ++i)
        expect.push_back(std::to_string(100 + 2 * (rand() % 6)));
    srand(12345);
    // A zero refresh deadline lets repeated random values through instead of holding them back.
    tag.m_ullRefreshDeadline = 0;
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(tag.SimulateData());
    EXPECT_EQ(tag.Values(), expect);
}

TEST_F(TagTest, RandomWithNoSpanYieldsTheMinimum)
{
    FakeDestination();
    CapturingTag tag;
    // Maximum one step below the minimum: step count -1.
    ASSERT_TRUE(tag.Init(LineWith({{15, "random"}, {12, "10"}, {13, "8"}, {14, "2"}})));
    // (8 − 10) / 2 = −1 steps; random then still yields the minimum.
    ASSERT_EQ(tag.m_nSimStepCount, -1);
    EXPECT_TRUE(tag.SimulateData());
    EXPECT_EQ(tag.Values(), std::vector<std::string>{"10"});
}

TEST_F(TagTest, TinyStepKeepsTheStepCountIn32Bits)
{
    Command tag;
    // 4294967295 / 0.000001 is about 4.3 × 10^15 steps, which is clamped to INT32_MAX.
    ASSERT_TRUE(tag.Init(LineWith({{15, "random"}, {12, "0"}, {13, "4294967295"}, {14, "0.000001"}})));
    EXPECT_EQ(tag.m_nSimStepCount, INT32_MAX);
}

// Nanoseconds returned by the injected clock, set by the test before each step.
unsigned long long g_fakeNs = 0;
unsigned long long FakeClock() { return g_fakeNs; }

TEST_F(TagTest, TimeSimulationWithInjectedClock)
{
    FakeDestination();
    Command::s_pfnWallClockNs = FakeClock;
    CapturingTag ms;
    // Time simulations ignore the scaling column, so 0.5 has no effect.
    ASSERT_TRUE(ms.Init(LineWith({{15, "time_millisecs"}, {10, "0.5"}})));  // never scaled
    CapturingTag secs;
    ASSERT_TRUE(secs.Init(LineWith({{15, "time_seconds"}})));

    testing::internal::CaptureStdout();
    // 1700000000123456789 ns truncates to 1700000000123 ms and 1700000000 s; later
    // 1700000001999999999 ns gives 1700000001999 ms and 1700000001 s, truncated rather than
    // rounded.
    g_fakeNs = 1700000000123456789ULL;
    EXPECT_TRUE(ms.SimulateData());
    EXPECT_TRUE(secs.SimulateData());
    g_fakeNs = 1700000001999999999ULL;
    EXPECT_TRUE(ms.SimulateData());
    EXPECT_TRUE(secs.SimulateData());
    std::string log = testing::internal::GetCapturedStdout();

    EXPECT_EQ(ms.Values(), (std::vector<std::string>{"1700000000123", "1700000001999"}));
    EXPECT_EQ(secs.Values(), (std::vector<std::string>{"1700000000", "1700000001"}));
    EXPECT_NE(log.find("Millisecs simulated value = (1700000000123)"), std::string::npos) << log;
    EXPECT_NE(log.find("Seconds simulated value = (1700000001)"), std::string::npos) << log;
}

TEST_F(TagTest, TimeSimulationMatchesDate)
{
    FakeDestination();
    CapturingTag ms;
    ASSERT_TRUE(ms.Init(LineWith({{15, "time_millisecs"}})));
    CapturingTag secs;
    ASSERT_TRUE(secs.Init(LineWith({{15, "time_seconds"}})));
    char before[500], after[500];
    // The shell clock is read before and after the simulation, so both values must lie between the
    // two readings.
    ASSERT_TRUE(RunShellCommand("date +%s%N", before, sizeof(before), nullptr));
    ASSERT_TRUE(ms.SimulateData());
    ASSERT_TRUE(secs.SimulateData());
    ASSERT_TRUE(RunShellCommand("date +%s%N", after, sizeof(after), nullptr));
    std::string b(before), a(after);
    qetrim(b);
    qetrim(a);
    // Nanoseconds divided by 10^6 give milliseconds, matching the millisecond value.
    unsigned long long lo = std::stoull(b) / 1000000, hi = std::stoull(a) / 1000000;
    std::string msText = ms.Values().at(0), sText = secs.Values().at(0);
    // Thirteen digits of milliseconds and ten of seconds are what current epoch times have.
    ASSERT_TRUE(MatchesDigitPattern(msText, "9999999999999")) << msText;
    ASSERT_TRUE(MatchesDigitPattern(sText, "9999999999")) << sText;
    EXPECT_GE(std::stoull(msText), lo);
    EXPECT_LE(std::stoull(msText), hi);
    EXPECT_GE(std::stoull(sText), lo / 1000);
    EXPECT_LE(std::stoull(sText), hi / 1000);
}

// ---------------------------------------------------------------- the record

TEST_F(TagTest, RecordLayout)
{
    CapturingTag tag;
    // The largest tag id must print in full, without sign or truncation.
    ASSERT_TRUE(tag.Init(LineWith({{1, "4294967295"}, {2, "Volts L1"}, {17, "0"}})));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(tag.SendDataToUpstream("230.50"));
    std::string log = testing::internal::GetCapturedStdout();
    ASSERT_EQ(tag.records.size(), 1u);
    const std::string& r = tag.records[0];
    // Keys appear in a fixed order, with every value written as a JSON string, the timestamp last.
    const std::string head = "{\"tid\":\"4294967295\",\"tt\":\"1\",\"tn\":\"Volts L1\",\"val\":\"230.50\","
                             "\"fmt\":\"0\",\"did\":\"mbpoll_drv_7\",\"ts\":\"";
    ASSERT_EQ(r.substr(0, head.size()), head) << r;
    // The timestamp is date, time and milliseconds, followed only by the closing quote and brace.
    EXPECT_TRUE(MatchesDigitPattern(r.substr(head.size()), "9999/99/99 99:99:99.999\"}")) << r;
    EXPECT_NE(log.find("--> Sent to msgq " + r), std::string::npos) << log;
    // A successful send pushes the refresh deadline at least 59 ticks ahead of now.
    EXPECT_GE(tag.m_ullRefreshDeadline, GetTickCount() + 59);
}

TEST_F(TagTest, FailedSendIsReportedAndKeepsTheRefreshDeadline)
{
    CapturingTag tag;
    // The override reports failure, as a destination that refuses the record would.
    tag.result = false;
    ASSERT_TRUE(tag.Init(LineWith({})));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(tag.SendDataToUpstream("1"));
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("* Failed to send to msgq {\"tid\":\"100\""), std::string::npos) << log;
    // On failure the refresh deadline stays at 0, so the record is not held back from the next
    // try.
    EXPECT_EQ(tag.m_ullRefreshDeadline, 0u);
}

TEST_F(TagTest, RecordTextsAreJsonEscaped)
{
    struct Case {
        const char* what;
        std::string name;
        std::string value;
        std::string did;
    };
    const std::vector<Case> cases = {
        {"quote in name", "Ph\"A\"", "1", "mbpoll_drv_7"},
        {"backslash and quote", "C:\\tags\\\"x", "\\\"", "drv\\\""},
        {"control characters", std::string("a\nb\tc\rd\x01" "e\x1f"), "v\b\f", "d"},
        {"utf-8 stays", "Temp\xC3\xA9rature \xE2\x82\xAC \xF0\x9F\x94\x8C", "\xC2\xB0" "C", "did"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_strDeviceIdName = c.did;
        CapturingTag tag;
        ASSERT_TRUE(tag.Init(LineWith({})));
        tag.m_strTagName = c.name;
        ASSERT_TRUE(tag.SendDataToUpstream(c.value));
        // Parsing proves the escaping produced valid JSON and round-trips each text unchanged.
        nlohmann::json j = nlohmann::json::parse(tag.records.at(0));
        EXPECT_EQ(j.at("tn").get<std::string>(), c.name);
        EXPECT_EQ(j.at("val").get<std::string>(), c.value);
        EXPECT_EQ(j.at("did").get<std::string>(), c.did);
        // Escaping must not break the record into extra or missing keys; it always has seven.
        EXPECT_EQ(j.size(), 7u);
    }
}

TEST_F(TagTest, JsonEscapeKeepsOrdinaryTextByteForByte)
{
    // All printable ASCII except quote and backslash, plus DEL and valid two-, three- and
    // four-byte UTF-8, must pass through untouched.
    std::string printable;
    for (int c = 0x20; c < 0x7F; ++c)
        if (c != '"' && c != '\\')
            printable += static_cast<char>(c);
    printable += "\x7F\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x8C";
    EXPECT_EQ(Command::JsonEscape(printable), printable);

    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\"", "\\\""},
        {"\\", "\\\\"},
        {"\n\r\t\b\f", "\\n\\r\\t\\b\\f"},
        {std::string("\0", 1), "\\u0000"},
        {"\x1b", "\\u001b"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},           // stray byte
        {"\xC3", "\xEF\xBF\xBD"},                     // cut sequence
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},     // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
    };
    for (auto& c : cases)
        EXPECT_EQ(Command::JsonEscape(c.first), c.second);
}

// ---------------------------------------------------------------- destinations

TEST_F(TagTest, FailedRedisPushDropsTheConnection)
{
    // The push fails, the connection object is deleted and the global set to null, so later sends
    // see no destination.
    g_pHiredis = new CHiredis;  // never connected: every push fails
    Command tag;
    ASSERT_TRUE(tag.Init(LineWith({})));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(tag.SendToDataMsgQ("{}"));
    std::string log = testing::internal::GetCapturedStdout();
    // The global is cleared as part of the failure handling.
    EXPECT_EQ(g_pHiredis, nullptr);
    EXPECT_NE(log.find("DataSource: Unable to log the data to Data Sink Queue thedata"), std::string::npos)
        << log;
    // With no destination a record is accepted (and lost) without a failure.
    EXPECT_TRUE(tag.SendToDataMsgQ("{}"));
}

TEST_F(TagTest, PublisherThatCannotPublishFailsTheRecordAndIsKept)
{
    // Unlike the Redis connection, the publisher is left in place after a failed publish.
    MQTTPub* pub = new MQTTPub;  // not initialised: "not connected"
    g_pMQTTPub = pub;
    Command tag;
    ASSERT_TRUE(tag.Init(LineWith({})));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(tag.SendToDataMsgQ("{}"));
    std::string log = testing::internal::GetCapturedStdout();
    // Its client makes the connection again by itself.
    EXPECT_EQ(g_pMQTTPub, pub);
    EXPECT_NE(log.find("not connected"), std::string::npos) << log;
}

}  // namespace
