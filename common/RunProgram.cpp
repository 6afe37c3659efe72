/*
 * Runs a program with its standard output on a pipe and reads that pipe to end of file. It then
 * reaps the child and reports success only for a normal exit with status 0.
 */
#include "RunProgram.h"

#include "SpawnChild.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

bool RunProgram(const std::vector<std::string>& argv, std::string* output, size_t maxOutput)
{
    int fds[2] = {-1, -1};
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    pid_t pid = SpawnChild(argv, fds[1]);
    // The parent's write end is closed at once, so read sees end of file as soon as the child's
    // copy closes.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return false;
    }
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // Read to the end even past the limit, so the program never blocks on a full pipe.
        if (out.size() < maxOutput)
            out.append(buf, std::min(static_cast<size_t>(n), maxOutput - out.size()));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return false;
    }
    if (output)
        *output = out;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
