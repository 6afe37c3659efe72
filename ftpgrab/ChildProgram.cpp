/*
 * Runs an external program without a shell and gathers its output under a deadline.
 * RunChildProgram builds the argument and environment arrays before fork, so the child only
 * rearranges descriptors and calls execvpe. The child leads its own process group, reads
 * /dev/null, and writes stdout and stderr into one pipe. The parent drains that pipe in slices of
 * at most 200 ms, keeps the first kMaxOutput bytes, and polls waitpid with WNOHANG. At the
 * deadline the whole group gets SIGTERM, then SIGKILL about a second later if it is still there,
 * and StatusOf turns the wait status into exitStatus.
 */
#include "ChildProgram.h"

#include "Utils.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Bytes past this limit are still read and dropped, so the pipe keeps draining and a chatty child
// never blocks on a full pipe.
constexpr size_t kMaxOutput = 4096;

// close_range closes every descriptor from `first` up in one call. When that fails or is not
// defined, the loop runs up to the OPEN_MAX limit, or to 1024 when sysconf gives none.
void CloseDescriptorsFrom(int first)
{
#ifdef SYS_close_range
    if (syscall(SYS_close_range, first, ~0U, 0) == 0)
        return;
#endif
    long max = sysconf(_SC_OPEN_MAX);
    for (int fd = first; fd < (max > 0 ? max : 1024); ++fd)
        close(fd);
}

// Exit 2 gives 2, and death by signal 15 gives 143. Any other status gives -1.
int StatusOf(int raw)
{
    if (WIFEXITED(raw))
        return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw))
        return 128 + WTERMSIG(raw);
    return -1;
}

} // namespace

ChildResult RunChildProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                            int timeoutSecs)
{
    ChildResult result;
    if (argv.empty())
        return result;
    // Everything the child needs is built before fork.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Extra entries go first. An inherited entry is dropped when an extra entry starts with the
    // same "NAME=" text. Since '=' is compared too, "SSHPASS=x" hides an inherited "SSHPASS=y" but
    // not "SSHPASS2=y".
    std::vector<std::string> envText(extraEnv);
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const char* eq = strchr(*e, '=');
        bool replaced = false;
        for (const std::string& x : extraEnv)
            if (eq != nullptr && x.compare(0, static_cast<size_t>(eq - *e) + 1, *e, static_cast<size_t>(eq - *e) + 1) == 0)
                replaced = true;
        if (!replaced)
            envText.push_back(*e);
    }
    std::vector<char*> env;
    for (const std::string& e : envText)
        env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return result;
    pid_t pid = fork();
    if (pid < 0) {
        close(out[0]);
        close(out[1]);
        return result;
    }
    if (pid == 0) {
        // setpgid is called in both processes (see the parent's call below), so the group exists
        // whichever runs first and kill(-pid) reaches it.
        setpgid(0, 0);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            dup2(devnull, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        CloseDescriptorsFrom(3);
        // An ignored SIGPIPE would survive exec, so the default is restored for the program.
        signal(SIGPIPE, SIG_DFL);
        execvpe(args[0], args.data(), env.data());
        // Only reached when exec failed; 127 matches a shell's "not found" code.
        _exit(127);
    }
    setpgid(pid, pid);
    // With its own write end closed, the parent sees EOF (read returns 0) once the child and its
    // descendants close theirs.
    close(out[1]);
    result.started = true;

    unsigned long long deadline = GetTimeMillisecs() + static_cast<unsigned long long>(timeoutSecs) * 1000ULL;
    bool open = true;
    int raw = 0;
    bool reaped = false;
    while (!reaped) {
        unsigned long long now = GetTimeMillisecs();
        if (now >= deadline) {
            result.timedOut = true;
            break;
        }
        if (open) {
            struct pollfd p = {out[0], POLLIN, 0};
            // The wait is capped at 200 ms, so waitpid is still checked while a silent child keeps
            // the pipe open.
            int wait = static_cast<int>(std::min<unsigned long long>(deadline - now, 200));
            if (poll(&p, 1, wait) > 0) {
                char buf[1024];
                ssize_t n = read(out[0], buf, sizeof(buf));
                if (n > 0) {
                    // For example, with 4000 bytes held and 1024 read, only 96 are appended.
                    size_t room = kMaxOutput > result.output.size() ? kMaxOutput - result.output.size() : 0;
                    result.output.append(buf, std::min(room, static_cast<size_t>(n)));
                } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                    // On EOF or a real error the pipe is no longer polled, and the loop sleeps 10
                    // ms between waitpid checks instead.
                    open = false;
                }
            }
        } else {
            usleep(10000);
        }
        pid_t w = waitpid(pid, &raw, WNOHANG);
        if (w == pid)
            reaped = true;
    }
    if (!reaped) {
        // The whole group: sshpass, and whatever it started in its group.
        kill(-pid, SIGTERM);
        // This gives a grace time of up to 100 × 10 ms after SIGTERM.
        for (int i = 0; i < 100 && !reaped; ++i) {
            if (waitpid(pid, &raw, WNOHANG) == pid)
                reaped = true;
            else
                usleep(10000);
        }
        if (!reaped) {
            kill(-pid, SIGKILL);
            // The blocking wait leaves no zombie and fills raw for StatusOf.
            waitpid(pid, &raw, 0);
        }
    }
    close(out[0]);
    result.exitStatus = StatusOf(raw);
    return result;
}
