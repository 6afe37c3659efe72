/*
 * Tests CHiredis against a real redis server shared by the suite and emptied before each test,
 * using the server's own Command helpers as an independent view of what arrived. The cases cover
 * objects that were never connected, failed to connect or lost their server, and the push and pop
 * calls with their empty flags. They also cover the LPopCount pair (one joined array text versus
 * every element handed back), read-then-trim, set/get/delete and MULTI/EXEC. Pipelining must run
 * StartBufferingMsgQData, then PushMsgQData, then FlushMsgQData; the flush resets
 * m_bBufferingMsgQData and m_nBufferedMsgQDataCount. A last test checks that non-loopback hosts
 * get keep-alive and receive timeouts on the socket.
 */
#include "CHiredis.h"
#include "Utils.h"

#include "Process.h"
#include "RedisSuite.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <hiredis/hiredis.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using qelotest::RedisServer;
using Strings = std::vector<std::string>;

namespace {

// One server for the suite, emptied before each test. The connection under
// test is a fresh CHiredis; the server's own Command() is the independent
// view of what arrived.
class Redis : public qelotest::RedisSuite {
protected:
    static void SetUpTestSuite()
    {
        // Done once before any server exists: the restart test writes to a reset socket, and
        // SIGPIPE must not end the process when that happens.
        IgnoreSigpipe();
        RedisSuite::SetUpTestSuite();
    }
    void SetUp() override
    {
        RedisSuite::SetUp();
        // Each test starts from an empty server, and db_ connects anew each time.
        server_->Command({"FLUSHALL"});
        ASSERT_TRUE(db_.Connect("127.0.0.1", server_->port()));
        ASSERT_TRUE(db_.IsHealthy());
    }

    // RPUSH appends, so items sit in the list head-first in the order given.
    void Fill(const std::string& key, const Strings& items)
    {
        for (const std::string& i : items)
            server_->Command({"RPUSH", key, i});
    }
    Strings List(const std::string& key) { return server_->CommandArray({"LRANGE", key, "0", "-1"}); }
    long long Len(const std::string& key) { return server_->CommandInt({"LLEN", key}); }

    CHiredis db_;
};

// The explicit length 17 keeps the embedded NUL. CR LF, quotes, brackets and 0xff check that
// values are binary-safe.
const std::string kBinary("a\0b\r\n\xff\"{}[],\x01 end", 17);

// Every command fails and leaves its outputs untouched. Starting and flushing a batch still
// succeed, but a buffered push is refused and the count stays 0.
TEST(RedisNoServer, NeverConnectedObjectRefusesEverything)
{
    CHiredis db;
    std::string v = "kept";
    std::vector<std::string> elems{"kept"};
    bool flag = true;
    EXPECT_FALSE(db.IsHealthy());
    EXPECT_FALSE(db.FlushDb());
    EXPECT_FALSE(db.RPushMessage("k", "v"));
    EXPECT_FALSE(db.CheckIfKeyExists("k", &flag));
    EXPECT_FALSE(db.LPopMessage("k", v, &flag));
    EXPECT_FALSE(db.LPopCountMessage("k", 3, v, &flag));
    EXPECT_FALSE(db.LPopCountMessages("k", 3, elems, &flag));
    EXPECT_FALSE(db.SetMessage("k", "v"));
    EXPECT_FALSE(db.GetMessage("k", v));
    EXPECT_FALSE(db.DeleteMessage("k"));
    EXPECT_FALSE(db.DoMulti());
    EXPECT_FALSE(db.DoExec());
    EXPECT_FALSE(db.DoDiscard());
    EXPECT_FALSE(db.SetTwoMessages("a", "b", "1", "2"));
    EXPECT_FALSE(db.PushMsgQData("k", "v"));
    EXPECT_TRUE(db.StartBufferingMsgQData());
    EXPECT_FALSE(db.PushMsgQData("k", "v"));
    EXPECT_EQ(db.m_nBufferedMsgQDataCount, 0);
    EXPECT_TRUE(db.FlushMsgQData());
    EXPECT_EQ(v, "kept");
    EXPECT_TRUE(db.Disconnect());
}

TEST(RedisNoServer, ConnectRefusedPrintsAndKeepsTheFailedContext)
{
    // A port that was free a moment ago: nobody listens there.
    int port = qelotest::FreePort();
    CHiredis db;
    ::testing::internal::CaptureStdout();
    // FreePort only returns a port free at that moment; the test relies on nobody listening on it
    // by the time Connect runs.
    EXPECT_FALSE(db.Connect("127.0.0.1", port));
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("Connection error: ", 0), 0u) << out;
    EXPECT_EQ(out.back(), '\n');
    // The failed context is kept until Disconnect, which then sets m_pRedisContext to nullptr and
    // still returns true.
    EXPECT_NE(db.m_pRedisContext, nullptr) << "the failed context stays until Disconnect";
    EXPECT_FALSE(db.IsHealthy());
    EXPECT_FALSE(db.RPushMessage("k", "v"));
    EXPECT_TRUE(db.Disconnect());
    EXPECT_EQ(db.m_pRedisContext, nullptr);
}

TEST_F(Redis, PushPopAndTheEmptyFlag)
{
    ASSERT_TRUE(db_.RPushMessage("q", "first"));
    ASSERT_TRUE(db_.RPushMessage("q", kBinary));
    std::string v;
    bool empty = true;
    ASSERT_TRUE(db_.LPopMessage("q", v, &empty));
    EXPECT_EQ(v, "first");
    EXPECT_FALSE(empty);
    ASSERT_TRUE(db_.LPopMessage("q", v, &empty));
    EXPECT_EQ(v, kBinary) << "values are binary-safe both ways";
    ASSERT_TRUE(db_.LPopMessage("q", v, &empty));
    // Popping from an empty list succeeds, sets empty to true and clears v.
    EXPECT_TRUE(empty);
    EXPECT_EQ(v, "");

    // A key of another type gives an error reply: false.
    server_->Command({"SET", "str", "x"});
    // A wrong-type error reply returns false but leaves empty false, so a caller can tell an error
    // apart from an empty list.
    EXPECT_FALSE(db_.LPopMessage("str", v, &empty));
    EXPECT_FALSE(empty);
    EXPECT_FALSE(db_.RPushMessage("str", "x"));
    EXPECT_TRUE(db_.IsHealthy()) << "an error reply does not break the connection";
}

TEST_F(Redis, LPopCountJoinsObjectsIntoOneArray)
{
    Fill("q", {"{\"o\":1}", "{\"o\":2}", "{\"o\":3}"});
    std::string out = "stale";
    bool empty = true;
    ASSERT_TRUE(db_.LPopCountMessage("q", 3, out, &empty));
    EXPECT_EQ(out, "[{\"o\":1},{\"o\":2},{\"o\":3}]");
    EXPECT_FALSE(empty);
    EXPECT_EQ(Len("q"), 0);
}

TEST_F(Redis, LPopCountOnMissingList)
{
    std::string out = "stale";
    bool empty = false;
    // A missing key counts as an empty list: true, empty set, and the output cleared from "stale"
    // to "".
    ASSERT_TRUE(db_.LPopCountMessage("missing", 10, out, &empty));
    EXPECT_TRUE(empty);
    EXPECT_EQ(out, "");

    std::vector<std::string> elems{"stale"};
    empty = false;
    ASSERT_TRUE(db_.LPopCountMessages("missing", 10, elems, &empty));
    EXPECT_TRUE(empty);
    EXPECT_TRUE(elems.empty());
}

TEST_F(Redis, LPopCountTakesAtMostCount)
{
    Fill("q", {"{\"o\":1}", "{\"o\":2}", "{\"o\":3}"});
    std::string out;
    bool empty = true;
    ASSERT_TRUE(db_.LPopCountMessage("q", 2, out, &empty));
    EXPECT_EQ(out, "[{\"o\":1},{\"o\":2}]");
    EXPECT_EQ(List("q"), (Strings{"{\"o\":3}"}));
    ASSERT_TRUE(db_.LPopCountMessage("q", 100, out, &empty));
    EXPECT_EQ(out, "[{\"o\":3}]") << "a count larger than the list returns the whole list";
    EXPECT_FALSE(empty);
}

TEST_F(Redis, LPopCountSkipsTinyElementsWithoutStrayCommas)
{
    // Elements of at most two bytes ("x", "", "{}", "ab") are left out of the joined array with no
    // stray commas. When all are left out the result is "[]", and empty stays false because the
    // list had elements.
    Fill("q", {"{\"a\":1}", "x", "", "{}", "{\"b\":2}", "ab"});
    std::string out;
    bool empty = true;
    ASSERT_TRUE(db_.LPopCountMessage("q", 10, out, &empty));
    EXPECT_EQ(out, "[{\"a\":1},{\"b\":2}]");

    Fill("q", {"{}", "x"});
    ASSERT_TRUE(db_.LPopCountMessage("q", 10, out, &empty));
    EXPECT_EQ(out, "[]");
    EXPECT_FALSE(empty);
}

TEST_F(Redis, LPopCountMessagesHandsBackEveryElement)
{
    Fill("q", {"{\"a\":1}", "x", "", "not json", kBinary});
    std::vector<std::string> elems{"stale"};
    bool empty = true;
    // Count 4 takes the first four elements, tiny and non-JSON ones included. elems is replaced
    // rather than appended to, so "stale" is gone.
    ASSERT_TRUE(db_.LPopCountMessages("q", 4, elems, &empty));
    EXPECT_FALSE(empty);
    EXPECT_EQ(elems, (Strings{"{\"a\":1}", "x", "", "not json"}));
    ASSERT_TRUE(db_.LPopCountMessages("q", 4, elems, &empty));
    EXPECT_EQ(elems, (Strings{kBinary}));
}

// Read, then trim: what arrives at the tail in between stays queued.
TEST_F(Redis, ReadHeadThenTrimRemovesExactlyWhatWasRead)
{
    Fill("q", {"r1", "r2", "r3"});
    std::vector<std::string> elems;
    // Reads the first two elements without removing any of them.
    ASSERT_TRUE(db_.ReadHeadMessages("q", 2, elems));
    EXPECT_EQ(elems, (Strings{"r1", "r2"}));
    EXPECT_EQ(Len("q"), 3) << "reading must not remove";
    Fill("q", {"r4"});
    // Trimming by the count read removes r1 and r2 only; r4, pushed in between, stays queued.
    ASSERT_TRUE(db_.TrimHeadMessages("q", static_cast<int>(elems.size())));
    EXPECT_EQ(List("q"), (Strings{"r3", "r4"}));

    ASSERT_TRUE(db_.ReadHeadMessages("missing", 10, elems));
    EXPECT_TRUE(elems.empty());
    // A read count of 0 is refused, while a trim of 0 succeeds and removes nothing.
    EXPECT_FALSE(db_.ReadHeadMessages("q", 0, elems));
    EXPECT_TRUE(db_.TrimHeadMessages("q", 0));
    EXPECT_EQ(Len("q"), 2);
}

TEST_F(Redis, LPopCountOfZeroTakesNothingAndNegativeIsRefused)
{
    Fill("q", {"{\"a\":1}", "{\"a\":2}"});
    std::string out = "kept";
    std::vector<std::string> elems{"stale"};
    bool empty = true;
    // Zero: an empty array, the list untouched.
    EXPECT_TRUE(db_.LPopCountMessage("q", 0, out, &empty));
    EXPECT_EQ(out, "[]");
    EXPECT_FALSE(empty);
    EXPECT_TRUE(db_.LPopCountMessages("q", 0, elems, &empty));
    EXPECT_TRUE(elems.empty());
    EXPECT_FALSE(empty);
    EXPECT_TRUE(db_.LPopCountMessage("missing", 0, out, &empty));
    EXPECT_EQ(out, "[]");

    out = "kept";
    // -1 and INT_MIN are both refused before anything is popped, so out and the list stay as they
    // were.
    for (int count : {-1, -2147483647 - 1}) {
        EXPECT_FALSE(db_.LPopCountMessage("q", count, out, &empty)) << count;
        EXPECT_FALSE(db_.LPopCountMessages("q", count, elems, &empty)) << count;
    }
    EXPECT_EQ(out, "kept");
    EXPECT_EQ(Len("q"), 2) << "a bad count must not empty the list";

    // Zero still needs a connection.
    CHiredis never;
    // Count 0 is still a command: without a connection it fails.
    EXPECT_FALSE(never.LPopCountMessage("q", 0, out, &empty));
}

// The flag reports absence: true for a missing key, false once the key exists.
TEST_F(Redis, CheckIfKeyExistsTellsAbsence)
{
    bool absent = false;
    ASSERT_TRUE(db_.CheckIfKeyExists("nokey", &absent));
    EXPECT_TRUE(absent);
    server_->Command({"SET", "k", "v"});
    absent = true;
    ASSERT_TRUE(db_.CheckIfKeyExists("k", &absent));
    EXPECT_FALSE(absent);
}

TEST_F(Redis, SetGetDelete)
{
    ASSERT_TRUE(db_.SetMessage("k", kBinary));
    EXPECT_EQ(server_->CommandString({"GET", "k"}).value_or("<nil>"), kBinary);
    std::string v;
    ASSERT_TRUE(db_.GetMessage("k", v));
    EXPECT_EQ(v, kBinary);

    v = "kept";
    // A missing key returns false and leaves v as it was, so the caller's old value is not
    // overwritten.
    EXPECT_FALSE(db_.GetMessage("missing", v));
    EXPECT_EQ(v, "kept");
    server_->Command({"RPUSH", "list", "x"});
    EXPECT_FALSE(db_.GetMessage("list", v)) << "wrong type";
    EXPECT_EQ(v, "kept");

    EXPECT_TRUE(db_.DeleteMessage("k"));
    // The second delete finds nothing to remove and returns false.
    EXPECT_FALSE(db_.DeleteMessage("k")) << "nothing deleted";
    bool absent = false;
    ASSERT_TRUE(db_.CheckIfKeyExists("k", &absent));
    EXPECT_TRUE(absent);

    // Keys with blanks stay one argument.
    ASSERT_TRUE(db_.SetMessage("a key with blanks", "v"));
    EXPECT_EQ(server_->CommandString({"GET", "a key with blanks"}).value_or("<nil>"), "v");
}

TEST_F(Redis, TransactionsAndSetTwoMessages)
{
    ASSERT_TRUE(db_.SetTwoMessages("k1", "k2", "v1", kBinary));
    EXPECT_EQ(server_->CommandString({"GET", "k1"}).value_or("<nil>"), "v1");
    EXPECT_EQ(server_->CommandString({"GET", "k2"}).value_or("<nil>"), kBinary);

    ASSERT_TRUE(db_.DoMulti());
    // Inside MULTI the server answers QUEUED, which counts as success; nothing is visible until
    // EXEC.
    EXPECT_TRUE(db_.SetMessage("k3", "v3")) << "QUEUED counts as success";
    EXPECT_FALSE(server_->CommandString({"GET", "k3"}).has_value());
    ASSERT_TRUE(db_.DoDiscard());
    EXPECT_FALSE(server_->CommandString({"GET", "k3"}).has_value());

    // With no MULTI open, both EXEC and DISCARD get error replies, yet the connection stays
    // usable.
    EXPECT_FALSE(db_.DoExec()) << "EXEC without MULTI is an error reply";
    EXPECT_FALSE(db_.DoDiscard());
    EXPECT_TRUE(db_.IsHealthy());
}

TEST_F(Redis, FlushDbEmptiesOurServer)
{
    server_->Command({"SET", "k", "v"});
    ASSERT_TRUE(db_.FlushDb());
    EXPECT_EQ(server_->CommandInt({"DBSIZE"}), 0);
}

TEST_F(Redis, PipelineSendsNothingUntilFlush)
{
    ASSERT_TRUE(db_.StartBufferingMsgQData());
    // A second start while a batch is open is refused and does not reset the batch.
    EXPECT_FALSE(db_.StartBufferingMsgQData()) << "already buffering";
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(db_.PushMsgQData("q", "{\"n\":" + std::to_string(i) + "}"));
    ASSERT_TRUE(db_.PushMsgQData("q", kBinary));
    // 50 numbered objects plus kBinary make 51 buffered pushes.
    EXPECT_EQ(db_.m_nBufferedMsgQDataCount, 51);
    EXPECT_EQ(Len("q"), 0) << "nothing is written before the flush";

    ASSERT_TRUE(db_.FlushMsgQData());
    EXPECT_FALSE(db_.m_bBufferingMsgQData);
    EXPECT_EQ(db_.m_nBufferedMsgQDataCount, 0);
    Strings got = List("q");
    ASSERT_EQ(got.size(), 51u);
    EXPECT_EQ(got[0], "{\"n\":0}");
    EXPECT_EQ(got[49], "{\"n\":49}");
    EXPECT_EQ(got[50], kBinary);

    // Outside buffering, and for a batch with no pushes, the flush has nothing to send and returns
    // true.
    EXPECT_TRUE(db_.FlushMsgQData()) << "a flush outside buffering is true";
    EXPECT_TRUE(db_.StartBufferingMsgQData()) << "a new batch may start";
    EXPECT_TRUE(db_.FlushMsgQData()) << "an empty batch is true";
}

TEST_F(Redis, PushOutsideBufferingIsAPlainPush)
{
    ASSERT_TRUE(db_.PushMsgQData("q", "now"));
    EXPECT_EQ(List("q"), (Strings{"now"}));
    EXPECT_EQ(db_.m_nBufferedMsgQDataCount, 0);
}

TEST_F(Redis, ErrorReplyInsidePipelineFailsTheFlush)
{
    server_->Command({"SET", "str", "x"});
    ASSERT_TRUE(db_.StartBufferingMsgQData());
    ASSERT_TRUE(db_.PushMsgQData("q", "a"));
    ASSERT_TRUE(db_.PushMsgQData("str", "wrongtype"));
    ASSERT_TRUE(db_.PushMsgQData("q", "b"));
    // The refused push stored nothing: the caller must see the batch fail,
    // and which pushes the store carried out, the one after the refusal too.
    std::vector<bool> carried;
    EXPECT_FALSE(db_.FlushMsgQData(&carried));
    // One entry per buffered push, in order: the wrong-type push is false, and the push after it
    // is still carried out.
    EXPECT_EQ(carried, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(List("q"), (Strings{"a", "b"}));
    // The replies were all read: the next command gets its own reply.
    std::string v;
    // The flush read every reply, so this GET receives its own reply and not a leftover one.
    ASSERT_TRUE(db_.GetMessage("str", v));
    EXPECT_EQ(v, "x");
}

// Bytes waiting in hiredis's output buffer, measured with strlen; 0 when there is no context or no
// buffer.
size_t OutputBuffered(const CHiredis& db)
{
    const redisContext* c = db.m_pRedisContext;
    return (c && c->obuf) ? strlen(c->obuf) : 0;
}

// The server goes away with a batch in the pipeline, then comes back on the
// same port. The old object must report the loss, stay small, and a new one
// must carry on.
TEST_F(Redis, ServerRestartInTheMiddleOfAPipeline)
{
    ASSERT_TRUE(db_.StartBufferingMsgQData());
    // Large enough that the write cannot go out in one piece: later pieces
    // hit the reset socket (SIGPIPE, which must not end the process).
    const std::string big(64 * 1024, 'v');
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(db_.PushMsgQData("q", big));

    // Restarted on the same port, so the old socket is reset while a fresh connection can still
    // succeed.
    server_->kill9();
    server_->restart();

    std::vector<bool> carried;
    EXPECT_FALSE(db_.FlushMsgQData(&carried)) << "the batch did not reach the server";
    // No reply confirmed any push, so all 64 report false.
    EXPECT_EQ(carried, std::vector<bool>(64, false)) << "nothing unconfirmed counts as carried";
    EXPECT_FALSE(db_.IsHealthy());
    EXPECT_FALSE(db_.m_bBufferingMsgQData);
    EXPECT_EQ(db_.m_nBufferedMsgQDataCount, 0);

    // A caller that keeps using the broken object gets false at once and
    // nothing piles up in it.
    size_t before = OutputBuffered(db_);
    for (int round = 0; round < 100; ++round) {
        ASSERT_TRUE(db_.StartBufferingMsgQData());
        for (int i = 0; i < 10; ++i)
            EXPECT_FALSE(db_.PushMsgQData("q", "{\"lost\":1}"));
        EXPECT_EQ(db_.m_nBufferedMsgQDataCount, 0);
        // The refused pushes buffered nothing, so this flush has nothing to send and returns true.
        EXPECT_TRUE(db_.FlushMsgQData()) << "nothing was buffered";
        EXPECT_FALSE(db_.PushMsgQData("q", "{\"plain\":1}"));
        EXPECT_FALSE(db_.RPushMessage("q", "{\"plain\":1}"));
        EXPECT_FALSE(db_.SetMessage("k", "v"));
    }
    EXPECT_LE(OutputBuffered(db_), before) << "a broken context must not grow";

    // What a driver does: drop the object and connect a new one.
    CHiredis fresh;
    ASSERT_TRUE(fresh.Connect("127.0.0.1", server_->port()));
    ASSERT_TRUE(fresh.StartBufferingMsgQData());
    ASSERT_TRUE(fresh.PushMsgQData("q", "{\"after\":1}"));
    ASSERT_TRUE(fresh.PushMsgQData("q", "{\"after\":2}"));
    ASSERT_TRUE(fresh.FlushMsgQData());
    EXPECT_EQ(List("q"), (Strings{"{\"after\":1}", "{\"after\":2}"}));
}

TEST_F(Redis, EveryCommandFailsAfterTheServerStops)
{
    server_->stop();
    std::string v = "kept";
    std::vector<std::string> elems;
    bool flag = true;
    // The first command finds the connection gone; all later ones too.
    EXPECT_FALSE(db_.RPushMessage("q", "v"));
    EXPECT_FALSE(db_.IsHealthy());
    EXPECT_FALSE(db_.FlushDb());
    EXPECT_FALSE(db_.CheckIfKeyExists("k", &flag));
    // A failed existence check sets the flag to false.
    EXPECT_FALSE(flag);
    EXPECT_FALSE(db_.LPopMessage("q", v, &flag));
    EXPECT_FALSE(db_.LPopCountMessage("q", 5, v, &flag));
    EXPECT_FALSE(db_.LPopCountMessages("q", 5, elems, &flag));
    EXPECT_FALSE(db_.SetMessage("k", "v"));
    EXPECT_FALSE(db_.GetMessage("k", v));
    EXPECT_FALSE(db_.DeleteMessage("k"));
    EXPECT_FALSE(db_.SetTwoMessages("a", "b", "1", "2"));
    EXPECT_EQ(v, "kept");

    // A fresh object cannot connect while the server is down.
    CHiredis fresh;
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(fresh.Connect("127.0.0.1", server_->port()));
    // The failure is printed to standard output, prefixed "Connection error: ".
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("Connection error: "), std::string::npos);

    server_->restart();
    // The same object that failed to connect can connect once the server is back.
    ASSERT_TRUE(fresh.Connect("127.0.0.1", server_->port())) << "Connect again on the same object";
    EXPECT_TRUE(fresh.RPushMessage("q", "v"));
}

// A non-loopback peer gets keep-alive and bounded waits; loopback does not
// need them. Checked on the socket, against a listener of our own on a
// local non-loopback address.
std::string LocalNonLoopbackAddress()
{
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return "";
    std::string found;
    for (struct ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET)
            continue;
        auto* sin = reinterpret_cast<struct sockaddr_in*>(i->ifa_addr);
        if ((ntohl(sin->sin_addr.s_addr) >> 24) == 127)
            continue;
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text)))
            found = text;
    }
    freeifaddrs(list);
    return found;
}

// Returns 0 when getsockopt fails, because v starts at 0.
int SockOptInt(int fd, int level, int name)
{
    int v = 0;
    socklen_t len = sizeof(v);
    getsockopt(fd, level, name, &v, &len);
    return v;
}

// Only the whole-second part of SO_RCVTIMEO; 0 when no timeout is set or getsockopt fails.
long RecvTimeoutSecs(int fd)
{
    struct timeval tv {};
    socklen_t len = sizeof(tv);
    getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
    return tv.tv_sec;
}

// A listener of our own on `addr`, port chosen by the kernel.
int Listen(const std::string& addr, int* port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1)
        return -1;
    struct sockaddr_in sin {};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, addr.c_str(), &sin.sin_addr);
    socklen_t len = sizeof(sin);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(sin.sin_port);
    return fd;
}

TEST(RedisRemote, NonLoopbackHostGetsTimeoutsAndKeepAlive)
{
    std::string addr = LocalNonLoopbackAddress();
    if (addr.empty())
        GTEST_SKIP() << "no non-loopback IPv4 address on this machine";

    int port = 0;
    int lfd = Listen(addr, &port);
    ASSERT_NE(lfd, -1);
    CHiredis remote;
    // The listener never calls accept, but its backlog of 4 lets the kernel complete the
    // handshake, so Connect succeeds.
    ASSERT_TRUE(remote.Connect(addr.c_str(), port));
    EXPECT_EQ(SockOptInt(remote.m_pRedisContext->fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_GT(RecvTimeoutSecs(remote.m_pRedisContext->fd), 0);

    // Loopback keeps the plain blocking connection.
    int lport = 0;
    int lfd2 = Listen("127.0.0.1", &lport);
    ASSERT_NE(lfd2, -1);
    CHiredis local;
    ASSERT_TRUE(local.Connect("127.0.0.1", lport));
    EXPECT_EQ(SockOptInt(local.m_pRedisContext->fd, SOL_SOCKET, SO_KEEPALIVE), 0);
    EXPECT_EQ(RecvTimeoutSecs(local.m_pRedisContext->fd), 0);

    // Bounds meant for a local store: set on loopback, never shorter than
    // the remote defaults on a remote host (a batch over a slow link).
    CHiredis boundedLocal, boundedRemote;
    // Called before Connect; the loopback socket gets kLocalCommandTimeoutMs in whole seconds,
    // while the remote one keeps 10 seconds.
    boundedLocal.SetLocalTimeouts();
    boundedRemote.SetLocalTimeouts();
    ASSERT_TRUE(boundedLocal.Connect("127.0.0.1", lport));
    ASSERT_TRUE(boundedRemote.Connect(addr.c_str(), port));
    EXPECT_EQ(RecvTimeoutSecs(boundedLocal.m_pRedisContext->fd), CHiredis::kLocalCommandTimeoutMs / 1000);
    EXPECT_EQ(RecvTimeoutSecs(boundedRemote.m_pRedisContext->fd), 10);

    // Both listeners are closed here; the CHiredis objects release their connections when they go
    // out of scope.
    close(lfd);
    close(lfd2);
}

}  // namespace
