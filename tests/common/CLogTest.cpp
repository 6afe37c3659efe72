#include "CLog.h"
#include "Utils.h"

#include "FifoLog.h"
#include "LogLines.h"
#include "Process.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using commontest::Messages;
using commontest::UniqueName;
using qelotest::Occurrences;
using Strings = std::vector<std::string>;

namespace {

// One logger per test with a FIFO name of its own; the FIFO (or whatever a
// test planted at its path) is removed afterwards.
class LogFifo : public ::testing::Test {
protected:
    void SetUp() override
    {
        name_ = UniqueName("clog");
        path_ = "/tmp/" + name_ + ".fifo";
        unlink(path_.c_str());
    }
    void TearDown() override
    {
        if (reader_ != -1)
            close(reader_);
        unlink(path_.c_str());
    }

    // Init with standard output captured; returns what Init printed.
    std::string InitCaptured(CLog& log)
    {
        ::testing::internal::CaptureStdout();
        log.Init(name_.c_str());
        return ::testing::internal::GetCapturedStdout();
    }

    // Everything buffered in the FIFO right now (non-blocking reader).
    std::string Drain()
    {
        if (reader_ == -1)
            reader_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK);
        EXPECT_NE(reader_, -1) << strerror(errno);
        std::string all;
        char buf[65536];
        for (;;) {
            ssize_t n = read(reader_, buf, sizeof(buf));
            if (n <= 0)
                break;
            all.append(buf, static_cast<size_t>(n));
        }
        return all;
    }

    std::string name_;
    std::string path_;
    int reader_ = -1;
};

TEST(LogStdout, LineBeforeInitCarriesTheStamp)
{
    CLog log;
    EXPECT_EQ(log.m_nFifoFd, -1);
    ::testing::internal::CaptureStdout();
    log.Log("Connecting to broker...");
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(commontest::FitsShape(out, commontest::kStampShape + "Connecting to broker...\n")) << out;
}

TEST(LogStdout, EveryFormAndTheirClearing)
{
    CLog log;
    std::stringstream s;
    s << "value " << 42;
    s.setstate(std::ios::eofbit);
    std::string str = "from string";
    char mutableText[] = "mutable";
    ::testing::internal::CaptureStdout();
    log.Log(s);
    log.Log(str);
    log.Log(mutableText);
    log.Log(static_cast<const char*>(nullptr));  // writes nothing
    log.Log(static_cast<char*>(nullptr));
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(Messages(out), (Strings{"value 42", "from string", "mutable"}));
    EXPECT_EQ(s.str(), "");
    EXPECT_TRUE(s.eof()) << "the stream's state flags are left alone";
    EXPECT_EQ(str, "");
}

TEST(LogStdout, NullMessageWritesNothing)
{
    CLog log;
    ::testing::internal::CaptureStdout();
    log.Log(static_cast<const char*>(nullptr));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(LogStdout, VersionLine)
{
    CLog log;
    ::testing::internal::CaptureStdout();
    log.PrintVersionInfo("watchdog-qelo", QELO_VERSION_MAJOR, QELO_VERSION_MINOR, QELO_VERSION_DATE);
    EXPECT_EQ(Messages(::testing::internal::GetCapturedStdout()),
              (Strings{"Module: watchdog-qelo, Version: v0.55, Date: 2021-10-13"}));
}

TEST(LogStdout, TxRxLogFormats)
{
    unsigned char frame[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x02};
    unsigned char hi[] = {0xAB, 0xff};
    CLog log;
    ::testing::internal::CaptureStdout();
    log.TxRxLog(frame, 6, 1, 0);
    log.TxRxLog(frame, 6, 2, 0);
    log.TxRxLog(hi, 2, 7, 0);
    log.TxRxLog(frame, 6, 1, 4);
    log.TxRxLog(frame, 0, 1, 0);
    log.TxRxLog(frame, -3, 2, 4);
    log.TxRxLog(frame, 4, 1, 4);  // exactly one row: no continuation
    std::string out = ::testing::internal::GetCapturedStdout();

    // The wrapped dump is one message with an unstamped continuation line:
    // split it out before checking the stamps.
    const std::string cont = "\n" + std::string(19, ' ') + "00 02 \n";
    size_t at = out.find(cont);
    ASSERT_NE(at, std::string::npos) << out;
    std::string rest = out.substr(0, at) + "\n" + out.substr(at + cont.size());
    EXPECT_EQ(Messages(rest), (Strings{"Send: 01 03 00 00 00 02 ", "Recv: 01 03 00 00 00 02 ",
                                       "Recv: AB FF ", "Send: 01 03 00 00 ", "", "",
                                       "Send: 01 03 00 00 "}));
    // The continuation lines up under the first byte of the stamped line.
    size_t lineStart = out.rfind('\n', at - 1) + 1;
    EXPECT_EQ(out.substr(lineStart, at - lineStart).find("01 03"), 19u);
}

TEST(LogTimer, TimerOffFormat)
{
    CLog log;
    // Start 1.5 s in the past, with more nanoseconds than "now" is likely
    // to have, so the borrow path is taken as well.
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    log.m_tsTimerOn = now;
    log.m_tsTimerOn.tv_sec -= 1;
    log.m_tsTimerOn.tv_nsec -= 500000000L;
    if (log.m_tsTimerOn.tv_nsec < 0) {
        log.m_tsTimerOn.tv_nsec += 1000000000L;
        log.m_tsTimerOn.tv_sec -= 1;
    }
    const char* text = log.TimerOff();
    EXPECT_EQ(text, log.m_szElapsedTime);
    EXPECT_TRUE(commontest::FitsShape(text, "1.5#####")) << text;

    log.TimerOn();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string t = log.TimerOff();
    EXPECT_TRUE(commontest::FitsShape(t, "0.######")) << t;
    double secs = atof(t.c_str());
    EXPECT_GE(secs, 0.020);
    EXPECT_LT(secs, 1.0);
}

TEST_F(LogFifo, ReaderSeesStampedLines)
{
    CLog log;
    std::string out = InitCaptured(log);
    EXPECT_EQ(Messages(out), (Strings{"Creating FIFO debug file..."}));
    ASSERT_NE(log.m_nFifoFd, -1);

    struct stat st;
    ASSERT_EQ(lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask) << "created with the mode the umask gives";

    // Lines written before a reader opens are buffered in the pipe.
    ::testing::internal::CaptureStdout();
    log.Log("first");
    m_sstrLog << "composed " << 7;
    log.Log(m_sstrLog);
    log.Log(static_cast<const char*>(nullptr));
    unsigned char frame[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x02};
    log.TxRxLog(frame, 6, 1, 4);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "after Init nothing goes to stdout";
    EXPECT_EQ(m_sstrLog.str(), "");

    std::string got = Drain();
    const std::string cont = "\n" + std::string(19, ' ') + "00 02 \n";
    size_t at = got.find(cont);
    ASSERT_NE(at, std::string::npos) << got;
    EXPECT_EQ(at + cont.size(), got.size());
    EXPECT_EQ(Messages(got.substr(0, at + 1)), (Strings{"first", "composed 7", "Send: 01 03 00 00 "}));

    log.Log("live");
    EXPECT_EQ(Messages(Drain()), (Strings{"live"}));
}

TEST_F(LogFifo, SecondInitFindsTheFifoAndLogsNoFailure)
{
    {
        CLog first;
        InitCaptured(first);
        ASSERT_NE(first.m_nFifoFd, -1);
        first.Log("from the first run");
    }
    CLog second;
    std::string out = InitCaptured(second);
    EXPECT_EQ(Messages(out), (Strings{"Creating FIFO debug file..."}));
    ASSERT_NE(second.m_nFifoFd, -1);
    second.Log("from the second run");
    // The first run's descriptors are gone, so its buffered line went with
    // the pipe; only the second run's line is there.
    EXPECT_EQ(Messages(Drain()), (Strings{"from the second run"}));
}

TEST_F(LogFifo, FullPipeWithNoReaderNeverBlocks)
{
    CLog log;
    InitCaptured(log);
    ASSERT_NE(log.m_nFifoFd, -1);
    ASSERT_NE(fcntl(log.m_nFifoFd, F_GETFL) & O_NONBLOCK, 0);

    // Far more than a pipe holds (64 KiB by default).
    const std::string payload(200, 'p');
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20000; ++i) {
        m_sstrLog << "line " << i << " " << payload;
        log.Log(m_sstrLog);
    }
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(10));

    // What did land are whole lines, in order, from the beginning.
    std::string got = Drain();
    ASSERT_FALSE(got.empty());
    ASSERT_EQ(got.back(), '\n') << "a line was cut";
    Strings msgs = Messages(got);
    ASSERT_FALSE(msgs.empty());
    EXPECT_LT(msgs.size(), 20000u) << "the pipe should have been full";
    for (size_t i = 0; i < msgs.size(); ++i)
        ASSERT_EQ(msgs[i], "line " + std::to_string(i) + " " + payload);

    // Once drained, lines land again.
    log.Log("after drain");
    EXPECT_EQ(Messages(Drain()), (Strings{"after drain"}));
}

TEST_F(LogFifo, LongLineLandsWholeOrNotAtAll)
{
    CLog log;
    InitCaptured(log);
    ASSERT_NE(log.m_nFifoFd, -1);
    int capacity = fcntl(log.m_nFifoFd, F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);

    // Fill the pipe until less room is left than the long line needs.
    const std::string big(3 * PIPE_BUF, 'L');
    int queued = 0;
    for (int i = 0; i < 100000; ++i) {
        if (ioctl(log.m_nFifoFd, FIONREAD, &queued) != 0 || capacity - queued < 2 * PIPE_BUF)
            break;
        m_sstrLog << "short " << i;
        log.Log(m_sstrLog);
    }
    ASSERT_LT(capacity - queued, static_cast<int>(big.size()));
    log.Log(big.c_str());

    std::string got = Drain();
    ASSERT_EQ(got.back(), '\n');
    for (const std::string& m : Messages(got))
        ASSERT_EQ(m.rfind("short ", 0), 0u) << "a cut long line landed: " << m.substr(0, 40);

    // With room enough it lands whole.
    log.Log(big.c_str());
    log.Log("next");
    EXPECT_EQ(Messages(Drain()), (Strings{big, "next"}));
}

TEST_F(LogFifo, LinesOfTwoThreadsNeverInterleave)
{
    CLog log;
    InitCaptured(log);
    ASSERT_NE(log.m_nFifoFd, -1);
    // Room for every line, so none is dropped for want of space.
    bool roomy = fcntl(log.m_nFifoFd, F_SETPIPE_SZ, 1 << 20) >= (1 << 20);
    auto writer = [&log](char c) {
        std::string text(300, c);
        for (int i = 0; i < 300; ++i)
            log.Log(text.c_str());
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();
    Strings msgs = Messages(Drain());
    if (roomy) {
        EXPECT_EQ(msgs.size(), 600u);
    }
    EXPECT_FALSE(msgs.empty());
    for (const std::string& m : msgs)
        ASSERT_TRUE(m == std::string(300, 'a') || m == std::string(300, 'b')) << m.substr(0, 40);
}

// Waits until the pipe behind the logger's descriptor holds nothing.
bool WaitDrained(int fd)
{
    for (int i = 0; i < 5000; ++i) {
        int queued = 0;
        if (ioctl(fd, FIONREAD, &queued) == 0 && queued == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// With nobody reading, a full FIFO makes the logger skip frame dumps (it
// does not even compose them); once a reader has emptied it, dumps are
// written again at once.
TEST_F(LogFifo, FrameDumpsAreSkippedOnlyWhileTheFifoIsFull)
{
    CLog log;
    InitCaptured(log);
    ASSERT_NE(log.m_nFifoFd, -1);
    EXPECT_TRUE(log.HasReader());
    unsigned char frame[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x02};

    // Nobody reads: the pipe fills up and dumps stop being written.
    const std::string filler(200, 'x');
    for (int i = 0; i < 2000 && log.HasReader(); ++i)
        log.Log(filler.c_str());
    EXPECT_FALSE(log.HasReader()) << "the full pipe was noticed";
    log.TxRxLog(frame, 6, 1, 0);
    std::string held = Drain();
    EXPECT_EQ(held.find("Send: "), std::string::npos) << "no dump while nobody read";

    // Emptied: the very next dump lands.
    EXPECT_TRUE(log.HasReader());
    log.TxRxLog(frame, 6, 2, 0);
    EXPECT_EQ(Messages(Drain()), (Strings{"Recv: 01 03 00 00 00 02 "}));
}

// A reader that never stops reading, and a burst of lines faster than it
// reads: a line finds the pipe full and is lost. The reader keeps emptying
// the pipe, so none of the frame dumps that follow may be skipped, though
// together they need several times the pipe's room.
TEST_F(LogFifo, ReaderThatKeepsReadingLosesNoDumpAfterABurst)
{
    CLog log;
    InitCaptured(log);
    ASSERT_NE(log.m_nFifoFd, -1);
    // Reads all the time, as an operator's `cat` does.
    qelotest::FifoLog reader(name_);
    unsigned char frame[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x02};
    const std::string dump = "Send: 01 03 00 00 00 02 \n";

    // A one-page pipe: a burst of long lines outruns the reader until one
    // finds the pipe full. No line is as long as noRoom: the logger refuses
    // it exactly while it holds the pipe for full.
    const int capacity = fcntl(log.m_nFifoFd, F_SETPIPE_SZ, 4096);
    ASSERT_GE(capacity, 4096) << strerror(errno);
    const size_t noRoom = 1 << 20;
    const std::string burst(1000, 'b');
    for (int i = 0; i < 10000 && log.HasReader(noRoom); ++i)
        log.Log(burst.c_str());
    ASSERT_FALSE(log.HasReader(noRoom)) << "the burst never outran the reader";

    // Each dump is written once the reader has emptied the pipe, as it
    // keeps doing; without it they would not fit.
    const size_t dumps = 600;
    ASSERT_GT(dumps * dump.size(), 3u * static_cast<size_t>(capacity));
    for (size_t i = 0; i < dumps; ++i) {
        ASSERT_TRUE(WaitDrained(log.m_nFifoFd)) << "the reader stopped";
        log.TxRxLog(frame, 6, 1, 0);
    }
    size_t landed = 0;
    EXPECT_TRUE(qelotest::WaitFor([&] { return (landed = Occurrences(reader.text(), dump)) >= dumps; },
                                  std::chrono::seconds(5)))
        << landed << " of " << dumps << " dumps landed: dumps skipped although the reader kept up";
    EXPECT_EQ(landed, dumps);
}

// The FIFO is never made wider than the umask allows, nor widened when it
// exists: otherwise any local user could write fake lines into the log.
TEST_F(LogFifo, ModeIsNeverWidened)
{
    struct Case {
        const char* what;
        mode_t umaskValue;
        mode_t existingMode;  // 0: not there before Init
        mode_t expected;
    };
    const Case cases[] = {
        {"new, umask 022", 022, 0, 0644},
        {"new, umask 077", 077, 0, 0600},
        {"new, umask 0", 0, 0, 0666},
        {"existing 0600, umask 0", 0, 0600, 0600},
        {"existing 0620, umask 022", 022, 0620, 0620},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(path_.c_str());
        if (c.existingMode != 0) {
            ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
            ASSERT_EQ(chmod(path_.c_str(), c.existingMode), 0);
        }
        mode_t old = umask(c.umaskValue);
        {
            CLog log;
            InitCaptured(log);
            EXPECT_NE(log.m_nFifoFd, -1);
        }
        umask(old);
        struct stat st;
        ASSERT_EQ(lstat(path_.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, c.expected);
    }
}

TEST_F(LogFifo, PlantedSymlinkIsNotFollowed)
{
    qelotest::TempDir dir("qelotest-clog");
    std::string target = dir.write("victim", "original", 0600);
    ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);

    CLog log;
    InitCaptured(log);
    EXPECT_EQ(log.m_nFifoFd, -1) << "a symlink is not our FIFO";
    ::testing::internal::CaptureStdout();
    log.Log("secret line");
    EXPECT_EQ(Messages(::testing::internal::GetCapturedStdout()), (Strings{"secret line"}));

    EXPECT_EQ(dir.read("victim"), "original");
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the link's target must not be made world-writable";
}

TEST_F(LogFifo, PlantedSymlinkToAFifoIsNotFollowed)
{
    qelotest::TempDir dir("qelotest-clog");
    std::string other = dir.file("other.fifo");
    ASSERT_EQ(mkfifo(other.c_str(), 0600), 0);
    ASSERT_EQ(symlink(other.c_str(), path_.c_str()), 0);
    CLog log;
    InitCaptured(log);
    EXPECT_EQ(log.m_nFifoFd, -1);
}

TEST_F(LogFifo, PlantedRegularFileIsNotWritten)
{
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_NE(fd, -1);
    ASSERT_EQ(write(fd, "x", 1), 1);
    close(fd);

    CLog log;
    InitCaptured(log);
    EXPECT_EQ(log.m_nFifoFd, -1);
    ::testing::internal::CaptureStdout();
    log.Log("to stdout instead");
    EXPECT_EQ(Messages(::testing::internal::GetCapturedStdout()), (Strings{"to stdout instead"}));

    struct stat st;
    ASSERT_EQ(lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 1);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LogInit, NameThatLeavesTmpIsRefused)
{
    std::string name = "../" + UniqueName("clog-escape");
    std::string escaped = "/" + name.substr(3) + ".fifo";
    CLog log;
    ::testing::internal::CaptureStdout();
    log.Init(name.c_str());
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(log.m_nFifoFd, -1);
    struct stat st;
    bool created = lstat(escaped.c_str(), &st) == 0;
    if (created)
        unlink(escaped.c_str());
    EXPECT_FALSE(created) << escaped;
    EXPECT_EQ(Messages(out), (Strings{"Creating FIFO debug file...", "Failed to create FIFO debug file..."}));
}

TEST(LogInit, OverlongNameStaysOnStdout)
{
    std::string name(300, 'n');
    CLog log;
    ::testing::internal::CaptureStdout();
    log.Init(name.c_str());
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(log.m_nFifoFd, -1);
    EXPECT_EQ(Messages(out), (Strings{"Creating FIFO debug file...", "Failed to create FIFO debug file..."}));
}

}  // namespace
