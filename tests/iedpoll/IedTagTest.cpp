// IEC61850Tag: tag lines, the value rules of dataset polls and reports, the
// attribute-poll rules and the record.
#include "IEC61850Tag.h"

#include "CHiredis.h"
#include "DriverGlobals.h"
#include "IedTestUtil.h"
#include "RedisServer.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace qelotest;

namespace {

const char* kKey = "TESTLD0/LLN0.DS1|0";

// A tag with positions 0, 1, 2 for kKey.
IEC61850Tag* PlannedTag(const std::string& deadband = "")
{
    auto* tag = new IEC61850Tag();
    EXPECT_TRUE(tag->Init(IedTagLine("1001", "TotW", "100", "TESTLD0/MMXU1.TotW.mag.f", "TESTLD0/MMXU1.TotW.t",
                                     "TESTLD0/MMXU1.TotW.q", "0", deadband)));
    tag->m_mapValuePos[kKey] = 0;
    tag->m_mapQualityPos[kKey] = 1;
    tag->m_mapTimePos[kKey] = 2;
    return tag;
}

// Leaves of a member of numbers and codes (no device strings).
MemberLeaves Leaves(std::initializer_list<const char*> texts)
{
    MemberLeaves out;
    for (const char* t : texts)
        out.push_back({t, false});
    return out;
}

// Redis on a free port as the destination of every record.
class IedTagRedisTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        redis_.start();
        g_pHiredis = new CHiredis();
        ASSERT_TRUE(g_pHiredis->Connect("127.0.0.1", redis_.port()));
        g_strDeviceIdName = "iedpoll_drv_17";
    }
    void TearDown() override
    {
        delete g_pHiredis;
        g_pHiredis = nullptr;
    }
    std::vector<std::string> Records() { return redis_.CommandArray({"LRANGE", "thedata", "0", "-1"}); }

    RedisServer redis_;
};

}  // namespace

TEST(IedTagLineTest, ColumnsAndRefusals)
{
    struct Case {
        const char* what;
        std::string line;
        bool ok;
    };
    std::string full = IedTagLine("7", "TotW", "500", " LD0/MMXU1.TotW.mag.f ", "LD0/MMXU1.TotW.t", "\"LD0/MMXU1.TotW.q\"");
    const Case cases[] = {
        {"24 columns", full, true},
        {"with deadband", full + ",2%", true},
        {"23 columns", full.substr(0, full.rfind(',')), false},
        {"poll never", IedTagLine("7", "x", "never", "a.b", "a.t", "a.q"), false},
        {"tag id 0", IedTagLine("0", "x", "100", "a.b", "a.t", "a.q"), false},
        {"poll fastest", IedTagLine("7", "x", "fastest", "a.b", "a.t", "a.q"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IEC61850Tag tag;
        EXPECT_EQ(tag.Init(c.line), c.ok);
    }
    IEC61850Tag tag;
    ASSERT_TRUE(tag.Init(full));
    // Fields are trimmed and unquoted like every other column.
    EXPECT_EQ(tag.m_strValueRef, "LD0/MMXU1.TotW.mag.f");
    EXPECT_EQ(tag.m_strTimeRef, "LD0/MMXU1.TotW.t");
    EXPECT_EQ(tag.m_strQualityRef, "LD0/MMXU1.TotW.q");
    EXPECT_EQ(tag.m_nTagId, 7u);
    EXPECT_EQ(tag.m_ullPollIntervalMs, 500u);
    EXPECT_EQ(tag.m_nCurrentEntry, -1);
}

TEST(IedTagValueTest, MemberValuesFromTheValueTree)
{
    // No destination: records stay pending, the texts are what is checked.
    g_pHiredis = nullptr;
    g_pMQTTPub = nullptr;
    const uint64_t ms = 1602590400123ULL;
    const char* stamp = "20201013120000.123Z";
    // A member as a device sends it: value, quality (13 bits), time stamp.
    auto member = [&](MmsValue* value) {
        MmsValue* m = MmsValue_createEmptyStructure(3);
        MmsValue_setElement(m, 0, value);
        MmsValue_setElement(m, 1, MmsValue_newBitString(13));
        MmsValue_setElement(m, 2, MmsValue_newUtcTimeByMsTime(ms));
        return m;
    };
    auto nested = [](MmsValue* value) {
        MmsValue* mag = MmsValue_createEmptyStructure(1);
        MmsValue_setElement(mag, 0, value);
        return mag;
    };
    struct Case {
        const char* what;
        MmsValue* value;
        const char* want;
    };
    const Case cases[] = {
        {"float", MmsValue_newFloat(23.456f), "23.46"},
        {"float under mag", nested(MmsValue_newFloat(23.456f)), "23.46"},
        {"true", MmsValue_newBoolean(true), "true"},
        {"false", MmsValue_newBoolean(false), "false"},
        {"integer", MmsValue_newIntegerFromInt32(12), "12.00"},
        {"small negative", MmsValue_newFloat(-0.004f), "-0.00"},
        {"not a number", MmsValue_newFloat(NAN), "nan"},
        // Device strings go as they are, whatever they hold: nothing in
        // them moves the quality or the time.
        {"empty text", MmsValue_newVisibleString(""), ""},
        {"text with a comma", MmsValue_newVisibleString("a,b"), "a,b"},
        {"text with braces", MmsValue_newVisibleString("x{y}"), "x{y}"},
        {"text with quotes", MmsValue_newVisibleString("abc \"x\""), "abc \"x\""},
        {"text of a number", MmsValue_newVisibleString("12"), "12"},
        {"text of only separators", MmsValue_newVisibleString(",{},"), ",{},"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<IEC61850Tag> tag(PlannedTag());
        MmsValue* m = member(c.value);
        MemberLeaves leaves;
        FlattenMember(m, leaves);
        MmsValue_delete(m);
        EXPECT_TRUE(tag->UpdateTagsData("", kKey, leaves));
        EXPECT_EQ(tag->m_strLastValue, c.want);
        EXPECT_EQ(tag->m_strLastQuality, "0000000000000");
        EXPECT_EQ(tag->m_strLastTime, stamp);
        EXPECT_TRUE(tag->m_bUnsent);
    }

    // A member of another shape than discovery found: nothing is taken.
    std::unique_ptr<IEC61850Tag> tag(PlannedTag());
    MmsValue* lone = MmsValue_newFloat(4.0f);
    MemberLeaves leaves;
    FlattenMember(lone, leaves);
    MmsValue_delete(lone);
    EXPECT_TRUE(tag->UpdateTagsData("", kKey, leaves));
    EXPECT_TRUE(tag->m_strLastValue.empty());
    EXPECT_FALSE(tag->m_bUnsent);
}

TEST(IedTagValueTest, SendRulesAndForeignKeys)
{
    g_pHiredis = nullptr;
    g_pMQTTPub = nullptr;
    std::unique_ptr<IEC61850Tag> tag(PlannedTag("0.5"));
    ASSERT_TRUE(tag->UpdateTagsData("", kKey, Leaves({"10", "0000000000000", "T1"})));
    EXPECT_EQ(tag->m_strLastValue, "10.00");

    // Within the deadband: nothing stored.
    tag->m_bUnsent = false;
    EXPECT_TRUE(tag->UpdateTagsData("", kKey, Leaves({"10.4", "0000000000000", "T2"})));
    EXPECT_EQ(tag->m_strLastValue, "10.00");
    EXPECT_EQ(tag->m_strLastTime, "T1");
    EXPECT_FALSE(tag->m_bUnsent);

    // Beyond it: stored and sent.
    EXPECT_TRUE(tag->UpdateTagsData("", kKey, Leaves({"10.6", "0000000000000", "T3"})));
    EXPECT_EQ(tag->m_strLastValue, "10.60");
    EXPECT_EQ(tag->m_strLastTime, "T3");
    EXPECT_DOUBLE_EQ(tag->m_dLastValue, 10.6);

    // A quality change sends with an unchanged value.
    tag->m_bUnsent = false;
    EXPECT_TRUE(tag->UpdateTagsData("", kKey, Leaves({"10.6", "0100000000000", "T4"})));
    EXPECT_EQ(tag->m_strLastQuality, "0100000000000");
    EXPECT_EQ(tag->m_strLastTime, "T4");
    EXPECT_TRUE(tag->m_bUnsent);

    // A member without a value piece reports nothing.
    tag->m_bUnsent = false;
    EXPECT_TRUE(tag->UpdateTagsData("", kKey, Leaves({})));
    EXPECT_EQ(tag->m_strLastValue, "10.60");
    EXPECT_FALSE(tag->m_bUnsent);

    // Another tag's member: not this tag's, nothing changes.
    EXPECT_FALSE(tag->UpdateTagsData("", "TESTLD0/LLN0.DS1|1", Leaves({"99", "1111111111111", "T9"})));
    EXPECT_FALSE(tag->UpdateTagsData("", "TESTLD0/LLN0.DS2|0", Leaves({"99", "1111111111111", "T9"})));
    EXPECT_EQ(tag->m_strLastValue, "10.60");
}

TEST(IedTagValueTest, PercentDeadbandFollowsTheLastValue)
{
    g_pHiredis = nullptr;
    std::unique_ptr<IEC61850Tag> tag(PlannedTag("10%"));
    ASSERT_TRUE(tag->UpdateTagsData("", kKey, Leaves({"100", "0", "T1"})));
    EXPECT_DOUBLE_EQ(tag->m_dAbsoluteDeadband, 10.0);
    tag->UpdateTagsData("", kKey, Leaves({"109", "0", "T2"}));
    EXPECT_EQ(tag->m_strLastValue, "100.00");
    tag->UpdateTagsData("", kKey, Leaves({"200", "0", "T3"}));
    EXPECT_EQ(tag->m_strLastValue, "200.00");
    EXPECT_DOUBLE_EQ(tag->m_dAbsoluteDeadband, 20.0);
}

TEST(IedTagValueTest, AttributePollKeepsPrintedTexts)
{
    g_pHiredis = nullptr;
    std::unique_ptr<IEC61850Tag> tag(PlannedTag("100"));
    std::string v = "23.456001", q = "0000000000000", t = "T1";
    EXPECT_TRUE(tag->UpdateFromAttributes(&v, &q, &t));
    EXPECT_EQ(tag->m_strLastValue, "23.456001");
    std::string t2 = "T2";
    EXPECT_FALSE(tag->UpdateFromAttributes(&v, &q, &t2));
    EXPECT_EQ(tag->m_strLastTime, "T1");
    // A small change still sends on this path (no deadband).
    std::string v2 = "23.456002";
    EXPECT_TRUE(tag->UpdateFromAttributes(&v2, nullptr, &t2));
    EXPECT_EQ(tag->m_strLastTime, "T2");
}

TEST(IedTagRecordTest, MembersInOrderAndEscaped)
{
    g_strDeviceIdName = "iedpoll_drv_17";
    IEC61850Tag tag;
    ASSERT_TRUE(tag.Init(IedTagLine("1001", "TotW", "100", "a.f", "a.t", "a.q", "0")));
    tag.m_nDataFormatCode = 3;
    tag.m_strLastValue = "23.46";
    tag.m_strLastTime = "20201013120000.123Z";
    tag.m_strLastQuality = "0000000000000";
    EXPECT_EQ(tag.BuildRecord("2026/12/12 17:00:00.123"),
              "{\"tid\":\"1001\",\"tt\":\"1\",\"tn\":\"TotW\",\"val\":\"23.46\",\"dt\":\"20201013120000.123Z\","
              "\"q\":\"0000000000000\",\"fmt\":\"3\",\"drv\":\"iedpoll_drv_17\",\"ts\":\"2026/12/12 17:00:00.123\"}");
    // Device texts are escaped: a quote or a control byte cannot break the record.
    tag.m_strLastValue = "a\"b\\c\n";
    tag.m_strLastQuality = "q\"";
    std::string r = tag.BuildRecord("ts");
    EXPECT_NE(r.find("\"val\":\"a\\\"b\\\\c\\n\""), std::string::npos) << r;
    EXPECT_NE(r.find("\"q\":\"q\\\"\""), std::string::npos) << r;
}

TEST_F(IedTagRedisTest, SentRecordsLandInThedata)
{
    std::unique_ptr<IEC61850Tag> tag(PlannedTag());
    ASSERT_TRUE(tag->UpdateTagsData("", kKey, Leaves({"23.456", "0000000000000", "T1"})));
    EXPECT_FALSE(tag->m_bUnsent);
    auto records = Records();
    ASSERT_EQ(records.size(), 1u);
    std::string head = "{\"tid\":\"1001\",\"tt\":\"1\",\"tn\":\"TotW\",\"val\":\"23.46\",\"dt\":\"T1\","
                       "\"q\":\"0000000000000\",\"fmt\":\"0\",\"drv\":\"iedpoll_drv_17\",\"ts\":\"";
    EXPECT_EQ(records[0].substr(0, head.size()), head);

    // The data store goes away: the record stays pending, the connection is dropped.
    redis_.stop();
    EXPECT_TRUE(tag->UpdateTagsData("", kKey, Leaves({"30", "0000000000000", "T2"})));
    EXPECT_TRUE(tag->m_bUnsent);
    EXPECT_EQ(g_pHiredis, nullptr);
}

TEST(IedTagValueTest, ValuesPrintedWhole)
{
    // Texts are taken as they are; every other value is printed into a
    // buffer that grows until the text fits.
    std::vector<uint8_t> bytes(400, 0xab);
    std::string hex;
    for (size_t i = 0; i < bytes.size(); ++i)
        hex += "ab";
    MmsValue* octets = MmsValue_newOctetString(400, 400);
    MmsValue_setOctetString(octets, bytes.data(), 400);
    MmsValue* bits = MmsValue_newBitString(1200);
    MmsValue* nested = MmsValue_createEmptyStructure(2);
    MmsValue_setElement(nested, 0, MmsValue_newVisibleString(std::string(700, 'v').c_str()));
    MmsValue_setElement(nested, 1, MmsValue_newFloat(1.5f));
    const std::string utf8 = std::string(499, 'a') + "\xc3\xa9";
    MmsValue* text = MmsValue_newMmsString(utf8.c_str());
    const std::pair<MmsValue*, std::string> cases[] = {
        {octets, hex},
        {bits, std::string(1200, '0')},
        {nested, "{" + std::string(700, 'v') + ",1.500000}"},
        {text, utf8},
        // Exactly one buffer's worth: printed again to be sure it was whole.
        {MmsValue_newBitString(499), std::string(499, '0')},
        {MmsValue_newFloat(2.25f), "2.250000"},
    };
    for (const auto& [value, want] : cases) {
        EXPECT_EQ(PrintMmsValue(value), want);
        MmsValue_delete(value);
    }
    EXPECT_EQ(PrintMmsValue(nullptr), "");
}
