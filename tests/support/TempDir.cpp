/*
 * Creates a uniquely named folder under $TMPDIR (or /tmp) and deletes its whole tree when the
 * owning TempDir is destroyed or assigned over. A move hands the path to the new object and clears
 * the old one's, and an empty path means there is nothing to delete. The free helpers read, write
 * and create files and folders, retry calls cut short by EINTR, and report failures as
 * std::runtime_error carrying the system's error text. Files and folders get exactly the mode
 * asked for, whatever the umask.
 */
#include "TempDir.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

namespace qelotest {

namespace {

// Reads errno when it is called, so callers that close or remove something first save errno and
// restore it just before throwing.
std::runtime_error SysError(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// The nftw callback. Under FTW_DEPTH a folder is reported (FTW_DP) only after its contents, so
// rmdir finds it already empty. Returning 0 keeps the walk going.
int RemoveEntry(const char* path, const struct stat*, int type, struct FTW*) {
    // Best effort: one entry that will not go must not leave the rest behind.
    if (type == FTW_DP || type == FTW_D || type == FTW_DNR)
        ::rmdir(path);
    else
        ::unlink(path);
    return 0;
}

}  // namespace

TempDir::TempDir(const std::string& prefix) {
    const char* base = std::getenv("TMPDIR");
    // A TMPDIR that is set but empty counts as unset.
    std::string root = (base && *base) ? base : "/tmp";
    std::string tmpl = root + "/" + prefix + ".XXXXXX";
    // mkdtemp replaces the six X's in place, so it needs a writable, NUL-terminated buffer rather
    // than the string's own storage.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw SysError("mkdtemp " + tmpl);
    path_ = buf.data();
    // mkdtemp creates the folder with mode 0700. If chmod fails, the folder is removed so nothing
    // is left behind, and errno is restored so the message reports chmod's error.
    if (::chmod(path_.c_str(), 0755) != 0) {
        int e = errno;
        RemoveTree(path_);
        errno = e;
        throw SysError("chmod " + path_);
    }
}

TempDir::~TempDir() {
    // A moved-from object has an empty path and removes nothing.
    if (!path_.empty()) RemoveTree(path_);
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        // Move assignment removes the folder this object owned before taking over the other one's.
        if (!path_.empty()) RemoveTree(path_);
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

std::string TempDir::file(const std::string& rel) const {
    if (!rel.empty() && rel[0] == '/') return rel;
    return path_ + "/" + rel;
}

std::string TempDir::write(const std::string& rel, const std::string& content, mode_t mode) const {
    std::string full = file(rel);
    // slash > 0 skips a file directly under "/". For "/t/a/b/c.bin" the parents created are
    // "/t/a/b".
    auto slash = full.rfind('/');
    if (slash != std::string::npos && slash > 0) MakeDirs(full.substr(0, slash));
    WriteFile(full, content, mode);
    return full;
}

std::string TempDir::read(const std::string& rel) const { return ReadFile(file(rel)); }

std::string TempDir::mkdir(const std::string& rel, mode_t mode) const {
    std::string full = file(rel);
    MakeDirs(full, mode);
    return full;
}

std::string ReadFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw SysError("open " + path);
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            errno = e;
            throw SysError("read " + path);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

std::string ReadFileOr(const std::string& path) {
    try {
        return ReadFile(path);
    } catch (const std::exception&) {
        return "";
    }
}

void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
    // O_TRUNC means a shorter rewrite leaves only the new bytes. The mode given to open applies
    // only when the file is created; fchmod below sets it on existing files too.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) throw SysError("open " + path);
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            errno = e;
            throw SysError("write " + path);
        }
        done += static_cast<size_t>(n);
    }
    // The umask must not narrow what the caller asked for.
    ::fchmod(fd, mode);
    ::close(fd);
}

void MakeDirs(const std::string& path, mode_t mode) {
    if (path.empty()) return;
    // Each prefix ending before a '/' is created in turn, then the full path. For "/t/a/b":
    // find('/', 1) gives 2, so "/t"; then 4, so "/t/a"; then npos, so "/t/a/b", and the loop ends.
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        std::string part = path.substr(0, pos);
        if (part.empty()) continue;
        // Folders that already exist keep their mode. Only new ones get chmod, which undoes the
        // umask.
        if (::mkdir(part.c_str(), mode) == 0) {
            ::chmod(part.c_str(), mode);
        } else if (errno != EEXIST) {
            throw SysError("mkdir " + part);
        }
    }
    struct stat st {};
    // EEXIST is also returned when a plain file holds the name, so the final stat confirms the
    // whole path is a folder.
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw std::runtime_error("not a folder: " + path);
}

void RemoveTree(const std::string& path) {
    struct stat st {};
    // lstat keeps a symbolic link at the top from being followed: the link itself is unlinked. A
    // missing path is a no-op.
    if (::lstat(path.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        ::unlink(path.c_str());
        return;
    }
    ::nftw(path.c_str(), RemoveEntry, 32, FTW_DEPTH | FTW_PHYS);
}

bool PathExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace qelotest
