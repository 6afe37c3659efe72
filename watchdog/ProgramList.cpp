#include "ProgramList.h"

#include "CLog.h"
#include "FileOps.h"
#include "Utils.h"

#include <hiredis/hiredis.h>

#include <csignal>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr int kCommandStorePort = 19739;
constexpr int kMainStorePort = 19737;
constexpr int kZephStorePort = 19741;
constexpr int kBrokerPort = 19740;
// A data store with a large queue may need a while to write it out.
constexpr int kStoreShutdownMs = 30000;
constexpr int kKillWaitMs = 2000;
// How long the first process of a program that puts itself in the
// background may take before it does.
constexpr int kBackgroundStartMs = 5000;

std::string BaseName(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The words joined by blanks: how a command line is named in logs.
std::string JoinBlanks(const std::vector<std::string>& words)
{
    std::string out;
    for (size_t i = 0; i < words.size(); ++i)
        out += (i ? " " : "") + words[i];
    return out;
}

std::vector<std::string> SplitBlanks(const std::string& line)
{
    std::vector<std::string> words;
    Tokenize2(line, words, " \t");
    return words;
}

// "port" and "daemonize" of a Redis configuration file.
void ReadRedisConf(const std::string& path, int& port, bool& daemonizes)
{
    std::vector<std::string> lines;
    if (!ReadFileIntoVector(path.c_str(), lines, '#', true))
        return;
    for (const std::string& l : lines) {
        std::vector<std::string> w = SplitBlanks(l);
        if (w.size() < 2)
            continue;
        if (CompareIgnoringCase(w[0], "port"))
            port = atoi(w[1].c_str());
        else if (CompareIgnoringCase(w[0], "daemonize"))
            daemonizes = CompareIgnoringCase(w[1], "yes");
    }
}

// Started as root, the broker drops to its own user, which cannot read a PSK
// file in a private home: it is told to run as the home's owner.
bool BrokerUser(const std::string& home, uid_t& uid, std::string& name)
{
    if (geteuid() != 0)
        return false;
    struct stat st;
    if (stat(home.c_str(), &st) != 0)
        return false;
    struct passwd pw;
    struct passwd* res = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(st.st_uid, &pw, buf.data(), buf.size(), &res) != 0 || res == nullptr ||
        res->pw_name == nullptr)
        return false;
    uid = st.st_uid;
    name = res->pw_name;
    return true;
}

bool EndsWithCsv(const std::string& name)
{
    return name.size() > 4 && CompareIgnoringCase(name.substr(name.size() - 4), ".csv");
}

// Asks a Redis server to save and end. 1: it accepted, 0: it refused
// (its queue could not be saved), -1: no answer.
int ShutdownRedisWithSave(int port, std::string& error)
{
    struct timeval tv = {5, 0};
    redisContext* c = redisConnectWithTimeout("127.0.0.1", port, tv);
    if (c == nullptr || c->err) {
        if (c)
            redisFree(c);
        return -1;
    }
    struct timeval cmdTv = {kStoreShutdownMs / 1000, 0};
    redisSetTimeout(c, cmdTv);
    redisReply* r = static_cast<redisReply*>(redisCommand(c, "SHUTDOWN SAVE"));
    int result = 1;
    if (r != nullptr && r->type == REDIS_REPLY_ERROR) {
        error = r->str ? r->str : "";
        result = 0;
    } else if (r == nullptr && c->err != REDIS_ERR_EOF) {
        result = -1;  // no answer in time, or no connection left
    }
    if (r)
        freeReplyObject(r);
    redisFree(c);
    return result;
}

}  // namespace

ProgramList::ProgramList(const SupervisorPaths& paths) : m_paths(paths) {}

ProgramEntry ProgramList::MakeEntry(const std::vector<std::string>& argv) const
{
    ProgramEntry e;
    e.id.argv = argv;
    e.commandLine = JoinBlanks(argv);
    if (argv.empty())
        return e;
    std::string prog = BaseName(argv[0]);
    if (prog == "redis-server") {
        e.isDataStore = true;
        if (argv.size() >= 2) {
            std::string conf = BaseName(argv[1]);
            int port = 0;
            ReadRedisConf(argv[1], port, e.daemonizes);
            if (conf == "redis-cmds-qelo.conf")
                port = kCommandStorePort;
            else if (conf == "redis-qelo.conf")
                port = kMainStorePort;
            else if (conf.find("redis-zeph-qelo") != std::string::npos)
                port = kZephStorePort;
            e.id.redisPort = port;
        }
    } else if (prog == "mosquitto") {
        for (const std::string& a : argv)
            if (a == "-d" || a == "--daemon")
                e.daemonizes = true;
        uid_t uid;
        std::string name;
        if (BrokerUser(m_paths.home, uid, name))
            e.id.uid = static_cast<long>(uid);
    }
    return e;
}

bool ProgramList::MakeEntryFromLine(const std::string& line, ProgramEntry& entry) const
{
    // The line was meant for a shell; it is run as plain words, so anything
    // a shell would have interpreted makes it unusable.
    static const char kShellChars[] = "\"'\\`$;&|<>(){}*?[]~!#\r\n";
    if (line.find_first_of(kShellChars) != std::string::npos)
        return false;
    std::vector<std::string> argv = SplitBlanks(line);
    if (argv.empty())
        return false;
    entry = MakeEntry(argv);
    entry.commandLine = line;
    return true;
}

std::vector<std::string> ProgramList::CommandLines() const
{
    std::vector<std::string> out;
    for (const ProgramEntry& e : m_vecPrograms)
        out.push_back(e.commandLine);
    return out;
}

void ProgramList::Clear()
{
    m_vecPrograms.clear();
    m_mapProgramToPID.clear();
}

bool ProgramList::AmIMasterGateway() const
{
    std::vector<std::string> lines;
    if (!ReadFileIntoVector(m_paths.pskFile.c_str(), lines, '#', true))
        return false;
    for (const std::string& l : lines)
        if (l.find("_mgw_gwagent_0") != std::string::npos)
            return true;
    return false;
}

bool ProgramList::WriteBrokerConfig() const
{
    std::string text = "listener " + std::to_string(kBrokerPort) + "\n" + "psk_file " +
                       m_paths.pskFile + "\n" + "psk_hint qelo-broker\n" +
                       "use_identity_as_username true\n";
    uid_t uid;
    std::string user;
    if (BrokerUser(m_paths.home, uid, user))
        text += "user " + user + "\n";
    if (!fileops::WriteFileAtomically(m_paths.brokerCfg, text)) {
        m_sstrLog << "Unable to write [" << m_paths.brokerCfg << "]!";
        m_pLog->Log(m_sstrLog);
        return false;
    }
    return true;
}

void ProgramList::AddDrivers()
{
    struct Kind {
        const char* first;
        const char* program;
        bool wholeName;
    };
    static const Kind kKinds[] = {
        {"mbpoll", "mbpoll-qelo", true},   {"mbsrv", "mbsrv-qelo", true},
        {"mbsrvs", "mbsrv-qelo", true},    {"ftpgrab", "ftpgrab-qelo", false},
        {"mqcli", "mbpoll-qelo", false},   {"mqsrv", "mbsrv-qelo", false},
        {"mqsrvs", "mbsrv-qelo", false},   {"pdx", "pdx-qelo", false},
        {"iedpoll", "iedpoll-qelo", false}, {"iedsrv", "iedsrv-qelo", false},
        {"sqlfeed", "sqlfeed-qelo", true},
    };
    std::vector<std::string> names;
    if (!fileops::ListFolder(m_paths.finalDir, names))
        return;
    for (const std::string& n : names) {
        if (n.size() <= 4 || !EndsWithCsv(n))
            continue;
        std::vector<std::string> f;
        Tokenize(n, f, '_', true, false, false);
        if (f.empty())
            continue;
        const Kind* kind = nullptr;
        for (const Kind& k : kKinds)
            if (f[0] == k.first)
                kind = &k;
        if (kind == nullptr)
            continue;
        // The name becomes a command line argument: only names the
        // regeneration itself could have written.
        if (!IsSafeName(n) || !fileops::IsRegularFile(m_paths.finalDir + n)) {
            m_sstrLog << "Skipping [" << m_paths.finalDir << n << "]: not a valid driver file";
            m_pLog->Log(m_sstrLog);
            continue;
        }
        std::string arg = m_paths.finalDir + (kind->wholeName ? n : n.substr(0, n.size() - 4));
        m_vecPrograms.push_back(MakeEntry({m_paths.bins + kind->program, arg}));
    }
}

void ProgramList::ReadConfigFiles()
{
    m_pLog->Log("Reading config file...");
    Clear();
    m_vecPrograms.push_back(MakeEntry({m_paths.bins + "redis-server", m_paths.redisCmdsConf}));
    m_vecPrograms.push_back(MakeEntry({m_paths.bins + "redis-server", m_paths.redisConf}));

    struct stat st;
    if (stat(m_paths.startupCfg.c_str(), &st) == 0) {
        m_bIsThisZephServer = true;
        std::vector<std::string> lines;
        ReadFileIntoVector(m_paths.startupCfg.c_str(), lines, '#', true);
        for (const std::string& l : lines) {
            ProgramEntry e;
            if (!MakeEntryFromLine(l, e)) {
                m_sstrLog << "Start-up line [" << l << "] needs a shell. Not started!";
                m_pLog->Log(m_sstrLog);
                continue;
            }
            m_vecPrograms.push_back(e);
        }
    }

    if (AmIMasterGateway()) {
        WriteBrokerConfig();
        m_vecPrograms.push_back(MakeEntry({m_paths.bins + "mosquitto", "-d", "-c", m_paths.brokerCfg}));
        m_vecPrograms.push_back(MakeEntry({m_paths.bins + "bridge-qelo"}));
    }
    m_vecPrograms.push_back(MakeEntry({m_paths.bins + "gwagent-qelo"}));
    AddDrivers();

    m_pLog->Log("Following are the programs started/monitored:");
    for (const ProgramEntry& e : m_vecPrograms) {
        m_sstrLog << "[" << e.commandLine << "]";
        m_pLog->Log(m_sstrLog);
    }
    unlink(m_paths.ignoreGwagentCfg.c_str());
}

bool ProgramList::DoWeNeedToStop() const
{
    return FileExists(m_paths.stopFile) || FileExists(m_paths.regenFile) ||
           FileExists(m_paths.fullStopFile) || FileExists(m_paths.restartFile);
}

pid_t ProgramList::GetPidOfProcess(const ProgramEntry& entry, pid_t child) const
{
    // A program that stays in the foreground is the child itself: nothing
    // else on the machine can stand in for it.
    if (!entry.daemonizes)
        return ProcessTable::IsRunning(child, entry.id) ? child : 0;
    return ProcessTable::Find(ProcessTable::Snapshot(), entry.id, child);
}

pid_t ProgramList::StartProgram(const ProgramEntry& entry)
{
    pid_t child = ProcessTable::Spawn(entry.id.argv);
    m_sstrLog << "(re)started [" << entry.commandLine << "]";
    m_pLog->Log(m_sstrLog);
    return child;
}

void ProgramList::StartPrograms()
{
    m_pLog->TimerOn();
    int started = 0;
    ProcessTable::ReapChildren();
    std::vector<ProcessInfo> table;
    bool haveTable = false;
    for (const ProgramEntry& e : m_vecPrograms) {
        if (DoWeNeedToStop())
            return;
        const std::string& c = e.commandLine;
        int pid = 0;
        auto it = m_mapProgramToPID.find(c);
        if (it != m_mapProgramToPID.end()) {
            pid = it->second;
            bool alive = false;
            for (int t = 0; t < 3 && !alive; ++t) {
                if (t > 0)
                    usleep(30000);
                alive = ProcessTable::IsRunning(pid, e.id);
            }
            if (!alive) {
                m_sstrLog << "Found [" << c << "] dead!";
                m_pLog->Log(m_sstrLog);
                // Forget the id: it may be reused by an unrelated process.
                m_mapProgramToPID.erase(it);
                pid = 0;
            }
        }
        if (pid > 0)
            continue;

        // Already running (a data store spared by a restart, or a program
        // left over from an earlier supervisor): take it over instead of
        // starting a second copy.
        if (!haveTable) {
            table = ProcessTable::Snapshot();
            haveTable = true;
        }
        pid_t running = ProcessTable::Find(table, e.id);
        if (running > 0 && ProcessTable::IsRunning(running, e.id)) {
            m_mapProgramToPID[c] = running;
            m_sstrLog << "Found [" << c << "] running with PID [" << running << "]";
            m_pLog->Log(m_sstrLog);
            continue;
        }

        ++started;
        pid_t child = StartProgram(e);
        int sleeps = 0;
        pid = 0;
        if (child > 0) {
            pid = GetPidOfProcess(e, child);
            // A foreground child that already ended will not come back. A
            // program that puts itself in the background is still starting
            // while its first process runs (the broker switches to its user
            // first, which may take a while on a busy machine).
            auto mayStillCome = [&] {
                const bool starting = ProcessTable::IsOurChild(child);
                if (!e.daemonizes)
                    return starting && sleeps < 50;
                return sleeps < 50 || (starting && sleeps < kBackgroundStartMs / 10);
            };
            while (pid <= 0 && mayStillCome()) {
                usleep(10000);
                ++sleeps;
                ProcessTable::ReapChildren();
                pid = GetPidOfProcess(e, child);
            }
        }
        // A start that found no process reads as the full search given up,
        // whatever cut it short.
        int k = pid > 0 ? sleeps : 51;
        if (k > 1)
            m_sstrLog << "*" << (k * 10) << "ms* - ";
        if (pid <= 0) {
            m_sstrLog << "Unable to start the program!";
        } else {
            m_sstrLog << "Its new PID is [" << pid << "] ";
            m_mapProgramToPID[c] = pid;
        }
        m_pLog->Log(m_sstrLog);
    }
    if (started > 0) {
        m_sstrLog << "Done (re)starting " << started << " programs in " << m_pLog->TimerOff()
                  << " secs.";
        m_pLog->Log(m_sstrLog);
    }
}

bool ProgramList::StopProgram(int pid, const ProgramEntry& entry)
{
    if (!ProcessTable::IsRunning(pid, entry.id)) {
        m_sstrLog << "Not stopping pid [" << pid << "]: it is not [" << entry.commandLine << "]";
        m_pLog->Log(m_sstrLog);
        return false;
    }
    if (entry.isDataStore) {
        // Let the store write its queue out: kill -9 would lose it.
        int answer = -1;
        std::string error;
        if (entry.id.redisPort > 0)
            answer = ShutdownRedisWithSave(entry.id.redisPort, error);
        if (answer == 0) {
            m_sstrLog << "FATAL: [" << entry.commandLine << "] refused to save its data (" << error
                      << "). Left running!";
            m_pLog->Log(m_sstrLog);
            return false;
        }
        if (answer < 0)
            ProcessTable::SignalIfOurs(pid, entry.id, SIGTERM);
        if (!ProcessTable::WaitForEnd(pid, kStoreShutdownMs)) {
            m_sstrLog << "FATAL: [" << entry.commandLine << "] did not end after "
                      << kStoreShutdownMs / 1000 << " s; killing it";
            m_pLog->Log(m_sstrLog);
            ProcessTable::SignalIfOurs(pid, entry.id, SIGKILL);
            ProcessTable::WaitForEnd(pid, kKillWaitMs);
        }
    } else {
        ProcessTable::SignalIfOurs(pid, entry.id, SIGKILL);
    }
    m_sstrLog << "stopped [" << entry.commandLine << "] with pid [" << pid << "]";
    m_pLog->Log(m_sstrLog);
    return true;
}

void ProgramList::StopPrograms(bool spareDataStores)
{
    m_pLog->TimerOn();
    int stopped = 0;
    std::vector<pid_t> killed;
    std::vector<ProcessInfo> table;
    bool haveTable = false;
    for (size_t i = 1; i < m_vecPrograms.size(); ++i) {
        const ProgramEntry& e = m_vecPrograms[i];
        if (spareDataStores && e.isDataStore)
            continue;
        int pid = 0;
        auto it = m_mapProgramToPID.find(e.commandLine);
        if (it != m_mapProgramToPID.end() && ProcessTable::IsRunning(it->second, e.id))
            pid = it->second;
        if (pid <= 0) {
            // Not started by this list (a fresh list during a stop, or a
            // copy from before): found by its identity.
            if (!haveTable) {
                table = ProcessTable::Snapshot();
                haveTable = true;
            }
            pid = ProcessTable::Find(table, e.id);
        }
        if (pid > 0 && StopProgram(pid, e)) {
            ++stopped;
            killed.push_back(pid);
        }
    }
    // Killed programs must be gone before anything is started again.
    for (pid_t p : killed)
        ProcessTable::WaitForEnd(p, kKillWaitMs);
    if (stopped > 0) {
        m_sstrLog << "Done stopping " << stopped << " programs in " << m_pLog->TimerOff() << " secs.";
        m_pLog->Log(m_sstrLog);
    }
}

void ProgramList::KillStrayPrograms()
{
    // Drivers of this installation only: the program path must be ours.
    static const char* const kNames[] = {"mbpoll-qelo", "mbsrv-qelo", "sim-qelo", "sqlfeed-qelo"};
    std::vector<pid_t> killed;
    for (const ProcessInfo& p : ProcessTable::Snapshot()) {
        if (p.argv.empty() || p.Gone() || p.pid == getpid())
            continue;
        for (const char* n : kNames) {
            // The command line is anyone's to choose: only our own user's
            // process running our own file is ours to end.
            if (p.argv[0] != m_paths.bins + n)
                continue;
            if (ProcessTable::SignalIfOurs(p.pid, ProgramIdentity{p.argv}, SIGKILL)) {
                killed.push_back(p.pid);
                m_sstrLog << "stopped [" << JoinBlanks(p.argv) << "] with pid [" << p.pid << "]";
                m_pLog->Log(m_sstrLog);
            }
        }
    }
    for (pid_t p : killed)
        ProcessTable::WaitForEnd(p, kKillWaitMs);
}
