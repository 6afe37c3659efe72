#include "QueueLink.h"

#include "CHiredis.h"
#include "Utils.h"
#include "ZephConnections.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

const char* const kSourceList = "thedata";
// Order of the pushes of one record; the alarm engine and the history logger
// each read their own list.
const char* const kZephLists[3] = {"thedata", "pgsinkq", "alarmq"};

} // namespace

QueueLink::QueueLink(const std::string& masterIp, int masterPort, const std::string& zephHost,
                     int zephPort)
    : m_source(masterIp, masterPort, kSourceList, kBatchSize),
      // One chain per master: several links push into the same lists.
      m_pusher("link-" + masterIp + ":" + std::to_string(masterPort)), m_strZephHost(zephHost),
      m_nZephPort(zephPort), m_pZephRedis(nullptr), m_bStop(false), m_nRetryPauseMs(1000),
      m_nLastBatch(0)
{
}

QueueLink::~QueueLink()
{
    delete m_pZephRedis;
}

bool QueueLink::IsValidMasterAddress(const std::string& ip)
{
    // The address also goes to the resolver, so it must be a plain dotted
    // quad as inet_pton reads it (no leading zeros taken as octal).
    in_addr addr;
    return ValidateIPAddress(ip, true) && inet_pton(AF_INET, ip.c_str(), &addr) == 1;
}

std::string QueueLink::LogName(const std::string& ip)
{
    std::vector<std::string> parts;
    Tokenize(ip, parts, '.', true, false, false);
    return "link" + (parts.size() >= 4 ? parts[3] : std::string());
}

void QueueLink::Pause(int ms)
{
    // Short slices so Stop() is seen promptly.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!m_bStop.load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 10)));
}

bool QueueLink::PushBatch(const std::vector<std::string>& batch)
{
    for (const std::string& e : batch) {
        if (e.empty())
            continue; // empty elements are not records
        for (const char* list : kZephLists)
            m_pusher.Add(list, e);
    }
    // After a failure only what the store did not carry out goes again, in
    // its order; what it answered too late is found out first.
    while (m_pusher.Held() > 0) {
        if (m_pZephRedis == nullptr)
            m_pZephRedis = ConnectToRedisDb(m_strZephHost.c_str(), m_nZephPort, &m_zephConnectPace);
        std::string why;
        if (m_pZephRedis != nullptr) {
            const ListPusher::Result r = m_pusher.Send(*m_pZephRedis);
            if (r == ListPusher::Result::Stored) {
                if (m_pushPace.Count() > 0)
                    ZephLog("Pushing to ZephRedis Db again" + m_pushPace.CountText());
                m_pushPace.Succeeded();
                break;
            }
            why = "FATAL: Unable to RPUSH to ZephRedis Db! (" +
                  (r == ListPusher::Result::NoAnswer ? std::string("no answer in time") : m_pusher.Refusal()) + ")";
            // A refusal is an answer: the connection stays. One that failed
            // or timed out is never used again.
            if (!m_pZephRedis->IsHealthy()) {
                delete m_pZephRedis;
                m_pZephRedis = nullptr;
            }
        }
        if (m_bStop.load())
            return false; // nothing trimmed: the batch is still on the master
        // A store that refuses or is away is one report per failure burst
        // (and one a minute while it lasts), not one per retry.
        if (m_pushPace.Failed()) {
            if (!why.empty())
                ZephLog(why);
            ZephLog("FATAL: Failed to Push! Will keep retrying..." + m_pushPace.CountText());
        }
        Pause(m_nRetryPauseMs);
    }
    return true;
}

bool QueueLink::PopPush()
{
    m_nLastBatch = 0;
    ReadTrimQueue::Result r =
        m_source.Cycle([this](const std::vector<std::string>& batch) { return PushBatch(batch); });
    m_nLastBatch = static_cast<int>(m_source.LastBatchSize());
    switch (r) {
    case ReadTrimQueue::Result::Empty:
    case ReadTrimQueue::Result::Handled:
        return true;
    case ReadTrimQueue::Result::ReadFailed:
    case ReadTrimQueue::Result::Held:
        Pause(m_nRetryPauseMs);
        return false;
    case ReadTrimQueue::Result::Stopped:
        break;
    }
    return false;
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
