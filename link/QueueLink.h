#pragma once

#include "FailurePace.h"
#include "ListPusher.h"
#include "ReadTrimQueue.h"

#include <atomic>
#include <string>
#include <vector>

class CHiredis;

// Copies every record of a master gateway's data queue into the three lists
// of the zeph data store. The master's queue is consumed read-then-trim
// (ReadTrimQueue): a batch is pushed whole before it is trimmed, and after a
// refused trim nothing more is pushed until the trim went through. The
// pushes go through a ListPusher named after the master, so a push the
// store answered late is never stored twice and each list keeps the order
// of the master's queue.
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
    // into the zeph lists (retrying until the zeph store takes them), trim
    // them from the master. False when the master could not be read or a
    // trim is still outstanding.
    bool PopPush();
    // Cycles until Stop(): 10 ms pause after a cycle that did not fill a
    // whole batch.
    void Run();
    // Ends Run() and any retry wait; may be called from another thread.
    void Stop() { m_bStop.store(true); }

    // Pause before a push is retried and after a failed cycle (ms).
    void SetRetryPauseMs(int ms) { m_nRetryPauseMs = ms; }
    // Records of the last cycle (0 when the master list was empty).
    int LastBatchCount() const { return m_nLastBatch; }
    bool IsHolding() const { return m_source.IsHolding(); }

private:
    // Pushes every non-empty element into the three lists, sending again
    // only what the store did not carry out; false only on Stop().
    bool PushBatch(const std::vector<std::string>& batch);
    void Pause(int ms);

    ReadTrimQueue m_source;
    ListPusher m_pusher;
    std::string m_strZephHost;
    int m_nZephPort;
    CHiredis* m_pZephRedis;
    FailurePace m_zephConnectPace{1000};
    FailurePace m_pushPace{1000};
    std::atomic<bool> m_bStop;
    int m_nRetryPauseMs;
    int m_nLastBatch;
};
