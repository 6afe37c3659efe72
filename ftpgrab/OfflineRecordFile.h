#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The driver's record of the last row each tag sent, one line per sent row:
// tag id, tag name, date-time text, value text, separated by commas. Only
// what would break a line is written as %XX (',', '%', control bytes, blanks
// at either end of a field), so a usual line is the plain text of the row,
// and names and times with commas or edge blanks still read back as they
// were sent. Lines written without any coding read back as they stand.
// Written by the program itself (no shell); the file is compacted to the
// last line of each tag once it grows past a bound.
class OfflineRecordFile {
public:
    explicit OfflineRecordFile(std::string path, unsigned long long compactAboveBytes = 1024 * 1024);

    const std::string& Path() const { return m_strPath; }

    static std::string FormatLine(uint32_t tagId, const std::string& tagName, const std::string& dateTime,
                                  const std::string& value);
    // The decoded fields of one line (any count; a valid line has 4).
    static std::vector<std::string> SplitLine(const std::string& line);
    // Every line of the file, split and decoded; a missing file has none.
    static std::vector<std::vector<std::string>> ReadAll(const std::string& path);

    // Appends lines (each without its line feed) and syncs them to disk.
    // False when they could not all be written.
    bool Append(const std::vector<std::string>& lines);
    // Rewrites the file with the last valid line of each tag id, through a
    // temporary file and a rename, so a crash leaves the old or the new file.
    bool Compact();

private:
    std::string m_strPath;
    unsigned long long m_ullCompactAbove;
    unsigned long long m_ullMinCompactAbove;
};
