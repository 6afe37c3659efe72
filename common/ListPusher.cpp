#include "ListPusher.h"

#include "CHiredis.h"
#include "RedisPipeline.h"

#include <hiredis/hiredis.h>

#include <cstdio>
#include <cstring>
#include <random>

namespace {

// KEYS: list, mark key. ARGV: the mark of the chunk before (the text before
// a blank in the stored mark; "" when there is none), this chunk's mark, the
// values. The mark is written first, so that a store that cannot take
// writes (full, or a mark it may not write) refuses before anything else; a
// refused RPUSH puts the old mark back. A mark key of another type holds
// no mark of this producer's: out of order, so that a settle replaces it.
const char* const kPushScript =
    "local cur = redis.pcall('GET', KEYS[2])\n"
    "if type(cur) == 'table' then\n"
    "  if string.sub(cur.err, 1, 9) ~= 'WRONGTYPE' then return cur end\n"
    "  return redis.error_reply('OUTOFORDER the mark key holds another type')\n"
    "end\n"
    "cur = cur or ''\n"
    "if string.match(cur, '^[^ ]*') ~= ARGV[1] then\n"
    "  return redis.error_reply('OUTOFORDER the list holds chunks not known to this producer')\n"
    "end\n"
    "redis.call('SET', KEYS[2], ARGV[2])\n"
    "local ok, n = pcall(function() return redis.call('RPUSH', KEYS[1], unpack(ARGV, 3)) end)\n"
    "if ok then return n end\n"
    "if cur == '' then redis.call('DEL', KEYS[2]) else redis.call('SET', KEYS[2], cur) end\n"
    "if type(n) == 'table' then return n end\n"
    "return redis.error_reply(tostring(n))\n";

// KEYS: mark key. ARGV: a fresh mark. Returns the stored mark and puts the
// fresh one in its place, followed by a blank and the mark of the last chunk
// carried out, which a later settle still reads. A key of another type
// there is a foreign mark: replaced, it tells of no chunk.
const char* const kSettleScript =
    "local cur = redis.pcall('GET', KEYS[1])\n"
    "if type(cur) == 'table' then\n"
    "  if string.sub(cur.err, 1, 9) ~= 'WRONGTYPE' then return cur end\n"
    "  cur = ''\n"
    "end\n"
    "cur = cur or ''\n"
    "redis.call('SET', KEYS[1], ARGV[1] .. ' ' .. string.match(cur, '[^ ]*$'))\n"
    "return cur\n";

const char* const kOutOfOrder = "OUTOFORDER";

} // namespace

ListPusher::ListPusher(std::string producer) : m_strProducer(std::move(producer))
{
    // Marks differ from those of every earlier run of this producer.
    std::random_device rd;
    char prefix[32];
    snprintf(prefix, sizeof(prefix), "%08x%08x", rd(), rd());
    m_strMarkPrefix = prefix;
}

std::string ListPusher::MarkKey(const std::string& list, const std::string& producer)
{
    return list + ":producer:" + producer;
}

std::string ListPusher::NewMark()
{
    return m_strMarkPrefix + "-" + std::to_string(++m_ullMarks);
}

ListPusher::Chain& ListPusher::ChainOf(const std::string& list)
{
    for (Chain& c : m_chains)
        if (c.list == list)
            return c;
    m_chains.emplace_back();
    Chain& c = m_chains.back();
    c.list = list;
    c.markKey = MarkKey(list, m_strProducer);
    return c;
}

void ListPusher::Add(const std::string& list, std::string value)
{
    Chain& c = ChainOf(list);
    if (c.chunks.empty() || c.chunks.back().sent || c.chunks.back().values.size() >= kChunkValues ||
        c.chunks.back().bytes + value.size() > kChunkBytes) {
        c.chunks.emplace_back();
        c.chunks.back().mark = NewMark();
    }
    Chunk& k = c.chunks.back();
    k.bytes += value.size();
    k.values.push_back(std::move(value));
    k.batchPos.push_back(m_bInBatch ? m_nBatchSize++ : 0);
}

size_t ListPusher::Held() const
{
    size_t n = 0;
    for (const Chain& c : m_chains)
        for (const Chunk& k : c.chunks)
            n += k.values.size();
    return n;
}

void ListPusher::NoteRefusal(const std::string& why)
{
    if (m_strRefusal.empty())
        m_strRefusal = why.empty() ? "refused" : why;
}

void ListPusher::Confirm(Chain& chain, size_t through)
{
    chain.token = chain.chunks[through].mark;
    chain.chunks.erase(chain.chunks.begin(), chain.chunks.begin() + static_cast<long>(through) + 1);
}

ListPusher::Step ListPusher::SettleChains(CHiredis& redis)
{
    std::vector<Chain*> chains;
    std::vector<std::string> fences;
    for (Chain& c : m_chains) {
        if (c.settled || c.chunks.empty())
            continue;
        chains.push_back(&c);
        fences.push_back(NewMark());
    }
    if (chains.empty())
        return Step::Done;
    RedisPipeline pipeline;
    for (size_t i = 0; i < chains.size(); ++i)
        pipeline.Command("EVAL").Arg(kSettleScript).Arg("1").Arg(chains[i]->markKey).Arg(fences[i]);
    const bool all = pipeline.Send(redis.m_pRedisContext);
    for (size_t i = 0; i < pipeline.Replies(); ++i) {
        Chain& c = *chains[i];
        const redisReply* r = pipeline.Reply(i);
        if (r->type != REDIS_REPLY_STRING) {
            NoteRefusal(r->type == REDIS_REPLY_ERROR ? RedisPipeline::Text(r) : "unexpected reply");
            continue;
        }
        // The mark of the last chunk carried out, kept behind any fences.
        const std::string held = RedisPipeline::Text(r);
        const size_t blank = held.rfind(' ');
        const std::string last = blank == std::string::npos ? held : held.substr(blank + 1);
        for (size_t k = 0; k < c.chunks.size() && c.chunks[k].sent; ++k) {
            if (c.chunks[k].mark == last) {
                Confirm(c, k);
                break;
            }
        }
        c.token = fences[i];
        c.settled = true;
    }
    if (all)
        return Step::Answered;
    redis.Disconnect();
    return Step::NoAnswer;
}

ListPusher::Step ListPusher::SendChunks(CHiredis& redis, bool& again)
{
    again = false;
    struct Sent {
        size_t chain;
        size_t index;
    };
    std::vector<Sent> sent;
    // Round-robin over the lists, so that each moves on in every pipeline.
    for (size_t k = 0;; ++k) {
        bool any = false;
        for (size_t i = 0; i < m_chains.size(); ++i) {
            const Chain& c = m_chains[i];
            if (!c.settled || k >= c.chunks.size() || (c.refused && k > 0))
                continue;
            sent.push_back({i, k});
            any = true;
        }
        if (!any)
            break;
    }
    if (sent.empty())
        return Step::Done;
    RedisPipeline pipeline;
    for (const Sent& s : sent) {
        Chain& c = m_chains[s.chain];
        Chunk& k = c.chunks[s.index];
        const std::string& prev = s.index == 0 ? c.token : c.chunks[s.index - 1].mark;
        pipeline.Command("EVAL").Arg(kPushScript).Arg("2").Arg(c.list).Arg(c.markKey).Arg(prev).Arg(k.mark);
        for (const std::string& v : k.values)
            pipeline.Arg(v);
        k.sent = true;
    }
    const bool all = pipeline.Send(redis.m_pRedisContext);

    // What each list's replies tell, in their order.
    struct Tally {
        long lastStored = -1;
        bool refusedHere = false; // a refusal not followed by a stored chunk
        bool unexplained = false; // out of order with no refusal before it
        bool unanswered = false;
        bool wasRefused = false;
        bool touched = false;
    };
    std::vector<Tally> tallies(m_chains.size());
    for (size_t i = 0; i < m_chains.size(); ++i)
        tallies[i].wasRefused = m_chains[i].refused;
    for (size_t i = 0; i < sent.size(); ++i) {
        Tally& t = tallies[sent[i].chain];
        t.touched = true;
        if (i >= pipeline.Replies()) {
            t.unanswered = true;
            continue;
        }
        const redisReply* r = pipeline.Reply(i);
        if (r->type == REDIS_REPLY_INTEGER) {
            // A chunk carried out: every chunk before it was too.
            t.lastStored = static_cast<long>(sent[i].index);
            t.refusedHere = false;
            t.unexplained = false;
        } else if (r->type == REDIS_REPLY_ERROR &&
                   RedisPipeline::Text(r).compare(0, strlen(kOutOfOrder), kOutOfOrder) == 0) {
            // Behind a refused chunk this is expected; otherwise the store
            // holds another mark than the one known here.
            if (!t.refusedHere)
                t.unexplained = true;
        } else {
            t.refusedHere = true;
            NoteRefusal(r->type == REDIS_REPLY_ERROR ? RedisPipeline::Text(r) : "unexpected reply");
        }
    }
    for (size_t i = 0; i < m_chains.size(); ++i) {
        Chain& c = m_chains[i];
        const Tally& t = tallies[i];
        if (!t.touched)
            continue;
        if (t.lastStored >= 0)
            Confirm(c, static_cast<size_t>(t.lastStored));
        if (t.unanswered || t.unexplained)
            c.settled = false;
        c.refused = t.refusedHere;
        if (c.chunks.empty())
            continue;
        // Settle and send again at once, or send the rest behind a first
        // chunk that a refusing list took.
        if ((t.unexplained && !t.unanswered) || (t.wasRefused && !c.refused && t.lastStored >= 0))
            again = true;
    }
    if (all)
        return Step::Answered;
    redis.Disconnect();
    return Step::NoAnswer;
}

ListPusher::Result ListPusher::Send(CHiredis& redis)
{
    m_strRefusal.clear();
    for (int round = 0; round < 3; ++round) {
        if (!redis.IsHealthy()) {
            NoteRefusal("no connection");
            return Result::NoAnswer;
        }
        if (SettleChains(redis) == Step::NoAnswer)
            return Result::NoAnswer;
        bool again = false;
        if (SendChunks(redis, again) == Step::NoAnswer)
            return Result::NoAnswer;
        if (Held() == 0)
            return Result::Stored;
        if (!again)
            break;
    }
    return Result::Refused;
}

bool ListPusher::BeginBatch()
{
    if (m_bHolding || m_bInBatch)
        return false;
    m_bInBatch = true;
    m_nBatchSize = 0;
    return true;
}

void ListPusher::FinishBatch(const Outcome& outcome)
{
    std::vector<bool> stored(m_nBatchSize, true);
    for (Chain& c : m_chains) {
        for (const Chunk& k : c.chunks)
            for (size_t pos : k.batchPos)
                if (pos < stored.size())
                    stored[pos] = false;
        c.chunks.clear();
    }
    m_bHolding = false;
    m_heldOutcome = nullptr;
    if (outcome)
        outcome(stored);
}

ListPusher::Result ListPusher::EndBatch(CHiredis* redis, Outcome outcome)
{
    m_bInBatch = false;
    m_strRefusal.clear();
    Result r = Result::Stored;
    if (Held() > 0) {
        if (redis == nullptr || !redis->IsHealthy()) {
            // Nothing went out: all of it comes back.
            NoteRefusal("no connection");
            r = Result::Refused;
        } else {
            r = Send(*redis);
        }
    }
    if (r == Result::NoAnswer) {
        m_bHolding = true;
        m_heldOutcome = std::move(outcome);
        return r;
    }
    FinishBatch(outcome);
    return r;
}

bool ListPusher::Settle(CHiredis& redis)
{
    if (!m_bHolding)
        return true;
    m_strRefusal.clear();
    if (!redis.IsHealthy()) {
        NoteRefusal("no connection");
        return false;
    }
    if (SettleChains(redis) == Step::NoAnswer)
        return false;
    for (const Chain& c : m_chains)
        if (!c.settled && !c.chunks.empty())
            return false; // the store refused to tell
    // Known now; the fences keep what did not pass from passing later.
    Outcome outcome = std::move(m_heldOutcome);
    FinishBatch(outcome);
    return true;
}
