/*
 * Drives AlarmTag through Init, OnNewData, OnAckData, OnUpdateInitData and OnDataReq, and checks
 * the newline-separated JSON records each call writes into its output string. A parameterised
 * table feeds sequences of values, acknowledgements and restored states. After each step it
 * compares a compact "tt:val" summary of the records and the m_bAlarmStatus flag. Separate tests
 * check the key order and timestamp of a status record, the escaping of user and comment texts
 * with the cid echoed in a state reply, and that only alarms whose status changes emit lines along
 * an m_pNextAlarmTag chain. A last test checks that a state restored by OnUpdateInitData is used.
 */
#include "AlarmTag.h"

#include "Utils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using json = nlohmann::json;

namespace {

// One step: "v:<text>" a value of the primary tag, "ack" an acknowledgement,
// "restore:<status>" the state restored at start (unacknowledged).
// expect: the records it yields as "<tt>:<val>", comma-separated.
struct Step {
    std::string input;
    std::string expect;
    // The value m_bAlarmStatus must hold once the step has run, records or not.
    bool activeAfter;
};

// up becomes "t" or "f" and latch becomes "T" or "f" in Init; threshold and hysteresis are passed
// to Init as text, as the table writes them.
struct EvalCase {
    const char* name;
    bool up;
    bool latch;
    const char* threshold;
    const char* hysteresis;
    std::vector<Step> steps;
};

// Each line of the output becomes one parsed record; a line that is not valid JSON makes
// json::parse throw, which fails the test.
std::vector<json> Lines(const std::string& out)
{
    std::vector<std::string> lines;
    Tokenize(out, lines, '\n', true, false, false);
    std::vector<json> recs;
    for (const std::string& l : lines)
        recs.push_back(json::parse(l));
    return recs;
}

// Joins each record's tt and val, in output order: an acknowledgement record (tt 4, val 1)
// followed by a reset (tt 2, val 0) gives "4:1,2:0", and empty output gives "".
std::string Summary(const std::string& out)
{
    std::string s;
    for (const json& r : Lines(out)) {
        if (!s.empty())
            s += ",";
        s += r["tt"].get<std::string>() + ":" + r["val"].get<std::string>();
    }
    return s;
}

// A value record for the primary tag: its tid "11" is the text passed as the sixth Init argument,
// which a status record echoes as pid.
json Value(const std::string& v)
{
    return json{{"tid", "11"}, {"tt", "1"}, {"val", v}, {"ts", "2024/01/01 00:00:00.000"}};
}

// Its sid "7" is the last Init argument, the one status records carry as sid.
json Ack(const std::string& user = "op", const std::string& comment = "seen")
{
    return json{{"sid", "7"}, {"tt", "4"}, {"user", user}, {"comment", comment}};
}

class AlarmEvaluation : public ::testing::TestWithParam<EvalCase> {};

TEST_P(AlarmEvaluation, ValueSequenceGivesRecords)
{
    const EvalCase& c = GetParam();
    AlarmTag a;
    // Arguments in order: tid "101", up flag, threshold, hysteresis, latch flag, pid "11", sid
    // "7".
    a.Init("101", c.up ? "t" : "f", c.threshold, c.hysteresis, c.latch ? "T" : "f", "11", "7");
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        std::string out;
        if (s.input == "ack") {
            EXPECT_TRUE(a.OnAckData(out, Ack()));
        } else if (s.input.rfind("restore:", 0) == 0) {
            // Only the first argument is set: "t" for "restore:1", otherwise "f". The step yields
            // no output, so the record and status checks are skipped with continue.
            a.OnUpdateInitData(s.input.substr(8) == "1" ? "t" : "f", "f", "", "", "", "", "");
            continue;
        } else
            EXPECT_EQ(a.OnNewData(out, Value(s.input.substr(2))), !s.expect.empty());
        EXPECT_EQ(Summary(out), s.expect) << "step " << i << " (" << s.input << ")";
        EXPECT_EQ(a.m_bAlarmStatus, s.activeAfter) << "step " << i << " (" << s.input << ")";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AlarmEvaluation,
    ::testing::Values(
        EvalCase{"UpWithHysteresis", true, false, "10", "2",
                 {{"v:9", "", false}, {"v:10", "2:1", true}, {"v:9", "", true},
                  {"v:8.5", "", true}, {"v:7.9", "2:0", false}}},
        EvalCase{"DownWithHysteresis", false, false, "10", "2",
                 {{"v:11", "", false}, {"v:10", "2:1", true}, {"v:11.5", "", true},
                  {"v:12.1", "2:0", false}}},
        EvalCase{"NoHysteresis", true, false, "10", "0",
                 {{"v:10", "2:1", true}, {"v:9.999", "2:0", false}}},
        EvalCase{"LatchHoldsUntilAckThenClears", true, true, "10", "1",
                 {{"v:12", "2:1", true}, {"v:5", "", true}, {"ack", "4:1,2:0", false}}},
        EvalCase{"AckWhileAboveKeepsActive", true, false, "10", "1",
                 {{"v:12", "2:1", true}, {"ack", "4:1", true}, {"v:12", "", true},
                  {"v:8", "2:0", false}}},
        EvalCase{"LatchAckedAboveThenClearsByValue", true, true, "10", "1",
                 {{"v:12", "2:1", true}, {"ack", "4:1", true}, {"v:5", "2:0", false}}},
        EvalCase{"NanNeitherRaisesNorClears", true, false, "10", "1",
                 {{"v:nan", "", false}, {"v:12", "2:1", true}, {"v:nan", "", true}}},
        EvalCase{"TextCountsAsZero", false, false, "1", "0", {{"v:abc", "2:1", true}}},
        // Nothing changes but the acknowledgement: no reset record, and the
        // record carries the inactive status for alarm_snapshot.
        EvalCase{"AckOfInactiveAlarm", true, false, "10", "1",
                 {{"v:12", "2:1", true}, {"v:5", "2:0", false}, {"ack", "4:0", false}}},
        // Before any value the value is 0, which is "at or below" 10: the
        // acknowledgement must not raise the alarm without a record.
        EvalCase{"AckBeforeFirstValueDoesNotRaise", false, false, "10", "1",
                 {{"ack", "4:0", false}, {"v:5", "2:1", true}}},
        // After a start, until a value arrives, the restored state stands:
        // the value 0 is no measurement and must not clear an "up" alarm.
        EvalCase{"AckAfterStartKeepsRestoredActive", true, false, "10", "1",
                 {{"restore:1", "", true}, {"ack", "4:1", true}, {"v:12", "", true},
                  {"v:5", "2:0", false}}},
        EvalCase{"AckAfterStartKeepsRestoredLatched", true, true, "10", "1",
                 {{"restore:1", "", true}, {"ack", "4:1", true}, {"v:5", "2:0", false}}},
        EvalCase{"AckAfterStartThenValueBackClearsLatched", true, true, "10", "1",
                 {{"restore:1", "", true}, {"v:5", "", true}, {"ack", "4:1,2:0", false}}}),
    [](const ::testing::TestParamInfo<EvalCase>& i) { return std::string(i.param.name); });

TEST(AlarmRecords, StatusChangeMembersInOrder)
{
    AlarmTag a;
    a.Init("101", "t", "10", "1", "f", "11", "7");
    std::string out;
    ASSERT_TRUE(a.OnNewData(out, Value("15")));
    // Parsed to read single members; the member order is checked on the raw text below.
    json r = json::parse(out);
    // A parsed json sorts its keys: the order is checked on the text.
    EXPECT_EQ(out.find("{\"tid\":\"101\",\"pid\":\"11\",\"sid\":\"7\",\"tt\":\"2\",\"val\":\"1\",\"ts\":\""), 0u)
        << out;
    // The record's ts is the time kept in m_strCreateTime, and it is 23 characters long, the same
    // width as the timestamp text used in Value.
    EXPECT_EQ(r["ts"].get<std::string>(), a.m_strCreateTime);
    EXPECT_EQ(r["ts"].get<std::string>().size(), 23u);
}

TEST(AlarmRecords, AckAndStateReplyEscapeTextsAndEchoCid)
{
    AlarmTag a;
    a.Init("101", "t", "10", "1", "t", "11", "7");
    std::string out;
    ASSERT_TRUE(a.OnNewData(out, Value("20")));
    // Quotes, a backslash, a line feed and JSON-like text must all come back unchanged after
    // escaping.
    const std::string user = "o'neil \"ops\"";
    const std::string comment = "line1\nline2 \\ {\"x\":1}";
    ASSERT_TRUE(a.OnAckData(out, Ack(user, comment)));
    // A line feed inside a text must not split the record into two lines.
    std::vector<json> recs = Lines(out);
    ASSERT_EQ(recs.size(), 1u) << out;
    EXPECT_EQ(recs[0]["user"], user);
    EXPECT_EQ(recs[0]["comment"], comment);
    EXPECT_EQ(recs[0]["ack"], "1");
    EXPECT_EQ(recs[0]["val"], "1");

    // The state reply (tt "5") repeats the current status, acknowledgement, user and comment, and
    // echoes the requester's cid even when it contains quotes.
    ASSERT_TRUE(a.OnDataReq(out, "client \"9\""));
    recs = Lines(out);
    ASSERT_EQ(recs.size(), 1u);
    const json& r = recs[0];
    EXPECT_EQ(r["tt"], "5");
    EXPECT_EQ(r["cid"], "client \"9\"");
    EXPECT_EQ(r["sid"], "7");
    EXPECT_EQ(r["tid"], "101");
    EXPECT_EQ(r["pid"], "11");
    EXPECT_EQ(r["val"], "1");
    EXPECT_EQ(r["ack"], "1");
    EXPECT_EQ(r["user"], user);
    EXPECT_EQ(r["comment"], comment);
    EXPECT_EQ(r["ts"], a.m_strCreateTime);
    // Empty, because this alarm was raised but never reset.
    EXPECT_EQ(r["reset_time"], "");
}

// The thresholds are 10, 5 and 50, all rising. Value 12 raises the first two and leaves the third
// inactive, so exactly two lines appear, in chain order.
TEST(AlarmRecords, ChainYieldsOneLinePerChangedAlarm)
{
    AlarmTag high, low, other;
    high.Init("101", "t", "10", "1", "f", "11", "1");
    low.Init("102", "t", "5", "1", "f", "11", "2");
    other.Init("103", "t", "50", "1", "f", "11", "3");
    // OnNewData on the head also evaluates every tag linked through m_pNextAlarmTag.
    high.m_pNextAlarmTag = &low;
    low.m_pNextAlarmTag = &other;
    std::string out;
    ASSERT_TRUE(high.OnNewData(out, Value("12")));
    std::vector<json> recs = Lines(out);
    ASSERT_EQ(recs.size(), 2u) << out;
    EXPECT_EQ(recs[0]["sid"], "1");
    EXPECT_EQ(recs[1]["sid"], "2");
    EXPECT_FALSE(other.m_bAlarmStatus);
}

TEST(AlarmRecords, RestoredStateIsUsed)
{
    AlarmTag a;
    a.Init("101", "t", "10", "1", "t", "11", "7");
    // Restores status "t"; the sixth argument becomes m_strCreateTime, as checked at the end.
    a.OnUpdateInitData("t", "f", "", "1970/01/01 00:00:00.000", "", "2024/01/02 03:04:05.678",
                       "1970/01/01 00:00:00.000");
    EXPECT_TRUE(a.m_bAlarmStatus);
    std::string out;
    // Latched and unacknowledged: a low value does not clear it.
    EXPECT_FALSE(a.OnNewData(out, Value("0")));
    EXPECT_EQ(a.m_strCreateTime, "2024/01/02 03:04:05.678");
}

} // namespace
