#include "ReadTrimQueue.h"

#include "CHiredis.h"
#include "ZephConnections.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>

namespace {

struct FreeReply {
    void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, FreeReply>;

// Sends the commands in one round trip and reads a reply for each. False
// when the connection failed before every reply came (a time-out included).
bool RoundTrip(redisContext* ctx, const std::vector<std::vector<std::string>>& commands,
               std::vector<ReplyPtr>& replies)
{
    replies.clear();
    for (const std::vector<std::string>& cmd : commands) {
        std::vector<const char*> argv;
        std::vector<size_t> lens;
        for (const std::string& a : cmd) {
            argv.push_back(a.data());
            lens.push_back(a.size());
        }
        if (redisAppendCommandArgv(ctx, static_cast<int>(argv.size()), argv.data(), lens.data()) !=
            REDIS_OK)
            return false;
    }
    for (size_t i = 0; i < commands.size(); ++i) {
        void* raw = nullptr;
        if (redisGetReply(ctx, &raw) != REDIS_OK || raw == nullptr) {
            if (raw != nullptr)
                freeReplyObject(raw);
            return false;
        }
        replies.emplace_back(static_cast<redisReply*>(raw));
    }
    return true;
}

bool IsOk(const redisReply* r)
{
    return r->type == REDIS_REPLY_STATUS && strcmp(r->str, "OK") == 0;
}

std::string Text(const redisReply* r)
{
    return r->str ? std::string(r->str, r->len) : std::string();
}

// The first error reply's text, or what was expected and not seen.
std::string FirstError(const std::vector<ReplyPtr>& replies, const char* otherwise)
{
    for (const ReplyPtr& r : replies)
        if (r->type == REDIS_REPLY_ERROR)
            return Text(r.get());
    return otherwise;
}

} // namespace

ReadTrimQueue::ReadTrimQueue(std::string host, int port, std::string key, int batchSize)
    : m_strHost(std::move(host)), m_nPort(port), m_strKey(std::move(key)),
      m_strMarkKey(m_strKey + ":consumer"), m_nBatchSize(batchSize)
{
    // The hold is reported once a minute, not at every retry.
    m_holdPace = FailurePace(10, 1000, 60000);
    // Marks differ from those of every earlier run of this consumer.
    std::random_device rd;
    char prefix[32];
    snprintf(prefix, sizeof(prefix), "%08x%08x", rd(), rd());
    m_strMarkPrefix = prefix;
}

ReadTrimQueue::~ReadTrimQueue()
{
    Drop();
}

bool ReadTrimQueue::EnsureConnection()
{
    if (m_pRedis == nullptr)
        m_pRedis = ConnectToRedisDb(m_strHost.c_str(), m_nPort, &m_connectPace);
    return m_pRedis != nullptr;
}

unsigned ReadTrimQueue::RetryPauseMs() const
{
    return std::max({m_connectPace.PauseMs(), m_readPace.PauseMs(), m_holdPace.PauseMs()});
}

void ReadTrimQueue::Drop()
{
    delete m_pRedis;
    m_pRedis = nullptr;
    m_bWatching = false;
}

std::string ReadTrimQueue::NewMark(const char* step)
{
    return m_strMarkPrefix + "-" + std::to_string(++m_ullMarks) + step;
}

bool ReadTrimQueue::MarkRead(std::string& why)
{
    // A watch left from an earlier batch is ended first: this very write
    // would otherwise spoil the new one.
    m_strReadMark = NewMark("r");
    std::vector<ReplyPtr> replies;
    if (!RoundTrip(m_pRedis->m_pRedisContext,
                   {{"UNWATCH"}, {"SET", m_strMarkKey, m_strReadMark}, {"WATCH", m_strMarkKey}},
                   replies)) {
        why = "no answer";
        Drop();
        return false;
    }
    if (!IsOk(replies[0].get()) || !IsOk(replies[1].get()) || !IsOk(replies[2].get())) {
        why = FirstError(replies, "unexpected reply");
        return false;
    }
    m_bWatching = true;
    return true;
}

ReadTrimQueue::Settled ReadTrimQueue::Settle(std::string& why)
{
    redisContext* ctx = m_pRedis->m_pRedisContext;
    std::vector<ReplyPtr> replies;
    if (!m_bWatching) {
        // A new connection, or an earlier attempt ended the watch: what the
        // store holds decides, watched from here to the trim.
        if (!RoundTrip(ctx, {{"UNWATCH"}, {"WATCH", m_strMarkKey}, {"GET", m_strMarkKey}}, replies)) {
            why = "no answer";
            Drop();
            return Settled::Failed;
        }
        const redisReply* mark = replies[2].get();
        if (mark->type == REDIS_REPLY_ERROR || !IsOk(replies[1].get())) {
            why = FirstError(replies, "unexpected reply");
            return Settled::Failed;
        }
        const std::string held = mark->type == REDIS_REPLY_STRING ? Text(mark) : std::string();
        if (held == m_strTrimMark)
            return Settled::Trimmed; // an earlier trim went through, its answer was lost
        if (held != m_strReadMark) {
            RoundTrip(ctx, {{"UNWATCH"}}, replies);
            return Settled::Released;
        }
        m_bWatching = true;
    }
    // The mark and the trim change together or not at all; a refusal of
    // either (no permission, a read-only or full store) aborts both.
    m_bWatching = false; // EXEC ends the watch whatever it answers
    const bool answered = RoundTrip(ctx,
                                    {{"MULTI"},
                                     {"LTRIM", m_strKey, std::to_string(m_nHeld), "-1"},
                                     {"SET", m_strMarkKey, m_strTrimMark},
                                     {"EXEC"}},
                                    replies);
    if (!answered) {
        // Maybe carried out: the next attempt asks the store.
        why = "no answer";
        Drop();
        return Settled::Failed;
    }
    const redisReply* exec = replies[3].get();
    if (exec->type == REDIS_REPLY_ARRAY)
        return Settled::Trimmed;
    // A nil EXEC: the mark changed since it was watched; the next attempt
    // reads it.
    why = exec->type == REDIS_REPLY_NIL ? "the mark changed meanwhile"
                                        : FirstError(replies, "unexpected reply");
    return Settled::Failed;
}

void ReadTrimQueue::LogHold(const std::string& why)
{
    if (m_holdPace.Failed())
        ZephLog("FATAL: Failed LTRIM of " + m_strKey + " (" + why + ")! Holding [" +
                std::to_string(m_nHeld) +
                "] handled elements; nothing more is read until they are trimmed" +
                m_holdPace.CountText());
}

ReadTrimQueue::Result ReadTrimQueue::SettleHold()
{
    std::string why = "no connection";
    const Settled s = EnsureConnection() ? Settle(why) : Settled::Failed;
    if (s == Settled::Failed) {
        LogHold(why);
        return Result::Held;
    }
    if (s == Settled::Released)
        ZephLog("The store no longer holds " + m_strKey +
                " as it was read (its data was lost or replaced): the handled batch is "
                "released without a trim");
    else if (m_holdPace.Count() > 0)
        ZephLog("Trimmed the held batch of " + m_strKey + m_holdPace.CountText());
    m_nHeld = 0;
    m_holdPace.Succeeded();
    return Result::Handled;
}

ReadTrimQueue::Result ReadTrimQueue::Cycle(const Handler& handle)
{
    m_nLastBatch = 0;
    // A cycle that settles a hold reads nothing more.
    if (m_nHeld > 0)
        return SettleHold();
    if (!EnsureConnection())
        return Result::ReadFailed;
    std::vector<std::string> batch;
    std::string why;
    bool read = m_pRedis->ReadHeadMessages(m_strKey.c_str(), m_nBatchSize, batch);
    if (!read)
        Drop();
    else if (!batch.empty())
        read = MarkRead(why);
    if (!read) {
        if (m_readPace.Failed())
            ZephLog("FATAL: Failed LPOP!" + (why.empty() ? std::string() : " (" + why + ")") +
                    m_readPace.CountText());
        return Result::ReadFailed;
    }
    if (m_readPace.Count() > 0) {
        ZephLog("Reading " + m_strKey + " again" + m_readPace.CountText());
        m_readPace.Succeeded();
    }
    if (batch.empty())
        return Result::Empty;
    ZephLog("Got [" + std::to_string(batch.size()) + "] elements");
    m_nLastBatch = batch.size();
    if (!handle(batch))
        return Result::Stopped;
    m_nHeld = batch.size();
    m_strTrimMark = NewMark("t");
    // Trimmed on the connection that read and watched the mark; if it broke
    // meanwhile, the next cycle asks the store on a new one.
    return SettleHold();
}
