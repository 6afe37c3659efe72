/*
 * Moves bundles between a master and its devices: a master sends from a peer's _d folder and
 * receives into _u, a device does the reverse. PackPendingBundle tars the regular files of a
 * folder whose push marker is set. SaveIncomingBundle checks and unpacks a received archive. On a
 * master it then registers devices from their *_gwagent.cfg uploads; on a device it installs the
 * bundle through one FileSetInstall, requests regeneration and ends the process.
 * SetupNewConfigIfAnyForSending stages a new configuration for a device whose PSK identity
 * changed.
 */
#include "MQTTHandler.h"

// Bundles and uploads: packing a pending bundle, taking in a received one,
// installing its files, master-address uploads and staging a new configuration.

#include "AgentSettings.h"
#include "ArchiveReader.h"
#include "CLog.h"
#include "FileSetInstall.h"
#include "FileOps.h"
#include "HandlerHelpers.h"
#include "Identity.h"
#include "PskFile.h"
#include "RunProgram.h"
#include "Utils.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const kTar = "/usr/bin/tar";

// Only these names are installed into the program folder; no other file of a bundle is written
// there.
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

// The name must be strictly longer than the ending, so "csv" or ".csv" alone does not match.
bool EndsWithIgnoringCase(const std::string& s, const std::string& end)
{
    return s.size() > end.size() && CompareIgnoringCase(s.substr(s.size() - end.size()), end);
}

// Uses lstat, so a symbolic link never counts as a plain file.
bool IsPlainFile(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

// Folder paths end with '/' because names are appended directly, so the last character is cut off
// for MakeDirs. Always returns true.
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
    // The push marker is the trigger: without it nothing is packed.
    const std::string suffix = IsMaster() ? "_d" : "_u";
    const std::string id4 = Id4Of(peer);
    const std::string folder = m_paths.BundleFolder(id4, suffix);
    const std::string marker = m_paths.PushMarker(id4, suffix);
    const std::string topic = peer + suffix;
    if (!FileExists(marker)) {
        Log("no [" + marker + "] file");
        return false;
    }
    const std::string path = folder + kPushArchive;
    std::vector<std::string> names;
    if (!fileops::ListFolder(folder, names)) {
        unlink(marker.c_str());
        Log("Unable to open [" + folder + "] folder prior to zipping");
        return false;
    }
    // Sorted, so the archive's member order does not depend on directory order.
    std::sort(names.begin(), names.end());
    std::vector<std::string> files;
    for (const std::string& n : names) {
        if (n == kPushArchive)
            continue;  // the archive of the last send
        if (!IsPlainFile(folder + n)) {
            // The bundle stays armed: once the folder holds only regular
            // files (the next push empties it whole) it is sent.
            Log("Not supported unregular file transfers!! [" + PrintableText(n) + "]");
            Log("Keeping [" + marker + "]: nothing is sent until [" + folder + "] holds only regular files");
            return false;
        }
        // The receiver refuses the whole archive for one such name.
        if (!ArchiveReader::IsMemberName(n)) {
            Log("Not sending a file whose name is not allowed: [" + PrintableText(n) + "]");
            continue;
        }
        files.push_back(n);
    }
    // From here on the marker is consumed, whatever follows.
    unlink(marker.c_str());
    // The archive from the last send is removed, so the stat below can only find one made by this
    // run.
    unlink(path.c_str());
    if (files.empty()) {
        Log("Couldn't find any regular files in the folder [" + folder + "]");
        return false;
    }
    // "--" ends tar's options, and member names were also checked not to begin with '-', so no
    // name is read as an option.
    std::vector<std::string> argv = {kTar, "-czf", path, "-C", folder, "--"};
    argv.insert(argv.end(), files.begin(), files.end());
    Log("executing zip cmd [tar -czf " + path + " -C " + folder + " -- <" + std::to_string(files.size()) +
        " files>]");
    // The exit status is not asked; success is judged by whether the archive exists.
    RunProgram(argv);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        Log("Unable to create [" + path + "] file");
        return false;
    }
    // An archive over kAgentMaxArchiveBytes is deleted and not sent; with the marker already gone,
    // it waits for the next push.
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
    // A length of zero or below gives an empty archive, which Check then judges.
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
    // A master only registers devices from the upload. A device that installs something syncs,
    // requests regeneration and restarts. A bundle that installs nothing or fails still returns
    // true.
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

// Only plans the change: the source is read now, and its content is written at Commit.
bool MQTTHandler::PlanFileCopy(const std::string& source, const std::string& targetFolder, const std::string& name,
                               FileSetInstall& set)
{
    Log("file xfer cmd [cp " + source + " " + targetFolder + "]");
    std::string content;
    if (!ReadWholeFile(source, content)) {
        Log("Unable to read [" + source + "]");
        return false;
    }
    set.Write(targetFolder + name, content, 0644);
    return true;
}

bool MQTTHandler::PlanProgram(const std::string& source, const std::string& name, FileSetInstall& set)
{
    // For "gwagent-qelo", target is bins + "gwagent-qelo" and old is the same with ".old".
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
    set.KeepCopy(target, old);
    Log("bin file chmod cmd [chmod a+x " + target + "]");
    // forceMode makes the replaced program executable even when the earlier file had another mode.
    set.Write(target, content, 0755, true);
    return true;
}

bool MQTTHandler::PlanReceivedPskFile(const std::string& source, FileSetInstall& set)
{
    Log("file xfer cmd [cp " + source + " " + m_paths.mqttDir + "]");
    std::vector<std::string> lines;
    // Every line that splits is kept; PskText then leaves out invalid lines, counting them in
    // dropped, and an empty text refuses the bundle.
    if (ReadPskLines(source, lines) != PskReadResult::Ok) {
        Log("Unable to read [" + source + "]");
        return false;
    }
    std::vector<PskEntry> entries;
    for (const std::string& line : lines) {
        PskEntry e;
        if (SplitPskLine(line, e))
            entries.push_back(e);
    }
    int dropped = 0;
    const std::string text = PskText(entries, &dropped);
    if (dropped > 0)
        Log("Left out " + std::to_string(dropped) + " received PSK line(s) with an invalid identity or key");
    if (text.empty()) {
        Log("Received psk_file holds no valid line");
        return false;
    }
    set.Write(m_paths.pskFile, text, 0644);
    return true;
}

bool MQTTHandler::PlanReceivedGwagentCfg(const std::string& source, FileSetInstall& set)
{
    std::string master = ReadTrimmed(source);
    // After trimming, the file must hold one IPv4 address; anything else refuses the whole bundle.
    if (!ValidateIPAddress(master, false)) {
        Log("Received gwagent.cfg holds no IPv4 address");
        return false;
    }
    // Receiving a master address drops every identity of our own MAC; when
    // the PSK file cannot be read, that cannot be done.
    std::vector<std::string> lines;
    const PskReadResult read = ReadPskLines(m_paths.pskFile, lines);
    // Only Unreadable stops the install; any result other than Ok leaves the PSK file untouched.
    if (read == PskReadResult::Unreadable) {
        Log("Unable to read [" + m_paths.pskFile + "]: received gwagent.cfg cannot be installed");
        return false;
    }
    if (read == PskReadResult::Ok) {
        std::vector<PskEntry> kept;
        const std::string own = m_strSelfMAC + "_";
        for (const std::string& line : lines) {
            PskEntry e;
            // A line holding "<our MAC>_" anywhere is dropped, not only one that begins with it.
            if (line.find(own) == std::string::npos && SplitPskLine(line, e))
                kept.push_back(e);
        }
        // Lines that are not valid are left out, as at every rewrite; with
        // no valid one left the file goes.
        int invalid = 0;
        const std::string text = PskText(kept, &invalid);
        if (text.empty())
            set.Remove(m_paths.pskFile);
        else
            set.Write(m_paths.pskFile, text, 0644);
        if (invalid > 0)
            Log("Left out " + std::to_string(invalid) + " PSK line(s) with an invalid identity or key");
    }
    Log("file xfer cmd [mv " + source + " " + m_paths.cfg + "]");
    set.Write(m_paths.gwagentCfg, master + "\n", 0644);
    if (m_strType == "gw" || m_strType == "mgw") {
        Log("gwagent ip = [" + master + "] - self if [" + m_strSelfIP + "]");
        // When the received address is our own, the PSK file becomes just our mgw gwagent and
        // bridge identities with the default key; this Write replaces the earlier one for the same
        // path.
        if (!m_strSelfIP.empty() && master == m_strSelfIP) {
            std::vector<PskEntry> own = {{m_strSelfMAC + "_mgw_gwagent_0", kAgentDefaultPsk},
                                         {m_strSelfMAC + "_mgw_bridge_0", kAgentDefaultPsk}};
            set.Write(m_paths.pskFile, PskText(own, nullptr), 0644);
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
    // The bundle is installed whole or not at all: new identities beside the
    // old master address, or half a program set, is no configuration that
    // was sent.
    FileSetInstall set;
    bool whole = true;
    for (const std::string& n : names) {
        const std::string p = folder + n;
        // Links, folders and names that the archive rules would refuse are skipped.
        if (!IsPlainFile(p) || !ArchiveReader::IsMemberName(n))
            continue;
        if (n == "psk_file") {
            // With keepPSKFile the received psk_file is ignored and the current one stays.
            if (!keepPSKFile)
                whole = PlanReceivedPskFile(p, set);
        } else if (n == "gwagent.cfg") {
            whole = PlanReceivedGwagentCfg(p, set);
        } else if (IsInstallableProgram(n)) {
            if (n == "watchdog-qelo")
                Log("******** YOU HAVE TO MANUALLY REBOOT FOR THE NEW watchdog-qelo PROCESS TO GET RUN! *********");
            whole = PlanProgram(p, n, set);
        } else if (n == "config_template.cfg") {
            whole = PlanFileCopy(p, m_paths.editable, n, set);
        } else if (n == "dataformats.cfg") {
            whole = PlanFileCopy(p, m_paths.templates, n, set);
        } else if (n.size() > 4 && EndsWithIgnoringCase(n, ".csv")) {
            whole = PlanFileCopy(p, m_paths.editable, n, set);
        }
        // The first file that cannot be planned stops the loop, and nothing is committed.
        if (!whole)
            break;
    }
    std::string why;
    if (whole && !set.Empty() && !set.Commit(m_paths.installJournal, &why)) {
        Log("Unable to install the bundle of [" + folder + "]: " + why);
        whole = false;
    }
    if (!whole) {
        Log("Nothing of the bundle of [" + folder + "] is installed: the old configuration stays");
        return false;
    }
    // A bundle with no installable file returns false, so the caller neither regenerates nor
    // restarts.
    if (set.Empty())
        return false;
    unlink((folder + "gwagent.cfg").c_str());
    return true;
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
        // The name must be longer than 25 characters and end in "_gwagent.cfg".
        // "AABBCCDDEEFF_gw_gwagent.cfg" (27 characters) gives the id "AABBCCDDEEFF_gw_gwagent_0":
        // ".cfg" is cut and "_0" added.
        if (n.size() <= 25 || n.compare(n.size() - ending.size(), ending.size(), ending) != 0 ||
            !IsPlainFile(folder + n))
            continue;
        const std::string id = n.substr(0, n.size() - 4) + "_0";
        // A false result skips this upload; changed records a PSK file change across all uploads.
        if (!AddDefaultEntryInMasterPSKFile(id, &changed))
            continue;
        const std::string d = m_paths.BundleFolder(id, "_d");
        fileops::MakeDirs(d.substr(0, d.size() - 1));
        fileops::EmptyFolder(d);
        // The upload becomes the device's gwagent.cfg in its emptied _d folder, and the push
        // marker below sends it back.
        if (rename((folder + n).c_str(), (d + "gwagent.cfg").c_str()) != 0) {
            Log("Unable to move [" + folder + n + "] to [" + d + "gwagent.cfg]");
            continue;
        }
        fileops::CreateEmptyFile(m_paths.PushMarker(id, "_d"));
    }
    // New PSK entries need a regenerated broker configuration, so the process ends only after the
    // whole folder is handled.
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
    // The MAC is the text before the first '_'; a staged configuration lives under bundlesCfg +
    // MAC + "/".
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
        // A line that begins with the peer's first four parts but names another identity is the
        // new configuration; the first such line decides.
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
            // Only plain files with allowed member names are copied, so PackPendingBundle will not
            // hold back or skip any of them.
            if (IsPlainFile(g + n) && ArchiveReader::IsMemberName(n) && ReadWholeFile(g + n, content))
                fileops::WriteFileAtomically(d + n, content, 0644);
        }
        fileops::CreateEmptyFile(m_paths.PushMarker(id4, "_d"));
        bool changed = false;
        // The master's PSK file is updated from the staged one; whether it changed decides between
        // a restart and a plain resend.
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
    // No staged configuration with a different identity: nothing is sent.
    return false;
}
