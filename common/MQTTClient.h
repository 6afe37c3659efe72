#pragma once

#include "FailurePace.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct mosquitto;
struct mosquitto_message;

// One TLS-PSK MQTT client and the thread that runs its network side. The
// thread connects in the background and makes a refused, failed or lost
// connection again by itself (after a pause that grows from the normal one
// to about 1 s while attempts keep failing; a burst of failures is logged
// once, with its count), subscribes the topic list again on every
// connection, and ends on Stop().
// Main thread: Init, Start, Publish, IsConnected, WaitConnected, Stop.
// Network thread: the message and state handlers.
class MQTTClient {
public:
    // Every message received (network thread).
    using MessageHandler = std::function<void(const mosquitto_message& msg)>;
    // The connection came up with its subscriptions issued (true) or went (false).
    using StateHandler = std::function<void(bool connected)>;
    // A message was written to the connection (QoS 0) or acknowledged
    // (QoS 1, 2) (network thread); replaces the shared publish report.
    using PublishHandler = std::function<void(int mid)>;

    static constexpr int kKeepAliveS = 60;
    static constexpr unsigned kRetryPauseMs = 100;
    static constexpr unsigned kMaxRetryPauseMs = 1000;
    static constexpr int kConnectTimeoutMs = 10000;

    // logName starts the client's own log lines ("<logName>: ...").
    explicit MQTTClient(std::string logName);
    ~MQTTClient();
    MQTTClient(const MQTTClient&) = delete;
    MQTTClient& operator=(const MQTTClient&) = delete;

    // Before Start: topics subscribed (QoS 0) on every connection, handlers,
    // and how long one attempt may wait for the broker's answer.
    void SetSubscriptions(std::vector<std::string> topics) { m_vecTopics = std::move(topics); }
    void SetMessageHandler(MessageHandler h) { m_fnMessage = std::move(h); }
    void SetStateHandler(StateHandler h) { m_fnState = std::move(h); }
    void SetPublishHandler(PublishHandler h) { m_fnPublish = std::move(h); }
    void SetConnectTimeoutMs(int ms) { m_nConnectTimeoutMs = ms; }

    // Makes the client (library-chosen id, clean session) with the identity
    // and its hexadecimal key. False, logged without the key, when the
    // library refuses them.
    bool Init(const std::string& identity, const std::string& key);
    // Starts the network thread, which connects to host:port and keeps the
    // connection. False only when Init has not succeeded or it runs already.
    bool Start(const std::string& host, int port);
    // Ends the network thread (a live connection is closed politely). The
    // client can be started again. Never from a handler (it joins the thread
    // that runs them).
    void Stop();

    bool IsConnected() const { return m_bConnected.load(std::memory_order_acquire); }
    // Waits up to ms for the connection. Returns early, false, when an
    // attempt fails meanwhile or the client is not running.
    bool WaitConnected(int ms);
    // QoS 0 to 2, no message id wanted. MOSQ_ERR_NO_CONN while not connected:
    // nothing is queued into a connection that is being made. kErrBacklogFull
    // while the bound of SetMaxUnsent is reached.
    int Publish(const std::string& topic, const void* payload, int len, int qos = 0, bool retain = false);
    static constexpr int kErrBacklogFull = -1000;
    // Before Start: at most n QoS 0 messages may wait in the library for the
    // connection to take them (0: no bound). A connection whose peer has
    // stopped reading (half-open) takes nothing until the keep-alive gives
    // up; what waits is dropped then, and the client logs how many.
    void SetMaxUnsent(int64_t n) { m_llMaxUnsent = n; }
    // QoS 0 messages handed to the library and not yet written.
    int64_t Unsent() const { return m_llUnsent.load(std::memory_order_acquire); }

    // CONNACK code of the last answer, -1 before any.
    int LastConnack() const { return m_nConnack.load(std::memory_order_acquire); }
    // Connections made and attempts failed (or connections lost) so far.
    uint64_t Connections() const { return m_ullConnections.load(std::memory_order_acquire); }
    uint64_t Failures() const { return m_ullFailures.load(std::memory_order_acquire); }
    const std::string& Host() const { return m_strHost; }
    int Port() const { return m_nPort; }

private:
    static void OnConnect(mosquitto* client, void* obj, int code);
    static void OnDisconnect(mosquitto* client, void* obj, int reason);
    static void OnMessage(mosquitto* client, void* obj, const mosquitto_message* msg);
    static void OnPublish(mosquitto* client, void* obj, int mid);

    void Run();
    // One failed attempt (or lost connection); logs the first of a burst.
    void Failed(const std::string& why, bool lost = false);
    void SetConnected(bool up);
    // Sleeps up to ms; true when Stop() came meanwhile.
    bool WaitStop(unsigned ms);
    void Log(const std::string& text) const;
    // Forgets the messages still waiting (the library drops them when it
    // connects again or ends) and logs their count; `why` ends the line.
    void DropUnsent(const char* why);

    std::string m_strLogName;
    std::vector<std::string> m_vecTopics;
    MessageHandler m_fnMessage;
    StateHandler m_fnState;
    PublishHandler m_fnPublish;
    int m_nConnectTimeoutMs = kConnectTimeoutMs;
    std::string m_strHost;
    int m_nPort = 0;
    mosquitto* m_pMosq = nullptr;
    std::thread m_thread;

    // Network thread only: retry pacing and burst logging.
    FailurePace m_pace;

    // m_mtx and m_cv: Stop() and WaitConnected() wake-ups.
    std::mutex m_mtx;
    std::condition_variable m_cv;
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bConnected{false};
    std::atomic<int> m_nConnack{-1};
    std::atomic<uint64_t> m_ullConnections{0};
    std::atomic<uint64_t> m_ullFailures{0};

    // Publish and the network thread's (re)connection, so that a message is
    // counted in the backlog the library actually keeps.
    std::mutex m_mtxPublish;
    int64_t m_llMaxUnsent = 0;
    std::atomic<int64_t> m_llUnsent{0};
};
