#pragma once

#include "FailurePace.h"
#include "MQTTClient.h"
#include "Port.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

struct mosquitto_message;

// Modbus TCP frames carried as MQTT messages through a TLS-PSK broker.
// Client role publishes requests on "<base>/mb-req" and takes replies from
// "<base>/mb-rsp"; the server role the other way round. The MQTT client
// keeps its connection by itself (see MQTTClient); the port's connected mark
// only says whether the driver has seen it up since its last Disconnect.
class MQTTPort : public Port {
public:
    // Exchange states.
    enum { STATE_CREATED = 1, STATE_IDLE = 2, STATE_SENT = 3, STATE_RECEIVED = 4 };
    static constexpr int FRAME_BUFFER_SIZE = 304;

    MQTTPort();
    ~MQTTPort() override;

    // cfgPath: the driver's ".cfg" (role, topic base, host, port, identity,
    // key, one more line); roleWord: line 0.
    bool Init(const std::string& cfgPath, const std::string& roleWord) override;
    // Starts the client on the first call. True once it is connected and
    // subscribed; otherwise waits up to m_nConnectTimeoutMs, ending early
    // when an attempt fails, and returns false.
    bool Connect() override;
    // -1 also when the connection goes while the reply is awaited.
    int SendAndReceiveData(int seconds, unsigned char* buf, int len) override;
    int ReceiveData(unsigned char* buf, int size, int* err) override;
    int SendData(unsigned char* buf, int len) override;
    // Clears the connected mark: the next Connect waits for the client's
    // (re)made connection.
    void Disconnect() override;
    // Server role: waits up to ms for a request not handed out yet.
    bool SlectBeforeReceive(int ms, bool* timedOut) override;
    bool DeliversWholeFrames() const override { return true; }
    void SleepBeforeSelectAndReceive() override;
    bool CheckTSN(uint16_t tsn, unsigned char* buf, int len) override;

    const MQTTClient& Client() const { return m_client; }

    std::string m_strBrokerHost;
    int32_t m_nBrokerPort;
    std::string m_strPSKIdentity;
    std::string m_strPSKKey;
    bool m_bServerRole;
    std::atomic<int32_t> m_nState;
    unsigned char m_szFrame[FRAME_BUFFER_SIZE];
    int32_t m_nFrameLength;
    std::string m_strRequestTopic;
    std::string m_strResponseTopic;

    int m_nConnectTimeoutMs;  // wait for the broker's acknowledgement
    int m_nReplyTimeoutMs;    // client wait for a reply

private:
    // Network thread.
    void OnMessage(const mosquitto_message& msg);
    void OnState(bool connected);
    // Main thread: one log line per burst of failed publishes.
    void PublishFailed(const char* what, int rc);
    void PublishSucceeded();

    // Guards m_szFrame, m_nFrameLength and the frame counts between the
    // network thread and the main thread; m_nState is set last, under it.
    std::mutex m_mtxFrame;
    // Wakes the main thread when a frame comes or the connection goes.
    std::condition_variable m_cvFrame;
    uint64_t m_ullFrameSeq;    // frames stored so far
    uint64_t m_ullServedSeq;   // frame handed out by ReceiveData
    FailurePace m_pacePublish;
    bool m_bStarted;
    MQTTClient m_client;  // last: stopped before the members its handlers use
};
