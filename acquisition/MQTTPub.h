#pragma once

#include <atomic>
#include <sstream>
#include <string>

struct mosquitto;

// Broker port of the master gateway (TLS with pre-shared keys).
constexpr int MQTTPUB_BROKER_PORT = 19740;
// Broker used when gwagent.cfg names none.
constexpr const char* MQTTPUB_DEFAULT_BROKER = "127.0.0.1";
// How long Init waits for the broker's TCP port to answer.
constexpr int MQTTPUB_CONNECT_TIMEOUT_MS = 3000;
// How long Init waits for the broker's connection acknowledgement.
constexpr int MQTTPUB_CONNACK_TIMEOUT_MS = 5000;
// A lost connection is not re-made by the library's thread: its reconnect
// is a blocking connect, and deleting the publisher would wait for it (two
// minutes to a host that does not answer). The next failed publish drops
// the publisher and the driver makes a new one; the thread only sleeps,
// and the sleep is cut short when the publisher is deleted.
constexpr unsigned int MQTTPUB_RECONNECT_DELAY_S = 365u * 24u * 3600u;

// Publishes a driver's tag records to the master gateway's broker on the
// realtime topic "<identity>_r". Owns one TLS-PSK client and its network
// thread; main thread: Init, PublishMsg, deletion; network thread: callbacks.
class MQTTPub {
public:
    MQTTPub();
    // Disconnects, stops the network thread and destroys the client, so no
    // callback can reach a deleted publisher.
    virtual ~MQTTPub();

    // Connects with the identity and the hexadecimal key and waits (bounded)
    // for the broker to accept. False: nothing is left running.
    bool Init(const std::string& identity, const std::string& key);
    // Hands the record to the library (QoS 0, no retain).
    bool PublishMsg(const std::string& record);

    bool IsConnected() const { return m_bConnected.load(std::memory_order_acquire); }
    const std::string& GetTopic() const { return m_strTopic; }

    // Network-thread callback: the broker's answer to CONNECT.
    static void OnConnect(struct mosquitto* client, void* publisher, int code);
    // Network-thread callback: the connection is gone; publishes now fail.
    static void OnDisconnect(struct mosquitto* client, void* publisher, int reason);

private:
    void TearDown();
    void LogMsg();

    std::stringstream m_sstrLogMsg;
    int m_nQos;
    bool m_bRetain;
    std::string m_strTopic;
    struct mosquitto* m_pMosq;
    // Set by the connect callback (release), read by the main thread (acquire).
    std::atomic<bool> m_bConnected;
    // CONNACK code of the last answer, -1 while none came; lets Init stop
    // waiting at once on a refusal.
    std::atomic<int> m_nConnAckCode;
    bool m_bLoopStarted;
};
