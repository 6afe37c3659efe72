#pragma once

// First half of publishing: reads every active device with its gateway and
// every active tag of each device from the zeph database and writes one
// bundle folder per device machine, grouped by master gateway, under
// <home>/gw-qelo/bundles/zephcfg/<a_b_c_d>/<MAC>/.

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <libpq-fe.h>

class ZephBundleBuilder {
public:
    enum class Result {
        Built,               // folders written
        DeviceTypeConflict,  // one MAC with two device types: nothing written, nothing to hand over
        Fatal                // bad database content, a query that kept failing or a failed write: the run ends
    };
    // Makes one key; false when the random source fails.
    using KeyMaker = std::function<bool(std::string&)>;

    // runStamp: the run's time stamp in the agent identities (Unix seconds).
    ZephBundleBuilder(std::string home, std::ostream& out, KeyMaker newKey, std::string runStamp);

    // startup: master address -> queue link command line (added to);
    // gwagentCfgs: gwagent.cfg file name -> master address (added to).
    Result Build(PGconn* conn, std::map<std::string, std::string>& startup,
                 std::map<std::string, std::string>& gwagentCfgs);

    std::string BundleRoot() const { return home_ + "/gw-qelo/bundles/zephcfg/"; }
    static std::string DeviceQuery();
    static std::string TagQuery(const std::string& deviceId);

    // A query is tried this many times (one second apart, the connection
    // reset when it broke) before the run gives up.
    int queryAttempts = 3;
    unsigned retryPauseMs = 1000;

private:
    struct Driver {
        std::string deviceId, pskLine, driverLine, deviceType;
    };
    bool Query(PGconn* conn, const std::string& sql, std::vector<std::vector<std::string>>& rows);
    bool NewKey(std::string& key);
    Result WriteFolder(PGconn* conn, const std::string& key, const std::vector<Driver>& drivers);
    Result WriteFailed(const std::string& path);

    std::string home_;
    std::ostream& out_;
    KeyMaker newKey_;
    std::string stamp_;
};
