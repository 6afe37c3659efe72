// link-qelo as a whole program, inside the sandbox where the master's port
// 19737 and the zeph store's 19741 are private.
#include "FifoReader.h"
#include "ListDifference.h"
#include "Process.h"
#include "QueueFaults.h"
#include "RedisServer.h"
#include "Sandbox.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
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

// A zeph store that a test can stall with DEBUG SLEEP.
RedisOptions DurableDebuggable()
{
    RedisOptions o = Durable();
    o.extraConfig = {"enable-debug-command local"};
    return o;
}

// Numbered records; every tenth has the text of the one before but for its
// number, so that nothing is told apart by content alone.
std::vector<std::string> Numbered(int from, int to)
{
    std::vector<std::string> out;
    for (int i = from; i < to; ++i)
        out.push_back("{\"seq\":\"" + std::to_string(i) + "\",\"tid\":\"7\",\"val\":\"" +
                      std::to_string(i / 10) + "\"}");
    return out;
}

void PushToMaster(RedisServer& master, const std::vector<std::string>& recs)
{
    for (size_t i = 0; i < recs.size(); i += 1000) {
        std::vector<std::string> cmd = {"RPUSH", "thedata"};
        cmd.insert(cmd.end(), recs.begin() + static_cast<long>(i),
                   recs.begin() + static_cast<long>(std::min(recs.size(), i + 1000)));
        master.CommandInt(cmd);
    }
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

// The zeph store stalls for 2.5 s again and again (SIGSTOP, DEBUG SLEEP)
// while the link copies a backlog that keeps growing: each stall outlasts
// the link's time-out, so pushes the store carries out later are answered
// too late, and new connections are taken by the stalled store's listen
// backlog. Every list must hold each record once, in the source's order.
TEST(LinkProgram, StoreStallsCopyEachRecordOnceInOrder)
{
    QELO_REQUIRE_SANDBOX();
    RedisServer master;
    master.start(19737);
    RedisServer zeph(DurableDebuggable());
    zeph.start(19741);
    const std::vector<std::string> recs = Numbered(0, 6000);
    PushToMaster(master, {recs.begin(), recs.begin() + 2000});
    Process link({LINK_PROGRAM, "127.0.0.1"});

    std::atomic<bool> fed{false};
    std::thread feeder([&] {
        // The rest arrives while the stalls go on.
        for (size_t i = 2000; i < recs.size(); i += 100) {
            PushToMaster(master, {recs.begin() + static_cast<long>(i), recs.begin() + static_cast<long>(i + 100)});
            std::this_thread::sleep_for(100ms);
        }
        fed = true;
    });
    for (int stall = 0; stall < 6; ++stall) {
        std::this_thread::sleep_for(300ms);
        if (stall % 2 == 0) {
            ::kill(zeph.pid(), SIGSTOP);
            std::this_thread::sleep_for(2500ms);
            ::kill(zeph.pid(), SIGCONT);
        } else {
            RedisClient sleeper(19741, 10s);
            EXPECT_FALSE(sleeper.Command({"DEBUG", "SLEEP", "2.5"}).isError());
        }
    }
    feeder.join();
    ASSERT_TRUE(WaitFor([&] { return master.CommandInt({"LLEN", "thedata"}) == 0; }, 60s));
    ASSERT_TRUE(WaitFor([&] { return zeph.CommandInt({"LLEN", "alarmq"}) >= 6000; }, 20s));
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(link.alive());
    for (const std::string& key : kZephLists)
        EXPECT_EQ(ListDifference(zeph.CommandArray({"LRANGE", key, "0", "-1"}), recs), "") << key;
}

// An access rule on alarmq is switched on and off every few milliseconds
// while the link copies a backlog of 20,000 records: each list gets every
// record once and in the source's order, whatever refusal comes and goes
// between or inside the link's pipelines.
TEST(LinkProgram, AnAccessRuleSwitchedOnAndOffKeepsEachListOnceInOrder)
{
    QELO_REQUIRE_SANDBOX();
    RedisServer master;
    master.start(19737);
    RedisServer zeph;
    zeph.start(19741);
    const std::vector<std::string> recs = Numbered(0, 20000);
    PushToMaster(master, recs);

    std::atomic<bool> stop{false};
    long long switches = 0;
    std::thread toggler([&] {
        RedisClient acl(19741);
        while (!stop) {
            acl.Command({"ACL", "SETUSER", "default", "resetkeys", "~thedata*", "~pgsinkq*", "%R~alarmq"});
            std::this_thread::sleep_for(3ms);
            acl.Command({"ACL", "SETUSER", "default", "resetkeys", "allkeys"});
            std::this_thread::sleep_for(3ms);
            ++switches;
        }
    });
    Process link({LINK_PROGRAM, "127.0.0.1"});
    const bool drained = WaitFor([&] { return master.CommandInt({"LLEN", "thedata"}) == 0; }, 120s);
    stop = true;
    toggler.join();
    ASSERT_TRUE(drained);
    ASSERT_TRUE(WaitFor([&] { return zeph.CommandInt({"LLEN", "alarmq"}) >= 20000; }, 20s));
    EXPECT_GT(switches, 20);
    for (const std::string& key : kZephLists)
        EXPECT_EQ(ListDifference(zeph.CommandArray({"LRANGE", key, "0", "-1"}), recs), "") << key;
}

} // namespace
