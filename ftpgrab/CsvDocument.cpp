#include "CsvDocument.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <stdexcept>

namespace csv {

namespace {
constexpr size_t kChunkSize = 65536;
}

// State carried across chunks of one file.
class Document::Parser {
public:
    std::string cell;
    std::vector<std::string> row;
    bool quoted = false;
    unsigned long long crCount = 0;
    unsigned long long rowEnds = 0;
};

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
    std::ifstream stream;
    stream.exceptions(std::ios::failbit | std::ios::badbit);
    stream.open(path, std::ios::binary);
    Clear();
    stream.seekg(0, std::ios::end);
    std::streamoff length = stream.tellg();
    stream.seekg(0, std::ios::beg);
    if (length > 2) {
        char bom[3];
        stream.read(bom, 3);
        if (static_cast<unsigned char>(bom[0]) == 0xEF && static_cast<unsigned char>(bom[1]) == 0xBB &&
            static_cast<unsigned char>(bom[2]) == 0xBF)
            length -= 3;
        else
            stream.seekg(0, std::ios::beg);
    }
    Parser parser;
    std::vector<char> buffer(kChunkSize);
    while (length > 0) {
        size_t n = static_cast<size_t>(std::min<std::streamoff>(length, static_cast<std::streamoff>(kChunkSize)));
        stream.read(buffer.data(), static_cast<std::streamsize>(n));
        ParseChunk(parser, buffer.data(), n);
        length -= static_cast<std::streamoff>(n);
    }
    Finish(parser);
}

void Document::Parse(const std::string& text)
{
    Clear();
    Parser parser;
    ParseChunk(parser, text.data(), text.size());
    Finish(parser);
}

void Document::ParseChunk(Parser& p, const char* data, size_t size)
{
    const SeparatorParams& s = mSeparatorParams;
    for (size_t i = 0; i < size; ++i) {
        char c = data[i];
        if (c == '"') {
            if (p.cell.empty() || p.cell[0] == '"')
                p.quoted = !p.quoted;
            p.cell += c;
        } else if (c == s.mSeparator) {
            if (p.quoted) {
                p.cell += c;
            } else {
                Unquote(p.cell);
                p.row.push_back(std::move(p.cell));
                p.cell.clear();
            }
        } else if (c == '\r') {
            if (s.mQuotedLinebreaks && p.quoted)
                p.cell += c;
            else
                ++p.crCount;
        } else if (c == '\n') {
            if (s.mQuotedLinebreaks && p.quoted) {
                p.cell += c;
            } else {
                ++p.rowEnds;
                Unquote(p.cell);
                p.row.push_back(std::move(p.cell));
                p.cell.clear();
                mData.push_back(std::move(p.row));
                p.row.clear();
                p.quoted = false;
            }
        } else {
            p.cell += c;
        }
    }
}

void Document::Finish(Parser& p)
{
    mLastRowTerminated = true;
    if (!p.cell.empty() || !p.row.empty()) {
        Unquote(p.cell);
        p.row.push_back(std::move(p.cell));
        mData.push_back(std::move(p.row));
        mLastRowTerminated = false;
    }
    mHasCR = (p.rowEnds / 2) < p.crCount;
    MapLabels();
}

void Document::Unquote(std::string& cell) const
{
    if (mSeparatorParams.mTrim) {
        size_t b = 0;
        while (b < cell.size() && isspace(static_cast<unsigned char>(cell[b])))
            ++b;
        size_t e = cell.size();
        while (e > b && isspace(static_cast<unsigned char>(cell[e - 1])))
            --e;
        cell = cell.substr(b, e - b);
    }
    if (!mSeparatorParams.mAutoQuote || cell.size() < 2 || cell.front() != '"' || cell.back() != '"')
        return;
    std::string out;
    out.reserve(cell.size() - 2);
    for (size_t i = 1; i + 1 < cell.size(); ++i) {
        out += cell[i];
        if (cell[i] == '"' && i + 2 < cell.size() && cell[i + 1] == '"')
            ++i;
    }
    cell.swap(out);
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
