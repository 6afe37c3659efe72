#pragma once

#include <string>
#include <vector>

// Reads received tar archives (gzip-compressed or plain) without running tar
// on them: every member is checked before anything is written, and a
// violation rejects the whole archive.
//
// Accepted: regular files (and, where allowed, folders one level deep) whose
// names use [A-Za-z0-9._-] and do not begin with '-' or '.', no set-id or
// sticky bits, no member twice, within the member and size limits. Links,
// device nodes, FIFOs, long-name and extended headers are refused.
struct ArchiveRules {
    bool allowFolders = false;  // folders with files, one level (the configuration archive)
    size_t maxMembers = 4096;
    unsigned long long maxUnpackedBytes = 256ULL << 20;
};

class ArchiveReader {
public:
    // True when the archive may be unpacked; *members gets the member names
    // (folders with a trailing '/'); *why the reason of a refusal.
    static bool Check(const std::string& archive, const ArchiveRules& rules, std::vector<std::string>* members,
                      std::string* why);
    // Check, then write every member below destDir (which must exist): files
    // as 0644, folders as 0755, each file written under a temporary name and
    // renamed into place. Nothing is written when the check fails.
    static bool Extract(const std::string& archive, const ArchiveRules& rules, const std::string& destDir,
                        std::string* why);
    // A name that may stand for a member or a folder of one.
    static bool IsMemberName(const std::string& name);
};

// Text from outside for a log line: printable ASCII kept, anything else '?',
// so that received names cannot forge or split log lines.
std::string PrintableText(const std::string& text);
