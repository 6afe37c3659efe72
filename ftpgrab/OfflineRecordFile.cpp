/*
 * Keeps an append-only text file of comma-separated records and shrinks it in place. FormatLine
 * codes each field with Encode so that commas, percent signs, control bytes and edge blanks cannot
 * break a line, and SplitLine reverses that through PercentDecode. ReadAll applies SplitLine to
 * every line the shared reader returns. Append writes a batch, syncs it and, once the file's size
 * passes m_ullCompactAbove, calls Compact. Compact keeps the last valid line per tag id, writes
 * them to a .tmp file and renames it over the original. It then raises the bound to twice the kept
 * size, never below the size given at construction.
 */
#include "OfflineRecordFile.h"

#include "PercentCoding.h"
#include "Utils.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Only what would break a line: commas separate the fields, '%' starts a
// code, control bytes would end or bend the line, and blanks at either end
// of a field would be trimmed by line readers. Everything else (the blank
// inside a usual date-time above all) is written as it is.
std::string Encode(const std::string& text)
{
    // For an empty or all-blank text, first and last are npos, so every blank counts as an edge
    // blank and "  " becomes "%20%20".
    const size_t first = text.find_first_not_of(' ');
    const size_t last = text.find_last_not_of(' ');
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Example: " a b " has first 1 and last 3, so only the blanks at 0 and 4 are coded, giving
        // "%20a b%20".
        bool edgeBlank = c == ' ' && (first == std::string::npos || i < first || i > last);
        // Bytes 0x80 and above pass unchanged, so UTF-8 text keeps its bytes. '%' itself must be
        // coded, or PercentDecode would turn a literal "%41" into 'A'.
        if (c == ',' || c == '%' || c < ' ' || c == 0x7F || edgeBlank)
            AppendPercentByte(out, c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

// Loops until every byte is written and retries a write interrupted by a signal. A zero-byte write
// or any other error returns false, possibly after part of the data was written.
bool WriteAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

// Both bounds start at compactAboveBytes. m_ullCompactAbove later moves, while
// m_ullMinCompactAbove stays as the floor that Compact falls back to.
OfflineRecordFile::OfflineRecordFile(std::string path, unsigned long long compactAboveBytes)
    : m_strPath(std::move(path)), m_ullCompactAbove(compactAboveBytes), m_ullMinCompactAbove(compactAboveBytes)
{
}

// The id is written in decimal and never coded, since digits cannot break a line. For example, id
// 7 with name "a,b" starts the line "7,a%2Cb,".
std::string OfflineRecordFile::FormatLine(uint32_t tagId, const std::string& tagName, const std::string& dateTime,
                                          const std::string& value)
{
    return std::to_string(tagId) + "," + Encode(tagName) + "," + Encode(dateTime) + "," + Encode(value);
}

// Splits on every raw comma before decoding, so a coded comma (%2C) stays inside its field. An
// empty line yields one empty field, and "a,,b" yields three fields.
std::vector<std::string> OfflineRecordFile::SplitLine(const std::string& line)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t comma = line.find(',', start);
        // Decoding each piece only after the split is what keeps fields apart: decoding first
        // would turn %2C into a separator.
        fields.push_back(PercentDecode(line.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return fields;
}

std::vector<std::vector<std::string>> OfflineRecordFile::ReadAll(const std::string& path)
{
    std::vector<std::string> lines;
    std::vector<std::vector<std::string>> out;
    // When ReadFileIntoVector fails, the result is an empty list.
    if (!ReadFileIntoVector(path.c_str(), lines, '#', true))
        return out;
    out.reserve(lines.size());
    for (const std::string& l : lines)
        out.push_back(SplitLine(l));
    return out;
}

bool OfflineRecordFile::Append(const std::vector<std::string>& lines)
{
    // An empty batch reports success without opening or creating the file.
    if (lines.empty())
        return true;
    std::string data;
    for (const std::string& l : lines)
        data += l + "\n";
    // O_APPEND places each write at the current end even if the file grew meanwhile. O_CREAT lets
    // the first append create the file with mode 0644.
    int fd = open(m_strPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // fsync runs only after every byte was written; a failed write skips it and leaves ok false.
    bool ok = WriteAll(fd, data) && fsync(fd) == 0;
    struct stat st;
    // If fstat fails, size is 0, so no compaction starts.
    unsigned long long size = fstat(fd, &st) == 0 ? static_cast<unsigned long long>(st.st_size) : 0;
    close(fd);
    // Compaction only follows a successful append, and its own result is not returned: Append
    // reports only whether the lines were stored.
    if (ok && size > m_ullCompactAbove)
        Compact();
    return ok;
}

bool OfflineRecordFile::Compact()
{
    std::vector<std::string> lines;
    // Reads the file as it now stands, so lines just appended by Append are included.
    if (!ReadFileIntoVector(m_strPath.c_str(), lines, '#', true))
        return false;
    // Last valid line per tag id, in the order of those last lines.
    std::map<std::string, size_t> last;
    // A line counts only with exactly four fields and a first field accepted by IsPositiveNumber;
    // other lines are dropped from the rewrite. A later line overwrites an earlier index, so each
    // id maps to its last line.
    for (size_t i = 0; i < lines.size(); ++i) {
        std::vector<std::string> f = SplitLine(lines[i]);
        if (f.size() == 4 && IsPositiveNumber(f[0]))
            last[f[0]] = i;
    }
    // keep marks the chosen indices so that lines are written in file order, not in the map's id
    // order. For example, lines A (id 2), B (id 1), C (id 2) keep B then C.
    std::vector<bool> keep(lines.size(), false);
    for (const auto& e : last)
        keep[e.second] = true;
    std::string data;
    for (size_t i = 0; i < lines.size(); ++i)
        if (keep[i])
            data += lines[i] + "\n";
    // The temporary file sits in the same folder as the target, so rename replaces the target in a
    // single step.
    std::string tmp = m_strPath + ".tmp";
    // O_TRUNC discards a .tmp left by an earlier failed run.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = WriteAll(fd, data) && fsync(fd) == 0;
    close(fd);
    // On any write, sync or rename failure the temporary file is removed and the original file is
    // left as it was.
    if (!ok || rename(tmp.c_str(), m_strPath.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    // Many tags keep a large compacted file: compact again only once it has doubled.
    m_ullCompactAbove = std::max<unsigned long long>(m_ullMinCompactAbove, 2ULL * data.size());
    return true;
}
