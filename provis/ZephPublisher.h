#pragma once

// One publishing run of mode c: the database connection (the web
// application's settings file, then the command line's fields), the bundle
// folders, the gwagent.cfg forwarding and the hand-over to every master.

#include "ZephConnections.h"

#include <functional>
#include <map>
#include <ostream>
#include <string>

class ZephPublisher {
public:
    using KeyMaker = std::function<bool(std::string&)>;

    ZephPublisher(std::string home, std::ostream& out, KeyMaker newKey);

    // False on a failure that ends the mode. retry: set when a master must
    // be served again; startup: cleared and refilled.
    bool DoConfig(const std::string& arg, bool& retry, std::map<std::string, std::string>& startup);

    // The connection settings: settings file, then the argument's fields
    // 2..5 (database, user, password, port). False when the settings file
    // exists but cannot be used (the run must not guess another database).
    bool ConnectionParams(const std::string& arg, ZephDbParams& params);

    std::string settingsPath = kZephSettingsPath;
    int commandStorePort = 19739;
    int waitSeconds = 20;
    int queryAttempts = 3;

private:
    std::string home_;
    std::ostream& out_;
    KeyMaker newKey_;
};
