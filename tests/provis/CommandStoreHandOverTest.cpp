/*
 * Tests CommandStoreHandOver against a Redis server started for each test. A sender pushes a
 * "file_"-prefixed name or a command onto a list and stores the file's bytes under a key, then
 * waits a given number of seconds for a receiver to delete that key. Receiver threads here stand
 * in for the remote side by popping the list and deleting the key. Items that were not taken are
 * removed by WithdrawPending, which reads the store's command stream to tell whether another
 * client read them first. Every message goes to the ostringstream handed to the object.
 */
#include "CommandStoreHandOver.h"

#include "RedisServer.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

// `out` is declared before `handOver`, so it already exists when `handOver` is built with a
// reference to it.
class HandOverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        redis.start();
        ASSERT_TRUE(handOver.Connect("127.0.0.1", redis.port())) << out.str();
    }

    qelotest::RedisServer redis;
    qelotest::TempDir dir;
    std::ostringstream out;
    CommandStoreHandOver handOver{out};
};

TEST_F(HandOverTest, TakenFileIsDeliveredBinarySafe)
{
    // The length-taking constructor is needed because the literal contains a NUL. The bytes also
    // include CR LF and 0xff, so truncation or line handling would show.
    const std::string bytes("a\0b\r\n\xff", 6);
    std::string path = dir.write("gw-qelo/x.csv", bytes);
    // The receiver: takes the element, reads the key, deletes it.
    std::thread receiver([&] {
        qelotest::RedisClient c(redis.port());
        for (int i = 0; i < 100; ++i) {
            qelotest::RedisReply r = c.Command({"LPOP", "rcmdsq"});
            if (!r.isNil()) {
                EXPECT_EQ("file_" + path, r.str);
                EXPECT_EQ(bytes, c.Command({"GET", path}).str);
                c.Command({"DEL", path});
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
    });
    EXPECT_TRUE(handOver.SendFile("rcmdsq", path, path, 5)) << out.str();
    receiver.join();
}

TEST_F(HandOverTest, UnreadableFileIsNotSent)
{
    // An unreadable file pushes nothing, so EXISTS counts neither the list nor the key.
    EXPECT_FALSE(handOver.SendFile("rcmdsq", "/gw-qelo/missing.csv", dir.file("missing.csv"), 1));
    EXPECT_EQ("FATAL: Unable to read [" + dir.file("missing.csv") + "]: No such file or directory; not sent\n",
              out.str());
    EXPECT_EQ(0, redis.CommandInt({"EXISTS", "rcmdsq", "/gw-qelo/missing.csv"}));
}

TEST_F(HandOverTest, UntakenFileOrCommandIsAFailure)
{
    // With a 1 s wait and no receiver, the call must fail after at least 1 s but within 3 s. The
    // element stays queued until WithdrawPending.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(handOver.SendContent("gwagentq", "k", "data", 1));
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 3s);
    EXPECT_NE(std::string::npos, out.str().find("was not taken")) << out.str();
    EXPECT_EQ(std::vector<std::string>{"file_k"}, redis.CommandArray({"LRANGE", "gwagentq", "0", "-1"}));
}

TEST_F(HandOverTest, WhatWasNotTakenIsWithdrawnAndNothingElse)
{
    // Another sender's equal command, queued before ours, stays.
    redis.CommandInt({"RPUSH", "rcmdsq", "erase-regen-qelo"});
    // Only the copy this object pushed is withdrawn. The other sender's equal command, queued
    // earlier, stays.
    EXPECT_FALSE(handOver.DoRemoteQELOCmd("erase-regen-qelo"));
    ASSERT_TRUE(handOver.WithdrawPending()) << out.str();
    EXPECT_NE(std::string::npos, out.str().find("Withdrew [erase-regen-qelo] from rcmdsq: it was not taken\n"));
    EXPECT_EQ(std::vector<std::string>{"erase-regen-qelo"}, redis.CommandArray({"LRANGE", "rcmdsq", "0", "-1"}));
    redis.Command({"DEL", "rcmdsq"});

    // A file whose element was popped but whose key was never deleted: the
    // key is taken back, the element had already left.
    std::thread receiver([&] {
        qelotest::RedisClient c(redis.port());
        for (int i = 0; i < 100 && c.Command({"LPOP", "rcmdsq"}).isNil(); ++i)
            std::this_thread::sleep_for(20ms);
    });
    EXPECT_FALSE(handOver.SendContent("rcmdsq", "/gw-qelo/a.csv", "1,a\n", 1));
    receiver.join();
    ASSERT_TRUE(handOver.WithdrawPending()) << out.str();
    EXPECT_NE(std::string::npos, out.str().find("[file_/gw-qelo/a.csv] had already left rcmdsq\n")) << out.str();
    EXPECT_NE(std::string::npos, out.str().find("Withdrew the file key [/gw-qelo/a.csv]\n")) << out.str();
    EXPECT_EQ(0, redis.CommandInt({"EXISTS", "rcmdsq", "/gw-qelo/a.csv"}));

    // Nothing pending: nothing to do.
    out.str("");
    EXPECT_TRUE(handOver.WithdrawPending());
    EXPECT_EQ("", out.str());
}

// A withdrawn element counts as not taken only when no other client used
// the list or the file's key between the push and the withdrawal, as the
// store's command stream shows it (binary-safe, whatever the key holds).
TEST_F(HandOverTest, NotTakenOnlyWhenNobodyReadTheElementFirst)
{
    // Space, quotes, backslash, newline and 0xff in the key check that matching in the command
    // stream survives its escaping.
    const std::string key = std::string("/gw-qelo/a \"b\"\\\n\xff.csv");
    const std::string readFirst = "Withdrew [file_" + key + "] from rcmdsq, but another client had read it first: ";
    struct Case {
        const char* what;
        std::vector<std::vector<std::string>> reader;  // once the element is queued
        bool refuseWatch;
        std::string says;
    } cases[] = {
        {"nobody", {}, false, "Withdrew [file_" + key + "] from rcmdsq: it was not taken\n"},
        {"length and existence only", {{"LLEN", "rcmdsq"}, {"EXISTS", "rcmdsq", key}}, false,
         "Withdrew [file_" + key + "] from rcmdsq: it was not taken\n"},
        {"head read", {{"LRANGE", "rcmdsq", "0", "0"}}, false, readFirst},
        {"file read", {{"GET", key}}, false, readFirst},
        {"in a script", {{"EVAL", "return redis.call('LINDEX', KEYS[1], 0)", "1", "rcmdsq"}}, false, readFirst},
        {"no watch allowed", {}, true,
         "Withdrew [file_" + key + "] from rcmdsq, but whether another client had read it first is not known (the "
         "store's command stream could not be watched: NOPERM"},
    };
    for (const Case& c : cases) {
        out.str("");
        // Removing monitor permission makes watching fail with NOPERM.
        if (c.refuseWatch)
            redis.Command({"ACL", "SETUSER", "default", "-monitor"});
        std::thread reader([&] {
            qelotest::RedisClient r(redis.port());
            // The reader waits up to 100 × 10 ms = 1 s for the element to be queued before it runs
            // its commands.
            for (int i = 0; i < 100 && r.Command({"EXISTS", "rcmdsq"}).integer == 0; ++i)
                std::this_thread::sleep_for(10ms);
            for (const auto& command : c.reader)
                r.Command(command);
        });
        EXPECT_FALSE(handOver.SendContent("rcmdsq", key, "1,a\n", 1));
        reader.join();
        EXPECT_TRUE(handOver.WithdrawPending());
        // Monitor permission is restored before the next case.
        redis.Command({"ACL", "SETUSER", "default", "+monitor"});
        EXPECT_NE(std::string::npos, out.str().find(c.says)) << c.what << "\n" << out.str();
        if (c.says == readFirst) {
            EXPECT_NE(std::string::npos, out.str().find("the file [" + key + "] may already be stored on [127.0.0.1]\n"))
                << c.what;
        }
        EXPECT_EQ(0, redis.CommandInt({"EXISTS", "rcmdsq", key})) << c.what;
        // A new hand-over watches afresh.
        ASSERT_TRUE(handOver.Connect("127.0.0.1", redis.port()));
    }
}

TEST_F(HandOverTest, RefusedWritesAreReportedAndLeaveNoOrphanKey)
{
    // A store that refuses the announcement: the file key must not linger.
    redis.Command({"ACL", "SETUSER", "default", "-rpush"});
    EXPECT_FALSE(handOver.SendContent("rcmdsq", "k1", "data", 1));
    EXPECT_NE(std::string::npos, out.str().find("FATAL: Unable to RPushMessage file data key name to rcmdsq"));
    EXPECT_FALSE(handOver.DoRemoteQELOCmd("regen-qelo"));
    EXPECT_NE(std::string::npos, out.str().find("FATAL: Unable to RPushMessage regen-qelo cmd key name to rcmdsq"));
    redis.Command({"ACL", "SETUSER", "default", "+rpush", "-set"});
    EXPECT_FALSE(handOver.SendContent("rcmdsq", "k2", "data", 1));
    EXPECT_NE(std::string::npos, out.str().find("FATAL: Unable to SetMessage file data to k2"));
    redis.Command({"ACL", "SETUSER", "default", "+set"});
    EXPECT_EQ(0, redis.CommandInt({"EXISTS", "k1", "k2", "rcmdsq"}));
}

TEST_F(HandOverTest, StoppedStoreEndsTheWaitWithAFailure)
{
    // A wait of 0 returns at once and leaves key "k" behind. SIGSTOP freezes the server, so the
    // check must fail well inside 15 s even though 30 s were allowed. SIGCONT runs before the
    // assertions so the server can be stopped normally.
    handOver.SendContent("rcmdsq", "k", "v", 0);  // leaves the key behind
    ASSERT_TRUE(redis.running());
    kill(redis.pid(), SIGSTOP);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(handOver.WaitForKeyToVanish("k", 30));
    kill(redis.pid(), SIGCONT);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
    EXPECT_NE(std::string::npos, out.str().find("FATAL: Unable to Check!")) << out.str();
}

TEST(HandOver, RefusedConnectionIsReported)
{
    std::ostringstream out;
    CommandStoreHandOver h(out);
    // Port 1 refuses the connection, and commands sent afterwards fail.
    EXPECT_FALSE(h.Connect("127.0.0.1", 1));
    EXPECT_EQ("FATAL: Unable to connect to redis cmd db on 127.0.0.1!\n", out.str());
    EXPECT_FALSE(h.DoRemoteQELOCmd("regen-qelo"));
}

}  // namespace
