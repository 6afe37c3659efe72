/*
 * Builds every agent path once, in the constructor's initializer list. Members are initialized in
 * their declaration order, and several are built from ones declared before them (cfg, mqttDir,
 * tmp), so the struct's order matters. BundleFolder and PushMarker join an id and a suffix onto
 * those bases when called.
 */
#include "AgentPaths.h"

AgentPaths::AgentPaths(const std::string& h)
    : home(h), cfg(h + "/gw-qelo/cfg/"), gwagentCfg(cfg + "gwagent.cfg"),
      identityCfg(cfg + "identity.cfg"), ignoreMarker(cfg + "ignore_gwagent_cfg"),
      mqttDir(cfg + "mqtt/"), pskFile(mqttDir + "psk_file"), editable(cfg + "protcfg/editable/"),
      templates(cfg + "protcfg/templates/"), bins(h + "/gw-qelo/bins/"), tmp(h + "/gw-qelo/tmp/"),
      regenFile(tmp + "regen-qelo"), installJournal(tmp + "gwagent-install.journal"), bundlesData(h + "/gw-qelo/bundles/data/"),
      bundlesCfg(h + "/gw-qelo/bundles/cfg/"), bundlesCfgIncoming(h + "/gw-qelo/bundles/cfg.incoming/"),
      bundlesCfgOld(h + "/gw-qelo/bundles/cfg.old/")
{
}

// Example: id4 "ab12" and suffix "_x" give <home>/gw-qelo/bundles/data/ab12_x/.
std::string AgentPaths::BundleFolder(const std::string& id4, const std::string& suffix) const
{
    return bundlesData + id4 + suffix + "/";
}

std::string AgentPaths::PushMarker(const std::string& id4, const std::string& suffix) const
{
    return tmp + id4 + suffix + "_push";
}
