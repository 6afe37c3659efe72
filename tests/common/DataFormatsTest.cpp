/*
 * Tests GetDataFormatCodes, which reads the comma-separated format table under a given home folder
 * into a details map and a scaling map keyed by code. Each case writes the table text into a fresh
 * temporary home and calls the reader with standard output captured. It then checks four things
 * exactly: the return value, the logged messages with their time stamps stripped, and the full
 * content of both maps. FormatHome puts a fresh CLog in the global m_pLog for each test and puts
 * the saved one back afterwards. Further tests cover a missing file, maps that are added to, the
 * path below the home, the shipped table and a null logger.
 */
#include "CLog.h"
#include "DataFormats.h"

#include "LogLines.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using commontest::Messages;
using Strings = std::vector<std::string>;
using Details = std::map<unsigned int, unsigned long>;
using Scaling = std::map<unsigned int, double>;

namespace {

// Only the tail of the bad-code message is kept here, because the field text sits inside it;
// BadCode("abc") builds "Invalid format code[abc] in template file!. Valid range [1 -
// 0xFFFFFFFF]", and BadCode("") covers an empty code field.
const char* const kBadCode = "] in template file!. Valid range [1 - 0xFFFFFFFF]";
const char* const kFieldCount =
    "Invalid format code line found in the template file!. Minimum fields count didn't meet!";

std::string BadCode(const std::string& f) { return "Invalid format code[" + f + kBadCode; }

// Builds the expected detail word from its parts: the size is OR'ed in unshifted, the start bit is
// shifted by FMT_START_BIT_SHIFT and each flag adds its own mask, so Word(16, 0, false, false,
// false) is just 16.
unsigned long Word(unsigned long size, unsigned long start, bool sign, bool bswap, bool rswap)
{
    return size | (start << FMT_START_BIT_SHIFT) | (sign ? FMT_SIGNED : 0) |
           (bswap ? FMT_BYTE_SWAP : 0) | (rswap ? FMT_REGISTER_SWAP : 0);
}

// One table case; its name also becomes the generated test's name, so it may hold only letters,
// digits and underscores.
struct FormatCase {
    const char* name;
    std::string file;
    bool ok;
    Strings log;        // exact messages, in order
    Details details;    // exact map content afterwards
    Scaling scaling;
};

// Lets gtest print a failing case by its name rather than as raw bytes.
std::ostream& operator<<(std::ostream& os, const FormatCase& c) { return os << c.name; }

// A home folder holding the table; the logger is a fresh standard-output
// one, so the messages are captured before any Init.
class FormatHome : public ::testing::Test {
protected:
    // TearDown deletes this logger and restores the saved pointer, so no test leaves its logger
    // behind for the next one.
    void SetUp() override
    {
        saved_ = m_pLog;
        m_pLog = new CLog;
    }
    void TearDown() override
    {
        delete m_pLog;
        m_pLog = saved_;
    }
    void WriteTable(const std::string& content)
    {
        // Dropping the leading '/' of DATA_FORMATS_FILE makes the table path relative, so the file
        // lands inside the temporary home.
        home_.write(std::string(DATA_FORMATS_FILE).substr(1), content);
    }
    bool Read(Details& d, Scaling& s, Strings& log)
    {
        ::testing::internal::CaptureStdout();
        // The logger writes to standard output, so the capture must surround the whole call for
        // every message to be seen.
        bool ok = GetDataFormatCodes(d, s, home_.path());
        // Messages also fails the test on any line without a stamp or a final line feed.
        log = Messages(::testing::internal::GetCapturedStdout());
        return ok;
    }

    qelotest::TempDir home_{"qelotest-fmt"};
    CLog* saved_ = nullptr;
};

class DataFormatTable : public FormatHome, public ::testing::WithParamInterface<FormatCase> {};

// Because every comparison is exact, an extra message or a leftover map entry fails the case as
// surely as a missing one.
TEST_P(DataFormatTable, Reads)
{
    const FormatCase& c = GetParam();
    WriteTable(c.file);
    Details d;
    Scaling s;
    Strings log;
    EXPECT_EQ(Read(d, s, log), c.ok);
    EXPECT_EQ(log, c.log);
    EXPECT_EQ(d, c.details);
    EXPECT_EQ(s, c.scaling);
}

// With a start bit of 0 and no flags, this is the value 16.
const unsigned long W16 = Word(16, 0, false, false, false);

// The cases show two kinds of failure. A bad code logs a message and skips only that line, and the
// read still returns true; code 0 is skipped without a message. A bad field in any other column
// returns false at once, and the lines before it stay in the maps. An empty file, or one holding
// only comments, returns false with no message.
INSTANTIATE_TEST_SUITE_P(Table, DataFormatTable, ::testing::Values(
    FormatCase{"plain", "3,1,16,0,0,0,0\n", true, {}, {{3, W16}}, {{3, 1.0}}},
    FormatCase{"every_flag", "7,0.01,32,8,1,1,1\n", true, {},
               {{7, Word(32, 8, true, true, true)}}, {{7, 0.01}}},
    FormatCase{"blanks_quotes_crlf_comments",
               "# code,scale,size,start,signed,bswap,rswap\r\n\r\n"
               "  5 , 0.5 , 16 , 15 , 1 , 0 , 0 \r\n"
               "'6',\"10\",'64','63','0','1','0',extra,fields\n",
               true, {},
               {{5, Word(16, 15, true, false, false)}, {6, Word(64, 63, false, true, false)}},
               {{5, 0.5}, {6, 10.0}}},
    FormatCase{"negative_scaling_and_exponent", "8,-2.5e-1,1,0,0,0,0\n", true, {},
               {{8, Word(1, 0, false, false, false)}}, {{8, -0.25}}},
    FormatCase{"last_line_wins", "3,1,16,0,0,0,0\n3,2,32,0,1,0,0\n", true, {},
               {{3, Word(32, 0, true, false, false)}}, {{3, 2.0}}},
    FormatCase{"code_abc_skipped", "abc,1,16,0,0,0,0\n4,1,16,0,0,0,0\n", true, {BadCode("abc")},
               {{4, W16}}, {{4, 1.0}}},
    FormatCase{"code_0_silent", "0,1,16,0,0,0,0\n4,1,16,0,0,0,0\n", true, {}, {{4, W16}},
               {{4, 1.0}}},
    FormatCase{"code_0_bad_rest_silent", "0,0,99,99,9,9,9\n", true, {}, {}, {}},
    FormatCase{"code_65535", "65535,1,16,0,0,0,0\n", true, {}, {{65535, W16}}, {{65535, 1.0}}},
    // Codes are held in 16 bits: these would alias 0, 65535 and 3.
    FormatCase{"code_65536", "65536,1,16,0,0,0,0\n", true, {BadCode("65536")}, {}, {}},
    FormatCase{"code_minus_1", "-1,1,16,0,0,0,0\n", true, {BadCode("-1")}, {}, {}},
    FormatCase{"code_2pow32_plus_3", "4294967299,1,16,0,0,0,0\n3,1,8,0,0,0,0\n", true,
               {BadCode("4294967299")}, {{3, Word(8, 0, false, false, false)}}, {{3, 1.0}}},
    FormatCase{"code_huge", "99999999999999999999999,1,16,0,0,0,0\n", true,
               {BadCode("99999999999999999999999")}, {}, {}},
    FormatCase{"code_empty", ",1,16,0,0,0,0\n", true, {BadCode("")}, {}, {}},
    FormatCase{"six_fields", "3,1,16,0,0,0\n", false, {kFieldCount}, {}, {}},
    // A final comma adds no empty field: still six.
    FormatCase{"trailing_comma_is_six_fields", "3,1,16,0,0,0,\n", false, {kFieldCount}, {}, {}},
    FormatCase{"blank_line_of_spaces", "   \n", false, {kFieldCount}, {}, {}},
    FormatCase{"scaling_0_keeps_earlier_lines", "3,1,16,0,0,0,0\n4,0,16,0,0,0,0\n5,1,16,0,0,0,0\n",
               false,
               {"Bad Scaling = [0] in template file! Valid range [valid float/int values like 0.01 "
                "or 0.005 or 1 or 10 etc.]"},
               {{3, W16}}, {{3, 1.0}}},
    FormatCase{"scaling_text", "4,x,16,0,0,0,0\n", false,
               {"Bad Scaling = [x] in template file! Valid range [valid float/int values like 0.01 "
                "or 0.005 or 1 or 10 etc.]"},
               {}, {}},
    FormatCase{"scaling_nan", "4,nan,16,0,0,0,0\n", false,
               {"Bad Scaling = [nan] in template file! Valid range [valid float/int values like "
                "0.01 or 0.005 or 1 or 10 etc.]"},
               {}, {}},
    FormatCase{"size_0", "4,1,0,0,0,0,0\n", false,
               {"Bad Data Size In Bits = [0] in template file! Valid range [1 - 64]"}, {}, {}},
    FormatCase{"size_65", "4,1,65,0,0,0,0\n", false,
               {"Bad Data Size In Bits = [65] in template file! Valid range [1 - 64]"}, {}, {}},
    FormatCase{"size_not_integer", "4,1,16.0,0,0,0,0\n", false,
               {"Bad Data Size In Bits = [16.0] in template file! Valid range [1 - 64]"}, {}, {}},
    FormatCase{"start_16_of_16", "4,1,16,16,0,0,0\n", false,
               {"Bad Start Bit Position = [16] in template file! Valid range [0 through (Data "
                "Size In Bits - 1)]"},
               {}, {}},
    FormatCase{"start_negative", "4,1,16,-1,0,0,0\n", false,
               {"Bad Start Bit Position = [-1] in template file! Valid range [0 through (Data "
                "Size In Bits - 1)]"},
               {}, {}},
    FormatCase{"signed_2", "4,1,16,0,2,0,0\n", false,
               {"Bad Signed = [2] in template file! Valid range [1 or 0]"}, {}, {}},
    FormatCase{"byteswap_2", "4,1,16,0,0,2,0\n", false,
               {"Bad ByteSwap = [2] in template file! Valid range [1 or 0]"}, {}, {}},
    FormatCase{"regswap_empty", "4,1,16,0,0,0,,8\n", false,
               {"Bad RegisterSwap = [] in template file! Valid range [1 or 0]"}, {}, {}},
    FormatCase{"regswap_minus_1", "4,1,16,0,0,0,-1\n", false,
               {"Bad RegisterSwap = [-1] in template file! Valid range [1 or 0]"}, {}, {}},
    FormatCase{"empty_file", "", false, {}, {}, {}},
    FormatCase{"only_comments", "# nothing\n\n#3,1,16,0,0,0,0\n", false, {}, {}, {}}),
    [](const ::testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

// The same fixture, reused for tests that do not go through the case table.
class DataFormatFile : public FormatHome {};

// No table is written, so the file is absent.
TEST_F(DataFormatFile, MissingFileIsFalseWithoutMessage)
{
    Details d;
    Scaling s;
    Strings log;
    EXPECT_FALSE(Read(d, s, log));
    EXPECT_TRUE(log.empty());
}

// The entry for 99 put in beforehand must survive, which shows the reader inserts into the maps
// without clearing them.
TEST_F(DataFormatFile, MapsAreAddedToNotCleared)
{
    WriteTable("3,1,16,0,0,0,0\n");
    Details d{{99, 1}};
    Scaling s{{99, 3.0}};
    Strings log;
    ASSERT_TRUE(Read(d, s, log));
    EXPECT_EQ(d, (Details{{3, W16}, {99, 1}}));
    EXPECT_EQ(s, (Scaling{{3, 1.0}, {99, 3.0}}));
}

TEST_F(DataFormatFile, PathIsBelowTheHomeGiven)
{
    // Pins the full path, including the leading '/' that WriteTable strips.
    EXPECT_STREQ(DATA_FORMATS_FILE, "/gw-qelo/cfg/protcfg/templates/dataformats.cfg");
    WriteTable("3,1,16,0,0,0,0\n");
    Details d;
    Scaling s;
    Strings log;
    EXPECT_TRUE(Read(d, s, log));
    ::testing::internal::CaptureStdout();
    // A home that holds no table returns false; this output is captured only to keep it out of the
    // test log, and is then thrown away.
    EXPECT_FALSE(GetDataFormatCodes(d, s, home_.file("elsewhere")));
    ::testing::internal::GetCapturedStdout();
}

// The table every installation starts with must load whole: one bad line
// stops every driver at start.
TEST_F(DataFormatFile, ShippedTableLoads)
{
    // Reads the table kept in the source tree, found through QELO_SOURCE_DIR.
    WriteTable(qelotest::ReadFile(std::string(QELO_SOURCE_DIR) + "/config/templates/dataformats.cfg"));
    Details d;
    Scaling s;
    Strings log;
    EXPECT_TRUE(Read(d, s, log));
    // The streamed log.front() is evaluated only when the expectation fails, which is when log
    // holds at least one message.
    EXPECT_TRUE(log.empty()) << log.front();
    EXPECT_GE(d.size(), 20u);
    // Checks that the shipped table loaded code 101, not just some number of codes.
    EXPECT_EQ(d.count(101), 1u) << "float codes start at 101";
}

TEST(DataFormatNoLogger, MessageStillReachesStdout)
{
    qelotest::TempDir home("qelotest-fmt");
    // A signed field of 2 is rejected, so exactly one message is expected.
    home.write(std::string(DATA_FORMATS_FILE).substr(1), "4,1,16,0,2,0,0\n");
    CLog* saved = m_pLog;
    // With no logger set, the message must still come out stamped on standard output.
    m_pLog = nullptr;
    Details d;
    Scaling s;
    ::testing::internal::CaptureStdout();
    bool ok = GetDataFormatCodes(d, s, home.path());
    std::string out = ::testing::internal::GetCapturedStdout();
    // The logger is put back before the checks, so a failing expectation cannot leave m_pLog null
    // for later tests.
    m_pLog = saved;
    EXPECT_FALSE(ok);
    EXPECT_EQ(Messages(out), (Strings{"Bad Signed = [2] in template file! Valid range [1 or 0]"}));
}

}  // namespace
