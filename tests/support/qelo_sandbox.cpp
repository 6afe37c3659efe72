// qelo-sandbox <command> [args...]
//
// Runs the command in fresh pid, mount, network and IPC namespaces: loopback
// up, private tmpfs on /tmp, a new 0755 $HOME inside it, QELO_SANDBOX=1. Its
// own PID 1 reaps orphans (programs start each other in the background, and
// an unreaped zombie looks alive to killall/pidof) and kills whatever is left
// once the command ends. Exits with the command's status.
//
// Without namespaces it says so and runs the command on the host with
// QELO_SANDBOX_UNAVAILABLE=1, so that whole-program tests skip themselves.

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <climits>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t g_child = 0;

int StatusToCode(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return 1;
}

[[noreturn]] void RunOnHost(char** cmd, const std::string& reason) {
    std::fprintf(stderr, "qelo-sandbox: sandbox unavailable: %s; whole-program tests skipped\n", reason.c_str());
    ::setenv("QELO_SANDBOX_UNAVAILABLE", "1", 1);
    ::unsetenv("QELO_SANDBOX");
    ::execvp(cmd[0], cmd);
    std::fprintf(stderr, "qelo-sandbox: cannot run %s: %s\n", cmd[0], std::strerror(errno));
    std::exit(127);
}

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// First component below /tmp of a path, or "" when it is not below /tmp.
std::string TmpEntryOf(const std::string& path) {
    char real[PATH_MAX];
    std::string p = ::realpath(path.c_str(), real) ? std::string(real) : path;
    const std::string prefix = "/tmp/";
    if (p.compare(0, prefix.size(), prefix) != 0) return "";
    std::string rest = p.substr(prefix.size());
    std::string name = rest.substr(0, rest.find('/'));
    if (name.empty() || name == "." || name == "..") return "";
    return name;
}

// The entries of the host's /tmp the command needs: its working folder, the
// command itself, and the source and build trees it was built from.
std::vector<std::string> KeptTmpEntries(char** cmd) {
    std::vector<std::string> paths;
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof(cwd))) paths.push_back(cwd);
    if (cmd[0] && std::strchr(cmd[0], '/')) paths.push_back(cmd[0]);
#ifdef QELO_SOURCE_DIR
    paths.push_back(QELO_SOURCE_DIR);
#endif
#ifdef QELO_BINARY_DIR
    paths.push_back(QELO_BINARY_DIR);
#endif
    std::vector<std::string> names;
    for (const std::string& p : paths) {
        std::string n = TmpEntryOf(p);
        if (!n.empty() && std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    }
    return names;
}

// Returns "" on success, else what failed.
std::string SetUpNamespaces(char** cmd) {
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Errno("make / private");
    // A /proc of this pid namespace: ps, killall and pidof must see only the sandbox.
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) return Errno("mount /proc");
    // The checkout, the build and the command may live below /tmp (a CI clone
    // often does): keep a handle on the old /tmp and bind those entries back
    // into the fresh one, so only they are shared.
    std::vector<std::string> keep = KeptTmpEntries(cmd);
    int oldTmp = ::open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (oldTmp < 0) return Errno("open /tmp");
    if (::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) return Errno("mount /tmp");
    for (const std::string& name : keep) {
        // The entry itself, never a symbolic link put in its place since it was resolved.
        int entry = ::openat(oldTmp, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (entry < 0) continue;
        std::string from = "/proc/self/fd/" + std::to_string(entry);
        std::string to = "/tmp/" + name;
        struct stat st;
        std::string err;
        if (::fstat(entry, &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
            ::close(entry);
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (::mkdir(to.c_str(), 0755) != 0 && errno != EEXIST) err = Errno("mkdir kept /tmp entry");
        } else {
            int fd = ::open(to.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (fd < 0)
                err = Errno("create kept /tmp entry");
            else
                ::close(fd);
        }
        if (err.empty() && ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            err = Errno("bind kept /tmp entry");
        ::close(entry);
        if (!err.empty()) return err;
    }
    ::close(oldTmp);
    // Ptys numbered apart from the host's and other sandboxes': a pty number
    // freed in one test is never handed to another's line, so a link under
    // the shared /dev that outlives its pty cannot reach another test's line.
    if (::mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620") != 0)
        return Errno("mount /dev/pts");
    if (::mount("/dev/pts/ptmx", "/dev/ptmx", nullptr, MS_BIND, nullptr) != 0) return Errno("bind /dev/ptmx");
    // The working folder was entered through the old /tmp: enter it again
    // through the new tree, so relative paths never reach the host's /tmp.
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof(cwd)) && ::chdir(cwd) != 0) {
        // Stays where it was: the same folder, through the old tree.
    }

    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return Errno("socket");
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
        ::close(s);
        return Errno("get lo flags");
    }
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) {
        ::close(s);
        return Errno("bring lo up");
    }
    ::close(s);

    char home[] = "/tmp/home.XXXXXX";
    if (!::mkdtemp(home)) return Errno("create HOME");
    if (::chmod(home, 0755) != 0) return Errno("chmod HOME");
    ::setenv("HOME", home, 1);
    ::setenv("TMPDIR", "/tmp", 1);
    ::setenv("QELO_SANDBOX", "1", 1);
    ::unsetenv("QELO_SANDBOX_UNAVAILABLE");
    for (const char* v : {"SUDO_USER", "SUDO_UID", "SUDO_GID", "SUDO_COMMAND"}) ::unsetenv(v);
    return "";
}

// PID 1 of the new pid namespace.
[[noreturn]] void RunInit(char** cmd, int report) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // the namespace dies with the outer process
    ::prctl(PR_SET_NAME, "qelo-sandbox");
    ::signal(SIGPIPE, SIG_IGN);

    std::string err = SetUpNamespaces(cmd);
    std::string msg = err.empty() ? "OK" : err;
    // Also tells whether the outer process is still there: EPIPE if not.
    if (::write(report, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size()) || !err.empty()) std::_Exit(125);
    ::close(report);

    sigset_t handled;
    sigemptyset(&handled);
    for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) sigaddset(&handled, s);
    sigset_t old;
    ::sigprocmask(SIG_BLOCK, &handled, &old);

    pid_t cmdPid = ::fork();
    if (cmdPid < 0) {
        std::perror("qelo-sandbox: fork");
        std::_Exit(125);
    }
    if (cmdPid == 0) {
        ::sigprocmask(SIG_SETMASK, &old, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::prctl(PR_SET_PDEATHSIG, 0);
        ::execvp(cmd[0], cmd);
        std::fprintf(stderr, "qelo-sandbox: cannot run %s: %s\n", cmd[0], std::strerror(errno));
        std::_Exit(127);
    }

    int code = 1;
    for (;;) {
        siginfo_t info{};
        int sig = ::sigwaitinfo(&handled, &info);
        if (sig < 0) continue;
        if (sig != SIGCHLD) {
            ::kill(cmdPid, sig);  // pass termination requests on to the command
            continue;
        }
        bool done = false;
        int raw = 0;
        pid_t p;
        while ((p = ::waitpid(-1, &raw, WNOHANG)) > 0) {
            if (p == cmdPid) {
                code = StatusToCode(raw);
                done = true;
            }
        }
        if (done) break;
    }
    // Everything else in the namespace goes too (kill(-1) from PID 1 spares only itself).
    ::kill(-1, SIGKILL);
    while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    std::fflush(nullptr);
    std::_Exit(code);
}

void Forward(int sig) {
    if (g_child > 0) ::kill(g_child, sig);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: qelo-sandbox <command> [args...]\n");
        return 2;
    }
    char** cmd = argv + 1;

    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) RunOnHost(cmd, Errno("pipe"));
    std::fflush(nullptr);
    // Raw clone: the child starts directly in the new namespaces while this
    // process stays on the host, so a failure here can still fall back.
    long r = ::syscall(SYS_clone, CLONE_NEWPID | CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWIPC | SIGCHLD, nullptr,
                       nullptr, nullptr, nullptr);
    if (r < 0) {
        std::string why = Errno("cannot create namespaces");
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        RunOnHost(cmd, why);
    }
    if (r == 0) {
        ::close(pipefd[0]);
        RunInit(cmd, pipefd[1]);
    }
    pid_t child = static_cast<pid_t>(r);
    ::close(pipefd[1]);

    std::string msg;
    char buf[512];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        msg.append(buf, static_cast<size_t>(n));
    }
    ::close(pipefd[0]);
    if (msg != "OK") {
        ::waitpid(child, nullptr, 0);
        RunOnHost(cmd, msg.empty() ? "sandbox setup died" : msg);
    }

    g_child = child;
    struct sigaction sa {};
    sa.sa_handler = Forward;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::sigaction(s, &sa, nullptr);

    int raw = 0;
    for (;;) {
        pid_t p = ::waitpid(child, &raw, 0);
        if (p == child) break;
        if (p < 0 && errno != EINTR) return 125;
    }
    return StatusToCode(raw);
}
