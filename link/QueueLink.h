#pragma once

#include <atomic>
#include <string>

class CHiredis;
struct redisReply;

// Copies every record of a master gateway's data queue into the three lists
// of the zeph data store. A batch is read without removing it, pushed, and
// only then trimmed from the master, so a record is never held only in this
// process: a crash or kill at any point costs at most duplicates.
class QueueLink {
public:
    static constexpr int kMasterPort = 19737;
    static constexpr int kZephPort = 19741;
    static constexpr int kBatchSize = 5000;

    QueueLink(const std::string& masterIp, int masterPort = kMasterPort,
              const std::string& zephHost = "127.0.0.1", int zephPort = kZephPort);
    ~QueueLink();
    QueueLink(const QueueLink&) = delete;
    QueueLink& operator=(const QueueLink&) = delete;

    // The command-line argument: a strict dotted quad (octets 0 to 254,
    // exactly four non-empty parts, no leading zeros).
    static bool IsValidMasterAddress(const std::string& ip);
    // Log name of the link of that master: "link" + the last octet.
    static std::string LogName(const std::string& ip);

    // One cycle: read up to kBatchSize records from the master, push each
    // into the zeph lists (retrying until the zeph store takes it), trim them
    // from the master. False when the master could not be read.
    bool PopPush();
    // Cycles until Stop(): 10 ms pause after a cycle that did not fill a
    // whole batch.
    void Run();
    // Ends Run() and any retry wait; may be called from another thread.
    void Stop() { m_bStop.store(true); }

    // Pause before a push is retried and after a failed connect (ms).
    void SetRetryPauseMs(int ms) { m_nRetryPauseMs = ms; }
    // Records of the last cycle (0 when the master list was empty).
    int LastBatchCount() const { return m_nLastBatch; }

private:
    CHiredis* ConnectToRedisDb(const char* ip, int port);
    // Pipelines the pushes of elements [first, count) of the batch reply (of
    // the first non-empty one only when oneRecord) and returns the index of
    // the first element not known to be in all three lists (count when all
    // are). Empty elements count as pushed.
    size_t Push(const redisReply* batch, size_t first, bool oneRecord);
    bool Trim(size_t count);
    void Pause(int ms);

    std::string m_strGWIPAddress;
    int m_nMasterPort;
    std::string m_strZephHost;
    int m_nZephPort;
    CHiredis* m_pGwRedis;
    CHiredis* m_pZephRedis;
    std::atomic<bool> m_bStop;
    int m_nRetryPauseMs;
    int m_nLastBatch;
};
