#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "Process.h"
#include "TempDir.h"

namespace qelotest {

// A gateway machine inside the sandbox: its own qelo-sandbox (network, pid
// and mount namespaces, private /tmp) with one interface of its own MAC and
// address and a default route, the programs installed by install-home in
// home(), and the real supervisor running. Link two nodes with LinkNodes.
// Only usable inside the sandbox (it creates interfaces and mounts).
class GatewayNode {
public:
    // mac like "02:00:00:00:00:01"; ip and the default gateway dotted IPv4.
    GatewayNode(std::string iface, std::string mac, std::string ip, std::string via);
    ~GatewayNode();
    GatewayNode(const GatewayNode&) = delete;
    GatewayNode& operator=(const GatewayNode&) = delete;

    // Files copied over <home>/gw-qelo/ after the installation (rel below gw-qelo/).
    void Seed(const std::string& rel, const std::string& content);
    // Starts the node; throws when its namespaces do not come up.
    void Start(const std::string& installHome, const std::string& binDir);
    // The node's home folder (shared with the test) and its files.
    std::string home() const { return dir_.file("home"); }
    std::string Path(const std::string& rel) const { return home() + "/gw-qelo/" + rel; }
    // Pid (in the test's view) of a process inside the node's namespaces.
    pid_t InnerPid() const { return inner_; }
    // Runs argv inside the node's network namespace; its exit status (-1 on timeout).
    int RunInNetwork(const std::vector<std::string>& argv, std::string* output = nullptr);
    bool Ready() const;
    std::string log() const { return proc_.log(); }

    const std::string& iface() const { return iface_; }

private:
    std::string iface_, mac_, ip_, via_;
    TempDir dir_{"qelotest-node"};
    Process proc_;
    pid_t inner_ = 0;
};

// A veth pair between two started nodes: one end in each, named after each node's interface.
void LinkNodes(GatewayNode& a, GatewayNode& b);

}  // namespace qelotest
