#include "ReadTrimQueue.h"

#include "CHiredis.h"
#include "RedisPipeline.h"
#include "ZephConnections.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <cstdio>
#include <random>

namespace {

// A single reply's error text, or what was expected and not seen.
std::string ErrorText(const redisReply* r, const char* otherwise)
{
    return r->type == REDIS_REPLY_ERROR ? RedisPipeline::Text(r) : std::string(otherwise);
}

// The mark's writes are scripts flagged allow-oom: a store at its memory
// limit refuses a plain SET (and every command of a MULTI), yet the consumer
// is what makes room there. Each write replaces a mark of the same size.
const char* const kMarkScript = "#!lua flags=allow-oom\n"
                                "return redis.call('SET', KEYS[1], ARGV[1])\n";

// KEYS: the list, its mark. ARGV: the batch size, the read mark, the trim
// mark. 1: trimmed (now, or by an earlier call whose answer was lost);
// 0: the read mark is gone (data lost or replaced), nothing trimmed; an
// error: nothing changed. The mark is written before the trim and put back
// if the trim is refused, so the mark never tells of a trim not made.
const char* const kTrimScript = "#!lua flags=allow-oom\n"
                                "local mark = redis.call('GET', KEYS[2])\n"
                                "if mark == ARGV[3] then return 1 end\n"
                                "if mark ~= ARGV[2] then return 0 end\n"
                                "redis.call('SET', KEYS[2], ARGV[3])\n"
                                "local r = redis.pcall('LTRIM', KEYS[1], ARGV[1], -1)\n"
                                "if type(r) == 'table' and r.err then\n"
                                "  redis.call('SET', KEYS[2], ARGV[2])\n"
                                "  return r\n"
                                "end\n"
                                "return 1\n";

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
}

std::string ReadTrimQueue::NewMark(const char* step)
{
    return m_strMarkPrefix + "-" + std::to_string(++m_ullMarks) + step;
}

bool ReadTrimQueue::MarkRead(std::string& why)
{
    m_strReadMark = NewMark("r");
    RedisPipeline p;
    p.Command("EVAL").Arg(kMarkScript).Arg("1").Arg(m_strMarkKey).Arg(m_strReadMark);
    if (!p.Send(m_pRedis->m_pRedisContext)) {
        why = "no answer";
        Drop();
        return false;
    }
    const redisReply* r = p.Reply(0);
    if (r->type != REDIS_REPLY_STATUS || RedisPipeline::Text(r) != "OK") {
        why = ErrorText(r, "unexpected reply");
        return false;
    }
    return true;
}

ReadTrimQueue::Settled ReadTrimQueue::Settle(std::string& why)
{
    // One script checks the mark and trims: asked again after a lost
    // answer, it tells what the first one did and trims nothing twice.
    const std::string held = std::to_string(m_nHeld);
    RedisPipeline p;
    p.Command("EVAL").Arg(kTrimScript).Arg("2").Arg(m_strKey).Arg(m_strMarkKey).Arg(held).Arg(m_strReadMark).Arg(
        m_strTrimMark);
    if (!p.Send(m_pRedis->m_pRedisContext)) {
        // Maybe carried out: the next attempt asks the store.
        why = "no answer";
        Drop();
        return Settled::Failed;
    }
    const redisReply* r = p.Reply(0);
    if (r->type == REDIS_REPLY_INTEGER)
        return r->integer == 1 ? Settled::Trimmed : Settled::Released;
    why = ErrorText(r, "unexpected reply");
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
    // Trimmed on the connection that read and marked the batch; if it broke
    // meanwhile, the next cycle asks the store on a new one.
    return SettleHold();
}
