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
    throw std::ios_base::failure(what + " [" + path + "]: " + strerror(errno));
}

} // namespace

RowReader::RowReader(const SeparatorParams& separators) : mSeparatorParams(separators) {}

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
    mFileOffset = 0;
    mBufferLength = 0;
    mBufferPos = 0;
    mAtEnd = false;
    mCell.clear();
    mRaw.clear();
    mRowStart = 0;
    mHaveRow = false;
    mTerminated = true;
    mQuoted = false;
    mCrCount = 0;
    mRowEnds = 0;
}

void RowReader::Open(const std::string& path)
{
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
        if (pread(fd, bom, 3, 0) == 3 && bom[0] == 0xEF && bom[1] == 0xBB && bom[2] == 0xBF)
            mFileOffset = 3;
    }
}

void RowReader::OpenText(std::string text)
{
    Close();
    mText = std::move(text);
    mFromText = true;
    mBuffer.resize(kChunkSize);
    if (mText.size() > 2 && mText.compare(0, 3, "\xEF\xBB\xBF") == 0)
        mFileOffset = 3;
}

bool RowReader::Fill()
{
    mFileOffset += mBufferLength;
    mBufferPos = 0;
    mBufferLength = 0;
    if (mAtEnd)
        return false;
    size_t n = 0;
    if (mFromText) {
        if (mFileOffset < mText.size())
            n = std::min(kChunkSize, static_cast<size_t>(mText.size() - mFileOffset));
        std::copy_n(mText.data() + mFileOffset, n, mBuffer.data());
    } else if (mFd >= 0) {
        ssize_t got;
        do
            got = pread(mFd, mBuffer.data(), kChunkSize, static_cast<off_t>(mFileOffset));
        while (got < 0 && errno == EINTR);
        if (got < 0)
            ThrowIo("cannot read", mPath);
        n = static_cast<size_t>(got);
    }
    if (n == 0) {
        mAtEnd = true;
        return false;
    }
    mBufferLength = n;
    return true;
}

void RowReader::EndCell(std::vector<std::string>& cells)
{
    std::string& cell = mCell;
    if (mSeparatorParams.mTrim) {
        size_t b = 0;
        while (b < cell.size() && isspace(static_cast<unsigned char>(cell[b])))
            ++b;
        size_t e = cell.size();
        while (e > b && isspace(static_cast<unsigned char>(cell[e - 1])))
            --e;
        cell = cell.substr(b, e - b);
    }
    if (mSeparatorParams.mAutoQuote && cell.size() >= 2 && cell.front() == '"' && cell.back() == '"') {
        std::string out;
        out.reserve(cell.size() - 2);
        for (size_t i = 1; i + 1 < cell.size(); ++i) {
            out += cell[i];
            if (cell[i] == '"' && i + 2 < cell.size() && cell[i + 1] == '"')
                ++i;
        }
        cell.swap(out);
    }
    cells.push_back(cell);
    cell.clear();
}

bool RowReader::Next(std::vector<std::string>& cells)
{
    const SeparatorParams& s = mSeparatorParams;
    cells.clear();
    mCell.clear();
    mRaw.clear();
    if (mBufferPos == mBufferLength && !Fill())
        return false;
    mHaveRow = true;
    mRowStart = mFileOffset + mBufferPos;
    size_t rawFrom = mBufferPos;
    for (;;) {
        if (mBufferPos == mBufferLength) {
            mRaw.append(mBuffer.data() + rawFrom, mBufferPos - rawFrom);
            rawFrom = 0;
            if (!Fill()) {
                // The data ends inside a row: a last row without a line feed.
                if (mCell.empty() && cells.empty())
                    return false;
                EndCell(cells);
                mTerminated = false;
                return true;
            }
        }
        char c = mBuffer[mBufferPos++];
        if (c == '"') {
            if (mCell.empty() || mCell[0] == '"')
                mQuoted = !mQuoted;
            mCell += c;
        } else if (c == s.mSeparator) {
            if (mQuoted)
                mCell += c;
            else
                EndCell(cells);
        } else if (c == '\r') {
            if (s.mQuotedLinebreaks && mQuoted)
                mCell += c;
            else
                ++mCrCount;
        } else if (c == '\n') {
            if (s.mQuotedLinebreaks && mQuoted) {
                mCell += c;
            } else {
                ++mRowEnds;
                mRaw.append(mBuffer.data() + rawFrom, mBufferPos - 1 - rawFrom);
                EndCell(cells);
                mQuoted = false;
                mTerminated = true;
                return true;
            }
        } else {
            mCell += c;
        }
    }
}

bool RowReader::Resume()
{
    if (mFromText || mFd < 0)
        return true;
    const unsigned long long pos = mFileOffset + mBufferPos;
    // What the file holds now is read afresh from here on.
    mFileOffset = pos;
    mBufferPos = 0;
    mBufferLength = 0;
    mAtEnd = false;
    struct stat st;
    if (fstat(mFd, &st) != 0 || static_cast<unsigned long long>(st.st_size) < pos)
        return false;
    if (!mHaveRow)
        return true;
    std::string was = mRaw;
    if (mTerminated)
        was += '\n';
    if (was.size() != pos - mRowStart)
        return false;
    std::string now(was.size(), '\0');
    ssize_t got = pread(mFd, &now[0], now.size(), static_cast<off_t>(mRowStart));
    return got == static_cast<ssize_t>(now.size()) && now == was;
}

Document::Document(const std::string& path, const LabelParams& labels, const SeparatorParams& separators,
                   const ConverterParams& converters)
    : mPath(path), mLabelParams(labels), mSeparatorParams(separators), mConverterParams(converters)
{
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
    std::vector<std::string> row;
    while (reader.Next(row))
        mData.push_back(row);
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
            if (c < row.size())
                mRowNames[row[c]] = r;
        }
    }
}

size_t Document::DataRow(size_t row) const
{
    return row + static_cast<size_t>(mLabelParams.mColumnNameIdx + 1);
}

size_t Document::DataColumn(size_t column) const
{
    return column + static_cast<size_t>(mLabelParams.mRowNameIdx + 1);
}

size_t Document::GetRowCount() const
{
    size_t skip = static_cast<size_t>(mLabelParams.mColumnNameIdx + 1);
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
