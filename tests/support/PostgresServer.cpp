/*
 * Runs a throwaway PostgreSQL cluster for tests inside a TempDir. The constructor runs initdb as
 * user postgres, appends speed-oriented settings to postgresql.conf and writes pg_hba.conf. start
 * hands startOnce to StartServer, which tries free ports until one works. startOnce launches
 * postgres, polls the unix socket until a login succeeds or the child dies, and then checks that
 * postmaster.pid names that child. Every statement helper goes through Run, which opens a fresh
 * libpq connection over the unix socket as superuser postgres and closes it again.
 * requirePasswordOverTcp rewrites pg_hba.conf and, while the server runs, waits for the reload to
 * take effect.
 */
#include "PostgresServer.h"

#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <stdexcept>

namespace qelotest {

namespace {

// Fixed folder of initdb and postgres; BinDir returns it, and both startup paths build program
// paths from BinDir.
const char* kBinDir = "/usr/lib/postgresql/15/bin";

// The directories are created by this process, but initdb and postgres run as postgres and must
// own what they write to; any failure throws.
void Chown(const std::string& path, const passwd* pw) {
    if (::chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0)
        throw std::runtime_error("PostgresServer: chown " + path + " failed");
}

// Looked up on every call; throws when the account does not exist, which is the usual sign that
// the server package is missing.
const passwd* PostgresUser() {
    const passwd* pw = ::getpwnam("postgres");
    if (!pw) throw std::runtime_error("PostgresServer: no user postgres (is postgresql installed?)");
    return pw;
}

// libpq values: single quotes, backslash escapes.
std::string ConnValue(const std::string& v) {
    // Each quote or backslash gets a backslash in front, e.g. ab'c becomes 'ab\'c' and an empty
    // value becomes ''.
    std::string out = "'";
    for (char c : v) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

// PQconnectdb returns an object even when it fails, so the message is read before PQfinish.
// Because the constructor throws, the destructor does not run, and the failed object is finished
// here.
struct Conn {
    PGconn* c;
    explicit Conn(const std::string& info) : c(PQconnectdb(info.c_str())) {
        if (PQstatus(c) != CONNECTION_OK) {
            std::string why = PQerrorMessage(c);
            PQfinish(c);
            throw std::runtime_error("postgres connect: " + why);
        }
    }
    ~Conn() { PQfinish(c); }
};

// Each call opens and closes its own connection. PQexec accepts several statements in one string
// and yields the last result. Any status other than command-ok or tuples-ok throws, quoting at
// most 200 characters of the SQL.
std::vector<PgRow> Run(const std::string& info, const std::string& sql) {
    Conn conn(info);
    // Held by unique_ptr with PQclear, so the result is freed when the status check throws.
    std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn.c, sql.c_str()), &PQclear);
    auto st = PQresultStatus(res.get());
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)
        throw std::runtime_error("postgres: " + std::string(PQerrorMessage(conn.c)) + "  in: " + sql.substr(0, 200));
    std::vector<PgRow> rows;
    // Only a row-returning statement fills rows; a plain command returns an empty vector. Values
    // are copied with their explicit length, and SQL NULL becomes nullopt.
    if (st == PGRES_TUPLES_OK) {
        for (int r = 0; r < PQntuples(res.get()); ++r) {
            PgRow row;
            for (int f = 0; f < PQnfields(res.get()); ++f) {
                if (PQgetisnull(res.get(), r, f))
                    row.emplace_back(std::nullopt);
                else
                    row.emplace_back(std::string(PQgetvalue(res.get(), r, f),
                                                 static_cast<size_t>(PQgetlength(res.get(), r, f))));
            }
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

}  // namespace

// Both directories are created before the chown, so postgres can write the cluster and the socket
// into them.
PostgresServer::PostgresServer() {
    const passwd* pw = PostgresUser();
    std::string data = dir_.mkdir("data", 0700);
    std::string sock = dir_.mkdir("sock", 0755);
    Chown(data, pw);
    Chown(sock, pw);
    ProcessOptions o;
    o.user = "postgres";
    o.workDir = dir_.path();  // initdb complains if it cannot stay in root's cwd
    o.logPath = dir_.file("initdb.log");
    // Trust authentication, UTF8 and C locale, with no sync to disk; gets up to 120 s.
    Process init({BinDir() + "/initdb", "-D", data, "-U", "postgres", "-A", "trust", "-E", "UTF8",
                  "--locale=C", "--no-sync"},
                 o);
    auto st = init.wait(120s);
    // Timeout (nullopt) and a non-zero exit are both failures; kill9 covers an initdb that is
    // still running, and its log goes into the exception.
    if (!st || *st != 0) {
        init.kill9();
        throw std::runtime_error("PostgresServer: initdb failed:\n" + init.log());
    }
    // Test speed over durability; the system's own settings are not under test here.
    std::string conf = ReadFile(data + "/postgresql.conf");
    conf += "\nlisten_addresses = '127.0.0.1'\n"
            "unix_socket_directories = '" + sock + "'\n"
            "fsync = off\n"
            "synchronous_commit = off\n"
            "full_page_writes = off\n"
            "shared_buffers = 16MB\n"
            "max_connections = 40\n"
            "logging_collector = off\n";
    WriteFile(data + "/postgresql.conf", conf, 0600);
    // Writes the trust-everything pg_hba.conf, because passwords_ starts false.
    writeHba();
}

// stop can throw on a postmaster.pid mismatch; exceptions are swallowed here so destruction never
// throws.
PostgresServer::~PostgresServer() {
    try {
        stop();
    } catch (...) {
    }
}

// Rule order matters because the first matching line wins. Unix-socket logins are always trusted,
// and TCP logins as postgres are trusted before the catch-all line, which uses scram-sha-256 only
// when passwords_ is set. The file is chowned so the server can read it despite mode 0600.
void PostgresServer::writeHba() {
    std::string hba = "local all all trust\n"
                      "host all postgres 127.0.0.1/32 trust\n";
    hba += passwords_ ? "host all all 127.0.0.1/32 scram-sha-256\n" : "host all all 127.0.0.1/32 trust\n";
    std::string path = dataDir() + "/pg_hba.conf";
    WriteFile(path, hba, 0600);
    Chown(path, PostgresUser());
}

bool PostgresServer::running() { return proc_.alive(); }

// StartServer throws if the child is alive; with port 0 it tries several free ports.
void PostgresServer::start(int port) {
    StartServer("PostgresServer", proc_.alive(), port, [this](int p, std::string* why) { return startOnce(p, why); });
}

// port_ is set before polling because socketConninfo builds the socket address from it. The poll
// also returns true once the child has died, so a crashed server does not wait out the full 30 s.
bool PostgresServer::startOnce(int port, std::string* why) {
    ProcessOptions o;
    o.user = "postgres";
    o.workDir = dir_.path();
    o.netns = netns_;
    proc_ = Process({BinDir() + "/postgres", "-D", dataDir(), "-p", std::to_string(port)}, o);
    port_ = port;
    bool up = WaitFor(
        [&] {
            if (!proc_.alive()) return true;
            PGconn* c = PQconnectdb(socketConninfo("postgres").c_str());
            bool ok = PQstatus(c) == CONNECTION_OK;
            PQfinish(c);
            return ok;
        },
        30s, 50ms);
    // A child that exited returns false with its log, so StartServer may try another port.
    if (!proc_.alive()) {
        *why = "postgres exited on port " + std::to_string(port) + ":\n" + proc_.log();
        return false;
    }
    if (!up) {
        // SIGINT asks postgres for a fast shutdown before this attempt is reported as failed.
        proc_.stop(10s, SIGINT);
        *why = "postgres did not accept connections on port " + std::to_string(port) + ":\n" + proc_.log();
        return false;
    }
    std::string pidLine;
    // The first whitespace-separated token of postmaster.pid is the postmaster's pid. A mismatch
    // throws rather than returning false, so StartServer does not retry.
    std::istringstream(ReadFile(dataDir() + "/postmaster.pid")) >> pidLine;
    if (pidLine != std::to_string(proc_.pid())) {
        proc_.stop(10s, SIGINT);
        throw std::runtime_error("PostgresServer: postmaster.pid names " + pidLine + ", not our child " +
                                 std::to_string(proc_.pid()) + "; refusing to use it");
    }
    return true;
}

void PostgresServer::stop() {
    if (!proc_.alive()) return;
    std::string pidLine;
    try {
        // A missing or unreadable postmaster.pid leaves pidLine empty, and the child is still
        // stopped.
        std::istringstream(ReadFile(dataDir() + "/postmaster.pid")) >> pidLine;
    } catch (...) {
    }
    // Either way only our own child is signalled; the check catches a cluster
    // that was taken over by something else.
    if (!pidLine.empty() && pidLine != std::to_string(proc_.pid()))
        throw std::runtime_error("PostgresServer: postmaster.pid names " + pidLine + ", not our child");
    // Process::stop waits 30 s after SIGINT and then sends SIGKILL.
    proc_.stop(30s, SIGINT);
}

void PostgresServer::kill9() { proc_.kill9(); }

void PostgresServer::restart() {
    // RestartServer throws if port_ is still 0, stops once, then retries startOnce on the same
    // port every 250 ms for up to 20 s.
    RestartServer("PostgresServer", port_, [this] { stop(); },
                  [this](int p, std::string* why) { return startOnce(p, why); }, 20s, 250ms);
}

std::string PostgresServer::socketConninfo(const std::string& db) const {
    // The host is the socket directory, so libpq connects over the unix socket as postgres;
    // connect_timeout bounds each login at 5 s.
    return "host=" + ConnValue(socketDir()) + " port=" + std::to_string(port_) + " dbname=" + ConnValue(db) +
           " user=postgres connect_timeout=5";
}

std::string PostgresServer::conninfo(const std::string& db, const std::string& user,
                                     const std::string& password) const {
    std::string s = "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=" + ConnValue(db) +
                    " user=" + ConnValue(user) + " connect_timeout=5";
    // An empty password leaves the keyword out, which is what trust authentication needs.
    if (!password.empty()) s += " password=" + ConnValue(password);
    return s;
}

// The name is quoted as an identifier, so its case and characters are kept exactly as given.
void PostgresServer::createDatabase(const std::string& name) { exec("CREATE DATABASE " + QuoteIdent(name)); }

// Runs over the unix socket as postgres and throws away any rows.
void PostgresServer::exec(const std::string& sql, const std::string& db) const { Run(socketConninfo(db), sql); }

std::vector<PgRow> PostgresServer::query(const std::string& sql, const std::string& db) const {
    return Run(socketConninfo(db), sql);
}

std::optional<std::string> PostgresServer::queryValue(const std::string& sql, const std::string& db) const {
    auto rows = query(sql, db);
    // No row, no column and SQL NULL all give nullopt and cannot be told apart.
    if (rows.empty() || rows[0].empty()) return std::nullopt;
    return rows[0][0];
}

// The whole file goes to PQexec in a single call, so a failing statement throws with its message.
void PostgresServer::loadSchemaFile(const std::string& path, const std::string& db) { exec(ReadFile(path), db); }

void PostgresServer::setPassword(const std::string& user, const std::string& password) {
    // Whether the role exists decides between ALTER ROLE and CREATE ROLE; both grant LOGIN.
    auto exists = queryValue("SELECT 1 FROM pg_roles WHERE rolname = " + QuoteLiteral(user));
    exec(std::string(exists ? "ALTER ROLE " : "CREATE ROLE ") + QuoteIdent(user) + " LOGIN PASSWORD " +
         QuoteLiteral(password));
}

void PostgresServer::requirePasswordOverTcp(bool on) {
    // pg_hba.conf is rewritten even while stopped; the next start reads it.
    passwords_ = on;
    writeHba();
    if (!proc_.alive()) return;
    // The reload is asynchronous: wait until new sessions see a newer load time.
    auto before = queryValue("SELECT pg_conf_load_time()");
    exec("SELECT pg_reload_conf()");
    // Each queryValue opens a new session, so a changed pg_conf_load_time shows that new sessions
    // use the reloaded rules; throws after 10 s.
    if (!WaitFor([&] { return queryValue("SELECT pg_conf_load_time()") != before; }, 10s, 20ms))
        throw std::runtime_error("PostgresServer: configuration reload not seen");
}

std::string PostgresServer::BinDir() { return kBinDir; }

// Embedded double quotes are doubled, e.g. a"b becomes "a""b".
std::string PostgresServer::QuoteIdent(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string PostgresServer::QuoteLiteral(const std::string& s) {
    // E'' form so that backslashes mean the same under any standard_conforming_strings.
    std::string out = "E'";
    // Quotes and backslashes are doubled, e.g. it's becomes E'it''s' and a\b becomes E'a\\b'.
    for (char c : s) {
        if (c == '\'' || c == '\\') out += c;
        out += c;
    }
    return out + "'";
}

}  // namespace qelotest
