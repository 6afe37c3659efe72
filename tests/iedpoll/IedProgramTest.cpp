// Whole-program tests of iedpoll-qelo in the sandbox: the per-driver file
// pair written by the supervisor's regeneration, the stand-alone test server
// with a value timeline, records read back from "thedata" on port 19737 (or
// from the TLS-PSK broker on 19740), and real faults: the association
// dropped, the device stopped (SIGSTOP), associations refused.
#include "CLog.h"
#include "ConfigRegenerator.h"
#include "IedTestUtil.h"
#include "FifoLog.h"
#include "MosquittoServer.h"
#include "Process.h"
#include "ProcessTable.h"
#include "RedisServer.h"
#include "Sandbox.h"
#include "SlowLink.h"
#include "SupervisorPaths.h"
#include "TempDir.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

using namespace qelotest;

namespace {

constexpr int kRedisPort = 19737;
constexpr int kBrokerPort = 19740;
const char* kDriver = "iedpoll_drv_17";

std::string Home()
{
    return SandboxHome();
}

// The stand-alone test server (see ied_test_server.cpp).
class ServerProgram {
public:
    explicit ServerProgram(int periodMs, int benchMembers = 0)
    {
        port_ = FreePort();
        proc_ = std::make_unique<Process>(std::vector<std::string>{
            IED_TEST_SERVER, std::to_string(port_), std::to_string(periodMs), std::to_string(benchMembers)});
        if (!WaitFor([&] { return proc_->log().find("ready") != std::string::npos; }, 10s))
            throw std::runtime_error("ied_test_server did not start: " + proc_->log());
    }
    int port() const { return port_; }
    Process& proc() { return *proc_; }

private:
    int port_ = 0;
    std::unique_ptr<Process> proc_;
};

std::string StLine(const std::string& tid, const std::string& object, const std::string& poll)
{
    return IedTagLine(tid, object.substr(object.rfind('.') + 1), poll, object + ".stVal", object + ".t",
                      object + ".q", "3");
}

std::string MvLine3(const std::string& tid, const std::string& object, const std::string& poll)
{
    return IedTagLine(tid, object.substr(object.rfind('.') + 1), poll, object + ".mag.f", object + ".t",
                      object + ".q", "3");
}

// Tag lines as the editable tag file holds them (the regeneration adds "1,").
std::string TagFile(const std::vector<std::string>& lines)
{
    std::string out;
    for (const std::string& l : lines)
        out += l.substr(2) + "\n";
    return out;
}

class IedProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QELO_REQUIRE_SANDBOX();
        MakeDirs(Home() + "/gw-qelo/cfg/protcfg/templates");
        WriteFile(Home() + "/gw-qelo/cfg/protcfg/templates/dataformats.cfg",
                  "# code,scaling,size,start,signed,byteswap,regswap\n3,1,16,0,0,0,0\n");
        redis_.start(kRedisPort);
    }

    // The template line and its tag file through the supervisor's
    // regeneration; returns the driver's base path.
    std::string Regenerate(const std::string& address, const std::vector<std::string>& tagLines)
    {
        SupervisorPaths paths(Home());
        MakeDirs(paths.editable);
        MakeDirs(paths.finalDir);
        WriteFile(paths.configTemplate, "iec61850_client^17^" + address + "^ied17.csv\n");
        WriteFile(paths.editable + "ied17.csv", TagFile(tagLines));
        if (m_pLog == nullptr)
            m_pLog = new CLog;
        ConfigRegenerator regen(paths, "/tmp/regen-fifos");
        EXPECT_TRUE(regen.RegenerateConfigFiles());
        EXPECT_TRUE(PathExists(paths.finalDir + "iedpoll_drv_17.cfg"));
        return paths.finalDir + kDriver;
    }

    void StartDriver(const std::string& base)
    {
        fifo_ = std::make_unique<FifoLog>(kDriver);
        driver_ = std::make_unique<Process>(std::vector<std::string>{IEDPOLL_PROGRAM, base});
    }

    std::vector<std::string> Records()
    {
        PopRecords(redis_, records_);
        return records_;
    }
    std::vector<std::string> RecordsOf(const std::string& tid)
    {
        std::vector<std::string> out;
        for (const std::string& r : Records())
            if (r.rfind("{\"tid\":\"" + tid + "\",", 0) == 0)
                out.push_back(r);
        return out;
    }
    size_t DistinctValues(const std::string& tid)
    {
        std::vector<std::string> vals;
        for (const std::string& r : RecordsOf(tid)) {
            size_t p = r.find("\"val\":\"");
            vals.push_back(r.substr(p, r.find('"', p + 7) - p));
        }
        std::sort(vals.begin(), vals.end());
        return static_cast<size_t>(std::unique(vals.begin(), vals.end()) - vals.begin());
    }

    std::string Address(int port) { return "127_0_0_1_" + std::to_string(port); }
    std::string Log() { return fifo_ ? fifo_->text() : std::string(); }

    RedisServer redis_;
    std::unique_ptr<FifoLog> fifo_;
    std::unique_ptr<Process> driver_;
    std::vector<std::string> records_;
};

}  // namespace

TEST_F(IedProgramTest, RecordsFromReportsDatasetPollsAndAttributePolls)
{
    ServerProgram server(100);
    StartDriver(Regenerate(Address(server.port()),
                           {MvLine3("1", "TESTLD0/MMXU1.TotW", "100"), StLine("2", "TESTLD0/GGIO1.Ind1", "100"),
                            MvLine3("4", "TESTLD0/MMXU1.A", "200"), MvLine3("9", "TESTLD0/MMXU1.PF", "200")}));
    // Each path delivers changing values: report (1, 2), dataset poll (4),
    // attribute poll (9).
    ASSERT_TRUE(WaitFor(
        [&] { return DistinctValues("1") >= 3 && DistinctValues("2") >= 2 && DistinctValues("4") >= 3 &&
                     DistinctValues("9") >= 3; },
        30s))
        << Log();
    EXPECT_TRUE(fifo_->WaitFor("Subscribing to TESTLD0/LLN0.BR.brcbABRCB - TESTLD0/LLN0.BR.brcbA..."));
    EXPECT_TRUE(fifo_->WaitFor("Polling the dataset = TESTLD0/LLN0.DSP"));
    EXPECT_TRUE(fifo_->WaitFor("Polling the tag = TESTLD0/MMXU1.PF.mag.f|"));
    const std::string r = RecordsOf("1").back();
    EXPECT_NE(r.find("\"tt\":\"1\",\"tn\":\"TotW\",\"val\":\""), std::string::npos) << r;
    EXPECT_NE(r.find("\"q\":\"0000000000000\",\"fmt\":\"3\",\"drv\":\"iedpoll_drv_17\",\"ts\":\""),
              std::string::npos)
        << r;
    EXPECT_EQ(r.find("\"dt\":\"\""), std::string::npos) << r;
    EXPECT_TRUE(driver_->alive());

    // SIGTERM: reporting disabled, connection destroyed, status 0.
    auto status = driver_->stop(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(fifo_->WaitFor("Reporting of TESTLD0/LLN0.BR.brcbA disabled")) << Log();
}

TEST_F(IedProgramTest, DroppedAssociationEndsWithStatusZero)
{
    ServerProgram server(20);
    StartDriver(Regenerate(Address(server.port()), {MvLine3("1", "TESTLD0/MMXU1.TotW", "100")}));
    ASSERT_TRUE(WaitFor([&] { return DistinctValues("1") >= 5; }, 30s)) << Log();
    server.proc().signal(SIGUSR1);
    auto status = driver_->wait(30s);
    ASSERT_TRUE(status.has_value()) << Log();
    EXPECT_EQ(*status, 0);
    EXPECT_NE(Log().find("Connection closed by server!"), std::string::npos) << Log();
}

TEST_F(IedProgramTest, DeviceThatStopsAnsweringEndsTheProcess)
{
    ServerProgram server(50);
    StartDriver(Regenerate(Address(server.port()), {MvLine3("4", "TESTLD0/MMXU1.A", "100")}));
    ASSERT_TRUE(WaitFor([&] { return DistinctValues("4") >= 2; }, 30s)) << Log();
    server.proc().signal(SIGSTOP);
    auto status = driver_->wait(60s);
    server.proc().signal(SIGCONT);
    ASSERT_TRUE(status.has_value()) << Log();
    EXPECT_EQ(*status, 0);
    EXPECT_NE(Log().find("The device does not answer."), std::string::npos) << Log();
}

TEST_F(IedProgramTest, OneLateAnswerDoesNotRestartTheDriver)
{
    // The dataset read is answered after the library's time-out: that
    // dataset is given up and its tag polled by attributes, in the same
    // process and association.
    ServerProgram server(100);
    SlowLink link(server.port());
    StartDriver(Regenerate(Address(link.port()), {MvLine3("4", "TESTLD0/MMXU1.A", "200")}));
    ASSERT_TRUE(WaitFor([&] { return DistinctValues("4") >= 2; }, 30s)) << Log();
    link.Delay("LLN0$DSP", 6500);
    ASSERT_TRUE(fifo_->WaitFor("The device did not answer in time.", 30s)) << Log();
    ASSERT_TRUE(fifo_->WaitFor("Polling the tag = TESTLD0/MMXU1.A.mag.f|")) << Log();
    const size_t before = DistinctValues("4");
    ASSERT_TRUE(WaitFor([&] { return DistinctValues("4") >= before + 3; }, 30s)) << Log();
    EXPECT_TRUE(driver_->alive());
    EXPECT_EQ(Log().find("Connection closed by server!"), std::string::npos) << Log();
    EXPECT_EQ(Occurrences(Log(), "Connected to the device"), 1u) << Log();
}

TEST_F(IedProgramTest, StopWhileAReadWaitsForTheDeviceEndsCleanly)
{
    // Every dataset read is answered late, so a stop nearly always finds the
    // main thread waiting for the device; the read must not be cut short
    // under the library, whose thread would later finish it.
    ServerProgram server(0);
    SlowLink link(server.port());
    link.Delay("LLN0$DSP", 300, -1);
    const std::string base = Regenerate(Address(link.port()), {MvLine3("4", "TESTLD0/MMXU1.A", "100")});
    for (int run = 0; run < 10; ++run) {
        SCOPED_TRACE(run);
        StartDriver(base);
        const int before = link.Delayed();
        ASSERT_TRUE(WaitFor([&] { return link.Delayed() >= before + 2; }, 20s)) << Log();
        std::this_thread::sleep_for(std::chrono::milliseconds(37 * run % 300));
        auto status = driver_->stop(20s);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, 0) << driver_->log() << Log();
        EXPECT_EQ(Log().find("Unable to get data of the dataset"), std::string::npos) << Log();
    }
}

// A stop is acted on between two requests to the device, not after the
// whole discovery or the whole cycle: the program ends within about one
// answer's time. Each case prints the time from the signal to the end.
TEST_F(IedProgramTest, StopEndsBetweenTwoRequests)
{
    using Clock = std::chrono::steady_clock;
    auto stopAndTime = [&](const char* what) {
        const auto signalled = Clock::now();
        auto status = driver_->stop(60s);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled).count();
        printf("figure: stop during %s: ended %lld ms after the signal\n", what, static_cast<long long>(ms));
        EXPECT_EQ(status, 0) << Log();
        return ms;
    };
    {
        // Discovery of a model with 300 more data objects in a dataset,
        // answers 50 ms late: some 15 s in all.
        ServerProgram server(0, 300);
        SlowLink link(server.port());
        link.Delay("TESTLD0", 50, -1);
        StartDriver(Regenerate(Address(link.port()), {MvLine3("1", "TESTLD0/MMXU1.TotW", "100")}));
        ASSERT_TRUE(WaitFor([&] { return link.Delayed() >= 40; }, 30s)) << Log();
        const long long ms = stopAndTime("discovery");
        // Not stopped by the end of discovery, nor by the retry pause.
        EXPECT_EQ(Log().find("Tag: "), std::string::npos) << Log();
        EXPECT_LT(ms, 5000);
    }
    {
        // Two tags polled by their attributes, each answer 3.5 s late: a
        // cycle of six reads takes 21 s. Stopped while the first read of a
        // cycle waits.
        ServerProgram server(0);
        SlowLink link(server.port());
        StartDriver(Regenerate(Address(link.port()), {MvLine3("9", "TESTLD0/MMXU1.PF", "100"),
                                                      MvLine3("10", "TESTLD0/MMXU1.TotWh", "100")}));
        ASSERT_TRUE(WaitFor([&] { return !RecordsOf("9").empty() && !RecordsOf("10").empty(); }, 30s)) << Log();
        const std::string read = "Polling the tag = TESTLD0/MMXU1.PF.mag.f|";
        link.Delay("$MX$", 3500, -1);
        ASSERT_TRUE(WaitFor([&] { return link.Delayed() >= 1; }, 30s)) << Log();
        const size_t polls = Occurrences(Log(), read);
        ASSERT_TRUE(WaitFor([&] { return Occurrences(Log(), read) > polls; }, 60s)) << Log();
        const long long ms = stopAndTime("an attribute poll cycle");
        // Well under the rest of that cycle (six reads of 3.5 s).
        EXPECT_LT(ms, 10500);
    }
}

TEST_F(IedProgramTest, RecordsRefusedByTheDataStoreAreSentAgain)
{
    // No timeline: the general interrogation is the only report, so a record
    // can only arrive later if the driver sends it again.
    ServerProgram server(0);
    redis_.Command({"ACL", "SETUSER", "default", "-rpush"});
    StartDriver(Regenerate(Address(server.port()), {MvLine3("1", "TESTLD0/MMXU1.TotW", "100"),
                                                    StLine("2", "TESTLD0/GGIO1.Ind1", "100")}));
    ASSERT_TRUE(fifo_->WaitFor("DataSource: Unable to log the data to Data Sink Queue thedata")) << Log();
    ASSERT_TRUE(fifo_->WaitFor("Sending again 2 record(s) not delivered")) << Log();
    // Retries are paced (growing to about a second), not one every 10 ms
    // cycle (about 150 in this pause).
    std::this_thread::sleep_for(1500ms);
    std::string log = Log();
    size_t attempts = 0;
    for (size_t p = log.find("Sending again"); p != std::string::npos; p = log.find("Sending again", p + 1))
        ++attempts;
    EXPECT_LT(attempts, 30u) << log;
    EXPECT_TRUE(Records().empty());
    redis_.Command({"ACL", "SETUSER", "default", "+rpush"});
    ASSERT_TRUE(WaitFor([&] { return RecordsOf("1").size() == 1 && RecordsOf("2").size() == 1; }, 20s)) << Log();
    // Sent once, not again and again.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(RecordsOf("1").size(), 1u);
    EXPECT_EQ(RecordsOf("2").size(), 1u);
    EXPECT_TRUE(driver_->alive());
}

// Each refusal ends the driver with its status; those a person starting it
// by hand must act on are also on standard error, naming what they concern.
TEST_F(IedProgramTest, StartUpRefusals)
{
    ServerProgram server(0);
    const std::string good = MvLine3("1", "TESTLD0/MMXU1.TotW", "100");
    const std::string missing = Home() + "/nowhere/iedpoll_drv_17";
    const int refusedPort = FreePort();
    struct Case {
        const char* what;
        std::function<std::vector<std::string>()> prepare;  // argv after the program
        int status;
        const char* line;
        std::string onStderr;  // empty: nothing expected there
        // Ends after talking to the device: pauses first, so the
        // supervisor's restart does not ask the device again at once.
        bool pauses = false;
    };
    const Case cases[] = {
        {"argument of 4 characters", [] { return std::vector<std::string>{"abcd"}; }, 0,
         "Please provide a valid tags csv config file",
         "iedpoll-qelo: Please provide a valid tags csv config file [argument abcd]\n"},
        {"no argument", [] { return std::vector<std::string>{}; }, 0, "Please provide a valid tags csv config file",
         "iedpoll-qelo: Please provide a valid tags csv config file [usage: "},
        {"address of four parts", [&] { return std::vector<std::string>{Regenerate("127_0_0_1", {good})}; }, 255,
         "FATAL: Bad communications parameters [127_0_0_1]!",
         "iedpoll-qelo: FATAL: Bad communications parameters [127_0_0_1]! [line 3 of the driver file]\n"},
        {"cfg missing", [&] { return std::vector<std::string>{missing}; }, 255, "FATAL: Driver Config file [",
         "iedpoll-qelo: FATAL: Driver Config file [" + missing + ".cfg] is missing [" + missing + ".cfg]\n"},
        {"tag without its attributes",
         [&] {
             return std::vector<std::string>{Regenerate(Address(server.port()),
                                                        {good, MvLine3("8", "TESTLD0/MMXU1.Nope", "100")})};
         },
         255, "Tag: TESTLD0/MMXU1.Nope.mag.f: [ERROR: data value attrib is absent]", "", true},
        // PF's magnitude has only f: mag.i would be read as a data-access
        // error at every poll.
        {"value under an attribute that lacks it",
         [&] {
             return std::vector<std::string>{Regenerate(
                 Address(server.port()),
                 {good, IedTagLine("9", "PF", "100", "TESTLD0/MMXU1.PF.mag.i", "TESTLD0/MMXU1.PF.t",
                                   "TESTLD0/MMXU1.PF.q", "3")})};
         },
         255, "Tag: TESTLD0/MMXU1.PF.mag.i: [ERROR: data value attrib is absent] \n", "", true},
        {"association refused", [&] { return std::vector<std::string>{Regenerate(Address(refusedPort), {good})}; },
         255, "FATAL: Falied to connect to the device. Error [",
         "] [127.0.0.1:" + std::to_string(refusedPort) + "]\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv{IEDPOLL_PROGRAM};
        for (const std::string& a : c.prepare())
            argv.push_back(a);
        fifo_ = std::make_unique<FifoLog>(kDriver);
        const auto started = std::chrono::steady_clock::now();
        Process p(argv);
        auto status = p.wait(30s);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, c.status);
        // The pause is 3 s; a lower bound holds however loaded the machine.
        if (c.pauses) {
            EXPECT_GE(std::chrono::steady_clock::now() - started, 2500ms);
        }
        std::string all = p.log() + fifo_->text();
        EXPECT_NE(all.find(c.line), std::string::npos) << all;
        if (!c.onStderr.empty()) {
            EXPECT_NE(p.log().find(c.onStderr), std::string::npos) << p.log();
        }
    }
    // The data format table is required.
    std::string base = Regenerate(Address(server.port()), {good});
    RemoveTree(Home() + "/gw-qelo/cfg/protcfg/templates");
    Process p({IEDPOLL_PROGRAM, base});
    auto status = p.wait(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 255);
    EXPECT_NE(p.log().find("FATAL: Data Formats Code file is missing in the templates folder!"), std::string::npos);
    EXPECT_NE(p.log().find("[" + Home() + "/gw-qelo/cfg/protcfg/templates/dataformats.cfg]\n"), std::string::npos)
        << p.log();
}

TEST_F(IedProgramTest, RecordsOverMqttWhenThePskFileNamesTheDriver)
{
    PskIdentity id{"AABBCCDDEEFF_gw_iedcli_17", RandomPskKey()};
    PskIdentity reader{"AABBCCDDEEFF_gw_reader_1", RandomPskKey()};
    MosquittoServer broker({id, reader});
    broker.start(kBrokerPort);
    MqttSubscriber sub(kBrokerPort, reader, {id.identity + "_r"});
    sub.waitReady();
    MakeDirs(Home() + "/gw-qelo/cfg/mqtt");
    WriteFile(Home() + "/gw-qelo/cfg/mqtt/psk_file", "# keys\n" + id.identity + ":" + id.key + "\n");

    ServerProgram server(100);
    StartDriver(Regenerate(Address(server.port()), {MvLine3("4", "TESTLD0/MMXU1.A", "100")}));
    ASSERT_TRUE(WaitFor(
        [&] {
            auto lines = sub.lines();
            return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
                       return l.find("{\"tid\":\"4\",") != std::string::npos;
                   }) >= 3;
        },
        30s))
        << Log();
    EXPECT_TRUE(Records().empty());
    EXPECT_EQ(Log().find(id.key), std::string::npos);
}

namespace {

// iedpoll-qelo started by the real supervisor: installed with
// scripts/install-home into the sandbox's HOME, files from the template
// through a regeneration request, the other programs as stand-ins.
class IedSupervisedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QELO_REQUIRE_SANDBOX();
        home_ = Home();
        Process install({"/bin/sh", QELO_INSTALL_HOME, QELO_BIN_DIR, home_});
        ASSERT_EQ(install.wait(60s), 0) << install.log();
        paths_ = std::make_unique<SupervisorPaths>(home_);
        for (const char* p : {"gwagent-qelo", "mbpoll-qelo", "mbsrv-qelo", "bridge-qelo", "link-qelo", "alarm-qelo",
                              "pgsink-qelo", "calc-qelo", "provis-qelo", "ftpgrab-qelo"}) {
            std::string link = paths_->bins + p;
            unlink(link.c_str());
            ASSERT_EQ(symlink(QELO_STANDIN, link.c_str()), 0) << link;
        }
    }
    void TearDown() override
    {
        if (sup_ && sup_->alive()) {
            WriteFile(paths_->fullStopFile, "");
            if (!sup_->wait(30s))
                sup_->stop();
        }
    }

    // Live copies of the driver the supervisor started.
    std::vector<pid_t> Drivers()
    {
        std::vector<std::string> argv{paths_->bins + "iedpoll-qelo", paths_->finalDir + kDriver};
        std::vector<pid_t> out;
        for (const ProcessInfo& p : ProcessTable::Snapshot())
            if (!p.Gone() && p.argv == argv)
                out.push_back(p.pid);
        return out;
    }
    pid_t OneDriver()
    {
        std::vector<pid_t> p = Drivers();
        return p.size() == 1 ? p[0] : 0;
    }

    std::string home_;
    std::unique_ptr<SupervisorPaths> paths_;
    std::unique_ptr<Process> sup_;
};

}  // namespace

TEST_F(IedSupervisedTest, SupervisorStartsAndRestartsTheDriver)
{
    ServerProgram server(100);
    WriteFile(paths_->configTemplate, "iec61850_client^17^127_0_0_1_" + std::to_string(server.port()) + "^ied17.csv\n");
    WriteFile(paths_->editable + "ied17.csv", MvLine("1", "TESTLD0/MMXU1.TotW").substr(2) + "\n");
    ProcessOptions o;
    o.setEnv["HOME"] = home_;
    o.unsetEnv.push_back("SUDO_USER");
    o.logPath = home_ + "/watchdog.out";
    sup_ = std::make_unique<Process>(std::vector<std::string>{paths_->bins + "watchdog-qelo"}, o);
    ASSERT_TRUE(WaitFor([&] { return PortAcceptsConnections(19737); }, 15s)) << ReadFile(home_ + "/watchdog.out");
    WriteFile(paths_->regenFile, "");
    ASSERT_TRUE(WaitFor([&] { return OneDriver() > 0; }, 20s)) << ReadFile(home_ + "/watchdog.out");
    pid_t first = OneDriver();

    RedisClient redis(19737);
    auto count = [&] {
        RedisReply r = redis.Command({"LLEN", "thedata"});
        return r.isError() ? 0LL : r.integer;
    };
    ASSERT_TRUE(WaitFor([&] { return count() >= 3; }, 20s)) << ReadFile(home_ + "/watchdog.out");

    // The device drops the association: the driver ends with status 0 and
    // the supervisor starts a new one, which acquires again.
    server.proc().signal(SIGUSR1);
    ASSERT_TRUE(WaitFor([&] {
        pid_t now = OneDriver();
        return now > 0 && now != first;
    }, 30s)) << ReadFile(home_ + "/watchdog.out");
    long long before = count();
    EXPECT_TRUE(WaitFor([&] { return count() >= before + 3; }, 20s));
    EXPECT_EQ(Drivers().size(), 1u);

    // The device goes and its port accepts TCP but closes every connection
    // at once: each association is refused. The restarted driver asks
    // again at the supervisor's pace plus its own pause, not every second.
    const int port = server.port();
    server.proc().stop();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_TRUE(WaitFor([&] { return bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0; }, 10s));
    ASSERT_EQ(listen(fd, 16), 0);
    int accepted = 0;
    auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            int c = accept(fd, nullptr, nullptr);
            if (c >= 0) {
                ++accepted;
                close(c);
            }
        }
    }
    close(fd);
    EXPECT_GE(accepted, 1);
    EXPECT_LE(accepted, 5);
}
