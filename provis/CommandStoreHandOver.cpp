#include "CommandStoreHandOver.h"

#include "CHiredis.h"

#include <cstdio>
#include <ostream>
#include <unistd.h>

namespace {

constexpr int kPollMs = 100;
constexpr int kCommandWaitSeconds = 10;
// A receiver that stops answering must not hold the tool for ever.
constexpr int kConnectTimeoutMs = 3000;
constexpr int kCommandTimeoutMs = 5000;

}  // namespace

bool CommandStoreHandOver::ReadWholeFile(const std::string& path, std::string& content)
{
    content.clear();
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        content.append(buf, n);
    bool ok = ferror(f) == 0;
    fclose(f);
    return ok;
}

CommandStoreHandOver::CommandStoreHandOver(std::ostream& out) : m_out(out) {}

CommandStoreHandOver::~CommandStoreHandOver()
{
    Disconnect();
}

bool CommandStoreHandOver::Connect(const std::string& host, int port)
{
    Disconnect();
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
    std::string content;
    if (!ReadWholeFile(path, content)) {
        m_out << "FATAL: Unable to read [" << path << "]; not sent\n";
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
    return WaitForKeyToVanish(key, waitSeconds);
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
    return WaitForKeyToVanish(REMOTE_COMMAND_LIST, kCommandWaitSeconds);
}
