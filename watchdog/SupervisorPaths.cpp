/*
 * Derives every path once from the home folder. Each directory ends with a slash, so files are
 * joined by plain concatenation.
 */
#include "SupervisorPaths.h"

SupervisorPaths::SupervisorPaths(const std::string& h) : home(h)
{
    root = home + "/gw-qelo/";
    bins = root + "bins/";
    tmp = root + "tmp/";
    editable = root + "cfg/protcfg/editable/";
    finalDir = root + "cfg/protcfg/final/";
    configTemplate = editable + "config_template.cfg";
    redisCmdsConf = root + "cfg/redis/redis-cmds-qelo.conf";
    redisConf = root + "cfg/redis/redis-qelo.conf";
    startupCfg = root + "cfg/zeph/startup.cfg";
    brokerCfg = root + "cfg/mqtt/mosquitto.cfg";
    pskFile = root + "cfg/mqtt/psk_file";
    ignoreGwagentCfg = root + "cfg/ignore_gwagent_cfg";
    provisLog = tmp + "provisqelo.log";
    // These four names equal tmp plus the command word that RemoteCommands writes, so a remote
    // command creates exactly the file sampled here.
    stopFile = tmp + "stop-qelo";
    fullStopFile = tmp + "full-stop-qelo";
    restartFile = tmp + "restart-qelo";
    regenFile = tmp + "regen-qelo";
    publishFile = tmp + "publish";
}
