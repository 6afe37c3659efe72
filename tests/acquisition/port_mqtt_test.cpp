// MQTTPort through a real TLS-PSK mosquitto broker: a client-role and a
// server-role port exchanging frames, time-outs, oversized messages, wrong
// keys, a broker that is down, restarts and a refused reconnection.

#include "MQTTPort.h"
#include "MosquittoServer.h"
#include "port_testutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

using namespace porttest;
using namespace std::chrono;

namespace {

class MqttFixture : public testing::Test {
protected:
    void SetUp() override
    {
        cli = {"AABBCCDDEEFF_gw_mqcli_plant7", qelotest::RandomPskKey()};
        srv = {"AABBCCDDEEFF_gw_mqsrv_plant7", qelotest::RandomPskKey()};
        broker = std::make_unique<qelotest::MosquittoServer>(std::vector<qelotest::PskIdentity>{cli, srv});
        broker->start();
    }

    std::string Cfg(const std::string& role, const qelotest::PskIdentity& id, const std::string& key = "")
    {
        return dir.write(role + ".cfg", role + "\nplant7\n127.0.0.1\n" + std::to_string(broker->port()) + "\n" +
                                            id.identity + "\n" + (key.empty() ? id.key : key) + "\nx\n");
    }

    // A client-role and a server-role port, both connected.
    void ConnectPair(MQTTPort& client, MQTTPort& server)
    {
        ASSERT_TRUE(client.Init(Cfg("mqtt_client", cli), "mqtt_client"));
        ASSERT_TRUE(server.Init(Cfg("mqtt_server", srv), "mqtt_server"));
        ASSERT_TRUE(server.Connect());
        ASSERT_TRUE(client.Connect());
    }

    // A client-role port with these time-outs, connected.
    void ConnectClient(MQTTPort& client, int connectMs, int replyMs)
    {
        client.m_nConnectTimeoutMs = connectMs;
        client.m_nReplyTimeoutMs = replyMs;
        ASSERT_TRUE(client.Init(Cfg("mqtt_client", cli), "mqtt_client"));
        ASSERT_TRUE(client.Connect());
    }

    qelotest::TempDir dir{"qelotest-mqttport"};
    qelotest::PskIdentity cli;
    qelotest::PskIdentity srv;
    std::unique_ptr<qelotest::MosquittoServer> broker;
};

// One request through the client: transaction tsn, unit 9, a read of one
// holding register. What SendAndReceiveData gives; the reply is in buf.
int Exchange(MQTTPort& client, uint16_t tsn, unsigned char (&buf)[MODBUS_FRAME_BUFFER_SIZE])
{
    const Bytes req{static_cast<unsigned char>(tsn >> 8), static_cast<unsigned char>(tsn), 0, 0, 0, 6, 9, 3,
                    0, 0, 0, 1};
    memset(buf, 0, sizeof(buf));
    memcpy(buf, req.data(), req.size());
    return client.SendAndReceiveData(2, buf, static_cast<int>(req.size()));
}

int Exchange(MQTTPort& client, uint16_t tsn)
{
    unsigned char buf[MODBUS_FRAME_BUFFER_SIZE];
    return Exchange(client, tsn, buf);
}

// Server loop: answers every request with its transaction id and the count of
// requests seen, until stopped.
void Serve(MQTTPort& port, std::atomic<bool>& stop, std::atomic<int>& repeatsSeen)
{
    while (!stop) {
        unsigned char buf[MODBUS_FRAME_BUFFER_SIZE] = {};
        int err = 0;
        int n = port.ReceiveData(buf, MODBUS_REPLY_READ_SIZE, &err);
        if (n <= 0) {
            std::this_thread::sleep_for(milliseconds(1));
            continue;
        }
        // Until a reply goes out, the same request is handed out again.
        unsigned char again[MODBUS_FRAME_BUFFER_SIZE] = {};
        if (port.ReceiveData(again, MODBUS_REPLY_READ_SIZE, &err) == n && memcmp(buf, again, n) == 0)
            ++repeatsSeen;
        Bytes reply{buf[0], buf[1], 0, 0, 0, 5, buf[6], 3, 2, buf[0], buf[1]};
        memcpy(buf, reply.data(), reply.size());
        port.SendData(buf, static_cast<int>(reply.size()));
    }
}

TEST_F(MqttFixture, ClientAndServerExchangeFrames)
{
    MQTTPort client;
    MQTTPort server;
    LogCapture cap;
    ASSERT_NO_FATAL_FAILURE(ConnectPair(client, server));
    EXPECT_TRUE(client.Connect());  // connected once, stays so
    std::string log = cap.Take();

    EXPECT_EQ(client.m_strRequestTopic, "plant7/mb-req");
    EXPECT_EQ(client.m_strResponseTopic, "plant7/mb-rsp");
    EXPECT_FALSE(client.m_bServerRole);
    EXPECT_TRUE(server.m_bServerRole);
    EXPECT_EQ(server.m_nMode, PORT_MODE_TCP_SERVER);
    EXPECT_NE(log.find("cb: OnConnect - Subscribing to plant7/mb-rsp..."), std::string::npos) << log;
    EXPECT_NE(log.find("cb: OnConnect - Subscribing to plant7/mb-req..."), std::string::npos) << log;
    // The identity is logged, the key never.
    EXPECT_NE(log.find("MQTTPort: " + cli.identity + ":"), std::string::npos) << log;
    EXPECT_EQ(log.find(cli.key), std::string::npos);
    EXPECT_EQ(log.find(srv.key), std::string::npos);

    std::atomic<bool> stop{false};
    std::atomic<int> repeats{0};
    std::thread th([&] { Serve(server, stop, repeats); });
    for (int i = 1; i <= 50; ++i) {
        uint16_t tsn = static_cast<uint16_t>(i * 1031);
        unsigned char buf[MODBUS_FRAME_BUFFER_SIZE];
        int n = Exchange(client, tsn, buf);
        ASSERT_EQ(n, 11) << i;
        EXPECT_TRUE(client.CheckTSN(tsn, buf, n)) << i;
        EXPECT_FALSE(client.CheckTSN(static_cast<uint16_t>(tsn + 1), buf, n)) << i;
        EXPECT_EQ(buf[6], 9);
    }
    stop = true;
    th.join();
    EXPECT_EQ(repeats.load(), 50);
}

// The server's wait for input ends when a request comes, and not again for a
// request already handed out.
TEST_F(MqttFixture, ServerWaitWakesOnANewRequestOnly)
{
    MQTTPort server;
    ASSERT_TRUE(server.Init(Cfg("mqtt_server", srv), "mqtt_server"));
    ASSERT_TRUE(server.Connect());
    bool timedOut = false;
    EXPECT_TRUE(server.SlectBeforeReceive(50, &timedOut));
    EXPECT_TRUE(timedOut);

    std::thread pub([&] { qelotest::MqttPublish(broker->port(), cli, "plant7/mb-req", "abcdefghijkl"); });
    EXPECT_TRUE(server.SlectBeforeReceive(10000, &timedOut));
    pub.join();
    EXPECT_FALSE(timedOut);
    unsigned char buf[MODBUS_FRAME_BUFFER_SIZE] = {};
    int err = 0;
    EXPECT_EQ(server.ReceiveData(buf, MODBUS_REPLY_READ_SIZE, &err), 12);
    // Handed out, not answered yet: nothing new to wake for.
    EXPECT_TRUE(server.SlectBeforeReceive(50, &timedOut));
    EXPECT_TRUE(timedOut);
}

TEST_F(MqttFixture, NoReplyAndOversizedReply)
{
    MQTTPort client;
    client.m_nReplyTimeoutMs = 300;
    ASSERT_TRUE(client.Init(Cfg("mqtt_client", cli), "mqtt_client"));
    ASSERT_TRUE(client.Connect());
    EXPECT_EQ(client.m_nState.load(), MQTTPort::STATE_IDLE);

    unsigned char buf[MODBUS_FRAME_BUFFER_SIZE] = {};
    Bytes req = Hex("00 01 00 00 00 06 01 03 00 00 00 01");
    memcpy(buf, req.data(), req.size());
    auto t0 = steady_clock::now();
    EXPECT_EQ(client.SendAndReceiveData(2, buf, 12), 0);
    EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - t0).count(), 1500);
    EXPECT_EQ(client.m_nState.load(), MQTTPort::STATE_IDLE);

    // A message longer than the frame buffer is dropped, with a log line.
    LogCapture cap;
    ASSERT_EQ(qelotest::MqttPublish(broker->port(), srv, "plant7/mb-rsp", std::string(400, 'x')), 0);
    std::this_thread::sleep_for(milliseconds(300));
    std::string log = cap.Take();
    EXPECT_NE(log.find("cb: OnMessage: plant7/mb-rsp 0 400"), std::string::npos) << log;
    EXPECT_NE(log.find("frame of 400 bytes dropped"), std::string::npos) << log;
    EXPECT_EQ(client.m_nState.load(), MQTTPort::STATE_IDLE);

    // One that fits is taken whole.
    ASSERT_EQ(qelotest::MqttPublish(broker->port(), srv, "plant7/mb-rsp", std::string(300, 'y')), 0);
    ASSERT_TRUE(qelotest::WaitFor([&] { return client.m_nState.load() == MQTTPort::STATE_RECEIVED; }, seconds(3)));
    int err = 0;
    EXPECT_EQ(client.ReceiveData(buf, MODBUS_REPLY_READ_SIZE, &err), 300);
    EXPECT_EQ(buf[299], 'y');
}

// A message is a whole frame: nothing cuts it by its header, so the header
// is checked against it, and the unit and protocol ids against the request.
TEST_F(MqttFixture, ReplyThatIsNotTheOneAskedForIsRefused)
{
    MQTTPort client;
    MQTTPort server;
    ASSERT_NO_FATAL_FAILURE(ConnectPair(client, server));
    struct Case {
        const char* what;
        Bytes reply;  // the transaction id is the request's
        int want;
        const char* log;
    } cases[] = {
        {"the one asked for", Hex("00 00 00 00 00 05 09 03 02 00 2A"), 11, nullptr},
        {"header length above the bytes", Hex("00 00 00 00 00 C8 09 03 02 00 2A"), -1,
         "(header length 200, but 5 bytes follow the header)"},
        {"header length below the bytes", Hex("00 00 00 00 00 03 09 03 02 00 2A"), -1,
         "(header length 3, but 5 bytes follow the header)"},
        {"another unit", Hex("00 00 00 00 00 05 08 03 02 00 2A"), -1, "(unit id 8, asked 9)"},
        {"protocol id 1", Hex("00 00 00 01 00 05 09 03 02 00 2A"), -1, "(protocol id 1, not 0)"},
    };
    uint16_t tsn = 0x0100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++tsn;
        std::thread answer([&] {
            unsigned char buf[MODBUS_FRAME_BUFFER_SIZE] = {};
            int err = 0;
            bool timedOut = false;
            if (!server.SlectBeforeReceive(5000, &timedOut) || timedOut ||
                server.ReceiveData(buf, MODBUS_REPLY_READ_SIZE, &err) != 12)
                return;
            Bytes r = c.reply;
            r[0] = buf[0];
            r[1] = buf[1];
            memcpy(buf, r.data(), r.size());
            server.SendData(buf, static_cast<int>(r.size()));
        });
        LogCapture cap;
        int n = Exchange(client, tsn);
        std::string log = cap.Take();
        answer.join();
        EXPECT_EQ(n, c.want);
        if (c.log) {
            EXPECT_NE(log.find("Port: reply refused: it does not answer the request"), std::string::npos) << log;
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
        }
        if (n < 0) {
            client.Disconnect();  // as the poll loop does
            ASSERT_TRUE(client.Connect());
        }
    }
}

TEST_F(MqttFixture, WrongKeyFailsWithinBoundAndIsRetried)
{
    MQTTPort client;
    client.m_nConnectTimeoutMs = 1500;
    std::string wrong = qelotest::RandomPskKey();
    LogCapture cap;
    ASSERT_TRUE(client.Init(Cfg("mqtt_client", cli, wrong), "mqtt_client"));
    auto t0 = steady_clock::now();
    EXPECT_FALSE(client.Connect());
    auto ms = duration_cast<milliseconds>(steady_clock::now() - t0).count();
    EXPECT_LT(ms, 3000);
    EXPECT_EQ(client.m_nSocketFd, -1);

    // The client keeps trying: once the broker knows this key, it gets in.
    broker->setIdentities({{cli.identity, wrong}, srv});
    broker->restart();
    EXPECT_TRUE(qelotest::WaitFor([&] { return client.Connect(); }, seconds(20)));
    EXPECT_EQ(client.m_nSocketFd, 1);
    std::string log = cap.Take();
    EXPECT_EQ(log.find(wrong), std::string::npos);
}

// A driver's view of the port: connect, one exchange, disconnect on a
// transport error (as the poll loop does).
int Poll(MQTTPort& client, uint16_t tsn)
{
    if (!client.Connect())
        return -2;
    unsigned char buf[MODBUS_FRAME_BUFFER_SIZE];
    int n = Exchange(client, tsn, buf);
    if (n < 0)
        client.Disconnect();
    return n == 11 && client.CheckTSN(tsn, buf, n) ? n : (n > 0 ? -3 : n);
}

// After a working connection the broker restarts once cleanly, then once
// without the client's identity (it refuses the client's reconnections),
// then with it again: both ports carry exchanges again each time, without
// being made anew.
TEST_F(MqttFixture, ExchangesResumeAfterBrokerRestartAndRefusedReconnection)
{
    MQTTPort client;
    MQTTPort server;
    client.m_nConnectTimeoutMs = 2000;
    client.m_nReplyTimeoutMs = 1000;
    ASSERT_NO_FATAL_FAILURE(ConnectPair(client, server));
    std::atomic<bool> stop{false};
    std::atomic<int> repeats{0};
    std::thread th([&] { Serve(server, stop, repeats); });
    uint16_t tsn = 1;
    ASSERT_EQ(Poll(client, tsn++), 11);

    // Clean restart.
    broker->restart();
    EXPECT_TRUE(qelotest::WaitFor([&] { return Poll(client, tsn++) == 11; }, seconds(20)));

    // One refused reconnection.
    const uint64_t failures = client.Client().Failures();
    broker->setIdentities({srv});
    broker->restart();
    // Lost, then at least one attempt refused.
    ASSERT_TRUE(qelotest::WaitFor([&] { return client.Client().Failures() >= failures + 2; }, seconds(20)));
    EXPECT_LT(Poll(client, tsn++), 0);
    broker->setIdentities({cli, srv});
    broker->restart();
    EXPECT_TRUE(qelotest::WaitFor([&] { return Poll(client, tsn++) == 11; }, seconds(20)));
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(Poll(client, tsn++), 11);
    stop = true;
    th.join();
}

// With the broker down, a driver that retries at once keeps its connection
// attempts paced and logs each burst of failures once, not once per try.
TEST_F(MqttFixture, BrokerDownFailuresArePacedAndLoggedOnce)
{
    MQTTPort client;
    ASSERT_NO_FATAL_FAILURE(ConnectClient(client, 300, 300));
    LogCapture cap;
    broker->stop();
    int tries = 0;
    const auto until = steady_clock::now() + seconds(3);
    while (steady_clock::now() < until) {
        Poll(client, 7);
        ++tries;
    }
    const uint64_t attempts = client.Client().Failures();
    broker->restart();
    EXPECT_TRUE(qelotest::WaitFor([&] { return client.Connect(); }, seconds(20)));
    std::string log = cap.Take();
    auto count = [&](const std::string& what) { return qelotest::Occurrences(log, what); };
    // Unpaced, this is thousands of attempts in 3 s.
    EXPECT_LT(attempts, 60u) << tries << " tries";
    EXPECT_GE(attempts, 2u);
    EXPECT_EQ(count("MQTTPort: Unable to connect to broker") + count("MQTTPort: Lost the connection to broker"), 1u)
        << log;
    EXPECT_LE(count("MQTTPort: Error publishing Request"), 1u) << log;
    EXPECT_NE(log.find("again after"), std::string::npos) << log;
}

// A burst of a single failed publish is logged, so it is closed by one
// line like a longer burst; the exchanges after it log nothing more.
TEST_F(MqttFixture, BurstOfOneFailedPublishIsClosedByOneLine)
{
    MQTTPort client;
    ASSERT_NO_FATAL_FAILURE(ConnectClient(client, 300, 200));
    LogCapture cap;
    broker->stop();
    ASSERT_TRUE(qelotest::WaitFor([&] { return !client.Client().IsConnected(); }, seconds(10)));
    EXPECT_EQ(Exchange(client, 1), -1);
    client.Disconnect();
    broker->restart();
    client.m_nConnectTimeoutMs = 5000;
    ASSERT_TRUE(qelotest::WaitFor([&] { return client.Connect(); }, seconds(20)));
    // Published; nobody answers.
    EXPECT_EQ(Exchange(client, 2), 0);
    EXPECT_EQ(Exchange(client, 3), 0);
    std::string log = cap.Take();
    EXPECT_EQ(qelotest::Occurrences(log, "MQTTPort: Error publishing Request"), 1u) << log;
    EXPECT_EQ(qelotest::Occurrences(log, "MQTTPort: Publishing again"), 1u) << log;
    EXPECT_NE(log.find("MQTTPort: Publishing again after 1 failure\n"), std::string::npos) << log;
}

TEST_F(MqttFixture, BrokerDownThenUp)
{
    MQTTPort server;
    server.m_nConnectTimeoutMs = 800;
    ASSERT_TRUE(server.Init(Cfg("mqtt_server_sim", srv), "mqtt_server_sim"));
    EXPECT_EQ(server.m_nMode, PORT_MODE_TCP_SERVER_SIM);
    broker->stop();
    auto t0 = steady_clock::now();
    EXPECT_FALSE(server.Connect());
    EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - t0).count(), 2500);
    EXPECT_FALSE(server.Connect());
    broker->restart();
    server.m_nConnectTimeoutMs = 5000;
    ASSERT_TRUE(server.Connect());

    // The server role gets a request published by someone else.
    unsigned char buf[MODBUS_FRAME_BUFFER_SIZE] = {};
    int err = 0;
    EXPECT_EQ(server.ReceiveData(buf, MODBUS_REPLY_READ_SIZE, &err), -1);
    EXPECT_EQ(err, EAGAIN);
    ASSERT_EQ(qelotest::MqttPublish(broker->port(), cli, "plant7/mb-req", "abcdefghijkl"), 0);
    ASSERT_TRUE(qelotest::WaitFor([&] { return server.ReceiveData(buf, MODBUS_REPLY_READ_SIZE, &err) == 12; },
                                  seconds(3)));
    EXPECT_EQ(memcmp(buf, "abcdefghijkl", 12), 0);
}

}  // namespace
