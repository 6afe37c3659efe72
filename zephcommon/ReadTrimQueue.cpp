#include "ReadTrimQueue.h"

#include "CHiredis.h"
#include "ZephConnections.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <cstring>

ReadTrimQueue::ReadTrimQueue(std::string host, int port, std::string key, int batchSize)
    : m_strHost(std::move(host)), m_nPort(port), m_strKey(std::move(key)),
      m_nBatchSize(batchSize)
{
    // The hold is reported once a minute, not at every retry.
    m_holdPace = FailurePace(10, 1000, 60000);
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
    return std::max(m_connectPace.PauseMs(), m_readPace.PauseMs());
}

void ReadTrimQueue::Drop()
{
    delete m_pRedis;
    m_pRedis = nullptr;
}

bool ReadTrimQueue::Trim(size_t count)
{
    if (m_pRedis->TrimHeadMessages(m_strKey.c_str(), static_cast<int>(count)))
        return true;
    // A refusal (read-only store, full disk, ACL) keeps the connection; a
    // broken one is made afresh.
    if (!m_pRedis->IsHealthy())
        Drop();
    return false;
}

void ReadTrimQueue::LogHold(const std::string& why)
{
    if (m_holdPace.Failed())
        ZephLog("FATAL: Failed LTRIM of " + m_strKey + " (" + why + ")! Holding [" +
                std::to_string(m_vecHeld.size()) +
                "] handled elements; nothing more is read until they are trimmed" +
                m_holdPace.CountText());
}

ReadTrimQueue::Result ReadTrimQueue::ResolveHold()
{
    if (!EnsureConnection()) {
        LogHold("no connection");
        return Result::Held;
    }
    std::vector<std::string> head;
    if (!m_pRedis->ReadHeadMessages(m_strKey.c_str(), static_cast<int>(m_vecHeld.size()), head)) {
        if (!m_pRedis->IsHealthy())
            Drop();
        LogHold("head unreadable");
        return Result::Held;
    }
    if (head != m_vecHeld) {
        // The head no longer starts with the batch: the trim reached the
        // store before its reply was lost, or the store lost the list.
        // Trimming now would cut records never handed over.
        ZephLog("The held batch of " + m_strKey +
                " is no longer at the head; it is released without a trim");
    } else if (!Trim(m_vecHeld.size())) {
        LogHold("refused again");
        return Result::Held;
    } else {
        ZephLog("Trimmed the held batch of " + m_strKey + m_holdPace.CountText());
    }
    m_vecHeld.clear();
    m_holdPace.Succeeded();
    return Result::Handled;
}

ReadTrimQueue::Result ReadTrimQueue::Cycle(const Handler& handle)
{
    m_nLastBatch = 0;
    // A cycle that ends a hold reads nothing more.
    if (!m_vecHeld.empty())
        return ResolveHold();
    if (!EnsureConnection())
        return Result::ReadFailed;
    std::vector<std::string> batch;
    if (!m_pRedis->ReadHeadMessages(m_strKey.c_str(), m_nBatchSize, batch)) {
        if (m_readPace.Failed())
            ZephLog("FATAL: Failed LPOP!" + m_readPace.CountText());
        Drop();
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
    // Same connection as the read and this process is the only consumer:
    // the head still holds exactly the batch.
    if (m_pRedis != nullptr && Trim(batch.size()))
        return Result::Handled;
    m_vecHeld = std::move(batch);
    LogHold("refused");
    return Result::Held;
}

bool PipelinedPush(CHiredis& redis, std::vector<ListPush>& pushes, std::string* refusal)
{
    if (refusal != nullptr)
        refusal->clear();
    if (pushes.empty())
        return true;
    if (!redis.IsHealthy())
        return false;
    redisContext* ctx = redis.m_pRedisContext;
    size_t appended = 0;
    for (const ListPush& p : pushes) {
        // Argument vectors: binary-safe, and no format text to parse per push.
        const char* argv[3] = {"RPUSH", p.list, p.value->data()};
        const size_t lens[3] = {5, strlen(p.list), p.value->size()};
        if (redisAppendCommandArgv(ctx, 3, argv, lens) != REDIS_OK)
            break;
        ++appended;
    }
    // Every reply is read: the store carries out each push of a pipeline on
    // its own, so a refused one says nothing of the pushes after it.
    std::vector<bool> carried;
    std::string why;
    redis.ReadPipelineReplies(appended, carried, &why);
    if (!why.empty()) {
        if (refusal != nullptr)
            *refusal = why;
        else
            ZephLog("RPUSH refused: " + why);
    }
    // What is left is sent again in its order. A list that refused a push
    // refuses the later ones of the round trip too in practice (a key of
    // another type, an access rule, a full or read-only store), so each list
    // keeps its order.
    size_t kept = 0;
    for (size_t i = 0; i < pushes.size(); ++i)
        if (i >= carried.size() || !carried[i])
            pushes[kept++] = pushes[i];
    pushes.resize(kept);
    return pushes.empty();
}
