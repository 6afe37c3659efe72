/*
 * Reads processes from a /proc-style tree, decides which belong to a program the supervisor runs,
 * and signals, starts and collects them. Read parses one process's state from stat and its
 * NUL-separated cmdline, and Snapshot applies Read to every numeric folder. Matches compares
 * command lines, IsOurs adds the liveness, user and executable checks, and IsRunning, Find and
 * SignalIfOurs build on IsOurs. Spawn records each forked child in a shared set, which
 * ReapChildren, WaitForChild and WaitForEnd empty as children are collected, so IsOurChild vouches
 * only for children not yet waited for.
 */
#include "ProcessTable.h"

#include "Utils.h"

#include "FileOps.h"
#include "SpawnChild.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

namespace {

// Retries interrupted reads and stops once more than 1 MiB has been read. Returns true as soon as
// the file opens, even if a later read fails, so out may be partial or empty.
bool ReadSmallFile(const std::string& path, std::string& out)
{
    out.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > 1 << 20)
            break;
    }
    close(fd);
    return true;
}

bool AllDigits(const char* s)
{
    // An empty name is rejected; "123" passes and "12a" does not.
    if (*s == '\0')
        return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9')
            return false;
    return true;
}

// Words of a command line, split at NUL and blanks (a rewritten title is
// one blank-separated string).
std::vector<std::string> Words(const std::vector<std::string>& argv)
{
    std::vector<std::string> words, part;
    for (const std::string& a : argv) {
        Tokenize2(a, part, " \t");
        words.insert(words.end(), part.begin(), part.end());
    }
    return words;
}

// Children forked by Spawn and not yet collected.
std::set<pid_t>& Children()
{
    static std::set<pid_t> children;
    return children;
}

// The file a path finally names ("" when it does not resolve).
std::string RealPath(const std::string& path)
{
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

}  // namespace

bool ProcessTable::Read(pid_t pid, ProcessInfo& out, const std::string& procRoot)
{
    // For example, pid 42 with procRoot "/proc" reads "/proc/42/stat" and "/proc/42/cmdline".
    std::string base = procRoot + "/" + std::to_string(pid);
    std::string stat;
    if (!ReadSmallFile(base + "/stat", stat) || stat.empty())
        return false;
    // "pid (comm) S ...": comm may hold blanks and parentheses; the state
    // follows the last ')'.
    size_t close = stat.rfind(')');
    // The state sits two characters after ')', as in ") S", so that position must exist.
    if (close == std::string::npos || close + 2 >= stat.size())
        return false;
    out.pid = pid;
    out.state = stat[close + 2];
    out.argv.clear();
    std::string cmd;
    // The result is not checked. A process whose cmdline cannot be read or is empty still returns
    // true with an empty argv, and Matches rejects that argv.
    ReadSmallFile(base + "/cmdline", cmd);
    size_t start = 0;
    while (start < cmd.size()) {
        size_t end = cmd.find('\0', start);
        if (end == std::string::npos)
            end = cmd.size();
        out.argv.push_back(cmd.substr(start, end - start));
        // For "a\0b\0", the words "a" and "b" are pushed and start then reaches cmd.size(), so the
        // trailing NUL adds no empty word.
        start = end + 1;
    }
    // A rewritten title may leave empty trailing arguments.
    while (!out.argv.empty() && out.argv.back().empty())
        out.argv.pop_back();
    return true;
}

std::vector<ProcessInfo> ProcessTable::Snapshot(const std::string& procRoot)
{
    std::vector<ProcessInfo> table;
    std::vector<std::string> names;
    fileops::ListFolder(procRoot, names);
    for (const std::string& n : names) {
        // Skips /proc entries that are not processes, such as "self".
        if (!AllDigits(n.c_str()))
            continue;
        ProcessInfo info;
        // A process that ends between the listing and the read is left out.
        if (Read(static_cast<pid_t>(atol(n.c_str())), info, procRoot))
            table.push_back(std::move(info));
    }
    return table;
}

bool ProcessTable::Matches(const std::vector<std::string>& procArgv, const ProgramIdentity& id)
{
    // An empty argv never matches, on either side.
    if (id.argv.empty() || procArgv.empty())
        return false;
    if (procArgv == id.argv)
        return true;
    // Without a Redis port, only an identical argv counts.
    if (id.redisPort <= 0)
        return false;
    // The program path is compared whole (a home folder may hold blanks);
    // only the rest of a rewritten title is split into words.
    std::vector<std::string> rest;
    if (procArgv.size() == 1) {
        const std::string prefix = id.argv[0] + " ";
        if (procArgv[0].compare(0, prefix.size(), prefix) != 0)
            return false;
        rest.push_back(procArgv[0].substr(prefix.size()));
    } else {
        if (procArgv[0] != id.argv[0])
            return false;
        rest.assign(procArgv.begin() + 1, procArgv.end());
    }
    std::vector<std::string> words = Words(rest);
    const std::string suffix = ":" + std::to_string(id.redisPort);
    // A word must be longer than the suffix. With port 19737, "*:19737" matches but a bare
    // ":19737" does not.
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w.size() > suffix.size() &&
            w.compare(w.size() - suffix.size(), suffix.size(), suffix) == 0)
            return true;
    }
    return false;
}

bool ProcessTable::IsOurChild(pid_t pid)
{
    // Non-positive ids are never counted as ours.
    return pid > 0 && Children().count(pid) > 0;
}

bool ProcessTable::RunsAs(pid_t pid, uid_t uid)
{
    std::string status;
    // Always reads the real /proc, unlike Read, which takes procRoot.
    if (!ReadSmallFile("/proc/" + std::to_string(pid) + "/status", status))
        return false;
    size_t at = status.find("\nUid:");
    if (at == std::string::npos)
        return false;
    // "Uid:\treal\teffective\tsaved\tfilesystem"
    unsigned long real = 0, effective = 0;
    // at + 5 skips "\nUid:". Both the real and the effective id must equal uid; the saved and
    // filesystem ids are not checked.
    if (sscanf(status.c_str() + at + 5, "%lu %lu", &real, &effective) != 2)
        return false;
    return real == uid && effective == uid;
}

bool ProcessTable::Executes(pid_t pid, const std::string& program)
{
    std::string want = RealPath(program);
    // If the program path no longer resolves, no process is taken for it.
    if (want.empty())
        return false;
    char buf[PATH_MAX];
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    // readlink does not add a NUL terminator, so n gives the length and one byte of buf stays
    // spare. A link that cannot be read makes this false.
    ssize_t n = readlink(link.c_str(), buf, sizeof(buf) - 1);
    if (n <= 0)
        return false;
    std::string exe(buf, static_cast<size_t>(n));
    // The program file was replaced (an update) while it ran.
    const std::string deleted = " (deleted)";
    if (exe.size() > deleted.size() &&
        exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
        exe.erase(exe.size() - deleted.size());
    return exe == want;
}

bool ProcessTable::RunsOurProgram(pid_t pid, const std::string& program, long uid)
{
    // An uncollected child of our own is accepted without the user and executable checks.
    if (IsOurChild(pid))
        return true;
    // A uid of -1 means the supervisor's own effective user.
    return RunsAs(pid, uid >= 0 ? static_cast<uid_t>(uid) : geteuid()) && Executes(pid, program);
}

bool ProcessTable::IsOurs(const ProcessInfo& p, const ProgramIdentity& id)
{
    if (p.pid <= 0 || p.Gone() || !Matches(p.argv, id))
        return false;
    // id.argv[0] exists here because Matches returned false for an empty id.argv.
    return RunsOurProgram(p.pid, id.argv[0], id.uid);
}

bool ProcessTable::SignalIfOurs(pid_t pid, const ProgramIdentity& id, int sig)
{
    if (pid <= 0)
        return false;
    // A pidfd names this very process: should it end and its id be reused
    // between the check and the signal, the signal fails instead of
    // reaching the newcomer.
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    // ENOSYS means the kernel lacks pidfd_open, so kill is used after the same check. Any other
    // failure, such as the process being gone, sends nothing.
    if (fd < 0 && errno != ENOSYS)
        return false;
    // The check runs after the pidfd is opened, so the fd refers to the process that was checked.
    bool ok = IsRunning(pid, id);
    if (ok)
        ok = fd >= 0 ? syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0 : kill(pid, sig) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

bool ProcessTable::IsRunning(pid_t pid, const ProgramIdentity& id)
{
    if (pid <= 0)
        return false;
    ProcessInfo info;
    // Always reads from "/proc".
    return Read(pid, info) && IsOurs(info, id);
}

pid_t ProcessTable::Find(const std::vector<ProcessInfo>& table, const ProgramIdentity& id,
                         pid_t exclude)
{
    for (const ProcessInfo& p : table) {
        // Table order decides which of several matching copies is returned.
        if (p.pid != exclude && IsOurs(p, id))
            return p.pid;
    }
    return 0;
}

pid_t ProcessTable::Spawn(const std::vector<std::string>& argv, int stdoutFd)
{
    pid_t pid = SpawnChild(argv, stdoutFd);
    // A failed spawn (pid <= 0) is not recorded.
    if (pid > 0)
        Children().insert(pid);
    return pid;
}

void ProcessTable::ReapChildren()
{
    int status;
    pid_t pid;
    // WNOHANG returns at once, and the loop stops when no child has ended or none is left. It
    // collects every child, including children not started by Spawn.
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0)
        Children().erase(pid);
}

int ProcessTable::WaitForChild(pid_t pid)
{
    int status = 0;
    pid_t r;
    // Retries only on EINTR. On any other failure the status stays 0, and the pid is still dropped
    // from the set.
    while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    Children().erase(pid);
    return status;
}

bool ProcessTable::WaitForEnd(pid_t pid, int timeoutMs)
{
    // waited counts 10 ms sleeps, not elapsed time: a timeout of 2000 allows about 201 reads, and
    // the time spent reading adds to the real wait.
    for (int waited = 0;; waited += 10) {
        ReapChildren();
        ProcessInfo info;
        // A zombie counts as ended, so a process whose parent has not collected it still ends the
        // wait.
        if (!Read(pid, info) || info.Gone())
            return true;
        if (waited >= timeoutMs)
            return false;
        usleep(10000);
    }
}
