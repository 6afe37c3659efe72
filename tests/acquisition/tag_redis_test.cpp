// Tag records into a real redis-server: a record on its own and batches of
// the data queue, a record with awkward text among thousands, and a
// connection that breaks.

#include "CHiredis.h"
#include "CLog.h"
#include "Command.h"
#include "DataQueue.h"
#include "DriverGlobals.h"
#include "RedisSuite.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace {

std::string TagLine(unsigned id, const std::string& name, const std::string& simType = "ascend")
{
    return "1," + std::to_string(id) + "," + name + ",10,3,16,0,0,0,0,1,fastest,0,100,1," + simType +
           ",60,0,0,0,0,x,x,x,0";
}

class TagRedisTest : public qelotest::RedisSuite {
protected:
    static void SetUpTestSuite()
    {
        if (m_pLog == nullptr)
            m_pLog = new CLog;
        RedisSuite::SetUpTestSuite();
    }
    void SetUp() override
    {
        RedisSuite::SetUp();
        // Clears records left by the previous test, so Records() sees only what this test pushed.
        server_->Command({"DEL", "thedata"});
        // Each record's "did" field carries this device id, as the first test checks.
        g_strDeviceIdName = "mbpoll_drv_7";
        g_pMQTTPub = nullptr;
        g_pHiredis = Connect();
        ASSERT_NE(g_pHiredis, nullptr);
    }
    void TearDown() override
    {
        // A test that broke the connection leaves g_pHiredis null, and deleting null does nothing;
        // ResetDataQueue keeps a held or open batch from reaching the next test.
        delete g_pHiredis;
        g_pHiredis = nullptr;
        ResetDataQueue();
    }
    // The caller owns the returned connection; on a failed connect it is deleted here and nullptr
    // comes back.
    static CHiredis* Connect()
    {
        auto* c = new CHiredis;
        if (!c->Connect("127.0.0.1", server_->port())) {
            delete c;
            return nullptr;
        }
        return c;
    }
    // Parses the whole thedata list head first, so records appear in push order; a non-JSON
    // element throws.
    std::vector<nlohmann::json> Records()
    {
        std::vector<nlohmann::json> out;
        for (auto& s : server_->CommandArray({"LRANGE", "thedata", "0", "-1"}))
            out.push_back(nlohmann::json::parse(s));
        return out;
    }
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function returning a value; the
    // tag is returned even if Init failed.
    std::unique_ptr<Command> MakeTag(unsigned id, const std::string& name)
    {
        auto tag = std::make_unique<Command>();
        EXPECT_TRUE(tag->Init(TagLine(id, name)));
        return tag;
    }
};

TEST_F(TagRedisTest, SimulatedValuesReachTheList)
{
    auto tag = MakeTag(42, "Counter");
    // With simType "ascend" each call pushes the next count, so four calls give values 0, 1, 2 and
    // 3.
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(tag->SimulateData());
    auto recs = Records();
    ASSERT_EQ(recs.size(), 4u);
    std::vector<std::string> vals;
    for (auto& r : recs) {
        EXPECT_EQ(r.at("tid"), "42");
        EXPECT_EQ(r.at("tt"), "1");
        EXPECT_EQ(r.at("tn"), "Counter");
        EXPECT_EQ(r.at("fmt"), "0");
        EXPECT_EQ(r.at("did"), "mbpoll_drv_7");
        vals.push_back(r.at("val"));
    }
    EXPECT_EQ(vals, (std::vector<std::string>{"0", "1", "2", "3"}));
}

TEST_F(TagRedisTest, BatchedRecordsArriveInOrder)
{
    std::vector<std::unique_ptr<Command>> tags;
    for (unsigned i = 1; i <= 200; ++i)
        tags.push_back(MakeTag(i, "T" + std::to_string(i)));
    // Once a batch is begun, SendDataToUpstream only queues the record; nothing reaches the store
    // until EndDataQueueBatch.
    ASSERT_TRUE(DataQueuePusher().BeginBatch());
    for (auto& t : tags) {
        ASSERT_TRUE(t->SendDataToUpstream(std::to_string(t->m_nTagId * 10)));
        // The queued index follows the send order, so tag 1 gets 0 and tag 200 gets 199.
        EXPECT_EQ(t->m_nQueuedIndex, static_cast<long>(t->m_nTagId) - 1) << "its place in the batch";
    }
    EXPECT_EQ(server_->CommandInt({"LLEN", "thedata"}), 0);  // nothing sent before the batch ends
    std::vector<bool> stored;
    // The callback gets one flag per queued record, true where the store kept it.
    ASSERT_EQ(EndDataQueueBatch([&](const std::vector<bool>& s) { stored = s; }), ListPusher::Result::Stored);
    EXPECT_EQ(stored, std::vector<bool>(200, true));
    auto recs = Records();
    ASSERT_EQ(recs.size(), 200u);
    for (unsigned i = 0; i < 200; ++i) {
        EXPECT_EQ(recs[i].at("tid"), std::to_string(i + 1));
        EXPECT_EQ(recs[i].at("val"), std::to_string((i + 1) * 10));
    }
}

TEST_F(TagRedisTest, QuoteInATagNameSparesTheCountedPop)
{
    // Double quotes and a backslash must be escaped when the record is written as JSON.
    const std::string awkward = "Breaker \"Q1\" \\ status";
    ASSERT_TRUE(DataQueuePusher().BeginBatch());
    std::vector<std::unique_ptr<Command>> tags;
    for (unsigned i = 1; i <= 5001; ++i) {
        tags.push_back(MakeTag(i, i == 2500 ? awkward : "Tag" + std::to_string(i)));
        ASSERT_TRUE(tags.back()->SendDataToUpstream("1.00"));
    }
    ASSERT_EQ(EndDataQueueBatch(nullptr), ListPusher::Result::Stored);

    std::string batch;
    bool empty = true;
    // The 5001 records come back as one JSON array text, so a single unescaped name would break
    // the whole parse below.
    ASSERT_TRUE(g_pHiredis->LPopCountMessage("thedata", 5001, batch, &empty));
    ASSERT_FALSE(empty);
    nlohmann::json all = nlohmann::json::parse(batch);  // one bad record would throw here
    ASSERT_EQ(all.size(), 5001u);
    ASSERT_EQ(tags[2499]->m_strTagName, awkward);  // the tag line carried it as it is
    EXPECT_EQ(all[2499].at("tn"), awkward);
    EXPECT_EQ(all[2498].at("tn"), "Tag2499");
    EXPECT_EQ(all[5000].at("tn"), "Tag5001");
}

// A batch sent into a connection that broke (the store restarted without
// its data) drops the connection and is held: nothing new goes until the
// store has told what it kept (here: nothing, so every record comes back).
TEST_F(TagRedisTest, LostServerHoldsTheBatchUntilTheStoreTells)
{
    auto tag = MakeTag(7, "Flow");
    ASSERT_TRUE(tag->SendDataToUpstream("1"));

    // The first send succeeded, so the connection exists; stopping the server now breaks it under
    // the batch.
    server_->stop();
    ASSERT_TRUE(DataQueuePusher().BeginBatch());
    EXPECT_TRUE(tag->SendDataToUpstream("2")) << "queued in the batch";
    int calls = 0;
    std::vector<bool> stored;
    auto outcome = [&](const std::vector<bool>& s) {
        stored = s;
        ++calls;
    };
    // With no answer the outcome is unknown, so the callback is not called yet.
    EXPECT_EQ(EndDataQueueBatch(outcome), ListPusher::Result::NoAnswer);
    EXPECT_EQ(g_pHiredis, nullptr) << "the broken connection is dropped";
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(DataQueuePusher().BeginBatch()) << "nothing new before the held batch is settled";

    server_->restart();
    g_pHiredis = Connect();
    ASSERT_NE(g_pHiredis, nullptr);
    // The restarted store kept nothing, so settling reports the one held record as not stored and
    // calls the callback once.
    EXPECT_TRUE(SettleDataQueue());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(stored, std::vector<bool>{false});
    // With the held batch settled, sends go through again, and the new record is last in the list.
    ASSERT_TRUE(tag->SendDataToUpstream("4"));
    auto recs = Records();
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.back().at("val"), "4");
}

TEST_F(TagRedisTest, ImmediatePushToALostServerFails)
{
    auto tag = MakeTag(8, "Level");
    server_->stop();
    // Without a batch the push is sent at once, fails on the dead server and drops the connection.
    EXPECT_FALSE(tag->SendDataToUpstream("1"));
    EXPECT_EQ(g_pHiredis, nullptr);
}

}  // namespace
