/*
 * Does file work through system calls: writing whole files, replacing a file atomically with a
 * temporary file and rename, emptying folders recursively, unlinking entries by a filter, mkdir -p
 * and listing. Recursive removal works relative to an open parent descriptor through fstatat,
 * openat and unlinkat, and never follows symlinks. Filtered unlinking first lists the folder, then
 * checks each path with lstat before unlinking it.
 */
#include "FileOps.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fileops {

namespace {

bool WriteAll(int fd, const std::string& content)
{
    size_t done = 0;
    while (done < content.size()) {
        // A short write only advances done, and the loop writes the rest. EINTR retries the same
        // write.
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Entry names of an open folder ("." and ".." left out).
std::vector<std::string> ReadNames(DIR* d)
{
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    return names;
}

// fdopendir that closes the descriptor when it fails.
DIR* DirFromFd(int fd)
{
    DIR* d = fdopendir(fd);
    if (d == nullptr)
        close(fd);
    return d;
}

// Declared ahead because RemoveEntries and RemoveTreeAt call each other for nested folders.
bool RemoveTreeAt(int parentFd, const char* name);

// Removes every entry of the open folder; false when one stays.
bool RemoveEntries(DIR* d)
{
    bool ok = true;
    // All names are read before anything is removed, so removal does not disturb readdir. The call
    // comes before && ok, so every entry is still tried after a failure.
    for (const std::string& n : ReadNames(d))
        ok = RemoveTreeAt(dirfd(d), n.c_str()) && ok;
    return ok;
}

bool RemoveTreeAt(int parentFd, const char* name)
{
    struct stat st;
    // An entry that is already gone counts as removed.
    if (fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return unlinkat(parentFd, name, 0) == 0 || errno == ENOENT;
    // O_NOFOLLOW makes the open fail if a link has replaced the folder since fstatat, instead of
    // descending into the link's target.
    int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    DIR* d = DirFromFd(fd);
    if (d == nullptr)
        return false;
    bool ok = RemoveEntries(d);
    closedir(d);
    // The folder can only go once its contents are gone. The result is false if any entry stayed,
    // even when the folder itself was removed.
    return (unlinkat(parentFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) && ok;
}

// Unlinks each entry directly inside dir for which pick(name, its lstat) holds.
template <typename Pick>
void UnlinkEntriesIf(const std::string& dir, Pick pick)
{
    std::vector<std::string> names;
    if (!ListFolder(dir, names))
        return;
    std::string base = dir;
    if (!base.empty() && base.back() != '/')
        base += '/';
    for (const std::string& n : names) {
        struct stat st;
        std::string p = base + n;
        // lstat judges a link as a link and not by its target. A failed unlink is ignored.
        if (lstat(p.c_str(), &st) == 0 && pick(n, st))
            unlink(p.c_str());
    }
}

}  // namespace

bool CreateEmptyFile(const std::string& path)
{
    // Without O_TRUNC an existing file keeps its content. Mode 0644 is still reduced by the umask.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

bool WriteWholeFile(const std::string& path, const std::string& content)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0)
        return false;
    bool ok = WriteAll(fd, content);
    // A failing close also counts as a failed write.
    return close(fd) == 0 && ok;
}

bool WriteFileAtomically(const std::string& path, const std::string& content, int mode, std::string* why)
{
    auto fail = [why](const std::string& what) {
        if (why)
            *why = what + ": " + strerror(errno);
        return false;
    };
    // The temporary file sits beside the target, so the rename stays on one filesystem. A stale
    // temporary is removed first because O_EXCL would refuse it.
    std::string tmp = path + ".tmp-qelo";
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, mode);
    if (fd < 0)
        return fail("cannot create " + tmp);
    // The new file replaces the old one with the old one's owner and mode
    // (the broker reads the PSK file as the home's owner); a new file
    // belongs to the owner of its folder.
    struct stat st;
    bool haveOwner = false;
    if (stat(path.c_str(), &st) == 0) {
        fchmod(fd, st.st_mode & 07777);
        haveOwner = true;
    } else {
        size_t slash = path.rfind('/');
        // Takes the folder part including its slash: "a/b.txt" gives "a/". A path without a slash
        // gives ".".
        std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
        haveOwner = stat(dir.c_str(), &st) == 0;
    }
    // Only root may give a file away, so fchown is tried only with effective uid 0, and its result
    // is ignored.
    if (haveOwner && geteuid() == 0) {
        int rc = fchown(fd, st.st_uid, st.st_gid);
        (void)rc;
    }
    // fsync comes before the rename, so the name never points at data that is not yet on disk.
    bool ok = WriteAll(fd, content) && fsync(fd) == 0;
    if (!ok)
        fail("cannot write " + path);
    if (close(fd) != 0 && ok)
        ok = fail("cannot write " + path);
    // The rename happens only if every earlier step worked. On any failure the temporary file is
    // unlinked and the target stays untouched.
    if (ok && rename(tmp.c_str(), path.c_str()) != 0)
        ok = fail("cannot rename " + tmp + " to " + path);
    if (!ok)
        unlink(tmp.c_str());
    return ok;
}

bool EmptyFolder(const std::string& dir)
{
    // A missing folder counts as already empty.
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT;
    DIR* d = DirFromFd(fd);
    if (d == nullptr)
        return false;
    bool ok = RemoveEntries(d);
    closedir(d);
    return ok;
}

void RemoveFilesIn(const std::string& dir)
{
    // Anything that is not a folder goes, including symlinks and FIFOs.
    UnlinkEntriesIf(dir, [](const std::string&, const struct stat& st) { return !S_ISDIR(st.st_mode); });
}

void RemoveFifosMatching(const std::string& dir, const std::string& part)
{
    const std::string ending = ".fifo";
    // Example with part "node": "x-node.fifo" has stem "x-node", which contains "node", so it is
    // removed if it is a FIFO owned by the effective user.
    UnlinkEntriesIf(dir, [&](const std::string& n, const struct stat& st) {
        if (n.size() < ending.size() || n.compare(n.size() - ending.size(), ending.size(), ending) != 0)
            return false;
        // /tmp is everyone's: another user's FIFO of the same name stays.
        return n.substr(0, n.size() - ending.size()).find(part) != std::string::npos && S_ISFIFO(st.st_mode) &&
               st.st_uid == geteuid();
    });
}

bool MakeDirs(const std::string& path, int mode)
{
    if (path.empty())
        return false;
    std::string cur;
    size_t pos = 0;
    // Using <= lets the last component run too. For "/a/b" the prefixes are "", "/a" and "/a/b",
    // and the empty one is skipped. EEXIST is tolerated, so existing levels pass.
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos)
            next = path.size();
        cur = path.substr(0, next);
        if (!cur.empty() && mkdir(cur.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
            return false;
        pos = next + 1;
    }
    struct stat st;
    // EEXIST is also reported when a file holds the name, so this final check confirms a folder
    // really stands at the path.
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ListFolder(const std::string& dir, std::vector<std::string>& names)
{
    // The list is cleared first, so a folder that cannot be opened yields no names.
    names.clear();
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return false;
    names = ReadNames(d);
    closedir(d);
    return true;
}

bool IsRegularFile(const std::string& path)
{
    struct stat st;
    // stat follows links, so a link to a regular file also counts.
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace fileops
