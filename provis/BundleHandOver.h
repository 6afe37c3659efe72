#pragma once

// Second half of publishing: forwards the per-device gwagent.cfg files to
// this machine's own gateway agent (for the cloud master gateway), then
// packs each master gateway's device folders into zephcfg.tar.gz and hands
// it to that master's agent through its command store and "gwagentq".

#include <map>
#include <ostream>
#include <string>

class BundleHandOver {
public:
    enum class Result {
        Done,   // every master served or marked for a retry
        Fatal   // the run ends (no identity of this machine, archive not written, no bundle root)
    };

    BundleHandOver(std::string home, std::ostream& out);

    // gwagentCfgs: file name -> master address.
    Result ForwardGwagentCfgs(const std::map<std::string, std::string>& gwagentCfgs);
    // Sets retry when a master could not be reached or did not take its archive in time.
    Result HandOverArchives(bool& retry);

    std::string BundleRoot() const { return home_ + "/gw-qelo/bundles/zephcfg/"; }

    int commandStorePort = 19739;
    int waitSeconds = 20;

private:
    std::string home_;
    std::ostream& out_;
};
