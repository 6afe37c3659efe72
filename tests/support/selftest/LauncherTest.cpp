// Drives qelo-sandbox from the host.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include <gtest/gtest.h>

#include "Process.h"
#include "Sandbox.h"

using namespace qelotest;

namespace {

// Prepends the launcher's path so the given command becomes its argument list; argv is taken by
// value, so the caller's vector is left untouched.
std::vector<std::string> InSandbox(std::vector<std::string> argv) {
    argv.insert(argv.begin(), SandboxProgram());
    return argv;
}

// Runs a trivial command under the launcher and reads the lack of "sandbox unavailable" in its
// output as proof that namespaces can be made here; every test using the macro below pays for this
// one extra launch.
bool SandboxWorksHere() {
    Process p(InSandbox({"true"}));
    p.wait(30s);
    return p.log().find("sandbox unavailable") == std::string::npos;
}

// The do/while(0) lets the macro stand as one statement; GTEST_SKIP returns from the current
// function, so it must sit directly in a TEST body and not in a helper.
#define REQUIRE_NAMESPACES()                                                     \
    do {                                                                         \
        if (!SandboxWorksHere()) GTEST_SKIP() << "no namespaces on this machine"; \
    } while (0)

// Two random_device draws, joined as decimal text, give a marker that another run's processes or
// files are unlikely to share.
std::string Unique() {
    std::random_device rd;
    return std::to_string(rd()) + std::to_string(rd());
}

// True if a process on the host has exactly this argv.
bool HostHasProcess(const std::vector<std::string>& argv) {
    // /proc/<pid>/cmdline ends every argument with a NUL, so want copies that layout: {"sleep",
    // "300.5"} becomes "sleep\0300.5\0".
    std::string want;
    for (const auto& a : argv) want += a + std::string("\0", 1);
    DIR* d = ::opendir("/proc");
    bool found = false;
    while (dirent* e = ::readdir(d)) {
        // Only numeric entries are processes; one can exit between readdir and the read of its
        // cmdline, so that read's exception is ignored.
        if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
        try {
            if (ReadFile(std::string("/proc/") + e->d_name + "/cmdline") == want) found = true;
        } catch (...) {
        }
    }
    ::closedir(d);
    return found;
}

}  // namespace

struct StatusCase {
    std::vector<std::string> cmd;
    int status;
};

// The launcher must report statuses the way a shell does: the plain exit code, 128 plus the signal
// for a killed command, and 127 for a program that cannot be found.
TEST(Launcher, PassesTheCommandsExitStatusThrough) {
    REQUIRE_NAMESPACES();
    const std::vector<StatusCase> cases = {
        {{"true"}, 0},
        {{"false"}, 1},
        {{"sh", "-c", "exit 7"}, 7},
        {{"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
        {{"qelo-no-such-program"}, 127},
    };
    for (const auto& c : cases) {
        Process p(InSandbox(c.cmd));
        EXPECT_EQ(p.wait(30s), c.status) << c.cmd.back() << "\n" << p.log();
    }
}

TEST(Launcher, KillsWhatTheCommandLeavesBehind) {
    REQUIRE_NAMESPACES();
    // "300." followed by digits is still a valid sleep duration, so the sleep lasts about 300 s
    // and its exact argv can be looked for on the host.
    std::string marker = "300." + Unique();  // a sleep duration no one else uses
    auto t0 = std::chrono::steady_clock::now();
    // The trailing "sh" fills $0 and marker becomes $1; the shell backgrounds the sleep, echoes
    // and exits at once.
    Process p(InSandbox({"sh", "-c", "sleep \"$1\" & echo started", "sh", marker}));
    ASSERT_EQ(p.wait(30s), 0) << p.log();
    // Returning well before the sleep's length shows that the launcher ended with the command and
    // did not wait for its leftover child.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "waited for the background sleep";
    EXPECT_EQ(p.log(), "started\n");
    EXPECT_FALSE(HostHasProcess({"sleep", marker}));
}

// ctest ends a test that runs too long by signalling qelo-sandbox; nothing may survive it.
TEST(Launcher, SignalledLauncherTakesTheSandboxDown) {
    REQUIRE_NAMESPACES();
    for (int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(sig);
        std::string marker = "300." + Unique();
        Process p(InSandbox({"sleep", marker}));
        // Waits until the sleep is visible from the host before signalling; otherwise the later
        // absence check could pass just because it never started.
        ASSERT_TRUE(WaitFor([&] { return HostHasProcess({"sleep", marker}); }, 10s));
        EXPECT_EQ(p.stop(10s, sig), 128 + sig);
        EXPECT_TRUE(WaitFor([&] { return !HostHasProcess({"sleep", marker}); }, 5s));
    }
}

TEST(Launcher, TmpAndHomeStayInsideTheSandbox) {
    REQUIRE_NAMESPACES();
    std::string name = "qelotest-private-" + Unique();
    // HOME is echoed so the host side learns which path to check; neither the /tmp file nor the
    // file touched in HOME may exist on the host afterwards.
    Process p(InSandbox({"sh", "-c", "echo x > \"/tmp/$1\" && echo \"$HOME\" && touch \"$HOME/$1\"", "sh", name}));
    ASSERT_EQ(p.wait(30s), 0) << p.log();
    std::string home = p.log().substr(0, p.log().find('\n'));
    EXPECT_EQ(home.rfind("/tmp/home.", 0), 0u) << home;
    EXPECT_FALSE(PathExists("/tmp/" + name));
    EXPECT_FALSE(PathExists(home + "/" + name));
}

TEST(Launcher, TwoSandboxesHoldTheSameFixedPortAtOnce) {
    REQUIRE_NAMESPACES();
    // Hold 19737 on the host too where it is free; the sandboxes must not see it.
    int host = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(19737);
    // Binding fails when another process already holds the port; hostHolds is then false and the
    // host-side check at the end is skipped.
    bool hostHolds = ::bind(host, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(host, 1) == 0;

    ProcessOptions o;
    // Makes the inner test keep the port for 3 s after reporting, so that the two sandboxes
    // overlap.
    o.setEnv["QELO_SELFTEST_HOLD_MS"] = "3000";
    std::vector<std::string> argv = InSandbox({SANDBOX_INSIDE_TEST, "--gtest_filter=Sandbox.HoldsTheFixedRedisPort"});
    Process first(argv, o), second(argv, o);
    auto holding = [](Process& p) { return p.log().find("holding 19737") != std::string::npos; };
    // Both sandboxes must report holding 19737 at the same time, which two listeners on one fixed
    // loopback port can only do in separate network namespaces.
    ASSERT_TRUE(WaitFor([&] { return holding(first) && holding(second); }, 60s))
        << first.log() << "\n----\n" << second.log();
    EXPECT_TRUE(first.alive());
    EXPECT_TRUE(second.alive());
    EXPECT_EQ(first.wait(60s), 0) << first.log();
    EXPECT_EQ(second.wait(60s), 0) << second.log();
    // A skipped inner test would also exit 0, so its log is searched for the skip marker.
    EXPECT_EQ(first.log().find("[  SKIPPED ]"), std::string::npos) << first.log();
    if (hostHolds) {
        EXPECT_TRUE(PortAcceptsConnections(19737));
    }
    ::close(host);
}

struct SkipCase {
    const char* name;
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
    const char* message;
};

// Whole-program tests must never run on the host: without the sandbox they skip.
TEST(Launcher, WholeProgramTestsSkipOutsideTheSandbox) {
    const std::string filter = "--gtest_filter=Sandbox.EnvironmentIsPrivate";
    std::vector<SkipCase> cases = {
        {"run directly", {SANDBOX_INSIDE_TEST, filter}, {}, "not inside qelo-sandbox"},
        {"QELO_SANDBOX=1 faked", {SANDBOX_INSIDE_TEST, filter}, {{"QELO_SANDBOX", "1"}}, "not qelo-sandbox's pid namespace"},
    };
    // An unprivileged user cannot create namespaces: qelo-sandbox falls back and says so.
    if (::getuid() == 0 && ::access(SandboxProgram().c_str(), X_OK) == 0)
        cases.push_back({"no privileges",
                         {"/usr/sbin/runuser", "-u", "nobody", "--", SandboxProgram(), SANDBOX_INSIDE_TEST, filter},
                         {},
                         "sandbox unavailable"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessOptions o;
        o.setEnv = c.env;
        // Both sandbox markers are removed from the inherited environment, so only c.env decides
        // what the inner test sees.
        o.unsetEnv = {"QELO_SANDBOX", "QELO_SANDBOX_UNAVAILABLE"};
        Process p(c.argv, o);
        auto st = p.wait(60s);
        std::string log = p.log();
        // When the nobody user cannot reach the build folder, the run fails with "Permission
        // denied" before the launcher reports anything; that case is passed over instead of
        // failed.
        if (std::string(c.name) == "no privileges" && log.find("Permission denied") != std::string::npos &&
            log.find("sandbox unavailable") == std::string::npos)
            continue;  // nobody cannot reach the build folder here
        EXPECT_EQ(st, 0) << log;
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        // Every case must end with the one test skipped, and with the reason given in c.message.
        EXPECT_NE(log.find("[  SKIPPED ] 1 test"), std::string::npos) << log;
    }
}
