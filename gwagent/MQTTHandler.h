#pragma once

#include "AgentLink.h"
#include "AgentPaths.h"
#include "FailurePace.h"

#include <deque>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

class CHiredis;
class FileSetInstall;
class SystemProbe;

// The gateway agent: identity, the link to the master (or to the devices),
// bundles in both directions, the master's PSK file and broker switching.
// Whenever the agent must start afresh it ends the process (EndProcess) and
// the supervisor starts it again.
class MQTTHandler : public AgentLinkListener {
public:
    MQTTHandler(const std::string& home, SystemProbe& probe, AgentLink& link);
    virtual ~MQTTHandler();
    MQTTHandler(const MQTTHandler&) = delete;
    MQTTHandler& operator=(const MQTTHandler&) = delete;

    // Start-up: identity, broker, peer queues, MQTT client.
    bool Init();
    bool SetIdentity();
    static bool GetFirstFourParts(std::string& id);

    // Connects and loops; returns only when the connection or the network
    // thread cannot be started.
    void Run();
    // One turn of the loop without the pause: handles queued messages, pings
    // or polls the command store. True when a PING could not be sent.
    bool RunCycle();
    // Handles every queued message, one per peer in turn.
    void DrainQueues();
    bool PublishMsg(const std::string& peer, unsigned short code);

    // Bundles.
    bool CreateBundleFolders(std::string& id4);
    // The peer's pending archive when its push marker is set.
    bool PackPendingBundle(const std::string& peer, std::string& archive);
    bool SaveIncomingBundle(std::string& peer, unsigned short code, const char* data, int length);
    bool HandleReceivedBundleFiles(std::string& folder, bool keepPSKFile);
    bool ProcessIncomingGwagentCfgFiles(const std::string& folder);
    // True when a new configuration was staged (the process ends when the
    // broker must learn a new identity first).
    bool SetupNewConfigIfAnyForSending(std::string& peer);

    // The master's PSK file and the configuration archive.
    bool AddDefaultEntryInMasterPSKFile(const std::string& id, bool* changed);
    bool UpdateMastePSKFile(const std::string& path, bool* changed = nullptr);
    // Device folders of `cfgFolder` (an unpacked configuration archive) into
    // the PSK file; installs this master's own folder. True when it wrote the file.
    bool IntegrateZephCfgIntoMGW(const std::string& cfgFolder);
    bool ValidateAndChangeFileName(std::string& name);
    bool ProcessRedisCommands();

    void DoBrokerSwitchingIfNeeded();

    // Network thread.
    void OnLinkConnect(int rc) override;
    void OnLinkMessage(const std::string& topic, int qos, const void* payload, size_t length) override;

    // Read by the tests as the other parts of the agent read them.
    std::stringstream m_sstrHandlerLog;
    std::string m_strType;
    std::string m_strTopic;
    std::string m_strPSK;
    std::string m_strBrokerIP;
    std::string m_strSelfIP;
    std::string m_strSelfMAC;
    int m_nBrokerPort;
    unsigned long long m_ullPingDue;
    unsigned long long m_ullBrokerCheckDue;
    unsigned long long m_ullValidMsgRcvd;
    std::map<std::string, std::deque<std::string>*> m_mapPeerToMsgQueue;
    CHiredis* m_pCmdRedis;
    // A command store that is down is reported once per failure burst.
    FailurePace m_cmdStorePace{1000};
    const AgentPaths m_paths;

protected:
    // Ends the process with this status; tests replace it.
    virtual void EndProcess(int status);

private:
    void Log(const std::string& line);
    void LogStream();
    bool IsMaster() const { return m_strType == "mgw"; }
    bool IsCloudBroker() const;
    void ReadPskForPeers();
    void AddPeer(const std::string& identity);
    bool TakeMessage(const std::string& peer, std::string& msg);
    void HandleMessage(const std::string& peer, const std::string& msg);
    // Add what a received file installs to `set`; false (logged) when it
    // cannot be installed, which refuses the whole bundle.
    bool PlanProgram(const std::string& source, const std::string& name, FileSetInstall& set);
    bool PlanFileCopy(const std::string& source, const std::string& targetFolder, const std::string& name,
                      FileSetInstall& set);
    bool PlanReceivedPskFile(const std::string& source, FileSetInstall& set);
    bool PlanReceivedGwagentCfg(const std::string& source, FileSetInstall& set);
    void RequestRegeneration();
    void DropCmdRedis();
    // Takes the handled element off the head of gwagentq.
    void RemoveQueueHead();
    bool IntakeZephArchive(const std::string& archive);

    SystemProbe& m_probe;
    AgentLink& m_link;
    bool m_bMasterByAddress;
    // Guards every peer queue: the message callback appends, the main loop takes.
    std::mutex m_mutexQueues;
    std::map<std::string, size_t> m_mapQueuedBytes;
};
