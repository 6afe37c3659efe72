/*
 * Exercises the Redis, Mosquitto and PostgreSQL server fixtures and the listener-ownership helpers
 * against real processes on loopback ports. Each test starts its own server, talks to it through
 * the fixture's client calls, and checks configuration, restarts on the same port, what data
 * survives, and that a port already held by someone else is refused. Listener opens a plain
 * loopback socket to stand for a port taken by some other program, and UidOf reads a process's
 * real uid from /proc so the tests can confirm that a server runs as its service account.
 */
#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "MosquittoServer.h"
#include "PostgresServer.h"
#include "RedisServer.h"

using namespace qelotest;

namespace {

// Our own listener on 127.0.0.1:port (port 0: any).
struct Listener {
    // Stays -1 when bind or listen fails; tests check it with ASSERT_GE before they use port.
    int fd = -1;
    int port = 0;
    // With want 0 the kernel picks a free port, and getsockname reads back the one actually bound.
    explicit Listener(int want = 0) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(want));
        socklen_t len = sizeof a;
        // On failure the socket is closed and port stays 0.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
            ::close(fd);
            fd = -1;
            return;
        }
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    // Closes only a descriptor that is still open; a test that closes fd itself sets it to -1
    // first, so it is not closed twice.
    ~Listener() {
        if (fd >= 0) ::close(fd);
    }
};

// The Uid line of /proc/<pid>/status lists the real, effective, saved and filesystem uids; only
// the first (real) one is returned, as decimal text that can be compared with pw_uid. An
// unreadable file or a missing Uid line gives "".
std::string UidOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Uid:", 0) == 0) {
            std::istringstream ss(line.substr(4));
            std::string real;
            ss >> real;
            return real;
        }
    return "";
}

}  // namespace

// ---------------------------------------------------------------- Redis

TEST(RedisServer, AnswersCommandsOnItsOwnLoopbackPort) {
    RedisServer r;
    r.start();
    ASSERT_GT(r.port(), 0);
    // The third element holds an embedded NUL, which checks that arguments are passed byte-exact;
    // RPUSH answers with the new length, 3.
    EXPECT_EQ(r.CommandInt({"RPUSH", "thedata", "a", "b c", std::string("\0x", 2)}), 3);
    EXPECT_EQ(r.CommandString({"LPOP", "thedata"}), "a");
    EXPECT_EQ(r.CommandArray({"LRANGE", "thedata", "0", "-1"}), (std::vector<std::string>{"b c", std::string("\0x", 2)}));
    // A nil reply for a missing key maps to nullopt, not to an empty string.
    EXPECT_EQ(r.CommandString({"GET", "missing"}), std::nullopt);
    EXPECT_TRUE(r.Command({"NOSUCHCOMMAND"}).isError());
    // The typed helpers throw when the reply has the wrong type (PING answers with a string, not
    // an integer) or is an error, while Command returns the error reply so that isError can be
    // checked.
    EXPECT_THROW(r.CommandInt({"PING"}), std::runtime_error);
    EXPECT_THROW(r.CommandString({"NOSUCHCOMMAND"}), std::runtime_error);

    // The configuration the fixture promises.
    auto get = [&](const char* key) { return r.CommandArray({"CONFIG", "GET", key}).at(1); };
    EXPECT_EQ(get("bind"), "127.0.0.1");
    EXPECT_EQ(get("protected-mode"), "yes");
    EXPECT_EQ(get("save"), "");
    EXPECT_EQ(get("appendonly"), "no");
    EXPECT_EQ(get("daemonize"), "no");
    EXPECT_EQ(get("dir"), r.dataDir());
}

struct RedisRestartCase {
    const char* name;
    bool appendOnly;
    bool hardKill;
    bool dataKept;
};

TEST(RedisServer, RestartKeepsPortAndKeepsDataOnlyWithAppendOnly) {
    // Only the append-only cases expect both list items after the restart; without persistence
    // they are lost even after a clean stop.
    const std::vector<RedisRestartCase> cases = {
        {"aof, kill -9", true, true, true},
        {"aof, clean stop", true, false, true},
        {"no persistence", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RedisOptions o;
        o.appendOnly = c.appendOnly;
        RedisServer r(o);
        r.start();
        int port = r.port();
        pid_t before = r.pid();
        r.CommandInt({"RPUSH", "q", "1", "2"});
        if (c.hardKill) r.kill9();
        else r.stop();
        EXPECT_FALSE(r.running());
        // The port must be free between stop and restart, and restart must then take the same port
        // again.
        EXPECT_FALSE(PortAcceptsConnections(port));
        r.restart();
        EXPECT_EQ(r.port(), port);
        EXPECT_NE(r.pid(), before);
        EXPECT_EQ(r.CommandInt({"LLEN", "q"}), c.dataKept ? 2 : 0);
    }
}

TEST(RedisServer, RefusesAPortServedByAnotherServer) {
    RedisServer mine;
    mine.start();
    RedisServer intruder;
    // A port already served by another Redis makes start throw and leaves intruder stopped, and
    // the first server keeps answering.
    EXPECT_THROW(intruder.start(mine.port()), std::runtime_error);
    EXPECT_FALSE(intruder.running());
    EXPECT_EQ(mine.CommandString({"PING"}), "PONG");

    Listener other;  // not redis at all
    ASSERT_GE(other.fd, 0);
    RedisServer blocked;
    // A port held by a listener that is not Redis at all is refused in the same way.
    EXPECT_THROW(blocked.start(other.port), std::runtime_error);
}

TEST(RedisServer, ParallelServersGetDistinctPorts) {
    RedisServer a, b;
    a.start();
    b.start();
    EXPECT_NE(a.port(), b.port());
    a.CommandString({"SET", "k", "a"});
    // Separate servers share no data: a key set in a is absent in b.
    EXPECT_EQ(b.CommandString({"GET", "k"}), std::nullopt);
}

// ---------------------------------------------------------------- Mosquitto

TEST(MosquittoServer, WritesPskFileAndListenerConfig) {
    PskIdentity a{"dev1", RandomPskKey()}, b{"gw-02", RandomPskKey()};
    EXPECT_NE(a.key, b.key);
    // Keys must be exactly 64 uppercase hex digits, and two calls must differ.
    auto upperHex64 = [](const std::string& k) {
        return k.size() == 64 && k.find_first_not_of("0123456789ABCDEF") == std::string::npos;
    };
    for (const auto& id : {a, b}) EXPECT_TRUE(upperHex64(id.key)) << id.key;
    MosquittoServer m({a, b});
    m.start();
    // The PSK file has one "identity:key" line per identity, in the order they were given.
    EXPECT_EQ(ReadFile(m.pskFile()), "dev1:" + a.key + "\ngw-02:" + b.key + "\n");
    EXPECT_EQ(ReadFile(m.configFile()), "listener " + std::to_string(m.port()) + " 127.0.0.1\npsk_file " +
                                            m.pskFile() + "\npsk_hint qelo-broker\nuse_identity_as_username true\n");
    // The broker drops root; it reads the file as user mosquitto.
    EXPECT_EQ(UidOf(m.pid()), std::to_string(::getpwnam("mosquitto")->pw_uid));
}

TEST(MosquittoServer, PskClientsPublishAndSubscribe) {
    PskIdentity sub{"sub-id", RandomPskKey()}, pub{"pub-id", RandomPskKey()};
    MosquittoServer m({sub, pub});
    m.start();
    // The subscription is made and confirmed ready before publishing, since a message sent earlier
    // would not reach it; "qelo/#" must let through both qelo topics but not "other/b".
    MqttSubscriber s(m.port(), sub, {"qelo/#"});
    s.waitReady();
    EXPECT_EQ(MqttPublish(m.port(), pub, "qelo/a", "hello world"), 0);
    EXPECT_EQ(MqttPublish(m.port(), pub, "other/b", "not for us"), 0);
    EXPECT_EQ(MqttPublish(m.port(), pub, "qelo/c", "{\"v\":1}", 1), 0);
    ASSERT_TRUE(s.waitForCount(2));
    // Lines have the form "topic payload" and arrive in publish order.
    EXPECT_EQ(s.lines(), (std::vector<std::string>{"qelo/a hello world", "qelo/c {\"v\":1}"}));
}

TEST(MosquittoServer, RejectsWrongKeyOrUnknownIdentity) {
    PskIdentity good{"dev1", RandomPskKey()};
    MosquittoServer m({good});
    m.start();
    MqttSubscriber s(m.port(), good, {"t"});
    s.waitReady();
    // Covers the two kinds of rejection: a known identity with the wrong key, and an unknown
    // identity using a valid key; each publish must return non-zero.
    const std::vector<PskIdentity> bad = {{"dev1", RandomPskKey()}, {"stranger", good.key}};
    for (const auto& id : bad) EXPECT_NE(MqttPublish(m.port(), id, "t", "intruder"), 0) << id.identity;
    EXPECT_EQ(MqttPublish(m.port(), good, "t", "friend"), 0);
    ASSERT_TRUE(s.waitForLine("t friend"));
    EXPECT_EQ(s.lines(), std::vector<std::string>{"t friend"});
}

TEST(MosquittoServer, RestartKeepsPortAndServesAgain) {
    PskIdentity id{"dev1", RandomPskKey()};
    MosquittoServer m({id});
    m.start();
    int port = m.port();
    m.stop();
    EXPECT_FALSE(m.running());
    // With the broker stopped, publishing to its old port must fail.
    EXPECT_NE(MqttPublish(port, id, "t", "down"), 0);
    m.restart();
    EXPECT_EQ(m.port(), port);
    MqttSubscriber s(port, id, {"t"});
    s.waitReady();
    EXPECT_EQ(MqttPublish(port, id, "t", "up"), 0);
    EXPECT_TRUE(s.waitForLine("t up"));
}

TEST(MosquittoServer, RefusesAPortHeldByAnotherProcess) {
    Listener other;
    ASSERT_GE(other.fd, 0);
    MosquittoServer m({{"dev1", RandomPskKey()}});
    EXPECT_THROW(m.start(other.port), std::runtime_error);
    EXPECT_FALSE(m.running());
}

TEST(ListenerOwnership, FindsTheSocketOnlyInTheOwningProcess) {
    Listener mine;
    ASSERT_GE(mine.fd, 0);
    unsigned long inode = ListeningSocketInode(mine.port);
    ASSERT_NE(inode, 0u);
    // The socket was opened with SOCK_CLOEXEC, so the sleep started from this process does not
    // inherit it and must not be reported as holding it.
    EXPECT_TRUE(ProcessHoldsSocket(::getpid(), inode));
    Process other({"sleep", "30"});
    EXPECT_FALSE(ProcessHoldsSocket(other.pid(), inode));
    int closedPort = mine.port;
    ::close(mine.fd);
    // Set to -1 so the destructor does not close the descriptor a second time.
    mine.fd = -1;
    // Once the socket is closed, the lookup must find no listener and return 0.
    EXPECT_EQ(ListeningSocketInode(closedPort), 0u);
}

// ---------------------------------------------------------------- PostgreSQL

TEST(PostgresServer, RunsAsPostgresAndLoadsSchemaFiles) {
    PostgresServer pg;
    pg.start();
    // The first line of postmaster.pid is the server's pid; comparing the prefix of pid length
    // plus one checks it exactly, e.g. pid 4321 must give "4321\n".
    EXPECT_EQ(UidOf(pg.pid()), std::to_string(::getpwnam("postgres")->pw_uid));
    EXPECT_EQ(ReadFile(pg.dataDir() + "/postmaster.pid").substr(0, std::to_string(pg.pid()).size() + 1),
              std::to_string(pg.pid()) + "\n");

    // A database name containing a blank checks the fixture's quoting.
    pg.createDatabase("gw data");
    TempDir d;
    // Semicolons inside a function body and a string must not split statements.
    std::string schema = d.write("schema.sql",
                                 "CREATE TABLE samples (id serial PRIMARY KEY, tag text, v double precision);\n"
                                 "CREATE FUNCTION twice(x int) RETURNS int AS $$ SELECT x * 2; $$ LANGUAGE sql;\n"
                                 "INSERT INTO samples (tag, v) VALUES ('a;b', 1.5), (NULL, twice(21));\n");
    pg.loadSchemaFile(schema, "gw data");
    auto rows = pg.query("SELECT tag, v FROM samples ORDER BY id", "gw data");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (PgRow{std::string("a;b"), std::string("1.5")}));
    // A NULL column becomes nullopt, other values come back as text, and twice(21) gives "42".
    EXPECT_EQ(rows[1], (PgRow{std::nullopt, std::string("42")}));
    EXPECT_EQ(pg.queryValue("SELECT count(*) FROM samples", "gw data"), "2");
    EXPECT_EQ(pg.queryValue("SELECT 1 WHERE false"), std::nullopt);
    // Without a database name the query runs in a different database, where samples does not
    // exist.
    EXPECT_THROW(pg.exec("SELECT * FROM samples"), std::runtime_error);  // other database
    EXPECT_THROW(pg.createDatabase("gw data"), std::runtime_error);
}

TEST(PostgresServer, PasswordsWithBlanksAndQuotesOverTcp) {
    PostgresServer pg;
    pg.start();
    // The blank in the user name, and the blank, both quote kinds and the backslash in the
    // password, test quoting in both SQL and the connection string.
    const std::string user = "sink user", password = "p w'd\"x\\y";
    pg.setPassword(user, password);
    pg.setPassword(user, password);  // a second call alters, not fails
    auto canLogin = [&](const std::string& pw) {
        PGconn* c = PQconnectdb(pg.conninfo("postgres", user, pw).c_str());
        bool ok = PQstatus(c) == CONNECTION_OK;
        PQfinish(c);
        return ok;
    };
    pg.requirePasswordOverTcp(true);
    EXPECT_TRUE(canLogin(password));
    EXPECT_FALSE(canLogin("p w'd"));
    EXPECT_FALSE(canLogin(""));
    // Turning the requirement off lets any password in over TCP.
    pg.requirePasswordOverTcp(false);
    EXPECT_TRUE(canLogin("anything"));
}

TEST(PostgresServer, StopAndRestartKeepClusterAndPort) {
    PostgresServer pg;
    pg.start();
    int port = pg.port();
    pg.exec("CREATE TABLE t (v int); INSERT INTO t VALUES (7)");
    // A client kept connected across stop checks that shutdown does not wait for it: stop must
    // finish within 10 s.
    PGconn* open = PQconnectdb(pg.conninfo().c_str());  // fast shutdown must not wait for clients
    ASSERT_EQ(PQstatus(open), CONNECTION_OK);
    auto t0 = std::chrono::steady_clock::now();
    pg.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    PQfinish(open);
    EXPECT_FALSE(pg.running());
    EXPECT_FALSE(PortAcceptsConnections(port));
    pg.restart();
    EXPECT_EQ(pg.port(), port);
    // The table created before stop is still there after restart.
    EXPECT_EQ(pg.queryValue("SELECT v FROM t"), "7");
    PGconn* c = PQconnectdb(pg.conninfo().c_str());
    EXPECT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
    PQfinish(c);
}

TEST(PostgresServer, RefusesAPortHeldByAnotherProcess) {
    Listener other;
    ASSERT_GE(other.fd, 0);
    PostgresServer pg;
    EXPECT_THROW(pg.start(other.port), std::runtime_error);
    EXPECT_FALSE(pg.running());
}
