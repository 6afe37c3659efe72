#pragma once

// Connections of the zeph host's programs: the web application's PostgreSQL
// database (found through the web application's own settings file) and the
// zeph data store.

#include <string>

#include <libpq-fe.h>

class CHiredis;
class FailurePace;

// The web application's settings file; the only place the database is named.
constexpr const char* kZephSettingsPath = "/var/www/zeph.api/appsettings.json";
// The zeph data store.
constexpr const char* kZephRedisHost = "127.0.0.1";
constexpr int kZephRedisPort = 19741;

// Database connection settings with their defaults. The server address is
// always the local one: the database runs on the zeph host itself.
struct ZephDbParams {
    std::string hostaddr = "127.0.0.1";
    unsigned port = 5432;
    std::string dbname = "nzejhcs";
    std::string user = "qetest";
    std::string password = "pinecrater";
};

// Parses the settings document text into params (defaults for keys not
// given). False when the text yields no usable connection settings.
bool ParseDbConnectionSettings(const std::string& jsonText, ZephDbParams& params);

// Reads and parses the settings file at path.
bool ReadDbConnectionSettings(const char* path, ZephDbParams& params);

// libpq conninfo text of params, every value quoted by libpq's rules so a
// blank or quote in a value stays inside it. With maskPassword the password
// is replaced by "****" (for log lines).
std::string FormatConnInfo(const ZephDbParams& params, bool maskPassword);

// Reads the settings file and gives the quoted conninfo text; logs the text
// with the password masked.
bool GetDBConnectionParams(std::string& conninfo, const char* path = kZephSettingsPath);

// Opens the database named by the settings file (or by params). Null on
// failure; the caller owns the connection and ends it with PQfinish.
PGconn* ConnectToPGDb(const char* path = kZephSettingsPath);
PGconn* ConnectToPGDb(const ZephDbParams& params);

// New connected CHiredis, or null (logged) when the server cannot be reached.
// Connect and commands are time-bounded: a paused server costs one time-out.
// With a pace, a burst of failed connects is logged once (then once per the
// pace's interval, with a count) and the end of the burst once.
CHiredis* ConnectToRedisDb(const char* ip, int port, FailurePace* pace = nullptr);

// What a failed database connection concerns, for a person: the server's
// address and the settings file, or the settings file alone when it gives
// no usable connection.
std::string DescribeDbTarget(const char* settingsPath = kZephSettingsPath);

// Logs through the process logger when there is one.
void ZephLog(const std::string& line);
// While one is alive (and on), ZephLog drops its lines: a retry whose
// failure has been reported already stays quiet. Main thread only.
class ZephLogMute {
public:
    explicit ZephLogMute(bool on);
    ~ZephLogMute();
    ZephLogMute(const ZephLogMute&) = delete;
    ZephLogMute& operator=(const ZephLogMute&) = delete;

private:
    bool m_bOn;
};
// The first max characters of a text for a log line (a failed query, a
// record that cannot be handled), marked when something was cut; a NUL byte
// is shown as "\0".
std::string TruncatedForLog(const std::string& text, size_t max = 1000);

// PostgreSQL string literal of text (quotes and backslashes escaped by the
// server's rules, quotes included). False when conn cannot escape it (for
// instance text that is not valid in the connection's encoding).
bool SqlLiteral(PGconn* conn, const std::string& text, std::string& out);
