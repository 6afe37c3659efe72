/*
 * Starts test child processes and tracks them until they exit. Output goes to a log file, and the
 * child can get its own environment, working directory, network namespace and user. A
 * close-on-exec pipe reports exec failures to the constructor before it returns. Exit status is
 * collected with waitpid, and a reaped pid is never signalled again. Free functions poll
 * conditions, pick and probe loopback ports, and match listening sockets to processes through
 * /proc. StartServer and RestartServer run the start retry loops that the server wrappers share.
 */
#include "Process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qelotest {

namespace {

// Copies the parent environment into a sorted map. unsetEnv is applied before setEnv, so a key
// listed in both ends up set.
std::vector<std::string> BuildEnv(const ProcessOptions& o) {
    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        if (eq == std::string::npos) continue;
        env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& k : o.unsetEnv) env.erase(k);
    for (const auto& kv : o.setEnv) env[kv.first] = kv.second;
    std::vector<std::string> out;
    out.reserve(env.size());
    for (const auto& kv : env) out.push_back(kv.first + "=" + kv.second);
    return out;
}

// The pointers point into v's strings and stay valid only while v lives unchanged; the trailing
// null is what execve needs.
std::vector<char*> CPtrs(std::vector<std::string>& v) {
    std::vector<char*> out;
    out.reserve(v.size() + 1);
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Only async-signal-safe calls between fork and exec: the parent may have threads.
[[noreturn]] void ChildFail(int errfd, int err) {
    // The parent's read sees exactly sizeof(int) bytes only on this path; exit code 127 follows.
    ssize_t ignored = ::write(errfd, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
}

}  // namespace

Process::Process(std::vector<std::string> argv, ProcessOptions opts) : argv_(std::move(argv)) {
    if (argv_.empty()) throw std::runtime_error("Process: empty argv");

    logPath_ = opts.logPath;
    // Without logPath the log goes into a private temp dir, and logDir_ keeps that dir alive so
    // log() still works after exit.
    if (logPath_.empty()) {
        logDir_ = std::make_unique<TempDir>("qelotest-log");
        logPath_ = logDir_->file("output.log");
    }
    // O_APPEND keeps earlier output when a log path is reused. Every descriptor here is
    // close-on-exec, so only the ones dup'd onto 0–3 survive into the child.
    int logfd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (logfd < 0) throw std::runtime_error("Process: cannot open log " + logPath_ + ": " + std::strerror(errno));
    // If /dev/null cannot be opened, the child keeps the parent's standard input.
    int nullfd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int netfd = -1;
    if (!opts.netns.empty()) {
        netfd = ::open(opts.netns.c_str(), O_RDONLY | O_CLOEXEC);
        if (netfd < 0) {
            int e = errno;
            ::close(logfd);
            if (nullfd >= 0) ::close(nullfd);
            throw std::runtime_error("Process: cannot open " + opts.netns + ": " + std::strerror(e));
        }
    }

    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    bool switchUser = !opts.user.empty();
    // User, group and environment lookups happen before fork, because the child must not allocate
    // or call non-async-signal-safe functions.
    if (switchUser) {
        struct passwd* pw = ::getpwnam(opts.user.c_str());
        if (!pw) {
            ::close(logfd);
            ::close(nullfd);
            if (netfd >= 0) ::close(netfd);
            throw std::runtime_error("Process: no such user " + opts.user);
        }
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        int n = 64;
        groups.resize(static_cast<size_t>(n));
        // When 64 slots are too few, getgrouplist fails and sets n to the needed count, so the
        // second call gets a list of the right size.
        if (::getgrouplist(opts.user.c_str(), gid, groups.data(), &n) < 0) {
            groups.resize(static_cast<size_t>(n));
            ::getgrouplist(opts.user.c_str(), gid, groups.data(), &n);
        }
        groups.resize(static_cast<size_t>(n));
    }

    std::vector<std::string> envStrings = BuildEnv(opts);
    std::vector<char*> envp = CPtrs(envStrings);
    // CPtrs needs writable strings, so argv_ itself stays untouched.
    std::vector<std::string> argvCopy = argv_;
    std::vector<char*> argvp = CPtrs(argvCopy);
    // execvpe searches the PATH the child will have.
    std::string path;
    // The map has unique keys, so at most one PATH entry matches.
    for (const auto& kv : envStrings)
        if (kv.rfind("PATH=", 0) == 0) path = kv.substr(5);

    // After a successful exec the write end closes and the parent's read returns 0; a failure
    // writes errno instead.
    int errpipe[2];
    if (::pipe2(errpipe, O_CLOEXEC) != 0) {
        ::close(logfd);
        ::close(nullfd);
        if (netfd >= 0) ::close(netfd);
        throw std::runtime_error("Process: pipe failed");
    }
    // Recorded before fork so the child can tell whether its parent died before PR_SET_PDEATHSIG
    // was set.
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        int e = errno;
        ::close(logfd);
        ::close(nullfd);
        if (netfd >= 0) ::close(netfd);
        ::close(errpipe[0]);
        ::close(errpipe[1]);
        throw std::runtime_error(std::string("Process: fork failed: ") + std::strerror(e));
    }
    if (pid == 0) {
        int errfd = errpipe[1];
        // The child inherits the parent's mask and handlers; both are reset so signals behave
        // normally in the new program.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
        // Joining the namespace comes first, while the process still has the rights the parent
        // had.
        if (netfd >= 0 && ::setns(netfd, CLONE_NEWNET) != 0) ChildFail(errfd, errno);
        if (nullfd >= 0) ::dup2(nullfd, 0);
        ::dup2(logfd, 1);
        ::dup2(logfd, 2);
        // Keep the error pipe open (it is close-on-exec); close every other inherited descriptor.
        if (errfd > 3) {
            ::dup2(errfd, 3);
            errfd = 3;
            ::fcntl(3, F_SETFD, FD_CLOEXEC);
        }
        ::syscall(SYS_close_range, errfd + 1, ~0U, 0);
        if (!opts.workDir.empty() && ::chdir(opts.workDir.c_str()) != 0) ChildFail(errfd, errno);
        if (switchUser) {
            // Groups and gid go first, because once setuid drops the rights they could no longer
            // be changed.
            if (::setgroups(groups.size(), groups.data()) != 0) ChildFail(errfd, errno);
            if (::setgid(gid) != 0) ChildFail(errfd, errno);
            if (::setuid(uid) != 0) ChildFail(errfd, errno);
        }
        // After setuid, which clears it.
        if (opts.dieWithParent) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // If the parent already died before prctl, the death signal would never come, so the
            // child exits at once.
            if (::getppid() != parent) ::_exit(127);
        }
        const char* file = argvp[0];
        // A name containing a slash is run as given, with no PATH search.
        if (std::strchr(file, '/')) {
            ::execve(file, argvp.data(), envp.data());
            ChildFail(errfd, errno);
        }
        // Manual PATH search with the child's PATH, no allocation.
        const char* p = path.empty() ? "/usr/local/bin:/usr/bin:/bin" : path.c_str();
        int lastErr = ENOENT;
        char buf[4096];
        // An empty PATH entry means the current directory, e.g. ":ls" first tries "./ls". ENOENT
        // and ENOTDIR are skipped so that a more telling error such as EACCES is reported; entries
        // too long for buf are skipped.
        while (*p) {
            const char* colon = std::strchr(p, ':');
            size_t len = colon ? static_cast<size_t>(colon - p) : std::strlen(p);
            size_t flen = std::strlen(file);
            if (len + flen + 2 < sizeof buf) {
                std::memcpy(buf, p, len);
                size_t off = len;
                if (off == 0) buf[off++] = '.';
                buf[off++] = '/';
                std::memcpy(buf + off, file, flen + 1);
                ::execve(buf, argvp.data(), envp.data());
                if (errno != ENOENT && errno != ENOTDIR) lastErr = errno;
            }
            if (!colon) break;
            p = colon + 1;
        }
        ChildFail(errfd, lastErr);
    }

    ::close(errpipe[1]);
    ::close(logfd);
    if (nullfd >= 0) ::close(nullfd);
    if (netfd >= 0) ::close(netfd);
    // started_ is set before the pipe is read, so reap and later calls work even if exec failed.
    pid_ = pid;
    started_ = true;
    int childErr = 0;
    ssize_t n;
    // Retried on EINTR; 0 bytes means exec succeeded.
    do {
        n = ::read(errpipe[0], &childErr, sizeof childErr);
    } while (n < 0 && errno == EINTR);
    ::close(errpipe[0]);
    // A full errno arrived, so the failed child is reaped (no zombie) before the throw.
    if (n == static_cast<ssize_t>(sizeof childErr)) {
        int raw = 0;
        ::waitpid(pid_, &raw, 0);
        reap(raw);
        throw std::runtime_error("Process: cannot run " + argv_[0] + ": " + std::strerror(childErr));
    }
}

// Stops a child that is still running; exceptions are swallowed so destruction never throws.
Process::~Process() {
    try {
        stop();
    } catch (...) {
    }
}

// Delegates to move assignment, which takes over other's child.
Process::Process(Process&& other) noexcept { *this = std::move(other); }

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        // A child this object still owns is stopped before it is replaced.
        if (pid_ > 0) {
            try {
                stop();
            } catch (...) {
            }
        }
        pid_ = other.pid_;
        started_ = other.started_;
        status_ = other.status_;
        signaled_ = other.signaled_;
        argv_ = std::move(other.argv_);
        logPath_ = std::move(other.logPath_);
        logDir_ = std::move(other.logDir_);
        // other keeps no pid and started_ false, so its stop returns without signalling anything.
        other.pid_ = -1;
        other.started_ = false;
        other.status_.reset();
    }
    return *this;
}

// A normal exit keeps its code; death by a signal becomes 128+signal, e.g. SIGKILL (9) gives 137;
// anything else gives -1.
void Process::reap(int raw) {
    if (WIFEXITED(raw)) {
        status_ = WEXITSTATUS(raw);
        signaled_ = false;
    } else if (WIFSIGNALED(raw)) {
        status_ = 128 + WTERMSIG(raw);
        signaled_ = true;
    } else {
        status_ = -1;
    }
    pid_ = -1;
}

bool Process::alive() {
    if (pid_ <= 0) return false;
    int raw = 0;
    // WNOHANG makes this a poll: 0 means the child is still running.
    pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
        reap(raw);
        return false;
    }
    if (r < 0 && errno == ECHILD) {  // reaped by someone else: never signal that pid again
        status_ = -1;
        pid_ = -1;
        return false;
    }
    return true;
}

bool Process::signal(int sig) {
    // Checking alive first means a pid that has already been reaped is never signalled.
    if (!alive()) return false;
    return ::kill(pid_, sig) == 0;
}

// Polls every 5 ms. Returns the recorded status once the child has exited, or nullopt on timeout
// or when nothing was started.
std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    if (!started_) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (!alive()) return status_;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

std::optional<int> Process::stop(std::chrono::milliseconds grace, int sig) {
    if (!started_) return std::nullopt;
    // If the child ignores sig for the whole grace time, SIGKILL follows. If the child had already
    // exited, the recorded status is returned.
    if (signal(sig)) {
        if (auto st = wait(grace)) return st;
        kill9();
    }
    return status_;
}

// Blocks until the killed child is reaped. If waitpid fails for another reason, the pid is dropped
// so it is never signalled again.
void Process::kill9() {
    if (signal(SIGKILL)) {
        int raw = 0;
        pid_t r;
        do {
            r = ::waitpid(pid_, &raw, 0);
        } while (r < 0 && errno == EINTR);
        if (r == pid_)
            reap(raw);
        else
            pid_ = -1;
    }
}

// An unreadable log gives an empty string rather than an exception.
std::string Process::log() const {
    try {
        return ReadFile(logPath_);
    } catch (...) {
        return "";
    }
}

// cond runs at least once even with a zero timeout, and once more at the deadline, so a condition
// that became true during the last sleep still counts.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout,
             std::chrono::milliseconds interval) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return cond();
        std::this_thread::sleep_for(interval);
    }
}

size_t Occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    if (what.empty()) return 0;
    // Search resumes one past each hit, so matches may overlap: "aa" in "aaa" counts 2.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("FreePort: socket failed");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("FreePort: bind failed");
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

// Returns a listening descriptor that the caller must close, or -1. SO_REUSEADDR lets it bind a
// port that still has connections in TIME_WAIT.
int ListenLoopback(int port, int backlog) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool PortAcceptsConnections(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Local addresses have the form address:port in hex, e.g. 0100007F:1F90 is port 8080. State 0A is
// LISTEN. Returns the inode of the first listening socket on that port from tcp and then tcp6, or
// 0 if none is found.
unsigned long ListeningSocketInode(int port) {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            std::istringstream ss(line);
            std::string slot, local, remote, state, txrx, tr, retr, uid, timeout, inode;
            if (!(ss >> slot >> local >> remote >> state >> txrx >> tr >> retr >> uid >> timeout >> inode)) continue;
            if (state != "0A") continue;  // LISTEN
            auto colon = local.rfind(':');
            if (colon == std::string::npos) continue;
            if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
            return std::stoul(inode);
        }
    }
    return 0;
}

// Looks for an fd symlink reading "socket:[inode]"; an unreadable fd folder gives false.
bool ProcessHoldsSocket(pid_t pid, unsigned long inode) {
    if (inode == 0 || pid <= 0) return false;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return false;
    std::string want = "socket:[" + std::to_string(inode) + "]";
    bool found = false;
    while (dirent* e = ::readdir(d)) {
        char target[256];
        std::string link = dir + "/" + e->d_name;
        ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        if (std::string(target, static_cast<size_t>(n)) == want) {
            found = true;
            break;
        }
    }
    ::closedir(d);
    return found;
}

// A fixed port gets one attempt; port 0 gets five, each on a new FreePort. Only the last failure's
// reason is thrown, and an exception from once propagates unchanged.
void StartServer(const std::string& name, bool running, int port, const StartOnce& once) {
    if (running) throw std::runtime_error(name + ": already running");
    std::string why;
    int tries = port == 0 ? 5 : 1;
    for (int i = 0; i < tries; ++i)
        if (once(port == 0 ? FreePort() : port, &why)) return;
    throw std::runtime_error(name + ": " + why);
}

// Port 0 means the server was never started. stop runs once, and start attempts repeat on the same
// port until one succeeds or the timeout passes.
void RestartServer(const std::string& name, int port, const std::function<void()>& stop, const StartOnce& once,
                   std::chrono::milliseconds timeout, std::chrono::milliseconds interval) {
    if (port == 0) throw std::runtime_error(name + ": restart before start");
    stop();
    std::string why;
    if (!WaitFor([&] { return once(port, &why); }, timeout, interval))
        throw std::runtime_error(name + ": restart failed: " + why);
}

}  // namespace qelotest
