// scripts/run's stop logic inside the sandbox, on a copy of the scripts in a
// repository folder of their own (so the real run/ is never touched): the
// programs of a run whose files were replaced while they ran (a reinstall,
// a package upgrade), and a three-machine start cut short while a machine
// is being started.
#include "PostgresServer.h"
#include "Process.h"
#include "ProcessTable.h"
#include "ProgramPids.h"
#include "RedisServer.h"
#include "Sandbox.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace qelotest;

namespace {

void RunOk(const std::vector<std::string>& argv)
{
    Process p(argv);
    auto st = p.wait(60s);
    ASSERT_TRUE(st.has_value() && *st == 0) << argv[0] << ": " << p.log();
}

// A new file at the path, as an installer puts it there: written beside it
// and renamed over it, so a running program keeps the old one.
void Replace(const std::string& path)
{
    RunOk({"/bin/cp", "-p", path, path + ".new"});
    RunOk({"/bin/mv", "-f", path + ".new", path});
}

bool Ended(pid_t pid)
{
    ProcessInfo info;
    return !ProcessTable::Read(pid, info) || info.Gone();
}

// Live processes whose command line mentions `text`.
std::vector<pid_t> ProcessesMentioning(const std::string& text)
{
    std::vector<pid_t> out;
    for (const ProcessInfo& p : ProcessTable::Snapshot()) {
        if (p.Gone() || p.pid == getpid())
            continue;
        for (const std::string& a : p.argv)
            if (a.find(text) != std::string::npos) {
                out.push_back(p.pid);
                break;
            }
    }
    return out;
}

// A repository folder holding copies of the scripts (and of the files the
// three-machine start reads before its first machine).
class RunScript : public ::testing::Test {
protected:
    void SetUp() override
    {
        QELO_REQUIRE_SANDBOX();
        const std::string src = QELO_SOURCE_DIR;
        repo_ = std::make_unique<TempDir>("qelotest-repo");
        for (const char* f : {"scripts/run", "scripts/run-three", "scripts/install-home"})
            repo_->write(f, ReadFile(src + "/" + f), 0755);
        repo_->write("gwagent/AgentSettings.h", ReadFile(src + "/gwagent/AgentSettings.h"));
        RunOk({"/bin/cp", "-r", src + "/examples", src + "/config", repo_->path() + "/"});
        // Nothing to install or build: the programs are the test build's.
        repo_->write("scripts/install-deps", "#!/bin/sh\nexit 0\n", 0755);
        tools_ = std::make_unique<TempDir>("qelotest-tools");
        tools_->write("cmake", "#!/bin/sh\nexit 0\n", 0755);
        RunOk({"/bin/chmod", "0755", repo_->path(), tools_->path()});
        home_ = repo_->path() + "/run/home";
        gw_ = home_ + "/gw-qelo";
    }

    // scripts/run with our tools first on the PATH.
    Process Script(const std::vector<std::string>& args)
    {
        ProcessOptions o;
        o.setEnv["PATH"] = tools_->path() + ":" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
        o.unsetEnv.push_back("SUDO_USER");
        std::vector<std::string> argv = {repo_->path() + "/scripts/run"};
        argv.insert(argv.end(), args.begin(), args.end());
        return Process(argv, o);
    }

    std::string State(const std::string& name) const { return repo_->path() + "/run/state/" + name; }

    std::unique_ptr<TempDir> repo_;
    std::unique_ptr<TempDir> tools_;
    std::string home_;
    std::string gw_;
};

// Every program of the run keeps running after its file was replaced: the
// supervisor (reinstalled), PostgreSQL (its server file replaced) and a log
// reader (a new cat). `scripts/run stop` must still stop the supervisor in
// order (full-stop-qelo), PostgreSQL by its pid and the reader, and only
// then say that nothing is left.
TEST_F(RunScript, StopEndsProgramsWhoseFilesWereReplaced)
{
    MakeDirs(home_);
    RunOk({"/bin/sh", QELO_INSTALL_HOME, QELO_BIN_DIR, home_});
    std::string agent = gw_ + "/bins/gwagent-qelo";
    unlink(agent.c_str());
    ASSERT_EQ(symlink(QELO_STANDIN, agent.c_str()), 0);
    MakeDirs(repo_->path() + "/run/state");
    MakeDirs(repo_->path() + "/run/log");

    // The supervisor, as the run starts it.
    ProcessOptions o;
    o.setEnv["HOME"] = home_;
    o.unsetEnv.push_back("SUDO_USER");
    o.workDir = home_;
    o.logPath = repo_->path() + "/run/log/watchdog.out";
    Process supervisor({gw_ + "/bins/watchdog-qelo"}, o);
    WriteFile(State("watchdog.pid"), std::to_string(supervisor.pid()) + "\n");
    ASSERT_TRUE(WaitFor([] { return PortAcceptsConnections(19739) && PortAcceptsConnections(19737); }, 20s))
        << ReadFileOr(o.logPath);

    // PostgreSQL from a copy of its programs put in their place.
    const std::string pgbin = PostgresServer::BinDir();
    TempDir pgcopy("qelotest-pgbin");
    RunOk({"/bin/cp", "-a", pgbin, pgcopy.path() + "/"});
    ASSERT_EQ(mount((pgcopy.path() + "/bin").c_str(), pgbin.c_str(), nullptr, MS_BIND, nullptr), 0)
        << strerror(errno);
    PostgresServer pg;
    pg.start();
    WriteFile(State("postgres.pid"), std::to_string(pg.pid()) + "\n");

    // A log reader, as the run starts it, from a cat of our own.
    RunOk({"/bin/cp", "-p", "/bin/cat", tools_->path() + "/cat"});
    Process reader({"/bin/sh", "-c",
                    "exec " + tools_->path() + "/cat <>/tmp/watchdog-qelo.fifo >>" + repo_->path() +
                        "/run/log/watchdog-qelo.log"});
    ASSERT_TRUE(WaitFor([&] {
        ProcessInfo info;
        return ProcessTable::Read(reader.pid(), info) && !info.argv.empty() && info.argv[0] != "/bin/sh";
    }, 5s));
    WriteFile(State("readers"), std::to_string(reader.pid()) + "\n");

    // Their files replaced while they run.
    RunOk({"/bin/sh", QELO_INSTALL_HOME, QELO_BIN_DIR, home_});
    Replace(pgbin + "/postgres");
    Replace(tools_->path() + "/cat");
    for (pid_t p : {supervisor.pid(), pg.pid(), reader.pid()}) {
        char buf[4096];
        std::string link = "/proc/" + std::to_string(p) + "/exe";
        ssize_t n = readlink(link.c_str(), buf, sizeof(buf) - 1);
        ASSERT_GT(n, 0);
        EXPECT_NE(std::string(buf, static_cast<size_t>(n)).find(" (deleted)"), std::string::npos);
    }

    Process stop = Script({"stop"});
    auto st = stop.wait(180s);
    ASSERT_TRUE(st.has_value()) << stop.log();
    EXPECT_EQ(*st, 0) << stop.log();
    const std::string out = stop.log();
    EXPECT_NE(out.find("stopping the supervisor (pid " + std::to_string(supervisor.pid()) + ") with"),
              std::string::npos)
        << out;
    auto sst = supervisor.wait(10s);
    ASSERT_TRUE(sst.has_value());
    EXPECT_EQ(*sst, 0) << "the supervisor ended by its full stop, not by a signal";
    EXPECT_NE(out.find("stopping PostgreSQL (pid " + std::to_string(pg.pid()) + ")"), std::string::npos) << out;
    EXPECT_TRUE(WaitFor([&] { return Ended(pg.pid()); }, 10s));
    EXPECT_TRUE(WaitFor([&] { return !reader.alive(); }, 10s)) << "the log reader was left running";
    EXPECT_NE(out.find("stopped; nothing of this run is left running"), std::string::npos) << out;
    EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
    EXPECT_TRUE(ProcessesMentioning(gw_ + "/bins/").empty());
}

// `scripts/run --three` interrupted while it starts its first machine, by
// Ctrl-C or by giving up on it: the machine's start (unshare) is held here
// until the script has ended, and the stop must not leave it to go on and
// bring the machine up behind the script.
TEST_F(RunScript, ThreeMachineStartCutShortLeavesNoMachineRunning)
{
    // A machine that only waits: what is left of it shows as this sleep.
    repo_->write("tests/support/gateway-node.sh", "exec sleep 600\n", 0755);
    const std::string release = tools_->path() + "/unshare-may-go-on";
    const std::string stub = tools_->path() + "/unshare";
    tools_->write("unshare", "#!/bin/sh\nwhile [ ! -e " + release + " ]; do sleep 0.1; done\nexec /usr/bin/unshare \"$@\"\n",
                  0755);
    const std::string launcherFile = repo_->path() + "/run/three/state/zeph.launcher";
    struct Case {
        const char* what;
        bool interrupt;
    };
    const Case cases[] = {{"Ctrl-C while the machine starts", true},
                          {"the machine takes longer than the script waits", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(release.c_str());
        Process run = Script({"--three"});
        // The start has begun: its process is recorded, and it is the held unshare.
        pid_t launcher = -1;
        ASSERT_TRUE(WaitFor([&] {
            const std::string text = ReadFileOr(launcherFile);
            if (text.find('\n') == std::string::npos)
                return false;
            launcher = std::stoi(text);
            ProcessInfo info;
            return ProcessTable::Read(launcher, info) && !info.Gone() &&
                   std::find(info.argv.begin(), info.argv.end(), stub) != info.argv.end();
        }, 60s))
            << run.log();
        if (c.interrupt) {
            ASSERT_TRUE(run.signal(SIGINT));
        }
        auto st = run.wait(60s);
        ASSERT_TRUE(st.has_value()) << run.log();
        EXPECT_NE(*st, 0);
        const std::string out = run.log();
        EXPECT_NE(out.find("nothing of the three-machine run is left running"), std::string::npos) << out;
        EXPECT_TRUE(WaitFor([&] { return Ended(launcher); }, 10s)) << "the held start outlived the script\n" << out;
        // Let a start left behind go on: it would bring the machine up now.
        WriteFile(release, "");
        std::this_thread::sleep_for(2s);
        std::vector<pid_t> left = ProcessesMentioning("qelo-zeph");
        for (pid_t p : PidsOf({"sleep", "600"}))
            left.push_back(p);
        EXPECT_TRUE(left.empty()) << "still running: " << left.size() << " process(es) of the machine\n" << out;
        // Left by a failed case (ours, in this sandbox): the next case must
        // not find this machine instead of its own.
        for (pid_t p : left)
            kill(p, SIGKILL);
        if (!Ended(launcher))
            kill(launcher, SIGKILL);
    }
}

}  // namespace
