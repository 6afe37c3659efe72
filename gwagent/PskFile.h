#pragma once

#include <map>
#include <string>
#include <vector>

// The PSK file: "<identity>:<key>" lines, '#' comment lines. Whatever goes
// into it is validated first, since the broker, the bridge and the drivers
// take identities and keys from it.

struct PskEntry {
    std::string identity;
    std::string key;
};

// Identity characters [A-Za-z0-9._-], beginning with a letter or digit, at
// most 128 characters: it becomes a TLS identity, a topic and a file name.
bool IsValidPskIdentity(const std::string& identity);
// 64 hexadecimal digits.
bool IsValidPskKey(const std::string& key);
// First two ':'-fields (empty fields skipped); false with fewer than two.
bool SplitPskLine(const std::string& line, PskEntry& entry);

enum class PskReadResult { Ok, Missing, Unreadable };
// Lines without comments and empty lines (cleared first).
PskReadResult ReadPskLines(const std::string& path, std::vector<std::string>& lines);

// The file's text: one "identity:key" line per valid entry, in the given
// order; the others are left out and counted in *dropped.
std::string PskText(const std::vector<PskEntry>& entries, int* dropped);
// Replaces the file atomically with one "identity:key" line per entry, in the
// given order. Entries that fail validation are left out and counted in
// *dropped. Refuses (false, file untouched) when nothing valid is left.
bool WritePskEntries(const std::string& path, const std::vector<PskEntry>& entries, int* dropped);
// The same from an ordered map (ascending identity order).
bool WritePskMap(const std::string& path, const std::map<std::string, std::string>& entries,
                 int* dropped);
