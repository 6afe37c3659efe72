#include "GatewayNode.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "Sandbox.h"

namespace qelotest {

namespace {

// The first child of `parent` (from /proc/<pid>/stat), 0 when none.
pid_t ChildOf(pid_t parent)
{
    DIR* d = opendir("/proc");
    if (!d) return 0;
    pid_t found = 0;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0) continue;
        std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        if (!std::getline(f, line)) continue;
        size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) {
            found = static_cast<pid_t>(pid);
            break;
        }
    }
    closedir(d);
    return found;
}

void MustRun(const std::vector<std::string>& argv)
{
    Process p(argv);
    auto st = p.wait(30s);
    if (!st || *st != 0) throw std::runtime_error("GatewayNode: " + argv[0] + " failed: " + p.log());
}

}  // namespace

GatewayNode::GatewayNode(std::string iface, std::string mac, std::string ip, std::string via)
    : iface_(std::move(iface)), mac_(std::move(mac)), ip_(std::move(ip)), via_(std::move(via))
{
    dir_.mkdir("seed");
}

GatewayNode::~GatewayNode() { proc_.stop(10s); }

void GatewayNode::Seed(const std::string& rel, const std::string& content) { dir_.write("seed/" + rel, content); }

void GatewayNode::Start(const std::string& installHome, const std::string& binDir)
{
    ProcessOptions opts;
    opts.workDir = dir_.path();
    proc_ = Process({SandboxProgram(), "/bin/sh", QELO_GATEWAY_NODE_SCRIPT, iface_, mac_, ip_, via_, installHome,
                     binDir},
                    opts);
    if (!WaitFor([&] { return (inner_ = ChildOf(proc_.pid())) != 0 || !proc_.alive(); }, 20s) || inner_ == 0)
        throw std::runtime_error("GatewayNode: namespaces did not come up: " + proc_.log());
}

bool GatewayNode::Ready() const { return PathExists(dir_.file("node-ready")); }

int GatewayNode::RunInNetwork(const std::vector<std::string>& argv, std::string* output)
{
    std::vector<std::string> full = {"/usr/bin/nsenter", "-t", std::to_string(inner_), "-n", "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    Process p(full);
    auto st = p.wait(30s);
    if (output) *output = p.log();
    return st ? *st : -1;
}

void LinkNodes(GatewayNode& a, GatewayNode& b)
{
    const std::string tmpA = "qa" + std::to_string(a.InnerPid());
    const std::string tmpB = "qb" + std::to_string(b.InnerPid());
    MustRun({"/usr/sbin/ip", "link", "add", tmpA, "type", "veth", "peer", "name", tmpB});
    for (auto [node, name] : {std::pair<GatewayNode*, std::string>{&a, tmpA}, {&b, tmpB}}) {
        MustRun({"/usr/sbin/ip", "link", "set", name, "netns", std::to_string(node->InnerPid())});
        // Renamed inside: both ends may carry the same name, each in its own namespace.
        if (node->RunInNetwork({"/usr/sbin/ip", "link", "set", name, "name", node->iface()}) != 0)
            throw std::runtime_error("LinkNodes: cannot rename " + name);
    }
}

}  // namespace qelotest
