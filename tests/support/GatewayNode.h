#pragma once

#include <sys/types.h>

#include <chrono>

#include <string>
#include <vector>

#include "Process.h"
#include "TempDir.h"

namespace qelotest {

// A gateway machine inside the sandbox: its own qelo-sandbox (network, pid
// and mount namespaces, private /tmp) with one interface of its own MAC and
// address and a default route, the programs installed by install-home in
// home(), and the real supervisor running. Link two nodes with LinkNodes, or
// more through a NodeHub. Only usable inside the sandbox (it creates
// interfaces and mounts).
class GatewayNode {
public:
    // mac like "02:00:00:00:00:01"; ip and the default gateway dotted IPv4.
    GatewayNode(std::string iface, std::string mac, std::string ip, std::string via);
    ~GatewayNode();
    GatewayNode(const GatewayNode&) = delete;
    GatewayNode& operator=(const GatewayNode&) = delete;

    // Files copied over <home>/gw-qelo/ after the installation (rel below gw-qelo/).
    void Seed(const std::string& rel, const std::string& content);
    // Starts the node, installed for install-home's role (local, gateway,
    // master or zeph; empty: install-home's default); throws when its
    // namespaces do not come up.
    void Start(const std::string& installHome, const std::string& binDir, const std::string& role = "");
    // The node's home folder (shared with the test) and its files.
    std::string home() const { return dir_.file("home"); }
    std::string Path(const std::string& rel) const { return home() + "/gw-qelo/" + rel; }
    // Pid (in the test's view) of a process inside the node's namespaces.
    pid_t InnerPid() const { return inner_; }
    // A file of the node's private /tmp, reached from the test ("pgsink.fifo").
    std::string TmpPath(const std::string& name) const
    {
        return "/proc/" + std::to_string(inner_) + "/root/tmp/" + name;
    }
    // The node's network namespace, for ProcessOptions::netns.
    std::string NetnsPath() const { return "/proc/" + std::to_string(inner_) + "/ns/net"; }
    // The node's live supervisor (test's view of the pid); 0 when none.
    pid_t SupervisorPid() const;
    // Runs the supervisor again after it ended (a kill -9, say); returns its
    // new pid, 0 when it did not come up within the timeout.
    pid_t StartSupervisor(std::chrono::milliseconds timeout = 20s);
    // Runs argv inside the node's network namespace; its exit status (-1 on timeout).
    int RunInNetwork(const std::vector<std::string>& argv, std::string* output = nullptr);
    bool Ready() const;
    std::string log() const { return proc_.log(); }
    // The file of the supervisor's output (and of what it starts).
    const std::string& logPath() const { return proc_.logPath(); }

    const std::string& iface() const { return iface_; }

private:
    std::string iface_, mac_, ip_, via_;
    TempDir dir_{"qelotest-node"};
    Process proc_;
    pid_t inner_ = 0;
};

// A veth pair between two started nodes: one end in each, named after each node's interface.
void LinkNodes(GatewayNode& a, GatewayNode& b);

// A Linux bridge in the test's own network namespace joining started nodes,
// with an address of its own on their network (give it as the nodes' default
// gateway): the test reaches every node, nodes reach each other, and nothing
// is routed further. Cutting a node's port takes that node off the network.
class NodeHub {
public:
    // name: up to 15 characters; cidr like "10.77.0.254/24". The bridge
    // keeps `mac` (without one it would take a port's, and change it as
    // ports come: the machines' ARP entries for the hub would go stale).
    NodeHub(std::string name, const std::string& cidr, const std::string& mac = "02:00:00:00:00:fe");
    ~NodeHub();
    NodeHub(const NodeHub&) = delete;
    NodeHub& operator=(const NodeHub&) = delete;

    // A veth pair: one end in the node, named after its interface; the other
    // (`port`, up to 15 characters) on the hub.
    void Attach(GatewayNode& node, const std::string& port);
    // Link state of a port (down: the node's link loses its carrier).
    void SetPortUp(const std::string& port, bool up);

private:
    std::string name_;
    std::vector<std::string> ports_;
};

}  // namespace qelotest
