#pragma once

#include <string>

// Every path the supervisor works with, derived once from the home folder.
struct SupervisorPaths {
    explicit SupervisorPaths(const std::string& home);

    std::string home;              // <home>
    std::string root;              // <home>/gw-qelo/
    std::string bins;              // <home>/gw-qelo/bins/
    std::string tmp;               // <home>/gw-qelo/tmp/
    std::string editable;          // <home>/gw-qelo/cfg/protcfg/editable/
    std::string finalDir;          // <home>/gw-qelo/cfg/protcfg/final/
    std::string configTemplate;    // editable + "config_template.cfg"
    std::string redisCmdsConf;     // command store configuration
    std::string redisConf;         // main data store configuration
    std::string startupCfg;        // zeph start-up list
    std::string brokerCfg;         // <home>/gw-qelo/cfg/mqtt/mosquitto.cfg
    std::string pskFile;           // <home>/gw-qelo/cfg/mqtt/psk_file
    std::string ignoreGwagentCfg;  // the gateway agent's marker
    std::string provisLog;         // output of the provisioning tool

    // Control files.
    std::string stopFile;
    std::string fullStopFile;
    std::string restartFile;
    std::string regenFile;
    std::string publishFile;
};
