// The CSV reader: splitting, quotes, line ends, byte-order mark and the
// errors the scan relies on.
#include "CsvDocument.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <utility>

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
        csv::Row row;
        while (reader.Next(row))
            streamed.push_back(row.Cells());
        EXPECT_EQ(streamed, c.rows) << c.name;
        EXPECT_EQ(reader.Terminated(), c.terminated) << c.name;
    }
}

TEST(CsvRowReader, RowPlacesAndAFileChangedBetweenReads)
{
    qelotest::TempDir dir;
    const std::string path = dir.write("f.csv", "\xEF\xBB\xBF" "a,\"b,c\"\r\nd,e\nlast,row");
    csv::RowReader reader;
    reader.Open(path);
    csv::Row row;
    ASSERT_TRUE(reader.Next(row));
    EXPECT_EQ(row.Cells(), (std::vector<std::string>{"a", "b,c"}));
    // The row's bytes, CR included, after the byte-order mark.
    EXPECT_EQ(reader.Place().offset, 3u);
    EXPECT_EQ(reader.Place().length, 8u);
    EXPECT_EQ(reader.RowIndex(), 0u);
    EXPECT_TRUE(reader.Terminated());
    const csv::RowPlace first = reader.Place();
    // Appended meanwhile: reading goes on where it stopped.
    qelotest::WriteFile(path, "\xEF\xBB\xBF" "a,\"b,c\"\r\nd,e\nlast,row,more\n");
    EXPECT_TRUE(reader.Resume());
    ASSERT_TRUE(reader.Next(row));
    EXPECT_EQ(row.Cells(), (std::vector<std::string>{"d", "e"}));
    EXPECT_EQ(reader.Place().offset, 12u);
    ASSERT_TRUE(reader.Next(row));
    EXPECT_EQ(row.Cells(), (std::vector<std::string>{"last", "row", "more"}));
    EXPECT_EQ(reader.RowIndex(), 2u);
    EXPECT_TRUE(reader.Terminated());
    EXPECT_FALSE(reader.Next(row));
    EXPECT_TRUE(reader.Holds(first));

    // Rewritten in place: the row read last is no longer where it was.
    reader.Open(path);
    ASSERT_TRUE(reader.Next(row));
    qelotest::WriteFile(path, "x\na,\"b,c\"\r\nd,e\n");
    EXPECT_FALSE(reader.Resume());
    // An equal row elsewhere is not the row of that place.
    EXPECT_FALSE(reader.Holds(first));
    reader.Open(path);
    ASSERT_TRUE(reader.Next(row));
    qelotest::WriteFile(path, "a");
    EXPECT_FALSE(reader.Resume()) << "cut short";

    // A last row without a line feed.
    reader.OpenText("h\nt1,5");
    ASSERT_TRUE(reader.Next(row));
    ASSERT_TRUE(reader.Next(row));
    EXPECT_EQ(reader.Place().length, 4u);
    EXPECT_FALSE(reader.Terminated());
    EXPECT_THROW(reader.Open(dir.file("missing.csv")), std::ios_base::failure);
}

// A file extended after a last row without a line feed: that row is read
// again whole, not from where the data ended inside it.
TEST(CsvRowReader, ResumeReadsARowWithoutLineFeedAgain)
{
    qelotest::TempDir dir;
    const std::string path = dir.write("f.csv", "h\na");
    csv::RowReader reader;
    reader.Open(path);
    csv::Row row;
    ASSERT_TRUE(reader.Next(row));
    ASSERT_TRUE(reader.Next(row));
    EXPECT_EQ(row.Cells(), (std::vector<std::string>{"a"}));
    const csv::RowPlace open = reader.Place();
    EXPECT_FALSE(reader.Terminated());
    std::string more = "h\nab,c\n";
    qelotest::WriteFile(path, more);
    ASSERT_TRUE(reader.Resume());
    ASSERT_TRUE(reader.Next(row));
    EXPECT_EQ(row.Cells(), (std::vector<std::string>{"ab", "c"}));
    EXPECT_EQ(reader.RowIndex(), 1u);
    EXPECT_TRUE(reader.Terminated());
    // The row now begins with the bytes the open one had, and that place
    // no longer holds a row of its own.
    EXPECT_TRUE(reader.RowStartsWith(open));
    EXPECT_FALSE(reader.Holds(open));
    EXPECT_FALSE(reader.Next(row));

    // Its line feed alone: the same row, whole; the place holds it.
    qelotest::WriteFile(path, "h\na");
    reader.Open(path);
    ASSERT_TRUE(reader.Next(row));
    ASSERT_TRUE(reader.Next(row));
    qelotest::WriteFile(path, "h\na\nb\n");
    EXPECT_TRUE(reader.Holds(open));
    ASSERT_TRUE(reader.Resume());
    ASSERT_TRUE(reader.Next(row));
    EXPECT_EQ(row.Cells(), (std::vector<std::string>{"a"}));
    EXPECT_EQ(reader.Place(), open);
    ASSERT_TRUE(reader.Next(row));
    EXPECT_EQ(row.Cells(), (std::vector<std::string>{"b"}));
    EXPECT_EQ(reader.RowIndex(), 2u);
}

// Rows over the limit are read over, not held, and reported with the cells
// that ended within the limit; the rows around them are read as usual.
TEST(CsvRowReader, RowsOverTheLimitAreSkipped)
{
    const std::string wide(20, 'x');
    csv::RowReader reader(csv::SeparatorParams(), 20);
    reader.OpenText("a,b\n" + wide + "\n" + wide + "y,z\n\"q\"\nt1,5," + wide + "\n" + wide + "!");
    csv::Row row;
    std::vector<std::pair<bool, std::vector<std::string>>> got;
    while (reader.Next(row))
        got.push_back({reader.TooLong(), row.Cells()});
    const std::vector<std::pair<bool, std::vector<std::string>>> want = {
        {false, {"a", "b"}}, {false, {wide}}, {true, {}}, {false, {"q"}}, {true, {"t1", "5"}}, {true, {}}};
    EXPECT_EQ(got, want);

    // A whole-file document refuses such a file.
    qelotest::TempDir dir;
    csv::Document doc;
    EXPECT_THROW(doc.Load(dir.write("wide.csv", "a\n" + std::string(csv::RowReader::kDefaultMaxRowBytes + 1, 'w') + "\n")),
                 std::length_error);
}

// The property the scan relies on: whatever the bytes and wherever a file
// is cut while it grows (reading paused at any row, resumed after any
// extension), the rows that come out are those of the whole file, each
// once, a row read without its line feed being read again.
TEST(CsvRowReader, GrowingFileGivesTheRowsOfTheWholeFile)
{
    const char alphabet[] = {'a', 'b', '1', ',', '"', '\n', '\r', ' '};
    std::mt19937 random(20240611);
    qelotest::TempDir dir;
    const std::string path = dir.file("grow.csv");
    for (int round = 0; round < 1000; ++round) {
        std::string text(random() % 40, 'a');
        for (char& c : text)
            c = alphabet[random() % sizeof alphabet];
        csv::RowReader whole;
        whole.OpenText(text);
        Rows want;
        csv::Row row;
        while (whole.Next(row))
            want.push_back(row.Cells());

        // The file grows in steps; between them reading pauses after any
        // number of rows.
        size_t size = random() % (text.size() + 1);
        qelotest::WriteFile(path, text.substr(0, size));
        csv::RowReader reader;
        reader.Open(path);
        Rows got;
        bool lastOpen = false;
        size_t nextIndex = 0;
        for (;;) {
            int rows = static_cast<int>(random() % 4);
            bool more = true;
            while (more && (rows-- > 0 || size == text.size())) {
                more = reader.Next(row);
                if (more) {
                    ASSERT_EQ(reader.RowIndex(), nextIndex) << text;
                    ++nextIndex;
                    got.push_back(row.Cells());
                    lastOpen = !reader.Terminated();
                }
            }
            if (size == text.size() && !more)
                break;
            size += random() % (text.size() - size + 1);
            qelotest::WriteFile(path, text.substr(0, size));
            ASSERT_TRUE(reader.Resume()) << text;
            if (lastOpen) {
                got.pop_back();
                --nextIndex;
                lastOpen = false;
            }
        }
        ASSERT_EQ(got, want) << "[" << text << "]";
    }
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
