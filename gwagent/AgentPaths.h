#pragma once

#include <string>

// Every path of the agent, derived once from the home folder. Folders end with '/'.
struct AgentPaths {
    explicit AgentPaths(const std::string& home);

    std::string home;
    std::string cfg;            // <home>/gw-qelo/cfg/
    std::string gwagentCfg;     // cfg + "gwagent.cfg"
    std::string identityCfg;    // cfg + "identity.cfg"
    std::string ignoreMarker;   // cfg + "ignore_gwagent_cfg"
    std::string mqttDir;        // cfg + "mqtt/"
    std::string pskFile;        // mqttDir + "psk_file"
    std::string editable;       // cfg + "protcfg/editable/"
    std::string templates;      // cfg + "protcfg/templates/"
    std::string bins;           // <home>/gw-qelo/bins/
    std::string tmp;            // <home>/gw-qelo/tmp/
    std::string regenFile;      // tmp + "regen-qelo"
    std::string installJournal; // tmp + "gwagent-install.journal": a bundle being installed
    std::string bundlesData;    // <home>/gw-qelo/bundles/data/
    std::string bundlesCfg;     // <home>/gw-qelo/bundles/cfg/
    std::string bundlesCfgIncoming;  // where a new configuration archive is unpacked first
    std::string bundlesCfgOld;       // the previous configuration while it is swapped out

    // bundles/data/<id4><suffix>/ and tmp/<id4><suffix>_push
    std::string BundleFolder(const std::string& id4, const std::string& suffix) const;
    std::string PushMarker(const std::string& id4, const std::string& suffix) const;
};
