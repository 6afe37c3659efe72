/*
 * Installs a set of file changes as one whole. Write, KeepCopy and Remove only record one Op per
 * path. Commit first writes a journal that says which targets existed. It then keeps each existing
 * target under a second hard-link name ending in kUndoEnding and applies the Ops in order. On the
 * first failure it puts back every Op up to and including the failed one, from last to first.
 * Recover replays the same undo from a journal that a killed Commit left behind, and both end by
 * removing the journal and the second names.
 */
#include "FileSetInstall.h"

#include "FileOps.h"
#include "Utils.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Suffix of the second name that holds a target's previous file while a set is applied; Commit,
// Undo and Recover all build it the same way from the target path.
const char* const kUndoEnding = ".undo-qelo";

// Must be called before any other call can overwrite errno, so each error text names the failing
// step.
std::string Errno()
{
    return strerror(errno);
}

}  // namespace

// A linear search keeps one Op per path: a later change of the same path takes the earlier one's
// slot, so Ops are applied in the order their paths were first mentioned.
void FileSetInstall::Add(Op op)
{
    for (Op& o : m_ops) {
        if (o.path == op.path) {
            o = std::move(op);
            return;
        }
    }
    m_ops.push_back(std::move(op));
}

void FileSetInstall::Write(const std::string& path, const std::string& content, int mode, bool forceMode)
{
    Op op;
    op.kind = Kind::Write;
    op.path = path;
    op.content = content;
    op.mode = mode;
    op.forceMode = forceMode;
    Add(std::move(op));
}

// Checked when planned, not at Commit: a missing source, or one that is not a regular file,
// records nothing. lstat does not follow a symbolic link, so a link never qualifies.
void FileSetInstall::KeepCopy(const std::string& from, const std::string& path)
{
    struct stat st;
    if (lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return;
    Op op;
    op.kind = Kind::Link;
    op.path = path;
    op.from = from;
    Add(std::move(op));
}

void FileSetInstall::Remove(const std::string& path)
{
    Op op;
    op.kind = Kind::Remove;
    op.path = path;
    Add(std::move(op));
}

// For a target that existed, it first hard-links the target to path + kUndoEnding so Undo can
// rename it back. A second name left from an earlier run is unlinked first, because link fails
// when the new name exists.
bool FileSetInstall::Apply(const Op& op, std::string* why)
{
    const std::string undo = op.path + kUndoEnding;
    if (op.hadOld) {
        unlink(undo.c_str());
        if (link(op.path.c_str(), undo.c_str()) != 0) {
            *why = "cannot keep the previous " + op.path + ": " + Errno();
            return false;
        }
    }
    switch (op.kind) {
    case Kind::Write:
        if (!fileops::WriteFileAtomically(op.path, op.content, op.mode)) {
            *why = "cannot write " + op.path + ": " + Errno();
            return false;
        }
        // The header says an existing file keeps its own mode, so forceMode sets op.mode
        // explicitly after the write.
        if (op.forceMode && chmod(op.path.c_str(), static_cast<mode_t>(op.mode)) != 0) {
            *why = "cannot set the mode of " + op.path + ": " + Errno();
            return false;
        }
        return true;
    case Kind::Link: {
        // The link is made under a temporary name and renamed over the target, so the target is
        // replaced in one step. A leftover temporary name is removed first, since link will not
        // overwrite one.
        const std::string tmp = op.path + ".tmp-qelo";
        unlink(tmp.c_str());
        if (link(op.from.c_str(), tmp.c_str()) != 0 || rename(tmp.c_str(), op.path.c_str()) != 0) {
            *why = "cannot keep " + op.from + " as " + op.path + ": " + Errno();
            unlink(tmp.c_str());
            return false;
        }
        return true;
    }
    case Kind::Remove:
        // A file that is already gone counts as removed.
        if (unlink(op.path.c_str()) != 0 && errno != ENOENT) {
            *why = "cannot remove " + op.path + ": " + Errno();
            return false;
        }
        return true;
    }
    // Reached only for a kind the switch does not list.
    return false;
}

// With no earlier file, the target is removed (already missing counts as success). With one, the
// second name is renamed back over the target.
bool FileSetInstall::Undo(const std::string& path, bool hadOld)
{
    if (!hadOld)
        return unlink(path.c_str()) == 0 || errno == ENOENT;
    const std::string undo = path + kUndoEnding;
    // No second name: the change never began, the previous file is in place.
    return rename(undo.c_str(), path.c_str()) == 0 || errno == ENOENT;
}

// hadOld is taken for every Op in one pass before any change, and written as a "1 path" or "0
// path" line. A folder as target stops the commit before the journal exists.
bool FileSetInstall::Commit(const std::string& journal, std::string* why)
{
    std::string text;
    for (Op& op : m_ops) {
        struct stat st;
        op.hadOld = lstat(op.path.c_str(), &st) == 0;
        if (op.hadOld && S_ISDIR(st.st_mode)) {
            *why = op.path + " is a folder";
            return false;
        }
        text += (op.hadOld ? "1 " : "0 ") + op.path + "\n";
    }
    if (!fileops::WriteFileAtomically(journal, text, 0600)) {
        *why = "cannot write " + journal + ": " + Errno();
        return false;
    }
    // done counts the Ops that succeeded; the loop stops at the first failure, with *why set by
    // Apply.
    size_t done = 0;
    while (done < m_ops.size() && Apply(m_ops[done], why))
        ++done;
    const bool whole = done == m_ops.size();
    if (!whole) {
        // The failed change may have begun: it is put back too.
        for (size_t i = done + 1; i-- > 0;) {
            if (!Undo(m_ops[i].path, m_ops[i].hadOld))
                *why += "; and cannot put back " + m_ops[i].path + ": " + Errno();
        }
    }
    // The journal and the second names go in both outcomes. After success the previous files are
    // no longer needed; after a rollback, renaming back has already taken the second names away.
    unlink(journal.c_str());
    for (const Op& op : m_ops)
        if (op.hadOld)
            unlink((op.path + kUndoEnding).c_str());
    return whole;
}

// Returns false only when the journal cannot be read. Lines are undone from last to first, as
// Commit's rollback does, and each line's second name is unlinked afterwards.
bool FileSetInstall::Recover(const std::string& journal, const std::string& root, std::string* report)
{
    std::vector<std::string> lines;
    if (!ReadFileIntoVector(journal.c_str(), lines, '\0', false))
        return false;
    report->clear();
    for (size_t i = lines.size(); i-- > 0;) {
        const std::string& line = lines[i];
        // Each line has the form "0 path" or "1 path". A line of two characters or fewer gives an
        // empty path, which the root prefix test refuses for a non-empty root.
        const std::string path = line.size() > 2 ? line.substr(2) : "";
        // Only what an installation below root can have changed.
        if ((line[0] != '0' && line[0] != '1') || line[1] != ' ' || path.compare(0, root.size(), root) != 0 ||
            path.find("/../") != std::string::npos) {
            *report += (report->empty() ? "" : "; ") + std::string("ignored a line that names no file of ours");
            continue;
        }
        if (!Undo(path, line[0] == '1'))
            *report += (report->empty() ? "" : "; ") + ("cannot put back " + path + ": " + Errno());
        // Removed whether or not Undo succeeded.
        unlink((path + kUndoEnding).c_str());
    }
    unlink(journal.c_str());
    return true;
}
