// ftpgrab-qelo as a real process in the sandbox: CSV files fetched from a
// real FTP server (pyftpdlib) and a real SSH server (OpenSSH's sshd, through
// sshpass and sftp), and local files, with records read back from
// redis-server on the fixed port. Faults are real: kill -9 of the driver
// and of Redis, a stopped Redis, a stopped SSH server.
#include "FifoReader.h"
#include "FilesTestUtil.h"
#include "TagLines.h"
#include "FtpServer.h"
#include "Process.h"
#include "RedisServer.h"
#include "Sandbox.h"
#include "SshServer.h"
#include "TempDir.h"

#include <gtest/gtest.h>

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
