// Program list building, process identity, starting and stopping real
// (stand-in) processes. No fixed ports: the Redis entries of the list point
// at a program that does not exist in the temporary home.
#include "LogCapture.h"
#include "ProcessTable.h"
#include "ProgramList.h"
#include "SupervisorPaths.h"

#include "Process.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <pwd.h>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using qelotest::WaitFor;
using namespace std::chrono_literals;

// Exposes the list's protected map from command line to pid, so tests can read what a start pass
// recorded and plant ids that belong to other processes.
class TestablePrograms : public ProgramList {
public:
    using ProgramList::ProgramList;
    // Returns a reference, so writes through it change the list's own map. Tests use this to plant
    // a stranger's pid and to clear entries the list must not kill.
    std::map<std::string, int>& PidMap() { return m_mapProgramToPID; }
};

// Each test gets a fresh temporary home, paths derived from it, a capture of the logger and a
// program list over those paths. Members are built in declaration order, not in the order the
// initializer list is written.
class ProgramListTest : public ::testing::Test {
protected:
    // paths_ needs home_.path(), so home_ must be declared before it. The directory tree is
    // created in the body, before any test reads or writes configuration.
    ProgramListTest() : paths_(home_.path()), list_(paths_)
    {
        for (const char* d : {"gw-qelo/bins", "gw-qelo/tmp", "gw-qelo/cfg/mqtt", "gw-qelo/cfg/redis",
                              "gw-qelo/cfg/protcfg/final"})
            home_.mkdir(d);
    }
    // Runs before the members are destroyed, while list_ still holds its map. Every recorded pid
    // gets SIGKILL, so no program started by a test outlives it.
    ~ProgramListTest() override
    {
        // Whatever the list started is ended here (children of this test).
        for (auto& [c, pid] : list_.PidMap()) {
            (void)c;
            // Zero and negative entries are skipped: kill() with 0 or -1 would signal the test's
            // process group or every process it may reach.
            if (pid > 0)
                kill(pid, SIGKILL);
        }
        // Collects the children just killed, so none is left as a zombie of the test runner.
        ProcessTable::ReapChildren();
    }

    // Only the name matters to list building, so an empty file is enough.
    void Final(const std::string& name) { home_.write("gw-qelo/cfg/protcfg/final/" + name, ""); }
    void StandIn(const std::string& program)
    {
        // paths_.bins is joined with no separator, as Bin() also does.
        std::string link = paths_.bins + program;
        unlink(link.c_str());
        ASSERT_EQ(symlink(QELO_STANDIN, link.c_str()), 0);
    }
    // Also used with a trailing blank and argument, e.g. Bin("redis-server ") + conf, to build a
    // whole expected command line.
    std::string Bin(const std::string& p) { return paths_.bins + p; }
    std::string Fin(const std::string& p) { return paths_.finalDir + p; }

    // Declared first because paths_ is initialized from it.
    qelotest::TempDir home_{"wd-list"};
    SupervisorPaths paths_;
    // Declared before list_: the capture replaces m_pLog before the list exists. Reverse
    // destruction deletes the list before the logger it may still write to.
    wdtest::LogCapture log_;
    // Destroyed first of the members, after the fixture destructor has killed its recorded pids.
    TestablePrograms list_;
};

// Turns the entries from index from onward into a set, so driver order does not matter. min()
// clamps from, so a vector shorter than from gives an empty set rather than a past-the-end
// iterator. Example: nine lines with from 3 give a set of six.
std::set<std::string> Tail(const std::vector<std::string>& v, size_t from)
{
    return std::set<std::string>(v.begin() + static_cast<long>(std::min(from, v.size())), v.end());
}

// A plain gateway: no psk_file and no Zeph startup file, so the list is two Redis servers, the
// agent, then one driver per accepted final file.
TEST_F(ProgramListTest, GatewayList)
{
    Final("mbpoll_drv_7_ttyS0_9600_8_N_1_x_x_x_x_x.csv");
    Final("ftpgrab_drv_3.cfg");
    Final("ftpgrab_drv_3.csv");
    // An upper-case .CSV is accepted. The expected line runs it under mbpoll-qelo, with the
    // extension dropped from its argument.
    Final("mqcli_drv_5.CSV");
    // The expected program for the mbsrvs type is mbsrv-qelo. Unlike ftpgrab, mqcli and iedpoll,
    // it keeps .csv in its argument, as do mbpoll and sqlfeed.
    Final("mbsrvs_drv_9_50001_1_x_x_x_x_x_x_x_x.csv");
    Final("iedpoll_drv_4.csv");
    Final("sqlfeed_7_5432_100.csv");
    Final("x.csv");      // no type word
    Final("a.cs");       // four characters
    Final("mbpoll.txt"); // not a .csv
    Final("mbpoll_drv_1 $(reboot).csv");  // not a name regeneration writes
    // The read removes this marker file; see the check below.
    home_.write("gw-qelo/cfg/ignore_gwagent_cfg", "");

    list_.ReadConfigFiles();
    std::vector<std::string> c = list_.CommandLines();
    ASSERT_GE(c.size(), 3u);
    EXPECT_EQ(c[0], Bin("redis-server ") + home_.path() + "/gw-qelo/cfg/redis/redis-cmds-qelo.conf");
    EXPECT_EQ(c[1], Bin("redis-server ") + home_.path() + "/gw-qelo/cfg/redis/redis-qelo.conf");
    EXPECT_EQ(c[2], Bin("gwagent-qelo"));
    std::set<std::string> drivers = {
        Bin("mbpoll-qelo ") + Fin("mbpoll_drv_7_ttyS0_9600_8_N_1_x_x_x_x_x.csv"),
        Bin("ftpgrab-qelo ") + Fin("ftpgrab_drv_3"),
        Bin("mbpoll-qelo ") + Fin("mqcli_drv_5"),
        Bin("mbsrv-qelo ") + Fin("mbsrvs_drv_9_50001_1_x_x_x_x_x_x_x_x.csv"),
        Bin("iedpoll-qelo ") + Fin("iedpoll_drv_4"),
        Bin("sqlfeed-qelo ") + Fin("sqlfeed_7_5432_100.csv"),
    };
    // The .cfg and .csv pair for ftpgrab_drv_3 yields the single extensionless argument. Because
    // the set drops duplicates, this check alone would not catch that line appearing twice.
    EXPECT_EQ(Tail(c, 3), drivers);
    EXPECT_FALSE(list_.IsZephServer());
    // Without master status no broker configuration is written.
    EXPECT_FALSE(qelotest::PathExists(paths_.brokerCfg));
    EXPECT_FALSE(qelotest::PathExists(home_.path() + "/gw-qelo/cfg/ignore_gwagent_cfg"));

    // The driver's argv is the program and one path, whatever the home holds.
    for (const ProgramEntry& e : list_.Programs()) {
        // The command line is matched whole. The argv check then shows it was split into exactly
        // the program and one path.
        if (e.commandLine == Bin("mbpoll-qelo ") + Fin("mqcli_drv_5")) {
            EXPECT_EQ(e.id.argv, (std::vector<std::string>{Bin("mbpoll-qelo"), Fin("mqcli_drv_5")}));
        }
    }

    std::vector<std::string> log = log_.Take();
    ASSERT_GE(log.size(), 2u);
    // The read's first log line must be this one, ahead of the program listing checked next.
    EXPECT_EQ(log.front(), "Reading config file...");
    EXPECT_TRUE(wdtest::LogCapture::Has(log, "Following are the programs started/monitored:"));
    EXPECT_TRUE(wdtest::LogCapture::Has(log, "[" + Bin("gwagent-qelo") + "]"));
}

// An uncommented _mgw_ identity makes this gateway the master. Mosquitto and the bridge are then
// placed between the Redis servers and the agent, five entries in all with no drivers.
TEST_F(ProgramListTest, MasterGatewayWritesBrokerConfig)
{
    home_.write("gw-qelo/cfg/mqtt/psk_file",
                "# identities\nAABBCCDDEEFF_gw_gwagent_0:0123\n001122334455_mgw_gwagent_0:4567\n");
    list_.ReadConfigFiles();
    std::vector<std::string> c = list_.CommandLines();
    ASSERT_EQ(c.size(), 5u);
    EXPECT_EQ(c[2], Bin("mosquitto -d -c ") + paths_.brokerCfg);
    EXPECT_EQ(c[3], Bin("bridge-qelo"));
    EXPECT_EQ(c[4], Bin("gwagent-qelo"));
    EXPECT_TRUE(list_.AmIMasterGateway());

    // The configuration is compared byte for byte: listener port, the psk_file path in this home,
    // the hint, and identities used as user names.
    std::string want = "listener 19740\npsk_file " + home_.path() +
                       "/gw-qelo/cfg/mqtt/psk_file\npsk_hint qelo-broker\nuse_identity_as_username true\n";
    // Only when running as root does the broker configuration gain a user line, naming the owner
    // of the home. The broker entry's uid is then that owner; otherwise it stays -1.
    if (geteuid() == 0) {
        struct stat st;
        ASSERT_EQ(stat(home_.path().c_str(), &st), 0);
        struct passwd* pw = getpwuid(st.st_uid);
        ASSERT_NE(pw, nullptr);
        want += std::string("user ") + pw->pw_name + "\n";
        // The broker runs as that user, and is recognised as such.
        EXPECT_EQ(list_.Programs()[2].id.uid, static_cast<long>(st.st_uid));
    } else {
        EXPECT_EQ(list_.Programs()[2].id.uid, -1);
    }
    EXPECT_EQ(qelotest::ReadFile(paths_.brokerCfg), want);
}

// A commented master line and a plain _gw_ identity do not make a master, and neither does a
// psk_file that does not exist at all.
TEST_F(ProgramListTest, PskFileWithoutMasterIdentity)
{
    home_.write("gw-qelo/cfg/mqtt/psk_file", "#001122334455_mgw_gwagent_0:4567\nAA_gw_gwagent_0:1\n");
    EXPECT_FALSE(list_.AmIMasterGateway());
    unlink(paths_.pskFile.c_str());
    EXPECT_FALSE(list_.AmIMasterGateway());
}

// Lines of the Zeph startup file go between the two Redis servers and the agent, in file order.
// Comments and blank lines are skipped.
TEST_F(ProgramListTest, ZephHostList)
{
    std::string zephRedis = Bin("redis-server ") + home_.path() + "/gw-qelo/cfg/redis/redis-zeph-qelo.conf";
    home_.write("gw-qelo/cfg/zeph/startup.cfg",
                zephRedis + "\n" + Bin("link-qelo 10.0.0.10") + "\n# comment\n\n" + Bin("link-qelo 10.0.0.2") +
                    "\n" + Bin("link-qelo 10.0.0.3; reboot") + "\n" + Bin("alarm-qelo") + "\n");
    list_.ReadConfigFiles();
    std::vector<std::string> want = {
        Bin("redis-server ") + home_.path() + "/gw-qelo/cfg/redis/redis-cmds-qelo.conf",
        Bin("redis-server ") + home_.path() + "/gw-qelo/cfg/redis/redis-qelo.conf",
        zephRedis,
        Bin("link-qelo 10.0.0.10"),
        Bin("link-qelo 10.0.0.2"),
        Bin("alarm-qelo"),
        Bin("gwagent-qelo"),
    };
    EXPECT_EQ(list_.CommandLines(), want);
    EXPECT_TRUE(list_.IsZephServer());
    // The Zeph Redis entry is third: it gets port 19741 and is marked as a data store.
    EXPECT_EQ(list_.Programs()[2].id.redisPort, 19741);
    EXPECT_TRUE(list_.Programs()[2].isDataStore);
    // Start-up lines are split on blanks into argv.
    EXPECT_EQ(list_.Programs()[3].id.argv, (std::vector<std::string>{Bin("link-qelo"), "10.0.0.10"}));
    EXPECT_TRUE(wdtest::LogCapture::Has(
        log_.Take(), "Start-up line [" + Bin("link-qelo 10.0.0.3; reboot") + "] needs a shell. Not started!"));
}

// An identity is an argv plus a Redis port, with 0 for programs that are not Redis. Only an exact
// argv match, or for Redis the retitled form, counts.
TEST(ProcessIdentity, MatchesWholeCommandLinesOnly)
{
    ProgramIdentity drv3{{"/h/gw-qelo/bins/mbpoll-qelo", "/h/final/mbpoll_drv_3_x"}, 0};
    ProgramIdentity link1{{"/h/gw-qelo/bins/link-qelo", "10.0.0.1"}, 0};
    ProgramIdentity store{{"/h/gw-qelo/bins/redis-server", "/h/cfg/redis/redis-qelo.conf"}, 19737};
    // The path holds a blank, so the retitled single-word form cannot be told apart by splitting
    // at the first blank.
    ProgramIdentity spaced{{"/h x/gw-qelo/bins/redis-server", "/h x/cfg/redis/redis-qelo.conf"}, 19737};
    // Holds a reference to the identity so the cases can share the ones above.
    struct Case {
        const char* what;
        const ProgramIdentity& id;
        std::vector<std::string> proc;
        bool match;
    } cases[] = {
        {"same argv", drv3, {"/h/gw-qelo/bins/mbpoll-qelo", "/h/final/mbpoll_drv_3_x"}, true},
        {"driver 31 is not driver 3", drv3, {"/h/gw-qelo/bins/mbpoll-qelo", "/h/final/mbpoll_drv_31_x"}, false},
        {"driver 3 is not a prefix of 31", ProgramIdentity{{"/b/mbpoll-qelo", "/f/drv_3"}, 0},
         {"/b/mbpoll-qelo", "/f/drv_31"}, false},
        {"extra argument", drv3, {"/h/gw-qelo/bins/mbpoll-qelo", "/h/final/mbpoll_drv_3_x", "y"}, false},
        {"other installation", drv3, {"/other/bins/mbpoll-qelo", "/h/final/mbpoll_drv_3_x"}, false},
        {"joined into one word", drv3, {"/h/gw-qelo/bins/mbpoll-qelo /h/final/mbpoll_drv_3_x"}, false},
        {"link to 10.0.0.17", link1, {"/h/gw-qelo/bins/link-qelo", "10.0.0.17"}, false},
        {"link to 10.0.0.1", link1, {"/h/gw-qelo/bins/link-qelo", "10.0.0.1"}, true},
        {"grep for it", link1, {"grep", "/h/gw-qelo/bins/link-qelo 10.0.0.1"}, false},
        {"redis title with its port", store, {"/h/gw-qelo/bins/redis-server 127.0.0.1:19737"}, true},
        {"redis title, all addresses", store, {"/h/gw-qelo/bins/redis-server *:19737"}, true},
        {"redis before its title is set", store,
         {"/h/gw-qelo/bins/redis-server", "/h/cfg/redis/redis-qelo.conf"}, true},
        {"the command store is not the data store", store,
         {"/h/gw-qelo/bins/redis-server 127.0.0.1:19739"}, false},
        {"a longer port", store, {"/h/gw-qelo/bins/redis-server 127.0.0.1:197370"}, false},
        {"another redis installation", store, {"/usr/bin/redis-server 127.0.0.1:19737"}, false},
        {"port without an address", store, {"/h/gw-qelo/bins/redis-server :19737"}, false},
        {"home holding a blank", spaced, {"/h x/gw-qelo/bins/redis-server 127.0.0.1:19737"}, true},
        {"home holding a blank, other port", spaced, {"/h x/gw-qelo/bins/redis-server 127.0.0.1:19739"}, false},
        {"home holding a blank, other home", spaced, {"/h/gw-qelo/bins/redis-server 127.0.0.1:19737"}, false},
        {"empty command line (kernel thread, zombie)", drv3, {}, false},
    };
    // The case name is printed with any failure, so a failing row can be found in the table.
    for (const Case& c : cases)
        EXPECT_EQ(ProcessTable::Matches(c.proc, c.id), c.match) << c.what;
}

TEST_F(ProgramListTest, StartsWatchesAndRestartsByExactIdentity)
{
    StandIn("gwagent-qelo");
    StandIn("mbpoll-qelo");
    Final("mbpoll_drv_3_10_0_0_5_502_t_x_x_x_x.csv");
    Final("mbpoll_drv_31_10_0_0_5_502_t_x_x_x_x.csv");
    list_.ReadConfigFiles();
    // Drops the reading log, so the next Take holds only the start pass.
    log_.Take();
    list_.StartPrograms();

    std::string drv3 = Bin("mbpoll-qelo ") + Fin("mbpoll_drv_3_10_0_0_5_502_t_x_x_x_x.csv");
    std::string drv31 = Bin("mbpoll-qelo ") + Fin("mbpoll_drv_31_10_0_0_5_502_t_x_x_x_x.csv");
    std::string agent = Bin("gwagent-qelo");
    auto& pids = list_.PidMap();
    ASSERT_EQ(pids.count(drv3), 1u);
    ASSERT_EQ(pids.count(drv31), 1u);
    ASSERT_EQ(pids.count(agent), 1u);
    pid_t p3 = pids[drv3], p31 = pids[drv31];
    // Drivers 3 and 31 are separate processes, each with its own entry.
    EXPECT_NE(p3, p31);
    ProcessInfo info;
    ASSERT_TRUE(ProcessTable::Read(p3, info));
    EXPECT_EQ(info.argv, (std::vector<std::string>{Bin("mbpoll-qelo"), Fin("mbpoll_drv_3_10_0_0_5_502_t_x_x_x_x.csv")}));
    // The Redis servers do not exist in this home.
    std::vector<std::string> log = log_.Take();
    EXPECT_TRUE(wdtest::LogCapture::Has(log, "(re)started [" + drv3 + "]"));
    EXPECT_TRUE(wdtest::LogCapture::Has(log, "Its new PID is [" + std::to_string(p3) + "] "));
    // Never found: the full search's prefix, even though the missing
    // program ended the search at once.
    EXPECT_TRUE(wdtest::LogCapture::Has(log, "*510ms* - Unable to start the program!"));
    // A failed start leaves no pid recorded for the first Redis line.
    EXPECT_FALSE(pids.count(list_.CommandLines()[0]));

    // All alive: a second pass starts nothing.
    list_.StartPrograms();
    // With every program alive, the pass writes no line that names driver 3.
    for (const std::string& l : log_.Take())
        EXPECT_EQ(l.find(drv3), std::string::npos) << l;

    // Driver 3 dies (and stays an unreaped zombie until the pass reaps it):
    // it alone is restarted, driver 31 does not stand in for it.
    kill(p3, SIGKILL);
    ProgramIdentity id3{{Bin("mbpoll-qelo"), Fin("mbpoll_drv_3_10_0_0_5_502_t_x_x_x_x.csv")}, 0};
    // A zombie already counts as not running, so this wait ends before any reaping happens.
    ASSERT_TRUE(WaitFor([&] { return !ProcessTable::IsRunning(p3, id3); }, 2s));
    list_.StartPrograms();
    log = log_.Take();
    EXPECT_TRUE(wdtest::LogCapture::Has(log, "Found [" + drv3 + "] dead!"));
    EXPECT_FALSE(wdtest::LogCapture::Has(log, "Found [" + drv31 + "] dead!"));
    // Driver 3 got a new pid, while driver 31 kept its own and was not reported dead.
    EXPECT_NE(pids[drv3], p3);
    EXPECT_EQ(pids[drv31], p31);
    EXPECT_TRUE(ProcessTable::IsRunning(pids[drv3], id3));
}

// A killed child that has not been reaped keeps its pid with state 'Z'. Neither IsRunning nor a
// search of a snapshot may report it as running.
TEST_F(ProgramListTest, ZombieDoesNotCountAsRunning)
{
    StandIn("gwagent-qelo");
    ProgramIdentity id{{Bin("gwagent-qelo")}, 0};
    pid_t pid = ProcessTable::Spawn(id.argv);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitFor([&] { return ProcessTable::IsRunning(pid, id); }, 2s));
    kill(pid, SIGKILL);
    // Not reaped yet: a zombie with our pid.
    ASSERT_TRUE(WaitFor([&] {
        ProcessInfo info;
        return ProcessTable::Read(pid, info) && info.state == 'Z';
    }, 2s));
    EXPECT_FALSE(ProcessTable::IsRunning(pid, id));
    // Find gives 0 when no process in the snapshot matches the identity.
    EXPECT_EQ(ProcessTable::Find(ProcessTable::Snapshot(), id), 0);
    ProcessTable::ReapChildren();
    ProcessInfo info;
    // Once reaped, the pid can no longer be read at all.
    EXPECT_FALSE(ProcessTable::Read(pid, info));
}

TEST_F(ProgramListTest, StaleIdOfAStrangerIsNeverKilled)
{
    StandIn("gwagent-qelo");
    list_.ReadConfigFiles();
    // A process that is not ours to stop, recorded under the agent's line as
    // if its id had been reused.
    qelotest::Process stranger({"/bin/sleep", "30"});
    // /bin/sleep 30 does not match the agent's identity, so the recorded pid must be checked
    // before any signal is sent.
    list_.PidMap()[Bin("gwagent-qelo")] = stranger.pid();
    list_.StopPrograms(false);
    EXPECT_TRUE(stranger.alive());
    // Programs()[2] is the agent entry, after the two Redis servers. A direct stop reports false
    // and leaves the process alone.
    EXPECT_TRUE(list_.StopProgram(stranger.pid(), list_.Programs()[2]) == false);
    EXPECT_TRUE(stranger.alive());

    // And a start pass forgets the id instead of trusting it.
    list_.StartPrograms();
    // The pass drops the stranger's pid and records a different one for the agent.
    EXPECT_NE(list_.PidMap()[Bin("gwagent-qelo")], stranger.pid());
    EXPECT_TRUE(stranger.alive());
}

TEST_F(ProgramListTest, StopKillsListedProgramsAndStrayDriversOfThisInstallation)
{
    StandIn("gwagent-qelo");
    StandIn("mbpoll-qelo");
    Final("mbpoll_drv_3_10_0_0_5_502_t_x_x_x_x.csv");
    list_.ReadConfigFiles();
    list_.StartPrograms();
    pid_t agent = list_.PidMap()[Bin("gwagent-qelo")];
    ASSERT_GT(agent, 0);

    // A leftover driver of this installation, and a program of the same
    // name elsewhere that is none of ours.
    pid_t stray = ProcessTable::Spawn({Bin("mbpoll-qelo"), Fin("gone_from_the_list.csv")});
    home_.mkdir("elsewhere");
    std::string other = home_.path() + "/elsewhere/mbpoll-qelo";
    ASSERT_EQ(symlink(QELO_STANDIN, other.c_str()), 0);
    // Same program name, other directory: not this installation's, so it must survive.
    qelotest::Process foreign({other, "x"});

    list_.StopPrograms(false);
    list_.KillStrayPrograms();
    // Collects the killed children, so the IsRunning checks below see them gone.
    ProcessTable::ReapChildren();
    ProgramIdentity agentId{{Bin("gwagent-qelo")}, 0};
    EXPECT_FALSE(ProcessTable::IsRunning(agent, agentId));
    EXPECT_FALSE(ProcessTable::IsRunning(stray, ProgramIdentity{{Bin("mbpoll-qelo"), Fin("gone_from_the_list.csv")}, 0}));
    EXPECT_TRUE(foreign.alive());
    std::vector<std::string> log = log_.Take();
    EXPECT_TRUE(wdtest::LogCapture::Has(log, "stopped [" + Bin("gwagent-qelo") + "] with pid [" + std::to_string(agent) + "]"));

    // A fresh list during a stop episode has no ids, yet finds what runs.
    list_.Clear();
    list_.ReadConfigFiles();
    pid_t again = ProcessTable::Spawn({Bin("gwagent-qelo")});
    ASSERT_TRUE(WaitFor([&] { return ProcessTable::IsRunning(again, agentId); }, 2s));
    list_.StopPrograms(false);
    // Reaping inside the wait lets the killed child leave the process table.
    EXPECT_TRUE(WaitFor([&] { ProcessTable::ReapChildren(); return !ProcessTable::IsRunning(again, agentId); }, 2s));
}

// Look-alikes with our command lines: another user running our very files,
// and our own user running another file under our program's name. None is
// taken for a running program, none is signalled.
TEST_F(ProgramListTest, LookAlikesAreNeitherTakenOverNorStopped)
{
    StandIn("gwagent-qelo");
    StandIn("mbpoll-qelo");
    ASSERT_EQ(chmod(home_.path().c_str(), 0755), 0);  // let nobody reach bins/
    // A copy, not a link: the same content in another file, which our own user then runs under our
    // command lines.
    std::string copy = home_.path() + "/elsewhere-standin";
    std::filesystem::copy_file(QELO_STANDIN, copy);
    ASSERT_EQ(chmod(copy.c_str(), 0755), 0);

    // execv with a chosen argv[0]: the command line says what the caller wants.
    auto decoy = [&](const std::string& exe, std::vector<std::string> argv, const std::string& user) {
        // python3 execs exe with an argv of our choosing, so the command line shows our program
        // while the file or the user differs. cmd[3] is the exe, which is printed with failures
        // below.
        std::vector<std::string> cmd = {"/usr/bin/python3", "-c", "import os,sys; os.execv(sys.argv[1], sys.argv[2:])",
                                        exe};
        cmd.insert(cmd.end(), argv.begin(), argv.end());
        qelotest::ProcessOptions o;
        o.user = user;
        auto p = std::make_unique<qelotest::Process>(cmd, o);
        // Waits until the exec has happened and the process table shows the chosen argv, not the
        // python command line.
        EXPECT_TRUE(WaitFor([&] {
            ProcessInfo info;
            return ProcessTable::Read(p->pid(), info) && info.argv == argv;
        }, 5s)) << argv[0];
        return p;
    };
    std::vector<std::string> agentArgv = {Bin("gwagent-qelo")};
    std::vector<std::string> strayArgv = {Bin("mbpoll-qelo"), Fin("gone.csv")};
    struct Decoy {
        std::unique_ptr<qelotest::Process> proc;
        std::vector<std::string> argv;
    };
    std::vector<Decoy> decoys;
    // The first two run our own files as nobody, the last two run the copy as our user with an
    // empty user.
    decoys.push_back({decoy(Bin("gwagent-qelo"), agentArgv, "nobody"), agentArgv});
    decoys.push_back({decoy(Bin("mbpoll-qelo"), strayArgv, "nobody"), strayArgv});
    decoys.push_back({decoy(copy, agentArgv, ""), agentArgv});
    decoys.push_back({decoy(copy, strayArgv, ""), strayArgv});
    for (Decoy& d : decoys)
        EXPECT_FALSE(ProcessTable::IsRunning(d.proc->pid(), ProgramIdentity{d.argv})) << d.proc->argv()[3];

    list_.ReadConfigFiles();
    log_.Take();
    list_.StartPrograms();
    std::string agent = Bin("gwagent-qelo");
    // The pass forks its own agent instead of taking over a decoy that shows the same command
    // line.
    pid_t ours = list_.PidMap()[agent];
    ASSERT_GT(ours, 0);
    for (Decoy& d : decoys)
        EXPECT_NE(ours, d.proc->pid());
    std::vector<std::string> log = log_.Take();
    // No line reports a program as already running under some PID, so none of the decoys was taken
    // over.
    for (const std::string& l : log)
        EXPECT_EQ(l.find("running with PID"), std::string::npos) << l;
    EXPECT_TRUE(wdtest::LogCapture::Has(log, "Its new PID is [" + std::to_string(ours) + "] "));

    // A stop with the decoys' ids recorded, a fresh list that must search,
    // and the sweep for leftover drivers: only our agent ends.
    list_.PidMap()[agent] = decoys[0].proc->pid();
    list_.StopPrograms(false);
    list_.Clear();
    list_.ReadConfigFiles();
    list_.StopPrograms(false);
    list_.KillStrayPrograms();
    // Only the agent started by the list ends; reaping inside the wait clears its zombie.
    EXPECT_TRUE(WaitFor([&] {
        ProcessTable::ReapChildren();
        return !ProcessTable::IsRunning(ours, ProgramIdentity{agentArgv});
    }, 5s));
    for (Decoy& d : decoys)
        EXPECT_TRUE(d.proc->alive()) << d.proc->argv()[3];
}

// A program of ours that this supervisor did not fork (left by an earlier
// one) is known by our user and our file, also after an update replaced the
// file under it.
TEST_F(ProgramListTest, EarlierProgramStaysOursAfterItsFileIsReplaced)
{
    std::string prog = Bin("gwagent-qelo");
    // A real copy rather than a link, so the rename below replaces the file that the running
    // process was started from.
    std::filesystem::copy_file(QELO_STANDIN, prog);
    ASSERT_EQ(chmod(prog.c_str(), 0755), 0);
    qelotest::Process earlier({prog});
    ProgramIdentity id{{prog}};
    ASSERT_TRUE(WaitFor([&] { return ProcessTable::IsRunning(earlier.pid(), id); }, 5s));
    // Not a child of the process table, so it stands for a program left by an earlier supervisor.
    EXPECT_FALSE(ProcessTable::IsOurChild(earlier.pid()));

    std::filesystem::copy_file(QELO_STANDIN, prog + ".new");
    // The rename swaps in a new file at the same path; the running process is still recognised as
    // ours afterwards.
    ASSERT_EQ(rename((prog + ".new").c_str(), prog.c_str()), 0);
    EXPECT_TRUE(ProcessTable::IsRunning(earlier.pid(), id));
    list_.ReadConfigFiles();
    list_.StartPrograms();
    // The start pass takes over the running pid instead of forking a second agent.
    EXPECT_EQ(list_.PidMap()[prog], earlier.pid());
    // Taken over, not forked: the test's own child is stopped by the test.
    list_.PidMap().clear();
}

// A restart-qelo file in tmp, present before the pass, ends it at once: nothing is started and
// nothing is logged.
TEST_F(ProgramListTest, StartPassEndsWhenAControlFileAppears)
{
    StandIn("gwagent-qelo");
    list_.ReadConfigFiles();
    log_.Take();
    home_.write("gw-qelo/tmp/restart-qelo", "");
    list_.StartPrograms();
    EXPECT_TRUE(list_.PidMap().empty());
    EXPECT_TRUE(log_.Take().empty());
}

}  // namespace
