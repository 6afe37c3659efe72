// The CSV reader: splitting, quotes, line ends, byte-order mark and the
// errors the scan relies on.
#include "CsvDocument.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <stdexcept>

using Rows = std::vector<std::vector<std::string>>;

namespace {

Rows AllRows(const csv::Document& doc)
{
    Rows rows;
    for (size_t r = 0; r < doc.GetRowCount(); ++r) {
        std::vector<std::string> row;
        for (size_t c = 0;; ++c) {
            try {
                row.push_back(doc.GetCell(c, r));
            } catch (const std::out_of_range&) {
                break;
            }
        }
        rows.push_back(row);
    }
    return rows;
}

struct ParseCase {
    const char* name;
    std::string text;
    Rows rows;
    bool terminated;
};

} // namespace

TEST(CsvDocument, ParsesTable)
{
    const ParseCase cases[] = {
        {"plain rows", "a,b\nc,d\n", {{"a", "b"}, {"c", "d"}}, true},
        {"CRLF like LF", "a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}, true},
        {"lone CR dropped", "a\rb,c\n", {{"ab", "c"}}, true},
        {"quoted separator", "\"1,5\",x\n", {{"1,5", "x"}}, true},
        {"doubled quote", "\"say \"\"hi\"\"\",x\n", {{"say \"hi\"", "x"}}, true},
        {"quote inside unquoted cell", "ab\"c,d\n", {{"ab\"c", "d"}}, true},
        {"quoted line break splits", "\"a\nb\",c\n", {{"\"a"}, {"b\"", "c"}}, true},
        {"last line without LF", "a,b\nc,d", {{"a", "b"}, {"c", "d"}}, false},
        {"empty line is one empty cell", "a\n\nb\n", {{"a"}, {""}, {"b"}}, true},
        {"empty cells kept", ",,x\n", {{"", "", "x"}}, true},
        {"blanks kept", " a , b \n", {{" a ", " b "}}, true},
        {"ragged rows", "a\nb,c,d\n", {{"a"}, {"b", "c", "d"}}, true},
        {"empty text", "", {}, true},
        {"unclosed quote ends at line end", "\"a,b\nc,d\n", {{"\"a,b"}, {"c", "d"}}, true},
    };
    for (const ParseCase& c : cases) {
        csv::Document doc;
        doc.Parse(c.text);
        EXPECT_EQ(AllRows(doc), c.rows) << c.name;
        EXPECT_EQ(doc.IsLastRowTerminated(), c.terminated) << c.name;
        // The row stream that the scan reads gives the same rows.
        csv::RowReader reader;
        reader.OpenText(c.text);
        Rows streamed;
        std::vector<std::string> row;
        while (reader.Next(row))
            streamed.push_back(row);
        EXPECT_EQ(streamed, c.rows) << c.name;
        EXPECT_EQ(reader.Terminated(), c.terminated) << c.name;
    }
}

TEST(CsvRowReader, RawRowsAndAFileChangedBetweenReads)
{
    qelotest::TempDir dir;
    const std::string path = dir.write("f.csv", "\xEF\xBB\xBF" "a,\"b,c\"\r\nd,e\nlast,row");
    csv::RowReader reader;
    reader.Open(path);
    std::vector<std::string> row;
    ASSERT_TRUE(reader.Next(row));
    EXPECT_EQ(row, (std::vector<std::string>{"a", "b,c"}));
    EXPECT_EQ(reader.Raw(), "a,\"b,c\"\r");
    EXPECT_TRUE(reader.Terminated());
    // Appended meanwhile: reading goes on where it stopped.
    qelotest::WriteFile(path, "\xEF\xBB\xBF" "a,\"b,c\"\r\nd,e\nlast,row,more\n");
    EXPECT_TRUE(reader.Resume());
    ASSERT_TRUE(reader.Next(row));
    EXPECT_EQ(reader.Raw(), "d,e");
    ASSERT_TRUE(reader.Next(row));
    EXPECT_EQ(row, (std::vector<std::string>{"last", "row", "more"}));
    EXPECT_TRUE(reader.Terminated());
    EXPECT_FALSE(reader.Next(row));

    // Rewritten in place: the row read last is no longer where it was.
    reader.Open(path);
    ASSERT_TRUE(reader.Next(row));
    qelotest::WriteFile(path, "x\na,\"b,c\"\r\nd,e\n");
    EXPECT_FALSE(reader.Resume());
    reader.Open(path);
    ASSERT_TRUE(reader.Next(row));
    qelotest::WriteFile(path, "a");
    EXPECT_FALSE(reader.Resume()) << "cut short";

    // A last row without a line feed.
    reader.OpenText("h\nt1,5");
    ASSERT_TRUE(reader.Next(row));
    ASSERT_TRUE(reader.Next(row));
    EXPECT_EQ(reader.Raw(), "t1,5");
    EXPECT_FALSE(reader.Terminated());
    EXPECT_THROW(reader.Open(dir.file("missing.csv")), std::ios_base::failure);
}

TEST(CsvDocument, ReadsFilesWithAndWithoutByteOrderMark)
{
    qelotest::TempDir dir;
    std::string plain = dir.write("plain.csv", "t1,1\nt2,2\n");
    std::string bom = dir.write("bom.csv", "\xEF\xBB\xBFt1,1\nt2,2\n");
    std::string tiny = dir.write("tiny.csv", "\xEF\xBB");
    csv::Document a(plain);
    csv::Document b(bom);
    EXPECT_EQ(AllRows(a), AllRows(b));
    EXPECT_EQ(b.GetColumn(0), (std::vector<std::string>{"t1", "t2"}));
    // Two bytes are never taken for a byte-order mark.
    csv::Document c(tiny);
    EXPECT_EQ(c.GetCell(0, 0), "\xEF\xBB");
    // CR LF is noticed.
    csv::Document d(dir.write("crlf.csv", "a\r\nb\r\n"));
    EXPECT_TRUE(d.HasCR());
    EXPECT_FALSE(a.HasCR());
}

TEST(CsvDocument, RowsAcrossChunkBoundaries)
{
    // Rows long enough that several straddle the 64 KiB read chunks.
    std::string text;
    for (int i = 0; i < 5000; ++i)
        text += "\"2026/01/01 00:" + std::to_string(i) + "\"," + std::to_string(i) + ".5," + std::string(20, 'x') + "\n";
    qelotest::TempDir dir;
    csv::Document doc(dir.write("big.csv", text));
    ASSERT_EQ(doc.GetRowCount(), 5000u);
    std::vector<std::string> col = doc.GetColumn(1);
    for (int i = 0; i < 5000; ++i)
        ASSERT_EQ(col[static_cast<size_t>(i)], std::to_string(i) + ".5");
    EXPECT_EQ(doc.GetCell(0, 4999), "2026/01/01 00:4999");
}

TEST(CsvDocument, ErrorsAreExceptions)
{
    qelotest::TempDir dir;
    EXPECT_ANY_THROW(csv::Document(dir.file("missing.csv")));
    csv::Document doc;
    doc.Parse("a,b\nc\n");
    EXPECT_THROW(doc.GetColumn(1), std::out_of_range);  // short second row
    EXPECT_THROW(doc.GetCell(0, 2), std::out_of_range);
    EXPECT_EQ(doc.GetColumn(0), (std::vector<std::string>{"a", "c"}));
    doc.Parse("");
    EXPECT_TRUE(doc.GetColumn(3).empty());
}
