#pragma once

// The one consumer of a Redis list, read-then-trim: a batch is read from the
// head without removing it, handed to the caller to store or push, and only
// then trimmed, exactly that many elements. A record never lives only in
// this process: a kill at any step repeats records, never loses them.
//
// Rules after faults:
// - a refused or failed read: nothing is handed over; the connection is made
//   afresh next cycle;
// - a handler that gives up (Stop): nothing is trimmed;
// - a refused or failed trim: the batch is held and nothing more is read or
//   handed over until the head has been trimmed of exactly that batch. Each
//   later cycle checks that the head still holds the batch and trims it; a
//   head that no longer holds it (the trim did reach the store, or the store
//   lost the list) ends the hold without trimming. The hold is logged once
//   per minute.

#include "FailurePace.h"

#include <functional>
#include <string>
#include <vector>

class CHiredis;

class ReadTrimQueue {
public:
    enum class Result {
        Empty,      // nothing queued
        Handled,    // a batch was handed over and trimmed (or a held one trimmed)
        ReadFailed, // no connection, or the read was refused
        Held,       // a handled batch waits for its trim
        Stopped     // the handler gave up: nothing trimmed
    };
    // Gets every element of the batch in order (empty ones included) and
    // returns once each is dealt with; false to give up without trimming.
    using Handler = std::function<bool(const std::vector<std::string>&)>;

    ReadTrimQueue(std::string host, int port, std::string key, int batchSize);
    ~ReadTrimQueue();
    ReadTrimQueue(const ReadTrimQueue&) = delete;
    ReadTrimQueue& operator=(const ReadTrimQueue&) = delete;

    Result Cycle(const Handler& handle);

    // Elements handed over in the last cycle.
    size_t LastBatchSize() const { return m_nLastBatch; }
    bool IsHolding() const { return !m_vecHeld.empty(); }
    // Pause the caller should make before the next cycle after a failed one:
    // grows from the normal pause to about 1 s while failures go on.
    unsigned RetryPauseMs() const;
    const std::string& Key() const { return m_strKey; }

private:
    bool EnsureConnection();
    void Drop();
    bool Trim(size_t count);
    Result ResolveHold();
    void LogHold(const std::string& why);

    std::string m_strHost;
    int m_nPort;
    std::string m_strKey;
    int m_nBatchSize;
    CHiredis* m_pRedis = nullptr;
    std::vector<std::string> m_vecHeld;
    size_t m_nLastBatch = 0;
    FailurePace m_connectPace{10};
    FailurePace m_readPace{10};
    FailurePace m_holdPace{10};
};

// One pipelined round trip of RPUSHes. Afterwards pushes holds, in their
// order, exactly those the store did not carry out (refused, or unanswered on
// a connection that broke), for the caller to send again; true when none is
// left. A failure leaves the connection to the caller to drop.
struct ListPush {
    const char* list;
    const std::string* value;
};
// The store's first refusal is logged, or handed to the caller in refusal
// (empty when there was none) for a caller that paces its reports.
bool PipelinedPush(CHiredis& redis, std::vector<ListPush>& pushes, std::string* refusal = nullptr);
