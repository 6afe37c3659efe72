/*
 * Hands files and command words to a remote agent through its Redis command store and waits for
 * them to be taken. The value goes under a key, a name goes onto a list, and polling waits until
 * the key (or, for commands, the whole list) is gone. Each push not yet confirmed taken stays in
 * m_pending, so WithdrawPending can remove it from the tail of its list and delete its key. For
 * the remote command list, a StoreMonitor watches the store's command stream with this object's
 * connection registered as its own. Connect must come first; the send calls return false with no
 * connection.
 */
#include "CommandStoreHandOver.h"

#include "CHiredis.h"
#include "StoreMonitor.h"
#include "Utils.h"

#include <hiredis/hiredis.h>

#include <ostream>
#include <unistd.h>

namespace {

constexpr int kPollMs = 100;
// Commands wait this fixed time for the list to empty, whatever wait the caller gives for files.
constexpr int kCommandWaitSeconds = 10;
// A receiver that stops answering must not hold the tool for ever.
constexpr int kConnectTimeoutMs = 3000;
constexpr int kCommandTimeoutMs = 5000;

}  // namespace

CommandStoreHandOver::CommandStoreHandOver(std::ostream& out) : m_out(out) {}

// Only the connection is closed; anything still pending stays in the remote store unless
// WithdrawPending ran first.
CommandStoreHandOver::~CommandStoreHandOver()
{
    Disconnect();
}

bool CommandStoreHandOver::Connect(const std::string& host, int port)
{
    // A new host starts clean: the pending elements and the monitor of the previous one are
    // dropped before connecting.
    Disconnect();
    m_pending.clear();
    m_monitor.reset();
    m_host = host;
    m_port = port;
    if (!Open(true, nullptr)) {
        m_out << "FATAL: Unable to connect to redis cmd db on " << host << "!\n";
        return false;
    }
    return true;
}

// Replaces any connection with a fresh one that uses the short timeouts. On failure m_pHiredis is
// left null, which the send calls and EnsureConnected test. A running monitor is told about the
// new connection, so its commands are still told apart as this object's own.
bool CommandStoreHandOver::Open(bool printError, std::string* why)
{
    Disconnect();
    m_pHiredis = new CHiredis;
    m_pHiredis->SetTimeouts(kConnectTimeoutMs, kCommandTimeoutMs);
    m_pHiredis->SetPrintConnectError(printError);
    if (!m_pHiredis->Connect(m_host.c_str(), m_port)) {
        if (why)
            *why = "no connection to the store (" + m_pHiredis->ConnectError() + ")";
        Disconnect();
        return false;
    }
    if (m_monitor)
        m_monitor->AddOwn(m_pHiredis->m_pRedisContext);
    return true;
}

void CommandStoreHandOver::WatchReaders(const std::string& list)
{
    // The monitor is started once per Connect, only for the remote command list and only with a
    // live connection.
    if (m_monitor || list != REMOTE_COMMAND_LIST || m_pHiredis == nullptr)
        return;
    m_monitor.reset(new StoreMonitor);
    // A store that refuses the watch only costs the certainty of "not taken".
    m_monitor->Start(m_host, m_port, kConnectTimeoutMs, kCommandTimeoutMs);
    m_monitor->AddOwn(m_pHiredis->m_pRedisContext);
}

// Reuses a healthy connection and otherwise reopens quietly; why gets the reason and the caller
// reports it.
bool CommandStoreHandOver::EnsureConnected(std::string* why)
{
    if (m_pHiredis != nullptr && m_pHiredis->IsHealthy())
        return true;
    m_out << "Connecting to [" << m_host << "] again...\n";
    return Open(false, why);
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
    // For example, 20 s at 100 ms gives 200. The counter is tested after each sleep, so the key is
    // checked up to 201 times, about 20.1 s, before the wait gives up.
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
        // Lets the monitor take in the store's commands during the wait.
        if (m_monitor)
            m_monitor->Poll(0);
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
    // The file is read whole first, so nothing reaches the store when it cannot be read.
    if (!::ReadWholeFile(path, content, &why)) {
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
    WatchReaders(list);
    // The key holds the content and the list gets "file_" plus the key. For example, key
    // zephcfg.tar.gz pushes file_zephcfg.tar.gz.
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
    // Recorded before waiting and popped only once the key has vanished, so a timeout leaves the
    // element for WithdrawPending.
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
    WatchReaders(REMOTE_COMMAND_LIST);
    if (!m_pHiredis->RPushMessage(REMOTE_COMMAND_LIST, word)) {
        m_out << "FATAL: Unable to RPushMessage " << word << " cmd key name to " << REMOTE_COMMAND_LIST
              << " key in redis DB. Is [redis-server] running?!\n";
        return false;
    }
    // A command has no key (empty), so WithdrawPending deletes nothing for it. Success here is the
    // whole list vanishing.
    m_pending.push_back({REMOTE_COMMAND_LIST, word, ""});
    if (!WaitForKeyToVanish(REMOTE_COMMAND_LIST, kCommandWaitSeconds))
        return false;
    // The list is gone: every element of it was taken.
    m_pending.clear();
    return true;
}

long long CommandStoreHandOver::Remove(const Pending& p, std::string* why)
{
    // From the tail, where this object pushed it: one element only, so an
    // equal element that another sender queued earlier stays.
    redisReply* r = static_cast<redisReply*>(redisCommand(m_pHiredis->m_pRedisContext, "LREM %s -1 %b",
                                                          p.list.c_str(), p.element.data(), p.element.size()));
    // Returns 0 or 1 elements removed, -1 when the store gave no answer (the caller may reconnect
    // and retry), or -2 when it answered with an error or an unexpected type (no retry). %b passes
    // the element with its length, byte for byte. The caller must have a connection.
    long long removed = -1;
    if (r == nullptr) {
        *why = "no answer from the store (" + std::string(m_pHiredis->m_pRedisContext->errstr) + ")";
    } else if (r->type == REDIS_REPLY_INTEGER) {
        removed = r->integer;
    } else {
        *why = "the store refused (" + (r->type == REDIS_REPLY_ERROR ? std::string(r->str, r->len) : "?") + ")";
        removed = -2;
    }
    if (r != nullptr)
        freeReplyObject(r);
    return removed;
}

bool CommandStoreHandOver::DeleteKey(const std::string& key, std::string* why)
{
    // A second attempt follows only a broken connection; a healthy store that refuses ends the
    // loop at once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!EnsureConnected(why))
            continue;
        if (m_pHiredis->DeleteMessage(key.c_str()))
            return true;
        *why = m_pHiredis->IsHealthy() ? "the store refused" : "no answer from the store";
        if (m_pHiredis->IsHealthy())
            return false;
    }
    return false;
}

// Words the effect of a pending element for the operator, as still to come (already false) or as
// possibly done. erase-regen-qelo has its own wording, a file element names its key, and any other
// word is named as it is.
std::string CommandStoreHandOver::Effect(const Pending& p, bool already) const
{
    const std::string on = "[" + m_host + "]";
    if (p.element == "erase-regen-qelo")
        return already ? on + "'s editable configuration folder may already be emptied, with a regeneration asked for"
                       : "the supervisor that reads it will empty " + on +
                             "'s editable configuration folder and ask for a regeneration";
    if (!p.key.empty())
        return already ? "the file [" + p.key + "] may already be stored on " + on
                       : "its reader will store the file [" + p.key + "] on " + on;
    return already ? "[" + p.element + "] may already be carried out on " + on
                   : "the supervisor that reads it will carry out [" + p.element + "] on " + on;
}

// Walks the pending elements newest first. For each, it tries up to twice to remove the element
// from its list, then deletes its file key, then reports what is known. The result is false only
// when some element could not be removed; a key that could not be deleted is reported but leaves
// the result unchanged. m_pending is emptied at the end either way.
bool CommandStoreHandOver::WithdrawPending()
{
    bool ok = true;
    for (auto p = m_pending.rbegin(); p != m_pending.rend(); ++p) {
        std::string why;
        long long removed = -1;
        // removed stays -1 while no connection or answer was had, which earns a second try; -2
        // ends the tries.
        for (int attempt = 0; attempt < 2 && removed == -1; ++attempt) {
            if (EnsureConnected(&why))
                removed = Remove(*p, &why);
        }
        bool keyGone = false;
        std::string keyWhy;
        // The key is deleted whatever the removal gave.
        if (!p->key.empty()) {
            keyGone = DeleteKey(p->key, &keyWhy);
            if (keyGone)
                m_out << "Withdrew the file key [" << p->key << "]\n";
            else
                m_out << "FATAL: Unable to delete the file key [" << p->key << "]: " << keyWhy << "\n";
        }
        if (removed < 0) {
            ok = false;
            m_out << "FATAL: Unable to withdraw [" << p->element << "] from " << p->list << " on [" << m_host
                  << "]: " << why << ".\n";
            if (keyGone)
                m_out << "Its file is gone: a reader that takes it stores nothing\n";
            else
                m_out << "It may still be carried out: " << Effect(*p, false) << "\n";
            continue;
        }
        if (removed == 0) {
            m_out << "[" << p->element << "] had already left " << p->list << "\n";
            continue;
        }
        // Removed: whether anyone read it first shows only in the store's
        // command stream, between the push and the removal.
        StoreMonitor::Reads reads = StoreMonitor::Reads::Unknown;
        // Only with a monitor: SeeOwn is given the LREM just sent, then ReadsBetween is asked
        // about reads of the list or key between the matching RPUSH and that LREM. Without a
        // monitor, reads stays Unknown.
        if (m_monitor) {
            const std::vector<std::string> push = {"RPUSH", p->list, p->element};
            const std::vector<std::string> lrem = {"LREM", p->list, "-1", p->element};
            m_monitor->SeeOwn(lrem, kCommandTimeoutMs);
            reads = m_monitor->ReadsBetween(push, lrem, {p->list, p->key});
        }
        if (reads == StoreMonitor::Reads::None) {
            m_out << "Withdrew [" << p->element << "] from " << p->list << ": it was not taken\n";
            continue;
        }
        m_out << "Withdrew [" << p->element << "] from " << p->list << ", but ";
        if (reads == StoreMonitor::Reads::Some) {
            m_out << "another client had read it first";
        } else {
            // The monitor's own gap text is preferred; otherwise the reason is that the removal
            // was not seen, or that no monitor ran.
            const std::string gap = m_monitor && !m_monitor->Gap().empty() ? m_monitor->Gap()
                                    : m_monitor ? "its removal did not show in the store's command stream"
                                                : "the store's command stream was not watched";
            m_out << "whether another client had read it first is not known (" << gap << ")";
        }
        m_out << ": " << Effect(*p, true) << "\n";
    }
    m_pending.clear();
    return ok;
}
