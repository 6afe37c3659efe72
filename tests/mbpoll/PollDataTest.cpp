// One block exchange end to end: a scripted socket peer for what real slaves
// won't do, and a real redis-server receiving the records.
#include "CHiredis.h"
#include "DataQueue.h"
#include "DriverGlobals.h"
#include "EthernetTCPPort.h"
#include "MbpollCommand.h"
#include "MbpollDataSource.h"
#include "PollBlock.h"
#include "RedisServer.h"
#include "ScriptedPeer.h"
#include "TagLines.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using qelotest::RedisServer;
using Chunks = std::vector<ScriptedPeer::Chunk>;

namespace {

// The tag at register 1 is 32 bits over registers 1 and 2, so its value is 2 * 65536 + 3 = 131075,
// giving kValues.
const std::vector<uint16_t> kRegisters = {1, 2, 3, 4};
// Tags at registers 0 (16 bits), 1 (32 bits) and 3 (16 bits) of slave 1.
const std::vector<std::string> kValues = {"1", "131075", "4"};
// Values differ from kRegisters, so a late reply's data can be told apart: 9, 0 * 65536 + 9 = 9,
// 9.
const std::vector<uint16_t> kOtherRegisters = {9, 0, 9, 9};
const std::vector<std::string> kOtherValues = {"9", "9", "9"};

class PollDataTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        redis_.start();
        ConnectRedis();
        // Registers 0, 1 to 2, and 3 adjoin, so the three tags pack into one 4-register block,
        // which the fixture shares across a test.
        for (auto [tid, reg, size] : {std::tuple{1, 0, 16}, {2, 1, 32}, {3, 3, 16}}) {
            TagSpec s;
            s.tid = static_cast<unsigned>(tid);
            s.reg = reg;
            s.size = size;
            s.poll = "once";
            auto* tag = new MbpollCommand;
            ASSERT_TRUE(tag->Init(TagLine(s)));
            tags_.push_back(tag);
        }
        // Tags are sorted before packing, as in the driver.
        MbpollDataSource::SortTags(tags_);
        PollBlock::CreatePollblocks(tags_, blocks_);
        ASSERT_EQ(blocks_.size(), 1u);
        block_ = blocks_[0];
    }

    // Blocks go before the tags they point at. The global Redis connection is cleared and the data
    // queue is reset so no state reaches the next test.
    void TearDown() override
    {
        for (PollBlock* b : blocks_)
            delete b;
        for (MbpollCommand* t : tags_)
            delete t;
        delete g_pHiredis;
        g_pHiredis = nullptr;
        ResetDataQueue();
    }

    // Replaces any existing global connection with a new one to this test's server; tests call it
    // again after the connection was dropped.
    void ConnectRedis()
    {
        delete g_pHiredis;
        g_pHiredis = new CHiredis;
        ASSERT_TRUE(g_pHiredis->Connect("127.0.0.1", redis_.port()));
    }

    void StartPeer(bool rtu, ScriptedPeer::Handler handler)
    {
        peer_ = std::make_unique<ScriptedPeer>(rtu, std::move(handler));
        port_ = std::make_unique<EthernetTCPPort>();
        // The port name carries the peer's local port and ends in "_r" for RTU framing, "_x"
        // otherwise.
        ASSERT_TRUE(port_->Init("127_0_0_1_" + std::to_string(peer_->port()) + (rtu ? "_r" : "_x"), "mbpoll"));
        ASSERT_TRUE(port_->Connect());
    }

    // Reads the "val" member of every record in the list, then deletes the list, so each call sees
    // only records written since the previous one.
    std::vector<std::string> Values()
    {
        std::vector<std::string> vals;
        for (const std::string& r : redis_.CommandArray({"LRANGE", "thedata", "0", "-1"}))
            vals.push_back(Member(r, "val"));
        redis_.Command({"DEL", "thedata"});
        return vals;
    }

    RedisServer redis_;
    std::vector<MbpollCommand*> tags_;
    std::vector<PollBlock*> blocks_;
    PollBlock* block_ = nullptr;
    std::unique_ptr<ScriptedPeer> peer_;
    std::unique_ptr<EthernetTCPPort> port_;
};

struct ExchangeCase {
    const char* what;
    bool rtu;
    std::function<Chunks(int, const std::vector<unsigned char>&)> handler;
    // result is what PollData returns, stillConnected is whether the port keeps its socket, and
    // values are what must reach Redis.
    bool result;          // PollData's answer
    bool stillConnected;  // the port after the exchange
    std::vector<std::string> values;
};

Chunks Now(std::vector<unsigned char> bytes)
{
    // Single chunk whose first field is 0.
    return {{0, std::move(bytes)}};
}

} // namespace

TEST_F(PollDataTest, ExchangeTable)
{
    auto data = ScriptedPeer::RegisterData(kRegisters);
    using R = const std::vector<unsigned char>&;
    // Connection and return value diverge: a short TCP reply or an exception keeps the link, while
    // a wrong transaction id or silence on TCP returns false and drops it. On RTU, failures return
    // true but disconnect. Only a full, valid reply writes values.
    const ExchangeCase cases[] = {
        {"tcp: good reply", false, [&](int, R q) { return Now(ScriptedPeer::TcpReply(q, 1, 3, data)); }, true, true,
         kValues},
        {"tcp: reply split in three pieces", false,
         [&](int, R q) {
             auto r = ScriptedPeer::TcpReply(q, 1, 3, data);
             return Chunks{{0, {r.begin(), r.begin() + 3}},
                           {40, {r.begin() + 3, r.begin() + 10}},
                           {40, {r.begin() + 10, r.end()}}};
         },
         true, true, kValues},
        {"tcp: short reply (2 of 4 registers)", false,
         [&](int, R q) { return Now(ScriptedPeer::TcpReply(q, 1, 3, ScriptedPeer::RegisterData({1, 2}))); }, true,
         true, {}},
        {"tcp: byte count larger than the data carried", false,
         [&](int, R q) {
             auto pdu = ScriptedPeer::RegisterData({1, 2});
             // Byte count says 8 while only 4 data bytes follow.
             pdu[0] = 8;
             return Now(ScriptedPeer::TcpReply(q, 1, 3, pdu));
         },
         true, true, {}},
        {"tcp: exception reply", false, [&](int, R q) { return Now(ScriptedPeer::TcpReply(q, 1, 0x83, {2})); },
         true, true, {}},
        {"tcp: wrong transaction id", false,
         [&](int, R q) {
             auto r = ScriptedPeer::TcpReply(q, 1, 3, data);
             // Byte 1 belongs to the transaction id in the Modbus TCP header, so flipping bits
             // there makes the id mismatch.
             r[1] ^= 0x55;
             return Now(r);
         },
         false, false, {}},
        {"tcp: no reply", false, [&](int, R) { return Chunks{}; }, false, false, {}},
        {"rtu over tcp: good reply", true, [&](int, R q) { return Now(ScriptedPeer::RtuReply(q[0], 3, data)); },
         true, true, kValues},
        {"rtu over tcp: reply split in two", true,
         [&](int, R q) {
             auto r = ScriptedPeer::RtuReply(q[0], 3, data);
             return Chunks{{0, {r.begin(), r.begin() + 4}}, {40, {r.begin() + 4, r.end()}}};
         },
         true, true, kValues},
        {"rtu over tcp: another slave's reply", true,
         [&](int, R) { return Now(ScriptedPeer::RtuReply(9, 3, data)); }, true, false, {}},
        {"rtu over tcp: short reply", true,
         [&](int, R q) { return Now(ScriptedPeer::RtuReply(q[0], 3, ScriptedPeer::RegisterData({1, 2, 3}))); },
         true, false, {}},
        {"rtu over tcp: no reply", true, [&](int, R) { return Chunks{}; }, true, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The once state lives on the shared tags and block, so it is cleared before each case.
        for (MbpollCommand* t : tags_)
            t->m_bSentOnce = false;
        block_->m_bPolledOnce = false;
        StartPeer(c.rtu, c.handler);
        EXPECT_EQ(block_->PollData(7, port_.get(), 1), c.result);
        // A non-negative descriptor means the port is still connected.
        EXPECT_EQ(port_->m_nSocketFd >= 0, c.stillConnected);
        EXPECT_EQ(Values(), c.values);
        // The block counts as polled exactly when values reached Redis.
        EXPECT_EQ(block_->m_bPolledOnce, !c.values.empty());
        if (c.values.empty()) {
            for (MbpollCommand* t : tags_)
                EXPECT_FALSE(t->m_bSentOnce) << "a rejected reply touches no tag";
        }
    }
}

// Without transaction ids, a reply that comes after the time-out must not
// be taken for the answer to the next request of the same shape.
TEST_F(PollDataTest, LateRtuReplyIsNotCreditedToTheNextRequest)
{
    // The first request is answered much later and with other data. Later requests get kRegisters,
    // so only kValues proves the late reply was not used.
    StartPeer(true, [](int no, const std::vector<unsigned char>& q) {
        if (no == 1)
            return Chunks{{1300, ScriptedPeer::RtuReply(q[0], 3, ScriptedPeer::RegisterData(kOtherRegisters))}};
        return Chunks{{300, ScriptedPeer::RtuReply(q[0], 3, ScriptedPeer::RegisterData(kRegisters))}};
    });
    EXPECT_TRUE(block_->PollData(1, port_.get(), 1));
    EXPECT_EQ(Values(), std::vector<std::string>{});
    // The timed-out RTU exchange drops the socket, so the port must reconnect.
    ASSERT_TRUE(port_->Connect());
    EXPECT_TRUE(block_->PollData(2, port_.get(), 2));
    EXPECT_EQ(Values(), kValues);
    EXPECT_NE(Values(), kOtherValues);
}

// A late Modbus TCP reply on the same connection carries the old
// transaction id: the exchange is out of sync and the port starts afresh.
TEST_F(PollDataTest, LateTcpReplyIsRefusedByTransactionId)
{
    StartPeer(false, [](int no, const std::vector<unsigned char>& q) {
        // Only the first request gets the late reply carrying kOtherRegisters.
        auto r = ScriptedPeer::TcpReply(q, 1, 3, ScriptedPeer::RegisterData(no == 1 ? kOtherRegisters : kRegisters));
        return Chunks{{no == 1 ? 1200 : 0, r}};
    });
    EXPECT_FALSE(block_->PollData(1, port_.get(), 1));
    ASSERT_TRUE(port_->Connect());
    EXPECT_TRUE(block_->PollData(2, port_.get(), 2));
    EXPECT_EQ(Values(), kValues);
}

// Records sent into a connection that died with a Redis restart are not
// counted as sent: once the store has told that it kept none of them, the
// once block is polled again and nothing is lost.
TEST_F(PollDataTest, FailedFlushAfterRedisRestartLosesNothing)
{
    auto data = ScriptedPeer::RegisterData(kRegisters);
    StartPeer(false, [&](int, const std::vector<unsigned char>& q) {
        return Now(ScriptedPeer::TcpReply(q, 1, 3, data));
    });
    // The restart leaves the existing connection broken, so the flush after the poll fails.
    redis_.restart();
    EXPECT_TRUE(block_->PollData(1, port_.get(), 2));
    EXPECT_EQ(g_pHiredis, nullptr) << "the broken connection is dropped";
    EXPECT_FALSE(block_->m_bPolledOnce);
    EXPECT_TRUE(block_->IsTimeToPollOrSimulate());
    EXPECT_EQ(Values(), std::vector<std::string>{});

    // With a working connection, the still-due once block is polled again and its values arrive.
    ConnectRedis();
    EXPECT_TRUE(block_->PollData(2, port_.get(), 2));
    EXPECT_EQ(Values(), kValues);
    EXPECT_TRUE(block_->m_bPolledOnce);
}

TEST_F(PollDataTest, NoDestinationKeepsTheValuesForLater)
{
    auto data = ScriptedPeer::RegisterData(kRegisters);
    StartPeer(false, [&](int, const std::vector<unsigned char>& q) {
        return Now(ScriptedPeer::TcpReply(q, 1, 3, data));
    });
    // With no connection at all, the reply is read but no tag or block is marked as sent.
    delete g_pHiredis;
    g_pHiredis = nullptr;
    EXPECT_TRUE(block_->PollData(1, port_.get(), 2));
    EXPECT_FALSE(block_->m_bPolledOnce);
    for (MbpollCommand* t : tags_)
        EXPECT_FALSE(t->m_bSentOnce);
    ConnectRedis();
    EXPECT_TRUE(block_->PollData(2, port_.get(), 2));
    EXPECT_EQ(Values(), kValues);
}
