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
    class Parser;
    void ParseChunk(Parser& parser, const char* data, size_t size);
    void Finish(Parser& parser);
    void Unquote(std::string& cell) const;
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
