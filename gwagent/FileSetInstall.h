#pragma once

#include <string>
#include <vector>

// Puts a set of files in place as one: every change is made, or none stays.
// Each target's previous file is kept under a second name (a hard link)
// until every change is in place, and is put back when one fails. A journal
// written before the first change lets the next start undo a set that a
// kill cut short (Recover).
class FileSetInstall {
public:
    // `content` replaces `path`; a new file gets `mode`, an existing one keeps
    // its own unless forceMode.
    void Write(const std::string& path, const std::string& content, int mode, bool forceMode = false);
    // `path` becomes a second name of the file now at `from` (the previous
    // version of a program); nothing when `from` is no plain file.
    void KeepCopy(const std::string& from, const std::string& path);
    // `path` goes.
    void Remove(const std::string& path);
    // A later change of a path replaces the earlier one.
    bool Empty() const { return m_ops.empty(); }

    // Makes every change in order; on a failure puts back what was changed
    // and gives the target and the reason in *why.
    bool Commit(const std::string& journal, std::string* why);
    // Undoes the set a journal names, when one was left; only paths below
    // `root` are touched. True when there was one to undo.
    static bool Recover(const std::string& journal, const std::string& root, std::string* report);

private:
    enum class Kind { Write, Link, Remove };
    struct Op {
        Kind kind = Kind::Write;
        std::string path, content, from;
        int mode = 0644;
        bool forceMode = false;
        bool hadOld = false;
    };

    void Add(Op op);
    static bool Apply(const Op& op, std::string* why);
    // Puts back the previous file (or removes a new one); false when it stays changed.
    static bool Undo(const std::string& path, bool hadOld);

    std::vector<Op> m_ops;
};
