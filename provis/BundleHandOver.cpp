#include "BundleHandOver.h"

#include "CommandStoreHandOver.h"
#include "FileOps.h"
#include "PlainEntries.h"
#include "TarGzWriter.h"
#include "Utils.h"
#include "ZephConfigRules.h"

#include <unistd.h>

#include <vector>

namespace {

constexpr const char* kArchive = "zephcfg.tar.gz";

// The agent keeps its folders under the first four parts of its identity.
std::string FirstFourParts(const std::string& identity)
{
    std::vector<std::string> parts;
    Tokenize(identity, parts, '_', true, false, false);
    std::string id4;
    for (size_t i = 0; i < parts.size() && i < 4; ++i)
        id4 += (i ? "_" : "") + parts[i];
    return id4;
}

}  // namespace

BundleHandOver::BundleHandOver(std::string home, std::ostream& out) : home_(std::move(home)), out_(out) {}

BundleHandOver::Result BundleHandOver::ForwardGwagentCfgs(const std::map<std::string, std::string>& gwagentCfgs)
{
    if (FileExists(home_ + "/gw-qelo/cfg/gwagent.cfg")) {
        out_ << "WARN: This machine's parent is no longer the cloud mgw. So, we are not going to send gwagent.cfg "
                "files to cloud mgw\n";
        return Result::Done;
    }
    if (gwagentCfgs.empty())
        return Result::Done;
    std::vector<std::string> lines;
    std::string id4;
    if (ReadFileIntoVector((home_ + "/gw-qelo/cfg/identity.cfg").c_str(), lines, '#', true) && !lines.empty())
        id4 = FirstFourParts(lines.front());
    const std::string folder = home_ + "/gw-qelo/bundles/data/" + id4 + "_u";
    if (id4.empty() || !IsSafeName(id4) || !IsPlainFolder(folder)) {
        out_ << "Unable to know identity of this machine. Is gwagent-qelo running?!\n"
             << "Unable to send gwagent.cfg files to cloud master gateway!\n";
        return Result::Fatal;
    }
    // The agent may be packing the folder while its marker exists: take the
    // marker away first, so it never sends a half-refilled folder.
    const std::string marker = home_ + "/gw-qelo/tmp/" + id4 + "_u_push";
    unlink(marker.c_str());
    // A folder missing a file must not be sent as if whole: a failed write
    // ends the run, and no marker arms what is there.
    if (!fileops::EmptyFolder(folder)) {
        out_ << "FATAL: Unable to empty [" << folder << "]\n";
        return Result::Fatal;
    }
    for (const auto& [name, address] : gwagentCfgs) {
        if (!fileops::WriteFileAtomically(folder + "/" + name, address + "\n")) {
            out_ << "FATAL: Unable to write [" << folder << "/" << name << "]\n"
                 << "Unable to send gwagent.cfg files to cloud master gateway!\n";
            fileops::EmptyFolder(folder);
            return Result::Fatal;
        }
    }
    out_ << "[touch " << marker << "]\n";
    if (!fileops::CreateEmptyFile(marker)) {
        out_ << "FATAL: Unable to create [" << marker << "]\n"
             << "Unable to send gwagent.cfg files to cloud master gateway!\n";
        return Result::Fatal;
    }
    return Result::Done;
}

BundleHandOver::Result BundleHandOver::HandOverArchives(bool& retry)
{
    const std::string root = BundleRoot();
    std::vector<std::string> names;
    if (!fileops::ListFolder(root, names)) {
        out_ << "Unable to open [" << root << "] folder\n";
        return Result::Fatal;
    }
    retry = false;
    for (const auto& name : names) {
        if (name.size() <= 6 || !IsPlainFolder(root + name))
            continue;
        const std::string address = zephcfg::FolderToAddress(name);
        if (!zephcfg::IsMasterAddress(address)) {
            out_ << "Skipping [" << root << name << "]: not a master gateway's folder\n";
            continue;
        }
        const std::string archive = root + name + "/" + kArchive;
        unlink(archive.c_str());
        out_ << "[packing " << root << name << "/* into " << archive << "]\n";
        std::string why;
        if (!TarGzWriter::PackFolder(root + name, archive, &why)) {
            out_ << "Unable to create [" << archive << "]: " << why << "\n";
            return Result::Fatal;
        }
        CommandStoreHandOver store(out_);
        const std::string opening = std::string("Moving [") + archive + "] to [" + address + "]...";
        if (!store.Connect(address, commandStorePort)) {
            // One unreachable master must not keep the others (and the
            // start-up files) from being served: it is tried again next run.
            out_ << opening << "FAILED!\n" << "Continuing with other master gateways...\n";
            retry = true;
            continue;
        }
        // The store is not flushed: the master's other keys and lists (the
        // Modbus server's source lists, other senders' hand-overs) are not ours.
        out_ << opening << "\n";
        out_ << "Waiting for atmost " << waitSeconds << "s for the remote devices to process the configuration...\n";
        if (store.SendFile(CommandStoreHandOver::AGENT_LIST, kArchive, archive, waitSeconds)) {
            out_ << opening << "Successful\n";
        } else {
            out_ << opening << "FAILED!\n" << "Continuing with other master gateways...\n";
            retry = true;
        }
    }
    return Result::Done;
}
