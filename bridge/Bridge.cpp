#include "Bridge.h"

#include "CHiredis.h"
#include "CLog.h"
#include "Utils.h"

#include <hiredis/hiredis.h>
#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <sys/time.h>
#include <thread>
#include <vector>

namespace {

const char* const kDataQueue = "thedata";
// Pushes per pipelined round trip: enough to keep up with a fast publisher,
// few enough to bound what one failed round trip puts back in the queue.
const size_t kFlushChunk = 1000;

void LogText(const std::string& text)
{
    if (m_pLog) {
        std::string s = text;
        m_pLog->Log(s);
    }
}

void LogStream(std::stringstream& s)
{
    if (m_pLog)
        m_pLog->Log(s);
}

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A topic made from an identity must name exactly one topic: a wildcard
// would subscribe the bridge to other clients' traffic, and text the broker
// rejects would make every connection fail.
bool IsUsableTopic(const std::string& topic)
{
    return topic.find_first_of("+#") == std::string::npos && topic.size() <= 65535 &&
           mosquitto_validate_utf8(topic.data(), static_cast<int>(topic.size())) == MOSQ_ERR_SUCCESS;
}

} // namespace

Bridge::Bridge(const std::string& pskFile, const std::string& brokerHost, int brokerPort,
               const std::string& dataHost, int dataPort, size_t maxPending)
    : m_strPskFile(pskFile), m_strBrokerHost(brokerHost), m_nBrokerPort(brokerPort),
      m_strDataHost(dataHost), m_nDataPort(dataPort), m_nMaxPending(maxPending ? maxPending : 1),
      m_pHiredis(nullptr), m_nDropped(0), m_nDroppedLogged(0), m_bStop(false), m_client("MQTTHandler")
{
    m_client.SetConnectTimeoutMs(kSubscribeWaitMs);
}

Bridge::~Bridge()
{
    m_client.Stop();
    std::lock_guard<std::mutex> lk(m_mutex);
    delete m_pHiredis;
    m_pHiredis = nullptr;
}

void Bridge::ReadPskFile()
{
    std::vector<std::string> lines;
    if (!ReadFileIntoVector(m_strPskFile.c_str(), lines, '#', true))
        return;
    for (const std::string& line : lines) {
        std::vector<std::string> parts;
        Tokenize(line, parts, ':', true, false, false);
        if (parts.size() < 2)
            continue;
        if (parts[0].find("_mgw_bridge_0") != std::string::npos) {
            // Joining a second entry to the first would make an identity the
            // broker knows nothing of: the first one counts.
            if (m_strClientId.empty()) {
                m_strClientId = parts[0];
                m_strPSK = parts[1];
            } else {
                LogText("Ignoring a second bridge identity: " + parts[0]);
            }
            continue;
        }
        if (line.find("_0:") != std::string::npos)
            continue; // agents and bridges send no realtime records
        std::string topic = parts[0] + "_r";
        if (!IsUsableTopic(topic)) {
            LogText("Refusing realtime topic of identity " + parts[0] +
                    ": it holds an MQTT wildcard or is not valid UTF-8");
            continue;
        }
        m_vecTopicsToMonitor.push_back(topic);
        LogText("Realtime Topic: " + topic);
    }
}

bool Bridge::MQTTInit()
{
    ReadPskFile();
    if (m_strClientId.empty()) {
        LogText("<MAC>_mgw_bridge_0 clientid is missing from configuration! Qutting...");
        return false;
    }
    if (m_strPSK.empty()) {
        LogText("PSK for <MAC>_mgw_bridge_0 clientid is missing from configuration! Qutting...");
        return false;
    }
    if (m_vecTopicsToMonitor.empty()) {
        LogText("No drivers are generating realtime! So, no bridging is needed! Qutting...");
        return false;
    }
    m_client.SetSubscriptions(m_vecTopicsToMonitor);
    m_client.SetMessageHandler([this](const mosquitto_message& msg) { OnMessage(msg); });
    return m_client.Init(m_strClientId, m_strPSK);
}

void Bridge::OnMessage(const mosquitto_message& msg)
{
    std::string payload;
    if (msg.payload != nullptr && msg.payloadlen > 0)
        payload.assign(static_cast<const char*>(msg.payload), static_cast<size_t>(msg.payloadlen));

    // Queued only: the network thread must keep reading the broker's stream
    // however slow the data store is; the main thread pushes.
    bool wake;
    {
        std::lock_guard<std::mutex> lk(m_mutex);
        wake = m_pending.empty();
        EnqueueLocked(std::move(payload));
    }
    if (wake)
        m_cvPending.notify_one();
}

void Bridge::EnqueueLocked(std::string&& payload)
{
    // At the bound the oldest payload goes: realtime values age fastest.
    if (m_pending.size() >= m_nMaxPending) {
        m_pending.pop_front();
        ++m_nDropped;
    }
    m_pending.push_back(std::move(payload));
}

void Bridge::DropConnectionLocked(const std::string& why)
{
    StoreFailed(std::string("DataSource: Unable to log the data to Data Sink Queue ") + kDataQueue +
                (why.empty() ? "" : " (" + why + ")"));
    delete m_pHiredis;
    m_pHiredis = nullptr;
}

void Bridge::StoreFailed(const std::string& line)
{
    if (m_storePace.Failed())
        LogText(line + m_storePace.CountText());
}

void Bridge::StoreWorks()
{
    if (m_storePace.Count() > 0)
        LogText(std::string("DataSource: Storing to ") + kDataQueue + " again" + m_storePace.CountText());
    m_storePace.Succeeded();
}

size_t Bridge::PendingCount()
{
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_pending.size();
}

uint64_t Bridge::DroppedCount()
{
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_nDropped;
}

void Bridge::Pause(int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!m_bStop.load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 10)));
}

bool Bridge::ConnectDataQueue()
{
    // Connected outside the lock, installed under it: the network thread
    // never sees a half-made connection and is not held up by the connect.
    CHiredis* db = new CHiredis;
    // A store that accepts but never answers must not hold the main thread
    // for good: the push fails, the connection is made afresh and the
    // payloads wait in the queue meanwhile.
    db->SetTimeouts(CHiredis::kLocalConnectTimeoutMs, kDataTimeoutSecs * 1000);
    db->SetPrintConnectError(false);
    if (!db->Connect(m_strDataHost.c_str(), m_nDataPort)) {
        StoreFailed("FATAL: Unable to connect to redis cmd db on " + m_strDataHost + ":" +
                    std::to_string(m_nDataPort) + "! (" + db->ConnectError() + ")");
        delete db;
        return false;
    }
    std::lock_guard<std::mutex> lk(m_mutex);
    delete m_pHiredis;
    m_pHiredis = db;
    return true;
}

void Bridge::Stop()
{
    m_bStop.store(true);
    m_cvPending.notify_all();
}

void Bridge::WaitForPending(int ms)
{
    std::unique_lock<std::mutex> lk(m_mutex);
    m_cvPending.wait_for(lk, std::chrono::milliseconds(ms),
                         [this] { return m_bStop.load() || !m_pending.empty(); });
}

void Bridge::FlushPending(bool report)
{
    size_t flushed = 0;
    std::vector<std::string> chunk;
    chunk.reserve(kFlushChunk);
    while (!m_bStop.load()) {
        CHiredis* db;
        {
            std::lock_guard<std::mutex> lk(m_mutex);
            if (m_pending.empty() || m_pHiredis == nullptr)
                break;
            if (!m_pHiredis->IsHealthy()) {
                DropConnectionLocked("connection broken");
                break;
            }
            db = m_pHiredis;
            const size_t n = std::min(m_pending.size(), kFlushChunk);
            chunk.clear();
            for (size_t i = 0; i < n; ++i) {
                chunk.push_back(std::move(m_pending.front()));
                m_pending.pop_front();
            }
        }
        // Only this thread replaces or deletes the connection, so it is used
        // here without the lock and the callback keeps queueing meanwhile.
        redisContext* ctx = db->m_pRedisContext;
        size_t appended = 0;
        for (; appended < chunk.size(); ++appended) {
            const std::string& p = chunk[appended];
            if (redisAppendCommand(ctx, "RPUSH %s %b", kDataQueue, p.data(), p.size()) != REDIS_OK)
                break;
        }
        // Only a run of integer replies from the front is known to be stored.
        size_t stored = 0;
        bool ok = appended == chunk.size();
        std::string why;
        for (size_t i = 0; i < appended; ++i) {
            void* raw = nullptr;
            if (redisGetReply(ctx, &raw) != REDIS_OK || raw == nullptr) {
                ok = false;
                if (why.empty())
                    why = ctx->errstr[0] ? ctx->errstr : "no reply";
            } else if (static_cast<redisReply*>(raw)->type != REDIS_REPLY_INTEGER) {
                ok = false;
                const redisReply* r = static_cast<redisReply*>(raw);
                if (why.empty())
                    why = r->type == REDIS_REPLY_ERROR && r->str ? r->str : "unexpected reply";
            } else if (ok) {
                ++stored;
            }
            if (raw)
                freeReplyObject(raw);
            if (!ok && ctx->err)
                break; // a broken context answers nothing more
        }
        flushed += stored;
        if (!ok) {
            std::lock_guard<std::mutex> lk(m_mutex);
            // The unstored rest goes back in front of what came meanwhile,
            // in order; the bound still drops the oldest.
            for (size_t i = chunk.size(); i-- > stored;) {
                m_pending.push_front(std::move(chunk[i]));
            }
            while (m_pending.size() > m_nMaxPending) {
                m_pending.pop_front();
                ++m_nDropped;
            }
            DropConnectionLocked(why);
            break;
        }
        StoreWorks();
    }
    if (flushed > 0 && report) {
        std::stringstream s;
        s << "DataSource: Flushed " << flushed << " pending messages to " << kDataQueue;
        LogStream(s);
    }
}

void Bridge::LogDrops()
{
    uint64_t dropped, fresh;
    size_t pending;
    {
        std::lock_guard<std::mutex> lk(m_mutex);
        dropped = m_nDropped;
        fresh = m_nDropped - m_nDroppedLogged;
        m_nDroppedLogged = m_nDropped;
        pending = m_pending.size();
    }
    if (fresh == 0)
        return;
    std::stringstream s;
    s << "DataSource: Pending queue full (" << pending << "): dropped " << fresh
      << " oldest messages, " << dropped << " in all";
    LogStream(s);
}

void Bridge::Run()
{
    {
        std::stringstream s;
        s << "Connecting to broker:ip = " << m_strBrokerHost << ":" << m_nBrokerPort << "...";
        LogStream(s);
    }
    // The client connects, subscribes and reconnects on its own thread;
    // this loop only keeps the data queue.
    if (!m_client.Start(m_strBrokerHost, m_nBrokerPort))
        LogText("MQTTHandler: Loop Start failed.");
    bool redisUp = false;
    bool pushFailed = false;
    while (!m_bStop.load()) {
        if (!redisUp) {
            // A store that refuses writes accepts the next connection at
            // once: the pause grows while the failures go on.
            if (pushFailed)
                Pause(static_cast<int>(m_storePace.PauseMs()));
            pushFailed = false;
            if (!ConnectDataQueue()) {
                LogDrops();
                Pause(1000);
                continue;
            }
            redisUp = true;
            // What waited while the data queue was down goes first.
            FlushPending(true);
        }
        LogDrops();
        // Forward as payloads come in and watch the data connection; drops
        // are reported once a second.
        const int64_t until = NowMs() + 1000;
        while (!m_bStop.load()) {
            const int64_t left = until - NowMs();
            if (left <= 0)
                break;
            WaitForPending(static_cast<int>(std::min<int64_t>(left, 100)));
            FlushPending(false);
            std::lock_guard<std::mutex> lk(m_mutex);
            if (m_pHiredis == nullptr) {
                redisUp = false;
                pushFailed = true;
                break;
            }
        }
    }
    m_client.Stop();
}
