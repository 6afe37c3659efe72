#include "RemoteCommands.h"

#include "CHiredis.h"
#include "CLog.h"
#include "FileOps.h"
#include "Utils.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <vector>

namespace {

constexpr unsigned long long kReconnectPauseMs = 1000;
// The readers run inside the main loop's wait: a store that stops answering
// (paused, swapping) must cost one bounded wait, never the whole loop.
constexpr int kConnectTimeoutMs = 1000;
constexpr int kCommandTimeoutMs = 2000;

bool EndsWith(const std::string& s, const std::string& end)
{
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

bool AllOf(const std::string& s, const char* extra)
{
    for (char c : s) {
        if (isalnum(static_cast<unsigned char>(c)))
            continue;
        bool ok = false;
        for (const char* e = extra; *e; ++e)
            ok = ok || c == *e;
        if (!ok)
            return false;
    }
    return true;
}

}  // namespace

RemoteCommands::RemoteCommands(const SupervisorPaths& paths, int commandStorePort, int zephStorePort)
    : m_paths(paths), m_rcmd(commandStorePort, "rcmdsq"), m_cmd(zephStorePort, "cmdq")
{
}

RemoteCommands::~RemoteCommands() = default;

RemoteCommands::Reader::~Reader()
{
    Drop(conn);
}

void RemoteCommands::Drop(CHiredis*& conn)
{
    delete conn;
    conn = nullptr;
}

bool RemoteCommands::EnsureConnected(Reader& r)
{
    if (r.conn != nullptr)
        return true;
    unsigned long long now = GetTimeMillisecs();
    // A clock set back must not block reconnection for long.
    if (now < r.retryAt && r.retryAt - now <= kReconnectPauseMs)
        return false;
    r.conn = new CHiredis;
    r.conn->SetTimeouts(kConnectTimeoutMs, kCommandTimeoutMs);
    r.conn->SetPrintConnectError(false);
    if (!r.conn->Connect("127.0.0.1", r.port)) {
        if (r.pace.Failed()) {
            m_sstrLog << "Connection error: " << r.conn->ConnectError() << " [127.0.0.1:" << r.port << "] ("
                      << r.list << ")" << r.pace.CountText();
            m_pLog->Log(m_sstrLog);
        }
        Drop(r.conn);
        PauseRetries(r.retryAt);
        return false;
    }
    if (r.pace.Count() > 0) {
        m_sstrLog << "Connected to 127.0.0.1:" << r.port << " again (" << r.list << ")" << r.pace.CountText();
        m_pLog->Log(m_sstrLog);
    }
    r.pace.Succeeded();
    return true;
}

void RemoteCommands::PauseRetries(unsigned long long& retryAt)
{
    retryAt = GetTimeMillisecs() + kReconnectPauseMs;
}

bool RemoteCommands::ValidateAndChangeFileName(std::string& name) const
{
    // The client names keys as C strings: a key holding NUL would be read
    // and deleted under a shorter name, i.e. another key.
    if (name.find('\0') != std::string::npos)
        return false;
    if (EndsWith(name, "psk_file.csv")) {
        name = m_paths.pskFile;
        return true;
    }
    if (name.find('/') == std::string::npos) {
        if (name == "config_template.cfg" || (EndsWith(name, ".csv") && AllOf(name, "-_ ."))) {
            name = m_paths.editable + name;
            return true;
        }
        return false;
    }
    if (name.size() < 40)
        return false;
    std::vector<std::string> parts;
    Tokenize(name, parts, '/', true, false, false);
    bool underGw = false;
    for (const std::string& p : parts)
        underGw = underGw || p == "gw-qelo";
    if (!underGw || parts.empty())
        return false;
    const std::string& last = parts.back();
    if (last.size() <= 4 || !(EndsWith(last, ".csv") || EndsWith(last, ".cfg")))
        return false;
    if (last != "config_template.cfg" && !AllOf(last, "- ."))
        return false;
    name = m_paths.editable + last;
    return true;
}

void RemoteCommands::TakeFile(CHiredis* conn, const std::string& key)
{
    m_sstrLog << "Got new file [" << key << "]";
    m_pLog->Log(m_sstrLog);
    std::string target = key;
    if (ValidateAndChangeFileName(target)) {
        m_sstrLog << "Valid converted file = [" << target << "]. saving it...";
        m_pLog->Log(m_sstrLog);
        std::string data;
        if (conn->GetMessage(key.c_str(), data)) {
            // Temporary name, then rename: a reader (the broker reading the
            // PSK file, a regeneration) never sees half a file.
            int mode = target == m_paths.pskFile ? 0600 : 0644;
            if (!fileops::WriteFileAtomically(target, data, mode)) {
                m_sstrLog << "Unable to write the file [" << target << "]!";
                m_pLog->Log(m_sstrLog);
            }
        } else {
            m_sstrLog << "Unable to get the file data from redis db key = [" << key << "]!!!!";
            m_pLog->Log(m_sstrLog);
        }
    } else {
        m_pLog->Log("File name is INVALID - so rejecting it");
    }
    // Never delete a shorter key than the one received.
    if (key.find('\0') == std::string::npos)
        conn->DeleteMessage(key.c_str());
}

bool RemoteCommands::ReadCommand(Reader& r, std::string& elem)
{
    if (!EnsureConnected(r))
        return false;
    // Read first, remove after acting: a pop whose reply times out may still
    // be carried out by the store later, and its element would be lost.
    std::vector<std::string> head;
    if (!r.conn->ReadHeadMessages(r.list, 1, head)) {
        // Timed out or broken: the next try waits, so a silent store costs
        // one time-out per pause and not one per turn of the wait.
        Drop(r.conn);
        PauseRetries(r.retryAt);
        return false;
    }
    if (head.empty()) {
        r.held.clear();
        return false;
    }
    if (!r.held.empty()) {
        // A command acted on twice would stop or restart everything again:
        // the held element is only removed.
        if (head[0] == r.held) {
            FinishCommand(r, head[0]);
            return false;
        }
        r.held.clear(); // its removal reached the store after all
    }
    elem = head[0];
    return true;
}

void RemoteCommands::FinishCommand(Reader& r, const std::string& elem)
{
    if (r.conn->IsHealthy() && r.conn->TrimHeadMessages(r.list, 1)) {
        if (!r.held.empty()) {
            m_sstrLog << "Removed the held element of " << r.list;
            m_pLog->Log(m_sstrLog);
        }
        r.held.clear();
        return;
    }
    // A refusal (an ACL, a full disk) or a broken connection: the element
    // stays at the head; it is held so that it is not acted on again.
    if (r.held.empty()) {
        m_sstrLog << "Unable to remove the handled element of " << r.list
                  << "; it is held and not acted on again";
        m_pLog->Log(m_sstrLog);
    }
    r.held = elem;
    Drop(r.conn);
    PauseRetries(r.retryAt);
}

bool RemoteCommands::CheckRemoteCommands()
{
    std::string elem;
    if (!ReadCommand(m_rcmd, elem))
        return false;
    bool handled = HandleCommand(elem);
    FinishCommand(m_rcmd, elem);
    return handled;
}

bool RemoteCommands::HandleCommand(const std::string& elem)
{
    if (elem == "erase-regen-qelo") {
        m_sstrLog << "Got command [" << elem << "]";
        m_pLog->Log(m_sstrLog);
        fileops::RemoveFilesIn(m_paths.editable);
        fileops::CreateEmptyFile(m_paths.regenFile);
        return true;
    }
    if (elem == "regen-qelo" || elem == "stop-qelo" || elem == "restart-qelo" ||
        elem == "full-stop-qelo") {
        m_sstrLog << "Got command [" << elem << "]";
        m_pLog->Log(m_sstrLog);
        fileops::CreateEmptyFile(m_paths.tmp + elem);
        return true;
    }
    if (elem.compare(0, 5, "file_") == 0) {
        TakeFile(m_rcmd.conn, elem.substr(5));
        return true;
    }
    return false;
}

bool RemoteCommands::CheckRemoteCommands2()
{
    std::string elem;
    if (!ReadCommand(m_cmd, elem))
        return false;
    try {
        nlohmann::json j = nlohmann::json::parse(elem);
        if (!j.empty() && j.is_object() && j.contains("cmd")) {
            std::string cmd = j.at("cmd").get<std::string>();
            if (cmd == "zeph-publish")
                fileops::CreateEmptyFile(m_paths.publishFile);
        }
    } catch (const std::exception&) {
        m_pLog->Log("FATAL: Failed to parse zeph json (publish) command !");
    }
    FinishCommand(m_cmd, elem);
    return false;
}
