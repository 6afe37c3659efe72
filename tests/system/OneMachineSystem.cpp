/*
 * Builds and drives one test installation of the system in the sandbox home, and finds its
 * processes by reading /proc. The constructor wipes the home's gw-qelo tree, starts the database,
 * runs scripts/install-home and writes the data format table and the zeph start-up list. Start()
 * then launches watchdog-qelo, and Stop() asks it to stop before ending the command store on 19739
 * itself. The free helpers match processes by the path of their first command-line word. Feed and
 * Account help tests push values to the command store and compare what was pushed with the rows
 * stored in history.
 */
#include "OneMachineSystem.h"

#include "RedisServer.h"
#include "Sandbox.h"
#include "TempDir.h"

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <tuple>

using namespace qelotest;

namespace {

std::string Replace(std::string s, const std::string& from, const std::string& to)
{
    // The search resumes after the inserted text, so a `to` that contains `from` is not replaced
    // again and the loop ends.
    for (size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size()))
        s.replace(i, from.size(), to);
    return s;
}

std::string Source(const std::string& rel) { return std::string(QELO_SOURCE_DIR) + "/" + rel; }

std::vector<std::string> Cmdline(pid_t pid)
{
    std::vector<std::string> argv;
    std::string all;
    try {
        std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
        all.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        // The process ended while we read (the read fails with ESRCH).
        return argv;
    }
    // /proc/<pid>/cmdline separates words with NUL bytes; a last word without a trailing NUL is
    // still kept.
    std::string w;
    for (char c : all) {
        if (c == '\0') {
            argv.push_back(w);
            w.clear();
        } else {
            w += c;
        }
    }
    if (!w.empty())
        argv.push_back(w);
    return argv;
}

bool Live(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(f, stat);
    // The state letter follows the last ')', because the command name in parentheses may itself
    // contain spaces or ')'; in "42 (a b) S 1", close + 2 points at 'S'. A missing file gives an
    // empty line and false.
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size())
        return false;
    char st = stat[close + 2];
    // Zombie and dead entries still appear in /proc but no longer count as running.
    return st != 'Z' && st != 'X';
}

std::vector<pid_t> AllPids()
{
    std::vector<pid_t> out;
    DIR* d = opendir("/proc");
    if (!d)
        return out;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        long p = strtol(e->d_name, &end, 10);
        // Only entries whose whole name is a positive number are processes.
        if (end && *end == '\0' && p > 0)
            out.push_back(static_cast<pid_t>(p));
    }
    closedir(d);
    return out;
}

}  // namespace

OneMachineSystem::OneMachineSystem()
{
    std::string why;
    // The constructor refuses to touch anything outside the sandbox.
    if (!InSandbox(&why))
        throw std::runtime_error("OneMachineSystem outside the sandbox: " + why);
    m_home = SandboxHome();
    // Several cases may run in one sandbox: each starts from an empty home.
    RemoveTree(m_home + "/gw-qelo");
    // The database must be running before the home is installed and any SQL is run.
    m_db.Start();

    // The home, as scripts/run installs it.
    Process install({"/bin/sh", Source("scripts/install-home"), QELO_BIN_DIR, m_home});
    auto st = install.wait(60s);
    if (!st || *st != 0)
        throw std::runtime_error("install-home failed: " + install.log());
    // These files are written after install-home, so they replace what it may have installed.
    const std::string gw = Gw();
    WriteFile(gw + "/cfg/protcfg/templates/dataformats.cfg",
              ReadFile(Source("config/templates/dataformats.cfg")));
    MakeDirs(gw + "/cfg/zeph");
    WriteFile(gw + "/cfg/zeph/startup.cfg",
              Replace(ReadFile(Source("examples/zeph/startup.cfg")), "@QELO_HOME@", m_home));
}

OneMachineSystem::~OneMachineSystem()
{
    // A destructor must not throw, so failures of Stop() are ignored; any home process still alive
    // afterwards is then killed with SIGKILL.
    try {
        Stop();
    } catch (...) {
    }
    for (pid_t p : HomePids())
        kill(p, SIGKILL);
}

void OneMachineSystem::InstallExampleEditable()
{
    for (const char* f : {"config_template.cfg", "trafo-sim.csv", "trafo-poll.csv"})
        WriteEditable(f, ReadFile(Source(std::string("examples/editable/") + f)));
}

void OneMachineSystem::WriteEditable(const std::string& name, const std::string& content)
{
    WriteFile(Gw() + "/cfg/protcfg/editable/" + name, content);
}

void OneMachineSystem::Start()
{
    // The empty regen-qelo file is written before the supervisor starts, so the supervisor finds
    // the regeneration request already in place.
    WriteFile(Gw() + "/tmp/regen-qelo", "");
    ProcessOptions o;
    o.workDir = m_home;
    o.logPath = m_home + "/watchdog.out";
    m_watchdog = std::make_unique<Process>(std::vector<std::string>{Bins() + "watchdog-qelo"}, o);
}

std::string OneMachineSystem::SupervisorLog() const
{
    try {
        return ReadFile(m_home + "/watchdog.out");
    } catch (...) {
        // The log file may not exist yet, for example when Start() was never called.
        return "";
    }
}

void OneMachineSystem::Stop()
{
    // Nothing to stop when the supervisor never started or has already exited.
    if (!m_watchdog || !m_watchdog->started() || m_watchdog->exitStatus())
        return;
    WriteFile(Gw() + "/tmp/full-stop-qelo", "");
    // When the supervisor has not ended within 90 s, it is stopped with SIGKILL as a fallback.
    if (!m_watchdog->wait(90s))
        m_watchdog->stop(1s, SIGKILL);
    // The supervisor never stops the command store.
    pid_t cmds = RedisPid(19739);
    if (cmds > 0) {
        kill(cmds, SIGTERM);
        // Waits until the store is gone or a zombie, so a new system can reuse port 19739.
        WaitFor([&] { return !Live(cmds); }, 20s);
    }
}

std::vector<pid_t> OneMachineSystem::HomePids() const { return ProgramPidsIn(Bins()); }
pid_t OneMachineSystem::ProgramPid(const std::string& program) const { return ProgramPidIn(Bins(), program); }
pid_t OneMachineSystem::RedisPid(int port) const { return RedisPidIn(Bins(), port); }

pid_t OneMachineSystem::WaitProgram(const std::string& program, std::chrono::milliseconds timeout,
                                    pid_t notPid) const
{
    return WaitProgramIn(Bins(), program, timeout, notPid);
}

pid_t OneMachineSystem::WaitRedis(int port, std::chrono::milliseconds timeout, pid_t notPid) const
{
    pid_t found = 0;
    WaitFor([&] {
        found = RedisPid(port);
        // A pid alone is not enough: the server must also accept connections on the port.
        return found > 0 && found != notPid && PortAcceptsConnections(port);
    }, timeout, 50ms);
    // After a timeout the last pid seen is still returned when it differs from notPid, even if its
    // port never accepted connections.
    return found != notPid ? found : 0;
}

std::vector<pid_t> ProgramPidsIn(const std::string& bins)
{
    std::vector<pid_t> out;
    for (pid_t p : AllPids()) {
        std::vector<std::string> a = Cmdline(p);
        // A prefix match on bins (which ends in '/') selects every program of that folder, such as
        // redis-server or link-qelo.
        if (!a.empty() && a[0].compare(0, bins.size(), bins) == 0 && Live(p))
            out.push_back(p);
    }
    return out;
}

std::map<std::string, std::vector<pid_t>> ProgramPidsByCommandIn(const std::string& bins)
{
    std::map<std::string, std::vector<pid_t>> out;
    for (pid_t p : ProgramPidsIn(bins)) {
        std::vector<std::string> a = Cmdline(p);
        // The command line is read again, so a process that ended between the two reads is
        // skipped.
        if (a.empty() || a[0].compare(0, bins.size(), bins) != 0)
            continue;  // ended since
        std::string command = a[0].substr(bins.size());
        for (size_t i = 1; i < a.size(); ++i)
            command += " " + a[i];
        out[command].push_back(p);
    }
    return out;
}

pid_t ProgramPidIn(const std::string& bins, const std::string& program)
{
    const std::string path = bins + program;
    for (pid_t p : AllPids()) {
        std::vector<std::string> a = Cmdline(p);
        // An exact match of the first word; the first live process found in /proc order wins.
        if (!a.empty() && a[0] == path && Live(p))
            return p;
    }
    return 0;
}

pid_t RedisPidIn(const std::string& bins, int port)
{
    // Redis rewrites its title to "<program> <address>:<port>".
    const std::string path = bins + "redis-server";
    const std::string tail = ":" + std::to_string(port);
    for (pid_t p : AllPids()) {
        std::vector<std::string> a = Cmdline(p);
        if (a.empty() || a[0].compare(0, path.size(), path) != 0)
            continue;
        std::string all;
        for (const std::string& w : a)
            all += w + " ";
        // Each word is followed by a space, so the port must end a word: for port 1973, ":1973 "
        // does not match a title ending in ":19739".
        if (all.find(tail + " ") != std::string::npos && Live(p))
            return p;
    }
    return 0;
}

pid_t WaitProgramIn(const std::string& bins, const std::string& program, std::chrono::milliseconds timeout,
                    pid_t notPid)
{
    pid_t found = 0;
    WaitFor([&] {
        found = ProgramPidIn(bins, program);
        return found > 0 && found != notPid;
    }, timeout, 50ms);
    return found != notPid ? found : 0;
}

void OneMachineSystem::Feed(const std::string& deviceId, int tid, const std::string& val)
{
    FeedModbusServer("127.0.0.1", deviceId, tid, val);
}

void FeedModbusServer(const std::string& host, const std::string& deviceId, int tid, const std::string& val)
{
    // Example: tid 2001 and val "70000" become {"tid":"2001","val":"70000"}, pushed onto list
    // "data1" for device "1".
    nlohmann::json e{{"tid", std::to_string(tid)}, {"val", val}};
    RedisClient c(19739, 5s, host);
    RedisReply r = c.Command({"RPUSH", "data" + deviceId, e.dump()});
    // RPUSH answers with the new list length as an integer; any other reply means the push did not
    // happen.
    if (r.type != RedisReply::Type::Integer)
        throw std::runtime_error("feed refused: " + r.describe());
}

long long Llen(int port, const std::string& list, const std::string& host)
{
    try {
        RedisClient c(port, 2s, host);
        RedisReply r = c.Command({"LLEN", list});
        // -1 also stands for a missing connection, so callers can tell it apart from an empty list
        // (0).
        return r.type == RedisReply::Type::Integer ? r.integer : -1;
    } catch (...) {
        return -1;
    }
}

std::string SanitizerReport(const std::string& output)
{
    // The markers are tried in this list order rather than by their position in the text; up to
    // 3000 characters from the first hit are returned.
    for (const char* bad : {"ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer"}) {
        size_t at = output.find(bad);
        if (at != std::string::npos)
            return output.substr(at, 3000);
    }
    return "";
}

std::string Accounting::Describe() const
{
    std::ostringstream s;
    // The lost count is produced minus matched; the lost and strays lists hold at most 20 entries
    // each.
    s << "pushed " << produced << ", found in history " << matched << ", lost "
      << (produced - matched) << ", duplicate rows " << duplicates << ", rows matching no pushed record "
      << unknown;
    for (const std::string& l : lost)
        s << "\n  lost: " << l;
    for (const std::string& l : strays)
        s << "\n  row of no pushed record: " << l;
    return s.str();
}

Accounting Account(const std::vector<std::string>& pushed, const std::vector<HistoryRow>& rows)
{
    // Values compared to the micro-unit: the record carries text, the table a double.
    using Key = std::tuple<int, long long, std::string>;
    auto key = [](int tid, const std::string& val, const std::string& ts) {
        // Example: val "84.0" in the record and "84" from the table both give 84000000, so they
        // compare equal.
        return Key{tid, std::llround(std::strtod(val.c_str(), nullptr) * 1e6), ts};
    };
    std::map<Key, size_t> want;
    std::map<Key, std::string> text;
    Accounting a;
    for (const std::string& p : pushed) {
        nlohmann::json j = nlohmann::json::parse(p, nullptr, false);
        // Only value records ("tt" equal to "1") are counted; unparsable lines and other records
        // are skipped.
        if (j.is_discarded() || !j.is_object() || j.value("tt", "") != "1")
            continue;
        Key k = key(std::atoi(j.value("tid", "0").c_str()), j.value("val", ""), j.value("ts", ""));
        ++want[k];
        // For several identical records, the text of the last one is kept for the lost list.
        text[k] = p;
        ++a.produced;
    }
    // want keeps the pushed multiset, and left is consumed by matching rows: a row whose key is
    // used up counts as a duplicate, and a key never pushed counts as unknown.
    std::map<Key, size_t> left = want;
    for (const HistoryRow& r : rows) {
        Key k = key(r.tid, r.val, r.ts);
        auto it = left.find(k);
        if (it != left.end() && it->second > 0) {
            --it->second;
            ++a.matched;
        } else if (want.count(k)) {
            ++a.duplicates;
        } else {
            ++a.unknown;
            if (a.strays.size() < 20)
                a.strays.push_back(std::to_string(r.tid) + " " + r.val + " " + r.ts);
        }
    }
    // Each unmatched copy of a key adds one lost entry, up to 20 in total.
    for (const auto& kv : left)
        for (size_t i = 0; i < kv.second && a.lost.size() < 20; ++i)
            a.lost.push_back(text[kv.first]);
    return a;
}
