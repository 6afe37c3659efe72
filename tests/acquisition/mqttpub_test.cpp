// The upstream publisher against a real TLS-PSK mosquitto on the fixed broker
// port, watched by an independent mosquitto_sub. Runs inside qelo-sandbox.

#include "CLog.h"
#include "Command.h"
#include "DriverGlobals.h"
#include "MQTTPub.h"
#include "MosquittoServer.h"
#include "Process.h"
#include "Sandbox.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include <thread>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;
using qelotest::MosquittoServer;
using qelotest::MqttSubscriber;
using qelotest::PskIdentity;

namespace {

std::string TagLine(unsigned id, const std::string& name)
{
    return "1," + std::to_string(id) + "," + name + ",10,3,16,0,0,0,0,1,fastest,0,100,1,ascend,60,0,0,0,0,x,x,x,0";
}

class MQTTPubTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QELO_REQUIRE_SANDBOX();
        if (m_pLog == nullptr)
            m_pLog = new CLog;
        home_ = std::make_unique<qelotest::TempDir>("mqttpub-home");
        g_strHomeDir = home_->path();
        g_strDeviceIdName = "mbpoll_drv_7";
        g_pHiredis = nullptr;
        g_pMQTTPub = nullptr;
        pub_ = {"AABBCCDDEEFF_gw_mbpoll_7", qelotest::RandomPskKey()};
        sub_ = {"AABBCCDDEEFF_mgw_bridge_0", qelotest::RandomPskKey()};
    }
    void TearDown() override
    {
        delete g_pMQTTPub;
        g_pMQTTPub = nullptr;
    }
    void WriteGwagentCfg(const std::string& text) { home_->write("gw-qelo/cfg/gwagent.cfg", text); }
    std::unique_ptr<MosquittoServer> StartBroker(qelotest::MosquittoOptions opts = {})
    {
        auto b = std::make_unique<MosquittoServer>(std::vector<PskIdentity>{pub_, sub_}, opts);
        b->start(MQTTPUB_BROKER_PORT);
        return b;
    }
    std::unique_ptr<MqttSubscriber> Subscribe()
    {
        auto s = std::make_unique<MqttSubscriber>(MQTTPUB_BROKER_PORT, sub_,
                                                  std::vector<std::string>{pub_.identity + "_r"});
        s->waitReady();
        return s;
    }
    // gwagent.cfg names the local broker, and p is connected to it.
    void Connect(MQTTPub& p)
    {
        WriteGwagentCfg("127.0.0.1");
        std::string log;
        ASSERT_TRUE(InitCaptured(p, pub_, log)) << log;
        ASSERT_TRUE(p.IsConnected()) << log;
    }
    // Init with the logger captured; the returned text holds every line.
    bool InitCaptured(MQTTPub& p, const PskIdentity& id, std::string& log, double* seconds = nullptr)
    {
        testing::internal::CaptureStdout();
        auto t0 = std::chrono::steady_clock::now();
        bool ok = p.Init(id.identity, id.key);
        if (seconds)
            *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        log = testing::internal::GetCapturedStdout();
        return ok;
    }

    std::unique_ptr<qelotest::TempDir> home_;
    PskIdentity pub_, sub_;
};

TEST_F(MQTTPubTest, RecordsReachTheRealtimeTopic)
{
    WriteGwagentCfg(" 127.0.0.1 \n");
    auto broker = StartBroker();
    auto sub = Subscribe();

    g_pMQTTPub = new MQTTPub;
    std::string log;
    ASSERT_TRUE(InitCaptured(*g_pMQTTPub, pub_, log)) << log;
    EXPECT_EQ(g_pMQTTPub->GetTopic(), "AABBCCDDEEFF_gw_mbpoll_7_r");
    EXPECT_NE(log.find("Pubish Topic = AABBCCDDEEFF_gw_mbpoll_7_r"), std::string::npos) << log;
    EXPECT_NE(log.find("cb: OnConnect: "), std::string::npos) << log;
    EXPECT_NE(log.find("MQTTPub::Init() successful!"), std::string::npos) << log;
    EXPECT_NE(log.find(pub_.identity), std::string::npos) << log;
    EXPECT_EQ(log.find(pub_.key), std::string::npos) << "key in the log: " << log;
    EXPECT_EQ(log.find("No gwagent.cfg"), std::string::npos) << log;

    // Records through the tag class, the way a driver sends them.
    Command tag;
    ASSERT_TRUE(tag.Init(TagLine(5, "Phase \"A\" current")));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(tag.SimulateData());
    ASSERT_TRUE(sub->waitForCount(3)) << broker->log();
    auto lines = sub->lines();
    ASSERT_EQ(lines.size(), 3u);
    const std::string prefix = pub_.identity + "_r ";
    for (size_t i = 0; i < lines.size(); ++i) {
        ASSERT_EQ(lines[i].rfind(prefix, 0), 0u) << lines[i];
        auto j = nlohmann::json::parse(lines[i].substr(prefix.size()));
        EXPECT_EQ(j.at("tid"), "5");
        EXPECT_EQ(j.at("tn"), "Phase \"A\" current");
        EXPECT_EQ(j.at("val"), std::to_string(i));
        EXPECT_EQ(j.at("did"), "mbpoll_drv_7");
    }
    EXPECT_EQ(g_pMQTTPub->GetTopic(), pub_.identity + "_r");
}

TEST_F(MQTTPubTest, MissingGwagentCfgUsesTheDefaultBroker)
{
    auto broker = StartBroker();
    MQTTPub p;
    std::string log;
    ASSERT_TRUE(InitCaptured(p, pub_, log)) << log;
    size_t first = log.find("No gwagent.cfg file found! Will be using default connect parameters...");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("No gwagent.cfg", first + 1), std::string::npos) << "logged twice: " << log;
    EXPECT_TRUE(p.PublishMsg("{}"));
}

TEST_F(MQTTPubTest, PublishBeforeInitIsNotConnected)
{
    MQTTPub p;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(p.PublishMsg("{}"));
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("not connected"), std::string::npos) << log;
}

TEST_F(MQTTPubTest, WrongKeyIsRetriedInTheBackgroundAndLeaksNoKey)
{
    WriteGwagentCfg("127.0.0.1");
    auto broker = StartBroker();
    // A wrong key never gets a CONNACK: Init must not wait for one for good.
    PskIdentity wrong{pub_.identity, qelotest::RandomPskKey()};
    MQTTPub p;
    std::string log;
    double seconds = 0;
    EXPECT_TRUE(InitCaptured(p, wrong, log, &seconds)) << log;
    EXPECT_LT(seconds, MQTTPUB_CONNACK_TIMEOUT_MS / 1000.0 + 3) << log;
    EXPECT_FALSE(p.IsConnected());
    EXPECT_NE(log.find("Unable to connect to broker"), std::string::npos) << log;
    EXPECT_EQ(log.find(wrong.key), std::string::npos) << "key in the log: " << log;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(p.PublishMsg("{}"));
    log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("not connected"), std::string::npos) << log;

    // Another publisher, with the right key, is not hindered by the first.
    MQTTPub good;
    ASSERT_TRUE(InitCaptured(good, pub_, log)) << log;
    ASSERT_TRUE(good.IsConnected()) << log;
    auto sub = Subscribe();
    EXPECT_TRUE(good.PublishMsg("{\"k\":\"v\"}"));
    EXPECT_TRUE(sub->waitForLine(pub_.identity + "_r {\"k\":\"v\"}"));
}

TEST_F(MQTTPubTest, BadKeyTextIsRefusedBeforeConnecting)
{
    MQTTPub p;
    std::string log;
    EXPECT_FALSE(InitCaptured(p, {pub_.identity, "not-hex!"}, log));
    EXPECT_NE(log.find("Unable to configure the client for pre-shared-key based TLS support. Error: "),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("not-hex!"), std::string::npos) << log;
}

TEST_F(MQTTPubTest, NoBrokerIsReportedQuickly)
{
    WriteGwagentCfg("127.0.0.1");
    MQTTPub p;
    std::string log;
    double seconds = 0;
    EXPECT_TRUE(InitCaptured(p, pub_, log, &seconds));
    EXPECT_LT(seconds, 2.0) << log;
    EXPECT_FALSE(p.IsConnected());
    EXPECT_NE(log.find("Unable to connect to broker"), std::string::npos) << log;
}

// A broker that refuses the first connection (CONNACK refusal): the same
// publisher gets through once the broker accepts it.
TEST_F(MQTTPubTest, RefusedConnectionIsRetriedByTheSamePublisher)
{
    WriteGwagentCfg("127.0.0.1");
    qelotest::MosquittoOptions strict;
    strict.extraConfig = {"clientid_prefixes only-these-"};  // our random client id is refused
    auto broker = StartBroker(strict);
    MQTTPub p;
    std::string log;
    double seconds = 0;
    EXPECT_TRUE(InitCaptured(p, pub_, log, &seconds)) << log;
    EXPECT_LT(seconds, 3.0) << "a refusal should end the wait at once: " << log;
    EXPECT_NE(log.find("cb: OnConnect: Connection Refused"), std::string::npos) << log;
    EXPECT_FALSE(p.IsConnected());
    testing::internal::CaptureStdout();
    EXPECT_FALSE(p.PublishMsg("{}"));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("not connected"), std::string::npos);

    broker.reset();
    broker = StartBroker();
    auto sub = Subscribe();
    testing::internal::CaptureStdout();
    EXPECT_TRUE(qelotest::WaitFor([&] { return p.PublishMsg("{\"after\":\"refusal\"}"); }, 20s, 50ms));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(sub->waitForLine(pub_.identity + "_r {\"after\":\"refusal\"}"));
}

// After a working connection the broker restarts cleanly, then refuses one
// reconnection (the identity is gone from its PSK file), then takes it back:
// the driver's publisher carries records again each time, and a burst of
// refused records is logged once, with its count.
TEST_F(MQTTPubTest, RecordsFlowAgainAfterABrokerRestartAndARefusedReconnection)
{
    WriteGwagentCfg("127.0.0.1");
    auto broker = StartBroker();
    auto sub = Subscribe();
    Command tag;
    ASSERT_TRUE(tag.Init(TagLine(9, "Freq")));

    g_pMQTTPub = new MQTTPub;
    MQTTPub* const pub = g_pMQTTPub;
    std::string log;
    ASSERT_TRUE(InitCaptured(*g_pMQTTPub, pub_, log)) << log;
    ASSERT_TRUE(tag.SendDataToUpstream("50.00"));
    ASSERT_TRUE(sub->waitForCount(1));

    auto sendUntilDelivered = [&](const std::string& value) {
        return qelotest::WaitFor([&] { return tag.SendDataToUpstream(value); }, 20s, 20ms) &&
               qelotest::WaitFor(
                   [&] {
                       for (auto& l : sub->lines())
                           if (l.find("\"val\":\"" + value + "\"") != std::string::npos)
                               return true;
                       return false;
                   },
                   10s);
    };

    // Clean restart.
    sub.reset();
    broker->restart();
    sub = Subscribe();
    testing::internal::CaptureStdout();
    EXPECT_TRUE(sendUntilDelivered("60.00"));

    // One refused reconnection; many records refused meanwhile.
    const uint64_t failures = pub->Client().Failures();
    sub.reset();
    broker->setIdentities({sub_});
    broker->restart();
    ASSERT_TRUE(qelotest::WaitFor([&] { return pub->Client().Failures() >= failures + 2; }, 20s));
    int refused = 0;
    for (int i = 0; i < 200; ++i)
        refused += !tag.SendDataToUpstream("1." + std::to_string(i));
    EXPECT_EQ(refused, 200);
    broker->setIdentities({pub_, sub_});
    broker->restart();
    sub = Subscribe();
    EXPECT_TRUE(sendUntilDelivered("70.00"));
    log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_pMQTTPub, pub) << "the publisher is kept through the outage";
    EXPECT_LE(qelotest::Occurrences(log, "not connected"), 2u) << log;
    EXPECT_NE(log.find("Publishing again after "), std::string::npos) << log;
    EXPECT_EQ(log.find(pub_.key), std::string::npos);
}

// A burst of a single refused record is logged, so it is closed by one line
// like a longer burst; the records after it log nothing more.
TEST_F(MQTTPubTest, BurstOfOneRefusedRecordIsClosedByOneLine)
{
    auto broker = StartBroker();
    MQTTPub p;
    ASSERT_NO_FATAL_FAILURE(Connect(p));

    testing::internal::CaptureStdout();
    broker->stop();
    ASSERT_TRUE(qelotest::WaitFor([&] { return !p.IsConnected(); }, 10s));
    EXPECT_FALSE(p.PublishMsg("{\"n\":\"1\"}"));
    broker->restart();
    ASSERT_TRUE(qelotest::WaitFor([&] { return p.IsConnected(); }, 20s));
    EXPECT_TRUE(p.PublishMsg("{\"n\":\"2\"}"));
    EXPECT_TRUE(p.PublishMsg("{\"n\":\"3\"}"));
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(qelotest::Occurrences(log, "not connected"), 1u) << log;
    EXPECT_EQ(qelotest::Occurrences(log, "Publishing again"), 1u) << log;
    EXPECT_NE(log.find("Publishing again after 1 refused record\n"), std::string::npos) << log;
}

// The socket buffers of this (the sandbox's) network namespace made small,
// so what waits unsent is the library's, not the kernel's.
void SmallSocketBuffers()
{
    for (const char* f : {"/proc/sys/net/ipv4/tcp_wmem", "/proc/sys/net/ipv4/tcp_rmem"})
        qelotest::WriteFile(f, "4096 16384 65536\n");
}

// The broker stops reading (SIGSTOP) while the connection stays up: the
// records handed over meanwhile cannot leave. Only a bounded number waits
// unsent, the rest is refused, and when the connection goes (the broker is
// killed) the log accounts for every record taken: dropped unsent, or
// written to the connection without acknowledgement (QoS 0), never
// "published" when it did not arrive. Checked against what a subscriber
// got; no record's content in the log. Records flow again with a new broker.
TEST_F(MQTTPubTest, HalfOpenConnectionKeepsABoundedBacklogAndTellsWhatItKnows)
{
    SmallSocketBuffers();
    auto broker = StartBroker();
    auto sub = Subscribe();
    MQTTPub p;
    ASSERT_NO_FATAL_FAILURE(Connect(p));

    testing::internal::CaptureStdout();
    // Read by the broker before it stops.
    const int before = 20;
    for (int i = 0; i < before; ++i)
        ASSERT_TRUE(p.PublishMsg("{\"before\":\"" + std::to_string(i) + "\"}"));
    const bool arrivedBefore = sub->waitForCount(before);
    ASSERT_EQ(kill(broker->pid(), SIGSTOP), 0);
    const std::string secret(120, 'S');
    const std::string record = "{\"tid\":\"1\",\"val\":\"" + secret + "\"}";
    long accepted = before;
    long refused = 0;
    long refusedInARow = 0;
    for (long i = 0; i < 100000 && refusedInARow < 100; ++i) {
        if (p.PublishMsg(record)) {
            ++accepted;
            refusedInARow = 0;
        } else {
            ++refused;
            ++refusedInARow;
        }
    }
    // What the network thread may still write meanwhile is written now.
    std::this_thread::sleep_for(500ms);
    broker->kill9();
    EXPECT_TRUE(qelotest::WaitFor([&] { return !p.IsConnected(); }, 10s));
    const long arrived = static_cast<long>(sub->lines().size());
    sub.reset();
    broker->restart();
    sub = Subscribe();
    EXPECT_TRUE(qelotest::WaitFor([&] { return p.PublishMsg("{\"after\":\"1\"}"); }, 20s, 50ms));
    EXPECT_TRUE(sub->waitForLine(pub_.identity + "_r {\"after\":\"1\"}"));
    std::string log = testing::internal::GetCapturedStdout();
    const std::string tail = log.substr(log.size() > 3000 ? log.size() - 3000 : 0);

    EXPECT_TRUE(arrivedBefore);
    EXPECT_EQ(refusedInARow, 100) << "every record was taken while the broker read none";
    EXPECT_LE(accepted, MQTTPUB_MAX_UNSENT + 2000) << "far more taken than the bound and the socket hold";
    // The socket may still take a little now and then: a few bursts of
    // refusals, each logged once and closed once.
    const size_t bursts = qelotest::Occurrences(log, "Unable to Publish");
    EXPECT_GE(bursts, 1u);
    EXPECT_LE(bursts, 20u) << refused << " refused records";
    EXPECT_EQ(qelotest::Occurrences(log, "Publishing again after "), bursts);

    // No broker acknowledges a QoS 0 record: none is called published.
    EXPECT_EQ(qelotest::Occurrences(log, "has been published"), 0u) << tail;
    const size_t gone = log.find("MQTTPub: connection gone: ");
    ASSERT_NE(gone, std::string::npos) << tail;
    const long written = static_cast<long>(
        qelotest::Occurrences(log.substr(0, gone), " written to the connection, not acknowledged (QoS 0)."));
    EXPECT_NE(log.find("MQTTPub: connection gone: " + std::to_string(written) +
                       " record(s) written to it, not acknowledged (QoS 0): those the broker had "
                       "not read are lost"),
              std::string::npos)
        << tail;
    // Every record taken is accounted for, and what the log calls written
    // holds what arrived and the records lost with the broker.
    const std::string dropped = "MQTTPub: " + std::to_string(accepted - written) +
                                " message(s) given to the connection were dropped unsent when it was lost";
    EXPECT_EQ(qelotest::Occurrences(log, dropped), 1u) << tail;
    EXPECT_GE(arrived, before);
    EXPECT_LT(arrived, written) << "every record written arrived: the broker did not stop reading";
    EXPECT_EQ(log.find(secret), std::string::npos) << "a record's content in the log";
}

}  // namespace

namespace {

// A listener that never accepts, with its queue full: further connects get no
// answer at all, as with a master gateway that is switched off.
class BlackHole {
public:
    explicit BlackHole(int port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && listen(fd_, 0) == 0;
        for (int i = 0; i < 3 && ok_; ++i) {
            int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a));
            fillers_.push_back(c);
        }
        std::this_thread::sleep_for(200ms);
    }
    ~BlackHole()
    {
        for (int c : fillers_)
            close(c);
        close(fd_);
    }
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::vector<int> fillers_;
};

TEST_F(MQTTPubTest, DeletingAPublisherNeverWaitsForAnUnansweredReconnect)
{
    WriteGwagentCfg("127.0.0.1");
    auto broker = StartBroker();
    Command tag;
    ASSERT_TRUE(tag.Init(TagLine(9, "Freq")));
    g_pMQTTPub = new MQTTPub;
    std::string log;
    ASSERT_TRUE(InitCaptured(*g_pMQTTPub, pub_, log)) << log;

    // The broker goes and its address stops answering: the client's thread
    // sits in an unanswered reconnect.
    broker->stop();
    BlackHole hole(MQTTPUB_BROKER_PORT);
    ASSERT_TRUE(hole.ok());
    std::this_thread::sleep_for(2500ms);

    // The record is refused, not taken into the dead connection, and
    // deleting the publisher does not wait for the reconnect.
    testing::internal::CaptureStdout();
    bool sent = tag.SendDataToUpstream("1.00");
    log = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(sent) << log;
    EXPECT_NE(log.find("* Failed to send to msgq "), std::string::npos) << log;
    auto t0 = std::chrono::steady_clock::now();
    delete g_pMQTTPub;
    g_pMQTTPub = nullptr;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(seconds, 2.0) << "the driver's loop stalled";
}

}  // namespace
