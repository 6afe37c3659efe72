/*
 * Validates PSK identities and keys, splits and reads PSK file lines, and renders and writes
 * entries. The writers pass every entry through PskText, which keeps only entries that pass both
 * validators, so a written file holds only checked lines. WritePskMap feeds a map into the same
 * path.
 */
#include "PskFile.h"

#include "FileOps.h"
#include "Utils.h"

#include <cerrno>
#include <cstdio>

bool IsValidPskIdentity(const std::string& identity)
{
    // Example: "gw01" and "gw-01.a" pass, "-gw" fails on its first character, and bytes outside
    // ASCII fall outside every range and fail.
    if (identity.empty() || identity.size() > 128)
        return false;
    for (char c : identity)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-'))
            return false;
    return identity[0] != '.' && identity[0] != '-' && identity[0] != '_';
}

bool IsValidPskKey(const std::string& key)
{
    if (key.size() != 64)
        return false;
    for (char c : key)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

bool SplitPskLine(const std::string& line, PskEntry& entry)
{
    std::vector<std::string> f;
    // Fields after the second are ignored: "a:b:c" gives identity a and key b.
    Tokenize(line, f, ':', true, false, false);
    if (f.size() < 2)
        return false;
    entry.identity = f[0];
    entry.key = f[1];
    return true;
}

PskReadResult ReadPskLines(const std::string& path, std::vector<std::string>& lines)
{
    lines.clear();
    if (ReadFileIntoVector(path.c_str(), lines, '#', true))
        return PskReadResult::Ok;
    // Relies on the errno left by the failed read, so a missing file is told apart from one that
    // exists but cannot be read.
    return errno == ENOENT ? PskReadResult::Missing : PskReadResult::Unreadable;
}

std::string PskText(const std::vector<PskEntry>& entries, int* dropped)
{
    std::string text;
    int bad = 0;
    for (const PskEntry& e : entries) {
        if (!IsValidPskIdentity(e.identity) || !IsValidPskKey(e.key)) {
            ++bad;
            continue;
        }
        text += e.identity + ":" + e.key + "\n";
    }
    if (dropped)
        *dropped = bad;
    return text;
}

bool WritePskEntries(const std::string& path, const std::vector<PskEntry>& entries, int* dropped)
{
    const std::string text = PskText(entries, dropped);
    if (text.empty())
        return false;
    return fileops::WriteFileAtomically(path, text, 0644);
}

bool WritePskMap(const std::string& path, const std::map<std::string, std::string>& entries,
                 int* dropped)
{
    std::vector<PskEntry> v;
    for (const auto& kv : entries)
        v.push_back({kv.first, kv.second});
    return WritePskEntries(path, v, dropped);
}
