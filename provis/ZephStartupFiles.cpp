#include "ZephStartupFiles.h"

#include "FileOps.h"
#include "Utils.h"
#include "ZephConfigRules.h"
#include "ZephStoreConf.h"

#include <unistd.h>

ZephStartupFiles::ZephStartupFiles(std::string home, std::ostream& out) : home_(std::move(home)), out_(out) {}

bool ZephStartupFiles::Create(const std::map<std::string, std::string>& startup)
{
    const std::string path = StartupPath();
    if (startup.empty()) {
        out_ << "No master gateways are configured! So, no need of [" << path << "] file setup\n";
        return true;
    }
    out_ << "Creating [" << path << "] file...\n";
    // A failed write ends here: no regeneration is asked for a start-up
    // list or store configuration that is not there.
    auto failed = [this](const std::string& what) {
        out_ << "FATAL: Unable to write [" << what << "]\n";
        return false;
    };
    if (!fileops::MakeDirs(home_ + "/gw-qelo/cfg/zeph"))
        return failed(home_ + "/gw-qelo/cfg/zeph/");
    const std::string conf = RedisConfPath();
    if (!FileExists(conf)) {
        // The content install-home writes (append-only file, no snapshot
        // loaded in its place), so that consumed records never come back.
        std::string text;
        if (!zephstore::ConfForHome(home_, &text)) {
            out_ << "FATAL: The home folder [" << home_ << "] cannot be named in [" << conf << "]\n";
            return false;
        }
        if (!fileops::MakeDirs(home_ + "/gw-qelo/cfg/redis") ||
            !fileops::WriteFileAtomically(
                conf, "# zeph local redis db config file automatically created by [provis-qelo c]\n" + text))
            return failed(conf);
    }
    const std::string bins = home_ + "/gw-qelo/bins/";
    std::string text = bins + "redis-server " + conf + "\n";
    for (const auto& [address, line] : startup) {
        // The supervisor runs these lines: only a plain address may follow the program.
        if (!zephcfg::IsMasterAddress(address)) {
            out_ << "Master gateway address [" << address << "] is not an IPv4 address; no queue link for it\n";
            continue;
        }
        text += bins + "link-qelo " + address + "\n";
        out_ << bins << "link-qelo " << address << "\n";
    }
    text += bins + "calc-qelo\n" + bins + "alarm-qelo\n" + bins + "pgsink-qelo\n";
    if (!fileops::WriteFileAtomically(path, text))
        return failed(path);
    sync();
    const std::string regen = home_ + "/gw-qelo/tmp/regen-qelo";
    out_ << "[touch " << regen << "]\n";
    if (!fileops::MakeDirs(home_ + "/gw-qelo/tmp") || !fileops::CreateEmptyFile(regen))
        return failed(regen);
    out_ << "Done\n" << "========================================\n";
    return true;
}
