#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "FailurePace.h"
#include "MQTTClient.h"

class CHiredis;
struct mosquitto_message;

// Subscribes on the master gateway's broker to the realtime topic of every
// driver named in the PSK file and pushes each payload, unchanged, into the
// master's data queue. The message callback only queues a payload; the main
// thread pushes the queue in pipelined chunks, so a fast publisher is not
// throttled by one data-store round trip per message (the broker would drop
// what its per-client queue cannot hold). While the data queue is
// unreachable payloads wait in the bounded queue and are flushed, in order,
// once it is back.
class Bridge {
public:
    static constexpr int kBrokerPort = 19740;
    static constexpr int kDataPort = 19737;
    static constexpr size_t kMaxPending = 100000;
    static constexpr int kSubscribeWaitMs = 10000;
    // Longest wait for the data store's answer to a chunk of pushes (s).
    static constexpr int kDataTimeoutSecs = 10;

    explicit Bridge(const std::string& pskFile, const std::string& brokerHost = "127.0.0.1",
                    int brokerPort = kBrokerPort, const std::string& dataHost = "127.0.0.1",
                    int dataPort = kDataPort, size_t maxPending = kMaxPending);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Reads the PSK file (own identity and key, realtime topics) and makes
    // the MQTT client. False, after its log line, when the bridge has nothing
    // to do or cannot run.
    bool MQTTInit();
    // Starts the MQTT client (which keeps its connection and subscriptions
    // by itself) and forwards until Stop().
    void Run();
    // May be called from any thread.
    void Stop();

    const std::string& ClientId() const { return m_strClientId; }
    const std::vector<std::string>& Topics() const { return m_vecTopicsToMonitor; }
    size_t PendingCount();
    uint64_t DroppedCount();
    // Longest wait for the broker's answer to one connection attempt (ms).
    void SetSubscribeWaitMs(int ms) { m_client.SetConnectTimeoutMs(ms); }
    // True while the client is connected and has issued its subscriptions.
    bool IsSubscribed() const { return m_client.IsConnected(); }
    const MQTTClient& Client() const { return m_client; }

private:
    void ReadPskFile();
    // Network thread: queues the payload.
    void OnMessage(const mosquitto_message& msg);
    void EnqueueLocked(std::string&& payload);
    void DropConnectionLocked(const std::string& why);
    // One report per failure burst of the data store (refused, away, silent).
    void StoreFailed(const std::string& why);
    void StoreWorks();

    bool ConnectDataQueue();
    // Waits up to ms for a payload to flush (or Stop()).
    void WaitForPending(int ms);
    // Pushes the queue in pipelined chunks; report logs how many went.
    void FlushPending(bool report);
    void LogDrops();
    void Pause(int ms);

    std::string m_strPskFile;
    std::string m_strBrokerHost;
    int m_nBrokerPort;
    std::string m_strDataHost;
    int m_nDataPort;
    size_t m_nMaxPending;

    std::string m_strClientId;
    std::string m_strPSK;
    std::vector<std::string> m_vecTopicsToMonitor;

    // Guards m_pHiredis and the pending queue. The message callback holds it
    // only to queue a payload; the main thread holds it while it installs,
    // tests or drops the connection and while it takes payloads from the
    // queue or puts unstored ones back. Only the main thread pushes through
    // the connection, so it does so without holding the lock.
    std::mutex m_mutex;
    std::condition_variable m_cvPending;
    CHiredis* m_pHiredis;
    std::deque<std::string> m_pending;
    uint64_t m_nDropped;
    uint64_t m_nDroppedLogged;

    // Main thread only: paces retries of a failing data store.
    FailurePace m_storePace{10};

    std::atomic<bool> m_bStop;
    // Last: stopped before the members its message handler uses.
    MQTTClient m_client;
};
