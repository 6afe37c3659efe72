#include "CommandStoreHandOver.h"

#include "CHiredis.h"
#include "ToolFiles.h"
#include "Utils.h"

#include <hiredis/hiredis.h>

#include <ostream>
#include <unistd.h>

namespace {

constexpr int kPollMs = 100;
constexpr int kCommandWaitSeconds = 10;
// A receiver that stops answering must not hold the tool for ever.
constexpr int kConnectTimeoutMs = 3000;
constexpr int kCommandTimeoutMs = 5000;

}  // namespace

CommandStoreHandOver::CommandStoreHandOver(std::ostream& out) : m_out(out) {}

CommandStoreHandOver::~CommandStoreHandOver()
{
    Disconnect();
}

bool CommandStoreHandOver::Connect(const std::string& host, int port)
{
    Disconnect();
    m_pending.clear();
    m_pHiredis = new CHiredis;
    m_pHiredis->SetTimeouts(kConnectTimeoutMs, kCommandTimeoutMs);
    if (!m_pHiredis->Connect(host.c_str(), port)) {
        m_out << "FATAL: Unable to connect to redis cmd db on " << host << "!\n";
        Disconnect();
        return false;
    }
    return true;
}

void CommandStoreHandOver::Disconnect()
{
    delete m_pHiredis;
    m_pHiredis = nullptr;
}

bool CommandStoreHandOver::WaitForKeyToVanish(const std::string& key, int seconds)
{
    if (m_pHiredis == nullptr)
        return false;
    long polls = static_cast<long>(seconds) * 1000 / kPollMs;
    for (;;) {
        bool absent = false;
        if (!m_pHiredis->CheckIfKeyExists(key.c_str(), &absent)) {
            m_out << "FATAL: Unable to Check!\n";
            return false;
        }
        if (absent)
            return true;
        usleep(kPollMs * 1000);
        if (polls-- <= 0) {
            m_out << "FATAL: [" << key << "] was not taken within " << seconds << "s\n";
            return false;
        }
    }
}

bool CommandStoreHandOver::SendFile(const std::string& list, const std::string& key,
                                    const std::string& path, int waitSeconds)
{
    std::string content, why;
    if (!ToolFiles::Read(path, content, &why)) {
        m_out << "FATAL: Unable to read [" << path << "]: " << why << "; not sent\n";
        return false;
    }
    return SendContent(list, key, content, waitSeconds);
}

bool CommandStoreHandOver::SendContent(const std::string& list, const std::string& key,
                                       const std::string& content, int waitSeconds)
{
    if (m_pHiredis == nullptr)
        return false;
    if (!m_pHiredis->SetMessage(key.c_str(), content)) {
        m_out << "FATAL: Unable to SetMessage file data to " << key
              << " key into redis DB. Is [redis-server] running?!\n";
        return false;
    }
    if (!m_pHiredis->RPushMessage(list.c_str(), "file_" + key)) {
        m_out << "FATAL: Unable to RPushMessage file data key name to " << list
              << " key into redis DB. Is [redis-server] running?!\n";
        // Nobody will take it: do not leave the file behind in the store.
        m_pHiredis->DeleteMessage(key.c_str());
        return false;
    }
    m_pending.push_back({list, "file_" + key, key});
    if (!WaitForKeyToVanish(key, waitSeconds))
        return false;
    m_pending.pop_back();
    return true;
}

bool CommandStoreHandOver::DoRemoteQELOCmd(const std::string& word)
{
    if (m_pHiredis == nullptr)
        return false;
    if (!m_pHiredis->RPushMessage(REMOTE_COMMAND_LIST, word)) {
        m_out << "FATAL: Unable to RPushMessage " << word << " cmd key name to " << REMOTE_COMMAND_LIST
              << " key in redis DB. Is [redis-server] running?!\n";
        return false;
    }
    m_pending.push_back({REMOTE_COMMAND_LIST, word, ""});
    if (!WaitForKeyToVanish(REMOTE_COMMAND_LIST, kCommandWaitSeconds))
        return false;
    // The list is gone: every element of it was taken.
    m_pending.clear();
    return true;
}

bool CommandStoreHandOver::WithdrawPending()
{
    bool ok = true;
    for (auto p = m_pending.rbegin(); p != m_pending.rend(); ++p) {
        if (m_pHiredis == nullptr || !m_pHiredis->IsHealthy()) {
            m_out << "FATAL: Unable to withdraw [" << p->element << "] from " << p->list
                  << ": no connection to the store\n";
            ok = false;
            continue;
        }
        // From the tail, where this object pushed it: one element only, so an
        // equal element that another sender queued earlier stays.
        redisReply* r = static_cast<redisReply*>(redisCommand(m_pHiredis->m_pRedisContext, "LREM %s -1 %b",
                                                              p->list.c_str(), p->element.data(),
                                                              p->element.size()));
        if (r == nullptr || r->type != REDIS_REPLY_INTEGER) {
            m_out << "FATAL: Unable to withdraw [" << p->element << "] from " << p->list << "\n";
            ok = false;
        } else if (r->integer > 0) {
            m_out << "Withdrew [" << p->element << "] from " << p->list << ": it was not taken\n";
        } else {
            m_out << "[" << p->element << "] had already left " << p->list << "\n";
        }
        if (r != nullptr)
            freeReplyObject(r);
        if (!p->key.empty() && m_pHiredis->IsHealthy()) {
            if (m_pHiredis->DeleteMessage(p->key.c_str())) {
                m_out << "Withdrew the file key [" << p->key << "]\n";
            } else {
                m_out << "FATAL: Unable to delete the file key [" << p->key << "]\n";
                ok = false;
            }
        }
    }
    m_pending.clear();
    return ok;
}
