/*
 * Keeps the master's PSK file in step with configuration that arrives through a command store, and
 * installs that configuration on disk. ProcessRedisCommands reads the head of gwagentq and fetches
 * the archive it names. It passes the archive to IntakeZephArchive, which checks and unpacks it,
 * lets IntegrateZephCfgIntoMGW rebuild the PSK file from the per-device folders, and then swaps
 * the new folder in. The store connection in m_pCmdRedis is made on demand and dropped by
 * DropCmdRedis whenever it turns unhealthy, so a later cycle reconnects.
 * AddDefaultEntryInMasterPSKFile and UpdateMastePSKFile edit the same PSK file directly and report
 * through *changed when they rewrite it.
 */
#include "MQTTHandler.h"

// The master's PSK file and the configuration archive from the command store.

#include "AgentSettings.h"
#include "ArchiveReader.h"
#include "CHiredis.h"
#include "CLog.h"
#include "FileOps.h"
#include "HandlerHelpers.h"
#include "Identity.h"
#include "PskFile.h"
#include "Utils.h"

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The only archive name accepted from the command store.
const char* const kZephArchiveName = "zephcfg.tar.gz";
// The command store list whose head element is read and is trimmed only after it has been handled.
const char* const kGwagentQueue = "gwagentq";

// lstat does not follow links, so a symbolic link to a folder counts as no folder and is never
// entered or renamed.
bool IsFolder(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Removes a folder with everything in it, never following links.
void RemoveFolder(const std::string& path)
{
    fileops::EmptyFolder(path);
    rmdir(path.c_str());
}

} // namespace

// The id is taken only if its first 12 characters are a valid MAC and the whole is a valid PSK
// identity. If the exact "id:default key" line already exists, it returns true and leaves *changed
// untouched. Otherwise it rewrites the file with every parsable line plus the new one. *changed is
// only ever set to true, so the caller must set it first.
bool MQTTHandler::AddDefaultEntryInMasterPSKFile(const std::string& id, bool* changed)
{
    if (id.size() < 12 || !ValidateMAC(id.substr(0, 12)) || !IsValidPskIdentity(id))
        return false;
    const std::string line = id + ":" + kAgentDefaultPsk;
    std::vector<std::string> lines;
    // Any read result other than Ok gives false before anything is written.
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

// Merges the entries of path into the own PSK file, and an identity present in both takes its key
// from path. For example, own {a:1, b:2} merged with {b:3, c:4} gives {a:1, b:3, c:4} and a write,
// while path {a:1} writes nothing. It always returns true.
bool MQTTHandler::UpdateMastePSKFile(const std::string& path, bool* changed)
{
    if (changed)
        *changed = false;
    std::map<std::string, std::string> current, merged;
    std::vector<std::string> lines;
    PskReadResult own = ReadPskLines(m_paths.pskFile, lines);
    // Only an unreadable file stops here; any other result goes on with the lines that were read.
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
    // A path that cannot be read leaves the own file as it is.
    if (ReadPskLines(path, lines) != PskReadResult::Ok)
        return true;
    int dropped = add(lines, merged);
    if (dropped > 0)
        Log("Left out " + std::to_string(dropped) + " PSK line(s) with an invalid identity or key");
    if (merged == current)
        return true;
    // *changed becomes true only if the write succeeds, and a failed write still returns true.
    if (WritePskMap(m_paths.pskFile, merged, nullptr) && changed)
        *changed = true;
    return true;
}

// Builds the PSK file from the subfolders of cfgFolder, whose path must end with '/'. A subfolder
// counts when its name is at least 12 characters long and ends in a valid MAC. If its dev_type is
// k730, gw or pd, it gives a default identity with the default key, followed by the lines of its
// own psk_file. For example, "node_001122334455" of type gw gives DefaultIdentity("001122334455",
// "gw").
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
        // The own folder is found by MAC whatever its dev_type, and its files are applied only
        // after the PSK file has been written.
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
    // A later line overrides an earlier one with the same identity, so a device's psk_file entry
    // beats its default entry.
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
    // Of the old entries, only gwagent and bridge identities survive, and only when the new
    // configuration does not already name them; every other old entry is replaced.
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

// Any name but the exact archive name is refused. An accepted name becomes its full path under
// bundlesCfg, which is used here only in the log.
bool MQTTHandler::ValidateAndChangeFileName(std::string& name)
{
    if (name != kZephArchiveName)
        return false;
    name = m_paths.bundlesCfg + kZephArchiveName;
    return true;
}

// Deletes and nulls the connection so the next ProcessRedisCommands call connects afresh.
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
    // The size limit is tested before ArchiveReader::Check; a size rejection leaves why empty,
    // which the log reports as "too large".
    if (archive.size() > kAgentMaxArchiveBytes || !ArchiveReader::Check(archive, rules, nullptr, &why)) {
        Log("Rejected the configuration archive: " + (why.empty() ? std::string("too large") : why));
        return false;
    }
    // Unpacked beside the current configuration, which stays until the new
    // one has been read and integrated.
    const std::string incoming = m_paths.bundlesCfgIncoming;
    // Clears anything left from an earlier intake that failed. The m_paths folders end with '/',
    // so the substr calls drop that character before mkdir and rename.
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
    // Swaps in two renames, current to old and then incoming to current. If the second rename
    // fails, old is renamed back, so the previous configuration returns.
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

// Master only, and at most one queue element per call. It returns true once a file_ element has
// been worked on, including a failed attempt, and false when there is nothing to do, the element
// is not a file_ one or the store cannot be reached.
bool MQTTHandler::ProcessRedisCommands()
{
    if (!IsMaster())
        return false;
    if (m_pCmdRedis == nullptr) {
        m_pCmdRedis = new CHiredis;
        // A paused store costs one time-out per cycle, not a frozen agent.
        m_pCmdRedis->SetLocalTimeouts();
        m_pCmdRedis->SetPrintConnectError(false);
        // Whether a connect failure is logged is decided by m_cmdStorePace.Failed(); the
        // unconnected object is dropped either way, so the next cycle tries again.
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
    // An element without the file_ prefix cannot be handled, so it is trimmed and does not block
    // the queue.
    if (element.rfind("file_", 0) != 0) {
        RemoveQueueHead();
        return false;
    }
    // "file_zephcfg.tar.gz" gives the key "zephcfg.tar.gz", which ValidateAndChangeFileName turns
    // into m_paths.bundlesCfg + "zephcfg.tar.gz".
    const std::string key = element.substr(5);
    Log("Got new file [" + PrintableText(key) + "]");
    std::string path = key;
    if (!ValidateAndChangeFileName(path)) {
        Log("File name is INVALID - so rejecting it");
        // If deleting the rejected key fails on an unhealthy link, the head stays and is handled
        // again after reconnecting.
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
        // The element is trimmed only when a healthy store confirms the key is absent, because a
        // missing key can never be fetched and would block the queue.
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
    // A refused archive still trims its element, but the key stays in the store.
    if (!IntakeZephArchive(archive)) {
        // The key stays: the provisioning tool sees it was not taken in.
        Log("Configuration archive not taken in; key [" + key + "] left for the sender");
        RemoveQueueHead();
        return true;
    }
    Log("Unzipping = [" + path + "] file...DONE");
    // The key goes before the element is trimmed, so the provisioning tool, which waits for its
    // key to go, sees success only after the archive was taken in; regeneration is requested
    // before the process ends.
    if (!m_pCmdRedis->DeleteMessage(key.c_str()))
        Log("Unable to delete key [" + key + "]");
    RemoveQueueHead();
    RequestRegeneration();
    EndProcess(0);
    return true;
}

// On a failed trim the element stays at the head and is handled again on a later cycle, and an
// unhealthy connection is dropped so that cycle reconnects.
void MQTTHandler::RemoveQueueHead()
{
    if (m_pCmdRedis != nullptr && m_pCmdRedis->TrimHeadMessages(kGwagentQueue, 1))
        return;
    Log(std::string("Unable to remove the handled element from ") + kGwagentQueue);
    if (m_pCmdRedis != nullptr && !m_pCmdRedis->IsHealthy())
        DropCmdRedis();
}
