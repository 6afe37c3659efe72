#pragma once

// The zeph host's start-up list <home>/gw-qelo/cfg/zeph/startup.cfg (one
// queue link per master gateway served) and, once, the zeph data store's
// Redis configuration; then the supervisor is asked to regenerate.

#include <map>
#include <ostream>
#include <string>

class ZephStartupFiles {
public:
    ZephStartupFiles(std::string home, std::ostream& out);
    // startup: master address -> queue link command line. False, after its
    // message, when a file could not be written (no regeneration is asked).
    bool Create(const std::map<std::string, std::string>& startup);

    std::string StartupPath() const { return home_ + "/gw-qelo/cfg/zeph/startup.cfg"; }
    std::string RedisConfPath() const { return home_ + "/gw-qelo/cfg/redis/redis-zeph-qelo.conf"; }

private:
    std::string home_;
    std::ostream& out_;
};
