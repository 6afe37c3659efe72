#pragma once

#include "Port.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

struct mosquitto;
struct mosquitto_message;

// Modbus TCP frames carried as MQTT messages through a TLS-PSK broker.
// Client role publishes requests on "<base>/mb-req" and takes replies from
// "<base>/mb-rsp"; the server role the other way round.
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
    // Bounded by m_nConnectTimeoutMs; a refused or unanswered connection is
    // torn down so the next call starts afresh.
    bool Connect() override;
    int SendAndReceiveData(int seconds, unsigned char* buf, int len) override;
    int ReceiveData(unsigned char* buf, int size, int* err) override;
    int SendData(unsigned char* buf, int len) override;
    void Disconnect() override;  // the MQTT connection stays
    void SleepBeforeSelectAndReceive() override;
    bool CheckTSN(uint16_t tsn, unsigned char* buf, int len) override;

    // Library callbacks (network thread).
    static void fncbOnConnect(struct mosquitto* client, void* obj, int code);
    static void fncbOnMessage(struct mosquitto* client, void* obj,
                              const struct mosquitto_message* message);

    std::string m_strBrokerHost;
    int32_t m_nBrokerPort;
    std::string m_strPSKIdentity;
    std::string m_strPSKKey;
    struct mosquitto* m_pMosq;
    bool m_bServerRole;
    std::atomic<int32_t> m_nState;
    unsigned char m_szFrame[FRAME_BUFFER_SIZE];
    int32_t m_nFrameLength;
    std::string m_strRequestTopic;
    std::string m_strResponseTopic;

    int m_nConnectTimeoutMs;  // wait for the broker's acknowledgement
    int m_nReplyTimeoutMs;    // client wait for a reply (5000 polls of 1 ms)

private:
    bool CreateClient();
    void DestroyClient();
    // Guards m_szFrame, m_nFrameLength and m_ullFrameSeq between the network
    // thread and the main thread; m_nState is set last, under it.
    std::mutex m_mtxFrame;
    uint64_t m_ullFrameSeq;       // frames stored so far
    uint64_t m_ullServedSeq;      // frame handed out by ReceiveData
    std::atomic<int> m_nConnack;  // -1 until the broker answers
};
