/*
 * Brings the agent up. Init first takes back a bundle installation that a kill cut short.
 * SetIdentity then works out the interface, MAC, IP, device type, topic and PSK from the probe,
 * gwagent.cfg and the PSK file. Init chooses the broker: the cloud broker unless gwagent.cfg names
 * another address and the ignore marker is absent, or the machine's own broker for a master. Peer
 * queues and their bundle folders are created before m_link.Setup, so the network thread finds
 * them fixed. Log and LogStream share m_sstrHandlerLog, which is emptied after every write.
 */
#include "MQTTHandler.h"

// Start-up and identity: construction, logging, Init, SetIdentity and the peers.

#include "AgentSettings.h"
#include "ArchiveReader.h"
#include "CHiredis.h"
#include "CLog.h"
#include "FileOps.h"
#include "FileSetInstall.h"
#include "HandlerHelpers.h"
#include "Identity.h"
#include "PskFile.h"
#include "SystemProbe.h"
#include "Utils.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

MQTTHandler::MQTTHandler(const std::string& home, SystemProbe& probe, AgentLink& link)
    : m_nBrokerPort(kAgentBrokerPort), m_ullPingDue(0), m_ullBrokerCheckDue(0), m_ullValidMsgRcvd(0),
      m_pCmdRedis(nullptr), m_paths(home), m_probe(probe), m_link(link), m_bMasterByAddress(false)
{
}

// The handler owns the peer queues that AddPeer allocates, and the command store client.
MQTTHandler::~MQTTHandler()
{
    for (auto& kv : m_mapPeerToMsgQueue)
        delete kv.second;
    delete m_pCmdRedis;
}

// Stops the link and flushes every output stream before exit, so buffered log text is not lost
// when the supervisor restarts the agent.
void MQTTHandler::EndProcess(int status)
{
    m_link.Stop();
    fflush(nullptr);
    exit(status);
}

void MQTTHandler::Log(const std::string& line)
{
    m_sstrHandlerLog << line;
    LogStream();
}

// Writes what was streamed, then resets both the text and the stream's error flags so the next
// line starts clean. Without m_pLog the text is dropped.
void MQTTHandler::LogStream()
{
    if (m_pLog)
        m_pLog->Log(m_sstrHandlerLog);
    m_sstrHandlerLog.str("");
    m_sstrHandlerLog.clear();
}

bool MQTTHandler::IsCloudBroker() const
{
    return m_strBrokerIP == kAgentCloudBroker;
}

bool MQTTHandler::GetFirstFourParts(std::string& id)
{
    return FirstFourParts(id);
}

// ---------------------------------------------------------------- start-up

bool MQTTHandler::Init()
{
    // Before anything reads the configuration: a bundle whose installation
    // a kill cut short is taken back whole.
    std::string report;
    // Only paths below home/gw-qelo/ are taken back; true means a journal was found.
    if (FileSetInstall::Recover(m_paths.installJournal, m_paths.home + "/gw-qelo/", &report))
        Log("A bundle installation was cut short: its changes are taken back" +
            (report.empty() ? std::string() : " (" + report + ")"));
    m_ullPingDue = 0;
    // The first broker check falls kAgentBrokerCheckSecs after start.
    m_ullBrokerCheckDue = GetTickCount() + kAgentBrokerCheckSecs;
    m_strType = "unknown";
    m_strTopic.clear();
    if (!SetIdentity()) {
        Log("Unable to determine the identity of this machine!");
        ReportStartupError("Unable to determine the identity of this machine!",
                           "ip route get, the interface's MAC address, /proc/cmdline");
        return false;
    }
    // Written before the broker step may replace the topic; a failure is only logged.
    if (!fileops::WriteFileAtomically(m_paths.identityCfg, m_strTopic + "\n", 0644))
        Log("Unable to write [" + m_paths.identityCfg + "]");

    m_strBrokerIP = kAgentCloudBroker;
    m_nBrokerPort = kAgentBrokerPort;
    Log("type = " + m_strType);
    // With the ignore marker the agent stays on the cloud broker whatever gwagent.cfg holds.
    // Content that is not an IPv4 address counts as a missing file.
    if (!FileExists(m_paths.ignoreMarker)) {
        std::string master = ReadTrimmed(m_paths.gwagentCfg);
        if (!master.empty() && !ValidateIPAddress(master, false)) {
            Log("gwagent.cfg holds no IPv4 address; ignoring it");
            master.clear();
        }
        if (master.empty()) {
            Log("No gwagent.cfg file found! Will be using default connect parameters...");
            master = kAgentCloudBroker;
        }
        m_strBrokerIP = master;
    }
    // On the cloud broker a master acts as a plain gw, with the default identity and PSK, whatever
    // the PSK file said.
    if (IsCloudBroker()) {
        if (m_strType == "mgw")
            m_strType = "gw";
        m_strTopic = DefaultIdentity(m_strSelfMAC, m_strType);
        m_strPSK = kAgentDefaultPsk;
    }
    // A type still mgw here means the broker is not the cloud one, and a master connects to its
    // own broker.
    if (m_strType == "mgw")
        m_strBrokerIP = kMasterOwnBroker;

    // Peer queues: fixed from here on, before the network thread starts.
    if (IsMaster()) {
        ReadPskForPeers();
    } else if (m_strTopic.find("_gwagent_") != std::string::npos) {
        Log("Topic = " + m_strTopic);
        AddPeer(m_strTopic);
    }

    std::string error;
    if (!m_link.Setup(m_strTopic, m_strPSK, this, &error)) {
        Log(error);
        ReportStartupError(error, m_strBrokerIP + ":" + std::to_string(m_nBrokerPort));
        return false;
    }
    return true;
}

// Adds one queue for each distinct, valid agent identity in the PSK file other than our own topic.
// An unreadable file leaves a master with no peers.
void MQTTHandler::ReadPskForPeers()
{
    std::vector<std::string> lines;
    if (ReadPskLines(m_paths.pskFile, lines) != PskReadResult::Ok) {
        Log("FATAL: No psk_file file found!!...");
        return;
    }
    for (const std::string& line : lines) {
        PskEntry e;
        if (!SplitPskLine(line, e) || e.identity == m_strTopic ||
            e.identity.find("_gwagent_") == std::string::npos)
            continue;
        // The identity names topics and folders: nothing else than a valid one.
        if (!IsValidPskIdentity(e.identity)) {
            Log("Ignoring a PSK line whose identity is not valid: " + PrintableText(e.identity));
            continue;
        }
        if (m_mapPeerToMsgQueue.count(e.identity))
            continue;
        Log("Will be listening on Topic = " + e.identity + "_u");
        AddPeer(e.identity);
    }
}

// The queue and its byte counter start together; each peer's _d and _u bundle folders are created
// from its first four parts.
void MQTTHandler::AddPeer(const std::string& identity)
{
    m_mapPeerToMsgQueue[identity] = new std::deque<std::string>;
    m_mapQueuedBytes[identity] = 0;
    std::string id4 = Id4Of(identity);
    CreateBundleFolders(id4);
}

// Each step needs the one before it. No interface, or no valid 12-character MAC, returns false. A
// missing IP only leaves m_strSelfIP empty. The result is also false when the type stays unknown.
bool MQTTHandler::SetIdentity()
{
    m_strSelfIP.clear();
    m_strSelfMAC.clear();
    m_strPSK.clear();
    m_bMasterByAddress = false;

    std::string out;
    std::string iface;
    if (m_probe.RouteTo(kAgentRouteLookup, out))
        iface = RouteInterface(out);
    if (iface.empty()) {
        Log("Unable to find a network interace via which MQTT broker can be accessed. Did you have default "
            "gateway setup correctly?");
        return false;
    }
    Log("Ethernet Network Interface = [" + iface + "]");
    if (!m_probe.MacOf(iface, m_strSelfMAC) || m_strSelfMAC.size() != 12 || !ValidateMAC(m_strSelfMAC)) {
        m_strSelfMAC.clear();
        Log("Unable to get MAC address of [" + iface + "] interface");
        return false;
    }
    if (m_probe.AddressesOf(iface, out))
        m_strSelfIP = FirstIpv4Address(out);
    Log("IP Address = [" + m_strSelfIP + "]");

    std::string cmdline, machine;
    bool cmdlineRead = m_probe.KernelCommandLine(cmdline);
    // MachineName is asked only when the command line was read, since DeviceType returns unknown
    // without it.
    bool unameRan = cmdlineRead && m_probe.MachineName(machine);
    m_strType = DeviceType(cmdlineRead, cmdline, unameRan, machine);

    // A gwagent.cfg that names our own IP makes this machine a master by address.
    if (!FileExists(m_paths.ignoreMarker)) {
        std::string master = ReadTrimmed(m_paths.gwagentCfg);
        if (!master.empty()) {
            Log("gwagent ip = [" + PrintableText(master) + "] - self ip [" + m_strSelfIP + "]");
            if (!m_strSelfIP.empty() && master == m_strSelfIP) {
                m_strType = "mgw";
                m_bMasterByAddress = true;
            }
        }
    }
    m_strTopic = DefaultIdentity(m_strSelfMAC, m_strType);
    m_strPSK = kAgentDefaultPsk;

    // The PSK file may replace the topic, the key and even the type.
    std::vector<std::string> lines;
    if (ReadPskLines(m_paths.pskFile, lines) == PskReadResult::Ok)
        TakeIdentityFromPskLines(lines, m_strSelfMAC, m_strType, m_strTopic, m_strPSK);

    // A master by its PSK line alone removes gwagent.cfg, which then does not name this machine,
    // but only when both its own IP and the file can be read.
    if (m_strType == "mgw" && !m_bMasterByAddress) {
        if (m_strSelfIP.empty() || (FileExists(m_paths.gwagentCfg) && access(m_paths.gwagentCfg.c_str(), R_OK) != 0)) {
            // Without our own address, or the file's content, we cannot tell
            // whether gwagent.cfg names us: a passing failure must not cost a
            // master its role.
            Log("Own IP address or gwagent.cfg unreadable: keeping gwagent.cfg");
        } else {
            unlink(m_paths.gwagentCfg.c_str());
            Log("As a mgw, deleted gwagent.cfg due to conflict between self and gwagent.cfg IPs");
        }
    }
    return m_strType != "unknown";
}
