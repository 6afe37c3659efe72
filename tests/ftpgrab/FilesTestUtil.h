#pragma once

#include <string>
#include <utility>
#include <vector>

// Per-driver file lines of the files client, as the supervisor writes them.

// One tag line: the port number, then the 24 columns with the data and
// date-time columns (1-based) in the two places after the initial value.
inline std::string FilesTagLine(int port, unsigned tid, const std::string& name, const std::string& dataCol,
                                const std::string& timeCol)
{
    return std::to_string(port) + "," + std::to_string(tid) + "," + name +
           ",0,3,16,0,0,0,0,1,fastest,0,100,1,random,3600,0,0," + dataCol + "," + timeCol;
}

struct PortBlock {
    std::string name = "port1";
    std::string poll = "0";
    std::string separator = ".";
    std::string protocol = "local";
    std::string user = "u";
    std::string password = "p";
    std::string host = "127.0.0.1";
    std::string port = "21";
    std::string path = "data.csv";
    std::string skip = "0";
};

inline std::string BlockText(const PortBlock& b)
{
    return "files_client\n" + b.name + "\n" + b.poll + "\n" + b.separator + "\n" + b.protocol + "\n" + b.user +
           "\n" + b.password + "\n" + b.host + "\n" + b.port + "\n" + b.path + "\n" + b.skip + "\ntags.csv\n";
}

// "" when the records are the ones wanted; otherwise where they part, kept short.
inline std::string FirstDifference(const std::vector<std::string>& got, const std::vector<std::string>& want)
{
    if (got == want)
        return "";
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i])
        ++i;
    auto at = [&](const std::vector<std::string>& v) { return i < v.size() ? v[i].substr(0, 40) : "(none)"; };
    return std::to_string(got.size()) + " records, " + std::to_string(want.size()) + " wanted; record " +
           std::to_string(i) + " is [" + at(got) + "], wanted [" + at(want) + "]";
}

inline std::string Lines(const std::vector<std::string>& lines)
{
    std::string out;
    for (const std::string& l : lines)
        out += l + "\n";
    return out;
}

// CSV rows made by row(i) for i in [from, to): the text of the file and the
// cells of each row, so a test writes the one and names the records that
// the other gives.
struct CsvRows {
    std::string text;
    std::vector<std::vector<std::string>> cells;
};

template <class RowOf>
CsvRows MakeCsvRows(int from, int to, RowOf row)
{
    CsvRows out;
    for (int i = from; i < to; ++i) {
        std::vector<std::string> cells = row(i);
        for (size_t c = 0; c < cells.size(); ++c)
            out.text += (c == 0 ? "" : ",") + cells[c];
        out.text += "\n";
        out.cells.push_back(std::move(cells));
    }
    return out;
}
