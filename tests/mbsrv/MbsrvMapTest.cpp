// Register map of the Modbus server driver: value conversion, GetData replies
// and exceptions, tag loading and simulation steps. No server, no socket.
#include "MbsrvDataSource.h"
#include "MbsrvTestUtil.h"
#include "SimCommand.h"
#include "TempDir.h"

#include "CLog.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <memory>

using namespace mbsrvtest;

namespace {

// A line that Init rejects is recorded as a test failure, with the line printed, but the tag is
// still returned.
std::unique_ptr<SimCommand> MakeTag(const SimTagSpec& s)
{
    auto t = std::make_unique<SimCommand>();
    EXPECT_TRUE(t->Init(SimTagLine(s))) << SimTagLine(s);
    return t;
}

// Words served at fc/start..start+count-1, or the exception code.
struct Served {
    int exception = 0;
    std::vector<uint16_t> words;
    Bytes reply;
};

Served Read(MbsrvDataSource& ds, uint8_t fc, uint16_t start, uint16_t count)
{
    Served out;
    unsigned char buf[MBSRV_REQUEST_BUFFER_SIZE + 12] = {};
    // The request is copied into buf first because GetData builds its reply in the same buffer,
    // which is how the tests see the transaction id 0x1234 come back untouched.
    Bytes req = ReadRequest(0x1234, 1, fc, start, count);
    std::copy(req.begin(), req.end(), buf);
    int len = ds.GetData(fc, start, count, buf, out.exception);
    out.reply.assign(buf, buf + len);
    // Only function codes 3 and 4 carry registers. buf[8] is the byte count and data starts at
    // buf[9], high byte first. Bit replies are left in reply for the tests to read byte by byte.
    if (len > 0 && fc >= 3)
        for (int i = 0; i < buf[8] / 2; ++i)
            out.words.push_back(static_cast<uint16_t>((buf[9 + 2 * i] << 8) | buf[10 + 2 * i]));
    return out;
}

struct ConversionCase {
    const char* what;
    int size;
    int isSigned;
    double value;
    // For 32-bit tags the high word comes first: 70000 is 0x0001 then 0x1170.
    std::vector<uint16_t> words;  // from the tag's register up
};

class ConversionTest : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(ConversionTest, ServesTheValueAsRegisters)
{
    const ConversionCase& c = GetParam();
    MbsrvDataSource ds;
    SimTagSpec s;
    s.tid = 9;
    s.reg = 1000;
    s.size = c.size;
    s.isSigned = c.isSigned;
    auto tag = MakeTag(s);
    // The value is set directly after Init, bypassing the simulation, so UpdateSimulatedDataMap
    // converts exactly this number.
    tag->m_dLastValue = c.value;
    ASSERT_TRUE(ds.UpdateSimulatedDataMap(tag.get()));
    Served r = Read(ds, 3, 1000, static_cast<uint16_t>(c.words.size()));
    ASSERT_EQ(r.exception, 0);
    EXPECT_EQ(r.words, c.words);
}

// Out-of-range values clamp to the limits of their size and signedness, fractions truncate toward
// zero, and negatives on an unsigned tag keep their two's complement (-2 becomes 0xFFFE). An 8-bit
// tag still fills a whole register, so 300 stays 300.
INSTANTIATE_TEST_SUITE_P(
    Values, ConversionTest,
    ::testing::Values(
        ConversionCase{"u32 70000", 32, 0, 70000, {0x0001, 0x1170}},
        ConversionCase{"u16 65535", 16, 0, 65535.0, {0xFFFF}},
        ConversionCase{"u16 12.7 truncated", 16, 0, 12.7, {12}},
        ConversionCase{"s16 -5", 16, 1, -5, {0xFFFB}},
        ConversionCase{"s32 -5", 32, 1, -5, {0xFFFF, 0xFFFB}},
        ConversionCase{"s32 -5.9 truncated toward zero", 32, 1, -5.9, {0xFFFF, 0xFFFB}},
        ConversionCase{"s32 min", 32, 1, -2147483648.0, {0x8000, 0x0000}},
        ConversionCase{"u32 max", 32, 0, 4294967295.0, {0xFFFF, 0xFFFF}},
        ConversionCase{"u16 negative as two's complement", 16, 0, -2, {0xFFFE}},
        ConversionCase{"u32 negative as two's complement", 32, 0, -1, {0xFFFF, 0xFFFF}},
        ConversionCase{"u16 70000 clamped", 16, 0, 70000, {0xFFFF}},
        ConversionCase{"s16 40000 clamped", 16, 1, 40000, {0x7FFF}},
        ConversionCase{"s16 -40000 clamped", 16, 1, -40000, {0x8000}},
        ConversionCase{"u32 1e20 clamped", 32, 0, 1e20, {0xFFFF, 0xFFFF}},
        ConversionCase{"s32 -1e20 clamped", 32, 1, -1e20, {0x8000, 0x0000}},
        ConversionCase{"u8 300 kept in the 16-bit register", 8, 0, 300, {300}}),
    [](const ::testing::TestParamInfo<ConversionCase>& info) {
        // Test names must be identifiers, so every non-alphanumeric character becomes '_', turning
        // "u32 70000" into "u32_70000".
        std::string name;
        for (const char* p = info.param.what; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

TEST(ConversionLog, ClampedAndRefusedValuesAreLogged)
{
    MbsrvDataSource ds;
    SimTagSpec s;
    s.tid = 4;
    s.reg = 7;
    auto tag = MakeTag(s);
    // m_pLog is swapped for a fresh CLog that writes to standard output, so CaptureStdout can see
    // the messages; the saved logger is put back before any assertion on the output.
    CLog* saved = m_pLog;
    m_pLog = new CLog;  // standard output until Init

    tag->m_dLastValue = 123;
    ASSERT_TRUE(ds.UpdateSimulatedDataMap(tag.get()));
    testing::internal::CaptureStdout();
    tag->m_dLastValue = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(ds.UpdateSimulatedDataMap(tag.get()));
    tag->m_dLastValue = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(ds.UpdateSimulatedDataMap(tag.get()));
    // 1e9 does not fit the default 16-bit register, so it is accepted but clamped to 65535 and
    // logged.
    tag->m_dLastValue = 1e9;
    EXPECT_TRUE(ds.UpdateSimulatedDataMap(tag.get()));
    std::string out = testing::internal::GetCapturedStdout();
    delete m_pLog;
    m_pLog = saved;

    EXPECT_NE(out.find("Tag [id = 4] value nan is not a finite number"), std::string::npos) << out;
    EXPECT_NE(out.find("Tag [id = 4] value inf is not a finite number"), std::string::npos) << out;
    EXPECT_NE(out.find("out of the range of its register(s)"), std::string::npos) << out;
    // The refused values left 123 in place; the clamp serves 65535.
    EXPECT_EQ(Read(ds, 3, 7, 1).words, std::vector<uint16_t>{0xFFFF});
}

TEST(ConversionEdge, ThirtyTwoBitTagAtTheLastAddressKeepsOnlyItsHighWord)
{
    MbsrvDataSource ds;
    SimTagSpec s;
    s.reg = 65535;
    s.size = 32;
    auto tag = MakeTag(s);
    // 70000 is 0x0001_1170. The high word lands at 65535, the low word's address 65536 does not
    // exist and is dropped, so the map holds one entry.
    tag->m_dLastValue = 70000;
    ASSERT_TRUE(ds.UpdateSimulatedDataMap(tag.get()));
    EXPECT_EQ(ds.m_mapRegisters.size(), 1u);
    EXPECT_EQ(Read(ds, 3, 65535, 1).words, std::vector<uint16_t>{1});
    // Address 0 of the same function code was not touched by a wrap.
    EXPECT_EQ(Read(ds, 3, 0, 1).exception, 2);
}

TEST(SimCommandTest, StartsAtTheSimulationMinimumAndWritesWholeNumbers)
{
    SimTagSpec s;
    s.simMin = "-7";
    s.isSigned = 1;
    auto t = MakeTag(s);
    // The tag starts at its simulation minimum before any step runs.
    EXPECT_EQ(t->m_dLastValue, -7);

    struct Case {
        bool isSigned;
        double value;
        const char* text;
    } cases[] = {
        {true, -5.9, "-5"},
        {false, 12.7, "12"},
        {false, -3.2, "-3"},
        {false, 1e30, "18446744073709551615"},
        {true, 1e30, "9223372036854775807"},
        {true, -1e30, "-9223372036854775808"},
    };
    for (const Case& c : cases) {
        t->m_bSigned = c.isSigned;
        std::stringstream out;
        EXPECT_TRUE(t->ApplyScaling(c.value, out));
        EXPECT_EQ(out.str(), c.text) << c.value;
    }
    std::stringstream out;
    // NaN is refused and writes nothing to the stream.
    EXPECT_FALSE(t->ApplyScaling(std::nan(""), out));
    EXPECT_EQ(out.str(), "");
}

// The map of the examples: a 32-bit register pair, a 16-bit register, input
// registers, coils 100..109 alternating and one coil holding 2.
class GetDataTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The braces give tag id, register, function code, size and signedness, as the reads in
        // the tests below bear out (register 1000, function code 3, 32 bits gives two words).
        Put({1, 1000, 3, 32, 0}, 70000);
        Put({2, 1002, 3, 16, 1}, -5);
        Put({3, 20, 4, 16, 0}, 321);
        for (int i = 0; i < 10; ++i)
            Put({static_cast<unsigned>(10 + i), 100 + i, 1, 1, 0}, i % 2 == 0 ? 1 : 0);
        // A coil holding 2 is not a valid bit, so reading it gives exception 3.
        Put({30, 200, 1, 1, 0}, 2);
        // These are filled straight through the key layout to reach the largest counts: 2000
        // discrete inputs with every third one set, and 125 input registers at 3000 holding 0 to
        // 124.
        for (int i = 0; i < 2000; ++i)
            ds.m_mapRegisters[(2u << 16) | static_cast<uint32_t>(i)] = static_cast<uint16_t>(i % 3 == 0);
        for (int i = 0; i < 125; ++i)
            ds.m_mapRegisters[(4u << 16) | static_cast<uint32_t>(3000 + i)] = static_cast<uint16_t>(i);
    }
    void Put(SimTagSpec s, double v)
    {
        auto t = MakeTag(s);
        t->m_dLastValue = v;
        ASSERT_TRUE(ds.UpdateSimulatedDataMap(t.get()));
    }
    MbsrvDataSource ds;
};

TEST_F(GetDataTest, HoldingAndInputRegisters)
{
    Served r = Read(ds, 3, 1000, 3);
    ASSERT_EQ(r.exception, 0);
    // 1000 to 1002 spans the 32-bit pair and the signed 16-bit tag, whose -5 is served as 0xFFFB.
    EXPECT_EQ(r.words, (std::vector<uint16_t>{0x0001, 0x1170, 0xFFFB}));
    ASSERT_EQ(r.reply.size(), 9u + 6u);
    EXPECT_EQ(r.reply[5], 6 + 3);  // byte count + 3
    EXPECT_EQ(r.reply[7], 3);
    EXPECT_EQ(r.reply[8], 6);
    EXPECT_EQ(r.reply[0], 0x12);  // transaction id untouched
    EXPECT_EQ(r.reply[1], 0x34);

    EXPECT_EQ(Read(ds, 4, 20, 1).words, std::vector<uint16_t>{321});
    // Same address, other function code: not mapped.
    EXPECT_EQ(Read(ds, 3, 20, 1).exception, 2);
}

TEST_F(GetDataTest, CoilsArePackedFromBitZero)
{
    // Ten coils fit in two bytes. Coil 100 is bit 0 of the first byte, so the even coils give
    // 0x55.
    Served r = Read(ds, 1, 100, 10);
    ASSERT_EQ(r.exception, 0);
    ASSERT_EQ(r.reply.size(), 11u);
    EXPECT_EQ(r.reply[5], 5);  // byte count 2 + 3
    EXPECT_EQ(r.reply[8], 2);
    EXPECT_EQ(r.reply[9], 0x55);   // 100, 102, 104, 106 set
    EXPECT_EQ(r.reply[10], 0x01);  // 108 set; unfilled high bits 0
}

// Exception 1 is an unsupported function code, 2 is any address in the range not mapped (1001 to
// 1003 stops at 1003), and 3 is a count outside 1 to 125 registers or 1 to 2000 bits, or a coil
// not 0 or 1. Every exception leaves the reply empty.
TEST_F(GetDataTest, Exceptions)
{
    struct Case {
        const char* what;
        uint8_t fc;
        uint16_t start;
        uint16_t count;
        int exception;
    } cases[] = {
        {"function code 5", 5, 1000, 1, 1},
        {"function code 0", 0, 1000, 1, 1},
        {"unmapped register", 3, 5000, 1, 2},
        {"range running past the map", 3, 1001, 3, 2},
        {"coil holding 2", 1, 200, 1, 3},
        {"count 0", 3, 1000, 0, 3},
        {"126 registers", 4, 3000, 126, 3},
        {"2001 inputs", 2, 0, 2001, 3},
        {"65535 registers", 3, 0, 65535, 3},
    };
    for (const Case& c : cases) {
        Served r = Read(ds, c.fc, c.start, c.count);
        EXPECT_EQ(r.exception, c.exception) << c.what;
        EXPECT_TRUE(r.reply.empty()) << c.what;
    }
}

TEST_F(GetDataTest, LargestCountsFitTheReply)
{
    Served regs = Read(ds, 4, 3000, 125);
    ASSERT_EQ(regs.exception, 0);
    // 125 registers make 250 data bytes, so the length field is 250 + 3 = 253.
    EXPECT_EQ(regs.reply.size(), 9u + 250u);
    EXPECT_EQ(regs.reply[5], 253);
    EXPECT_EQ(regs.words.back(), 124);

    Served bits = Read(ds, 2, 0, 2000);
    ASSERT_EQ(bits.exception, 0);
    // 2000 bits pack into 250 bytes, and inputs 0, 3 and 6 set bits 0, 3 and 6 of the first byte,
    // which is 0x49.
    EXPECT_EQ(bits.reply.size(), 9u + 250u);
    EXPECT_EQ(bits.reply[8], 250);
    EXPECT_EQ(bits.reply[9], 0x49);  // inputs 0, 3, 6
}

// Tag loading and simulation go through the per-driver file.
class DriverFileTest : public ::testing::Test {
protected:
    void Load(const std::string& type, const std::string& content)
    {
        // The tags are read from a file named by type, device id "7" and port 50700; the tests
        // below see the id back in m_strJustDeviceId.
        path = dir.write(PerDriverFileName(type, "7", 50700), content);
        ASSERT_TRUE(ds.Init("mbsrv-test", path));
    }
    qelotest::TempDir dir{"mbsrv-map"};
    std::string path;
    MbsrvDataSource ds;
};

TEST_F(DriverFileTest, InvalidLinesAreSkippedAndALaterDuplicateReplacesTheEarlierTag)
{
    SimTagSpec a;
    a.tid = 5;
    a.reg = 10;
    a.simMin = "11";
    SimTagSpec b = a;
    b.reg = 20;
    b.simMin = "22";
    SimTagSpec c;
    c.tid = 6;
    c.fc = 9;  // bad function code
    // The comment line and blank line are skipped, c is rejected for its function code, and b
    // replaces a because both have tag id 5, so register 10 is no longer served.
    Load("mbsrvs", "# comment\n" + SimTagLine(a) + "\n\n" + SimTagLine(c) + "\n" + SimTagLine(b) + "\n");
    EXPECT_EQ(ds.m_strJustDeviceId, "7");
    // The first pass writes each tag's starting value, 22 from simMin, into the map.
    ds.DoCoreActivity();
    ASSERT_EQ(ds.m_mapTags.size(), 1u);
    EXPECT_EQ(ds.m_mapTags.at(5)->m_nRegisterAddress, 20);
    EXPECT_EQ(Read(ds, 3, 20, 1).words, std::vector<uint16_t>{22});
    EXPECT_EQ(Read(ds, 3, 10, 1).exception, 2);
}

TEST_F(DriverFileTest, AscendMovesTheRegistersByTheStepEachInterval)
{
    SimTagSpec up;
    up.tid = 1;
    up.reg = 0;
    up.simMin = "0";
    up.simMax = "10";
    up.simStep = "2";
    up.simType = "ascend";
    SimTagSpec wide = up;
    wide.tid = 2;
    wide.reg = 10;
    wide.size = 32;
    wide.simMin = "65534";
    wide.simMax = "65540";
    wide.simStep = "1";
    SimTagSpec turn = up;
    turn.tid = 3;
    turn.reg = 20;
    turn.simType = "ascend_descend";
    SimTagSpec slow = up;
    slow.tid = 4;
    slow.reg = 30;
    slow.poll = "3600000";  // due once now, then after an hour
    Load("mbsrvs", SimTagLine(up) + "\n" + SimTagLine(wide) + "\n" + SimTagLine(turn) + "\n" + SimTagLine(slow) + "\n");

    std::vector<uint16_t> seenUp, seenTurn, seenSlow;
    std::vector<uint32_t> seenWide;
    for (int i = 0; i < 9; ++i) {
        ds.DoCoreActivity();
        seenUp.push_back(Read(ds, 3, 0, 1).words.at(0));
        seenTurn.push_back(Read(ds, 3, 20, 1).words.at(0));
        seenSlow.push_back(Read(ds, 3, 30, 1).words.at(0));
        auto w = Read(ds, 3, 10, 2).words;
        seenWide.push_back((static_cast<uint32_t>(w.at(0)) << 16) | w.at(1));
    }
    // ascend climbs by the step up to the maximum and then restarts at the minimum. ascend_descend
    // turns at the maximum and steps back down.
    EXPECT_EQ(seenUp, (std::vector<uint16_t>{0, 2, 4, 6, 8, 10, 0, 2, 4}));
    EXPECT_EQ(seenTurn, (std::vector<uint16_t>{0, 2, 4, 6, 8, 10, 8, 6, 4}));
    // A one-hour interval is due only on the first pass, so within these nine passes the tag never
    // leaves its minimum of 0.
    EXPECT_EQ(seenSlow, (std::vector<uint16_t>(9, 0)));
    // The 32-bit tag carries from 65535 into the high word at 65536 and starts again at 65534
    // after reaching 65540.
    EXPECT_EQ(seenWide,
              (std::vector<uint32_t>{65534, 65535, 65536, 65537, 65538, 65539, 65540, 65534, 65535}));
}

}  // namespace
