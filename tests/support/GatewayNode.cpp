/*
 * Builds networked test nodes by running the node script inside the sandbox program as a Process
 * and by driving the ip tool. Start finds the node's inner process as the first child of that
 * Process in /proc. TmpPath, NetnsPath, RunInNetwork and the linking helpers all reach the node
 * through that pid, so they need Start first. SupervisorPid scans /proc for a live process whose
 * argv[0] is the node's watchdog path. LinkNodes and NodeHub create veth pairs in the test's
 * namespace, move one end into each node and rename it there.
 */
#include "GatewayNode.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "Sandbox.h"

namespace qelotest {

namespace {

// The first process (in /proc order) whose pid and /proc/<pid>/stat line
// `match` accepts; 0 when none.
pid_t FindProcess(const std::function<bool(pid_t, const std::string&)>& match)
{
    DIR* d = opendir("/proc");
    if (!d) return 0;
    pid_t found = 0;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        // This skips entries of /proc that are not numbers, such as "self".
        if (*end != '\0' || pid <= 0) continue;
        std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        if (!std::getline(f, line)) continue;
        // The command name in parentheses may contain spaces or ')', so the split is made at the
        // last ')'. For example, "1234 (sh) S 1 …" leaves "S 1 …".
        size_t close = line.rfind(')');
        if (close == std::string::npos || close + 2 >= line.size()) continue;
        if (match(static_cast<pid_t>(pid), line.substr(close + 2))) {
            found = static_cast<pid_t>(pid);
            break;
        }
    }
    closedir(d);
    return found;
}

// The first child of `parent`, 0 when none.
pid_t ChildOf(pid_t parent)
{
    return FindProcess([&](pid_t, const std::string& rest) {
        std::istringstream in(rest);
        char state;
        // The state letter comes first and the parent pid second.
        long ppid = 0;
        in >> state >> ppid;
        return ppid == parent;
    });
}

void MustRun(const std::vector<std::string>& argv)
{
    Process p(argv);
    auto st = p.wait(30s);
    // This throws, with the tool's output, when the tool times out or exits with a nonzero status.
    if (!st || *st != 0) throw std::runtime_error("GatewayNode: " + argv[0] + " failed: " + p.log());
}

}  // namespace

GatewayNode::GatewayNode(std::string iface, std::string mac, std::string ip, std::string via)
    : iface_(std::move(iface)), mac_(std::move(mac)), ip_(std::move(ip)), via_(std::move(via))
{
    // The seed folder exists from the start, so Seed can write into it before Start.
    dir_.mkdir("seed");
}

GatewayNode::~GatewayNode() { proc_.stop(10s); }

void GatewayNode::Seed(const std::string& rel, const std::string& content) { dir_.write("seed/" + rel, content); }

void GatewayNode::Start(const std::string& installHome, const std::string& binDir, const std::string& role)
{
    ProcessOptions opts;
    opts.workDir = dir_.path();
    std::vector<std::string> argv = {SandboxProgram(), "/bin/sh", QELO_GATEWAY_NODE_SCRIPT, iface_, mac_, ip_, via_,
                                     installHome, binDir};
    if (!role.empty())
        argv.push_back(role);
    proc_ = Process(argv, opts);
    // The wait ends when a child appears or when the script dies. Start throws when no child was
    // found, including when the script ended.
    if (!WaitFor([&] { return (inner_ = ChildOf(proc_.pid())) != 0 || !proc_.alive(); }, 20s) || inner_ == 0)
        throw std::runtime_error("GatewayNode: namespaces did not come up: " + proc_.log());
}

bool GatewayNode::Ready() const { return PathExists(dir_.file("node-ready")); }

pid_t GatewayNode::SupervisorPid() const
{
    const std::string program = Path("bins/watchdog-qelo");
    return FindProcess([&](pid_t pid, const std::string& rest) {
        std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
        std::string arg0;
        // Zombies are skipped. Arguments in cmdline are separated by NUL bytes, so reading up to
        // '\0' yields argv[0].
        return rest[0] != 'Z' && std::getline(cmd, arg0, '\0') && arg0 == program;
    });
}

pid_t GatewayNode::StartSupervisor(std::chrono::milliseconds timeout)
{
    dir_.write("supervisor-start", "");
    pid_t pid = 0;
    // The result of the wait is ignored; on timeout pid stays 0.
    WaitFor([&] { return (pid = SupervisorPid()) != 0; }, timeout, 50ms);
    return pid;
}

int GatewayNode::RunInNetwork(const std::vector<std::string>& argv, std::string* output)
{
    // Only the network namespace of the inner process is entered.
    std::vector<std::string> full = {"/usr/bin/nsenter", "-t", std::to_string(inner_), "-n", "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    Process p(full);
    auto st = p.wait(30s);
    if (output) *output = p.log();
    // -1 means the wait timed out; otherwise this is the command's exit status.
    return st ? *st : -1;
}

namespace {

// Moves a veth end of ours into the node, under the node's interface name.
void MoveInto(GatewayNode& node, const std::string& name)
{
    MustRun({"/usr/sbin/ip", "link", "set", name, "netns", std::to_string(node.InnerPid())});
    // Renamed inside: every end may carry the same name, each in its own namespace.
    if (node.RunInNetwork({"/usr/sbin/ip", "link", "set", name, "name", node.iface()}) != 0)
        throw std::runtime_error("GatewayNode: cannot rename " + name);
}

}  // namespace

void LinkNodes(GatewayNode& a, GatewayNode& b)
{
    // The temporary names are built from each node's inner pid, which keeps pairs made for
    // different nodes apart in the test's namespace.
    const std::string tmpA = "qa" + std::to_string(a.InnerPid());
    const std::string tmpB = "qb" + std::to_string(b.InnerPid());
    MustRun({"/usr/sbin/ip", "link", "add", tmpA, "type", "veth", "peer", "name", tmpB});
    MoveInto(a, tmpA);
    MoveInto(b, tmpB);
}

NodeHub::NodeHub(std::string name, const std::string& cidr) : name_(std::move(name))
{
    // The bridge is created, given its address and brought up in the test's own namespace.
    MustRun({"/usr/sbin/ip", "link", "add", name_, "type", "bridge"});
    MustRun({"/usr/sbin/ip", "addr", "add", cidr, "dev", name_});
    MustRun({"/usr/sbin/ip", "link", "set", name_, "up"});
}

NodeHub::~NodeHub()
{
    for (const std::string& p : ports_) {
        // Deleting a veth end also removes its peer inside the node. Results are not checked, so
        // destruction never throws.
        Process del({"/usr/sbin/ip", "link", "del", p});
        del.wait(10s);
    }
    Process del({"/usr/sbin/ip", "link", "del", name_});
    del.wait(10s);
}

void NodeHub::Attach(GatewayNode& node, const std::string& port)
{
    const std::string inner = "qn" + std::to_string(node.InnerPid());
    MustRun({"/usr/sbin/ip", "link", "add", port, "type", "veth", "peer", "name", inner});
    // The port is recorded as soon as it exists, so the destructor deletes it even when a later
    // step throws.
    ports_.push_back(port);
    MustRun({"/usr/sbin/ip", "link", "set", port, "master", name_});
    MustRun({"/usr/sbin/ip", "link", "set", port, "up"});
    MoveInto(node, inner);
}

void NodeHub::SetPortUp(const std::string& port, bool up)
{
    // Setting the port down takes away the carrier of the node's end.
    MustRun({"/usr/sbin/ip", "link", "set", port, up ? "up" : "down"});
}

}  // namespace qelotest
