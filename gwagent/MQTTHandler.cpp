#include "MQTTHandler.h"

#include "AgentMessage.h"
#include "AgentSettings.h"
#include "ArchiveReader.h"
#include "CHiredis.h"
#include "CLog.h"
#include "FileOps.h"
#include "Identity.h"
#include "PskFile.h"
#include "RunProgram.h"
#include "SystemProbe.h"
#include "Utils.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const kZephArchiveName = "zephcfg.tar.gz";
const char* const kGwagentQueue = "gwagentq";
const char* const kPushArchive = "push.tar.gz";
const char* const kTar = "/usr/bin/tar";

const char* const kInstallablePrograms[] = {
    "mbpoll-qelo", "mbsrv-qelo", "ftpgrab-qelo", "iedpoll-qelo", "iedsrv-qelo", "provlite-qelo",
    "provis-qelo", "watchdog-qelo", "pdx-qelo", "gwagent-qelo", "bridge-qelo", "dummy-qelo"};

bool IsInstallableProgram(const std::string& name)
{
    for (const char* p : kInstallablePrograms)
        if (name == p)
            return true;
    return false;
}

bool EndsWithIgnoringCase(const std::string& s, const std::string& end)
{
    return s.size() > end.size() && CompareIgnoringCase(s.substr(s.size() - end.size()), end);
}

bool IsFolder(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsPlainFile(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The trimmed content of a file, empty when missing.
std::string ReadTrimmed(const std::string& path)
{
    std::string s;
    ReadFileIntoString(path.c_str(), s);
    return s;
}

// Removes a folder with everything in it, never following links.
void RemoveFolder(const std::string& path)
{
    fileops::EmptyFolder(path);
    rmdir(path.c_str());
}

std::string Id4Of(const std::string& identity)
{
    std::string id4 = identity;
    FirstFourParts(id4);
    return id4;
}

} // namespace

MQTTHandler::MQTTHandler(const std::string& home, SystemProbe& probe, AgentLink& link)
    : m_nBrokerPort(kAgentBrokerPort), m_ullPingDue(0), m_ullBrokerCheckDue(0), m_ullValidMsgRcvd(0),
      m_pCmdRedis(nullptr), m_paths(home), m_probe(probe), m_link(link), m_bMasterByAddress(false)
{
}

MQTTHandler::~MQTTHandler()
{
    for (auto& kv : m_mapPeerToMsgQueue)
        delete kv.second;
    delete m_pCmdRedis;
}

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
    m_ullPingDue = 0;
    m_ullBrokerCheckDue = GetTickCount() + kAgentBrokerCheckSecs;
    m_strType = "unknown";
    m_strTopic.clear();
    if (!SetIdentity()) {
        Log("Unable to determine the identity of this machine!");
        ReportStartupError("Unable to determine the identity of this machine!",
                           "ip route get, the interface's MAC address, /proc/cmdline");
        return false;
    }
    if (!fileops::WriteFileAtomically(m_paths.identityCfg, m_strTopic + "\n", 0644))
        Log("Unable to write [" + m_paths.identityCfg + "]");

    m_strBrokerIP = kAgentCloudBroker;
    m_nBrokerPort = kAgentBrokerPort;
    Log("type = " + m_strType);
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
    if (IsCloudBroker()) {
        if (m_strType == "mgw")
            m_strType = "gw";
        m_strTopic = DefaultIdentity(m_strSelfMAC, m_strType);
        m_strPSK = kAgentDefaultPsk;
    }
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

void MQTTHandler::AddPeer(const std::string& identity)
{
    m_mapPeerToMsgQueue[identity] = new std::deque<std::string>;
    m_mapQueuedBytes[identity] = 0;
    std::string id4 = Id4Of(identity);
    CreateBundleFolders(id4);
}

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
    bool unameRan = cmdlineRead && m_probe.MachineName(machine);
    m_strType = DeviceType(cmdlineRead, cmdline, unameRan, machine);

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

    std::vector<std::string> lines;
    if (ReadPskLines(m_paths.pskFile, lines) == PskReadResult::Ok)
        TakeIdentityFromPskLines(lines, m_strSelfMAC, m_strType, m_strTopic, m_strPSK);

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

// ---------------------------------------------------------------- MQTT link

void MQTTHandler::OnLinkConnect(int rc)
{
    std::stringstream s;
    s << "cb: OnConnect: " << m_link.ConnackText(rc);
    if (m_pLog)
        m_pLog->Log(s);
    if (rc != 0)
        m_link.Disconnect();
    for (const auto& kv : m_mapPeerToMsgQueue) {
        const std::string topic = kv.first + (IsMaster() ? "_u" : "_d");
        std::stringstream l;
        l << "cb: OnConnect - Subscribing to " << topic << "...";
        if (m_pLog)
            m_pLog->Log(l);
        std::string error;
        if (!m_link.Subscribe(topic, &error)) {
            std::stringstream e;
            e << "cb: OnConnect - Error subscribing to " << topic << ". Err: " << error;
            if (m_pLog)
                m_pLog->Log(e);
            m_link.Disconnect();
        }
    }
}

void MQTTHandler::OnLinkMessage(const std::string& topic, int qos, const void* payload, size_t length)
{
    std::stringstream s;
    s << "cb: OnMessage: " << PrintableText(topic) << " " << qos << " " << length;
    if (m_pLog)
        m_pLog->Log(s);
    if (length > kAgentHeaderBytes + kAgentMaxArchiveBytes) {
        std::stringstream d;
        d << "cb: OnMessage: Dropping a message of " << length << " bytes: larger than allowed";
        if (m_pLog)
            m_pLog->Log(d);
        return;
    }
    std::string key = topic.size() >= 3 ? topic.substr(0, topic.size() - 2) : std::string();
    auto it = key.empty() ? m_mapPeerToMsgQueue.end() : m_mapPeerToMsgQueue.find(key);
    std::stringstream r;
    if (it == m_mapPeerToMsgQueue.end()) {
        r << "Unknown topic... ignoring message!";
    } else {
        std::lock_guard<std::mutex> lock(m_mutexQueues);
        size_t& bytes = m_mapQueuedBytes[key];
        if (it->second->size() >= kAgentMaxQueuedPerPeer || bytes + length > kAgentMaxQueuedBytesPerPeer) {
            r << "cb: OnMessage: Queue of " << key << " is full; dropping the message";
        } else {
            it->second->emplace_back(static_cast<const char*>(payload), length);
            bytes += length;
            r << "cb: OnMessage: Queuing up the message " << key;
        }
    }
    if (m_pLog)
        m_pLog->Log(r);
}

bool MQTTHandler::TakeMessage(const std::string& peer, std::string& msg)
{
    std::lock_guard<std::mutex> lock(m_mutexQueues);
    std::deque<std::string>* q = m_mapPeerToMsgQueue.at(peer);
    if (q->empty())
        return false;
    msg = std::move(q->front());
    q->pop_front();
    m_mapQueuedBytes[peer] -= msg.size();
    return true;
}

bool MQTTHandler::PublishMsg(const std::string& peer, unsigned short code)
{
    const std::string topic = peer + (IsMaster() ? "_d" : "_u");
    std::string error;
    bool ok;
    if (code == kAgentCodeFiles) {
        std::string archive;
        if (!PackPendingBundle(peer, archive))
            return false;
        ok = m_link.Publish(topic, BuildAgentMessage(code, archive), &error);
        if (ok)
            Log(std::string("Published [") + kPushArchive + "] file");
    } else {
        ok = m_link.Publish(topic, BuildAgentMessage(code), &error);
        if (ok) {
            m_sstrHandlerLog << "Published cmd code : " << code
                             << (code == kAgentCodePing ? " (PING)" : code == kAgentCodePong ? " (PONG)" : "");
            LogStream();
        }
    }
    if (!ok) {
        Log("MQTTHandler: Error publishing Response. Error: " + error);
        return false;
    }
    return true;
}

void MQTTHandler::HandleMessage(const std::string& peer, const std::string& msg)
{
    Log("Processing rcvd msg...");
    AgentMessageInfo info = CheckAgentMessage(msg);
    if (info.check == AgentMessageCheck::TooShort) {
        Log("Bad rcvd msg... len must be >= 34");
        return;
    }
    if (info.check == AgentMessageCheck::BadSignature) {
        size_t i = info.mismatchIndex;
        m_sstrHandlerLog << "signature mismatch : " << i << " [" << static_cast<int>(static_cast<signed char>(msg[i]))
                         << " != " << static_cast<unsigned>(btSignature[i]) << "]";
        LogStream();
        return;
    }
    m_ullValidMsgRcvd = 1;
    m_sstrHandlerLog << "rcvd cmd code : " << info.code;
    LogStream();
    std::string p = peer;
    const char* data = msg.data() + kAgentHeaderBytes;
    const int length = static_cast<int>(msg.size() - kAgentHeaderBytes);
    if (IsMaster()) {
        if (info.code == kAgentCodeFiles) {
            Log("Reveived a file(s) from remote device. Saving...");
            SaveIncomingBundle(p, info.code, data, length);
        }
        if (!PublishMsg(peer, kAgentCodeFiles)) {
            if (!SetupNewConfigIfAnyForSending(p) || !PublishMsg(peer, kAgentCodeFiles))
                PublishMsg(peer, kAgentCodePong);
        }
    } else {
        if (info.code == kAgentCodeFiles) {
            Log("Reveived a file(s) from master qelo-gw. Saving...");
            SaveIncomingBundle(p, info.code, data, length);
        }
        PublishMsg(peer, kAgentCodeFiles);
    }
}

void MQTTHandler::DrainQueues()
{
    for (;;) {
        bool any = false;
        for (const auto& kv : m_mapPeerToMsgQueue) {
            std::string msg;
            if (!TakeMessage(kv.first, msg))
                continue;
            any = true;
            HandleMessage(kv.first, msg);
        }
        if (!any)
            return;
    }
}

bool MQTTHandler::RunCycle()
{
    DrainQueues();
    if (IsMaster()) {
        ProcessRedisCommands();
        return false;
    }
    if (CheckIfTimerExpired(&m_ullBrokerCheckDue, kAgentBrokerCheckSecs, true))
        DoBrokerSwitchingIfNeeded();
    if (CheckIfTimerExpired(&m_ullPingDue, kAgentPingSecs, true)) {
        for (const auto& kv : m_mapPeerToMsgQueue)
            if (!PublishMsg(kv.first, kAgentCodePing))
                return true;
    }
    return false;
}

void MQTTHandler::Run()
{
    m_sstrHandlerLog << "MQTTHandler:Run() Connecting to broker:ip = " << m_strBrokerIP << ":" << m_nBrokerPort
                     << "...";
    LogStream();
    std::string error;
    if (!m_link.Connect(m_strBrokerIP, m_nBrokerPort, kAgentKeepAliveSecs, &error)) {
        Log("MQTTHandler: Connect failed. Error: " + error);
        if (CheckIfTimerExpired(&m_ullBrokerCheckDue, kAgentBrokerCheckSecs, true))
            DoBrokerSwitchingIfNeeded();
        return;
    }
    if (!m_link.StartLoop(&error)) {
        Log("MQTTHandler: Loop Start failed. Error: " + error);
        return;
    }
    for (;;) {
        bool broken = RunCycle();
        sleep(1);
        if (broken) {
            DoBrokerSwitchingIfNeeded();
            EndProcess(0);
            return;
        }
    }
}

// ---------------------------------------------------------------- bundles

bool MQTTHandler::CreateBundleFolders(std::string& id4)
{
    Log("Creating the following folders:");
    for (const char* suffix : {"_d", "_u"}) {
        std::string folder = m_paths.BundleFolder(id4, suffix);
        Log("mkdir -p -- " + folder);
        fileops::MakeDirs(folder.substr(0, folder.size() - 1));
    }
    return true;
}

bool MQTTHandler::PackPendingBundle(const std::string& peer, std::string& archive)
{
    const std::string suffix = IsMaster() ? "_d" : "_u";
    const std::string id4 = Id4Of(peer);
    const std::string folder = m_paths.BundleFolder(id4, suffix);
    const std::string marker = m_paths.PushMarker(id4, suffix);
    const std::string topic = peer + suffix;
    if (!FileExists(marker)) {
        Log("no [" + marker + "] file");
        return false;
    }
    // The marker is consumed whatever follows.
    unlink(marker.c_str());
    const std::string path = folder + kPushArchive;
    unlink(path.c_str());

    std::vector<std::string> names;
    if (!fileops::ListFolder(folder, names)) {
        Log("Unable to open [" + folder + "] folder prior to zipping");
        return false;
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> files;
    for (const std::string& n : names) {
        if (!IsPlainFile(folder + n)) {
            Log("Not supported unregular file transfers!! [" + PrintableText(n) + "]");
            return false;
        }
        // The receiver refuses the whole archive for one such name.
        if (!ArchiveReader::IsMemberName(n)) {
            Log("Not sending a file whose name is not allowed: [" + PrintableText(n) + "]");
            continue;
        }
        files.push_back(n);
    }
    if (files.empty()) {
        Log("Couldn't find any regular files in the folder [" + folder + "]");
        return false;
    }
    std::vector<std::string> argv = {kTar, "-czf", path, "-C", folder, "--"};
    argv.insert(argv.end(), files.begin(), files.end());
    Log("executing zip cmd [tar -czf " + path + " -C " + folder + " -- <" + std::to_string(files.size()) +
        " files>]");
    RunProgram(argv);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        Log("Unable to create [" + path + "] file");
        return false;
    }
    if (static_cast<unsigned long long>(st.st_size) > kAgentMaxArchiveBytes) {
        m_sstrHandlerLog << "Can't publish files more than " << kAgentMaxArchiveBytes << " bytes in size (topic = "
                         << topic << ")";
        LogStream();
        unlink(path.c_str());
        return false;
    }
    return ReadWholeFile(path, archive);
}

bool MQTTHandler::SaveIncomingBundle(std::string& peer, unsigned short, const char* data, int length)
{
    const std::string folder = m_paths.BundleFolder(Id4Of(peer), IsMaster() ? "_u" : "_d");
    const std::string archive(data, length > 0 ? static_cast<size_t>(length) : 0);
    ArchiveRules rules;
    std::string why;
    // Checked before anything changes: a refused archive leaves the folder as it was.
    if (!ArchiveReader::Check(archive, rules, nullptr, &why)) {
        Log("Rejected the archive received from " + peer + ": " + why);
        return false;
    }
    fileops::MakeDirs(folder.substr(0, folder.size() - 1));
    // Emptied on a master too: a peer's uploads must not pile up without bound.
    fileops::EmptyFolder(folder);
    Log("Unzipping the received gz file into [" + folder + "]...");
    if (!ArchiveReader::Extract(archive, rules, folder, &why)) {
        Log("Unable to unpack the archive received from " + peer + ": " + why);
        return false;
    }
    if (IsMaster()) {
        ProcessIncomingGwagentCfgFiles(folder);
        return true;
    }
    std::string f = folder;
    if (!HandleReceivedBundleFiles(f, false))
        return true;
    sync();
    RequestRegeneration();
    EndProcess(0);
    return true;
}

void MQTTHandler::RequestRegeneration()
{
    Log("regen-qelo cmd [touch " + m_paths.regenFile + "]");
    if (!fileops::CreateEmptyFile(m_paths.regenFile))
        Log("Unable to create [" + m_paths.regenFile + "]");
}

bool MQTTHandler::InstallFileCopy(const std::string& source, const std::string& targetFolder, const std::string& name)
{
    Log("file xfer cmd [cp " + source + " " + targetFolder + "]");
    std::string content;
    if (!ReadWholeFile(source, content) || !fileops::WriteFileAtomically(targetFolder + name, content, 0644)) {
        Log("Unable to install [" + targetFolder + name + "]");
        return false;
    }
    return true;
}

bool MQTTHandler::InstallProgram(const std::string& source, const std::string& name)
{
    const std::string target = m_paths.bins + name;
    const std::string old = target + ".old";
    Log("bin file mv cmd [mv " + target + " " + old + "]");
    Log("bin file cp cmd [cp " + source + " " + m_paths.bins + "]");
    std::string content;
    if (!ReadWholeFile(source, content)) {
        Log("Unable to read [" + source + "]");
        return false;
    }
    // The running program stays in place until the new one is complete; the
    // previous one is kept as ".old" by a second link to it.
    if (IsPlainFile(target)) {
        const std::string oldTmp = old + ".tmp-qelo";
        unlink(oldTmp.c_str());
        if (link(target.c_str(), oldTmp.c_str()) != 0 || rename(oldTmp.c_str(), old.c_str()) != 0) {
            unlink(oldTmp.c_str());
            Log("Unable to keep the previous [" + target + "]");
            return false;
        }
    }
    Log("bin file chmod cmd [chmod a+x " + target + "]");
    if (!fileops::WriteFileAtomically(target, content, 0755) || chmod(target.c_str(), 0755) != 0) {
        Log("Unable to install [" + target + "]");
        return false;
    }
    return true;
}

bool MQTTHandler::InstallReceivedPskFile(const std::string& source)
{
    Log("file xfer cmd [cp " + source + " " + m_paths.mqttDir + "]");
    std::vector<std::string> lines;
    if (ReadPskLines(source, lines) != PskReadResult::Ok)
        return false;
    std::vector<PskEntry> entries;
    for (const std::string& line : lines) {
        PskEntry e;
        if (SplitPskLine(line, e))
            entries.push_back(e);
    }
    int dropped = 0;
    bool ok = WritePskEntries(m_paths.pskFile, entries, &dropped);
    if (dropped > 0)
        Log("Left out " + std::to_string(dropped) + " received PSK line(s) with an invalid identity or key");
    if (!ok)
        Log("Received psk_file holds no valid line: the PSK file is left as it was");
    return ok;
}

bool MQTTHandler::InstallReceivedGwagentCfg(const std::string& source)
{
    std::string master = ReadTrimmed(source);
    if (!ValidateIPAddress(master, false)) {
        Log("Received gwagent.cfg holds no IPv4 address: not installed");
        return false;
    }
    // Receiving a master address drops every identity of our own MAC.
    std::vector<std::string> lines;
    if (ReadPskLines(m_paths.pskFile, lines) == PskReadResult::Ok) {
        std::vector<PskEntry> kept;
        const std::string own = m_strSelfMAC + "_";
        for (const std::string& line : lines) {
            PskEntry e;
            if (line.find(own) == std::string::npos && SplitPskLine(line, e))
                kept.push_back(e);
        }
        if (kept.empty())
            unlink(m_paths.pskFile.c_str());
        else
            WritePskEntries(m_paths.pskFile, kept, nullptr);
    }
    Log("file xfer cmd [mv " + source + " " + m_paths.cfg + "]");
    if (!fileops::WriteFileAtomically(m_paths.gwagentCfg, master + "\n", 0644)) {
        Log("Unable to install [" + m_paths.gwagentCfg + "]");
        return false;
    }
    unlink(source.c_str());
    if (m_strType == "gw" || m_strType == "mgw") {
        Log("gwagent ip = [" + master + "] - self if [" + m_strSelfIP + "]");
        if (!m_strSelfIP.empty() && master == m_strSelfIP) {
            std::vector<PskEntry> own = {{m_strSelfMAC + "_mgw_gwagent_0", kAgentDefaultPsk},
                                         {m_strSelfMAC + "_mgw_bridge_0", kAgentDefaultPsk}};
            WritePskEntries(m_paths.pskFile, own, nullptr);
        }
    }
    return true;
}

bool MQTTHandler::HandleReceivedBundleFiles(std::string& folder, bool keepPSKFile)
{
    std::vector<std::string> names;
    if (!fileops::ListFolder(folder, names)) {
        Log("Unable to open the [" + folder + "] folder for reading!!");
        return false;
    }
    // A fixed order: the master address first (it drops our old identities),
    // then the received PSK file, which thus always stands as sent.
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        auto rank = [](const std::string& n) { return n == "gwagent.cfg" ? 0 : n == "psk_file" ? 1 : 2; };
        return rank(a) < rank(b);
    });
    bool installed = false;
    for (const std::string& n : names) {
        const std::string p = folder + n;
        if (!IsPlainFile(p) || !ArchiveReader::IsMemberName(n))
            continue;
        if (n == "psk_file") {
            if (!keepPSKFile)
                installed = InstallReceivedPskFile(p) || installed;
        } else if (n == "gwagent.cfg") {
            installed = InstallReceivedGwagentCfg(p) || installed;
        } else if (IsInstallableProgram(n)) {
            if (n == "watchdog-qelo")
                Log("******** YOU HAVE TO MANUALLY REBOOT FOR THE NEW watchdog-qelo PROCESS TO GET RUN! *********");
            installed = InstallProgram(p, n) || installed;
        } else if (n == "config_template.cfg") {
            installed = InstallFileCopy(p, m_paths.editable, n) || installed;
        } else if (n == "dataformats.cfg") {
            installed = InstallFileCopy(p, m_paths.templates, n) || installed;
        } else if (n.size() > 4 && EndsWithIgnoringCase(n, ".csv")) {
            installed = InstallFileCopy(p, m_paths.editable, n) || installed;
        }
    }
    return installed;
}

bool MQTTHandler::ProcessIncomingGwagentCfgFiles(const std::string& folder)
{
    std::vector<std::string> names;
    if (!fileops::ListFolder(folder, names)) {
        Log("ERROR: Unable to ope dir [" + folder + "]");
        return false;
    }
    const std::string ending = "_gwagent.cfg";
    bool changed = false;
    for (const std::string& n : names) {
        if (n.size() <= 25 || n.compare(n.size() - ending.size(), ending.size(), ending) != 0 ||
            !IsPlainFile(folder + n))
            continue;
        const std::string id = n.substr(0, n.size() - 4) + "_0";
        if (!AddDefaultEntryInMasterPSKFile(id, &changed))
            continue;
        const std::string d = m_paths.BundleFolder(id, "_d");
        fileops::MakeDirs(d.substr(0, d.size() - 1));
        fileops::EmptyFolder(d);
        if (rename((folder + n).c_str(), (d + "gwagent.cfg").c_str()) != 0) {
            Log("Unable to move [" + folder + n + "] to [" + d + "gwagent.cfg]");
            continue;
        }
        fileops::CreateEmptyFile(m_paths.PushMarker(id, "_d"));
    }
    if (changed) {
        RequestRegeneration();
        EndProcess(0);
    }
    return true;
}

bool MQTTHandler::SetupNewConfigIfAnyForSending(std::string& peer)
{
    std::string id4 = peer;
    if (!FirstFourParts(id4))
        return false;
    const std::string mac = id4.substr(0, id4.find('_'));
    if (mac.size() != 12 || !ValidateMAC(mac))
        return false;
    const std::string g = m_paths.bundlesCfg + mac + "/";
    const std::string l = g + "psk_file";
    std::vector<std::string> lines;
    if (ReadPskLines(l, lines) != PskReadResult::Ok)
        return false;
    for (const std::string& line : lines) {
        PskEntry e;
        if (line.rfind(id4, 0) != 0 || !SplitPskLine(line, e) || e.identity == peer)
            continue;
        Log("Current remote gwagent id [" + peer + "]. New gwagent id from new cfg [" + PrintableText(e.identity) +
            "]");
        Log("Sending new config to the device with MAC id =  [" + mac + "]...");
        const std::string d = m_paths.BundleFolder(id4, "_d");
        fileops::MakeDirs(d.substr(0, d.size() - 1));
        fileops::EmptyFolder(d);
        std::vector<std::string> names;
        fileops::ListFolder(g, names);
        for (const std::string& n : names) {
            std::string content;
            if (IsPlainFile(g + n) && ArchiveReader::IsMemberName(n) && ReadWholeFile(g + n, content))
                fileops::WriteFileAtomically(d + n, content, 0644);
        }
        fileops::CreateEmptyFile(m_paths.PushMarker(id4, "_d"));
        bool changed = false;
        UpdateMastePSKFile(l, &changed);
        if (changed) {
            // The broker must learn the new identity before the device uses it.
            RequestRegeneration();
            EndProcess(0);
            return true;
        }
        // Already known to the broker (the device has not taken its new
        // identity yet): send the bundle again, no restart of everything.
        Log("New identity already in the PSK file: sending the staged configuration again");
        return true;
    }
    return false;
}

// ---------------------------------------------------------------- PSK file and configuration archive

bool MQTTHandler::AddDefaultEntryInMasterPSKFile(const std::string& id, bool* changed)
{
    if (id.size() < 12 || !ValidateMAC(id.substr(0, 12)) || !IsValidPskIdentity(id))
        return false;
    const std::string line = id + ":" + kAgentDefaultPsk;
    std::vector<std::string> lines;
    if (ReadPskLines(m_paths.pskFile, lines) != PskReadResult::Ok)
        return false;
    std::vector<PskEntry> entries;
    for (const std::string& l : lines) {
        if (l == line)
            return true;
        PskEntry e;
        if (SplitPskLine(l, e))
            entries.push_back(e);
    }
    entries.push_back({id, kAgentDefaultPsk});
    int dropped = 0;
    if (!WritePskEntries(m_paths.pskFile, entries, &dropped))
        return false;
    if (dropped > 0)
        Log("Left out " + std::to_string(dropped) + " PSK line(s) with an invalid identity or key");
    if (changed)
        *changed = true;
    return true;
}

bool MQTTHandler::UpdateMastePSKFile(const std::string& path, bool* changed)
{
    if (changed)
        *changed = false;
    std::map<std::string, std::string> current, merged;
    std::vector<std::string> lines;
    PskReadResult own = ReadPskLines(m_paths.pskFile, lines);
    if (own == PskReadResult::Unreadable) {
        Log("ERROR: Unable to read [" + m_paths.pskFile + "]: left as it is");
        return true;
    }
    // Only valid lines take part, so that a bad line does not count as news
    // at every call (each would cost a restart of everything).
    auto add = [](const std::vector<std::string>& from, std::map<std::string, std::string>& to) {
        int bad = 0;
        for (const std::string& l : from) {
            PskEntry e;
            if (SplitPskLine(l, e) && IsValidPskIdentity(e.identity) && IsValidPskKey(e.key))
                to[e.identity] = e.key;
            else
                ++bad;
        }
        return bad;
    };
    add(lines, current);
    merged = current;
    if (ReadPskLines(path, lines) != PskReadResult::Ok)
        return true;
    int dropped = add(lines, merged);
    if (dropped > 0)
        Log("Left out " + std::to_string(dropped) + " PSK line(s) with an invalid identity or key");
    if (merged == current)
        return true;
    if (WritePskMap(m_paths.pskFile, merged, nullptr) && changed)
        *changed = true;
    return true;
}

bool MQTTHandler::IntegrateZephCfgIntoMGW(const std::string& cfgFolder)
{
    Log("Integrating newly received zeph cfg psk entries into local psk_file...");
    std::vector<std::string> names;
    if (!fileops::ListFolder(cfgFolder, names)) {
        Log("ERROR: Unable to ope dir [" + cfgFolder + "]");
        return false;
    }
    std::vector<std::string> fresh;
    std::string ownFolder;
    for (const std::string& n : names) {
        if (n.size() <= 11 || !IsFolder(cfgFolder + n))
            continue;
        const std::string mac = n.substr(n.size() - 12);
        if (!ValidateMAC(mac))
            continue;
        const std::string d = cfgFolder + n + "/";
        if (mac == m_strSelfMAC)
            ownFolder = d;
        const std::string type = ReadTrimmed(d + "dev_type");
        if (type == "k730" || type == "gw" || type == "pd") {
            fresh.push_back(DefaultIdentity(mac, type) + ":" + kAgentDefaultPsk);
            std::vector<std::string> lines;
            ReadPskLines(d + "psk_file", lines);
            fresh.insert(fresh.end(), lines.begin(), lines.end());
        } else {
            Log("ERROR: Unsupported device type found in dev_type file [" + PrintableText(type) + "]. Ignoring...");
        }
    }
    if (fresh.empty()) {
        Log("WARN: No valid PSK entries obtained from the newly received zeph cfg!");
        return false;
    }
    // Keys stay out of the log: identities only.
    Log("Newly received PSK entries are:");
    std::map<std::string, std::string> entries;
    for (const std::string& line : fresh) {
        PskEntry e;
        if (!SplitPskLine(line, e))
            continue;
        entries[e.identity] = e.key;
        Log("     " + PrintableText(e.identity));
    }
    std::vector<std::string> old;
    PskReadResult r = ReadPskLines(m_paths.pskFile, old);
    if (r == PskReadResult::Unreadable) {
        // Writing without the old lines would drop our own master identity.
        Log("ERROR: Unable to read [" + m_paths.pskFile + "]: configuration not taken in");
        return false;
    }
    Log("Appending already existing gwagent entries:");
    for (const std::string& line : old) {
        PskEntry e;
        if (!SplitPskLine(line, e) || entries.count(e.identity))
            continue;
        if (line.find("_gwagent_0") == std::string::npos && line.find("_bridge_0") == std::string::npos)
            continue;
        entries[e.identity] = e.key;
        Log("     " + PrintableText(e.identity));
    }
    int dropped = 0;
    bool ok = WritePskMap(m_paths.pskFile, entries, &dropped);
    if (dropped > 0)
        Log("Left out " + std::to_string(dropped) + " PSK line(s) with an invalid identity or key");
    if (!ok) {
        Log("ERROR: Unable to write [" + m_paths.pskFile + "]");
        return false;
    }
    // Our own files only once the identities are in place, so that a failure
    // above leaves this machine's configuration as it was.
    if (!ownFolder.empty())
        HandleReceivedBundleFiles(ownFolder, true);
    return true;
}

bool MQTTHandler::ValidateAndChangeFileName(std::string& name)
{
    if (name != kZephArchiveName)
        return false;
    name = m_paths.bundlesCfg + kZephArchiveName;
    return true;
}

void MQTTHandler::DropCmdRedis()
{
    delete m_pCmdRedis;
    m_pCmdRedis = nullptr;
}

bool MQTTHandler::IntakeZephArchive(const std::string& archive)
{
    ArchiveRules rules;
    rules.allowFolders = true;
    std::string why;
    if (archive.size() > kAgentMaxArchiveBytes || !ArchiveReader::Check(archive, rules, nullptr, &why)) {
        Log("Rejected the configuration archive: " + (why.empty() ? std::string("too large") : why));
        return false;
    }
    // Unpacked beside the current configuration, which stays until the new
    // one has been read and integrated.
    const std::string incoming = m_paths.bundlesCfgIncoming;
    RemoveFolder(incoming);
    if (!fileops::MakeDirs(incoming.substr(0, incoming.size() - 1)) ||
        !ArchiveReader::Extract(archive, rules, incoming, &why)) {
        Log("Unable to unpack the configuration archive: " + why);
        RemoveFolder(incoming);
        return false;
    }
    if (!IntegrateZephCfgIntoMGW(incoming)) {
        RemoveFolder(incoming);
        return false;
    }
    const std::string current = m_paths.bundlesCfg.substr(0, m_paths.bundlesCfg.size() - 1);
    const std::string old = m_paths.bundlesCfgOld.substr(0, m_paths.bundlesCfgOld.size() - 1);
    RemoveFolder(old);
    if (IsFolder(current) && rename(current.c_str(), old.c_str()) != 0) {
        Log("Unable to replace [" + current + "]");
        RemoveFolder(incoming);
        return false;
    }
    if (rename(incoming.substr(0, incoming.size() - 1).c_str(), current.c_str()) != 0) {
        Log("Unable to replace [" + current + "]");
        rename(old.c_str(), current.c_str());
        return false;
    }
    RemoveFolder(old);
    return true;
}

bool MQTTHandler::ProcessRedisCommands()
{
    if (!IsMaster())
        return false;
    if (m_pCmdRedis == nullptr) {
        m_pCmdRedis = new CHiredis;
        // A paused store costs one time-out per cycle, not a frozen agent.
        m_pCmdRedis->SetLocalTimeouts();
        m_pCmdRedis->SetPrintConnectError(false);
        if (!m_pCmdRedis->Connect(kCmdStoreHost, kCmdStorePort)) {
            if (m_cmdStorePace.Failed())
                Log("Connection error: " + m_pCmdRedis->ConnectError() + " [" + kCmdStoreHost + ":" +
                    std::to_string(kCmdStorePort) + "]" + m_cmdStorePace.CountText());
            DropCmdRedis();
            return false;
        }
        if (m_cmdStorePace.Count() > 0)
            Log("Connected to the command store again" + m_cmdStorePace.CountText());
        m_cmdStorePace.Succeeded();
    }
    // The element leaves gwagentq only once it has been dealt with: a kill,
    // or a reply lost to a time-out, between the two steps repeats it and
    // never loses it (the provisioning tool waits for its key to go).
    std::vector<std::string> head;
    if (!m_pCmdRedis->ReadHeadMessages(kGwagentQueue, 1, head)) {
        DropCmdRedis();
        return false;
    }
    if (head.empty())
        return false;
    const std::string element = head[0];
    if (element.rfind("file_", 0) != 0) {
        RemoveQueueHead();
        return false;
    }
    const std::string key = element.substr(5);
    Log("Got new file [" + PrintableText(key) + "]");
    std::string path = key;
    if (!ValidateAndChangeFileName(path)) {
        Log("File name is INVALID - so rejecting it");
        if (!m_pCmdRedis->DeleteMessage(key.c_str()) && !m_pCmdRedis->IsHealthy()) {
            DropCmdRedis();
            return true;
        }
        RemoveQueueHead();
        return true;
    }
    Log("Valid converted file = [" + path + "]. saving it...");
    std::string archive;
    if (!m_pCmdRedis->GetMessage(key.c_str(), archive)) {
        bool absent = false;
        if (m_pCmdRedis->IsHealthy() && m_pCmdRedis->CheckIfKeyExists(key.c_str(), &absent) && absent) {
            Log("Unable to get the file data from redis db key = [" + key + "]!!!!");
            RemoveQueueHead();
            return true;
        }
        // Refused or lost: the element stays for the next cycle.
        if (m_cmdStorePace.Failed())
            Log("Unable to get the file data from redis db key = [" + key + "]; will try again" +
                m_cmdStorePace.CountText());
        if (!m_pCmdRedis->IsHealthy())
            DropCmdRedis();
        return true;
    }
    if (const unsigned long long burst = m_cmdStorePace.Succeeded())
        Log("Reading the command store again" + FailurePace::AfterText(burst, "failure"));
    Log("Unzipping = [" + path + "] file...");
    if (!IntakeZephArchive(archive)) {
        // The key stays: the provisioning tool sees it was not taken in.
        Log("Configuration archive not taken in; key [" + key + "] left for the sender");
        RemoveQueueHead();
        return true;
    }
    Log("Unzipping = [" + path + "] file...DONE");
    if (!m_pCmdRedis->DeleteMessage(key.c_str()))
        Log("Unable to delete key [" + key + "]");
    RemoveQueueHead();
    RequestRegeneration();
    EndProcess(0);
    return true;
}

void MQTTHandler::RemoveQueueHead()
{
    if (m_pCmdRedis != nullptr && m_pCmdRedis->TrimHeadMessages(kGwagentQueue, 1))
        return;
    Log(std::string("Unable to remove the handled element from ") + kGwagentQueue);
    if (m_pCmdRedis != nullptr && !m_pCmdRedis->IsHealthy())
        DropCmdRedis();
}

// ---------------------------------------------------------------- broker switching

void MQTTHandler::DoBrokerSwitchingIfNeeded()
{
    if (m_ullValidMsgRcvd) {
        m_ullValidMsgRcvd = 0;
        if (!IsCloudBroker())
            return;
        if (ReadTrimmed(m_paths.gwagentCfg).empty()) {
            Log("No gwagent.cfg file found! Will continue using default connect parameters...");
            return;
        }
        unlink(m_paths.ignoreMarker.c_str());
        Log("***** Will try using gwagent.cfg broker to see if it accepts us...");
        EndProcess(0);
        return;
    }
    if (!IsCloudBroker()) {
        fileops::CreateEmptyFile(m_paths.ignoreMarker);
        Log("***** Will try using default cloud broker to see if it gives us new broker ip to connect to...");
        sleep(1);
        EndProcess(0);
        return;
    }
    unlink(m_paths.ignoreMarker.c_str());
    Log("***** Will try using gwagent.cfg broker to see if it accepts us 2 ...");
    EndProcess(0);
}
