#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "Process.h"
#include "TempDir.h"

namespace qelotest {

using PgRow = std::vector<std::optional<std::string>>;  // nullopt = SQL NULL

// PostgreSQL 15 (Debian) on 127.0.0.1, cluster and unix socket in a TempDir.
// initdb and postgres run as user "postgres" (they refuse root). The switch
// is made in the forked child rather than through runuser, because runuser
// forks and the postmaster would then not be the pid started here.
class PostgresServer {
public:
    PostgresServer();  // runs initdb (a second or two)
    ~PostgresServer();
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    // Later starts listen in this network namespace (/proc/<pid>/ns/net of
    // another machine of a multi-machine test); the unix socket, which the
    // statements below use, is reached from any namespace.
    void setNetworkNamespace(const std::string& path) { netns_ = path; }
    // port 0: a free port. Throws if it does not come up or postmaster.pid
    // does not name the child started here.
    void start(int port = 0);
    // Fast shutdown (SIGINT) of the postmaster, after checking postmaster.pid
    // names our child; SIGKILL after 30 s.
    void stop();
    void kill9();
    void restart();  // same port, same cluster
    bool running();

    int port() const { return port_; }
    pid_t pid() const { return proc_.pid(); }
    std::string dataDir() const { return dir_.file("data"); }
    std::string socketDir() const { return dir_.file("sock"); }
    std::string log() const { return proc_.log(); }

    // libpq connection string over TCP to 127.0.0.1:port(); values are quoted.
    std::string conninfo(const std::string& db = "postgres", const std::string& user = "postgres",
                         const std::string& password = "") const;

    // Statements run as superuser "postgres" over the unix socket; each throws
    // std::runtime_error with the server's message on failure.
    void createDatabase(const std::string& name);
    void exec(const std::string& sql, const std::string& db = "postgres") const;
    std::vector<PgRow> query(const std::string& sql, const std::string& db = "postgres") const;
    // First column of the first row; nullopt for NULL or no row.
    std::optional<std::string> queryValue(const std::string& sql, const std::string& db = "postgres") const;
    // Sends the whole file as one multi-statement query (no psql): plain SQL
    // only, no psql backslash commands and no COPY ... FROM stdin.
    void loadSchemaFile(const std::string& path, const std::string& db = "postgres");

    // Creates the login role if needed and sets its password (any text).
    void setPassword(const std::string& user, const std::string& password);
    // true: TCP logins other than "postgres" need a password (scram-sha-256);
    // false (the default): everything is trusted. The unix socket stays trusted.
    void requirePasswordOverTcp(bool on);

    // The folder of the PostgreSQL programs (initdb, postgres) it runs.
    static std::string BinDir();

    // SQL quoting helpers.
    static std::string QuoteIdent(const std::string& s);
    static std::string QuoteLiteral(const std::string& s);

private:
    bool startOnce(int port, std::string* why);
    void writeHba();
    std::string socketConninfo(const std::string& db) const;

    TempDir dir_{"qelotest-pg"};
    Process proc_;
    int port_ = 0;
    bool passwords_ = false;
    std::string netns_;
};

}  // namespace qelotest
