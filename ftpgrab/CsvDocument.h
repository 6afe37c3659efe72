#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// A small CSV reader: reads a whole file into rows of cell texts. Errors
// (missing file, index out of range, a row over the row limit) are thrown as
// exceptions.
namespace csv {

// Row that holds the column names and column that holds the row names; -1: none.
struct LabelParams {
    explicit LabelParams(int32_t columnNameIdx = -1, int32_t rowNameIdx = -1)
        : mColumnNameIdx(columnNameIdx), mRowNameIdx(rowNameIdx)
    {
    }
    int32_t mColumnNameIdx;
    int32_t mRowNameIdx;
};

struct SeparatorParams {
    explicit SeparatorParams(char separator = ',', bool trim = false, bool hasCR = false,
                             bool quotedLinebreaks = false, bool autoQuote = true)
        : mSeparator(separator), mTrim(trim), mHasCR(hasCR), mQuotedLinebreaks(quotedLinebreaks),
          mAutoQuote(autoQuote)
    {
    }
    char mSeparator;
    bool mTrim;
    bool mHasCR;
    // Quoted cells may hold line breaks.
    bool mQuotedLinebreaks;
    // Remove enclosing quotes (and undouble inner ones) from quoted cells.
    bool mAutoQuote;
};

// Defaults for converting cells to numbers; cells read as text are copied.
struct ConverterParams {
    explicit ConverterParams(bool hasDefaultConverter = false, double defaultFloat = 0.0,
                             long long defaultInteger = 0)
        : mHasDefaultConverter(hasDefaultConverter), mDefaultFloat(defaultFloat),
          mDefaultInteger(defaultInteger)
    {
    }
    bool mHasDefaultConverter;
    double mDefaultFloat;
    long long mDefaultInteger;
};

// One row's cells, held as one text and the end of each cell in it, so a
// row of many small cells costs a few bytes a cell, not a string each.
class Row {
public:
    size_t size() const { return mEnds.size(); }
    bool empty() const { return mEnds.empty(); }
    std::string_view Cell(size_t i) const
    {
        size_t from = i == 0 ? 0 : mEnds[i - 1];
        return std::string_view(mText).substr(from, mEnds[i] - from);
    }
    std::vector<std::string> Cells() const;
    void Clear()
    {
        mText.clear();
        mEnds.clear();
    }

private:
    friend class RowReader;
    std::string mText;
    std::vector<uint32_t> mEnds;
};

// Where a row stood in a file and what its bytes were (without the line
// feed), so that a later look can tell whether the file still holds that
// very row there, not just an equal one elsewhere.
struct RowPlace {
    bool valid = false;
    unsigned long long offset = 0;
    unsigned long long length = 0;
    uint64_t hash = 0;
    bool operator==(const RowPlace& o) const
    {
        return valid == o.valid && offset == o.offset && length == o.length && hash == o.hash;
    }
};

// A hash of a byte stream, eight bytes at a time, the same however the
// stream is cut into pieces. For telling whether bytes are still the same,
// not against crafted collisions.
class StreamHash {
public:
    void Add(const char* data, size_t n);
    uint64_t Value() const;
    unsigned long long Length() const { return mLength; }

private:
    void Mix(uint64_t word);

    uint64_t mHash = 0x84222325CBF29CE4ULL;
    uint64_t mPending = 0;
    unsigned mPendingBytes = 0;
    unsigned long long mLength = 0;
};

// Reads a CSV file (or a text) one row at a time by the same rules as
// Document, holding only the row at hand and one 64 KiB chunk, so a scan of
// a large file costs little memory. A row longer than the row limit is not
// held: it is read over and reported (TooLong) with only the cells that
// ended within the limit. Errors are exceptions as in Document.
class RowReader {
public:
    // Rows longer than this many bytes (without the line feed) are refused.
    static constexpr size_t kDefaultMaxRowBytes = 1024 * 1024;

    explicit RowReader(const SeparatorParams& separators = SeparatorParams(),
                       size_t maxRowBytes = kDefaultMaxRowBytes);
    ~RowReader();
    RowReader(const RowReader&) = delete;
    RowReader& operator=(const RowReader&) = delete;

    // Throws std::ios_base::failure when the file cannot be opened. A leading
    // UTF-8 byte-order mark is skipped (never in a file of 2 bytes or less).
    void Open(const std::string& path);
    void OpenText(std::string text);
    void Close();

    // The next row; false at the end of the data. A row over the limit
    // comes back with the cells that ended within the limit (TooLong).
    // Throws std::ios_base::failure when the file cannot be read.
    bool Next(Row& row);
    // 0-based index of the row just read, counting every row of the data.
    size_t RowIndex() const { return mRowsRead - 1; }
    // The row just read was over the row limit.
    bool TooLong() const { return mTooLong; }
    size_t MaxRowBytes() const { return mMaxRowBytes; }
    // Whether the row just read was ended by a line feed (false only for a
    // last row still being written, or a file cut short).
    bool Terminated() const { return mTerminated; }
    // Whether the data read so far used CR LF line ends.
    bool HasCR() const { return (mRowEnds / 2) < mCrCount; }
    // The place of the row just read.
    RowPlace Place() const;
    // The row just read begins with the bytes of the row at `place` (the
    // same row, or that row extended).
    bool RowStartsWith(const RowPlace& place);
    // The data holds the row of `place` there now: a row starts at its
    // offset with its bytes, and a line feed or the end of the data follows.
    bool Holds(const RowPlace& place);

    // Reading paused after a row and goes on later: true when the data
    // still holds that row where it was read. Reading goes on after it when
    // it ended with a line feed; a row without one is read again (with its
    // index), since the data may have grown inside it. False when the data
    // was cut or rewritten in place meanwhile.
    bool Resume();

private:
    bool Fill();
    // Reads up to n bytes at offset; the count read, -1 on an error.
    long ReadAt(unsigned long long offset, char* to, size_t n);
    // Whether the n bytes at offset have the given hash.
    bool HashAt(unsigned long long offset, unsigned long long n, uint64_t hash);
    void AddRaw(size_t from, size_t to);
    void AddCellBytes(Row& row, const char* bytes, size_t n);
    void EndCell(Row& row);

    SeparatorParams mSeparatorParams;
    size_t mMaxRowBytes;
    int mFd = -1;
    std::string mPath;
    std::string mText;
    bool mFromText = false;
    unsigned long long mDataStart = 0;  // after a byte-order mark
    unsigned long long mFileOffset = 0; // offset of mBuffer[0]
    std::vector<char> mBuffer;
    size_t mBufferLength = 0;
    size_t mBufferPos = 0;
    bool mAtEnd = false;
    // The bytes that end a run of cell bytes.
    bool mSpecial[256] = {};
    // The row just read (or being read): where it began, and its bytes'
    // length and hash so far.
    unsigned long long mRowStart = 0;
    StreamHash mRowHash;
    size_t mRowsRead = 0;
    bool mHaveRow = false;
    bool mTerminated = true;
    bool mTooLong = false;
    // The cell being read: bytes so far, and whether its first one was a quote.
    size_t mCellBytes = 0;
    bool mCellOpensQuote = false;
    bool mQuoted = false;
    unsigned long long mCrCount = 0;
    unsigned long long mRowEnds = 0;
};

class Document {
public:
    // A non-empty path is read at once (throws when it cannot be read).
    explicit Document(const std::string& path = std::string(), const LabelParams& labels = LabelParams(),
                      const SeparatorParams& separators = SeparatorParams(),
                      const ConverterParams& converters = ConverterParams());

    // Reads (again) the file at path; throws std::ios_base::failure, and
    // std::length_error for a row over RowReader's row limit.
    void Load(const std::string& path);
    // Parses text as the content of a file.
    void Parse(const std::string& text);
    void Clear();

    // The cell of column `column` of every data row; throws std::out_of_range
    // when a row is too short.
    std::vector<std::string> GetColumn(size_t column) const;
    // One cell; throws std::out_of_range.
    std::string GetCell(size_t column, size_t row) const;
    // The cells of one data row; throws std::out_of_range.
    const std::vector<std::string>& GetRow(size_t row) const;
    // Number of data rows.
    size_t GetRowCount() const;
    // False when the file's last row was not ended by a line feed (a file that
    // is still being written, or a transfer cut short).
    bool IsLastRowTerminated() const { return mLastRowTerminated; }
    // Whether the file used CR LF line ends.
    bool HasCR() const { return mHasCR; }

private:
    void Read(RowReader& reader);
    void MapLabels();
    size_t DataRow(size_t row) const;
    size_t DataColumn(size_t column) const;

    std::string mPath;
    LabelParams mLabelParams;
    SeparatorParams mSeparatorParams;
    ConverterParams mConverterParams;
    std::vector<std::vector<std::string>> mData;
    std::map<std::string, size_t> mColumnNames;
    std::map<std::string, size_t> mRowNames;
    bool mHasCR = false;
    bool mLastRowTerminated = true;
};

} // namespace csv
