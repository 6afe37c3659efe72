/*
 * Builds three machines joined by one hub, seeds their files, starts them in a fixed order and
 * collects what they write. The constructor seeds each machine's files. AddRemoteDriverIdentity
 * and WriteEditable then add more, and must run before Start, because Start's SeedPsk reads the
 * driver lines from m_driverPsk into both PSK files. Start brings up the zeph host and the master
 * first, then the database and the hub, and only once the master's data store answers does it
 * start the remote. Logs and Outputs read the FIFO watcher fed from Start on, plus files found on
 * disk and under /proc.
 */
#include "ThreeMachineSystem.h"

#include "AgentSettings.h"
#include "MosquittoServer.h"
#include "OneMachineSystem.h"
#include "Process.h"
#include "Sandbox.h"
#include "TempDir.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <set>
#include <stdexcept>

using namespace qelotest;

namespace {

std::string Source(const std::string& rel) { return std::string(QELO_SOURCE_DIR) + "/" + rel; }

// Each search resumes after the inserted text, so a `to` that contains `from` cannot loop. For
// example, Replace("aa", "a", "ab") replaces at 0 to give "aba", then at 2 to give "abab", then
// finds nothing from 4.
std::string Replace(std::string s, const std::string& from, const std::string& to)
{
    for (size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size()))
        s.replace(i, from.size(), to);
    return s;
}

}  // namespace

// All three nodes take the hub's address as their gateway. Their MAC addresses carry the same hex
// digits as kMasterMac and kRemoteMac, so the identities built from those constants name these
// machines.
ThreeMachineSystem::ThreeMachineSystem()
{
    const std::string hub = kHubIp;
    m_master = std::make_unique<GatewayNode>("eth0", "02:00:00:00:00:01", kMasterIp, hub);
    m_remote = std::make_unique<GatewayNode>("eth0", "02:00:00:00:00:02", kRemoteIp, hub);
    m_zeph = std::make_unique<GatewayNode>("eth0", "02:00:00:00:00:03", kZephIp, hub);

    // Both gateways know their master; the zeph host is no gateway of it.
    m_master->Seed("cfg/gwagent.cfg", std::string(kMasterIp) + "\n");
    m_remote->Seed("cfg/gwagent.cfg", std::string(kMasterIp) + "\n");
    // The zeph host's start-up list as scripts/run writes it, its queue link
    // reading the master gateway.
    m_zeph->Seed("cfg/zeph/startup.cfg",
                 Replace(Replace(ReadFile(Source("examples/zeph/startup.cfg")), "@QELO_HOME@", m_zeph->home()),
                         "link-qelo 127.0.0.1", std::string("link-qelo ") + kMasterIp));
}

// The FIFO reading stops before any machine is torn down, and the hub goes last.
ThreeMachineSystem::~ThreeMachineSystem()
{
    // The machines go first (their programs use the database), then the hub.
    m_fifoLogs.Stop();
    m_remote.reset();
    m_master.reset();
    m_zeph.reset();
    m_hub.reset();
}

std::string ThreeMachineSystem::AgentDefaultKey() { return kAgentDefaultPsk; }

// Each call appends a fresh random key, so calling twice with one identity leaves two lines for
// it. Calls after Start never reach the PSK files.
std::string ThreeMachineSystem::AddRemoteDriverIdentity(const std::string& typeAndId)
{
    std::string identity = std::string(kRemoteMac) + "_gw_" + typeAndId;
    m_driverPsk.push_back(identity + ":" + RandomPskKey());
    return identity;
}

void ThreeMachineSystem::WriteEditable(GatewayNode& machine, const std::string& name, const std::string& content)
{
    // The marker is seeded empty on every call; seeding it again is harmless.
    machine.Seed("cfg/protcfg/editable/" + name, content);
    // The supervisor writes the per-driver files at its first start.
    machine.Seed("tmp/regen-qelo", "");
}

// The master gets three default-key lines plus every driver line, and the remote gets only the
// driver lines. With one driver, "mbpoll_2", the master's file has 4 lines and the remote's has 1.
// With no drivers, the remote's file is not seeded.
void ThreeMachineSystem::SeedPsk()
{
    const std::string m = kMasterMac, r = kRemoteMac;
    // The master's file, as its agent keeps it once the remote is provisioned:
    // its own agent and bridge, the remote's agent, the remote's drivers.
    std::string master = m + "_mgw_gwagent_0:" + kAgentDefaultPsk + "\n" + m + "_mgw_bridge_0:" + kAgentDefaultPsk + "\n" + r +
                         "_gw_gwagent_0:" + kAgentDefaultPsk + "\n";
    std::string remote;
    for (const std::string& l : m_driverPsk) {
        master += l + "\n";
        remote += l + "\n";
    }
    m_master->Seed("cfg/mqtt/psk_file", master);
    if (!remote.empty())
        m_remote->Seed("cfg/mqtt/psk_file", remote);
}

void ThreeMachineSystem::Start(const std::function<void()>& masterUp)
{
    SeedPsk();
    m_zeph->Start(QELO_INSTALL_HOME, QELO_BIN_DIR, "zeph");
    m_fifoLogs.Add(Name(*m_zeph), m_zeph->TmpPath(""));
    m_master->Start(QELO_INSTALL_HOME, QELO_BIN_DIR, "master");
    m_fifoLogs.Add(Name(*m_master), m_master->TmpPath(""));
    // PostgreSQL listens on the zeph host's loopback, where its programs look.
    m_db.Start(m_zeph->NetnsPath());
    m_hub = std::make_unique<NodeHub>("hub0", std::string(kHubIp) + "/24");
    m_hub->Attach(*m_master, "hub-master");
    m_hub->Attach(*m_zeph, kZephPort);
    // Llen gives -1 until the store answers, and an empty list's 0 already counts as up.
    if (!WaitFor([&] { return Llen(*m_master, 19737, "thedata") >= 0; }, 90s, 200ms))
        throw std::runtime_error("the master's data store did not come up:\n" + Logs());
    // The remote is not started yet, so a watcher installed here sees its first record.
    if (masterUp)
        masterUp();
    m_remote->Start(QELO_INSTALL_HOME, QELO_BIN_DIR, "gateway");
    m_fifoLogs.Add(Name(*m_remote), m_remote->TmpPath(""));
    m_hub->Attach(*m_remote, "hub-remote");
    if (!WaitFor([&] { return m_master->Ready() && m_remote->Ready() && m_zeph->Ready(); }, 90s))
        throw std::runtime_error("the machines did not come up:\n" + Logs());
}

pid_t ThreeMachineSystem::ProgramPid(const GatewayNode& m, const std::string& program) const
{
    return ProgramPidIn(Bins(m), program);
}

pid_t ThreeMachineSystem::WaitProgram(const GatewayNode& m, const std::string& program,
                                      std::chrono::milliseconds timeout, pid_t notPid) const
{
    return WaitProgramIn(Bins(m), program, timeout, notPid);
}

pid_t ThreeMachineSystem::BrokerPid() const { return ProgramPid(*m_master, "mosquitto"); }

// A failed command, empty output or a reply not starting with a digit (such as an error text) all
// give -1. A reply of "3\n" gives 3.
long long ThreeMachineSystem::Llen(GatewayNode& m, int port, const std::string& list)
{
    std::string out;
    if (m.RunInNetwork({"/usr/bin/redis-cli", "-p", std::to_string(port), "LLEN", list}, &out) != 0)
        return -1;
    // Trailing spaces and line ends are cut. All-whitespace output yields npos.
    size_t end = out.find_last_not_of(" \r\n");
    if (end == std::string::npos || !std::isdigit(static_cast<unsigned char>(out[0])))
        return -1;
    try {
        return std::stoll(out.substr(0, end + 1));
    } catch (...) {
        return -1;
    }
}

void ThreeMachineSystem::RequestPublish()
{
    if (m_zeph->RunInNetwork({"/usr/bin/redis-cli", "-p", "19741", "RPUSH", "cmdq", R"({"cmd":"zeph-publish"})"}) != 0)
        throw std::runtime_error("the zeph host's cmdq took no publish request");
}

void ThreeMachineSystem::SetZephConnected(bool connected) { m_hub->SetPortUp(kZephPort, connected); }

std::string ThreeMachineSystem::Name(const GatewayNode& machine) const
{
    // Compares addresses, so any node that is neither master nor remote is named "zeph".
    return &machine == m_master.get() ? "master" : &machine == m_remote.get() ? "remote" : "zeph";
}

void ThreeMachineSystem::WatchLog(GatewayNode& machine, const std::string& fifo)
{
    m_shownLogs.emplace_back(Name(machine), fifo);
}

std::string ThreeMachineSystem::Logs()
{
    std::string out;
    // A machine already reset shows an empty section instead of failing.
    for (auto [name, node] : {std::pair<const char*, GatewayNode*>{"master", m_master.get()},
                              {"remote", m_remote.get()}, {"zeph", m_zeph.get()}})
        out += std::string("--- ") + name + " ---\n" + (node ? node->log() : "") + "\n";
    for (const auto& [machine, fifo] : m_shownLogs) {
        std::string text;
        for (const FifoWatch::Line& l : m_fifoLogs.Lines(machine, fifo))
            text += l.text + "\n";
        // Only the last 6000 characters of a watched log are kept: a 10000-character text is cut
        // from offset 4000.
        out += "--- " + machine + " " + fifo + " ---\n" + text.substr(text.size() > 6000 ? text.size() - 6000 : 0) +
               "\n";
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> ThreeMachineSystem::Outputs()
{
    std::vector<std::pair<std::string, std::string>> out;
    // Files are keyed by device and inode, so a file reached under several names is read once,
    // credited to the first name. The supervisor's output is added first, so output its programs
    // share as fd 1 or 2 is credited to the supervisor.
    std::set<std::pair<dev_t, ino_t>> read;
    // A file once, under the first name it is met by.
    auto add = [&](const std::string& name, const std::string& path) {
        struct stat st;
        // stat follows a /proc fd link to its target, so pipes, sockets and /dev/null fail S_ISREG
        // and are skipped.
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !read.insert({st.st_dev, st.st_ino}).second)
            return;
        out.emplace_back(name, ReadFileOr(path));
    };
    for (GatewayNode* node : {m_master.get(), m_remote.get(), m_zeph.get()}) {
        const std::string name = Name(*node);
        add(name + " supervisor output", node->logPath());
        const std::string tmp = node->Path("tmp/");
        if (DIR* d = opendir(tmp.c_str())) {
            while (dirent* e = readdir(d)) {
                const std::string f = e->d_name;
                if (f.size() > 4 && f.compare(f.size() - 4, 4, ".log") == 0)
                    add(name + " tmp/" + f, tmp + f);
            }
            closedir(d);
        }
        // What its programs write elsewhere: standard output and error (the
        // broker's, a daemon's, go to /dev/null) and any "*.log" they hold.
        for (pid_t pid : ProgramPidsIn(Bins(*node))) {
            const std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
            DIR* d = opendir(fds.c_str());
            if (d == nullptr)
                continue;
            while (dirent* e = readdir(d)) {
                const std::string fd = e->d_name;
                char target[4096];
                // readlink writes no terminating NUL, so the string is built from n. A process
                // that has ended yields n <= 0 and is skipped.
                ssize_t n = readlink((fds + fd).c_str(), target, sizeof target - 1);
                if (n <= 0)
                    continue;
                const std::string t(target, static_cast<size_t>(n));
                // Descriptors 1 and 2 are taken whatever their target; other descriptors only when
                // they point at a ".log" file.
                if (fd == "1" || fd == "2" || (t.size() > 4 && t.compare(t.size() - 4, 4, ".log") == 0))
                    add(name + " output " + t + " of pid " + std::to_string(pid), fds + fd);
            }
            closedir(d);
        }
    }
    // FIFO texts are not files on disk, so they are appended without the inode check.
    for (auto& [name, text] : m_fifoLogs.Texts())
        out.emplace_back(name + " FIFO", text);
    return out;
}
