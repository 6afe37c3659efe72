// ListPusher against a real redis-server: records reach each list once and
// in order whatever the store does between and during the pushes (refuses
// a list, refuses and then takes it again inside one pipeline, carries out
// a push and answers too late, stalls while copies pile up on dead
// connections, loses its data). Records are numbered; the checks go by
// position, never by content.
#include "CHiredis.h"
#include "CutLink.h"
#include "ListPusher.h"
#include "RedisServer.h"
#include "SlowLink.h"
#include "Utils.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace qelotest;
using Strings = std::vector<std::string>;
using Result = ListPusher::Result;

namespace {

// Equal texts are common in the real lists: every record here carries its
// list and number, and a few records have the same text on purpose.
Strings Records(const std::string& list, int from, int to)
{
    Strings out;
    for (int i = from; i < to; ++i)
        out.push_back("{\"n\":\"" + list + "-" + std::to_string(i) + "\"}");
    return out;
}

class ListPusherTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { IgnoreSigpipe(); }
    void SetUp() override { redis_.start(); }
    void TearDown() override
    {
        // A test that failed while the store was stopped must not leave it so.
        kill(redis_.pid(), SIGCONT);
    }

    // A connection with a short command time-out: a stall shows at once.
    std::unique_ptr<CHiredis> Connect(int port = 0, int commandMs = 300)
    {
        auto c = std::make_unique<CHiredis>();
        c->SetTimeouts(1000, commandMs);
        c->SetPrintConnectError(false);
        c->Connect("127.0.0.1", port != 0 ? port : redis_.port());
        return c;
    }
    // Sends until everything is stored, on a new connection after each
    // failure, as the programs do.
    void SendAll(ListPusher& p, int port = 0)
    {
        for (int i = 0; i < 50 && p.Held() > 0; ++i) {
            auto c = Connect(port);
            if (p.Send(*c) != Result::Stored)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(p.Held(), 0u) << p.Refusal();
    }
    Strings List(const std::string& key) { return redis_.CommandArray({"LRANGE", key, "0", "-1"}); }
    long long Calls(const std::string& command)
    {
        const std::string info = redis_.CommandString({"INFO", "commandstats"}).value_or("");
        const std::string key = "cmdstat_" + command + ":calls=";
        const size_t at = info.find(key);
        return at == std::string::npos ? 0 : std::stoll(info.substr(at + key.size()));
    }
    long long ErrorReplies()
    {
        const std::string info = redis_.CommandString({"INFO", "stats"}).value_or("");
        const size_t at = info.find("total_error_replies:");
        return at == std::string::npos ? 0 : std::stoll(info.substr(at + 20));
    }
    static void AddAll(ListPusher& p, const std::string& list, const Strings& values)
    {
        for (const std::string& v : values)
            p.Add(list, v);
    }

    static RedisOptions Debuggable()
    {
        RedisOptions o;
        o.extraConfig = {"enable-debug-command local"}; // DEBUG SLEEP stalls it
        return o;
    }
    RedisServer redis_{Debuggable()};
};

TEST_F(ListPusherTest, EachRecordOnceAndInOrderAcrossChunksListsAndProducers)
{
    ListPusher p("p1");
    Strings a = Records("a", 0, 2500);
    a.push_back("");
    a.push_back(std::string("bin\0\r\n\xff", 7));
    a.push_back(a[0]); // the same text again
    const Strings b = Records("b", 0, 3);
    AddAll(p, "la", a);
    AddAll(p, "lb", b);
    EXPECT_EQ(p.Held(), a.size() + b.size());
    auto c = Connect();
    EXPECT_EQ(p.Send(*c), Result::Stored) << p.Refusal();
    EXPECT_EQ(p.Held(), 0u);
    EXPECT_EQ(List("la"), a);
    EXPECT_EQ(List("lb"), b);
    // Two lists settled at first use, then 3 chunks of at most 1000 values
    // and one: a script run per chunk, not per record.
    EXPECT_EQ(Calls("eval"), 2 + 3 + 1);
    EXPECT_TRUE(c->IsHealthy());

    // Another producer into the same list keeps a chain of its own.
    ListPusher q("p2");
    q.Add("la", "q0");
    p.Add("la", "p0");
    EXPECT_EQ(q.Send(*c), Result::Stored);
    EXPECT_EQ(p.Send(*c), Result::Stored);
    q.Add("la", "q1");
    EXPECT_EQ(q.Send(*c), Result::Stored);
    EXPECT_EQ(redis_.CommandInt({"EXISTS", "la:producer:p1", "la:producer:p2", "lb:producer:p1"}), 3);

    // A new run of the producer (a restart) starts from the store's mark.
    ListPusher again("p1");
    again.Add("la", "n0");
    EXPECT_EQ(again.Send(*c), Result::Stored) << again.Refusal();
    Strings want = a;
    for (const char* v : {"q0", "p0", "q1", "n0"})
        want.push_back(v);
    EXPECT_EQ(List("la"), want);
}

// A list that refuses (a key of another type, an access rule, a full store)
// is held, in its order, while the others take their records; a retry costs
// one chunk of it, and once it takes records again it gets each one once.
TEST_F(ListPusherTest, ARefusedListIsHeldAndCostsOneChunkPerRetry)
{
    struct Case {
        const char* name;
        Strings fault, mend;
        const char* error;
        bool othersStored;
    };
    const Case cases[] = {
        {"lb holds a string", {"SET", "lb", "x"}, {"DEL", "lb"}, "WRONGTYPE", true},
        {"an access rule keeps lb read-only",
         {"ACL", "SETUSER", "default", "resetkeys", "~la*", "%R~lb"},
         {"ACL", "SETUSER", "default", "resetkeys", "allkeys"},
         "NOPERM",
         true},
        {"RPUSH refused", {"ACL", "SETUSER", "default", "-rpush"}, {"ACL", "SETUSER", "default", "+rpush"},
         "can't run this command", false},
        {"a full store", {"CONFIG", "SET", "maxmemory", "1"}, {"CONFIG", "SET", "maxmemory", "0"}, "OOM",
         false},
    };
    int round = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        redis_.Command({"FLUSHALL"});
        ListPusher p("p" + std::to_string(round++));
        const Strings a = Records("a", 0, 1500), b = Records("b", 0, 1500);
        AddAll(p, "la", a);
        AddAll(p, "lb", b);
        redis_.Command(k.fault);
        auto c = Connect();
        EXPECT_EQ(p.Send(*c), Result::Refused);
        EXPECT_NE(p.Refusal().find(k.error), std::string::npos) << p.Refusal();
        EXPECT_TRUE(c->IsHealthy()) << "a refusal is an answer: the connection stays";
        const long long evals = Calls("eval");
        EXPECT_EQ(p.Send(*c), Result::Refused);
        const long long perRetry = Calls("eval") - evals;
        EXPECT_LE(perRetry, 2) << "a retry sends the first chunk of each refused list only";
        redis_.Command(k.mend);
        EXPECT_EQ(List("la"), k.othersStored ? a : Strings());
        EXPECT_EQ(redis_.CommandInt({"LLEN", "lb"}), 0);
        EXPECT_EQ(p.Send(*c), Result::Stored) << p.Refusal();
        EXPECT_EQ(List("la"), a);
        EXPECT_EQ(List("lb"), b);
    }
}

// A mark key that holds a key of another type holds no mark of the
// producer's: it counts as a foreign mark (copies at worst, here none), not
// as a refusal that would hold the list for ever. At first use, and in
// place of the mark of a chain already going.
TEST_F(ListPusherTest, AMarkKeyOfAnotherTypeIsAForeignMark)
{
    struct Case {
        const char* name;
        Strings other; // puts a key of another type at the mark key
        bool going;    // the chain has stored a chunk before
    };
    const std::string mark = ListPusher::MarkKey("la", "p");
    const Case cases[] = {
        {"a list at first use", {"RPUSH", mark, "x"}, false},
        {"a hash in place of the mark", {"HSET", mark, "f", "v"}, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        redis_.Command({"FLUSHALL"});
        ListPusher p("p");
        auto c = Connect();
        Strings a;
        if (k.going) {
            a = Records("a", 0, 10);
            AddAll(p, "la", a);
            ASSERT_EQ(p.Send(*c), Result::Stored) << p.Refusal();
        }
        redis_.Command({"DEL", mark});
        redis_.Command(k.other);
        const Strings more = Records("a", 10, 1500);
        AddAll(p, "la", more);
        a.insert(a.end(), more.begin(), more.end());
        EXPECT_EQ(p.Send(*c), Result::Stored) << p.Refusal();
        EXPECT_EQ(List("la"), a);
        EXPECT_EQ(redis_.CommandString({"TYPE", mark}).value_or(""), "string");
    }
}

// The refusal ends between two chunks of one pipeline (the key is mended
// just before the second chunk reaches the store): the later chunks must
// not pass before the refused one.
TEST_F(ListPusherTest, ARefusalEndingInsideAPipelineKeepsTheOrder)
{
    CutLink link(redis_.port());
    ListPusher p("p");
    p.Add("lb", "warm-up");
    auto c = Connect(link.port());
    ASSERT_EQ(p.Send(*c), Result::Stored);
    redis_.Command({"DEL", "lb"});
    const Strings b = Records("b", 0, 2500);
    AddAll(p, "lb", b);
    redis_.Command({"SET", "lb", "x"});
    // The first chunk is refused; the key is mended once the store has
    // refused it, before the second reaches the store.
    const long long errors = ErrorReplies();
    link.Before("EVAL", 2, [&] {
        WaitFor([&] { return ErrorReplies() > errors; }, 5s);
        redis_.Command({"DEL", "lb"});
    });
    EXPECT_EQ(p.Send(*c), Result::Refused);
    EXPECT_EQ(redis_.CommandInt({"LLEN", "lb"}), 0) << "a later chunk passed a refused one";
    EXPECT_EQ(p.Send(*c), Result::Stored) << p.Refusal();
    EXPECT_EQ(List("lb"), b);
}

// The store carries out a push and answers after the time-out: the
// connection is closed, and what went through is found out, not sent again.
TEST_F(ListPusherTest, APushAnsweredLateIsNotSentAgain)
{
    SlowLink link(redis_.port());
    ListPusher p("p");
    p.Add("la", "warm-up");
    auto c = Connect(link.port());
    ASSERT_EQ(p.Send(*c), Result::Stored);
    Strings a = {"warm-up"};
    for (int round = 0; round < 3; ++round) {
        const Strings more = Records("a", round * 1500, round * 1500 + 1500);
        AddAll(p, "la", more);
        a.insert(a.end(), more.begin(), more.end());
        link.HoldReplies(true);
        EXPECT_EQ(p.Send(*c), Result::NoAnswer);
        EXPECT_FALSE(c->IsHealthy()) << "a connection that timed out is never used again";
        link.HoldReplies(false);
        EXPECT_EQ(List("la"), a) << "the store carried it out";
        c = Connect(link.port());
        EXPECT_EQ(p.Send(*c), Result::Stored) << p.Refusal();
    }
    EXPECT_EQ(List("la"), a);
}

// Stalls of the store (SIGSTOP, DEBUG SLEEP) while pushes go on: each
// attempt times out, and every new connection is taken by the stalled
// store's listen backlog, so copies pile up on dead connections and are
// all carried out when the store goes on. Each record must land once, in
// order.
TEST_F(ListPusherTest, StallsLeaveEachRecordOnceInOrder)
{
    struct Stall {
        const char* name;
        std::function<void()> begin, end;
    };
    std::thread sleeper;
    const Stall stalls[] = {
        {"SIGSTOP", [&] { kill(redis_.pid(), SIGSTOP); }, [&] { kill(redis_.pid(), SIGCONT); }},
        {"DEBUG SLEEP",
         [&] {
             sleeper = std::thread([port = redis_.port()] {
                 RedisClient r(port);
                 EXPECT_FALSE(r.Command({"DEBUG", "SLEEP", "1.5"}).isError());
             });
             std::this_thread::sleep_for(std::chrono::milliseconds(100));
         },
         [&] { sleeper.join(); }},
    };
    for (const Stall& s : stalls) {
        SCOPED_TRACE(s.name);
        redis_.Command({"FLUSHALL"});
        ListPusher p(std::string("p-") + s.name);
        Strings a, b;
        for (int round = 0; round < 4; ++round) {
            const Strings ma = Records("a", round * 1200, round * 1200 + 1200);
            const Strings mb = Records("b", round * 700, round * 700 + 700);
            AddAll(p, "la", ma);
            AddAll(p, "lb", mb);
            a.insert(a.end(), ma.begin(), ma.end());
            b.insert(b.end(), mb.begin(), mb.end());
            s.begin();
            int failed = 0;
            for (int i = 0; i < 3; ++i) {
                auto c = Connect();
                if (p.Send(*c) != Result::Stored)
                    ++failed;
            }
            s.end();
            EXPECT_GT(failed, 0);
            SendAll(p);
        }
        EXPECT_EQ(List("la"), a);
        EXPECT_EQ(List("lb"), b);
    }
}

// Batches of a producer that gives back what was not stored: the outcome of
// each record, at once or, after no answer, once the store tells.
TEST_F(ListPusherTest, BatchOutcomes)
{
    ListPusher p("drv");
    std::vector<bool> got;
    auto outcome = [&](const std::vector<bool>& stored) { got = stored; };
    auto c = Connect();

    // All stored.
    ASSERT_TRUE(p.BeginBatch());
    EXPECT_FALSE(p.BeginBatch()) << "one batch at a time";
    AddAll(p, "thedata", Records("t", 0, 3));
    EXPECT_EQ(p.BatchSize(), 3u);
    EXPECT_EQ(p.EndBatch(c.get(), outcome), Result::Stored);
    EXPECT_EQ(got, std::vector<bool>(3, true));
    EXPECT_EQ(p.Held(), 0u);

    // No connection: nothing goes, all comes back.
    ASSERT_TRUE(p.BeginBatch());
    AddAll(p, "thedata", Records("t", 3, 5));
    EXPECT_EQ(p.EndBatch(nullptr, outcome), Result::Refused);
    EXPECT_EQ(got, std::vector<bool>(2, false));
    EXPECT_EQ(p.Held(), 0u) << "given back, never sent again";

    // Refused part-way: the first chunk is stored, RPUSH is refused from the
    // second on.
    CutLink link(redis_.port());
    auto lc = Connect(link.port());
    link.Before("EVAL", 2, [&] {
        WaitFor([&] { return redis_.CommandInt({"LLEN", "thedata"}) == 1003; }, 5s);
        redis_.Command({"ACL", "SETUSER", "default", "-rpush"});
    });
    ASSERT_TRUE(p.BeginBatch());
    AddAll(p, "thedata", Records("t", 5, 2505));
    EXPECT_EQ(p.EndBatch(lc.get(), outcome), Result::Refused);
    redis_.Command({"ACL", "SETUSER", "default", "+rpush"});
    ASSERT_EQ(got.size(), 2500u);
    std::vector<bool> want(2500, false);
    std::fill(want.begin(), want.begin() + 1000, true);
    EXPECT_EQ(got, want);
    EXPECT_EQ(List("thedata"), [] {
        Strings s = Records("t", 0, 3);
        Strings more = Records("t", 5, 1005);
        s.insert(s.end(), more.begin(), more.end());
        return s;
    }());
}

// A batch sent without an answer is held: nothing new starts until the
// store has told what it kept. Whether the copy on the dead connection
// reaches the store before or after the settle, each record is stored at
// most once and the outcome says which.
TEST_F(ListPusherTest, AHeldBatchIsSettledAndALateCopyNeverPasses)
{
    for (bool copyFirst : {true, false}) {
        SCOPED_TRACE(copyFirst ? "the copy arrives before the settle" : "the copy arrives after it");
        redis_.Command({"FLUSHALL"});
        CutLink link(redis_.port());
        ListPusher p(copyFirst ? "first" : "after");
        std::vector<bool> got;
        int calls = 0;
        auto outcome = [&](const std::vector<bool>& stored) {
            got = stored;
            ++calls;
        };
        auto c = Connect(link.port());
        ASSERT_TRUE(p.BeginBatch());
        p.Add("thedata", "warm-up");
        ASSERT_EQ(p.EndBatch(c.get(), outcome), Result::Stored);

        ASSERT_TRUE(p.BeginBatch());
        AddAll(p, "thedata", Records("t", 0, 10));
        link.HoldRequests(true);
        EXPECT_EQ(p.EndBatch(c.get(), outcome), Result::NoAnswer);
        EXPECT_EQ(calls, 1) << "no outcome while it is unknown";
        EXPECT_TRUE(p.HoldsBatch());
        EXPECT_FALSE(p.BeginBatch()) << "nothing new before the held batch is settled";
        c.reset();
        const int before = link.Passed("EVAL");
        if (copyFirst) {
            link.HoldRequests(false);
            ASSERT_TRUE(WaitFor([&] { return link.Passed("EVAL") > before; }, 5s));
        }
        auto direct = Connect();
        EXPECT_TRUE(p.Settle(*direct)) << p.Refusal();
        EXPECT_EQ(calls, 2);
        EXPECT_EQ(got, std::vector<bool>(10, copyFirst));
        if (!copyFirst) {
            link.HoldRequests(false);
            ASSERT_TRUE(WaitFor([&] { return link.Passed("EVAL") > before; }, 5s));
            std::this_thread::sleep_for(100ms);
        }
        Strings want = {"warm-up"};
        if (copyFirst) {
            const Strings t = Records("t", 0, 10);
            want.insert(want.end(), t.begin(), t.end());
        }
        EXPECT_EQ(List("thedata"), want);

        // The records given back go again in a new batch, once.
        if (!copyFirst) {
            ASSERT_TRUE(p.BeginBatch());
            AddAll(p, "thedata", Records("t", 0, 10));
            EXPECT_EQ(p.EndBatch(direct.get(), outcome), Result::Stored);
            const Strings t = Records("t", 0, 10);
            want.insert(want.end(), t.begin(), t.end());
            EXPECT_EQ(List("thedata"), want);
        }
    }
}

// The store loses its data (restarted without persistence) while a batch
// is held: its mark is gone with the records, so the batch counts as not
// stored and the chain starts afresh.
TEST_F(ListPusherTest, AStoreThatLostItsDataRestartsTheChain)
{
    SlowLink link(redis_.port());
    ListPusher p("drv");
    std::vector<bool> got;
    auto outcome = [&](const std::vector<bool>& stored) { got = stored; };
    auto c = Connect(link.port());
    ASSERT_TRUE(p.BeginBatch());
    p.Add("thedata", "warm-up");
    ASSERT_EQ(p.EndBatch(c.get(), outcome), Result::Stored);
    ASSERT_TRUE(p.BeginBatch());
    AddAll(p, "thedata", Records("t", 0, 5));
    link.HoldReplies(true);
    EXPECT_EQ(p.EndBatch(c.get(), outcome), Result::NoAnswer);
    link.HoldReplies(false);
    ASSERT_EQ(redis_.CommandInt({"LLEN", "thedata"}), 6) << "the store carried it out";
    redis_.kill9();
    redis_.restart();
    ASSERT_EQ(redis_.CommandInt({"LLEN", "thedata"}), 0);
    auto fresh = Connect();
    EXPECT_TRUE(p.Settle(*fresh));
    EXPECT_EQ(got, std::vector<bool>(5, false));
    ASSERT_TRUE(p.BeginBatch());
    AddAll(p, "thedata", Records("t", 0, 5));
    EXPECT_EQ(p.EndBatch(fresh.get(), outcome), Result::Stored);
    EXPECT_EQ(List("thedata"), Records("t", 0, 5));
}

} // namespace
