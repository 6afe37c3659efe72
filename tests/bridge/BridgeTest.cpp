// Bridge with real peers on free ports: mosquitto with TLS-PSK, redis-server,
// and mosquitto_pub as the independent publisher.
#include "Bridge.h"
#include "CLog.h"
#include "MosquittoServer.h"
#include "Process.h"
#include "RedisServer.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace qelotest;

namespace {

const std::string kBridgeId = "AABBCCDDEEFF_mgw_bridge_0";
const std::string kAgentId = "AABBCCDDEEFF_mgw_gwagent_0";
const std::string kDriverId = "AABBCCDDEEFF_gw_mbpoll_7";

void EnsureLog()
{
    if (!m_pLog)
        m_pLog = new CLog; // standard output: no FIFO
}

// One message from a file, so any bytes (NUL included) can be sent.
int PublishFile(int port, const PskIdentity& id, const std::string& topic, const std::string& file)
{
    Process p({"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port), "--psk", id.key,
               "--psk-identity", id.identity, "-q", "0", "-t", topic, "-f", file});
    auto st = p.wait(10s);
    return st ? *st : -1;
}

TEST(BridgePskFile, TopicsIdentityAndRefusals)
{
    EnsureLog();
    const std::string key = RandomPskKey();
    struct Case {
        std::string name;
        std::string file;
        bool ok;
        std::vector<std::string> topics;
        std::string logged;
    } cases[] = {
        {"drivers get topics, agents and bridges none",
         "# comment\n" + kBridgeId + ":" + key + "\n" + kAgentId + ":" + key + "\nCID1:" + key + "\r\n" + kDriverId +
             ":" + key + "\nnokey\n",
         true, {"CID1_r", kDriverId + "_r"}, "Realtime Topic: CID1_r"},
        {"only the bridge and agents", kBridgeId + ":" + key + "\n" + kAgentId + ":" + key + "\n", false, {},
         "No drivers are generating realtime! So, no bridging is needed! Qutting..."},
        {"no bridge identity", "CID1:" + key + "\n", false, {},
         "<MAC>_mgw_bridge_0 clientid is missing from configuration! Qutting..."},
        {"missing file", "", false, {}, "<MAC>_mgw_bridge_0 clientid is missing from configuration! Qutting..."},
        {"wildcards are no topics",
         kBridgeId + ":" + key + "\nplant/+:" + key + "\nall#:" + key + "\n+:" + key + "\nCID2:" + key + "\n", true,
         {"CID2_r"}, "Refusing realtime topic of identity plant/+"},
        {"a second bridge line is not joined to the first",
         kBridgeId + ":" + key + "\nFFEEDDCCBBAA_mgw_bridge_0:" + key + "\nCID3:" + key + "\n", true, {"CID3_r"},
         "Ignoring a second bridge identity"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = c.name == "missing file" ? dir.file("absent") : dir.write("psk_file", c.file);
        Bridge bridge(path);
        testing::internal::CaptureStdout();
        const bool ok = bridge.MQTTInit();
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ok, c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(bridge.Topics(), c.topics) << c.name;
            EXPECT_EQ(bridge.ClientId(), kBridgeId) << c.name;
        }
        EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << "\n" << log;
        EXPECT_EQ(log.find(key), std::string::npos) << c.name << ": key in the log";
    }
}

class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        EnsureLog();
        key = RandomPskKey();
        broker = MakeBroker(true, {});
        broker->start();
        brokerPort = broker->port();
        redis.start();
    }
    void TearDown() override { StopBridge(); }

    std::unique_ptr<MosquittoServer> MakeBroker(bool withBridge, std::vector<std::string> extra)
    {
        std::vector<PskIdentity> ids = {{kDriverId, key}};
        if (withBridge)
            ids.push_back({kBridgeId, key});
        MosquittoOptions o;
        o.extraConfig = std::move(extra);
        return std::make_unique<MosquittoServer>(ids, o);
    }

    void StartBridge(size_t maxPending = Bridge::kMaxPending, int subscribeWaitMs = Bridge::kSubscribeWaitMs)
    {
        pskFile = dir.write("psk_file", kBridgeId + ":" + key + "\n" + kAgentId + ":" + key + "\n" + kDriverId + ":" +
                                             key + "\n");
        bridge = std::make_unique<Bridge>(pskFile, "127.0.0.1", brokerPort, "127.0.0.1", redis.port(), maxPending);
        bridge->SetSubscribeWaitMs(subscribeWaitMs);
        ASSERT_TRUE(bridge->MQTTInit());
        runner = std::thread([this] { bridge->Run(); });
    }
    void StopBridge()
    {
        if (bridge) {
            bridge->Stop();
            if (runner.joinable())
                runner.join();
            bridge.reset();
        }
    }
    int Publish(const std::string& payload) { return MqttPublish(brokerPort, {kDriverId, key}, Topic(), payload); }
    static std::string Topic() { return kDriverId + "_r"; }
    std::vector<std::string> TheData() { return redis.CommandArray({"LRANGE", "thedata", "0", "-1"}); }
    // Publishes probes until one arrives: the bridge is subscribed and
    // forwarding. Probes are removed from the list afterwards.
    bool WaitForwarding(std::chrono::milliseconds timeout)
    {
        int n = 0;
        bool ok = WaitFor(
            [&] {
                Publish("probe" + std::to_string(n++));
                return WaitFor([&] { return redis.CommandInt({"LLEN", "thedata"}) > 0; }, 200ms, 10ms);
            },
            timeout, 10ms);
        redis.Command({"DEL", "thedata"});
        return ok;
    }

    TempDir dir;
    std::string key;
    std::string pskFile;
    std::unique_ptr<MosquittoServer> broker;
    int brokerPort = 0;
    RedisServer redis;
    std::unique_ptr<Bridge> bridge;
    std::thread runner;
};

TEST_F(BridgeTest, BinaryPayloadArrivesByteForByte)
{
    StartBridge();
    ASSERT_TRUE(WaitForwarding(10s));
    static const char raw[] = "{\"tid\":\"1\",\"val\":\"\0\x01\xff\r\n\"}";
    const std::string payload(raw, sizeof(raw) - 1);
    const std::string file = dir.write("payload.bin", payload);
    ASSERT_EQ(PublishFile(broker->port(), {kDriverId, key}, Topic(), file), 0);
    ASSERT_TRUE(WaitFor([&] { return !TheData().empty(); }, 5s));
    EXPECT_EQ(TheData().back(), payload);
}

// While the data store is down, messages wait in order and are flushed once
// it is back; none is lost.
TEST_F(BridgeTest, DataStoreDownKeepsMessagesUntilItIsBack)
{
    StartBridge();
    ASSERT_TRUE(WaitForwarding(10s));
    redis.stop();
    std::vector<std::string> sent;
    for (int i = 0; i < 20; ++i) {
        sent.push_back("m" + std::to_string(i));
        ASSERT_EQ(Publish(sent.back()), 0);
    }
    ASSERT_TRUE(WaitFor([&] { return bridge->PendingCount() == sent.size(); }, 5s)) << bridge->PendingCount();
    redis.restart(); // no persistence: the list starts empty
    ASSERT_TRUE(WaitFor([&] { return TheData().size() >= sent.size(); }, 5s));
    EXPECT_EQ(TheData(), sent);
    EXPECT_EQ(bridge->DroppedCount(), 0u);

    // Later messages go straight through again.
    ASSERT_EQ(Publish("after"), 0);
    ASSERT_TRUE(WaitFor([&] { return TheData().size() == sent.size() + 1; }, 5s));
    EXPECT_EQ(TheData().back(), "after");
}

// The message callback only queues: a data store that stops answering must
// not stall the network thread (the broker would drop what its per-client
// queue cannot hold). Everything arrives, in order, once the store answers.
TEST_F(BridgeTest, StalledDataStoreDoesNotHoldUpTheNetworkThread)
{
    StartBridge();
    ASSERT_TRUE(WaitForwarding(10s));
    ASSERT_EQ(kill(redis.pid(), SIGSTOP), 0); // our own child
    std::vector<std::string> sent;
    for (int i = 0; i < 30; ++i) {
        sent.push_back("s" + std::to_string(i));
        ASSERT_EQ(Publish(sent.back()), 0);
    }
    // The first payload may be out in a push that waits for the store; the
    // others must have been taken from the broker all the same.
    const bool queued = WaitFor([&] { return bridge->PendingCount() >= sent.size() - 1; }, 5s);
    ASSERT_EQ(kill(redis.pid(), SIGCONT), 0);
    EXPECT_TRUE(queued) << bridge->PendingCount();
    ASSERT_TRUE(WaitFor([&] { return TheData().size() >= sent.size(); }, 5s));
    EXPECT_EQ(TheData(), sent);
    EXPECT_EQ(bridge->DroppedCount(), 0u);
}

// A data store that takes connections but refuses the pushes (an ACL, a
// full disk) is retried at a growing pace, reported once per burst, and
// gets every message, in order, once it takes them again.
TEST_F(BridgeTest, RefusedPushesAreRetriedAtAPaceAndReportedOnce)
{
    StartBridge();
    ASSERT_TRUE(WaitForwarding(10s));
    redis.Command({"ACL", "SETUSER", "default", "-rpush"});
    testing::internal::CaptureStdout();
    std::vector<std::string> sent;
    for (int i = 0; i < 5; ++i) {
        sent.push_back("r" + std::to_string(i));
        ASSERT_EQ(Publish(sent.back()), 0);
    }
    std::this_thread::sleep_for(3s);
    redis.Command({"ACL", "SETUSER", "default", "+rpush"});
    ASSERT_TRUE(WaitFor([&] { return TheData().size() >= sent.size(); }, 5s));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(TheData(), sent);
    const size_t reports = Occurrences(log, "Unable to log the data");
    EXPECT_GE(reports, 1u) << log;
    EXPECT_LE(reports, 2u) << log;
    EXPECT_NE(log.find("NOPERM"), std::string::npos) << log;
    EXPECT_NE(log.find("again ("), std::string::npos) << log;
}

TEST_F(BridgeTest, PendingQueueIsBoundedAndDropsAreCountedAndLogged)
{
    StartBridge(3);
    ASSERT_TRUE(WaitForwarding(10s));
    redis.stop();
    testing::internal::CaptureStdout();
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(Publish("d" + std::to_string(i)), 0);
    ASSERT_TRUE(WaitFor([&] { return bridge->DroppedCount() == 2; }, 5s));
    std::this_thread::sleep_for(1200ms); // the main loop reports drops once a second
    redis.restart();
    ASSERT_TRUE(WaitFor([&] { return TheData().size() == 3; }, 5s));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(TheData(), (std::vector<std::string>{"d2", "d3", "d4"}));
    EXPECT_NE(log.find("dropped 2 oldest messages"), std::string::npos) << log;
}

TEST_F(BridgeTest, BrokerRestartResubscribes)
{
    StartBridge();
    ASSERT_TRUE(WaitForwarding(10s));
    broker->restart();
    ASSERT_TRUE(WaitForwarding(15s));
    std::vector<std::string> sent;
    for (int i = 0; i < 20; ++i) {
        sent.push_back("b" + std::to_string(i));
        ASSERT_EQ(Publish(sent.back()), 0);
    }
    ASSERT_TRUE(WaitFor([&] { return TheData().size() >= sent.size(); }, 5s));
    EXPECT_EQ(TheData(), sent);
}

// After forwarding, the broker refuses one reconnection (the bridge's
// identity is gone from its PSK file), then takes it back: the bridge
// forwards again without a restart, and the outage is logged once, not once
// per attempt.
TEST_F(BridgeTest, RefusedReconnectionIsRetried)
{
    StartBridge();
    ASSERT_TRUE(WaitForwarding(10s));
    const uint64_t failures = bridge->Client().Failures();
    testing::internal::CaptureStdout();
    broker->setIdentities({{kDriverId, key}});
    broker->restart();
    ASSERT_TRUE(WaitFor([&] { return bridge->Client().Failures() >= failures + 3; }, 20s));
    EXPECT_FALSE(bridge->IsSubscribed());
    broker->setIdentities({{kDriverId, key}, {kBridgeId, key}});
    broker->restart();
    const bool forwarding = WaitForwarding(15s);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(forwarding) << log;
    EXPECT_EQ(Occurrences(log, "MQTTHandler: Lost the connection to broker"), 1u) << log;
    EXPECT_EQ(Occurrences(log, "MQTTHandler: Unable to connect to broker"), 0u) << log;
    EXPECT_EQ(Occurrences(log, "failed attempt(s)"), 1u) << log;
}

// A broker that is not there, or that does not know the bridge's identity,
// must not leave a bridge that forwards nothing for good: once the broker is
// fixed the bridge forwards again without a restart.
TEST_F(BridgeTest, RefusedOrMissingBrokerIsRetried)
{
    struct Case {
        const char* name;
        bool brokerUp;
        bool withBridge;
    };
    const Case cases[] = {
        {"identity unknown to the broker", true, false},
        {"no broker listening", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int port = brokerPort;
        broker.reset();
        broker = MakeBroker(c.withBridge, {});
        if (c.brokerUp)
            broker->start(port);
        redis.Command({"DEL", "thedata"});
        testing::internal::CaptureStdout();
        StartBridge(Bridge::kMaxPending, 1000);
        std::this_thread::sleep_for(1500ms);
        EXPECT_FALSE(bridge->IsSubscribed());
        broker.reset();
        broker = MakeBroker(true, {});
        broker->start(port);
        const bool forwarding = WaitForwarding(15s);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(forwarding) << log;
        StopBridge();
        EXPECT_EQ(log.find(key), std::string::npos) << "key in the log";
    }
}

} // namespace
