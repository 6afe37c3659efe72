// ftpgrab-qelo as a real process in the sandbox: CSV files fetched from a
// real FTP server (pyftpdlib) and a real SSH server (OpenSSH's sshd, through
// sshpass and sftp), and local files, with records read back from
// redis-server on the fixed port. Faults are real: kill -9 of the driver
// and of Redis, a stopped Redis, a stopped SSH server.
#include "FifoLog.h"
#include "FifoReader.h"
#include "ProcStats.h"
#include "FilesTestUtil.h"
#include "TagLines.h"
#include "FtpServer.h"
#include "Process.h"
#include "RedisServer.h"
#include "Sandbox.h"
#include "SshServer.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <set>
#include <thread>

using namespace qelotest;

namespace {

constexpr int kRedisPort = 19737;

std::string Home()
{
    return SandboxHome();
}

void WriteDataFormats()
{
    MakeDirs(Home() + "/gw-qelo/cfg/protcfg/templates");
    WriteFile(Home() + "/gw-qelo/cfg/protcfg/templates/dataformats.cfg",
              "# code,scaling,size,start,signed,byteswap,regswap\n3,1,16,0,0,0,0\n");
}

// Writes the driver pair and returns its base path.
std::string WriteDriver(const std::vector<PortBlock>& blocks, const std::vector<std::string>& tags)
{
    std::string dir = Home() + "/gw-qelo/cfg/protcfg/final/";
    MakeDirs(dir);
    std::string cfg;
    for (const PortBlock& b : blocks)
        cfg += BlockText(b);
    WriteFile(dir + "ftpgrab_drv_5.cfg", cfg);
    WriteFile(dir + "ftpgrab_drv_5.csv", Lines(tags));
    return dir + "ftpgrab_drv_5";
}

Process StartDriver(const std::string& base)
{
    return Process({FTPGRAB_PROGRAM, base});
}

// "tid dts val" of every record in "thedata", in order.
std::vector<std::string> Records(RedisServer& redis)
{
    std::vector<std::string> out;
    try {
        for (const std::string& r : redis.CommandArray({"LRANGE", "thedata", "0", "-1"}))
            out.push_back(Member(r, "tid") + " " + Member(r, "dts") + " " + Member(r, "val"));
    } catch (const std::exception&) {
        // A restarting server: no answer this time.
    }
    return out;
}

bool WaitForCount(RedisServer& redis, size_t n, std::chrono::milliseconds timeout = 60s)
{
    return WaitFor([&] { return Records(redis).size() >= n; }, timeout, 100ms);
}

// Rows "<prefix><i>,<i>.5,<i*2>".
std::string Rows(int from, int to, const std::string& prefix = "d")
{
    return MakeCsvRows(from, to, [&](int i) {
               return std::vector<std::string>{prefix + std::to_string(i), std::to_string(i) + ".5",
                                               std::to_string(i * 2)};
           })
        .text;
}

// A port on a server of the test (FtpServer or SshServer), polled every second.
template <class Server>
PortBlock RemoteBlock(const Server& server, const std::string& protocol, const std::string& path)
{
    PortBlock b;
    b.name = protocol + "_port";
    b.poll = "1";
    b.protocol = protocol;
    b.user = server.user();
    b.password = server.password();
    b.port = std::to_string(server.port());
    b.path = path;
    return b;
}

PortBlock LocalBlock(const std::string& path)
{
    PortBlock b;
    b.name = "local_port";
    b.poll = "1";
    b.protocol = "local";
    b.path = path;
    return b;
}

// A new content for a file at once (written aside, renamed over it), so no
// poll meets it half-written.
void ReplaceFile(const std::string& path, const std::string& text)
{
    WriteFile(path + ".new", text);
    ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
}

void AppendToFile(const std::string& path, const std::string& text)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

// The scans of one port's file, counted in the driver's log: a test waits
// for scans instead of seconds. The third scan to begin after a change of
// the file begins after two whole scans of the changed file and the flush
// of their records.
class Scans {
public:
    Scans(FifoLog& log, const std::string& csvPath)
        : log_(log), line_("Checking for new data in [" + csvPath + "] file...")
    {
    }
    size_t Count() { return Occurrences(log_.text(), line_); }
    bool WaitForMore(size_t n, std::chrono::milliseconds timeout = 60s)
    {
        const size_t target = Count() + n;
        return WaitFor([&] { return Count() >= target; }, timeout, 50ms);
    }

private:
    FifoLog& log_;
    std::string line_;
};

// "tid dts val" of tags 11 (column 2) and 12 (column 3) for rows
// "<dts>,<a>,<b>", in file order.
std::vector<std::string> WantTwoTags(const std::vector<std::vector<std::string>>& rows)
{
    std::vector<std::string> out;
    for (const auto& r : rows) {
        out.push_back("11 " + r[0] + " " + r[1]);
        out.push_back("12 " + r[0] + " " + r[2]);
    }
    return out;
}

const std::vector<std::string> kTwoTags = {FilesTagLine(1, 11, "level", "2", "1"),
                                           FilesTagLine(1, 12, "flow", "3", "1")};

} // namespace

TEST(FtpgrabProgram, FtpAndLocalRowsGoOnceAcrossDriverRestarts)
{
    QELO_REQUIRE_SANDBOX();
    WriteDataFormats();
    RedisServer redis;
    redis.start(kRedisPort);
    FtpServer ftp("grab", "pa ss:w#rd");
    ftp.start();
    const std::string remote = "in dir/data #1.csv";
    ftp.root().write(remote, "time,level,flow\n" + Rows(0, 3));
    TempDir local;
    local.write("local file.csv", Rows(0, 2, "l"));
    PortBlock f = RemoteBlock(ftp, "ftp", remote);
    f.skip = "1";
    std::string base = WriteDriver({f, LocalBlock(local.file("local file.csv"))},
                                   {FilesTagLine(1, 11, "level", "2", "1"), FilesTagLine(1, 12, "flow", "3", "1"),
                                    FilesTagLine(2, 21, "local", "3", "1")});
    Process driver = StartDriver(base);
    ASSERT_TRUE(WaitForCount(redis, 8)) << driver.log();
    std::vector<std::string> first = Records(redis);
    std::multiset<std::string> got(first.begin(), first.end());
    std::multiset<std::string> want = {"11 d0 0.5", "12 d0 0", "11 d1 1.5", "12 d1 2", "11 d2 2.5",
                                       "12 d2 4",   "21 l0 0", "21 l1 2"};
    EXPECT_EQ(got, want);
    EXPECT_TRUE(PathExists(Home() + "/gw-qelo/tmp"));
    EXPECT_TRUE(PathExists(Home() + "/gw-qelo/db/offlinedata/ftpgrab_drv_5"));

    // An appended row goes at the next poll.
    ftp.root().write(remote, "time,level,flow\n" + Rows(0, 4));
    ASSERT_TRUE(WaitForCount(redis, 10)) << driver.log();
    EXPECT_EQ(Records(redis).back(), "12 d3 6");

    // kill -9 and a restart: only the rows that came meanwhile.
    driver.kill9();
    ftp.root().write(remote, "time,level,flow\n" + Rows(0, 5));
    local.write("local file.csv", Rows(0, 3, "l"));
    driver = StartDriver(base);
    ASSERT_TRUE(WaitForCount(redis, 13)) << driver.log();
    std::this_thread::sleep_for(3s);
    std::vector<std::string> all = Records(redis);
    EXPECT_EQ(all.size(), 13u);
    std::set<std::string> unique(all.begin(), all.end());
    EXPECT_EQ(unique.size(), all.size());
    EXPECT_TRUE(unique.count("21 l2 4"));
    EXPECT_TRUE(unique.count("11 d4 4.5"));
    EXPECT_TRUE(driver.alive());
}

TEST(FtpgrabProgram, RedisLostMidFileLosesNothing)
{
    QELO_REQUIRE_SANDBOX();
    WriteDataFormats();
    RedisOptions opts;
    opts.appendOnly = true;
    RedisServer redis(opts);
    redis.start(kRedisPort);
    FtpServer ftp;
    ftp.start();
    ftp.root().write("big.csv", Rows(0, 1000));
    std::string base = WriteDriver({RemoteBlock(ftp, "ftp", "big.csv")}, {FilesTagLine(1, 11, "level", "2", "1")});
    Process driver = StartDriver(base);
    ASSERT_TRUE(WaitForCount(redis, 1000)) << driver.log();

    // Redis stops answering while the driver sends the next rows (several
    // batches), then dies: none of them was stored, all must come again.
    // The server is this test's own child (the fixture started it).
    ASSERT_EQ(::kill(redis.pid(), SIGSTOP), 0);
    ftp.root().write("big.csv", Rows(0, 13000));
    std::this_thread::sleep_for(4s);
    redis.kill9();
    std::this_thread::sleep_for(1s);
    redis.restart();
    ASSERT_TRUE(WaitForCount(redis, 13000, 120s)) << driver.log();
    std::this_thread::sleep_for(3s);
    std::vector<std::string> all = Records(redis);
    ASSERT_EQ(all.size(), 13000u);
    for (int i = 0; i < 13000; ++i)
        ASSERT_EQ(all[static_cast<size_t>(i)], "11 d" + std::to_string(i) + " " + std::to_string(i) + ".5");
}

TEST(FtpgrabProgram, SftpFetchAndAStalledServerDoesNotStopTheLocalPort)
{
    QELO_REQUIRE_SANDBOX();
    WriteDataFormats();
    RedisServer redis;
    redis.start(kRedisPort);
    SshServer ssh;
    ssh.start();
    const std::string remote = "in dir/data [1].csv";
    ssh.home().write(remote, Rows(0, 2, "s"));
    TempDir local;
    local.write("l.csv", Rows(0, 1, "l"));
    PortBlock s = RemoteBlock(ssh, "sftp", remote);
    PortBlock wrong = s;
    wrong.password = "not the password";
    std::string base = WriteDriver({s, LocalBlock(local.file("l.csv")), wrong},
                                   {FilesTagLine(1, 31, "sftp", "2", "1"), FilesTagLine(2, 21, "local", "2", "1"),
                                    FilesTagLine(3, 41, "wrong", "2", "1")});
    Process driver = StartDriver(base);
    ASSERT_TRUE(WaitForCount(redis, 3)) << driver.log() << ssh.process().log();
    std::multiset<std::string> want = {"31 s0 0.5", "31 s1 1.5", "21 l0 0.5"};
    std::vector<std::string> got = Records(redis);
    EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()), want);

    // The SSH server stalls: each sftp fetch ends at its time-out, and the
    // local port keeps its pace in between.
    ASSERT_TRUE(ssh.process().signal(SIGSTOP));
    ssh.home().write(remote, Rows(0, 3, "s"));
    std::this_thread::sleep_for(2s);
    local.write("l.csv", Rows(0, 2, "l"));
    EXPECT_TRUE(WaitFor([&] { return Records(redis).back() == "21 l1 1.5"; }, 90s, 200ms)) << driver.log();
    ssh.process().signal(SIGCONT);
    ASSERT_TRUE(WaitForCount(redis, 5, 90s)) << driver.log();
    std::this_thread::sleep_for(3s);
    got = Records(redis);
    EXPECT_EQ(got.size(), 5u);
    EXPECT_TRUE(std::find(got.begin(), got.end(), "31 s2 2.5") != got.end());
    for (const std::string& r : got)
        EXPECT_NE(r.substr(0, 3), "41 ") << "the port with the wrong password sent " << r;
    EXPECT_TRUE(driver.alive());
}

// Start-up problems a person starting the driver by hand must act on are on
// standard error, naming the file; the driver still idles for the
// supervisor as before.
TEST(FtpgrabProgram, StartUpProblemsNameTheirFileOnStandardError)
{
    QELO_REQUIRE_SANDBOX();
    WriteDataFormats();
    {
        Process p({FTPGRAB_PROGRAM, "abc"});
        auto status = p.wait(10s);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, 0);
        EXPECT_NE(p.log().find("ftpgrab-qelo: Please provide a valid tags csv config file [argument abc]\n"),
                  std::string::npos)
            << p.log();
    }
    const std::string missing = Home() + "/gw-qelo/cfg/protcfg/final/ftpgrab_drv_9";
    {
        Process p = StartDriver(missing);
        const std::string want =
            "ftpgrab-qelo: FATAL: Driver Config file [" + missing + ".cfg] is missing [" + missing + ".cfg]\n";
        EXPECT_TRUE(WaitFor([&] { return p.log().find(want) != std::string::npos; }, 10s)) << p.log();
        EXPECT_TRUE(p.alive());
    }
    {
        TempDir dir("ftpgrab-start");
        std::string base = WriteDriver({LocalBlock(dir.file("in.csv"))}, {FilesTagLine(1, 11, "level", "2", "1")});
        ::unlink((base + ".csv").c_str());
        Process p = StartDriver(base);
        const std::string csv = "ftpgrab-qelo: FATAL: Tag Config file [" + base + ".csv] is missing [" + base + ".csv]\n";
        const std::string cfg = "is set up; 0 run [" + base + ".cfg]\n";
        EXPECT_TRUE(WaitFor([&] { return p.log().find(cfg) != std::string::npos; }, 10s)) << p.log();
        EXPECT_NE(p.log().find(csv), std::string::npos) << p.log();
        EXPECT_TRUE(p.alive());
    }
}

// The data store stops answering (SIGSTOP) for 15 s while new rows keep
// coming: every round times out, and every new connection is taken by the
// stopped store's listen backlog, so the pushes of every round wait in the
// store. What it carries out when it goes on is found out, not sent again:
// each row arrives once, in file order.
TEST(FtpgrabProgram, StoreStoppedForFifteenSecondsStoresEachRowOnce)
{
    QELO_REQUIRE_SANDBOX();
    WriteDataFormats();
    RedisServer redis;
    redis.start(kRedisPort);
    TempDir dir("ftpgrab-stall");
    WriteFile(dir.file("in.csv"), Rows(0, 10));
    std::string base = WriteDriver({LocalBlock(dir.file("in.csv"))}, {FilesTagLine(1, 11, "level", "2", "1")});
    Process driver = StartDriver(base);
    ASSERT_TRUE(WaitForCount(redis, 10, 20s)) << driver.log();
    ASSERT_EQ(::kill(redis.pid(), SIGSTOP), 0);
    for (int rows = 20; rows <= 80; rows += 10) {
        WriteFile(dir.file("in.csv"), Rows(0, rows));
        std::this_thread::sleep_for(2s);
    }
    ASSERT_EQ(::kill(redis.pid(), SIGCONT), 0);
    ASSERT_TRUE(WaitForCount(redis, 80, 30s)) << driver.log();
    std::this_thread::sleep_for(3s);
    std::vector<std::string> want;
    for (int i = 0; i < 80; ++i)
        want.push_back("11 d" + std::to_string(i) + " " + std::to_string(i) + ".5");
    const std::vector<std::string> all = Records(redis);
    EXPECT_EQ(all.size(), want.size());
    EXPECT_TRUE(all == want) << all.size() << " records; the first after row 9: "
                             << (all.size() > 10 ? all[10] + ", " + all[11] : std::string());
    EXPECT_TRUE(driver.alive());
}

// A data store that stops answering (SIGSTOP) costs a time-out per try, in
// the log, instead of freezing the driver; the rows go once it answers.
// One that refuses the pushes is reported once per burst.
TEST(FtpgrabProgram, SilentOrRefusingStoreLosesNothingAndIsReportedOnce)
{
    QELO_REQUIRE_SANDBOX();
    WriteDataFormats();
    RedisServer redis;
    redis.start(kRedisPort);
    TempDir dir("ftpgrab-stop");
    WriteFile(dir.file("in.csv"), Rows(0, 10));
    std::string base = WriteDriver({LocalBlock(dir.file("in.csv"))}, {FilesTagLine(1, 11, "level", "2", "1")});
    FifoReader fifo("/tmp/ftpgrab_drv_5.fifo");
    Process driver = StartDriver(base);
    ASSERT_TRUE(WaitForCount(redis, 10, 20s)) << driver.log();
    ASSERT_EQ(::kill(redis.pid(), SIGSTOP), 0);
    WriteFile(dir.file("in.csv"), Rows(0, 30));
    EXPECT_TRUE(fifo.WaitFor("FATAL: Unable to flush the records of port", 15s)) << fifo.Drain();
    ASSERT_EQ(::kill(redis.pid(), SIGCONT), 0);
    ASSERT_TRUE(WaitForCount(redis, 30, 30s)) << driver.log();
    std::this_thread::sleep_for(2s);
    std::vector<std::string> all = Records(redis);
    std::set<std::string> distinct(all.begin(), all.end());
    EXPECT_EQ(distinct.size(), 30u);

    // A store that refuses the pushes (an ACL) for several rounds: one
    // report for the burst, and the rows go once it takes them.
    const size_t mark = fifo.Drain().size();
    redis.Command({"ACL", "SETUSER", "default", "-rpush"});
    WriteFile(dir.file("in.csv"), Rows(0, 40));
    std::this_thread::sleep_for(4s);
    redis.Command({"ACL", "SETUSER", "default", "+rpush"});
    EXPECT_TRUE(fifo.WaitFor("Storing records in the message queue again (", 15s)) << fifo.Drain();
    ASSERT_TRUE(WaitForCount(redis, 40, 30s)) << driver.log();
    const std::string log = fifo.Drain().substr(mark);
    EXPECT_EQ(Occurrences(log, "Unable to flush"), 1u) << log;
    all = Records(redis);
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 40u);
    EXPECT_TRUE(driver.alive());
}

// The driver's row rules on real files: the data format table and Redis on
// the fixed port, in the sandbox.
class FtpgrabRows : public ::testing::Test {
protected:
    void SetUp() override
    {
        QELO_REQUIRE_SANDBOX();
        WriteDataFormats();
        redis_.start(kRedisPort);
    }

    RedisServer redis_;
};

// A live last row without a line feed, rewritten in place every few polls,
// below complete rows or alone below a header: every complete row goes
// once, every reading goes by the second scan that sees it, and the tags
// never lose their last row ("no longer in the file").
TEST_F(FtpgrabRows, LiveRowWithoutLineFeedGoesOnceByTheSecondScan)
{
    struct Case {
        const char* name;
        std::string skip;
        std::string above;
        std::vector<std::vector<std::string>> aboveRows;
    };
    const Case cases[] = {
        {"complete rows above", "0", "2026/03/01 10:00,1,10\n2026/03/01 10:01,2,20\n2026/03/01 10:02,3,30\n",
         {{"2026/03/01 10:00", "1", "10"}, {"2026/03/01 10:01", "2", "20"}, {"2026/03/01 10:02", "3", "30"}}},
        {"a header and the live row", "1", "time,level,flow\n", {}},
    };
    TempDir dir("ftpgrab-live");
    const std::string csv = dir.file("live.csv");
    for (const Case& c : cases) {
        redis_.Command({"DEL", "thedata"});
        ::unlink((Home() + "/gw-qelo/db/offlinedata/ftpgrab_drv_5").c_str());
        PortBlock b = LocalBlock(csv);
        b.poll = "0";
        b.skip = c.skip;
        ReplaceFile(csv, c.above + "2026/03/01 10:03:00,100,200");
        std::string base = WriteDriver({b}, kTwoTags);
        FifoLog log("ftpgrab_drv_5");
        Scans scans(log, csv);
        Process driver = StartDriver(base);
        ASSERT_TRUE(scans.WaitForMore(3)) << driver.log();
        std::vector<std::vector<std::string>> want = c.aboveRows;
        want.push_back({"2026/03/01 10:03:00", "100", "200"});
        ASSERT_EQ(FirstDifference(Records(redis_), WantTwoTags(want)), "") << c.name;
        for (int k = 1; k <= 4; ++k) {
            const std::vector<std::string> reading = {"2026/03/01 10:03:0" + std::to_string(k),
                                                      std::to_string(100 + k), std::to_string(200 + k)};
            ReplaceFile(csv, c.above + reading[0] + "," + reading[1] + "," + reading[2]);
            ASSERT_TRUE(scans.WaitForMore(3)) << driver.log();
            want.push_back(reading);
            ASSERT_EQ(FirstDifference(Records(redis_), WantTwoTags(want)), "") << c.name << ", reading " << k;
        }
        // Three more polls send nothing.
        ASSERT_TRUE(scans.WaitForMore(3)) << driver.log();
        EXPECT_EQ(FirstDifference(Records(redis_), WantTwoTags(want)), "") << c.name;
        EXPECT_EQ(Occurrences(log.text(), "is no longer in the file"), 0u) << c.name << "\n" << log.Lines();
        EXPECT_TRUE(driver.alive());
    }
}

// Half-hour rows in local time appended one by one through the clock going
// back: 02:00 and 02:30 come twice, the flow stays 0. Each row goes once,
// over FTP as from a local file; an equal row further up is not the row
// sent last.
TEST_F(FtpgrabRows, RowsRepeatedAtTheClockChangeGoOnce)
{
    FtpServer ftp;
    ftp.start();
    TempDir dir("ftpgrab-dst");
    const std::vector<std::vector<std::string>> rows = {
        {"2025/10/26 01:30", "11.5", "5"}, {"2025/10/26 02:00", "12", "0"}, {"2025/10/26 02:30", "12.5", "0"},
        {"2025/10/26 02:00", "13", "0"},   {"2025/10/26 02:30", "13.5", "0"}, {"2025/10/26 03:00", "14", "7"}};
    for (const std::string protocol : {"local", "ftp"}) {
        redis_.Command({"DEL", "thedata"});
        ::unlink((Home() + "/gw-qelo/db/offlinedata/ftpgrab_drv_5").c_str());
        const std::string file = protocol == "ftp" ? ftp.root().file("dst.csv") : dir.file("dst.csv");
        PortBlock b = protocol == "ftp" ? RemoteBlock(ftp, "ftp", "dst.csv") : LocalBlock(file);
        b.poll = "0";
        b.skip = "1";
        ReplaceFile(file, "time,level,flow\n");
        std::string base = WriteDriver({b}, kTwoTags);
        FifoLog log("ftpgrab_drv_5");
        Scans scans(log, protocol == "ftp" ? Home() + "/gw-qelo/tmp/ftpgrab_drv_5.csv" : file);
        Process driver = StartDriver(base);
        std::string text = "time,level,flow\n";
        std::vector<std::vector<std::string>> sent;
        for (const auto& r : rows) {
            text += r[0] + "," + r[1] + "," + r[2] + "\n";
            ReplaceFile(file, text);
            ASSERT_TRUE(scans.WaitForMore(3)) << driver.log();
            sent.push_back(r);
            ASSERT_EQ(FirstDifference(Records(redis_), WantTwoTags(sent)), "")
                << protocol << ", after " << r[0] << " " << r[1];
        }
        ASSERT_TRUE(scans.WaitForMore(3)) << driver.log();
        EXPECT_EQ(FirstDifference(Records(redis_), WantTwoTags(sent)), "") << protocol;
        EXPECT_TRUE(driver.alive());
    }
}

// A scan that pauses at the per-round record limit right after a last row
// without a line feed, and the file grows inside that row before the next
// round: the row is read again whole, and no piece of it becomes a row of
// its own. The pause between the two rounds is held open by a second port
// whose FTP server is stopped (each fetch waits for its time-out).
TEST_F(FtpgrabRows, ScanPausedAfterARowWithoutLineFeedReadsThatRowAgain)
{
    FtpServer ftp;
    ftp.start();
    ftp.root().write("p2.csv", "s0,1\n");
    TempDir dir("ftpgrab-pause");
    const std::string csv = dir.file("in.csv");
    // Tags 11 and 12 stand at row "r"; the rows above it are old, and one
    // is short so that the scan's end shows in the log.
    MakeDirs(Home() + "/gw-qelo/db/offlinedata");
    WriteFile(Home() + "/gw-qelo/db/offlinedata/ftpgrab_drv_5", "11,level,r,9\n12,flow,r,90\n");
    const int n = 5000 / 2 - 1;
    const CsvRows old = MakeCsvRows(0, n, [](int i) {
        return std::vector<std::string>{"old" + std::to_string(i), "1", "2"};
    });
    const CsvRows fresh = MakeCsvRows(0, n, [](int i) {
        return std::vector<std::string>{"new" + std::to_string(i), std::to_string(i), std::to_string(i * 10)};
    });
    ReplaceFile(csv, "short\n" + old.text.substr(old.text.find('\n') + 1) + "r,9,90\na,5,6");
    PortBlock local = LocalBlock(csv);
    local.poll = "0";
    PortBlock stalled = RemoteBlock(ftp, "ftp", "p2.csv");
    stalled.poll = "0";
    std::vector<std::string> tags = kTwoTags;
    tags.push_back(FilesTagLine(2, 21, "remote", "2", "1"));
    std::string base = WriteDriver({local, stalled}, tags);
    FifoLog log("ftpgrab_drv_5");
    ASSERT_TRUE(ftp.process().signal(SIGSTOP));
    Process driver = StartDriver(base);
    // The first scan ends (the short row reported); the port after it waits.
    ASSERT_TRUE(log.WaitFor("Short rows in the CSV file: 2 cells missing", 30s)) << driver.log();
    EXPECT_TRUE(Records(redis_).empty());
    // New rows in place of the old: with the unchanged last row they fill
    // the next round's pipeline exactly.
    ReplaceFile(csv, "r,9,90\n" + fresh.text + "a,5,6");
    std::vector<std::string> want = WantTwoTags(fresh.cells);
    want.push_back("11 a 5");
    want.push_back("12 a 6");
    ASSERT_TRUE(WaitFor([&] { return redis_.CommandInt({"LLEN", "thedata"}) >= 5000; }, 60s, 100ms)) << driver.log();
    ASSERT_EQ(FirstDifference(Records(redis_), want), "");
    // While the second port's fetch waits, the last row gets its last cell
    // and its line feed.
    AppendToFile(csv, ",7\n");
    ASSERT_TRUE(ftp.process().signal(SIGCONT));
    want.push_back("21 s0 1");
    Scans scans(log, csv);
    EXPECT_TRUE(WaitFor([&] { return Records(redis_).size() >= want.size(); }, 90s, 200ms)) << driver.log();
    ASSERT_TRUE(scans.WaitForMore(3, 90s)) << driver.log();
    EXPECT_EQ(FirstDifference(Records(redis_), want), "");
    EXPECT_TRUE(driver.alive());
}

// A single 20 MB row of one-character cells (a file of very long rows) is
// refused with a log line, read over without holding it; the driver's
// memory stays far below what holding it cell by cell took (about 1 GB).
TEST_F(FtpgrabRows, RowOverTheLimitIsRefusedWithALogLine)
{
    TempDir dir("ftpgrab-wide");
    const std::string csv = dir.file("wide.csv");
    std::string wide = "t1,1,10\n";
    wide.reserve(21u * 1024 * 1024);
    while (wide.size() < 20u * 1024 * 1024)
        wide += "1,";
    wide += "1";
    WriteFile(csv, wide);
    wide = std::string();
    PortBlock b = LocalBlock(csv);
    b.poll = "0";
    std::string base = WriteDriver({b}, kTwoTags);
    FifoLog log("ftpgrab_drv_5");
    Scans scans(log, csv);
    Process driver = StartDriver(base);
    EXPECT_TRUE(log.WaitFor("Rows longer than 1048576 bytes in the CSV file [" + csv + "]: 1; they were skipped", 60s))
        << log.Lines();
    ASSERT_TRUE(scans.WaitForMore(3)) << driver.log();
    EXPECT_EQ(FirstDifference(Records(redis_), WantTwoTags({{"t1", "1", "10"}})), "");
    EXPECT_LT(PeakRssKb(driver.pid()), 200 * 1024);
    EXPECT_TRUE(driver.alive());
}
