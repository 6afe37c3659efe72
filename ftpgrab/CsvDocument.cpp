/*
 * Parses CSV from a file or an in-memory text. RowReader reads 64 KiB chunks with pread at
 * explicit offsets, splits rows at LF and cells at the separator, and carries quote state across
 * chunk borders. It feeds each row's raw bytes, without the LF, to a StreamHash, so that RowPlace,
 * RowStartsWith, Holds and Resume can later tell whether the same bytes still stand at the same
 * offset. Document runs a RowReader over the whole data, copies each row into its string table,
 * and then maps label rows and columns. Row stores a row's cells as one string plus the end offset
 * of each cell.
 */
#include "CsvDocument.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ios>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace csv {

namespace {

constexpr size_t kChunkSize = 65536;

[[noreturn]] void ThrowIo(const std::string& what, const std::string& path)
{
    // errno must still be the failing call's; Open restores it after its own close.
    throw std::ios_base::failure(what + " [" + path + "]: " + strerror(errno));
}

// Assembles eight bytes little-endian whatever the host order or alignment: bytes 01 02 … 08 give
// 0x0807060504030201.
uint64_t Load64(const unsigned char* p)
{
    uint64_t w = 0;
    for (int i = 7; i >= 0; --i)
        w = (w << 8) | p[i];
    return w;
}

} // namespace

std::vector<std::string> Row::Cells() const
{
    std::vector<std::string> out;
    out.reserve(size());
    for (size_t i = 0; i < size(); ++i)
        out.emplace_back(Cell(i));
    return out;
}

void StreamHash::Mix(uint64_t word)
{
    mHash ^= word;
    mHash *= 0x9E3779B97F4A7C15ULL;
    mHash ^= mHash >> 32;
}

// A word is mixed only when it has all eight bytes, so Add("abc") then Add("defgh") gives the same
// state as Add("abcdefgh"). The first loop completes a word left pending by the previous call.
// Byte k of a word lands at bits 8k.
void StreamHash::Add(const char* data, size_t n)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
    mLength += n;
    while (n > 0 && mPendingBytes > 0) {
        mPending |= static_cast<uint64_t>(*p++) << (8 * mPendingBytes);
        --n;
        if (++mPendingBytes == 8) {
            Mix(mPending);
            mPending = 0;
            mPendingBytes = 0;
        }
    }
    for (; n >= 8; n -= 8, p += 8)
        Mix(Load64(p));
    for (; n > 0; --n)
        mPending |= static_cast<uint64_t>(*p++) << (8 * mPendingBytes++);
}

uint64_t StreamHash::Value() const
{
    // The partial word and the total length are folded into a copy, not into the state, so Value
    // can be read mid-row and Add can go on after it.
    uint64_t h = mHash ^ mPending ^ (mLength * 0xC2B2AE3D27D4EB4FULL);
    h *= 0x9E3779B97F4A7C15ULL;
    return h ^ (h >> 29);
}

RowReader::RowReader(const SeparatorParams& separators, size_t maxRowBytes)
    : mSeparatorParams(separators), mMaxRowBytes(std::min<size_t>(maxRowBytes, UINT32_MAX))
{
    for (char c : {'"', '\r', '\n', separators.mSeparator})
        mSpecial[static_cast<unsigned char>(c)] = true;
}

RowReader::~RowReader()
{
    Close();
}

void RowReader::Close()
{
    if (mFd >= 0)
        close(mFd);
    mFd = -1;
    mPath.clear();
    mText.clear();
    mFromText = false;
    mDataStart = 0;
    mFileOffset = 0;
    mBufferLength = 0;
    mBufferPos = 0;
    mAtEnd = false;
    mRowStart = 0;
    mRowHash = StreamHash();
    mRowsRead = 0;
    mHaveRow = false;
    // Close resets every field, so a reused reader starts like a new one.
    mTerminated = true;
    mTooLong = false;
    mCellBytes = 0;
    mCellOpensQuote = false;
    mQuoted = false;
    mCrCount = 0;
    mRowEnds = 0;
}

void RowReader::Open(const std::string& path)
{
    // The new file is opened and checked before Close, so a failed Open leaves the current file
    // readable.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        ThrowIo("cannot open", path);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        ThrowIo("cannot read", path);
    }
    Close();
    mFd = fd;
    mPath = path;
    mBuffer.resize(kChunkSize);
    if (st.st_size > 2) {
        unsigned char bom[3];
        // Skipping a byte-order mark moves both the start of the data and the read position to 3.
        if (pread(fd, bom, 3, 0) == 3 && bom[0] == 0xEF && bom[1] == 0xBB && bom[2] == 0xBF)
            mDataStart = mFileOffset = 3;
    }
}

void RowReader::OpenText(std::string text)
{
    Close();
    mText = std::move(text);
    mFromText = true;
    mBuffer.resize(kChunkSize);
    if (mText.size() > 2 && mText.compare(0, 3, "\xEF\xBB\xBF") == 0)
        mDataStart = mFileOffset = 3;
}

long RowReader::ReadAt(unsigned long long offset, char* to, size_t n)
{
    // Text input imitates pread: 0 past the end, otherwise a copy of up to n bytes.
    if (mFromText) {
        if (offset >= mText.size())
            return 0;
        size_t got = std::min(n, static_cast<size_t>(mText.size() - offset));
        std::copy_n(mText.data() + offset, got, to);
        return static_cast<long>(got);
    }
    if (mFd < 0)
        return -1;
    ssize_t got;
    do
        got = pread(mFd, to, n, static_cast<off_t>(offset));
    while (got < 0 && errno == EINTR);
    return static_cast<long>(got);
}

bool RowReader::Fill()
{
    // The consumed chunk is added to the offset, so mFileOffset + mBufferPos is always the
    // absolute position. Once the end has been seen, nothing is read again until Resume clears
    // mAtEnd.
    mFileOffset += mBufferLength;
    mBufferPos = 0;
    mBufferLength = 0;
    if (mAtEnd)
        return false;
    long got = ReadAt(mFileOffset, mBuffer.data(), kChunkSize);
    if (got < 0)
        ThrowIo("cannot read", mPath);
    if (got == 0) {
        mAtEnd = true;
        return false;
    }
    mBufferLength = static_cast<size_t>(got);
    return true;
}

bool RowReader::HashAt(unsigned long long offset, unsigned long long n, uint64_t hash)
{
    // Read through a buffer of its own: the reading buffer holds the rows
    // still to come.
    char chunk[4096];
    StreamHash h;
    while (n > 0) {
        long got = ReadAt(offset, chunk, static_cast<size_t>(std::min<unsigned long long>(n, sizeof chunk)));
        // Fewer than n bytes left (a shorter file) means no match.
        if (got <= 0)
            return false;
        h.Add(chunk, static_cast<size_t>(got));
        offset += static_cast<unsigned long long>(got);
        n -= static_cast<unsigned long long>(got);
    }
    return h.Value() == hash;
}

void RowReader::AddRaw(size_t from, size_t to)
{
    // The hash covers raw bytes, including quotes and CRs, not the cell text after unquoting.
    mRowHash.Add(mBuffer.data() + from, to - from);
}

void RowReader::AddCellBytes(Row& row, const char* bytes, size_t n)
{
    // Whether the cell's first byte is a quote decides later quote handling. Over the limit, bytes
    // are counted but no longer stored.
    if (mCellBytes == 0)
        mCellOpensQuote = bytes[0] == '"';
    mCellBytes += n;
    if (!mTooLong)
        row.mText.append(bytes, n);
}

void RowReader::EndCell(Row& row)
{
    mCellBytes = 0;
    mCellOpensQuote = false;
    if (mTooLong)
        return;
    std::string& text = row.mText;
    const size_t from = row.mEnds.empty() ? 0 : row.mEnds.back();
    // Trimming touches only this cell's slice, from the previous cell end to the text's end.
    if (mSeparatorParams.mTrim) {
        size_t e = text.size();
        while (e > from && isspace(static_cast<unsigned char>(text[e - 1])))
            --e;
        size_t b = from;
        while (b < e && isspace(static_cast<unsigned char>(text[b])))
            ++b;
        text.resize(e);
        text.erase(from, b - from);
    }
    const size_t end = text.size();
    // For example, the cell "a""b" (quotes included) becomes a"b: outer quotes go and each doubled
    // quote keeps one.
    if (mSeparatorParams.mAutoQuote && end - from >= 2 && text[from] == '"' && text[end - 1] == '"') {
        size_t to = from;
        for (size_t i = from + 1; i + 1 < end; ++i) {
            text[to++] = text[i];
            if (text[i] == '"' && i + 2 < end && text[i + 1] == '"')
                ++i;
        }
        text.resize(to);
    }
    row.mEnds.push_back(static_cast<uint32_t>(text.size()));
}

bool RowReader::Next(Row& row)
{
    const SeparatorParams& s = mSeparatorParams;
    row.Clear();
    mCellBytes = 0;
    mCellOpensQuote = false;
    mTooLong = false;
    if (mBufferPos == mBufferLength && !Fill())
        return false;
    mHaveRow = false;
    mRowStart = mFileOffset + mBufferPos;
    mRowHash = StreamHash();
    // rawFrom marks where the not-yet-hashed bytes of this row begin in the current chunk. It
    // becomes 0 when a new chunk starts.
    size_t rawFrom = mBufferPos;
    for (;;) {
        // The row's length so far is the hashed bytes plus the unhashed run in this chunk. With a
        // limit of 10, the 11th byte without a LF sets TooLong.
        if (!mTooLong && mRowHash.Length() + (mBufferPos - rawFrom) > mMaxRowBytes) {
            // Over the limit: the rest of the row is read over, not held;
            // the cells completed so far stay.
            mTooLong = true;
            row.mText.resize(row.empty() ? 0 : row.mEnds.back());
        }
        if (mBufferPos == mBufferLength) {
            AddRaw(rawFrom, mBufferPos);
            rawFrom = 0;
            if (Fill())
                continue;
            // The data ends inside a row: a last row without a line feed.
            if (mCellBytes == 0 && row.empty() && !mTooLong)
                return false;
            EndCell(row);
            mTerminated = false;
            break;
        }
        // A run of bytes that are none of quote, separator, CR and LF.
        const char* buffer = mBuffer.data();
        size_t run = mBufferPos;
        while (run < mBufferLength && !mSpecial[static_cast<unsigned char>(buffer[run])])
            ++run;
        if (run > mBufferPos) {
            AddCellBytes(row, buffer + mBufferPos, run - mBufferPos);
            mBufferPos = run;
            continue;
        }
        char c = buffer[mBufferPos++];
        if (c == '"') {
            // A quote toggles quoting only when it opens a cell or the cell began with one, so
            // ab"c keeps its quote as data. A doubled "" inside a quoted cell toggles twice and
            // stays quoted.
            if (mCellBytes == 0 || mCellOpensQuote)
                mQuoted = !mQuoted;
            AddCellBytes(row, &c, 1);
        } else if (c == s.mSeparator) {
            if (mQuoted)
                AddCellBytes(row, &c, 1);
            else
                EndCell(row);
        } else if (c == '\r') {
            if (s.mQuotedLinebreaks && mQuoted)
                AddCellBytes(row, &c, 1);
            else
                ++mCrCount;
        } else if (s.mQuotedLinebreaks && mQuoted) {
            AddCellBytes(row, &c, 1);
        } else {
            // HasCR compares this count of LF-ended rows, halved, with the CR count. For example,
            // 10 rows with 6 CRs report CR LF line ends.
            ++mRowEnds;
            // The hash stops before the LF, matching RowPlace's length.
            AddRaw(rawFrom, mBufferPos - 1);
            EndCell(row);
            mQuoted = false;
            mTerminated = true;
            break;
        }
    }
    mHaveRow = true;
    ++mRowsRead;
    return true;
}

RowPlace RowReader::Place() const
{
    RowPlace p;
    p.valid = mHaveRow;
    p.offset = mRowStart;
    p.length = mRowHash.Length();
    p.hash = mRowHash.Value();
    return p;
}

bool RowReader::RowStartsWith(const RowPlace& place)
{
    if (!mHaveRow || !place.valid || mRowHash.Length() < place.length)
        return false;
    if (mRowHash.Length() == place.length)
        return mRowHash.Value() == place.hash;
    // A longer row is compared by rehashing its first place.length bytes from the data.
    return HashAt(mRowStart, place.length, place.hash);
}

bool RowReader::Holds(const RowPlace& place)
{
    if (!place.valid || place.offset < mDataStart)
        return false;
    char c = 0;
    // The row must begin at the data's start or right after a LF.
    if (place.offset > mDataStart && (ReadAt(place.offset - 1, &c, 1) != 1 || c != '\n'))
        return false;
    long after = ReadAt(place.offset + place.length, &c, 1);
    // It must be followed by a LF or the end of the data (a read of 0).
    if (after < 0 || (after == 1 && c != '\n'))
        return false;
    return HashAt(place.offset, place.length, place.hash);
}

bool RowReader::Resume()
{
    const unsigned long long pos = mFileOffset + mBufferPos;
    // What the data holds now is read afresh from here on.
    mFileOffset = pos;
    mBufferPos = 0;
    mBufferLength = 0;
    mAtEnd = false;
    if (!mFromText) {
        struct stat st;
        // Data now shorter than the resume position means it was cut.
        if (mFd < 0 || fstat(mFd, &st) != 0 || static_cast<unsigned long long>(st.st_size) < pos)
            return false;
    }
    if (!mHaveRow)
        return true;
    const unsigned long long length = mRowHash.Length();
    // For an LF-ended row the position must be just past its LF, and the row's bytes must hash as
    // before.
    if (mRowStart + length + (mTerminated ? 1 : 0) != pos || !HashAt(mRowStart, length, mRowHash.Value()))
        return false;
    if (mTerminated) {
        char c = 0;
        return ReadAt(mRowStart + length, &c, 1) == 1 && c == '\n';
    }
    // Its line feed may have come since: the whole row is read again.
    mFileOffset = mRowStart;
    mHaveRow = false;
    --mRowsRead;
    mQuoted = false;
    return true;
}

Document::Document(const std::string& path, const LabelParams& labels, const SeparatorParams& separators,
                   const ConverterParams& converters)
    : mPath(path), mLabelParams(labels), mSeparatorParams(separators), mConverterParams(converters)
{
    // The members are set before Load runs, so the parameters apply to this read.
    if (!mPath.empty())
        Load(mPath);
}

void Document::Clear()
{
    mData.clear();
    mColumnNames.clear();
    mRowNames.clear();
    mHasCR = false;
    mLastRowTerminated = true;
}

void Document::Load(const std::string& path)
{
    mPath = path;
    RowReader reader(mSeparatorParams);
    reader.Open(path);
    Read(reader);
}

void Document::Parse(const std::string& text)
{
    RowReader reader(mSeparatorParams);
    reader.OpenText(text);
    Read(reader);
}

void Document::Read(RowReader& reader)
{
    Clear();
    Row row;
    while (reader.Next(row)) {
        // A row over the limit is thrown, never stored half. The message counts rows from 1.
        if (reader.TooLong())
            throw std::length_error("CSV row " + std::to_string(reader.RowIndex() + 1) + " of [" + mPath +
                                    "] is longer than " + std::to_string(reader.MaxRowBytes()) + " bytes");
        mData.push_back(row.Cells());
    }
    mLastRowTerminated = reader.Terminated();
    mHasCR = reader.HasCR();
    MapLabels();
}

void Document::MapLabels()
{
    if (mLabelParams.mColumnNameIdx >= 0 && static_cast<size_t>(mLabelParams.mColumnNameIdx) < mData.size()) {
        const std::vector<std::string>& names = mData[static_cast<size_t>(mLabelParams.mColumnNameIdx)];
        for (size_t i = 0; i < names.size(); ++i)
            mColumnNames[names[i]] = i;
    }
    if (mLabelParams.mRowNameIdx >= 0 && GetRowCount() > 0) {
        for (size_t r = 0; r < GetRowCount(); ++r) {
            const std::vector<std::string>& row = mData[DataRow(r)];
            size_t c = static_cast<size_t>(mLabelParams.mRowNameIdx);
            // Rows too short to have a name cell are not named.
            if (c < row.size())
                mRowNames[row[c]] = r;
        }
    }
}

size_t Document::DataRow(size_t row) const
{
    // Data rows follow the column-name row. With mColumnNameIdx 2, data row 0 is mData[3]; with
    // -1, rows map unchanged.
    return row + static_cast<size_t>(mLabelParams.mColumnNameIdx + 1);
}

size_t Document::DataColumn(size_t column) const
{
    return column + static_cast<size_t>(mLabelParams.mRowNameIdx + 1);
}

size_t Document::GetRowCount() const
{
    size_t skip = static_cast<size_t>(mLabelParams.mColumnNameIdx + 1);
    // For example, 5 read rows and a name row at 0 give 4 data rows. With fewer rows than skipped,
    // the count is 0.
    return mData.size() > skip ? mData.size() - skip : 0;
}

std::vector<std::string> Document::GetColumn(size_t column) const
{
    std::vector<std::string> out;
    out.reserve(GetRowCount());
    for (size_t r = 0; r < GetRowCount(); ++r)
        out.push_back(mData.at(DataRow(r)).at(DataColumn(column)));
    return out;
}

const std::vector<std::string>& Document::GetRow(size_t row) const
{
    return mData.at(DataRow(row));
}

std::string Document::GetCell(size_t column, size_t row) const
{
    return mData.at(DataRow(row)).at(DataColumn(column));
}

} // namespace csv
