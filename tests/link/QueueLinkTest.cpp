// QueueLink against two real redis-servers on free ports: the master's data
// queue and the zeph store.
#include "CLog.h"
#include "MalformedRecords.h"
#include "QueueFaults.h"
#include "QueueLink.h"
#include "RedisServer.h"
#include "SlowLink.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <thread>
#include <vector>

using namespace qelotest;

namespace {

const std::vector<std::string> kZephLists = {"thedata", "pgsinkq", "alarmq"};

std::vector<std::string> Records(const std::string& prefix, int n)
{
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i)
        out.push_back("{\"tid\":\"" + prefix + std::to_string(i) + "\",\"val\":\"" + std::to_string(i * 7) + "\"}");
    return out;
}

void PushAll(RedisServer& srv, const std::vector<std::string>& recs)
{
    for (size_t i = 0; i < recs.size(); i += 1000) {
        std::vector<std::string> cmd = {"RPUSH", "thedata"};
        for (size_t j = i; j < recs.size() && j < i + 1000; ++j)
            cmd.push_back(recs[j]);
        srv.CommandInt(cmd);
    }
}

std::vector<std::string> List(RedisServer& srv, const std::string& key)
{
    return srv.CommandArray({"LRANGE", key, "0", "-1"});
}

// True once the link has read a batch of a fresh master: right after the
// read it marks the list read.
bool BatchRead(RedisServer& master)
{
    return master.CommandInt({"EXISTS", "thedata:consumer"}) == 1;
}

class QueueLinkTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!m_pLog)
            m_pLog = new CLog; // lines go to standard output: no FIFO
    }
    void SetUp() override
    {
        master.start();
        zeph.start();
    }
    QueueLink MakeLink() { return QueueLink("127.0.0.1", master.port(), "127.0.0.1", zeph.port()); }

    RedisServer master;
    RedisServer zeph{AppendOnly()};

    static RedisOptions AppendOnly()
    {
        RedisOptions o;
        o.appendOnly = true;
        return o;
    }
};

TEST(QueueLinkAddress, ValidationTableAndLogName)
{
    struct Case {
        const char* arg;
        bool valid;
    } cases[] = {
        {"192.168.1.254", true}, {"10.0.0.17", true},    {"127.0.0.1", true},
        {"192.168.1.255", false}, // strict: octets up to 254
        {"0.0.0.0", false},       {"1.2.3.1000", false}, {"1..2.3.4", false}, {"1.2.3.4.", false},
        {".1.2.3.4", false},      {"1.2.3", false},      {"1.2.3.4.5", false}, {"", false},
        {"a.b.c.d", false},       {"1.2.3.4 ", false},   {" 1.2.3.4", false}, {"010.0.0.1", false},
        {"1.2.3.-4", false},      {"localhost", false},  {"1.2.3.4;reboot", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QueueLink::IsValidMasterAddress(c.arg), c.valid) << "argument '" << c.arg << "'";

    EXPECT_EQ(QueueLink::LogName("192.168.1.254"), "link254");
    EXPECT_EQ(QueueLink::LogName("10.0.0.17"), "link17");
}

TEST_F(QueueLinkTest, EachRecordGoesToTheThreeListsInOrderAndLeavesTheMaster)
{
    const std::vector<std::string> recs = Records("t", 3);
    PushAll(master, recs);
    QueueLink link = MakeLink();

    testing::internal::CaptureStdout();
    EXPECT_TRUE(link.PopPush());
    const std::string log = testing::internal::GetCapturedStdout();

    for (const std::string& key : kZephLists)
        EXPECT_EQ(List(zeph, key), recs) << key;
    EXPECT_EQ(master.CommandInt({"LLEN", "thedata"}), 0);
    EXPECT_NE(log.find("Got [3] elements"), std::string::npos) << log;

    // An empty master list: true and not a word in the log.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(link.PopPush());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(QueueLinkTest, EmptyElementsAreSkippedAndRecordsPassByteForByte)
{
    const std::string binary("a\0b\r\n\xff\x01\"}", 10);
    master.CommandInt({"RPUSH", "thedata", "r1", "", binary, "", "r4"});
    QueueLink link = MakeLink();
    EXPECT_TRUE(link.PopPush());
    const std::vector<std::string> want = {"r1", binary, "r4"};
    for (const std::string& key : kZephLists)
        EXPECT_EQ(List(zeph, key), want) << key;
    EXPECT_EQ(master.CommandInt({"LLEN", "thedata"}), 0);
}

// The link does not read records: whatever the master holds, however deep
// or large, is copied unchanged.
TEST_F(QueueLinkTest, MalformedRecordsPassUnchanged)
{
    std::vector<std::string> recs;
    for (const MalformedRecord& m : MalformedRecords())
        recs.push_back(m.text);
    PushAll(master, recs);
    QueueLink link = MakeLink();
    testing::internal::CaptureStdout();
    EXPECT_TRUE(link.PopPush());
    testing::internal::GetCapturedStdout();
    for (const std::string& key : kZephLists)
        EXPECT_TRUE(List(zeph, key) == recs) << key;
    EXPECT_EQ(master.CommandInt({"LLEN", "thedata"}), 0);
}

TEST_F(QueueLinkTest, BatchIsBoundedAndTheRestFollowsNextCycle)
{
    const std::vector<std::string> recs = Records("b", QueueLink::kBatchSize + 7);
    PushAll(master, recs);
    QueueLink link = MakeLink();
    EXPECT_TRUE(link.PopPush());
    EXPECT_EQ(link.LastBatchCount(), QueueLink::kBatchSize);
    EXPECT_EQ(master.CommandInt({"LLEN", "thedata"}), 7);
    EXPECT_TRUE(link.PopPush());
    EXPECT_EQ(link.LastBatchCount(), 7);
    for (const std::string& key : kZephLists)
        EXPECT_EQ(List(zeph, key), recs) << key;
}

// The zeph store goes away before the batch is pushed; records appended to the
// master meanwhile must survive the trim, and the batch must arrive whole once
// the store is back.
TEST_F(QueueLinkTest, ZephStoreDownHoldsTheBatchAndTrimKeepsNewRecords)
{
    const std::vector<std::string> first = Records("f", 50);
    const std::vector<std::string> later = Records("l", 20);
    PushAll(master, first);
    zeph.stop();

    QueueLink link = MakeLink();
    link.SetRetryPauseMs(50);
    bool result = false;
    testing::internal::CaptureStdout();
    std::thread t([&] { result = link.PopPush(); });
    EXPECT_TRUE(WaitFor([&] { return BatchRead(master); }, 10s));
    PushAll(master, later);
    zeph.restart();
    t.join();
    const std::string log = testing::internal::GetCapturedStdout();

    EXPECT_TRUE(result);
    EXPECT_NE(log.find("FATAL: Failed to Push! Will keep retrying..."), std::string::npos) << log;
    EXPECT_EQ(List(master, "thedata"), later);
    for (const std::string& key : kZephLists)
        EXPECT_EQ(List(zeph, key), first) << key;
}

// One list refuses its pushes (a key of another type, an access rule on one
// key) while the others take theirs: the refused pushes are sent again until
// the list takes them, and the other lists get each record once, in order.
TEST_F(QueueLinkTest, OneRefusingListDuplicatesNothing)
{
    int round = 0;
    for (const ListRefusal& c : ListRefusals()) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> recs = Records("r" + std::to_string(round++) + "-", 2);
        PushAll(master, recs);
        const long long refused = ErrorReplies(zeph);
        zeph.Command(c.fault);

        QueueLink link = MakeLink();
        link.SetRetryPauseMs(50);
        testing::internal::CaptureStdout();
        std::thread t([&] { link.PopPush(); });
        // The two pushes to the refusing list refused at the first attempt
        // and again at a retry.
        EXPECT_TRUE(WaitFor([&] { return ErrorReplies(zeph) - refused >= 4; }, 10s))
            << "the refused pushes were not sent again";
        EXPECT_EQ(master.CommandInt({"LLEN", "thedata"}), 2) << "batch trimmed before it was stored";
        for (const std::string& key : kZephLists) {
            if (key != c.list) {
                EXPECT_EQ(List(zeph, key), recs) << key << " while " << c.list << " refuses";
            }
        }
        zeph.Command(c.mend);
        t.join();
        const std::string log = testing::internal::GetCapturedStdout();

        EXPECT_NE(log.find("FATAL: Unable to RPUSH to ZephRedis Db! (" + c.error),
                  std::string::npos)
            << log;
        for (const std::string& key : kZephLists)
            EXPECT_EQ(List(zeph, key), recs) << key;
        EXPECT_EQ(master.CommandInt({"LLEN", "thedata"}), 0);
        for (const std::string& key : kZephLists)
            zeph.Command({"DEL", key});
    }
}

// The master restarts (empty) while a batch waits for the zeph store: its new
// records were never read, so the trim must not be applied to them.
TEST_F(QueueLinkTest, MasterRestartedMidBatchLosesNothing)
{
    const std::vector<std::string> first = Records("m", 30);
    const std::vector<std::string> fresh = Records("n", 10);
    PushAll(master, first);
    zeph.stop();

    QueueLink link = MakeLink();
    link.SetRetryPauseMs(50);
    testing::internal::CaptureStdout();
    std::thread t([&] { link.PopPush(); });
    EXPECT_TRUE(WaitFor([&] { return BatchRead(master); }, 10s));
    master.restart(); // no persistence: the list is gone
    PushAll(master, fresh);
    zeph.restart();
    t.join();
    EXPECT_EQ(List(master, "thedata"), fresh);
    // Reconnects to the master, releases the batch its fresh list no longer
    // holds, then copies the new records.
    for (int i = 0; i < 5 && master.CommandInt({"LLEN", "thedata"}) > 0; ++i)
        link.PopPush();
    testing::internal::GetCapturedStdout();

    std::vector<std::string> want = first;
    want.insert(want.end(), fresh.begin(), fresh.end());
    for (const std::string& key : kZephLists)
        EXPECT_EQ(List(zeph, key), want) << key;
    EXPECT_EQ(master.CommandInt({"LLEN", "thedata"}), 0);
}

// A master that serves reads but refuses writes (a full disk answers
// "-MISCONF" to every write; here an ACL refuses LTRIM): the batch reaches
// the zeph lists once, and nothing more is pushed until the master's head
// has been trimmed of it.
TEST_F(QueueLinkTest, RefusedTrimPushesTheBatchOnlyOnce)
{
    const std::vector<std::string> recs = Records("t", 300);
    PushAll(master, recs);
    master.Command({"ACL", "SETUSER", "default", "-ltrim"});
    QueueLink link = MakeLink();
    link.SetRetryPauseMs(1);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 40; ++i)
        link.PopPush();
    EXPECT_TRUE(link.IsHolding());
    for (const std::string& key : kZephLists)
        EXPECT_EQ(List(zeph, key), recs) << key;

    const std::vector<std::string> later = Records("l", 5);
    PushAll(master, later);
    master.Command({"ACL", "SETUSER", "default", "+ltrim"});
    for (int i = 0; i < 5 && master.CommandInt({"LLEN", "thedata"}) > 0; ++i)
        link.PopPush();
    const std::string log = testing::internal::GetCapturedStdout();

    std::vector<std::string> want = recs;
    want.insert(want.end(), later.begin(), later.end());
    for (const std::string& key : kZephLists)
        EXPECT_EQ(List(zeph, key), want) << key;
    EXPECT_EQ(master.CommandInt({"LLEN", "thedata"}), 0);
    EXPECT_EQ(Occurrences(log, "FATAL: Failed LTRIM"), 1u) << log;
}

// The master carries out the trim but its answer comes after the link's
// time-out, while equal records arrive at its head: the link asks the
// master's mark instead of comparing records, so each record reaches the
// zeph lists once.
TEST_F(QueueLinkTest, TrimAnsweredLateCopiesEachRecordOnce)
{
    const std::string same = R"({"tid":"3","tt":"1","val":"0"})";
    SlowLink proxy(master.port());
    QueueLink link("127.0.0.1", proxy.port(), "127.0.0.1", zeph.port());
    link.SetRetryPauseMs(20);
    master.CommandInt({"RPUSH", "thedata", same, same});
    // The answers are held from the first push into the zeph store on:
    // after the master's read and its read mark, before its trim.
    zeph.Command({"CLIENT", "PAUSE", "10000", "WRITE"});
    std::thread hold([&] {
        // The push waits for the pause.
        EXPECT_TRUE(WaitFor([&] { return InfoNumber(zeph, "clients", "blocked_clients:") > 0; }, 10s));
        proxy.HoldReplies(true);
        zeph.Command({"CLIENT", "UNPAUSE"});
    });
    testing::internal::CaptureStdout();
    EXPECT_FALSE(link.PopPush()); // the trim's answer never came
    hold.join();
    EXPECT_TRUE(link.IsHolding());
    EXPECT_EQ(master.CommandInt({"LLEN", "thedata"}), 0) << "the trim was carried out";
    master.CommandInt({"RPUSH", "thedata", same, same, same});
    proxy.HoldReplies(false);
    for (int i = 0; i < 10 && (link.IsHolding() || master.CommandInt({"LLEN", "thedata"}) > 0); ++i)
        link.PopPush();
    testing::internal::GetCapturedStdout();
    for (const std::string& key : kZephLists)
        EXPECT_EQ(List(zeph, key), std::vector<std::string>(5, same)) << key;
    EXPECT_EQ(master.CommandInt({"LLEN", "thedata"}), 0);
}

TEST_F(QueueLinkTest, UnreachableMasterIsLoggedAndRetried)
{
    const int port = master.port();
    master.stop();
    QueueLink link("127.0.0.1", port, "127.0.0.1", zeph.port());
    link.SetRetryPauseMs(10);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(link.PopPush());
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("FATAL: Unable to connect to redis db at 127.0.0.1:" + std::to_string(port) + "!"),
              std::string::npos)
        << log;

    master.restart();
    master.CommandInt({"RPUSH", "thedata", "x"});
    EXPECT_TRUE(link.PopPush());
    EXPECT_EQ(List(zeph, "alarmq"), std::vector<std::string>{"x"});
}

} // namespace
