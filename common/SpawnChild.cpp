#include "SpawnChild.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

pid_t SpawnChild(const std::vector<std::string>& argv, int stdoutFd)
{
    if (argv.empty())
        return -1;
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // The child reports a failed exec through this pipe; a successful exec
    // closes it, so the parent also knows the program is in place.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        setsid();
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s = 1; s < NSIG; ++s)
            signal(s, SIG_DFL);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) {
            dup2(devnull, 0);
            if (devnull > 2)
                close(devnull);
        }
        if (stdoutFd >= 0 && stdoutFd != 1)
            dup2(stdoutFd, 1);
        // Keep 0-2 and the report pipe; everything else (Redis sockets, the
        // log FIFO) must not leak into the programs.
        bool closed = true;
        if (fds[1] > 3)
            closed = close_range(3, static_cast<unsigned>(fds[1]) - 1, 0) == 0;
        closed = closed && close_range(static_cast<unsigned>(fds[1]) + 1, ~0U, 0) == 0;
        if (!closed) {
            long maxFd = sysconf(_SC_OPEN_MAX);
            if (maxFd < 0 || maxFd > 65536)
                maxFd = 65536;
            for (int fd = 3; fd < maxFd; ++fd)
                if (fd != fds[1])
                    close(fd);
        }
        execv(args[0], args.data());
        int err = errno;
        ssize_t w = write(fds[1], &err, sizeof(err));
        (void)w;
        _exit(127);
    }
    close(fds[1]);
    int err = 0;
    ssize_t n;
    do {
        n = read(fds[0], &err, sizeof(err));
    } while (n < 0 && errno == EINTR);
    close(fds[0]);
    if (n > 0) {
        int status;
        waitpid(pid, &status, 0);
        return -1;
    }
    return pid;
}
