// Runs inside qelo-sandbox (registered with qelo_add_sandbox_test).

#include <dirent.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "RedisServer.h"
#include "Sandbox.h"

using namespace qelotest;

namespace {

std::vector<int> VisiblePids() {
    std::vector<int> pids;
    DIR* d = ::opendir("/proc");
    while (dirent* e = ::readdir(d))
        if (std::isdigit(static_cast<unsigned char>(e->d_name[0]))) pids.push_back(std::atoi(e->d_name));
    ::closedir(d);
    return pids;
}

char ProcState(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    std::getline(in, s);
    auto paren = s.rfind(')');
    return paren == std::string::npos || paren + 2 >= s.size() ? '\0' : s[paren + 2];
}

}  // namespace

TEST(Sandbox, EnvironmentIsPrivate) {
    QELO_REQUIRE_SANDBOX();
    std::string home = SandboxHome();
    EXPECT_EQ(home.rfind("/tmp/home.", 0), 0u) << home;
    struct stat st {};
    ASSERT_EQ(::stat(home.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(std::getenv("SUDO_USER"), nullptr);
    EXPECT_STREQ(std::getenv("TMPDIR"), "/tmp");

    struct statfs fs {};
    ASSERT_EQ(::statfs("/tmp", &fs), 0);
    EXPECT_EQ(fs.f_type, static_cast<decltype(fs.f_type)>(TMPFS_MAGIC));
    // Fresh: nothing but the home folder, besides a checkout or build below the
    // host's /tmp, which is bound back in (another file system).
    struct stat tmpSt {};
    ASSERT_EQ(::stat("/tmp", &tmpSt), 0);
    DIR* d = ::opendir("/tmp");
    int entries = 0;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        struct stat est {};
        std::string p = std::string("/tmp/") + e->d_name;
        if (::stat(p.c_str(), &est) == 0 && est.st_dev != tmpSt.st_dev) continue;
        ++entries;
    }
    ::closedir(d);
    EXPECT_EQ(entries, 1);

    // Own pid namespace with a fresh /proc: PID 1 is the sandbox, few processes.
    EXPECT_EQ(ReadFile("/proc/1/comm"), "qelo-sandbox\n");
    EXPECT_LT(VisiblePids().size(), 10u);
    // Own network namespace: loopback only, and up.
    std::string dev = ReadFile("/proc/net/dev");
    EXPECT_NE(dev.find("lo:"), std::string::npos);
    EXPECT_EQ(dev.find("eth"), std::string::npos) << dev;
    EXPECT_EQ(ReadFile("/proc/net/tcp").find("\n"), ReadFile("/proc/net/tcp").rfind("\n"))
        << "a fresh network namespace has no TCP sockets";
}

TEST(Sandbox, HoldsTheFixedRedisPort) {
    QELO_REQUIRE_SANDBOX();
    RedisServer r;
    r.start(19737);  // also checks the listener is our own child
    EXPECT_EQ(r.CommandString({"PING"}), "PONG");
    std::cout << "holding 19737" << std::endl;
    // The launcher test sets this to overlap two sandboxes on the same port.
    if (const char* hold = std::getenv("QELO_SELFTEST_HOLD_MS")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(hold)));
        EXPECT_EQ(r.CommandString({"PING"}), "PONG");
    }
}

TEST(Sandbox, OrphanedZombiesAreReaped) {
    QELO_REQUIRE_SANDBOX();
    // sh exits at once; its background sleep is orphaned to PID 1 and exits later.
    Process p({"sh", "-c", "sleep 0.5 & echo $!"});
    ASSERT_EQ(p.wait(5s), 0);
    int orphan = std::atoi(p.log().c_str());
    ASSERT_GT(orphan, 1);
    char state = ProcState(orphan);
    EXPECT_TRUE(state == 'S' || state == 'R') << "orphan state " << state;
    EXPECT_TRUE(WaitFor([&] { return !PathExists("/proc/" + std::to_string(orphan)); }, 10s))
        << "orphan left as state " << ProcState(orphan);
}
