#pragma once

// Three machines inside the sandbox, each a GatewayNode (own network, pid and
// mount namespaces, MAC, address, /tmp and home, its real supervisor with the
// stores' configuration install-home writes for its role), joined by a hub in
// the test's own namespace:
//   master  10.77.0.1  role master: broker, bridge; its main data store is
//                      read by the zeph host's queue link
//   remote  10.77.0.2  role gateway: drivers publishing over TLS-PSK MQTT to
//                      the master's broker
//   zeph    10.77.0.3  role zeph: zeph data store, link-qelo 10.77.0.1,
//                      alarm-qelo, pgsink-qelo and PostgreSQL
// The hub (10.77.0.254, every machine's default gateway) routes nowhere:
// nothing leaves the machine. Test peers (devices, servers) listen on it.

#include "FifoWatch.h"
#include "GatewayNode.h"
#include "ZephDatabase.h"

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class ThreeMachineSystem {
public:
    static constexpr const char* kHubIp = "10.77.0.254";
    static constexpr const char* kMasterIp = "10.77.0.1";
    static constexpr const char* kRemoteIp = "10.77.0.2";
    static constexpr const char* kZephIp = "10.77.0.3";
    static constexpr const char* kMasterMac = "020000000001";
    static constexpr const char* kRemoteMac = "020000000002";
    // The zeph host's port on the hub: down, the zeph host is cut off.
    static constexpr const char* kZephPort = "hub-zeph";

    // Prepares the database and the machines' files; nothing runs yet.
    ThreeMachineSystem();
    ~ThreeMachineSystem();
    ThreeMachineSystem(const ThreeMachineSystem&) = delete;
    ThreeMachineSystem& operator=(const ThreeMachineSystem&) = delete;

    // The agents' built-in key: the key of every "_gwagent_0" and
    // "_bridge_0" identity.
    static std::string AgentDefaultKey();

    // Before Start. A remote driver whose records go by MQTT: "<type>_<id>"
    // ("mbpoll_2", "iedcli_17") becomes the identity "<remote MAC>_gw_" +
    // that, with a key of its own, in both machines' PSK files.
    std::string AddRemoteDriverIdentity(const std::string& typeAndId);
    // Before Start: a file of a machine's cfg/protcfg/editable/ (a
    // configuration template and its tag files, regenerated at start).
    void WriteEditable(qelotest::GatewayNode& machine, const std::string& name, const std::string& content);

    // Starts the machines, the hub and the database; returns once every
    // machine is up (throws otherwise). `masterUp` runs once the master's
    // main data store answers and before the remote gateway starts (to watch
    // that store from the first record on).
    void Start(const std::function<void()>& masterUp = {});

    qelotest::GatewayNode& Master() { return *m_master; }
    qelotest::GatewayNode& Remote() { return *m_remote; }
    qelotest::GatewayNode& Zeph() { return *m_zeph; }
    ZephDatabase& Db() { return m_db; }

    // The machine's bins folder (ending in '/').
    static std::string Bins(const qelotest::GatewayNode& m) { return m.Path("bins/"); }
    pid_t ProgramPid(const qelotest::GatewayNode& m, const std::string& program) const;
    pid_t WaitProgram(const qelotest::GatewayNode& m, const std::string& program, std::chrono::milliseconds timeout,
                      pid_t notPid = 0) const;
    // The broker the master's supervisor started; 0 when none.
    pid_t BrokerPid() const;

    // LLEN of a list of a Redis store of a machine (run inside it); -1 when
    // it cannot be read.
    long long Llen(qelotest::GatewayNode& m, int port, const std::string& list);

    // The web application's publish request: a "zeph-publish" command in the
    // zeph host's cmdq, for its supervisor to run the provisioning tool.
    void RequestPublish();

    // Cuts the zeph host off the network, or joins it again.
    void SetZephConnected(bool connected);

    // "master", "remote" or "zeph": the machine's name in FifoLogs().
    std::string Name(const qelotest::GatewayNode& machine) const;
    // Every program's debug FIFO of the three machines, read from Start on.
    FifoWatch& FifoLogs() { return m_fifoLogs; }
    // A program's debug FIFO ("pgsink") whose tail Logs() adds.
    void WatchLog(qelotest::GatewayNode& machine, const std::string& fifo);
    // Every machine's supervisor output (programs built with the sanitizers
    // report there too), then the tails of the watched programs' logs.
    std::string Logs();
    // Everything the machines wrote so far, by source: each supervisor's
    // output (which the programs it starts share), each debug FIFO, each
    // "*.log" of a machine's tmp/ folder (the provisioning tool's output),
    // and each file a live process of a machine writes as its output or as
    // a "*.log".
    std::vector<std::pair<std::string, std::string>> Outputs();

private:
    void SeedPsk();

    ZephDatabase m_db;
    std::unique_ptr<qelotest::GatewayNode> m_master, m_remote, m_zeph;
    std::unique_ptr<qelotest::NodeHub> m_hub;
    std::vector<std::string> m_driverPsk;  // "<identity>:<key>" lines
    FifoWatch m_fifoLogs;
    std::vector<std::pair<std::string, std::string>> m_shownLogs;  // machine, fifo
};
