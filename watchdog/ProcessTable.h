#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// One process as /proc shows it.
struct ProcessInfo {
    pid_t pid = 0;
    char state = '?';               // 'R', 'S', 'Z', ...
    std::vector<std::string> argv;  // /proc/<pid>/cmdline split at NUL

    // Ended: a zombie or dead, whatever its command line says.
    bool Gone() const { return state == 'Z' || state == 'X' || state == 'x'; }
};

// How the supervisor recognises one of its programs among the processes of
// the machine: by the whole command line, never by a substring of it.
struct ProgramIdentity {
    std::vector<std::string> argv;
    // Port of a Redis server: it rewrites its command line to
    // "<argv[0]> <address>:<port>", so it is told by program path and port.
    int redisPort = 0;
    // The user it runs as; -1: the supervisor's own (a broker started by
    // root switches to the home's owner).
    long uid = -1;
};

class ProcessTable {
public:
    // Every readable process of /proc. `procRoot` exists for tests.
    static std::vector<ProcessInfo> Snapshot(const std::string& procRoot = "/proc");
    // False when the process is gone.
    static bool Read(pid_t pid, ProcessInfo& out, const std::string& procRoot = "/proc");

    // Exact identity: the same argv, or for a Redis server its rewritten
    // title with the same program path and a listener on the same port.
    static bool Matches(const std::vector<std::string>& procArgv, const ProgramIdentity& id);
    // This program, run by us: alive (not a zombie), the same command line,
    // and either a child forked here and not yet collected, or a process of
    // the program's user whose executable is the program's own file (links
    // followed). Anything else may be another user's look-alike and is never
    // taken for ours, whatever its command line says.
    static bool IsOurs(const ProcessInfo& p, const ProgramIdentity& id);
    // IsOurs for the process of that id.
    static bool IsRunning(pid_t pid, const ProgramIdentity& id);
    // The first process of this program that is ours, other than `exclude`;
    // 0 when none.
    static pid_t Find(const std::vector<ProcessInfo>& table, const ProgramIdentity& id,
                      pid_t exclude = 0);
    // Its real and effective user are `uid`.
    static bool RunsAs(pid_t pid, uid_t uid);
    // Its executable is the file `program` names (links followed), also
    // after that file was replaced while it ran.
    static bool Executes(pid_t pid, const std::string& program);
    // A child forked by Spawn and not yet collected: its id cannot have
    // been reused by anyone else.
    static bool IsOurChild(pid_t pid);
    // Sends `sig` only when the process is ours (IsRunning), and to that
    // very process. True when sent.
    static bool SignalIfOurs(pid_t pid, const ProgramIdentity& id, int sig);
    // Our child, or a process of `uid` (-1: ours) executing `program`.
    static bool RunsOurProgram(pid_t pid, const std::string& program, long uid = -1);

    // SpawnChild, and the child is remembered as ours (IsOurChild).
    static pid_t Spawn(const std::vector<std::string>& argv, int stdoutFd = -1);
    // Collects every finished child, so none stays a zombie.
    static void ReapChildren();
    // Waits for one child to end and collects it; its exit status.
    static int WaitForChild(pid_t pid);
    // Waits until `pid` is gone or a zombie (reaping our children), up to
    // `timeoutMs`. True when it ended.
    static bool WaitForEnd(pid_t pid, int timeoutMs);
};
