// The read-then-trim consumer against a real redis-server: refused reads and
// trims (ACLs, as a full disk's "-MISCONF" refuses every write), a handler
// that gives up, the store killed between the steps, restarts with and
// without its data.
#include "CHiredis.h"
#include "CLog.h"
#include "QueueFaults.h"
#include "ReadTrimQueue.h"
#include "RedisServer.h"
#include "SlowLink.h"
#include "TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

using namespace qelotest;

namespace {

const char* kKey = "q";
const std::string kSame = R"({"tid":"7","tt":"1","val":"1"})";

// Calls of one command since the last CONFIG RESETSTAT.
long long Calls(RedisServer& r, const std::string& command)
{
    return InfoNumber(r, "commandstats", "cmdstat_" + command + ":calls=");
}

// Sleeps as the programs' loops do after a cycle that did not go through.
void PauseAfter(const ReadTrimQueue& q)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(q.LoopPauseMs()));
}

class ReadTrimQueueTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!m_pLog)
            m_pLog = new CLog; // lines go to standard output: no FIFO
    }
    void SetUp() override { redis.start(); }

    static RedisOptions Durable()
    {
        RedisOptions o;
        o.appendOnly = true; // fsync always: a kill -9 keeps what was acknowledged
        o.extraConfig = {"enable-protected-configs yes", // CONFIG SET dir, for MISCONF
                         "enable-debug-command local"};  // DEBUG SLEEP
        return o;
    }

    void Push(const std::vector<std::string>& recs)
    {
        std::vector<std::string> cmd = {"RPUSH", kKey};
        cmd.insert(cmd.end(), recs.begin(), recs.end());
        redis.CommandInt(cmd);
    }
    long long Length() { return redis.CommandInt({"LLEN", kKey}); }

    // Pauses writes far past the client's time-out; UnpauseAfterDroppedTrim
    // ends the pause.
    void PauseWrites() { redis.Command({"CLIENT", "PAUSE", "10000", "WRITE"}); }
    // Ends the pause once the trim that timed out under it is gone: its
    // connection closed, its transaction dropped, never carried out.
    void UnpauseAfterDroppedTrim()
    {
        auto postponed = [&] {
            // A client whose script (the trim) waits for the pause (b).
            std::istringstream clients(*redis.CommandString({"CLIENT", "LIST"}));
            std::string line;
            while (std::getline(clients, line)) {
                const size_t at = line.find(" flags=");
                const std::string flags =
                    at == std::string::npos ? "" : line.substr(at + 7, line.find(' ', at + 1) - at - 7);
                if (flags.find('b') != std::string::npos && line.find(" cmd=eval ") != std::string::npos)
                    return true;
            }
            return false;
        };
        EXPECT_TRUE(WaitFor([&] { return !postponed(); }, 10s)) << "the timed-out trim is still waiting";
        redis.Command({"CLIENT", "UNPAUSE"});
    }

    // A handler that records what it was given.
    ReadTrimQueue::Handler Recorder(std::function<void()> during = nullptr)
    {
        return [this, during](const std::vector<std::string>& batch) {
            handed.insert(handed.end(), batch.begin(), batch.end());
            ++calls;
            if (during)
                during();
            return true;
        };
    }

    RedisServer redis{Durable()};
    std::vector<std::string> handed;
    int calls = 0;
};

TEST_F(ReadTrimQueueTest, BatchIsHandedOnceThenTrimmedExactly)
{
    Push({"a", "", "b", "c"});
    ReadTrimQueue q("127.0.0.1", redis.port(), kKey, 3);
    testing::internal::CaptureStdout();
    EXPECT_EQ(q.Cycle(Recorder()), ReadTrimQueue::Result::Handled);
    EXPECT_EQ(q.Cycle(Recorder()), ReadTrimQueue::Result::Handled);
    EXPECT_EQ(q.Cycle(Recorder()), ReadTrimQueue::Result::Empty);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(handed, (std::vector<std::string>{"a", "", "b", "c"}));
    EXPECT_EQ(Length(), 0);
    EXPECT_NE(log.find("Got [3] elements"), std::string::npos) << log;
}

// A store that serves reads but refuses trims: the batch is handed over
// once, then held; nothing more is handed over, the hold is logged once, and
// once trims are allowed again exactly the batch is trimmed. The trim is
// refused inside the script that has already marked it (its mark must be put
// back), or the script is refused whole (a key rule on the list).
TEST_F(ReadTrimQueueTest, RefusedTrimHoldsTheBatchUntilItIsTrimmed)
{
    struct Case {
        const char* name;
        std::vector<std::string> fault, mend;
    } cases[] = {
        {"LTRIM refused", {"ACL", "SETUSER", "default", "-ltrim"}, {"ACL", "SETUSER", "default", "+ltrim"}},
        {"the list read-only by a key rule",
         {"ACL", "SETUSER", "default", "resetkeys", "%R~q", "~q:consumer"},
         {"ACL", "SETUSER", "default", "resetkeys", "allkeys"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        redis.CommandInt({"DEL", kKey});
        handed.clear();
        calls = 0;
        Push({"r1", "r2", "r3"});
        redis.Command(c.fault);
        ReadTrimQueue q("127.0.0.1", redis.port(), kKey, 100);
        testing::internal::CaptureStdout();
        EXPECT_EQ(q.Cycle(Recorder()), ReadTrimQueue::Result::Held);
        redis.Command(c.mend);
        Push({"n1", "n2"});
        redis.Command(c.fault);
        for (int i = 0; i < 50; ++i)
            EXPECT_EQ(q.Cycle(Recorder()), ReadTrimQueue::Result::Held);
        EXPECT_EQ(calls, 1) << "a held batch must not be handed over again";
        EXPECT_TRUE(q.IsHolding());
        redis.Command(c.mend);
        EXPECT_EQ(q.Cycle(Recorder()), ReadTrimQueue::Result::Handled);
        EXPECT_EQ(q.Cycle(Recorder()), ReadTrimQueue::Result::Handled);
        EXPECT_EQ(q.Cycle(Recorder()), ReadTrimQueue::Result::Empty);
        const std::string log = testing::internal::GetCapturedStdout();

        EXPECT_EQ(handed, (std::vector<std::string>{"r1", "r2", "r3", "n1", "n2"}));
        EXPECT_EQ(Length(), 0);
        EXPECT_EQ(Occurrences(log, "FATAL: Failed LTRIM"), 1u) << log;
        EXPECT_NE(log.find("Trimmed the held batch of q"), std::string::npos) << log;
    }
}

// A refused read hands nothing over and is logged once per burst.
TEST_F(ReadTrimQueueTest, RefusedReadHandsNothingOver)
{
    Push({"x"});
    redis.Command({"ACL", "SETUSER", "default", "-lrange"});
    ReadTrimQueue q("127.0.0.1", redis.port(), kKey, 100);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(q.Cycle(Recorder()), ReadTrimQueue::Result::ReadFailed);
    redis.Command({"ACL", "SETUSER", "default", "+lrange"});
    EXPECT_EQ(q.Cycle(Recorder()), ReadTrimQueue::Result::Handled);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(Occurrences(log, "FATAL: Failed LPOP!"), 1u) << log;
    EXPECT_EQ(Length(), 0);
}

// A handler that gives up (a push it could not make, a stop): nothing is
// trimmed and the same batch is handed over again, also to a new consumer
// (a process killed before its trim).
TEST_F(ReadTrimQueueTest, HandlerGivingUpTrimsNothing)
{
    Push({"p1", "p2"});
    {
        ReadTrimQueue q("127.0.0.1", redis.port(), kKey, 100);
        EXPECT_EQ(q.Cycle([](const std::vector<std::string>&) { return false; }),
                  ReadTrimQueue::Result::Stopped);
    }
    EXPECT_EQ(Length(), 2);
    ReadTrimQueue q("127.0.0.1", redis.port(), kKey, 100);
    EXPECT_EQ(q.Cycle(Recorder()), ReadTrimQueue::Result::Handled);
    EXPECT_EQ(handed, (std::vector<std::string>{"p1", "p2"}));
}

// The store is killed between the read and the trim. Each case ends with
// every record handed over exactly once and no record cut unread.
TEST_F(ReadTrimQueueTest, StoreKilledBetweenTheSteps)
{
    struct Case {
        const char* name;
        // Runs inside the handler, after the read and before the trim.
        std::function<void(RedisServer&)> fault;
        std::vector<std::string> want;
    } cases[] = {
        {"kill -9, restart with its data: the held batch is trimmed",
         [](RedisServer& r) {
             r.kill9();
             r.restart();
         },
         {"a", "b", "late"}},
        {"restart without its data: released, later records not cut",
         [](RedisServer& r) {
             r.Command({"FLUSHALL"}); // this test's own server: every key gone
             r.kill9();
             r.restart();
         },
         {"a", "b", "late"}},
        {"SIGSTOP across the handler: trimmed as usual",
         [](RedisServer& r) {
             ::kill(r.pid(), SIGSTOP);
             std::this_thread::sleep_for(std::chrono::milliseconds(200));
             ::kill(r.pid(), SIGCONT);
         },
         {"a", "b", "late"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        redis.CommandInt({"DEL", kKey});
        handed.clear();
        calls = 0;
        Push({"a", "b"});
        ReadTrimQueue q("127.0.0.1", redis.port(), kKey, 100);
        testing::internal::CaptureStdout();
        q.Cycle(Recorder([&] { c.fault(redis); }));
        Push({"late"});
        for (int i = 0; i < 10 && Length() > 0; ++i)
            q.Cycle(Recorder());
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(handed, c.want);
        EXPECT_EQ(Length(), 0);
        EXPECT_FALSE(q.IsHolding());
    }
}

TEST_F(ReadTrimQueueTest, StoreRestartBetweenCyclesIsOneFailedRead)
{
    Push({"a"});
    ReadTrimQueue q("127.0.0.1", redis.port(), kKey, 100);
    EXPECT_EQ(q.Cycle(Recorder()), ReadTrimQueue::Result::Handled);
    redis.stop();
    testing::internal::CaptureStdout();
    EXPECT_EQ(q.Cycle(Recorder()), ReadTrimQueue::Result::ReadFailed);
    redis.restart();
    Push({"b"});
    EXPECT_EQ(q.Cycle(Recorder()), ReadTrimQueue::Result::Handled);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(handed, (std::vector<std::string>{"a", "b"}));
}

// A trim answered too late for the client (its 2 s time-out) may or may not
// have been carried out, and records equal to the batch at the head cannot
// tell: the store's mark does. Every record is handed over once.
TEST_F(ReadTrimQueueTest, TrimAnsweredLateIsSettledByTheStore)
{
    SlowLink proxy(redis.port());
    struct Case {
        const char* name;
        std::function<void()> fault, mend;
        long long left; // of the batch, once mended
    } cases[] = {
        {"carried out, its answer held past the time-out", [&] { proxy.HoldReplies(true); },
         [&] { proxy.HoldReplies(false); }, 0},
        {"postponed by CLIENT PAUSE past the time-out, never carried out", [&] { PauseWrites(); },
         [&] { UnpauseAfterDroppedTrim(); }, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        redis.CommandInt({"DEL", kKey});
        handed.clear();
        Push({kSame, kSame});
        ReadTrimQueue q("127.0.0.1", proxy.port(), kKey, 2);
        testing::internal::CaptureStdout();
        EXPECT_EQ(q.Cycle(Recorder(c.fault)), ReadTrimQueue::Result::Held);
        c.mend();
        EXPECT_EQ(Length(), c.left);
        Push({kSame, kSame, kSame}); // the head now looks like the batch
        for (int i = 0; i < 20 && (Length() > 0 || q.IsHolding()); ++i) {
            q.Cycle(Recorder());
            PauseAfter(q);
        }
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(handed, std::vector<std::string>(5, kSame)) << log;
        EXPECT_EQ(Length(), 0);
        EXPECT_FALSE(q.IsHolding());
    }
}

// A producer pushes all along, mostly equal records, while trims are
// answered late, carried out or not: every record is handed over once, in
// the order it was pushed.
TEST_F(ReadTrimQueueTest, ConcurrentPushesAcrossLateTrimsLoseAndRepeatNothing)
{
    SlowLink proxy(redis.port());
    std::vector<std::string> pushed;
    for (int i = 0; i < 2500; ++i)
        pushed.push_back(i % 100 == 99 ? R"({"tid":"u)" + std::to_string(i) + R"("})" : kSame);
    std::atomic<bool> producing{true};
    std::thread producer([&] {
        RedisClient c(redis.port());
        for (const std::string& r : pushed) {
            c.Command({"RPUSH", kKey, r});
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        producing = false;
    });
    ReadTrimQueue q("127.0.0.1", proxy.port(), kKey, 50);
    auto handle = [&](const std::vector<std::string>& batch) {
        handed.insert(handed.end(), batch.begin(), batch.end());
        ++calls;
        if (calls == 2 || calls == 6)
            proxy.HoldReplies(true); // the trim is carried out, its answer lost
        if (calls == 4)
            PauseWrites(); // the trim is dropped
        return true;
    };
    testing::internal::CaptureStdout();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        const ReadTrimQueue::Result r = q.Cycle(handle);
        if (r == ReadTrimQueue::Result::Held) {
            proxy.HoldReplies(false);
            UnpauseAfterDroppedTrim();
        }
        if (!producing && !q.IsHolding() && Length() == 0)
            break;
        if (r != ReadTrimQueue::Result::Handled)
            PauseAfter(q);
    }
    producer.join();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_GE(calls, 6);
    EXPECT_EQ(Occurrences(log, "FATAL: Failed LTRIM"), 3u) << log;
    EXPECT_EQ(handed.size(), pushed.size());
    EXPECT_TRUE(handed == pushed) << "records lost, repeated or reordered";
    EXPECT_EQ(Length(), 0);
}

// While a batch is held its trim is retried at the hold's growing pace, and
// the list is not read again: a store that refuses trims costs a request now
// and then, not a read of a whole batch every 10 ms.
TEST_F(ReadTrimQueueTest, HeldBatchIsRetriedAtTheHoldsPaceWithoutReading)
{
    Push(std::vector<std::string>(5000, kSame));
    redis.Command({"ACL", "SETUSER", "default", "-ltrim"});
    ReadTrimQueue q("127.0.0.1", redis.port(), kKey, 5000);
    testing::internal::CaptureStdout();
    ASSERT_EQ(q.Cycle(Recorder()), ReadTrimQueue::Result::Held);
    redis.Command({"CONFIG", "RESETSTAT"});
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < end) {
        EXPECT_EQ(q.Cycle(Recorder()), ReadTrimQueue::Result::Held);
        PauseAfter(q);
    }
    // 10, 20, 40 ... up to 1000 ms: about nine tries in 3 s.
    EXPECT_EQ(Calls(redis, "lrange"), 0);
    EXPECT_GE(Calls(redis, "eval"), 3);
    EXPECT_LE(Calls(redis, "eval"), 15);
    EXPECT_GE(q.RetryPauseMs(), 500u);
    EXPECT_EQ(q.LoopPauseMs(), q.RetryPauseMs());
    redis.Command({"ACL", "SETUSER", "default", "+ltrim"});
    EXPECT_EQ(q.Cycle(Recorder()), ReadTrimQueue::Result::Handled);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(q.RetryPauseMs(), 0u);
    EXPECT_EQ(q.LoopPauseMs(), 10u);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(Length(), 0);
}

// A store whose save failed refuses every write ("-MISCONF"). Between the
// read and the trim: the batch is held, nothing more is handed over, and
// once the store saves again exactly the batch is trimmed. Before the read:
// nothing is handed over, since nothing could be trimmed.
TEST_F(ReadTrimQueueTest, StoreRefusingWritesHoldsOrHandsNothingOver)
{
    TempDir scratch("qelotest-misconf");
    auto refuseWrites = [&] {
        const std::string gone = scratch.mkdir("gone");
        redis.Command({"CONFIG", "SET", "save", "3600 1"});
        redis.Command({"CONFIG", "SET", "dir", gone});
        rmdir(gone.c_str());
        redis.Command({"BGSAVE"});
        ASSERT_TRUE(WaitFor([&] { return redis.Command({"SET", "probe", "x"}).isError(); }, 10s));
    };
    auto takeWrites = [&] {
        redis.Command({"CONFIG", "SET", "dir", redis.dataDir()});
        redis.Command({"BGSAVE"});
        ASSERT_TRUE(WaitFor([&] { return !redis.Command({"SET", "probe", "x"}).isError(); }, 10s));
    };
    testing::internal::CaptureStdout();
    Push({"r1", "r2"});
    ReadTrimQueue q("127.0.0.1", redis.port(), kKey, 100);
    EXPECT_EQ(q.Cycle(Recorder(refuseWrites)), ReadTrimQueue::Result::Held);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(q.Cycle(Recorder()), ReadTrimQueue::Result::Held);
        PauseAfter(q);
    }
    takeWrites();
    Push({"n1"});
    EXPECT_EQ(q.Cycle(Recorder()), ReadTrimQueue::Result::Handled);
    EXPECT_EQ(q.Cycle(Recorder()), ReadTrimQueue::Result::Handled);
    EXPECT_EQ(handed, (std::vector<std::string>{"r1", "r2", "n1"}));
    EXPECT_EQ(Length(), 0);

    Push({"b1"});
    refuseWrites();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(q.Cycle(Recorder()), ReadTrimQueue::Result::ReadFailed);
    EXPECT_EQ(calls, 2);
    takeWrites();
    EXPECT_EQ(q.Cycle(Recorder()), ReadTrimQueue::Result::Handled);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(handed, (std::vector<std::string>{"r1", "r2", "n1", "b1"}));
    EXPECT_EQ(Length(), 0);
    EXPECT_NE(log.find("MISCONF"), std::string::npos) << log;
}

// A store at its memory limit refuses writes that take memory, yet is the
// very store the consumer makes room in: it is drained whole, batch after
// batch, also when the trim's answer is lost, the store stalls or restarts
// (still full, its scripts forgotten) between the read and the trim.
TEST_F(ReadTrimQueueTest, FullStoreIsDrained)
{
    SlowLink proxy(redis.port());
    // Ends a stall of the store 2.5 s on, past the consumer's 2 s time-out.
    std::thread waker;
    auto wakeLater = [&](std::function<void()> wake) {
        waker = std::thread([wake] {
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
            wake();
        });
    };
    struct Case {
        const char* name;
        // Runs inside the first batch's handler, after the read and its mark.
        std::function<void()> fault;
    } cases[] = {
        {"no other fault", [] {}},
        {"the trim carried out, its answer held past the time-out",
         [&] { proxy.HoldReplies(true); wakeLater([&] { proxy.HoldReplies(false); }); }},
        {"DEBUG SLEEP across the trim",
         [&] {
             waker = std::thread([&] {
                 RedisClient c(redis.port(), 10s);
                 c.Command({"DEBUG", "SLEEP", "2.5"});
             });
             std::this_thread::sleep_for(std::chrono::milliseconds(200)); // it sleeps
         }},
        {"SIGSTOP across the trim",
         [&] {
             ::kill(redis.pid(), SIGSTOP);
             wakeLater([&] { ::kill(redis.pid(), SIGCONT); });
         }},
        {"kill -9, restarted with its data and full again",
         [&] {
             redis.kill9();
             redis.restart();
             FillToTheLimit(redis);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        redis.Command({"CONFIG", "SET", "maxmemory", "0"});
        redis.CommandInt({"DEL", kKey});
        handed.clear();
        calls = 0;
        std::vector<std::string> pushed;
        for (int i = 0; i < 20000; ++i)
            pushed.push_back(i % 3 ? kSame : R"({"tid":"7","tt":"1","val":")" + std::to_string(i) + "\"}");
        for (size_t i = 0; i < pushed.size(); i += 1000)
            Push(std::vector<std::string>(pushed.begin() + i, pushed.begin() + i + 1000));
        FillToTheLimit(redis);

        ReadTrimQueue q("127.0.0.1", proxy.port(), kKey, 5000);
        testing::internal::CaptureStdout();
        for (int cycles = 0; cycles < 40 && (Length() > 0 || q.IsHolding()); ++cycles) {
            q.Cycle(Recorder(calls == 0 ? c.fault : nullptr));
            if (waker.joinable() && q.IsHolding())
                waker.join(); // the stall ends
            PauseAfter(q);
        }
        if (waker.joinable())
            waker.join();
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(Length(), 0) << log;
        EXPECT_EQ(handed.size(), pushed.size());
        EXPECT_TRUE(handed == pushed) << "records lost, repeated or reordered";
        EXPECT_EQ(calls, 4);
        EXPECT_EQ(log.find("OOM"), std::string::npos) << log;
    }
}

} // namespace
