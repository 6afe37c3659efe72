// watchdog-qelo as a whole program inside the sandbox: installed with
// scripts/install-home into the sandbox's HOME, real redis-server and
// mosquitto from bins/, a stand-in for every other program.
#include "ProcessTable.h"
#include "ProgramPids.h"
#include "SupervisorPaths.h"

#include "FifoLog.h"
#include "Process.h"
#include "RedisServer.h"
#include "Sandbox.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <thread>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qelotest::PortAcceptsConnections;
using qelotest::WaitFor;

// Live processes of our user whose command line is exactly `argv`.
std::vector<pid_t> OursOf(const std::vector<std::string>& argv)
{
    return PidsOf(argv, geteuid());
}

// Sends SIGCONT when it goes out of scope, so a failed check never leaves a
// store paused.
struct ResumeOnExit {
    pid_t pid;
    ~ResumeOnExit() { kill(pid, SIGCONT); }
};

pid_t OnePid(const std::vector<std::string>& argv)
{
    std::vector<pid_t> p = OursOf(argv);
    return p.size() == 1 ? p[0] : 0;
}

class WatchdogSystemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QELO_REQUIRE_SANDBOX();
        home_ = qelotest::SandboxHome();
        qelotest::Process install({"/bin/sh", QELO_INSTALL_HOME, QELO_BIN_DIR, home_});
        ASSERT_EQ(install.wait(60s), 0) << install.log();
        paths_ = std::make_unique<SupervisorPaths>(home_);
        for (const char* p : {"gwagent-qelo", "mbpoll-qelo", "bridge-qelo", "link-qelo", "alarm-qelo",
                              "pgsink-qelo", "calc-qelo", "provis-qelo"}) {
            std::string link = paths_->bins + p;
            unlink(link.c_str());
            ASSERT_EQ(symlink(QELO_STANDIN, link.c_str()), 0) << link;
        }
    }

    void TearDown() override
    {
        if (sup_ && sup_->alive()) {
            Touch(paths_->fullStopFile);
            if (!sup_->wait(30s))
                sup_->stop();
        }
    }

    void StartSupervisor(const std::map<std::string, std::string>& extraEnv = {})
    {
        qelotest::ProcessOptions o;
        o.setEnv = extraEnv;
        o.setEnv["HOME"] = home_;
        o.unsetEnv.push_back("SUDO_USER");
        o.logPath = home_ + "/watchdog.out";
        sup_ = std::make_unique<qelotest::Process>(std::vector<std::string>{paths_->bins + "watchdog-qelo"}, o);
    }

    void Touch(const std::string& path) { qelotest::WriteFile(path, ""); }
    std::vector<std::string> Agent() { return {paths_->bins + "gwagent-qelo"}; }
    std::vector<std::string> Driver(const std::string& file)
    {
        return {paths_->bins + "mbpoll-qelo", paths_->finalDir + file};
    }

    // Both stores and the agent up.
    void WaitForGateway()
    {
        ASSERT_TRUE(WaitFor([&] {
            return PortAcceptsConnections(19739) && PortAcceptsConnections(19737) && OnePid(Agent()) > 0;
        }, 15s)) << qelotest::ReadFile(home_ + "/watchdog.out");
    }

    std::vector<std::string> Queue(int port, const std::string& list)
    {
        qelotest::RedisClient c(port);
        // A store that has just started answers "LOADING" until its data is back.
        qelotest::RedisReply r;
        WaitFor([&] {
            r = c.Command({"LRANGE", list, "0", "-1"});
            return !r.isError();
        }, 10s);
        EXPECT_FALSE(r.isError()) << r.describe();
        std::vector<std::string> out;
        for (const qelotest::RedisReply& e : r.elements)
            out.push_back(e.str);
        return out;
    }

    std::vector<std::string> Fill(int port, const std::string& list, int n)
    {
        qelotest::RedisClient c(port);
        std::vector<std::string> recs;
        for (int i = 0; i < n; ++i) {
            recs.push_back(R"({"tid":")" + std::to_string(i) + R"(","tt":"1","val":")" + std::to_string(i * 7) + "\"}");
            c.Command({"RPUSH", list, recs.back()});
        }
        return recs;
    }

    void FullStop()
    {
        Touch(paths_->fullStopFile);
        std::optional<int> rc = sup_->wait(40s);
        ASSERT_TRUE(rc.has_value());
        EXPECT_EQ(*rc, 0);
        EXPECT_FALSE(qelotest::PathExists(paths_->fullStopFile));
    }

    std::string home_;
    std::unique_ptr<SupervisorPaths> paths_;
    std::unique_ptr<qelotest::Process> sup_;
};

const std::string kDriverFile = "mbpoll_drv_3_10_0_0_5_502_t_x_x_x_x.csv";
const std::string kTag = "1001,ia,100,3,16,0,0,0,0,1,1000,0,0,0,x,60,0,0,0,0,x,x,x,0";

TEST_F(WatchdogSystemTest, KilledProgramIsRestartedWithinTwoSeconds)
{
    qelotest::WriteFile(paths_->finalDir + kDriverFile, "1," + kTag + "\n");
    StartSupervisor();
    WaitForGateway();
    ASSERT_TRUE(WaitFor([&] { return OnePid(Driver(kDriverFile)) > 0; }, 10s));
    pid_t old = OnePid(Driver(kDriverFile));
    ASSERT_EQ(kill(old, SIGKILL), 0);
    EXPECT_TRUE(WaitFor([&] {
        pid_t now = OnePid(Driver(kDriverFile));
        return now > 0 && now != old;
    }, 2500ms));
    // The dead child was collected, not left as a zombie.
    EXPECT_TRUE(WaitFor([&] { return !qelotest::PathExists("/proc/" + std::to_string(old)); }, 2s));
    // Exactly one copy of each program.
    EXPECT_EQ(OursOf(Agent()).size(), 1u);
    EXPECT_EQ(OursOf(Driver(kDriverFile)).size(), 1u);
}

TEST_F(WatchdogSystemTest, FullStopLeavesOnlyTheCommandStoreAndTheQueueSurvives)
{
    qelotest::WriteFile(paths_->finalDir + kDriverFile, "1," + kTag + "\n");
    StartSupervisor();
    WaitForGateway();
    ASSERT_TRUE(WaitFor([&] { return OnePid(Driver(kDriverFile)) > 0; }, 10s));
    std::vector<std::string> recs = Fill(19737, "thedata", 200);

    FullStop();
    EXPECT_TRUE(PortAcceptsConnections(19739));
    EXPECT_FALSE(PortAcceptsConnections(19737));
    EXPECT_TRUE(OursOf(Agent()).empty());
    EXPECT_TRUE(OursOf(Driver(kDriverFile)).empty());

    // Started again, the main data store has every queued record.
    StartSupervisor();
    WaitForGateway();
    EXPECT_EQ(Queue(19737, "thedata"), recs);
}

TEST_F(WatchdogSystemTest, RegenerationKeepsQueuedRecordsAndRestartsDrivers)
{
    qelotest::WriteFile(paths_->configTemplate, "modbus_client:3:10_0_0_5_502_1:dev3.csv\n");
    qelotest::WriteFile(paths_->editable + "dev3.csv", kTag + "\n");
    StartSupervisor();
    WaitForGateway();
    pid_t agent = OnePid(Agent());
    std::vector<std::string> recs = Fill(19737, "thedata", 1000);

    Touch(paths_->regenFile);
    ASSERT_TRUE(WaitFor([&] {
        return !qelotest::PathExists(paths_->regenFile) && OnePid(Driver(kDriverFile)) > 0 &&
               OnePid(Agent()) > 0 && OnePid(Agent()) != agent;
    }, 15s)) << qelotest::ReadFile(home_ + "/watchdog.out");
    EXPECT_EQ(qelotest::ReadFile(paths_->finalDir + kDriverFile), "1," + kTag + "\n");
    EXPECT_EQ(Queue(19737, "thedata"), recs);
}

TEST_F(WatchdogSystemTest, ConfigurationDeliveredThroughTheCommandStore)
{
    StartSupervisor();
    WaitForGateway();
    qelotest::RedisClient c(19739);
    // The sender's side of the hand-over: each step must be taken within 10 s.
    auto taken = [&](const std::string& key) {
        return WaitFor([&] { return c.Command({"EXISTS", key}).integer == 0; }, 10s);
    };
    c.Command({"RPUSH", "rcmdsq", "erase-regen-qelo"});
    ASSERT_TRUE(taken("rcmdsq"));
    std::string dir = "/home/provisioner/gw-qelo/cfg/protcfg/auto-generated/";
    c.Command({"SET", dir + "config_template.cfg", "modbus_client:5:10_0_0_9_502_2:umc5.csv\n"});
    c.Command({"RPUSH", "rcmdsq", "file_" + dir + "config_template.cfg"});
    ASSERT_TRUE(taken(dir + "config_template.cfg"));
    c.Command({"SET", dir + "umc5.csv", kTag + "\n"});
    c.Command({"RPUSH", "rcmdsq", "file_" + dir + "umc5.csv"});
    ASSERT_TRUE(taken(dir + "umc5.csv"));
    c.Command({"RPUSH", "rcmdsq", "regen-qelo"});
    ASSERT_TRUE(taken("rcmdsq"));

    std::string file = "mbpoll_drv_5_10_0_0_9_502_t_x_x_x_x.csv";
    EXPECT_TRUE(WaitFor([&] { return OnePid(Driver(file)) > 0; }, 15s))
        << qelotest::ReadFile(home_ + "/watchdog.out");
    EXPECT_EQ(qelotest::ReadFile(paths_->finalDir + file), "2," + kTag + "\n");
}

TEST_F(WatchdogSystemTest, MasterGatewayRunsTheBrokerAsTheHomeOwner)
{
    qelotest::WriteFile(paths_->pskFile,
                        "001122334455_mgw_gwagent_0:00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF\n");
    StartSupervisor();
    WaitForGateway();
    EXPECT_TRUE(WaitFor([&] { return PortAcceptsConnections(19740); }, 10s))
        << qelotest::ReadFile(home_ + "/watchdog.out");
    EXPECT_TRUE(WaitFor([&] { return OnePid({paths_->bins + "bridge-qelo"}) > 0; }, 5s));
    std::string cfg = qelotest::ReadFile(paths_->brokerCfg);
    if (geteuid() == 0) {
        EXPECT_NE(cfg.find("\nuser "), std::string::npos) << cfg;
    }
    // One broker even though it runs in the background by itself.
    std::vector<std::string> broker = {paths_->bins + "mosquitto", "-d", "-c", paths_->brokerCfg};
    EXPECT_EQ(OursOf(broker).size(), 1u);
    FullStop();
    EXPECT_TRUE(WaitFor([&] { return !PortAcceptsConnections(19740); }, 5s));
    EXPECT_TRUE(OursOf(broker).empty());
}

// The broker, started as root, switches to the home's owner before it
// puts itself in the background; here that switch takes 1.5 s (setuid is
// slowed down). The supervisor must wait for it: one broker, no "Unable to
// start the program!", no false death, and a full stop ends it.
TEST_F(WatchdogSystemTest, BrokerThatSwitchesUserSlowlyIsStartedOnceAndRecognised)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the broker switches user only when started by root";
    qelotest::WriteFile(paths_->pskFile,
                        "001122334455_mgw_gwagent_0:00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF\n");
    ASSERT_EQ(chown(home_.c_str(), 65534, 65534), 0) << "home owned by nobody";
    qelotest::FifoLog log("watchdog-qelo");
    // A sanitizer build must accept the preloaded library ahead of its runtime.
    const char* asan = getenv("ASAN_OPTIONS");
    StartSupervisor({{"LD_PRELOAD", QELO_SLOW_USER_SWITCH},
                     {"QELO_SLOW_USER_SWITCH_MS", "1500"},
                     {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}});
    WaitForGateway();

    // Of any user: the broker runs as the home's owner.
    const std::vector<std::string> broker = {paths_->bins + "mosquitto", "-d", "-c", paths_->brokerCfg};
    auto brokers = [&] { return PidsOf(broker); };
    EXPECT_TRUE(WaitFor([&] { return PortAcceptsConnections(19740); }, 15s))
        << qelotest::ReadFile(home_ + "/watchdog.out");
    // Several cycles after the broker is up.
    std::this_thread::sleep_for(4s);
    std::vector<pid_t> running = brokers();
    ASSERT_EQ(running.size(), 1u);
    EXPECT_TRUE(ProcessTable::RunsAs(running[0], 65534));
    std::string out = log.text();
    EXPECT_EQ(out.find("Unable to start the program!"), std::string::npos) << out;
    EXPECT_EQ(out.find("Found [" + paths_->bins + "mosquitto -d -c " + paths_->brokerCfg + "] dead!"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Its new PID is [" + std::to_string(running[0]) + "]"), std::string::npos) << out;

    FullStop();
    EXPECT_TRUE(WaitFor([&] { return brokers().empty(); }, 5s));
}

TEST_F(WatchdogSystemTest, ZephPublishKeepsTheZephQueues)
{
    // The zeph data store as the provisioning tool configures it: in the
    // background, no snapshots.
    qelotest::WriteFile(home_ + "/gw-qelo/cfg/redis/redis-zeph-qelo.conf",
                        "bind 127.0.0.1 -::1\nport 19741\nprotected-mode yes\ndaemonize yes\ndatabases 1\n"
                        "dbfilename redis-zeph-qelo.rdb\ndir " + home_ + "/gw-qelo/db\nsave \"\"\n");
    std::string b = paths_->bins;
    qelotest::MakeDirs(home_ + "/gw-qelo/cfg/zeph");
    qelotest::WriteFile(paths_->startupCfg, b + "redis-server " + home_ + "/gw-qelo/cfg/redis/redis-zeph-qelo.conf\n" +
                                                b + "link-qelo 10.0.0.1\n" + b + "link-qelo 10.0.0.17\n" +
                                                b + "calc-qelo\n" + b + "alarm-qelo\n" + b + "pgsink-qelo\n");
    StartSupervisor();
    WaitForGateway();
    std::vector<std::string> link1 = {b + "link-qelo", "10.0.0.1"};
    ASSERT_TRUE(WaitFor([&] {
        return PortAcceptsConnections(19741) && OnePid(link1) > 0 && OnePid({b + "pgsink-qelo"}) > 0;
    }, 15s)) << qelotest::ReadFile(home_ + "/watchdog.out");
    pid_t oldLink = OnePid(link1);
    std::vector<std::string> recs = Fill(19741, "pgsinkq", 300);

    qelotest::RedisClient(19741).Command({"RPUSH", "cmdq", R"({"cmd":"zeph-publish"})"});
    // The tool ran (its output appended to its log) and the regeneration it
    // asked for restarted the programs.
    EXPECT_TRUE(WaitFor([&] {
        return qelotest::PathExists(paths_->provisLog) &&
               qelotest::ReadFile(paths_->provisLog).find("stand-in provis-qelo c\n") != std::string::npos;
    }, 10s));
    EXPECT_TRUE(WaitFor([&] {
        pid_t now = OnePid(link1);
        return now > 0 && now != oldLink && !qelotest::PathExists(paths_->regenFile);
    }, 15s)) << qelotest::ReadFile(home_ + "/watchdog.out");
    EXPECT_EQ(Queue(19741, "pgsinkq"), recs);
    // The second link starts after the first in the same pass: wait for it.
    EXPECT_TRUE(WaitFor([&] { return OursOf({b + "link-qelo", "10.0.0.17"}).size() == 1u; }, 10s));

    // Even a full stop of a store without snapshots keeps its queue.
    FullStop();
    EXPECT_FALSE(PortAcceptsConnections(19741));
    StartSupervisor();
    ASSERT_TRUE(WaitFor([&] { return PortAcceptsConnections(19741); }, 15s));
    EXPECT_EQ(Queue(19741, "pgsinkq"), recs);
}

// User nobody runs look-alikes of the main data store (its title) and of
// the agent (our very file, our command line) before the supervisor starts:
// the supervisor starts its own copies and never signals the decoys.
TEST_F(WatchdogSystemTest, OtherUsersLookAlikesAreNeitherTakenOverNorSignalled)
{
    auto asNobody = [&](const std::string& exe, const std::vector<std::string>& argv) {
        std::vector<std::string> cmd = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                        "/usr/bin/python3", "-c", "import os,sys; os.execv(sys.argv[1], sys.argv[2:])",
                                        exe};
        cmd.insert(cmd.end(), argv.begin(), argv.end());
        auto p = std::make_unique<qelotest::Process>(cmd);
        EXPECT_TRUE(WaitFor([&] {
            ProcessInfo info;
            return ProcessTable::Read(p->pid(), info) && info.argv == argv;
        }, 5s)) << argv[0];
        return p;
    };
    auto storeDecoy = asNobody(QELO_STANDIN, {paths_->bins + "redis-server 127.0.0.1:19737"});
    auto agentDecoy = asNobody(paths_->bins + "gwagent-qelo", Agent());

    // The take-over line goes to the supervisor's FIFO once it has started.
    qelotest::FifoLog log("watchdog-qelo");
    StartSupervisor();
    WaitForGateway();
    pid_t agent = OnePid(Agent());
    EXPECT_NE(agent, agentDecoy->pid());
    ASSERT_TRUE(log.WaitFor("Its new PID is [" + std::to_string(agent) + "]", 10s)) << log.text();
    EXPECT_EQ(log.text().find("running with PID"), std::string::npos) << log.text();

    // Its own agent dies: restarted, the decoy is not taken instead.
    ASSERT_EQ(kill(agent, SIGKILL), 0);
    EXPECT_TRUE(WaitFor([&] { pid_t now = OnePid(Agent()); return now > 0 && now != agent; }, 10s));

    FullStop();
    EXPECT_FALSE(PortAcceptsConnections(19737));
    EXPECT_TRUE(storeDecoy->alive());
    EXPECT_TRUE(agentDecoy->alive());
}

// The command store stops answering (SIGSTOP) and the agent is killed: the
// remote-command reader gives up after its time-out and the loop restarts
// the agent all the same, twice over.
TEST_F(WatchdogSystemTest, PausedCommandStoreDoesNotStopRestarts)
{
    StartSupervisor();
    WaitForGateway();
    ProgramIdentity cmdStore{{paths_->bins + "redis-server", paths_->redisCmdsConf}, 19739};
    pid_t store = ProcessTable::Find(ProcessTable::Snapshot(), cmdStore);
    ASSERT_GT(store, 0);
    ASSERT_EQ(kill(store, SIGSTOP), 0);
    ResumeOnExit resume{store};

    for (int round = 0; round < 2; ++round) {
        pid_t agent = OnePid(Agent());
        ASSERT_GT(agent, 0);
        ASSERT_EQ(kill(agent, SIGKILL), 0);
        EXPECT_TRUE(WaitFor([&] { pid_t now = OnePid(Agent()); return now > 0 && now != agent; }, 20s))
            << "round " << round << "\n" << qelotest::ReadFile(home_ + "/watchdog.out");
    }

    // Answering again, the store's commands are read once more.
    ASSERT_EQ(kill(store, SIGCONT), 0);
    qelotest::RedisClient(19739).Command({"RPUSH", "rcmdsq", "restart-qelo"});
    EXPECT_TRUE(WaitFor([&] { return qelotest::RedisClient(19739).Command({"EXISTS", "rcmdsq"}).integer == 0; }, 15s));
}

// Regeneration clears old driver FIFOs from /tmp, but only the supervisor's
// own: a FIFO of user nobody under a driver's name stays.
TEST_F(WatchdogSystemTest, RegenerationLeavesOtherUsersFifos)
{
    qelotest::Process mk({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                          "/usr/bin/mkfifo", "/tmp/mbpoll_drv_9_x.fifo"});
    ASSERT_EQ(mk.wait(10s), 0) << mk.log();
    ASSERT_EQ(mkfifo("/tmp/mbpoll_drv_8_x.fifo", 0666), 0);
    StartSupervisor();
    WaitForGateway();
    Touch(paths_->regenFile);
    EXPECT_TRUE(WaitFor([&] {
        return !qelotest::PathExists(paths_->regenFile) && !qelotest::PathExists("/tmp/mbpoll_drv_8_x.fifo");
    }, 15s)) << qelotest::ReadFile(home_ + "/watchdog.out");
    struct stat st;
    ASSERT_EQ(lstat("/tmp/mbpoll_drv_9_x.fifo", &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_NE(st.st_uid, geteuid());
}

}  // namespace
