/*
 * Reads the web application's JSON settings into ZephDbParams and opens the database or formats a
 * quoted conninfo text from them. It also opens time-bounded CHiredis connections, and all its
 * logging goes through ZephLog. Parsing starts from the defaults and overrides only the keys found
 * in the semicolon-separated PostgreConnection text, so every reader sees defaults for keys the
 * file leaves out. Callers own each PGconn and CHiredis returned. Logging stops while any
 * ZephLogMute that was constructed as on is alive.
 */
#include "ZephConnections.h"

#include "CHiredis.h"
#include "CLog.h"
#include "FailurePace.h"
#include "Utils.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

using json = nlohmann::json;

namespace {
// Count of live ZephLogMute objects constructed as on. Mutes nest: ZephLog stays silent until
// every one of them is destroyed.
int g_nZephLogMutes = 0;
} // namespace

void ZephLog(const std::string& line)
{
    if (m_pLog != nullptr && g_nZephLogMutes == 0)
        m_pLog->Log(line.c_str());
}

ZephLogMute::ZephLogMute(bool on) : m_bOn(on)
{
    if (m_bOn)
        ++g_nZephLogMutes;
}

ZephLogMute::~ZephLogMute()
{
    if (m_bOn)
        --g_nZephLogMutes;
}

std::string TruncatedForLog(const std::string& text, size_t max)
{
    // The byte count is of the whole text. For example, a text of 1500 bytes with max 1000 gives
    // its first 1000 bytes plus "... (1500 bytes)".
    std::string shown = text.size() <= max ? text
                                           : text.substr(0, max) + "... (" +
                                                 std::to_string(text.size()) + " bytes)";
    // A NUL byte would end the log line there: shown as "\0".
    for (size_t at = shown.find('\0'); at != std::string::npos; at = shown.find('\0', at + 2))
        shown.replace(at, 1, "\\0");
    return shown;
}

bool ParseDbConnectionSettings(const std::string& jsonText, ZephDbParams& params)
{
    // Reset first, so a failed parse leaves defaults rather than values from an earlier call.
    params = ZephDbParams();
    json doc;
    try {
        // Exceptions are on and comments are not accepted, so every syntax error ends in the catch
        // below.
        doc = json::parse(jsonText, nullptr, true, false);
    } catch (const json::exception& e) {
        ZephLog(std::string("Settings file is not valid JSON: ") + e.what());
        return false;
    }
    // An empty object or array fails here with no log line of its own.
    if ((doc.is_object() || doc.is_array()) && doc.empty())
        return false;
    std::string text;
    if (!doc.is_object() || !doc.contains("ConnectionStrings") ||
        !doc["ConnectionStrings"].is_object() ||
        !doc["ConnectionStrings"].contains("PostgreConnection") ||
        !doc["ConnectionStrings"]["PostgreConnection"].is_string()) {
        ZephLog("Settings file has no ConnectionStrings -> PostgreConnection text!");
        return false;
    }
    text = doc["ConnectionStrings"]["PostgreConnection"].get<std::string>();

    std::vector<std::string> parts;
    Tokenize2(text, parts, "=;");
    // The loop reads the parts as alternating key and value, so ten parts are five pairs. Their
    // names are not checked: five unknown keys pass and leave every default in place.
    if (parts.size() < 10) {
        ZephLog("Invalid appsettings.json db connection parameters. Expected atleast 5 settings "
                "(host,port,database,username,password)!");
        return false;
    }
    // A trailing key with no value after it is skipped.
    for (size_t i = 0; i + 1 < parts.size(); i += 2) {
        // Blanks around a key ("; Port=...") are layout, not part of it.
        std::string key = parts[i];
        qetrim(key);
        const std::string& value = parts[i + 1];
        if (CompareIgnoringCase(key, "Host")) {
            // Recognised but not used: the database runs on this host.
        } else if (CompareIgnoringCase(key, "Port")) {
            // Text that is not a number gives port 0.
            params.port = static_cast<unsigned>(atoi(value.c_str()));
        } else if (CompareIgnoringCase(key, "Database")) {
            std::string v = value;
            params.dbname = qetrim(v);
        } else if (CompareIgnoringCase(key, "Username")) {
            std::string v = value;
            params.user = qetrim(v);
        } else if (CompareIgnoringCase(key, "Password")) {
            // Taken as written: blanks may belong to a password.
            params.password = value;
        }
    }
    return true;
}

bool ReadDbConnectionSettings(const char* path, ZephDbParams& params)
{
    params = ZephDbParams();
    // A null path is logged as "(none)".
    if (path == nullptr || !FileExists(path)) {
        ZephLog(std::string("Settings file ") + (path ? path : "(none)") + " not found!");
        return false;
    }
    std::string text;
    // An empty file is refused just like an unreadable one.
    if (!ReadFileIntoString(path, text) || text.empty()) {
        ZephLog(std::string("Settings file ") + path + " is empty or unreadable!");
        return false;
    }
    return ParseDbConnectionSettings(text, params);
}

namespace {

// One conninfo value in single quotes, backslash before quote and backslash
// (libpq's rule), so no value can add or change a keyword.
std::string ConnInfoValue(const std::string& v)
{
    // For example, it's becomes 'it\'s', and a lone backslash becomes '\\'.
    std::string q = "'";
    for (char c : v) {
        if (c == '\'' || c == '\\')
            q += '\\';
        q += c;
    }
    q += "'";
    return q;
}

} // namespace

std::string FormatConnInfo(const ZephDbParams& params, bool maskPassword)
{
    // The masked password is left unquoted, so this form is only for log lines.
    return "hostaddr = " + ConnInfoValue(params.hostaddr) +
           " port = " + ConnInfoValue(std::to_string(params.port)) +
           " dbname = " + ConnInfoValue(params.dbname) + " user = " + ConnInfoValue(params.user) +
           " password = " + (maskPassword ? std::string("****") : ConnInfoValue(params.password));
}

bool GetDBConnectionParams(std::string& conninfo, const char* path)
{
    ZephDbParams params;
    if (!ReadDbConnectionSettings(path, params))
        return false;
    // The returned text carries the real password; only the logged copy is masked.
    conninfo = FormatConnInfo(params, false);
    ZephLog(std::string("Got the db connection params from ") + path + " file:");
    ZephLog(FormatConnInfo(params, true));
    return true;
}

PGconn* ConnectToPGDb(const ZephDbParams& params)
{
    ZephLog("Connecting to PostgreSQL DB...");
    std::string port = std::to_string(params.port);
    // Keywords and values apart: nothing in a value is parsed as conninfo.
    const char* keys[] = {"hostaddr", "port", "dbname", "user", "password", "connect_timeout",
                          nullptr};
    const char* values[] = {params.hostaddr.c_str(), port.c_str(), params.dbname.c_str(),
                            params.user.c_str(), params.password.c_str(), "10", nullptr};
    PGconn* conn = PQconnectdbParams(keys, values, 0);
    // libpq returns null here only when it cannot allocate the connection object.
    if (conn == nullptr) {
        ZephLog("Connection to database failed:\nout of memory");
        return nullptr;
    }
    if (PQstatus(conn) != CONNECTION_OK) {
        ZephLog(std::string("Connection to database failed:\n") + PQerrorMessage(conn));
        // A failed connection still holds memory and must be freed.
        PQfinish(conn);
        return nullptr;
    }
    return conn;
}

PGconn* ConnectToPGDb(const char* path)
{
    ZephDbParams params;
    if (!ReadDbConnectionSettings(path, params))
        return nullptr;
    ZephLog(std::string("Got the db connection params from ") + path + " file:");
    ZephLog(FormatConnInfo(params, true));
    return ConnectToPGDb(params);
}

CHiredis* ConnectToRedisDb(const char* ip, int port, FailurePace* pace)
{
    CHiredis* r = new CHiredis;
    r->SetLocalTimeouts();
    const std::string where = std::string(ip) + ":" + std::to_string(port);
    // With a pace, the client's own error printing is turned off so the pace alone decides what is
    // logged.
    if (pace != nullptr)
        r->SetPrintConnectError(false);
    if (!r->Connect(ip, port)) {
        // Without a pace every failure is logged. With one, a failure is logged only when Failed()
        // returns true, and the line then carries the client's error and the pace's count.
        if (pace == nullptr)
            ZephLog("FATAL: Unable to connect to redis db at " + where + "!");
        else if (pace->Failed())
            ZephLog("FATAL: Unable to connect to redis db at " + where + "! (" + r->ConnectError() + ")" +
                    pace->CountText());
        delete r;
        return nullptr;
    }
    // A count above zero means earlier failures were reported. The reconnect is logged once, and
    // Succeeded() ends that burst.
    if (pace != nullptr && pace->Count() > 0) {
        ZephLog("Connected to redis db at " + where + " again" + pace->CountText());
        pace->Succeeded();
    }
    return r;
}

std::string DescribeDbTarget(const char* settingsPath)
{
    ZephDbParams db;
    // This text takes the place of an address when the settings cannot be read.
    if (!ReadDbConnectionSettings(settingsPath, db))
        return std::string("settings ") + settingsPath + " missing or unusable";
    return db.hostaddr + ":" + std::to_string(db.port) + ", settings " + settingsPath;
}

bool SqlLiteral(PGconn* conn, const std::string& text, std::string& out)
{
    // The result already includes its surrounding quotes and has to be released with PQfreemem. On
    // failure out is left empty.
    char* lit = PQescapeLiteral(conn, text.data(), text.size());
    if (lit == nullptr) {
        out.clear();
        return false;
    }
    out = lit;
    PQfreemem(lit);
    return true;
}
