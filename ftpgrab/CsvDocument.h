#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// A small CSV reader: reads a whole file into rows of cell texts. Errors
// (missing file, index out of range) are thrown as exceptions.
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

// Reads a CSV file (or a text) one row at a time by the same rules as
// Document, holding only the row at hand and one 64 KiB chunk, so a scan of
// a large file costs little memory. Errors are exceptions as in Document.
class RowReader {
public:
    explicit RowReader(const SeparatorParams& separators = SeparatorParams());
    ~RowReader();
    RowReader(const RowReader&) = delete;
    RowReader& operator=(const RowReader&) = delete;

    // Throws std::ios_base::failure when the file cannot be opened. A leading
    // UTF-8 byte-order mark is skipped (never in a file of 2 bytes or less).
    void Open(const std::string& path);
    void OpenText(std::string text);
    void Close();

    // The next row's cells; false at the end of the data. Throws
    // std::ios_base::failure when the file cannot be read.
    bool Next(std::vector<std::string>& cells);
    // The bytes of the row just read, without its line feed.
    const std::string& Raw() const { return mRaw; }
    // Whether the row just read was ended by a line feed (false only for a
    // last row still being written, or a file cut short).
    bool Terminated() const { return mTerminated; }
    // Whether the data read so far used CR LF line ends.
    bool HasCR() const { return (mRowEnds / 2) < mCrCount; }

    // Reading paused after a row and goes on later: true when the file
    // still holds that row where it was read, so the rows after it follow
    // on. False when it was cut or rewritten in place meanwhile.
    bool Resume();

private:
    bool Fill();
    void EndCell(std::vector<std::string>& cells);

    SeparatorParams mSeparatorParams;
    int mFd = -1;
    std::string mPath;
    std::string mText;
    bool mFromText = false;
    unsigned long long mFileOffset = 0; // offset of mBuffer[0]
    std::vector<char> mBuffer;
    size_t mBufferLength = 0;
    size_t mBufferPos = 0;
    bool mAtEnd = false;
    std::string mCell;
    std::string mRaw;
    unsigned long long mRowStart = 0;   // offset of the row just read
    bool mHaveRow = false;
    bool mTerminated = true;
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

    // Reads (again) the file at path; throws std::ios_base::failure.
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
