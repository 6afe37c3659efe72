#pragma once

#include <sys/types.h>

#include <csignal>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TempDir.h"

namespace qelotest {

using namespace std::chrono_literals;

struct ProcessOptions {
    std::map<std::string, std::string> setEnv;  // added or replaced
    std::vector<std::string> unsetEnv;          // removed
    // stdout and stderr go here (appended). Empty: a private file, see logPath().
    std::string logPath;
    // Switch to this user (uid, gid, supplementary groups) before exec. Done
    // in the child itself, not via runuser, so pid() stays the program's pid.
    std::string user;
    std::string workDir;  // empty: inherit
    // Network namespace to run in (a path like /proc/<pid>/ns/net, so a
    // server can listen inside another machine of a multi-machine test);
    // empty: ours.
    std::string netns;
    // SIGKILL the child if the thread that started it dies (so a crashed test
    // leaves no server behind). Start long-lived processes from the test thread.
    bool dieWithParent = true;
};

// A child program started by argv (fork/execvp, never a shell). Only ever
// signals its own pid, and only while it has not been reaped.
class Process {
public:
    Process() = default;
    // Starts at once; throws std::runtime_error if the program cannot be executed.
    explicit Process(std::vector<std::string> argv, ProcessOptions opts = {});
    ~Process();  // stop()
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;

    // Pid of the running or not yet reaped child, -1 before start / after reaping.
    pid_t pid() const { return pid_; }
    bool started() const { return started_; }
    // True while the child runs; reaps it (so a zombie is not alive).
    bool alive();
    // Sends `sig` (default SIGTERM), waits up to `grace`, then SIGKILL. Reaps.
    // Returns the exit status (see wait()); nullopt if never started.
    std::optional<int> stop(std::chrono::milliseconds grace = 5s, int sig = SIGTERM);
    void kill9();
    // Sends a signal if the child is still ours and not reaped. False otherwise.
    bool signal(int sig);
    // Waits for exit. Exit code, or 128+signal if killed; nullopt on timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    // Status of the finished child (exit code or 128+signal); nullopt while running.
    std::optional<int> exitStatus() const { return status_; }
    bool killedBySignal() const { return signaled_; }

    const std::string& logPath() const { return logPath_; }
    std::string log() const;  // whole log so far ("" if unreadable)
    const std::vector<std::string>& argv() const { return argv_; }

private:
    void reap(int raw);

    pid_t pid_ = -1;
    bool started_ = false;
    std::optional<int> status_;
    bool signaled_ = false;
    std::vector<std::string> argv_;
    std::string logPath_;
    std::unique_ptr<TempDir> logDir_;
};

// How often `what` occurs in `text` (a log), overlaps counted.
size_t Occurrences(const std::string& text, const std::string& what);

// Polls `cond` every `interval` until it is true (returns true) or `timeout`
// passes (returns false; `cond` is tried one last time).
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout,
             std::chrono::milliseconds interval = 20ms);

// A free loopback TCP port: binds 127.0.0.1:0 and reads the port back. Another
// process may take it before the caller binds; servers here retry on that.
int FreePort();

// A socket listening on 127.0.0.1:port (SO_REUSEADDR) with that backlog; -1
// when the port cannot be bound. The caller closes it.
int ListenLoopback(int port, int backlog);

// True if something accepts TCP connections on 127.0.0.1:port.
bool PortAcceptsConnections(int port);

// Inode of the socket listening on TCP `port` (IPv4 or IPv6), 0 if none.
unsigned long ListeningSocketInode(int port);
// True if `pid` holds the socket with that inode among its open descriptors.
bool ProcessHoldsSocket(pid_t pid, unsigned long inode);

// The start rules every server fixture shares. `once(port, &why)` starts the
// server on `port` and returns false with the reason when it did not come up
// (it throws itself when the port belongs to someone else).
using StartOnce = std::function<bool(int port, std::string* why)>;
// On `port`, or with port 0 on up to five free ports, since a port picked by
// FreePort can be taken before the server binds it. Throws "<name>: <why>";
// "<name>: already running" when `running`.
void StartServer(const std::string& name, bool running, int port, const StartOnce& once);
// stop(), then the same port again, retried every `interval` until `timeout`
// because the old socket can linger. Throws "<name>: restart failed: <why>";
// "<name>: restart before start" when port is 0.
void RestartServer(const std::string& name, int port, const std::function<void()>& stop, const StartOnce& once,
                   std::chrono::milliseconds timeout, std::chrono::milliseconds interval);

}  // namespace qelotest
