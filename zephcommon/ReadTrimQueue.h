#pragma once

// The one consumer of a Redis list, read-then-trim: a batch is read from the
// head without removing it, handed to the caller to store or push, and only
// then trimmed, exactly that many elements. A record never lives only in
// this process: a kill at any step repeats records, never loses them.
//
// Whether a trim took effect is told by the store, never guessed from the
// list's contents (equal records are common). Beside the list, the key
// "<list>:consumer" holds a mark that only this consumer writes: a fresh one
// right after each read, while the head holds exactly the batch (nothing but
// this consumer removes from the list or writes the mark), and another fresh
// one by the script that trims. Whatever the store answered, it holds the
// read mark while the batch is untrimmed at its head and the trim mark once
// it is trimmed; any other mark means it lost its data or went back to an
// older state. The batch is trimmed only while the read mark stands (one
// script checks and trims, so a late or repeated call trims nothing twice),
// and released without a trim when neither mark does.
//
// The marks are written by Lua scripts flagged allow-oom (Redis 7.0 or
// later), so a store at its memory limit is still drained.
//
// Rules after faults:
// - a refused or failed read, or a refused read mark (a store that takes no
//   writes could not trim either): nothing is handed over;
// - a handler that gives up (Stop): nothing is trimmed;
// - a refused, failed or unanswered trim: the batch is held and nothing more
//   is read or handed over until the store's mark settles it. The retries
//   follow the hold's pace (RetryPauseMs), the hold is logged once a minute.

#include "FailurePace.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

class CHiredis;

class ReadTrimQueue {
public:
    enum class Result {
        Empty,      // nothing queued
        Handled,    // a batch was handed over and trimmed (or a held one settled)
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
    bool IsHolding() const { return m_nHeld > 0; }
    // Pause the caller should make before the next cycle after a failed one
    // or while a batch is held: grows from the normal pause to about 1 s
    // while failures go on.
    unsigned RetryPauseMs() const;
    // Pause of a consumer's loop before its next cycle: the normal 10 ms, or
    // RetryPauseMs while failures go on or a batch is held.
    unsigned LoopPauseMs() const { return std::max(10u, RetryPauseMs()); }
    const std::string& Key() const { return m_strKey; }

private:
    enum class Settled { Trimmed, Released, Failed };

    bool EnsureConnection();
    void Drop();
    std::string NewMark(const char* step);
    bool MarkRead(std::string& why);
    Settled Settle(std::string& why);
    Result SettleHold();
    void LogHold(const std::string& why);

    std::string m_strHost;
    int m_nPort;
    std::string m_strKey;
    std::string m_strMarkKey;
    int m_nBatchSize;
    CHiredis* m_pRedis = nullptr;
    // The batch handed over and not yet known to be trimmed: its size and
    // the marks of its read and of its trim.
    size_t m_nHeld = 0;
    std::string m_strReadMark;
    std::string m_strTrimMark;
    std::string m_strMarkPrefix;
    unsigned long long m_ullMarks = 0;
    size_t m_nLastBatch = 0;
    FailurePace m_connectPace{10};
    FailurePace m_readPace{10};
    FailurePace m_holdPace{10};
};
