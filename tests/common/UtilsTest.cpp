/*
 * Tests for the shared utility functions, each run straight against the real code with no mocks.
 * Most tests are tables of inputs with the expected results, and each failure message names the
 * input that failed. Tests that change process-wide state are isolated from the rest. The
 * HomeDirectory and TimeText fixtures save environment variables and restore them, or unset them,
 * after each test. RunIsolated runs signal-handling code in a forked child. Tests of shell safety
 * plant a canary file path inside the input: if that text ran as a command, the file would exist
 * afterwards.
 */
#include "CLog.h"
#include "Utils.h"

#include "LogLines.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using qelotest::TempDir;
using Strings = std::vector<std::string>;

namespace {

// ---------------------------------------------------------------- Tokenize

struct TokenizeCase {
    const char* text;
    // The three flags go to Tokenize in this order after the delimiter, and want is the whole
    // expected output, since each run starts from an empty vector.
    bool skipEmpty, trim, stripQuotes;
    Strings want;
};

// Value-parameterized suite: SplitsOnComma runs once for each TokenizeCase in the Table
// instantiation below.
class TokenizeRules : public ::testing::TestWithParam<TokenizeCase> {};

TEST_P(TokenizeRules, SplitsOnComma)
{
    const TokenizeCase& c = GetParam();
    Strings out;
    // Comma is the only delimiter here, so every token, empty ones included, shows up in the
    // comparison.
    Tokenize(c.text, out, ',', c.skipEmpty, c.trim, c.stripQuotes);
    EXPECT_EQ(out, c.want) << "text [" << c.text << "]";
}

// Traced from the table: "a,,b" gives three tokens, or two with skipEmpty, so skipEmpty judges the
// raw token; that is why "a,  ,b" keeps a blank one. With stripQuotes, an opening quote is removed
// even without a closing one ('abc becomes abc).
INSTANTIATE_TEST_SUITE_P(Table, TokenizeRules, ::testing::Values(
    TokenizeCase{"", false, false, false, {}},
    TokenizeCase{"a,,b", false, false, false, {"a", "", "b"}},
    TokenizeCase{"a,,b", true, false, false, {"a", "b"}},
    TokenizeCase{",a", false, false, false, {"", "a"}},
    TokenizeCase{",a", true, false, false, {"a"}},
    // A final delimiter never adds an empty token, skipEmpty or not.
    TokenizeCase{"a,b,", false, false, false, {"a", "b"}},
    TokenizeCase{",", false, false, false, {""}},
    TokenizeCase{"a, b ,c ", false, true, false, {"a", "b", "c"}},
    TokenizeCase{"a, b ,c ", false, false, false, {"a", " b ", "c "}},
    TokenizeCase{" x , 'y' ", false, true, true, {"x", "y"}},
    TokenizeCase{" x , 'y' ", false, true, false, {"x", "'y'"}},
    // A blank token is trimmed to empty and still kept, even with skipEmpty.
    TokenizeCase{"a,  ,b", true, true, false, {"a", "", "b"}},
    // Quotes: mixed kinds are fine; a lone closing quote stays; one
    // character is never unquoted; a pair of quotes becomes empty.
    TokenizeCase{"\"a',b", false, false, true, {"a", "b"}},
    TokenizeCase{"abc',x", false, false, true, {"abc'", "x"}},
    TokenizeCase{"'abc,x", false, false, true, {"abc", "x"}},
    TokenizeCase{"',x", false, false, true, {"'", "x"}},
    TokenizeCase{"'',x", false, false, true, {"", "x"}},
    TokenizeCase{"'a b'", false, false, true, {"a b"}},
    // Quotes are taken off after trimming, blanks inside the quotes stay.
    TokenizeCase{"  ' a '  ", false, true, true, {" a "}}));

TEST(Tokenize, AppendsToWhatTheVectorHolds)
{
    Strings out{"x", "y"};
    // Tokenize does not clear its output, so the three new tokens must follow the two entries
    // copied into v.
    std::vector<std::string> v = out;
    Tokenize("1;2;3", v, ';', false, false, false);
    EXPECT_EQ(v, (Strings{"x", "y", "1", "2", "3"}));
}

// Tokenize2 differs from Tokenize: each character of delims splits, runs of delimiters give no
// empty tokens, blanks and quotes are kept (" 'q' " gives 'q'), and an empty delims string leaves
// the text whole.
TEST(Tokenize2, SplitsOnEveryDelimiterAndClearsFirst)
{
    struct Case {
        const char* text;
        const char* delims;
        Strings want;
    } cases[] = {
        {"a;;b;", ";", {"a", "b"}},
        {";;a", ";", {"a"}},
        {"a b,c", " ,", {"a", "b", "c"}},
        {" 'q' ", " ", {"'q'"}},
        {"", ";", {}},
        {";;;", ";", {}},
        {"abc", "", {"abc"}},
    };
    for (const Case& c : cases) {
        // The stale entry must be gone afterwards: Tokenize2 clears its output before adding
        // tokens.
        Strings out{"stale"};
        Tokenize2(c.text, out, c.delims);
        EXPECT_EQ(out, c.want) << "text [" << c.text << "] delims [" << c.delims << "]";
    }
}

// ---------------------------------------------------------------- numbers

TEST(NumberTests, Table)
{
    // Traced from the table: IsNumber takes an optional leading minus and then digits only. The
    // other two refuse any minus, even "-0". IsPositiveNumber also needs a nonzero value, so "000"
    // fails and "007" passes.
    struct Case {
        const char* s;
        bool number, positiveOrZero, positive;
    } cases[] = {
        {"", false, false, false},
        {"-", false, false, false},
        {"+5", false, false, false},
        {"5 ", false, false, false},
        {" 5", false, false, false},
        {"1.5", false, false, false},
        {"--1", false, false, false},
        {"1-", false, false, false},
        {"0x1F", false, false, false},
        {"-12", true, false, false},
        {"-0", true, false, false},
        {"0", true, true, false},
        {"000", true, true, false},
        {"007", true, true, true},
        {"42", true, true, true},
    };
    // All three predicates are checked on every string, so each row fixes how they relate on that
    // input.
    for (const Case& c : cases) {
        EXPECT_EQ(IsNumber(c.s), c.number) << "[" << c.s << "]";
        EXPECT_EQ(IsPositiveNumberIncludingZero(c.s), c.positiveOrZero) << "[" << c.s << "]";
        EXPECT_EQ(IsPositiveNumber(c.s), c.positive) << "[" << c.s << "]";
    }
}

// ---------------------------------------------------------------- compare

TEST(CompareIgnoringCase, StringFormIsTrueWhenEqual)
{
    // The std::string overload returns true on a match, while the const char* overload below
    // returns zero.
    EXPECT_TRUE(CompareIgnoringCase(std::string("Hello"), std::string("hELLO")));
    EXPECT_TRUE(CompareIgnoringCase(std::string(""), std::string("")));
    // A prefix is not equal, even though every byte it has matches.
    EXPECT_FALSE(CompareIgnoringCase(std::string("abc"), std::string("abcd")));
    EXPECT_FALSE(CompareIgnoringCase(std::string("abd"), std::string("abc")));
    // Same length, one byte past the end of the C string must still count.
    EXPECT_FALSE(CompareIgnoringCase(std::string("ab\0c", 4), std::string("ab\0d", 4)));
}

TEST(CompareIgnoringCase, CharFormIsZeroWhenEqual)
{
    EXPECT_EQ(CompareIgnoringCase("Mqtt_Client", "mqtt_client"), 0);
    EXPECT_EQ(CompareIgnoringCase("", ""), 0);
    // Plain byte order would put 'a' (97) after 'B' (66); a negative result shows that case is
    // folded before comparing.
    EXPECT_LT(CompareIgnoringCase("a", "B"), 0);
    EXPECT_GT(CompareIgnoringCase("b", "A"), 0);
    // The result is the difference at the first mismatch: 'c' against the terminator gives 'c' -
    // 0. For "ab" against "ABC", 0 against lowercased 'c' gives -'c', which also shows the folding
    // goes to lowercase.
    EXPECT_EQ(CompareIgnoringCase("abc", "ab"), 'c');
    EXPECT_EQ(CompareIgnoringCase("ab", "ABC"), -'c');
}

// ---------------------------------------------------------------- between

TEST(GetStringBetweenTwoStrings, Table)
{
    struct Case {
        const char* text;
        const char* begin;
        const char* end;
        // The whole buffer size passed to the function, the terminator included.
        int outSize;
        bool ok;
        const char* want;
    } cases[] = {
        {"key=[value];", "[", "]", 32, true, "value"},
        {"key=value;", "[", "]", 32, true, ""},       // no begin
        {"key=[value;", "[", "]", 32, true, ""},      // no end after begin
        {"]x[ab]", "[", "]", 32, true, "ab"},         // end looked for after begin
        {"<a></a>", "<a>", "</a>", 32, true, ""},      // nothing between
        {"[abcdef]", "[", "]", 6, false, ""},          // 6 characters need 7 bytes
        {"[abcdef]", "[", "]", 7, true, "abcdef"},
        {"SSID:\"net\"\n", "SSID:\"", "\"", 8, true, "net"},
    };
    for (const Case& c : cases) {
        char out[64];
        // Filling with 'z' means EXPECT_STREQ passes only if a terminator was written. Every
        // positive size gets an empty string on a missing marker (true) and on a too-small buffer
        // (false).
        memset(out, 'z', sizeof(out));
        EXPECT_EQ(GetStringBetweenTwoStrings(c.text, c.begin, c.end, out, c.outSize), c.ok)
            << c.text << " size " << c.outSize;
        EXPECT_STREQ(out, c.want) << c.text << " size " << c.outSize;
    }
    // With a size of 0 or below, nothing may be written, so the three z's must survive.
    char out[4] = {'z', 'z', 'z', '\0'};
    EXPECT_FALSE(GetStringBetweenTwoStrings("[a]", "[", "]", out, 0));
    EXPECT_STREQ(out, "zzz") << "out must stay untouched for a size of 0";
    EXPECT_FALSE(GetStringBetweenTwoStrings("[a]", "[", "]", out, -1));
    EXPECT_STREQ(out, "zzz");
}

// ---------------------------------------------------------------- IP and MAC

TEST(ValidateIPAddress, Table)
{
    struct Case {
        const char* ip;
        bool strict, loose;
    } cases[] = {
        {"192.168.1.254", true, true},
        {"192.168.1.255", false, true},
        {"255.255.255.255", false, true},
        {"0.0.0.0", false, false},
        {"0.0.0.1", true, true},
        {"10.0.0.0", true, true},
        {"1.2.3.1000", false, false},
        {"256.1.1.1", false, false},
        {"1.2.3", false, false},
        {"1.2.3.4.5", false, false},
        {"", false, false},
        {"a.b.c.d", false, false},
        {" 1.2.3.4", false, false},
        {"1.2.3.4 ", false, false},
        {"-1.2.3.4", false, false},
        {"1.2.3.+4", false, false},
        {"1.2.3.4/24", false, false},
        // An empty part is refused wherever it stands.
        {"1..2.3.4", false, false},
        {".1.2.3.4", false, false},
        {"1.2.3.4.", false, false},
        {"1.2.3..4", false, false},
        {"...", false, false},
        // inet_addr reads a leading zero as octal: 010 would be 8.
        {"010.0.0.1", false, false},
        {"10.0.0.01", false, false},
        {"192.168.001.1", false, false},
        {"00.1.1.1", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ValidateIPAddress(c.ip, true), c.strict) << "strict [" << c.ip << "]";
        EXPECT_EQ(ValidateIPAddress(c.ip, false), c.loose) << "loose [" << c.ip << "]";
    }
}

TEST(ValidateMAC, Table)
{
    // Only uppercase hex digits pass; lowercase, colons, a G and a trailing newline are all
    // refused. Six characters pass as well as twelve.
    EXPECT_TRUE(ValidateMAC("001A2B3C4D5E"));
    EXPECT_TRUE(ValidateMAC("ABCDEF"));
    EXPECT_TRUE(ValidateMAC(""));  // the length is not checked
    EXPECT_FALSE(ValidateMAC("001a2b3c4d5e"));
    EXPECT_FALSE(ValidateMAC("00:1A:2B:3C:4D:5E"));
    EXPECT_FALSE(ValidateMAC("00G0"));
    EXPECT_FALSE(ValidateMAC("001A2B3C4D5E\n"));
}

// ---------------------------------------------------------------- safety

TEST(IsSafeName, Table)
{
    // Going by the table, names keep to ASCII letters, digits, dot, dash and underscore. A leading
    // dot is allowed, but ".." is refused anywhere, even inside "a..b". Non-ASCII bytes, blanks,
    // slashes and shell characters fail.
    struct Case {
        const char* name;
        bool safe;
    } cases[] = {
        {"mbpoll-qelo_1.cfg", true}, {"A", true}, {".hidden", true}, {"a.b", true},
        {"", false}, {"..", false}, {"a..b", false}, {"../x", false}, {"a/b", false},
        {"/abs", false}, {"a b", false}, {"a;b", false}, {"$(id)", false}, {"`id`", false},
        {"a\nb", false}, {"a*", false}, {"caf\xc3\xa9", false}, {"a'b", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsSafeName(c.name), c.safe) << "[" << c.name << "]";
    // The NUL sits inside the std::string's length, so the check must cover the full length, not
    // stop at the first zero byte.
    EXPECT_FALSE(IsSafeName(std::string("a\0b", 3)));
}

// Each input is quoted and printed back through a real shell, and must come back byte for byte.
// Inputs with substitution, separators or pipes all mention the canary path, so any of them
// running would create it.
TEST(ShellQuote, RoundTripsThroughTheShell)
{
    TempDir dir("qelotest-quote");
    const std::string canary = dir.file("pwned");
    const std::string inputs[] = {
        "",
        "simple",
        "two  blanks",
        "it's",
        "'",
        "''",
        "'\\''",
        "\"double\"",
        "back\\slash\\",
        "$HOME ${HOME} $(touch " + canary + ") `touch " + canary + "`",
        "; touch " + canary + " ; #",
        "| touch " + canary,
        "&& touch " + canary,
        "new\nline\n",
        "\ttab*?[a]~!%",
        "-n",
        "%s %d %%",
        "\x01\x7f\xff",
    };
    for (const std::string& in : inputs) {
        // printf takes %s as its format, so the quoted argument is printed as is: "%s %d %%" and
        // "-n" come back unchanged.
        std::string cmd = "printf %s " + ShellQuote(in);
        char out[512];
        ASSERT_TRUE(RunShellCommand(cmd.c_str(), out, sizeof(out), nullptr));
        // The output is compared whole, so trailing newlines such as those of "new\nline\n" must
        // not be stripped by RunShellCommand.
        EXPECT_EQ(std::string(out), in) << "command: " << cmd;
    }
    EXPECT_FALSE(qelotest::PathExists(canary)) << "quoted text reached the shell as code";
}

// ---------------------------------------------------------------- files

TEST(ReadFileIntoVector, LineEndsCommentsAndEmptyLines)
{
    TempDir dir("qelotest-rfv");
    std::string path =
        dir.write("f.cfg", "a\r\nb\n#c\n #d\n\n\r\n\r\nlast\r");
    Strings out{"kept"};
    // Fourth argument false appends to "kept". Lines starting with '#' and empty or CR-only lines
    // are dropped, but " #d" stays because its first character is a blank.
    ASSERT_TRUE(ReadFileIntoVector(path.c_str(), out, '#', false));
    EXPECT_EQ(out, (Strings{"kept", "a", "b", " #d", "last"}));

    // True clears the vector first, so "kept" is gone and the same four lines remain.
    ASSERT_TRUE(ReadFileIntoVector(path.c_str(), out, '#', true));
    EXPECT_EQ(out, (Strings{"a", "b", " #d", "last"}));

    // Only the trailing line end goes; a CR inside a line stays.
    path = dir.write("g.cfg", "x\ry\n;z\n");
    ASSERT_TRUE(ReadFileIntoVector(path.c_str(), out, ';', true));
    // "x\ry" keeps its inner CR; ";z" is a comment because ';' is the comment character passed in.
    EXPECT_EQ(out, (Strings{"x\ry"}));
}

TEST(ReadFileIntoVector, MissingFileLeavesTheVectorAlone)
{
    Strings out{"kept"};
    // The clear flag is true, yet "kept" stays: nothing is cleared when the file cannot be opened.
    EXPECT_FALSE(ReadFileIntoVector("/nonexistent/qelotest/file.cfg", out, '#', true));
    EXPECT_EQ(out, (Strings{"kept"}));
}

TEST(ReadFileIntoVector, LongLinesStayWhole)
{
    TempDir dir("qelotest-rfv-long");
    std::string big(12000, 'x');
    // A long comment line must not leak its tail as a line of its own.
    std::string comment = "#" + std::string(6000, 'c') + "1,hidden,tag";
    // The 12000-character line and the comment of over 6000 characters must each be read as one
    // line, whatever their length.
    std::string path = dir.write("long.cfg", big + "\r\n" + comment + "\nend\nlast");
    Strings out;
    ASSERT_TRUE(ReadFileIntoVector(path.c_str(), out, '#', true));
    EXPECT_EQ(out, (Strings{big, "end", "last"}));
    std::string line;
    ASSERT_TRUE(ReadOneLineOfFile(path.c_str(), 1, line));
    EXPECT_EQ(line, big);
    ASSERT_TRUE(ReadOneLineOfFile(path.c_str(), 3, line));
    EXPECT_EQ(line, "end");
}

TEST(ReadFileIntoVector, NulByteEndsItsLineOnly)
{
    using namespace std::string_literals;
    TempDir dir("qelotest-rfv-nul");
    struct {
        const char* what;
        std::string text;
        Strings lines;
    } cases[] = {
        {"text after NUL dropped, next line kept", "1,100,A\0junk\n2,101,B"s, {"1,100,A", "2,101,B"}},
        {"NUL first: an empty line", "\0x\n2,101,B\n"s, {"2,101,B"}},
        {"NUL before CRLF", "a\0\r\nb\r\n"s, {"a", "b"}},
        {"NUL in a comment", "#c\0\nd"s, {"d"}},
    };
    for (auto& c : cases) {
        std::string path = dir.write("n.cfg", c.text);
        Strings out;
        ASSERT_TRUE(ReadFileIntoVector(path.c_str(), out, '#', true)) << c.what;
        EXPECT_EQ(out, c.lines) << c.what;
    }
    std::string path = dir.write("n1.cfg", "1,100,A\0junk\n2,101,B"s);
    std::string line;
    // ReadOneLineOfFile treats the NUL the same way: the second line is still found after a cut
    // first line.
    ASSERT_TRUE(ReadOneLineOfFile(path.c_str(), 2, line));
    EXPECT_EQ(line, "2,101,B");
}

TEST(ReadFileIntoString, TrimsAndNeverFails)
{
    TempDir dir("qelotest-rfs");
    std::string path = dir.write("s.txt", " \n  hello\nworld \t\n\n");
    std::string out = "stale";
    // Blanks, tabs and newlines are trimmed at both ends only; the newline between hello and world
    // stays.
    EXPECT_TRUE(ReadFileIntoString(path.c_str(), out));
    EXPECT_EQ(out, "hello\nworld");

    out = "stale";
    // A missing file still returns true but empties the output.
    EXPECT_TRUE(ReadFileIntoString("/nonexistent/qelotest/s.txt", out));
    EXPECT_EQ(out, "");

    std::string binary("a\0b", 3);
    path = dir.write("b.bin", binary);
    EXPECT_TRUE(ReadFileIntoString(path.c_str(), out));
    // All three bytes are read, so the NUL does not end the content here.
    EXPECT_EQ(out, binary);
}

TEST(ReadOneLineOfFile, PicksTheNthLine)
{
    TempDir dir("qelotest-r1");
    std::string path = dir.write("l.txt", "one\r\ntwo\n\nfour\n");
    std::string out;
    EXPECT_TRUE(ReadOneLineOfFile(path.c_str(), 2, out));
    EXPECT_EQ(out, "two");
    out.clear();
    EXPECT_FALSE(ReadOneLineOfFile(path.c_str(), 3, out));  // empty line
    EXPECT_FALSE(ReadOneLineOfFile(path.c_str(), 9, out));
    EXPECT_FALSE(ReadOneLineOfFile(path.c_str(), 0, out));
    EXPECT_FALSE(ReadOneLineOfFile("/nonexistent/qelotest", 1, out));
}

TEST(FileExistsAndRemoveFile, NoShellInvolved)
{
    TempDir dir("qelotest-rm");
    // Any existing path counts, folders included.
    EXPECT_TRUE(FileExists(dir.path()));  // a folder counts
    EXPECT_FALSE(FileExists(dir.file("missing")));

    // Run from inside the folder so that a shell, if one were used, would
    // leave its "pwned" file where we look.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    std::string nasty = dir.write("a b; touch pwned $(touch pwned) `touch pwned`", "x");
    ASSERT_TRUE(FileExists(nasty));
    RemoveFile(nasty);
    EXPECT_FALSE(FileExists(nasty));
    EXPECT_FALSE(FileExists(dir.file("pwned")));
    // The original directory is restored before the remaining checks, which use absolute paths.
    ASSERT_EQ(chdir(cwd), 0);

    std::string star = dir.write("*", "x");
    std::string other = dir.write("other", "x");
    RemoveFile(star);
    EXPECT_FALSE(FileExists(star));
    // Only the file literally named "*" goes; "other" proves the name was not expanded as a
    // pattern.
    EXPECT_TRUE(FileExists(other)) << "a '*' in the name must not glob";

    std::string missing = dir.file("missing");
    RemoveFile(missing);  // silent, like rm -f

    // rm -f leaves folders alone.
    std::string sub = dir.mkdir("sub");
    // A folder given to RemoveFile stays, with no error reported.
    RemoveFile(sub);
    EXPECT_TRUE(FileExists(sub));
}

// ---------------------------------------------------------------- shell

TEST(RunShellCommand, OutputStatusAndTruncation)
{
    char out[64];
    // A size of 5 holds four characters plus the terminator, so the output is cut to "0123" and
    // the call still succeeds.
    ASSERT_TRUE(RunShellCommand("printf 0123456789", out, 5, nullptr));
    EXPECT_STREQ(out, "0123");

    ASSERT_TRUE(RunShellCommand("echo hi; exit 3", out, sizeof(out), nullptr));
    EXPECT_STREQ(out, "hi\n") << "the exit status is not examined";

    // A size of 1 leaves room for the terminator only.
    ASSERT_TRUE(RunShellCommand("true", out, 1, nullptr));
    EXPECT_STREQ(out, "");

    // Seeding "zz" shows that the two refused calls below write nothing.
    memcpy(out, "zz", 3);
    EXPECT_FALSE(RunShellCommand(nullptr, out, sizeof(out), nullptr));
    EXPECT_FALSE(RunShellCommand("echo x", out, 0, nullptr));
    EXPECT_STREQ(out, "zz");

    // Standard error is not captured.
    ASSERT_TRUE(RunShellCommand("echo err 1>&2; echo out", out, sizeof(out), nullptr));
    // Only "out\n" arrives, since "err" went to the shell's standard error, which is not read.
    EXPECT_STREQ(out, "out\n");
}

// Runs `body` in a child of its own process group and waits at most
// `limit`; a child that overstays is killed with its group. Returns the raw
// wait status, or nullopt on time-out.
std::optional<int> RunIsolated(void (*body)(), std::chrono::milliseconds limit)
{
    // The body runs in a child, so a change to process-wide signal handling cannot reach the test
    // runner.
    pid_t pid = fork();
    if (pid == 0) {
        // Both sides set the group: whichever runs first wins, and kill(-pid) can reach the
        // child's group even before the child has run.
        setpgid(0, 0);
        body();
        // _exit skips exit handlers inherited from the test process, so status 0 means the body
        // returned normally.
        _exit(0);
    }
    setpgid(pid, pid);
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        // Polls without blocking every 10 ms until the deadline, returning the raw status as soon
        // as the child is reaped.
        if (waitpid(pid, &status, WNOHANG) == pid)
            return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Killing the whole group also ends shell children the body started, then the child is reaped
    // so no zombie is left.
    kill(-pid, SIGKILL);
    waitpid(pid, &status, 0);
    return std::nullopt;
}

TEST(IgnoreSigpipe, ProcessSurvivesAndShellChildrenKeepTheDefault)
{
    // A write to a pipe nobody reads fails with EPIPE instead of ending us.
    auto st = RunIsolated(
        [] {
            IgnoreSigpipe();
            int fds[2];
            if (pipe(fds) != 0)
                _exit(2);
            close(fds[0]);
            errno = 0;
            // With SIGPIPE ignored, writing to a pipe whose read end is closed must fail with
            // EPIPE. Exit codes 2 and 3 tell which step failed.
            if (write(fds[1], "x", 1) != -1 || errno != EPIPE)
                _exit(3);
        },
        std::chrono::seconds(10));
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << "raw status " << *st;

    // A command whose output we stop reading must still end: its SIGPIPE
    // has to be the default one, not an inherited "ignore".
    st = RunIsolated(
        [] {
            IgnoreSigpipe();
            char out[16];
            // The loop never ends by itself: RunShellCommand returns only if the shell dies of
            // SIGPIPE once reading stops. Otherwise RunIsolated times out.
            if (!RunShellCommand("while :; do echo xxxxxxxxxxxxxxxx; done", out, sizeof(out), nullptr))
                _exit(2);
            // Sixteen bytes of buffer hold 15 characters plus the terminator, so a full buffer
            // shows reading went up to the limit.
            if (strlen(out) != 15)
                _exit(3);
            char mask[128];
            // /proc/self here is grep's own entry, so the mask shows what a command run by
            // RunShellCommand inherits.
            if (!RunShellCommand("grep '^SigIgn:' /proc/self/status", mask, sizeof(mask), nullptr))
                _exit(4);
            // SigIgn holds a hex bitmask of ignored signals in which signal n is bit n-1; strtoull
            // skips the blanks after the label.
            unsigned long long ignored = strtoull(mask + strlen("SigIgn:"), nullptr, 16);
            if (ignored & (1ULL << (SIGPIPE - 1)))
                _exit(5);
        },
        std::chrono::seconds(10));
    ASSERT_TRUE(st.has_value()) << "RunShellCommand never returned: the shell kept writing";
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << "raw status " << *st;
}

// ---------------------------------------------------------------- home, MAC

class HomeDirectory : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test may set or unset these two variables; TearDown puts back their values or their
        // absence.
        Save("SUDO_USER", sudo_);
        Save("HOME", home_);
    }
    void TearDown() override
    {
        Restore("SUDO_USER", sudo_);
        Restore("HOME", home_);
    }

private:
    static void Save(const char* name, std::optional<std::string>& slot)
    {
        const char* v = getenv(name);
        if (v)
            slot = v;
    }
    static void Restore(const char* name, const std::optional<std::string>& slot)
    {
        if (slot)
            setenv(name, slot->c_str(), 1);
        else
            unsetenv(name);
    }
    // optional tells "was unset" apart from "was set to empty", so Restore can unset instead of
    // setting "".
    std::optional<std::string> sudo_, home_;
};

TEST_F(HomeDirectory, SudoUserWinsOverHome)
{
    struct passwd* pw = getpwnam("root");
    ASSERT_NE(pw, nullptr);
    setenv("SUDO_USER", "root", 1);
    setenv("HOME", "/somewhere/else", 1);
    std::string home = "stale";
    EXPECT_TRUE(GetHomeDirectory(home));
    // The home of the user named by SUDO_USER comes from the password database; HOME is ignored.
    EXPECT_EQ(home, pw->pw_dir);
}

TEST_F(HomeDirectory, WithoutSudoUserItIsHome)
{
    TempDir dir("qelotest-home");
    unsetenv("SUDO_USER");
    setenv("HOME", dir.path().c_str(), 1);
    std::string home;
    EXPECT_TRUE(GetHomeDirectory(home));
    EXPECT_EQ(home, dir.path());

    // An empty SUDO_USER falls back to HOME, just as an unset one does.
    setenv("SUDO_USER", "", 1);  // empty counts as unset
    EXPECT_TRUE(GetHomeDirectory(home));
    EXPECT_EQ(home, dir.path());
}

TEST_F(HomeDirectory, WithoutHomeItIsThePasswordEntry)
{
    unsetenv("SUDO_USER");
    unsetenv("HOME");
    struct passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    std::string home;
    EXPECT_TRUE(GetHomeDirectory(home));
    // With neither variable set, the home comes from the password entry of the real user ID.
    EXPECT_EQ(home, pw->pw_dir);
}

TEST_F(HomeDirectory, SudoUserNeverReachesAShell)
{
    TempDir dir("qelotest-home-sh");
    std::string canary = dir.file("pwned");
    setenv("SUDO_USER", ("x; touch " + canary + " $(touch " + canary + ")").c_str(), 1);
    std::string home = "stale";
    // HOME is still set here, yet the call fails: an unknown SUDO_USER does not fall back to HOME.
    EXPECT_FALSE(GetHomeDirectory(home)) << "no such user: no home";
    // The output is cleared on failure, so "stale" is gone.
    EXPECT_EQ(home, "");
    EXPECT_FALSE(qelotest::PathExists(canary));
}

TEST(GetMacAddr, LoopbackAndBadNames)
{
    std::string mac;
    ASSERT_TRUE(GetMacAddr(mac, "lo"));
    // Loopback has an all-zero hardware address, written as twelve hex digits without separators.
    EXPECT_EQ(mac, "000000000000");

    mac = "X";
    ASSERT_TRUE(GetMacAddr(mac, "lo"));
    EXPECT_EQ(mac, "X000000000000") << "the result is appended";

    // A missing interface, path-like or shell-like text, an empty name and a name longer than
    // Linux interface names can be must each fail.
    for (const char* bad : {"nonexistent0", "../lo", "lo; id", "", "averyveryverylongname0"}) {
        mac.clear();
        EXPECT_FALSE(GetMacAddr(mac, bad)) << bad;
    }
}

// ---------------------------------------------------------------- time

TEST(CheckIfTimerExpired, FiresEveryFourthCallAt300msFor1000ms)
{
    // Moving the deadline back by 300 ms stands for 300 ms passing; the
    // little real time the loop takes is far below the 100 ms margin.
    unsigned long long deadline = 0;
    std::vector<bool> fired;
    for (int i = 0; i < 9; ++i) {
        // Tracing the loop: call 0 sees deadline 0, fires and arms now+1000. Three 300 ms steps
        // bring it to now+100, still not due. The fourth step gives now-200, so call 4 fires and
        // rearms to now+1000; call 8 repeats this.
        fired.push_back(CheckIfTimerExpired(&deadline, 1000, false));
        deadline -= 300;
    }
    EXPECT_EQ(fired, (std::vector<bool>{true, false, false, false, true, false, false, false, true}));
}

TEST(CheckIfTimerExpired, RealClockShortInterval)
{
    unsigned long long deadline = 0;
    // A zero deadline is due at once, and firing arms the next deadline about 150 ms ahead, within
    // 50 ms.
    ASSERT_TRUE(CheckIfTimerExpired(&deadline, 150, false));
    unsigned long long armed = deadline;
    EXPECT_NEAR(static_cast<double>(armed), static_cast<double>(GetTimeMillisecs() + 150), 50.0);
    EXPECT_FALSE(CheckIfTimerExpired(&deadline, 150, false));
    EXPECT_EQ(deadline, armed) << "a call that does not fire leaves the deadline";
    std::this_thread::sleep_for(std::chrono::milliseconds(160));
    EXPECT_TRUE(CheckIfTimerExpired(&deadline, 150, false));
    // Rearming counts from the current time, which is past armed after the sleep, so the new
    // deadline is at least armed+150.
    EXPECT_GE(deadline, armed + 150);
}

TEST(CheckIfTimerExpired, LateCallRearmsFromNow)
{
    unsigned long long now = GetTimeMillisecs();
    unsigned long long deadline = now - 10000;  // ten periods missed
    // Ten missed periods give one firing, and the next deadline is counted from now, not from the
    // old deadline.
    EXPECT_TRUE(CheckIfTimerExpired(&deadline, 1000, false));
    EXPECT_GE(deadline, now + 1000);
    EXPECT_FALSE(CheckIfTimerExpired(&deadline, 1000, false)) << "missed periods are not caught up";
}

TEST(CheckIfTimerExpired, ClockSteppedBackRearms)
{
    // A deadline further ahead than one interval can only come from a wall
    // clock that went back; waiting it out would freeze the timer.
    unsigned long long now = GetTimeMillisecs();
    unsigned long long deadline = now + 3600ULL * 1000;
    // An hour ahead is more than one 1000 ms interval, so it fires and the new deadline lands
    // between now+1000 and a fresh now+1000.
    EXPECT_TRUE(CheckIfTimerExpired(&deadline, 1000, false));
    EXPECT_LE(deadline, GetTimeMillisecs() + 1000);
    EXPECT_GE(deadline, now + 1000);

    unsigned long long secs = GetTimeMillisecs() / 1000;
    deadline = secs + 86400;
    // In seconds mode the deadline and interval are in seconds: a day ahead is more than 60 s, so
    // it fires the same way.
    EXPECT_TRUE(CheckIfTimerExpired(&deadline, 60, true));
    EXPECT_LE(deadline, GetTimeMillisecs() / 1000 + 60);

    // Within one interval ahead it simply is not due yet.
    deadline = GetTimeMillisecs() + 900;
    // 900 ms ahead is within one interval, so it is simply not yet due.
    EXPECT_FALSE(CheckIfTimerExpired(&deadline, 1000, false));
    deadline = GetTimeMillisecs() / 1000 + 60;
    EXPECT_FALSE(CheckIfTimerExpired(&deadline, 60, true));
}

TEST(CheckIfTimerExpired, SecondsMode)
{
    unsigned long long deadline = 0;
    // Seconds mode arms against the wall clock in seconds: time()+5, allowing one second either
    // way.
    ASSERT_TRUE(CheckIfTimerExpired(&deadline, 5, true));
    unsigned long long secs = static_cast<unsigned long long>(time(nullptr));
    EXPECT_GE(deadline, secs + 4);
    EXPECT_LE(deadline, secs + 6);
    EXPECT_FALSE(CheckIfTimerExpired(&deadline, 5, true));
}

class TimeText : public ::testing::Test {
protected:
    void SetUp() override
    {
        // TZ is saved so that tests that set it can restore it and call tzset, leaving later
        // local-time calls unaffected.
        const char* tz = getenv("TZ");
        if (tz)
            savedTz_ = tz;
    }
    void TearDown() override
    {
        if (savedTz_)
            setenv("TZ", savedTz_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    std::optional<std::string> savedTz_;
};

TEST_F(TimeText, Formats)
{
    char buf[64];
    const std::string shortForm = "##:##:##.###";
    const std::string longForm = "####/##/## ##:##:##.###";
    // Both functions return the buffer they were given, so the result can be used inline.
    EXPECT_EQ(GetReadableTimeInMillisecs(buf, true), buf);
    EXPECT_TRUE(commontest::FitsShape(buf, shortForm)) << buf;
    GetReadableTimeInMillisecs(buf, false);
    EXPECT_TRUE(commontest::FitsShape(buf, longForm)) << buf;
    EXPECT_EQ(GetUTCReadableTimeInMillisecs(buf, true), buf);
    EXPECT_TRUE(commontest::FitsShape(buf, shortForm)) << buf;
    GetUTCReadableTimeInMillisecs(buf, false);
    EXPECT_TRUE(commontest::FitsShape(buf, longForm)) << buf;
    // 23 = 10 date characters, one blank and the 12-character time with milliseconds.
    EXPECT_EQ(strlen(buf), 23u);
}

TEST_F(TimeText, LocalAndUtcDiffer)
{
    // 5 h 30 min east of UTC; compare minutes of the day.
    setenv("TZ", "QLT-5:30", 1);
    tzset();
    // atoi stops at the colon, so t gives the hours and t+3 the minutes.
    auto minutes = [](const char* t) { return atoi(t) * 60 + atoi(t + 3); };
    for (int attempt = 0; attempt < 3; ++attempt) {
        char local[32], utc[32];
        GetReadableTimeInMillisecs(local, true);
        GetUTCReadableTimeInMillisecs(utc, true);
        // Characters 6-7 are the seconds; matching seconds mean both stamps fall in the same
        // second and hence the same minute.
        if (strncmp(local + 6, utc + 6, 2) != 0)
            continue;  // a second boundary fell between the two calls
        // POSIX TZ signs are reversed, so "-5:30" is 330 minutes ahead. Adding 1440 before the
        // modulo handles midnight: local 02:00 against UTC 20:30 gives 120-1230+1440 = 330.
        EXPECT_EQ((minutes(local) - minutes(utc) + 1440) % 1440, 330) << local << " vs " << utc;
        return;
    }
    FAIL() << "could not take two stamps within one second";
}

TEST_F(TimeText, UtcLongFormMatchesTheClock)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        time_t before = time(nullptr);
        char buf[32];
        GetUTCReadableTimeInMillisecs(buf, false);
        time_t after = time(nullptr);
        // Equal readings pin the whole second that the stamp must show; otherwise it tries again.
        if (before != after)
            continue;
        struct tm t;
        gmtime_r(&before, &t);
        char want[96];
        snprintf(want, sizeof(want), "%04d/%02d/%02d %02d:%02d:%02d.", t.tm_year + 1900,
                 t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
        // The first 20 characters are the date, the time to the second and the dot before the
        // milliseconds.
        EXPECT_EQ(std::string(buf, 20), std::string(want));
        return;
    }
    FAIL() << "clock kept moving across second boundaries";
}

TEST_F(TimeText, ReadableTime2AndCounters)
{
    // With TZ at UTC0, GetReadableTime2 turns epoch seconds into UTC text, so the expected strings
    // do not depend on the host's zone.
    setenv("TZ", "UTC0", 1);
    tzset();
    char buf[32];
    EXPECT_STREQ(GetReadableTime2(0, buf), "1970/01/01 00:00:00");
    EXPECT_STREQ(GetReadableTime2(1634083200u, buf), "2021/10/13 00:00:00");

    unsigned long long ms = GetTimeMillisecs();
    unsigned long long s = GetTickCount();
    long long wall = static_cast<long long>(time(nullptr));
    // GetTimeMillisecs is wall-clock milliseconds since the epoch, so whole seconds match time()
    // within one.
    EXPECT_LE(std::llabs(static_cast<long long>(ms / 1000) - wall), 1);
    EXPECT_LE(std::llabs(static_cast<long long>(s) - wall), 1) << "GetTickCount counts seconds";
}

}  // namespace

// Outside the anonymous namespace, like the function under test. The expected text is the whole of
// standard error, one line with its newline.
TEST(LogFatalStartup, OneWholeLineOnStandardErrorNamingWhatItConcerns)
{
    ::testing::internal::CaptureStderr();
    LogFatalStartup("FATAL: Tags config file is missing", "/h/gw-qelo/x.csv");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              std::string(program_invocation_short_name) + ": FATAL: Tags config file is missing [/h/gw-qelo/x.csv]\n");
}
