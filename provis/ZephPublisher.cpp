/*
 * Runs one configuration pass. It resolves the database connection settings, connects to
 * PostgreSQL, and lets ZephBundleBuilder fill the start-up map and the gwagent configurations.
 * BundleHandOver then forwards those configurations and hands over the archives. The connection is
 * closed as soon as the build returns, before any hand-over.
 */
#include "ZephPublisher.h"

#include "BundleHandOver.h"
#include "Utils.h"
#include "ZephBundleBuilder.h"

#include <ctime>
#include <nlohmann/json.hpp>
#include <vector>

ZephPublisher::ZephPublisher(std::string home, std::ostream& out, KeyMaker newKey)
    : home_(std::move(home)), out_(out), newKey_(std::move(newKey))
{
}

bool ZephPublisher::ConnectionParams(const std::string& arg, ZephDbParams& params)
{
    // Reset first so the defaults apply wherever neither the file nor the argument gives a value.
    params = ZephDbParams();
    std::string text;
    if (!FileExists(settingsPath) || !ReadFileIntoString(settingsPath.c_str(), text)) {
        out_ << "No readable [" << settingsPath << "]; using the default db connection params\n";
    } else {
        // Parsed without exceptions only to recognise an empty {} or []; such a file keeps the
        // defaults silently. Malformed JSON is left to ParseDbConnectionSettings to judge.
        auto doc = nlohmann::json::parse(text, nullptr, false);
        const bool emptyDoc = !doc.is_discarded() && (doc.is_object() || doc.is_array()) && doc.empty();
        if (!emptyDoc) {
            if (!ParseDbConnectionSettings(text, params)) {
                out_ << "Invalid appsettings.json db connection parameters. Expected atleast 5 settings "
                        "(host,port,database,username,password)!\n";
                return false;
            }
            out_ << "Got the db connection params from " << settingsPath << " file:\n"
                 << FormatConnInfo(params, true) << "\n";
        }
    }
    std::vector<std::string> fields;
    // Field 0 is ignored. Fields 1..4 override database, user, password and port in that order,
    // e.g. "c_plant_bob_pw_5433". A non-numeric port becomes 0 through strtoul.
    Tokenize(arg, fields, '_', true, false, false);
    if (fields.size() > 1) {
        params.dbname = fields[1];
        if (fields.size() >= 3)
            params.user = fields[2];
        if (fields.size() >= 4)
            params.password = fields[3];
        if (fields.size() >= 5)
            params.port = static_cast<unsigned>(strtoul(fields[4].c_str(), nullptr, 10));
        out_ << "Got the db connection params from command-line:\n" << FormatConnInfo(params, true) << "\n";
    }
    return true;
}

bool ZephPublisher::DoConfig(const std::string& arg, bool& retry, std::map<std::string, std::string>& startup)
{
    // Cleared up front so a failure before the build leaves no stale entries.
    startup.clear();
    ZephDbParams params;
    if (!ConnectionParams(arg, params))
        return false;
    out_ << "Connecting to PostgreSQL DB at port " << params.port << "...\n";
    out_.flush();
    PGconn* conn = ConnectToPGDb(params);
    if (conn == nullptr) {
        out_ << "Connection to database failed: \n";
        return false;
    }
    std::map<std::string, std::string> gwagentCfgs;
    // The current time in seconds is passed as a decimal string.
    ZephBundleBuilder builder(home_, out_, newKey_, std::to_string(static_cast<unsigned long>(time(nullptr))));
    builder.queryAttempts = queryAttempts;
    const ZephBundleBuilder::Result built = builder.Build(conn, startup, gwagentCfgs);
    // Closed on every outcome, before the result is inspected.
    PQfinish(conn);
    if (built == ZephBundleBuilder::Result::Fatal)
        return false;
    if (built == ZephBundleBuilder::Result::DeviceTypeConflict)
        return true;  // nothing handed over; the start-up files still follow

    BundleHandOver handOver(home_, out_);
    handOver.commandStorePort = commandStorePort;
    handOver.waitSeconds = waitSeconds;
    if (handOver.ForwardGwagentCfgs(gwagentCfgs) == BundleHandOver::Result::Fatal)
        return false;
    // Only Done counts as success; the hand-over sets retry when masters must be served again.
    return handOver.HandOverArchives(retry) == BundleHandOver::Result::Done;
}
