/*
 * Reads whole files through raw descriptors and copies a file by writing its content to a sibling
 * temporary file, syncing it, and renaming it over the target. Fail turns the current errno into
 * message text, so it must run before any other call that could change errno.
 */
#include "ToolFiles.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

bool Fail(std::string* why, const std::string& what)
{
    // why is optional; callers pass a prefix ending in ": " so the system's error text follows it.
    if (why)
        *why = what + strerror(errno);
    return false;
}

}  // namespace

bool ToolFiles::Read(const std::string& path, std::string& content, std::string* why)
{
    content.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return Fail(why, "");
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        // Interrupted reads are retried; any other error returns false with content only partly
        // filled.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            Fail(why, "");
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        content.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

bool ToolFiles::Copy(const std::string& from, const std::string& to, std::string* why)
{
    std::string content;
    if (!Read(from, content, why)) {
        if (why)
            *why = "cannot read it: " + *why;
        return false;
    }
    const std::string tmp = to + ".tmp-qelo";
    // Removes a temporary left by an earlier failed copy so the O_EXCL create can succeed;
    // O_NOFOLLOW refuses a symbolic link at that name.
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0644);
    if (fd < 0)
        return Fail(why, "cannot create " + tmp + ": ");
    bool ok = true;
    size_t done = 0;
    while (ok && done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = Fail(why, "cannot write " + to + ": ");
        else
            done += static_cast<size_t>(n);
    }
    // The data is synced before the rename, so the name `to` never points at unflushed content.
    if (ok && fsync(fd) != 0)
        ok = Fail(why, "cannot write " + to + ": ");
    if (close(fd) != 0 && ok)
        ok = Fail(why, "cannot write " + to + ": ");
    if (ok && rename(tmp.c_str(), to.c_str()) != 0)
        ok = Fail(why, "cannot rename it to " + to + ": ");
    // On any failure the temporary is removed, and `to` keeps whatever it held before.
    if (!ok)
        unlink(tmp.c_str());
    return ok;
}
