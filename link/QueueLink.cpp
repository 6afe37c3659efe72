#include "QueueLink.h"

#include "CHiredis.h"
#include "CLog.h"
#include "Utils.h"

#include <arpa/inet.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

namespace {

const char* const kSourceList = "thedata";
// Order of the pushes of one record; the alarm engine and the history logger
// each read their own list.
const char* const kZephLists[3] = {"thedata", "pgsinkq", "alarmq"};

struct ReplyFree {
    void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

void LogLine(const std::string& text)
{
    if (m_pLog) {
        std::string s = text;
        m_pLog->Log(s);
    }
}

} // namespace

QueueLink::QueueLink(const std::string& masterIp, int masterPort, const std::string& zephHost,
                     int zephPort)
    : m_strGWIPAddress(masterIp), m_nMasterPort(masterPort), m_strZephHost(zephHost),
      m_nZephPort(zephPort), m_pGwRedis(nullptr), m_pZephRedis(nullptr), m_bStop(false),
      m_nRetryPauseMs(1000), m_nLastBatch(0)
{
}

QueueLink::~QueueLink()
{
    delete m_pGwRedis;
    delete m_pZephRedis;
}

bool QueueLink::IsValidMasterAddress(const std::string& ip)
{
    // ValidateIPAddress skips empty parts ("1..2.3.4" passes it); the address
    // also goes to the resolver, so it must be a plain dotted quad as well.
    in_addr addr;
    return ValidateIPAddress(ip, true) && inet_pton(AF_INET, ip.c_str(), &addr) == 1;
}

std::string QueueLink::LogName(const std::string& ip)
{
    std::vector<std::string> parts;
    Tokenize(ip, parts, '.', true, false, false);
    return "link" + (parts.size() >= 4 ? parts[3] : std::string());
}

CHiredis* QueueLink::ConnectToRedisDb(const char* ip, int port)
{
    CHiredis* db = new CHiredis;
    if (!db->Connect(ip, port)) {
        std::stringstream s;
        s << "FATAL: Unable to connect to redis db at " << ip << ":" << port << "!";
        if (m_pLog)
            m_pLog->Log(s);
        delete db;
        return nullptr;
    }
    return db;
}

void QueueLink::Pause(int ms)
{
    // Short slices so Stop() is seen promptly.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!m_bStop.load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 10)));
}

size_t QueueLink::Push(const redisReply* batch, size_t first, bool oneRecord)
{
    const size_t count = batch->elements;
    if (m_pZephRedis == nullptr) {
        m_pZephRedis = ConnectToRedisDb(m_strZephHost.c_str(), m_nZephPort);
        if (m_pZephRedis == nullptr)
            return first;
    }
    redisContext* ctx = m_pZephRedis->m_pRedisContext;

    // One pipeline for the whole batch: three pushes per record, in record
    // order, then the replies in the same order.
    struct Sent {
        size_t index;
        int commands;
    };
    std::vector<Sent> sent;
    sent.reserve(count - first);
    bool ok = true;
    for (size_t i = first; i < count && ok; ++i) {
        const redisReply* e = batch->element[i];
        if (e == nullptr || e->len == 0)
            continue; // empty elements are not records
        if (oneRecord && !sent.empty())
            break;
        Sent s{i, 0};
        for (const char* list : kZephLists) {
            // Argument vectors: no format string to parse per command.
            const char* argv[3] = {"RPUSH", list, e->str};
            const size_t lens[3] = {5, strlen(list), static_cast<size_t>(e->len)};
            if (redisAppendCommandArgv(ctx, 3, argv, lens) != REDIS_OK) {
                ok = false;
                break;
            }
            ++s.commands;
        }
        sent.push_back(s);
    }

    // A record counts as pushed only when all three of its replies are
    // integers and every record before it was pushed: an error reply (the
    // store still loading, out of memory) stored nothing.
    size_t done = first;
    for (const Sent& s : sent) {
        bool recordOk = s.commands == 3;
        for (int k = 0; k < s.commands; ++k) {
            void* raw = nullptr;
            if (redisGetReply(ctx, &raw) != REDIS_OK || raw == nullptr) {
                recordOk = false;
            } else if (static_cast<redisReply*>(raw)->type != REDIS_REPLY_INTEGER) {
                recordOk = false;
            }
            if (raw)
                freeReplyObject(raw);
        }
        if (!recordOk)
            ok = false;
        if (ok)
            done = s.index + 1;
    }
    if (ok) {
        if (!oneRecord || sent.empty())
            return count;
        // Past the record and any empty elements after it.
        size_t next = sent.back().index + 1;
        while (next < count && (batch->element[next] == nullptr || batch->element[next]->len == 0))
            ++next;
        return next;
    }

    LogLine("FATAL: Unable to RPUSH to ZephRedis Db!");
    delete m_pZephRedis;
    m_pZephRedis = nullptr;
    return done;
}

bool QueueLink::Trim(size_t count)
{
    // Records are only ever appended at the tail by the producers, so the
    // first `count` elements are still the ones read, on this same
    // connection: a restarted master would have closed it.
    const bool ok =
        m_pGwRedis != nullptr && m_pGwRedis->TrimHeadMessages(kSourceList, static_cast<int>(count));
    if (!ok) {
        // The records are in the zeph store; reading them again next cycle
        // duplicates them, which is better than guessing.
        LogLine("FATAL: Failed LTRIM!");
        delete m_pGwRedis;
        m_pGwRedis = nullptr;
    }
    return ok;
}

bool QueueLink::PopPush()
{
    m_nLastBatch = 0;
    if (m_pGwRedis == nullptr) {
        m_pGwRedis = ConnectToRedisDb(m_strGWIPAddress.c_str(), m_nMasterPort);
        if (m_pGwRedis == nullptr) {
            Pause(m_nRetryPauseMs);
            return false;
        }
    }

    // The raw reply, not CHiredis::ReadHeadMessages: pushing straight from it
    // saves copying every record of the batch (measured faster).
    ReplyPtr batch;
    if (m_pGwRedis->IsHealthy())
        batch.reset(static_cast<redisReply*>(redisCommand(m_pGwRedis->m_pRedisContext, "LRANGE %s 0 %d",
                                                          kSourceList, kBatchSize - 1)));
    if (!batch || batch->type != REDIS_REPLY_ARRAY) {
        LogLine("FATAL: Failed LPOP!");
        delete m_pGwRedis;
        m_pGwRedis = nullptr;
        return false;
    }
    const size_t count = batch->elements;
    if (count == 0)
        return true;

    {
        std::stringstream s;
        s << "Got [" << count << "] elements";
        if (m_pLog)
            m_pLog->Log(s);
    }

    // The whole batch goes in one pipeline; after a failure the stuck record
    // is retried alone (so a retry repeats one record, not the batch) and
    // the pipeline resumes once it is through.
    size_t done = 0;
    bool oneRecord = false;
    for (;;) {
        const size_t before = done;
        done = Push(batch.get(), done, oneRecord);
        if (done >= count)
            break;
        if (oneRecord && done > before) {
            oneRecord = false;
            continue;
        }
        oneRecord = true;
        if (m_bStop.load())
            return false; // nothing trimmed: the batch is still on the master
        LogLine("FATAL: Failed to Push! Will keep retrying...");
        Pause(m_nRetryPauseMs);
    }
    m_nLastBatch = static_cast<int>(count);
    return Trim(count);
}

void QueueLink::Run()
{
    while (!m_bStop.load()) {
        PopPush();
        // A full batch means a backlog: drain it without pausing.
        if (m_nLastBatch < kBatchSize)
            Pause(10);
    }
}
