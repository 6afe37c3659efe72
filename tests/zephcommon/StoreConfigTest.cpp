// The Redis stores as scripts/install-home configures them for each role:
// reached from another machine (a second network namespace joined by a veth
// pair) where the system needs it and only there, and persistent so that
// queued records survive a planned stop and a crash while consumed records
// never come back.
#include "Process.h"
#include "RedisServer.h"
#include "Sandbox.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <unistd.h>
#include <string>
#include <vector>

using namespace qelotest;

namespace {

const char* kHere = "10.77.0.1";

struct Store {
    const char* conf;
    int port;
};
const Store kStores[] = {
    {"redis-cmds-qelo.conf", 19739}, {"redis-qelo.conf", 19737}, {"redis-zeph-qelo.conf", 19741}};

std::string Run(const std::vector<std::string>& argv)
{
    Process p(argv);
    auto status = p.wait(30s);
    EXPECT_TRUE(status.has_value()) << argv[0];
    return p.log();
}

// A home installed for one role, and its stores started from their files.
class InstalledHome {
public:
    explicit InstalledHome(const std::string& role)
    {
        Process p({"/bin/sh", QELO_INSTALL_HOME, bin_.path(), home_.path(), role});
        auto status = p.wait(60s);
        if (!status || *status != 0)
            throw std::runtime_error("install-home failed: " + p.log());
    }
    std::string Conf(const Store& s) const
    {
        return home_.path() + "/gw-qelo/cfg/redis/" + s.conf;
    }
    void Start(const Store& s)
    {
        servers_[s.port] = std::make_unique<Process>(std::vector<std::string>{"redis-server", Conf(s)});
        bool up = WaitFor(
            [&] {
                try {
                    RedisClient c(s.port, 1s);
                    return !c.Command({"PING"}).isError();
                } catch (const std::exception&) {
                    return false;
                }
            },
            20s, 50ms);
        if (!up)
            throw std::runtime_error(std::string("store did not start: ") + s.conf + "\n" +
                                     servers_[s.port]->log());
    }
    Process& Server(const Store& s) { return *servers_[s.port]; }

private:
    TempDir bin_{"qelo-bin"};
    TempDir home_{"qelo-home"};
    std::map<int, std::unique_ptr<Process>> servers_;
};

// A second machine: its own network namespace, 10.77.0.2, joined to this
// one (10.77.0.1) by a veth pair.
class Peer {
public:
    Peer() : holder_({"unshare", "-n", "sleep", "600"})
    {
        const std::string pid = std::to_string(holder_.pid());
        auto own = [] { return ReadLink("/proc/self/ns/net"); };
        if (!WaitFor([&] { return ReadLink("/proc/" + pid + "/ns/net") != own(); }, 5s))
            throw std::runtime_error("no second network namespace");
        Must({"ip", "link", "add", "qv0", "type", "veth", "peer", "name", "qv1", "netns", pid});
        Must({"ip", "addr", "add", std::string(kHere) + "/24", "dev", "qv0"});
        Must({"ip", "link", "set", "qv0", "up"});
        Must({"nsenter", "-t", pid, "-n", "ip", "addr", "add", "10.77.0.2/24", "dev", "qv1"});
        Must({"nsenter", "-t", pid, "-n", "ip", "link", "set", "qv1", "up"});
    }
    ~Peer() { Run({"ip", "link", "del", "qv0"}); }

    // The store's answer to PING from the peer machine.
    std::string Ping(int port)
    {
        return Run({"nsenter", "-t", std::to_string(holder_.pid()), "-n", "redis-cli", "-h", kHere,
                    "-p", std::to_string(port), "PING"});
    }

private:
    static std::string ReadLink(const std::string& path)
    {
        char buf[256];
        ssize_t n = readlink(path.c_str(), buf, sizeof(buf) - 1);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
    static void Must(const std::vector<std::string>& argv)
    {
        Process p(argv);
        auto status = p.wait(10s);
        if (!status || *status != 0)
            throw std::runtime_error(argv[0] + " " + argv[1] + " failed: " + p.log());
    }
    Process holder_;
};

// Which stores another machine reaches, by role: the zeph host reads a
// master's queue (19737) and hands files to every gateway's command store
// (19739); the zeph data store (19741) is for the zeph host alone.
TEST(StoreConfig, EachRoleListensWhereItMustBeReached)
{
    QELO_REQUIRE_SANDBOX();
    Peer peer;
    const std::map<std::string, std::map<int, bool>> reached = {
        {"local", {{19739, false}, {19737, false}, {19741, false}}},
        {"gateway", {{19739, true}, {19737, false}, {19741, false}}},
        {"master", {{19739, true}, {19737, true}, {19741, false}}},
        {"zeph", {{19739, false}, {19737, false}, {19741, false}}},
    };
    for (const auto& [role, want] : reached) {
        InstalledHome home(role);
        for (const Store& s : kStores)
            home.Start(s);
        for (const Store& s : kStores) {
            const std::string answer = peer.Ping(s.port);
            EXPECT_EQ(answer.find("PONG") != std::string::npos, want.at(s.port))
                << role << " " << s.conf << ": " << answer;
            // The machine itself always reaches its stores.
            RedisClient local(s.port);
            EXPECT_EQ(local.Command({"PING"}).str, "PONG") << role << " " << s.conf;
        }
    }
}

// What each store promises its queues: a planned stop (the supervisor's
// SHUTDOWN SAVE, or NOSAVE) and a kill -9 keep every queued record; a record
// trimmed by its consumer never comes back after a kill -9, also when the
// store was stopped and started since.
TEST(StoreConfig, QueuedRecordsStayConsumedRecordsNeverReturn)
{
    QELO_REQUIRE_SANDBOX();
    InstalledHome home("zeph");
    for (const Store& s : kStores) {
        SCOPED_TRACE(s.conf);
        home.Start(s);
        auto list = [&] {
            RedisClient c(s.port);
            std::vector<std::string> out;
            for (const RedisReply& e : c.Command({"LRANGE", "q", "0", "-1"}).elements)
                out.push_back(e.str);
            return out;
        };
        auto command = [&](const std::vector<std::string>& args) {
            RedisClient c(s.port);
            return c.Command(args);
        };
        auto shutdown = [&](const char* how) {
            try {
                command({"SHUTDOWN", how});
            } catch (const std::exception&) {
                // the connection closes as the store ends
            }
            ASSERT_TRUE(home.Server(s).wait(20s).has_value());
        };

        command({"RPUSH", "q", "a", "b", "c"});
        shutdown("SAVE");
        home.Start(s);
        EXPECT_EQ(list(), (std::vector<std::string>{"a", "b", "c"})) << "planned stop";

        command({"LTRIM", "q", "2", "-1"}); // a and b consumed
        home.Server(s).kill9();
        home.Start(s);
        EXPECT_EQ(list(), (std::vector<std::string>{"c"})) << "consumed records came back";

        command({"RPUSH", "q", "d"});
        home.Server(s).kill9();
        home.Start(s);
        EXPECT_EQ(list(), (std::vector<std::string>{"c", "d"})) << "crash lost a record";

        command({"LTRIM", "q", "1", "-1"});
        shutdown("NOSAVE");
        home.Start(s);
        EXPECT_EQ(list(), (std::vector<std::string>{"d"})) << "stop without snapshot";
        home.Server(s).kill9();
    }
}

} // namespace
