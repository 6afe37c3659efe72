/*
 * Tests for the test-support helpers: TempDir's location, modes, removal and moves; FreePort;
 * Process's exit codes, environment, log, user switch, stopping and reaping; and WaitFor's timing.
 * Several tests set the umask to 077 so that any mode taken from the umask alone would show up,
 * and then set it back to 022. Process status is checked as the exit code, or 128 plus the signal
 * number.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "Process.h"
#include "TempDir.h"

using namespace qelotest;

namespace {

// Keeps the permission and special bits. lstat reports a link's own mode.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Sets an environment variable for the scope of one test.
struct ScopedEnv {
    std::string name;
    std::string old;
    bool had;
    // Records whether the variable was set before, so the destructor can unset it instead of
    // leaving it set to an empty string.
    ScopedEnv(const std::string& n, const std::string& v) : name(n) {
        const char* o = std::getenv(n.c_str());
        had = o != nullptr;
        if (had) old = o;
        ::setenv(n.c_str(), v.c_str(), 1);
    }
    ~ScopedEnv() {
        if (had)
            ::setenv(name.c_str(), old.c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
};

}  // namespace

// TMPDIR points into another TempDir so the new folders' location can be checked. Under umask 077
// a folder made by mkdtemp alone would stay 0700.
TEST(TempDir, FreshFolderUnderTmpdirWithMode0755) {
    TempDir base;
    ScopedEnv env("TMPDIR", base.path());
    ::umask(077);  // must not narrow the folder's mode
    TempDir a("x"), b("x");
    ::umask(022);
    // rfind(prefix, 0) == 0 checks that the path starts with the prefix.
    EXPECT_EQ(a.path().rfind(base.path() + "/x.", 0), 0u) << a.path();
    EXPECT_NE(a.path(), b.path());
    EXPECT_EQ(ModeOf(a.path()), 0755u);
}

TEST(TempDir, WriteCreatesParentsAndReadsBackBytes) {
    TempDir d;
    // The length is given explicitly so the embedded NUL counts: 5 + 1 + 6 + 1 = 13 bytes.
    const std::string content("line\n\0binary\xff", 13);
    ::umask(077);
    std::string p = d.write("a/b/c.bin", content);
    std::string q = d.write("secret", "k", 0600);
    ::umask(022);
    EXPECT_EQ(p, d.path() + "/a/b/c.bin");
    EXPECT_EQ(d.read("a/b/c.bin"), content);
    EXPECT_EQ(ReadFile(p), content);
    // A plain open under umask 077 would give 0600. 0644 shows that fchmod applied the requested
    // mode.
    EXPECT_EQ(ModeOf(p), 0644u);
    EXPECT_EQ(ModeOf(d.path() + "/a/b"), 0755u);
    EXPECT_EQ(ModeOf(q), 0600u);
    d.write("a/b/c.bin", "short");  // truncates
    EXPECT_EQ(d.read("a/b/c.bin"), "short");
    EXPECT_THROW(d.read("missing"), std::runtime_error);
}

// The links inside point outside the folder. After it is removed, the outside file must still be
// there.
TEST(TempDir, RemovalIsRecursiveAndNeverFollowsSymlinks) {
    TempDir outside;
    std::string keep = outside.write("keep/file", "stays");
    std::string path;
    {
        TempDir d;
        path = d.path();
        d.write("deep/er/f", "x");
        d.write("locked/f", "x");
        ::chmod(d.file("locked").c_str(), 0500);
        ASSERT_EQ(::symlink(outside.file("keep").c_str(), d.file("link").c_str()), 0);
        ASSERT_EQ(::symlink(keep.c_str(), d.file("deep/filelink").c_str()), 0);
    }
    EXPECT_FALSE(PathExists(path));
    EXPECT_EQ(ReadFile(keep), "stays");
}

TEST(TempDir, MovedFromObjectRemovesNothing) {
    TempDir a;
    std::string path = a.path();
    TempDir b(std::move(a));
    { TempDir gone(std::move(b)); EXPECT_TRUE(PathExists(path)); }
    EXPECT_FALSE(PathExists(path));
}

TEST(FreePort, IsBindableOnLoopback) {
    int port = FreePort();
    ASSERT_GT(port, 0);
    ASSERT_LT(port, 65536);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
}

struct ExitCase {
    std::vector<std::string> argv;
    int status;
    bool bySignal;
};

// A signal death is reported as 128 + the signal number. A pid of -1 after wait shows the child
// was reaped.
TEST(Process, ReportsExitCodesAndSignals) {
    const std::vector<ExitCase> cases = {
        {{"true"}, 0, false},
        {{"false"}, 1, false},
        {{"sh", "-c", "exit 7"}, 7, false},
        {{"sh", "-c", "kill -KILL $$"}, 128 + SIGKILL, true},
        {{"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM, true},
    };
    for (const auto& c : cases) {
        Process p(c.argv);
        EXPECT_EQ(p.wait(10s), c.status) << c.argv.back();
        EXPECT_EQ(p.exitStatus(), c.status);
        EXPECT_EQ(p.killedBySignal(), c.bySignal) << c.argv.back();
        EXPECT_EQ(p.pid(), -1);
    }
}

// Covers three kinds of failure: a missing path, a name not found on PATH, and a file without the
// execute bit.
TEST(Process, ThrowsWhenProgramCannotRun) {
    EXPECT_THROW(Process({"/nonexistent/qelo-prog"}), std::runtime_error);
    EXPECT_THROW(Process({"qelo-no-such-program-on-path"}), std::runtime_error);
    TempDir d;
    d.write("noexec", "#!/bin/sh\n", 0644);
    EXPECT_THROW(Process({d.file("noexec")}), std::runtime_error);
}

TEST(Process, EnvironmentAdditionsAndRemovals) {
    ScopedEnv drop("QELOTEST_TO_REMOVE", "present");
    ScopedEnv keep("QELOTEST_TO_KEEP", "kept");
    ProcessOptions o;
    // The space and quotes check that the value reaches the child literally. The leading "\n" in
    // the search checks that the name starts a line.
    o.setEnv["QELOTEST_ADDED"] = "a b'c\"d";
    o.unsetEnv = {"QELOTEST_TO_REMOVE"};
    Process p({"env"}, o);
    ASSERT_EQ(p.wait(10s), 0);
    std::string out = p.log();
    EXPECT_NE(out.find("\nQELOTEST_ADDED=a b'c\"d\n"), std::string::npos) << out;
    EXPECT_NE(out.find("QELOTEST_TO_KEEP=kept"), std::string::npos);
    EXPECT_EQ(out.find("QELOTEST_TO_REMOVE"), std::string::npos);
}

TEST(Process, LogCollectsStdoutAndStderrAndAppends) {
    TempDir d;
    ProcessOptions o;
    o.logPath = d.file("run.log");
    // Both runs share one log path. The second appends, and stderr lands in order after stdout.
    Process({"sh", "-c", "echo out; echo err >&2"}, o).wait(10s);
    Process({"sh", "-c", "echo again"}, o).wait(10s);
    EXPECT_EQ(d.read("run.log"), "out\nerr\nagain\n");
}

TEST(Process, RunsAsOtherUserInWorkDir) {
    // Only root can switch to another user.
    if (::getuid() != 0) GTEST_SKIP() << "needs root";
    TempDir d;
    ProcessOptions o;
    o.user = "nobody";
    o.workDir = d.path();
    Process p({"sh", "-c", "id -un; id -u; pwd"}, o);
    ASSERT_EQ(p.wait(10s), 0);
    EXPECT_EQ(p.log(), "nobody\n" + std::to_string(::getpwnam("nobody")->pw_uid) + "\n" + d.path() + "\n");
}

TEST(Process, StopIsPoliteFirstAndForcefulAfterGrace) {
    Process polite({"sleep", "30"});
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(polite.stop(), 128 + SIGTERM);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

    // TERM is ignored once the trap is installed. Waiting for "ready" makes sure that happens
    // before stop, which then must wait the full 300 ms grace before sending SIGKILL.
    Process stubborn({"sh", "-c", "trap '' TERM; echo ready; while :; do sleep 0.05; done"});
    ASSERT_TRUE(WaitFor([&] { return stubborn.log() == "ready\n"; }, 5s));
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(stubborn.stop(300ms), 128 + SIGKILL);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
    EXPECT_FALSE(stubborn.alive());
}

// A missing /proc entry shows the zombie was reaped, and signal() then returns false instead of
// signalling the pid.
TEST(Process, ExitedChildIsNotAliveAndNeverSignalledAgain) {
    Process p({"true"});
    pid_t pid = p.pid();
    ASSERT_GT(pid, 0);
    // Without reaping it would linger as a zombie, which must not count as alive.
    EXPECT_TRUE(WaitFor([&] { return !p.alive(); }, 5s));
    EXPECT_FALSE(PathExists("/proc/" + std::to_string(pid)));
    EXPECT_FALSE(p.signal(SIGTERM));
    EXPECT_EQ(p.stop(), 0);
}

TEST(Process, WaitTimesOutAndKill9Reaps) {
    Process p({"sleep", "30"});
    // On timeout wait returns nullopt and leaves the child running.
    EXPECT_EQ(p.wait(100ms), std::nullopt);
    EXPECT_TRUE(p.alive());
    p.kill9();
    EXPECT_FALSE(p.alive());
    EXPECT_EQ(p.exitStatus(), 128 + SIGKILL);
}

TEST(Process, DestructorStopsChild) {
    pid_t pid;
    {
        Process p({"sleep", "30"});
        pid = p.pid();
        ASSERT_TRUE(PathExists("/proc/" + std::to_string(pid)));
    }
    EXPECT_FALSE(PathExists("/proc/" + std::to_string(pid)));
}

// The Process is created on a thread that ends at once, then moved into p. With dieWithParent the
// child gets SIGKILL when that thread ends; without it, the child keeps running.
TEST(Process, DiesWithStartingThreadOnlyWhenAsked) {
    for (bool die : {true, false}) {
        Process p;
        std::thread([&] {
            ProcessOptions o;
            o.dieWithParent = die;
            p = Process({"sleep", "30"}, o);
        }).join();
        if (die) {
            EXPECT_EQ(p.wait(5s), 128 + SIGKILL);
        } else {
            EXPECT_EQ(p.wait(300ms), std::nullopt);
            EXPECT_TRUE(p.alive());
        }
    }
}

TEST(WaitFor, ReturnsWhenConditionHoldsOrAfterTimeout) {
    auto t0 = std::chrono::steady_clock::now();
    int calls = 0;
    // The condition is polled every 10 ms: true on the third call, well before the timeout. An
    // always-false condition returns false after at least the timeout.
    EXPECT_TRUE(WaitFor([&] { return ++calls == 3; }, 5s, 10ms));
    EXPECT_EQ(calls, 3);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);

    t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(WaitFor([] { return false; }, 150ms, 10ms));
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 1s);
}
