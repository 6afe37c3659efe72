// The fed server's source list: values pushed into data<device id> on a real
// redis-server (free port) reach the register map; malformed elements are
// skipped one by one; a lost Redis is reconnected.
#include "MbsrvDataSource.h"
#include "MbsrvTestUtil.h"
#include "RedisServer.h"
#include "SimCommand.h"
#include "TempDir.h"

#include <gtest/gtest.h>

using namespace mbsrvtest;

namespace {

class FeedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        redis.start();
        SimTagSpec a;  // 32-bit at holding register 1000
        a.tid = 1;
        a.reg = 1000;
        a.size = 32;
        SimTagSpec b;  // input register 20
        b.tid = 2;
        b.reg = 20;
        b.fc = 4;
        SimTagSpec c;  // signed 16-bit at holding register 5
        c.tid = 3;
        c.reg = 5;
        c.isSigned = 1;
        std::string path = dir.write(PerDriverFileName("mbsrv", "42", 50701),
                                     SimTagLine(a) + "\n" + SimTagLine(b) + "\n" + SimTagLine(c) + "\n");
        ASSERT_TRUE(ds.Init("mbsrv-test", path));
        ds.m_nSourcePort = redis.port();
    }

    void Push(const std::vector<std::string>& elements)
    {
        std::vector<std::string> cmd{"RPUSH", "data42"};
        cmd.insert(cmd.end(), elements.begin(), elements.end());
        redis.Command(cmd);
    }

    // Words at fc/start, empty on an exception.
    std::vector<uint16_t> Words(uint8_t fc, uint16_t start, uint16_t count)
    {
        unsigned char buf[MBSRV_REQUEST_BUFFER_SIZE + 12] = {};
        int ex = 0;
        int len = ds.GetData(fc, start, count, buf, ex);
        std::vector<uint16_t> w;
        for (int i = 0; len > 0 && i < count; ++i)
            w.push_back(static_cast<uint16_t>((buf[9 + 2 * i] << 8) | buf[10 + 2 * i]));
        return w;
    }

    qelotest::RedisServer redis;
    qelotest::TempDir dir{"mbsrv-feed"};
    MbsrvDataSource ds;
};

TEST_F(FeedTest, PushedValuesReachTheirRegisters)
{
    ds.DoCoreActivity();  // nothing pushed yet: the map stays empty
    EXPECT_TRUE(ds.m_mapRegisters.empty());
    Push({R"({"tid":"1","val":"70000"})", R"({"tid":"2","val":"12.7","extra":"x"})", R"({"tid":"3","val":"-5"})",
          R"({"tid":"99","val":"1"})"});
    ds.DoCoreActivity();
    EXPECT_EQ(Words(3, 1000, 2), (std::vector<uint16_t>{1, 4464}));
    EXPECT_EQ(Words(4, 20, 1), std::vector<uint16_t>{12});
    EXPECT_EQ(Words(3, 5, 1), std::vector<uint16_t>{0xFFFB});
    // The unknown tag id 99 added nothing: two words, one input, one holding.
    EXPECT_EQ(ds.m_mapRegisters.size(), 4u);
    EXPECT_EQ(redis.CommandInt({"LLEN", "data42"}), 0);
}

TEST_F(FeedTest, MalformedElementsAreSkippedOneByOne)
{
    Push({
        R"({"tid":"1","val":"1"})",
        "not json at all",
        R"({"tid":"1","val":"2")",  // cut short
        R"(["tid","1"])",
        R"({"val":"3"})",
        R"({"tid":1,"val":"4"})",
        R"({"tid":"1","val":5})",
        R"({"tid":"1","val":"abc"})",
        R"({"tid":"1","val":"12abc"})",
        R"({"tid":"1","val":"nan"})",
        R"({"tid":"1","val":"inf"})",
        R"({"tid":"-1","val":"6"})",
        R"({"tid":"4294967296","val":"7"})",
        R"({"tid":"1x","val":"8"})",
        "",
        R"({"tid":"2","val":"21"})",
        R"({"tid":"1","val":"100000"})",
    });
    ds.DoCoreActivity();
    EXPECT_EQ(Words(3, 1000, 2), (std::vector<uint16_t>{1, 34464}));
    EXPECT_EQ(Words(4, 20, 1), std::vector<uint16_t>{21});
    EXPECT_EQ(ds.m_mapTags.at(1)->m_dLastValue, 100000);
}

TEST_F(FeedTest, LongListIsTakenInBatchesAndTheLastValueWins)
{
    std::vector<std::string> many;
    for (int i = 1; i <= 6000; ++i)
        many.push_back(R"({"tid":"2","val":")" + std::to_string(i) + R"("})");
    Push(many);
    ds.DoCoreActivity();
    EXPECT_EQ(Words(4, 20, 1), std::vector<uint16_t>{5000});
    EXPECT_EQ(redis.CommandInt({"LLEN", "data42"}), 1000);
    ds.DoCoreActivity();
    EXPECT_EQ(Words(4, 20, 1), std::vector<uint16_t>{6000});
}

TEST_F(FeedTest, LostRedisIsReconnectedOnALaterPass)
{
    Push({R"({"tid":"2","val":"1"})"});
    ds.DoCoreActivity();
    ASSERT_EQ(Words(4, 20, 1), std::vector<uint16_t>{1});
    redis.stop();
    ds.DoCoreActivity();  // the pop fails: the connection is dropped
    EXPECT_EQ(ds.m_pSource, nullptr);
    ds.DoCoreActivity();  // cannot connect: still nothing, no crash
    EXPECT_EQ(ds.m_pSource, nullptr);
    EXPECT_EQ(Words(4, 20, 1), std::vector<uint16_t>{1});
    redis.restart();
    Push({R"({"tid":"2","val":"2"})"});
    ds.DoCoreActivity();
    EXPECT_NE(ds.m_pSource, nullptr);
    EXPECT_EQ(Words(4, 20, 1), std::vector<uint16_t>{2});
}

}  // namespace
