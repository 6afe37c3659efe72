// link-qelo as a whole program, inside the sandbox where the master's port
// 19737 and the zeph store's 19741 are private.
#include "FifoReader.h"
#include "Process.h"
#include "QueueFaults.h"
#include "RedisServer.h"
#include "Sandbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <thread>
#include <string>
#include <vector>

using namespace qelotest;

namespace {

const std::vector<std::string> kZephLists = {"thedata", "pgsinkq", "alarmq"};

RedisOptions Durable()
{
    RedisOptions o;
    o.appendOnly = true; // fsync always: a kill -9 of the store keeps what it acknowledged
    return o;
}

bool IsFifo(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// The message stays on standard output with status 0 (the supervisor
// restarts the link); standard error names the argument.
TEST(LinkProgram, RefusesBadAddressesWithItsMessage)
{
    QELO_REQUIRE_SANDBOX();
    const std::string line = "This program needs valid ip address of the master gateway as its parameter!";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{LINK_PROGRAM}, "no argument"},
        {{LINK_PROGRAM, "192.168.1.255"}, "argument 192.168.1.255"},
        {{LINK_PROGRAM, "1..2.3.4"}, "argument 1..2.3.4"},
        {{LINK_PROGRAM, "0.0.0.0"}, "argument 0.0.0.0"},
        {{LINK_PROGRAM, "10.0.0.1;touch /tmp/x"}, "argument 10.0.0.1;touch /tmp/x"}};
    for (const auto& [argv, named] : cases) {
        Process p(argv);
        auto status = p.wait(5s);
        ASSERT_TRUE(status.has_value()) << named;
        EXPECT_EQ(*status, 0);
        EXPECT_EQ(p.log(), line + "\nlink-qelo: " + line + " [" + named + "]\n");
    }
    EXPECT_FALSE(PathExists("/tmp/x"));
}

TEST(LinkProgram, AcceptedAddressLogsUnderItsLastOctet)
{
    QELO_REQUIRE_SANDBOX();
    Process p({LINK_PROGRAM, "127.0.0.254"});
    EXPECT_TRUE(WaitFor([] { return IsFifo("/tmp/link254.fifo"); }, 5s));
    std::this_thread::sleep_for(300ms); // no master there: it keeps trying
    EXPECT_TRUE(p.alive());
}

// The zeph store is killed and restarted mid-batch, the master too, and the
// link is killed (-9) again and again while it drains: every record must be
// in every zeph list at least once.
TEST(LinkProgram, KillsAndStoreRestartsLoseNoRecord)
{
    QELO_REQUIRE_SANDBOX();
    RedisServer master(Durable());
    master.start(19737);
    RedisServer zeph(Durable());
    zeph.start(19741);

    const int total = 100000;
    const std::string pad(170, 'x');
    std::vector<std::string> recs;
    for (int i = 0; i < total; ++i)
        recs.push_back("{\"tid\":\"" + std::to_string(i) + "\",\"v\":\"" + pad + "\"}");
    for (int i = 0; i < total; i += 2000) {
        std::vector<std::string> cmd = {"RPUSH", "thedata"};
        cmd.insert(cmd.end(), recs.begin() + i, recs.begin() + std::min(total, i + 2000));
        master.CommandInt(cmd);
    }

    auto remaining = [&] { return master.CommandInt({"LLEN", "thedata"}); };
    auto pushed = [&] { return zeph.CommandInt({"LLEN", "alarmq"}); };
    // Waits, polling tightly, until the zeph store holds `more` records more
    // than at the call: the link is then in the middle of its work.
    auto grow = [&](long long more) {
        const long long target = pushed() + more;
        return WaitFor([&] { return pushed() >= target; }, 20s, 1ms);
    };
    for (int round = 0; round < 6; ++round) {
        Process link({LINK_PROGRAM, "127.0.0.1"});
        ASSERT_TRUE(grow(2500)) << "round " << round;
        if (round == 1) {
            zeph.kill9(); // mid-batch: the link must hold the batch and retry
            zeph.restart();
            ASSERT_TRUE(grow(2500));
        }
        if (round == 3) {
            master.kill9();
            master.restart();
            ASSERT_TRUE(grow(2500)); // after the link's 1 s reconnect pause
        }
        link.kill9();
    }
    ASSERT_GT(remaining(), 0) << "drained before the last kill: make the run longer";

    Process link({LINK_PROGRAM, "127.0.0.1"});
    ASSERT_TRUE(WaitFor([&] { return remaining() == 0; }, 60s));
    ASSERT_TRUE(WaitFor([&] { return zeph.CommandInt({"LLEN", "alarmq"}) >= total; }, 10s));
    link.stop();

    for (const std::string& key : kZephLists) {
        std::map<std::string, int> seen;
        for (const std::string& e : zeph.CommandArray({"LRANGE", key, "0", "-1"}))
            ++seen[e];
        int missing = 0;
        for (const std::string& r : recs)
            if (seen.find(r) == seen.end())
                ++missing;
        EXPECT_EQ(missing, 0) << key;
        EXPECT_EQ(seen.size(), recs.size()) << key << ": foreign elements";
    }
}

// A master store at its memory limit with a backlog: the link is what makes
// room there, so it drains it whole, a full batch per cycle, and every
// record reaches every zeph list once, in order.
TEST(LinkProgram, FullMasterIsDrained)
{
    QELO_REQUIRE_SANDBOX();
    RedisServer master;
    master.start(19737);
    RedisServer zeph;
    zeph.start(19741);
    const int total = 20000;
    std::vector<std::string> recs;
    for (int i = 0; i < total; ++i)
        recs.push_back(i % 4 ? R"({"tid":"5","tt":"1","val":"1"})"
                             : "{\"tid\":\"5\",\"tt\":\"1\",\"val\":\"" + std::to_string(i) + "\"}");
    for (int i = 0; i < total; i += 1000) {
        std::vector<std::string> cmd = {"RPUSH", "thedata"};
        cmd.insert(cmd.end(), recs.begin() + i, recs.begin() + i + 1000);
        master.CommandInt(cmd);
    }
    FillToTheLimit(master);

    FifoReader fifo("/tmp/link1.fifo");
    Process link({LINK_PROGRAM, "127.0.0.1"});
    const bool drained = WaitFor([&] { return master.CommandInt({"LLEN", "thedata"}) == 0; }, 30s);
    std::this_thread::sleep_for(500ms);
    link.stop();
    const std::string log = fifo.Drain();
    ASSERT_TRUE(drained) << master.CommandInt({"LLEN", "thedata"}) << " records left\n" << log;
    for (const std::string& key : kZephLists)
        EXPECT_TRUE(zeph.CommandArray({"LRANGE", key, "0", "-1"}) == recs)
            << key << ": records lost, repeated or reordered";
    EXPECT_EQ(Occurrences(log, "Got [5000] elements"), 4u) << log;
    EXPECT_EQ(log.find("FATAL"), std::string::npos) << log;
}

// A zeph store that serves reads but refuses writes (an ACL), and a master
// that refuses the trim: the batch is held, nothing is lost or doubled once
// they take commands again, and each fault is a report or two, not one per
// retry.
TEST(LinkProgram, RefusedPushesAndTrimsHoldTheBatchAndAreReportedOnce)
{
    QELO_REQUIRE_SANDBOX();
    RedisServer master;
    master.start(19737);
    RedisServer zeph;
    zeph.start(19741);
    FifoReader fifo("/tmp/link1.fifo");
    Process link({LINK_PROGRAM, "127.0.0.1"});
    master.CommandInt({"RPUSH", "thedata", "a0"});
    ASSERT_TRUE(WaitFor([&] { return zeph.CommandInt({"LLEN", "alarmq"}) == 1; }, 10s));

    zeph.Command({"ACL", "SETUSER", "default", "-rpush"});
    master.CommandInt({"RPUSH", "thedata", "a1", "a2", "a3"});
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(zeph.CommandInt({"LLEN", "alarmq"}), 1);
    EXPECT_EQ(master.CommandInt({"LLEN", "thedata"}), 3) << "the batch stays on the master";
    zeph.Command({"ACL", "SETUSER", "default", "+rpush"});
    ASSERT_TRUE(WaitFor([&] { return master.CommandInt({"LLEN", "thedata"}) == 0; }, 10s));
    std::string log = fifo.Drain();
    EXPECT_LE(Occurrences(log, "Failed to Push!"), 1u) << log;
    EXPECT_LE(Occurrences(log, "NOPERM"), 1u) << log;
    EXPECT_NE(log.find("Pushing to ZephRedis Db again ("), std::string::npos) << log;

    master.Command({"ACL", "SETUSER", "default", "-ltrim"});
    master.CommandInt({"RPUSH", "thedata", "b1", "b2"});
    std::this_thread::sleep_for(4s);
    master.Command({"ACL", "SETUSER", "default", "+ltrim"});
    ASSERT_TRUE(WaitFor([&] { return master.CommandInt({"LLEN", "thedata"}) == 0; }, 10s));
    std::this_thread::sleep_for(500ms);
    for (const std::string& key : kZephLists)
        EXPECT_EQ(zeph.CommandArray({"LRANGE", key, "0", "-1"}),
                  (std::vector<std::string>{"a0", "a1", "a2", "a3", "b1", "b2"}))
            << key;
    log = fifo.Drain();
    EXPECT_LE(Occurrences(log, "FATAL: Failed LTRIM"), 1u) << log;
    EXPECT_TRUE(link.alive());
}

} // namespace
