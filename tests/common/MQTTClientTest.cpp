// The shared MQTT client against a real TLS-PSK mosquitto on a free port,
// with mosquitto_pub / mosquitto_sub as independent peers.
#include "CLog.h"
#include "MQTTClient.h"
#include "MosquittoServer.h"

#include <gtest/gtest.h>
#include <mosquitto.h>

#include <mutex>
#include <string>
#include <vector>

using namespace qelotest;
using namespace std::chrono_literals;

namespace {

class MQTTClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (m_pLog == nullptr)
            m_pLog = new CLog;  // standard output
        me = {"AABBCCDDEEFF_gw_agent_test", RandomPskKey()};
        peer = {"AABBCCDDEEFF_gw_peer_test", RandomPskKey()};
        broker = std::make_unique<MosquittoServer>(std::vector<PskIdentity>{me, peer});
        broker->start();
        client.SetSubscriptions({"t/one", "t/two"});
        client.SetMessageHandler([this](const mosquitto_message& m) {
            std::lock_guard<std::mutex> lk(mtx);
            got.push_back(std::string(m.topic) + " " +
                          std::string(static_cast<const char*>(m.payload), static_cast<size_t>(m.payloadlen)));
        });
        client.SetConnectTimeoutMs(2000);
    }
    bool Received(const std::string& line)
    {
        return WaitFor(
            [&] {
                std::lock_guard<std::mutex> lk(mtx);
                for (const auto& g : got)
                    if (g == line)
                        return true;
                return false;
            },
            10s);
    }
    // Publishes from the peer until the client has it: its subscriptions
    // are in place.
    bool Delivered(const std::string& topic, const std::string& payload)
    {
        return WaitFor(
            [&] {
                MqttPublish(broker->port(), peer, topic, payload);
                std::lock_guard<std::mutex> lk(mtx);
                for (const auto& g : got)
                    if (g == topic + " " + payload)
                        return true;
                return false;
            },
            20s, 50ms);
    }

    PskIdentity me, peer;
    std::unique_ptr<MosquittoServer> broker;
    MQTTClient client{"MQTTTest"};
    std::mutex mtx;
    std::vector<std::string> got;
};

// Subscriptions are made again on every connection: after a clean restart
// and after a refused reconnection (identity gone from the PSK file), both
// topics deliver again and publishing works, on the same client.
TEST_F(MQTTClientTest, SubscriptionsAndPublishSurviveRestartAndRefusedReconnection)
{
    ASSERT_TRUE(client.Init(me.identity, me.key));
    ASSERT_TRUE(client.Start("127.0.0.1", broker->port()));
    ASSERT_TRUE(client.WaitConnected(10000));
    ASSERT_TRUE(Delivered("t/one", "a"));
    ASSERT_TRUE(Delivered("t/two", "b"));

    broker->restart();
    EXPECT_TRUE(Delivered("t/one", "c"));
    EXPECT_TRUE(Delivered("t/two", "d"));

    const uint64_t failures = client.Failures();
    broker->setIdentities({peer});
    broker->restart();
    ASSERT_TRUE(WaitFor([&] { return client.Failures() >= failures + 2; }, 20s));
    EXPECT_FALSE(client.IsConnected());
    EXPECT_EQ(client.Publish("t/out", "x", 1), MOSQ_ERR_NO_CONN);
    broker->setIdentities({me, peer});
    broker->restart();
    EXPECT_TRUE(Delivered("t/one", "e"));
    EXPECT_TRUE(Delivered("t/two", "f"));

    MqttSubscriber sub(broker->port(), peer, {"t/out"});
    sub.waitReady();
    EXPECT_EQ(client.Publish("t/out", "hello", 5), MOSQ_ERR_SUCCESS);
    EXPECT_TRUE(sub.waitForLine("t/out hello"));
}

// A CONNACK refusal ends the wait at once and is retried; the key never
// reaches the log.
TEST_F(MQTTClientTest, RefusedConnackIsRetriedUntilAccepted)
{
    MosquittoOptions strict;
    strict.extraConfig = {"clientid_prefixes only-these-"};  // the library's random id is refused
    const int port = broker->port();
    broker.reset();
    broker = std::make_unique<MosquittoServer>(std::vector<PskIdentity>{me, peer}, strict);
    broker->start(port);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(client.Init(me.identity, me.key));
    ASSERT_TRUE(client.Start("127.0.0.1", port));
    EXPECT_FALSE(client.WaitConnected(10000));
    EXPECT_GT(client.LastConnack(), 0);
    broker.reset();
    broker = std::make_unique<MosquittoServer>(std::vector<PskIdentity>{me, peer});
    broker->start(port);
    EXPECT_TRUE(WaitFor([&] { return client.IsConnected(); }, 20s));
    EXPECT_TRUE(Delivered("t/one", "in"));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("cb: OnConnect: Connection Refused"), std::string::npos) << log;
    EXPECT_EQ(log.find(me.key), std::string::npos) << log;
}

// Stop ends the network thread while an attempt to a dead port is pending;
// the client starts again afterwards.
TEST_F(MQTTClientTest, StopAndStartAgain)
{
    ASSERT_TRUE(client.Init(me.identity, me.key));
    const int port = broker->port();
    broker->stop();
    ASSERT_TRUE(client.Start("127.0.0.1", port));
    EXPECT_FALSE(client.WaitConnected(5000));
    EXPECT_FALSE(client.Start("127.0.0.1", port)) << "runs already";
    client.Stop();
    EXPECT_FALSE(client.IsConnected());
    broker->start(port);
    ASSERT_TRUE(client.Start("127.0.0.1", port));
    EXPECT_TRUE(WaitFor([&] { return client.IsConnected(); }, 20s));
    client.Stop();
    EXPECT_FALSE(client.IsConnected());
}

TEST_F(MQTTClientTest, BadKeyTextIsRefusedWithoutLoggingIt)
{
    testing::internal::CaptureStdout();
    EXPECT_FALSE(client.Init(me.identity, "not-hex!"));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("Unable to configure the client for pre-shared-key based TLS support"), std::string::npos);
    EXPECT_EQ(log.find("not-hex!"), std::string::npos);
    EXPECT_FALSE(client.Start("127.0.0.1", broker->port()));
}

}  // namespace
