#pragma once

// Pushes records into Redis lists so that the store keeps each record at
// most once and each list gets its records in the order they were handed
// over, whatever the store answers: late, not at all, or a refusal that
// comes and goes.
//
// A list's records go in chunks, each one EVAL of a script that appends the
// whole chunk (one RPUSH: all or nothing) only while the list's mark key
// "<list>:producer:<producer>" holds the mark of the chunk before it, and
// moves the mark to the chunk's own mark in the same step. Only this
// producer writes that key; the chunks of a list thus form a chain: a chunk
// is carried out at most once whatever copies of it reach the store (one
// still buffered on a dead connection and one sent again cannot both pass),
// and no chunk passes before the one ahead of it. A refused chunk (access
// rule, key of another type, full store) leaves the mark as it was.
//
// After a connection failed or timed out (it is closed and never used
// again), and after an out-of-order refusal, the list is settled before
// anything more goes: one step reads the store's mark and puts a fresh one
// (a fence) in its place, keeping the mark of the last chunk carried out.
// That mark tells which chunks went through, and the fence keeps a copy
// still on its way from passing later. A store that lost its data, or a
// first run, restarts the chain from what the store holds: copies at worst,
// never a loss.
//
// Two ways to use it:
// - Add and Send until Stored: what the store refused or did not answer is
//   held and sent again, in its order (the queue link, the alarm engine).
// - Batches (a field driver): BeginBatch, Add, EndBatch. What the store did
//   not take is handed back, never sent again: the driver's tags send the
//   values anew. A batch whose outcome is unknown (no answer) is held until
//   Settle finds out, and no new batch starts before that.

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <vector>

class CHiredis;

class ListPusher {
public:
    // Lua unpacks at most about 8000 values; a chunk also stays small in bytes.
    static constexpr size_t kChunkValues = 1000;
    static constexpr size_t kChunkBytes = 1 << 20;

    enum class Result {
        Stored,  // every record handed over is stored
        Refused, // the store answered and did not take everything
        NoAnswer // the connection failed or timed out (it has been closed)
    };
    // stored[i]: whether the batch's i-th record is stored.
    using Outcome = std::function<void(const std::vector<bool>& stored)>;

    // producer: stable over restarts, distinct between producers that push
    // into the same lists at the same time.
    explicit ListPusher(std::string producer);
    ListPusher(const ListPusher&) = delete;
    ListPusher& operator=(const ListPusher&) = delete;

    static std::string MarkKey(const std::string& list, const std::string& producer);
    const std::string& Producer() const { return m_strProducer; }

    // Queues value behind everything queued for list.
    void Add(const std::string& list, std::string value);
    // Sends what is held. Stored: nothing is held any more. Refused: the
    // rest is held (Refusal() tells why). NoAnswer: the connection has been
    // closed; what was sent is settled on the next connection.
    Result Send(CHiredis& redis);
    // Records held (not known to be stored).
    size_t Held() const;
    // The store's first refusal in the last Send, EndBatch or Settle ("" when
    // there was none).
    const std::string& Refusal() const { return m_strRefusal; }

    // False while a batch is held (its outcome unknown) or one is open.
    bool BeginBatch();
    bool InBatch() const { return m_bInBatch; }
    // Records added to the open batch.
    size_t BatchSize() const { return m_nBatchSize; }
    // Sends the batch on redis (null: no connection, nothing is sent).
    // Stored or Refused: outcome has been called, what was not stored is
    // dropped. NoAnswer: the batch is held, and outcome is called by the
    // Settle that finds out.
    Result EndBatch(CHiredis* redis, Outcome outcome);
    // Finds out what the store kept of a held batch, sending nothing new.
    // True when no batch is held (any more).
    bool Settle(CHiredis& redis);
    bool HoldsBatch() const { return m_bHolding; }
    // The held batch's records no longer have a place to go back to; they
    // are still settled before anything new goes.
    void ForgetOutcome() { m_heldOutcome = nullptr; }

private:
    struct Chunk {
        std::string mark;
        std::vector<std::string> values;
        std::vector<size_t> batchPos;
        size_t bytes = 0;
        // Sent at least once: a copy may still reach the store, so the chunk
        // never changes.
        bool sent = false;
    };
    struct Chain {
        std::string list;
        std::string markKey;
        // The mark the store holds as far as is known, the one the next
        // chunk names as its predecessor.
        std::string token;
        // token is known: false at first use, after a chunk went without an
        // answer and after an unexplained out-of-order refusal.
        bool settled = false;
        // The last chunk sent was refused: the next attempt sends only the
        // first chunk.
        bool refused = false;
        std::deque<Chunk> chunks;
    };
    enum class Step { Done, Answered, NoAnswer };

    Chain& ChainOf(const std::string& list);
    std::string NewMark();
    void Confirm(Chain& chain, size_t through);
    // Settles every chain that needs it and holds chunks.
    Step SettleChains(CHiredis& redis);
    // One pipeline of the chunks of settled chains; again: a chain can go on
    // at once (an out-of-order refusal to settle, a refusal that ended).
    Step SendChunks(CHiredis& redis, bool& again);
    void NoteRefusal(const std::string& why);
    void FinishBatch(const Outcome& outcome);

    std::string m_strProducer;
    std::string m_strMarkPrefix;
    unsigned long long m_ullMarks = 0;
    std::deque<Chain> m_chains;
    std::string m_strRefusal;
    bool m_bInBatch = false;
    size_t m_nBatchSize = 0;
    bool m_bHolding = false;
    Outcome m_heldOutcome;
};
