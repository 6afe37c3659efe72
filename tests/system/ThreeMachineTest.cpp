// Three machines on one (ThreeMachineSystem): a remote gateway's drivers, a
// master gateway, and the zeph host, each run by its own supervisor.
//
// Data road: the remote's Modbus client (polling the remote's fed Modbus
// server) and IEC 61850 client (reading the test IEC server on the hub)
// publish over TLS-PSK MQTT to the master's broker; the bridge pushes into the
// master's data queue; the master's files client (fetching a CSV file over
// FTP) pushes there too; the zeph host's queue link copies the queue; the
// alarm engine and the history logger store the records in PostgreSQL.
// The files client has no MQTT destination: it runs on the master, whose data
// queue the zeph host reads.
//
// The configuration road (a cmdq publish reaching the remote's driver through
// the provisioning tool and both agents) is ThreeMachineConfigTest's.

#include "FedModbus.h"
#include "FtpServer.h"
#include "OneMachineSystem.h"
#include "RedisMonitor.h"
#include "RedisServer.h"
#include "Sandbox.h"
#include "TempDir.h"
#include "ThreeMachineSystem.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <set>
#include <thread>

using namespace qelotest;
using Clock = std::chrono::steady_clock;

namespace {

// Counter values a Modbus client handled, from the tag records of its log
// lines "--> Sent to msgq {...}" (handed to the publisher) and "* Failed to
// send to msgq {...}" (refused: kept for the next poll, which may read a
// newer value).
struct HandledValues {
    using Values = std::map<int, std::set<long long>>;
    Values sent, refused;

    HandledValues(const std::vector<FifoWatch::Line>& lines, Clock::time_point from)
    {
        for (const FifoWatch::Line& l : lines) {
            if (l.at < from)
                continue;
            size_t at = l.text.find("Sent to msgq {");
            Values* into = &sent;
            if (at == std::string::npos) {
                at = l.text.find("Failed to send to msgq {");
                into = &refused;
            }
            long long tid = 0, value = 0;
            if (at != std::string::npos && Member(l.text, at, "\"tid\":\"", false, tid) &&
                Member(l.text, at, "\"val\":\"", true, value))
                (*into)[static_cast<int>(tid)].insert(value);
        }
    }
    // The whole-number text of a record member ("<name>":"<digits>") found
    // after `from`; false when it is missing or not a whole number.
    static bool Member(const std::string& text, size_t from, const char* name, bool maySign, long long& out)
    {
        size_t at = text.find(name, from);
        if (at == std::string::npos)
            return false;
        size_t begin = at + strlen(name), end = begin;
        if (maySign && end < text.size() && text[end] == '-')
            ++end;
        const size_t digits = end;
        while (end < text.size() && isdigit(static_cast<unsigned char>(text[end])))
            ++end;
        if (end == digits || end >= text.size() || text[end] != '"')
            return false;
        out = std::stoll(text.substr(begin, end - begin));
        return true;
    }
    static bool In(const Values& v, int tid, long long value)
    {
        auto it = v.find(tid);
        return it != v.end() && it->second.count(value) != 0;
    }
};

const int kFilesTags[] = {4001, 4002};
const int kIedTag = 3001;

// A files client tag line of the editable tag file: data column, date-time column 1.
std::string FilesTag(int tid, const std::string& name, int column)
{
    return std::to_string(tid) + "," + name + ",0,3,16,0,0,0,0,1,fastest,0,100,1,random,3600,0,0," +
           std::to_string(column) + ",1,x,x,x,0\n";
}

std::string Rows(int from, int to)
{
    std::string text;
    for (int i = from; i < to; ++i) {
        char ts[32];
        snprintf(ts, sizeof ts, "2026/01/01 10:%02d:%02d", i / 60, i % 60);
        text += std::string(ts) + "," + std::to_string(i) + ".25," + std::to_string(100 + i) + "\n";
    }
    return text;
}

#ifndef QELO_IED_TEST_SERVER
const char* const kNoIecRoad =
    "The IEC 61850 road was not tested: libiec61850 was not found at build time "
    "(configure with -DIEC61850_ROOT=<its install prefix>); the Modbus and files roads were.";
#endif

#ifdef QELO_IED_TEST_SERVER
// The test IEC 61850 device makes a new step every period.
const long long kIedPeriodMs = 300;

// Wall-clock milliseconds (the records' time stamps) of a time of the test's clock.
long long WallMs(Clock::time_point t)
{
    using namespace std::chrono;
    static const system_clock::duration offset =
        system_clock::now().time_since_epoch() - duration_cast<system_clock::duration>(Clock::now().time_since_epoch());
    return duration_cast<milliseconds>(duration_cast<system_clock::duration>(t.time_since_epoch()) + offset).count();
}

// A record's UTC time stamp "YYYY/MM/DD hh:mm:ss.mmm" in milliseconds; -1 when it is none.
long long UtcMs(const std::string& ts)
{
    std::tm tm{};
    int ms = 0;
    if (sscanf(ts.c_str(), "%d/%d/%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
               &tm.tm_sec, &ms) != 7)
        return -1;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<long long>(timegm(&tm)) * 1000 + ms;
}

// The test IEC 61850 server program on the hub: its values change every
// period (TotW = step * 1.25).
class IedDevice {
public:
    explicit IedDevice(long long periodMs)
    {
        port_ = FreePort();
        proc_ = std::make_unique<Process>(
            std::vector<std::string>{QELO_IED_TEST_SERVER, std::to_string(port_), std::to_string(periodMs)});
        if (!WaitFor([&] { return proc_->log().find("ready") != std::string::npos; }, 10s))
            throw std::runtime_error("ied_test_server did not start: " + proc_->log());
    }
    int port() const { return port_; }

private:
    int port_ = 0;
    std::unique_ptr<Process> proc_;
};
#endif

class ThreeMachineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QELO_REQUIRE_SANDBOX();
        sys = std::make_unique<ThreeMachineSystem>();
    }

    void TearDown() override
    {
        if (!sys)
            return;
        monitor.reset();
        const std::string logs = sys->Logs();
        if (HasFailure())
            std::cerr << logs.substr(0, 30000) << "\n";
        EXPECT_EQ(SanitizerReport(logs), "");
        sys.reset();
    }

    // The remote's drivers and the master's files client, configured; the
    // machines started and every program of the road running.
    void StartDataRoad()
    {
        GatewayNode& remote = sys->Remote();
        std::string tmpl = kFedTemplate;
        sys->AddRemoteDriverIdentity("mbpoll_2");
        sys->WriteEditable(remote, "feed-srv.csv", kFedServerTags);
        sys->WriteEditable(remote, "feed-poll.csv", kFedClientTags);
#ifdef QELO_IED_TEST_SERVER
        ied = std::make_unique<IedDevice>(kIedPeriodMs);
        sys->AddRemoteDriverIdentity("iedcli_17");
        tmpl += "iec61850_client^17^" + Replace(std::string(ThreeMachineSystem::kHubIp), ".", "_") + "_" +
                std::to_string(ied->port()) + "^ied17.csv\n";
        sys->WriteEditable(remote, "ied17.csv",
                           std::to_string(kIedTag) +
                               ",TotW,0,3,16,0,0,0,0,1,100,0,0,0,,1,0,0,,,TESTLD0/MMXU1.TotW.mag.f,"
                               "TESTLD0/MMXU1.TotW.t,TESTLD0/MMXU1.TotW.q\n");
#endif
        sys->WriteEditable(remote, "config_template.cfg", tmpl);

        ftp = std::make_unique<FtpServer>("grab", "s3cretpass", "0.0.0.0");
        ftp->start();
        WriteFile(ftp->root().file("plant.csv"), "time,level,flow\n");
        sys->WriteEditable(sys->Master(), "config_template.cfg",
                           std::string("files_client^7^1^.^ftp^grab^s3cretpass^") + ThreeMachineSystem::kHubIp +
                               "^" + std::to_string(ftp->port()) + "^plant.csv^1^files-tags.csv\n");
        sys->WriteEditable(sys->Master(), "files-tags.csv",
                           FilesTag(kFilesTags[0], "Level", 2) + FilesTag(kFilesTags[1], "Flow", 3));

        // The master's data store, watched over the network (as the zeph host
        // reads it) from before the first record.
        sys->Start([&] {
            monitor = std::make_unique<RedisMonitor>(19737, "thedata", ThreeMachineSystem::kMasterIp);
        });
        struct Want {
            GatewayNode& machine;
            const char* program;
        } wants[] = {
            {sys->Remote(), "mbsrv-qelo"},   {sys->Remote(), "mbpoll-qelo"}, {sys->Master(), "mosquitto"},
            {sys->Master(), "bridge-qelo"},  {sys->Master(), "ftpgrab-qelo"}, {sys->Zeph(), "link-qelo"},
            {sys->Zeph(), "alarm-qelo"},     {sys->Zeph(), "pgsink-qelo"},
#ifdef QELO_IED_TEST_SERVER
            {sys->Remote(), "iedpoll-qelo"},
#endif
        };
        for (const Want& w : wants)
            ASSERT_GT(sys->WaitProgram(w.machine, w.program, 60s), 0) << w.program << " was not started";
        // The remote's command store holds the fed server's values.
        ASSERT_TRUE(WaitFor([&] {
            try {
                RedisClient c(19739, 1s, ThreeMachineSystem::kRemoteIp);
                return true;
            } catch (...) {
                return false;
            }
        }, 30s, 100ms));
        // Programs' logs, shown when a case fails.
        for (const char* name : {"link1", "pgsink"})
            sys->WatchLog(sys->Zeph(), name);
        sys->WatchLog(sys->Master(), "ftpgrab_drv_7");
    }

    bool WaitHistory(const std::string& where, long long n, std::chrono::milliseconds timeout = 30s)
    {
        return WaitFor([&] { return sys->Db().Count("SELECT count(*) FROM history WHERE " + where) >= n; },
                       timeout, 200ms);
    }

    // The master's queue and the zeph history queue empty, history no longer growing.
    bool WaitSettled(std::chrono::milliseconds timeout = 90s)
    {
        long long last = -1;
        int stable = 0;
        return WaitFor([&] {
            long long n = sys->Db().Count("SELECT count(*) FROM history");
            bool empty = Llen(19737, "thedata", ThreeMachineSystem::kMasterIp) == 0 &&
                         sys->Llen(sys->Zeph(), 19741, "pgsinkq") == 0;
            stable = (empty && n == last) ? stable + 1 : 0;
            last = n;
            return stable >= 4;
        }, timeout, 500ms);
    }

    static std::string Replace(std::string s, const std::string& from, const std::string& to)
    {
        for (size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size()))
            s.replace(i, from.size(), to);
        return s;
    }

    std::unique_ptr<ThreeMachineSystem> sys;
    std::unique_ptr<RedisMonitor> monitor;
    std::unique_ptr<FtpServer> ftp;
#ifdef QELO_IED_TEST_SERVER
    std::unique_ptr<IedDevice> ied;
#endif
};

// Values end to end, then faults while the counters run: the master's broker
// restarted, the zeph host cut off for 30 s, the remote's supervisor killed
// with kill -9 and started again, the zeph PostgreSQL restarted. Every record
// that reached the master's data queue is in history exactly once. Every
// value the devices made is in history but for what the publishers may lose
// (records go over MQTT with QoS 0 and are not kept): values a driver handled
// while it or the bridge had no connection to the restarting broker, or that
// were on their way when the broker stopped. A counter value the Modbus
// client never read (the device moved on between two polls) is excused only
// during a fault on the client's road and only a few in a row; the client's
// own log tells what it read.
TEST_F(ThreeMachineTest, DataRoadStoresEveryRecordOnceThroughFaults)
{
    ASSERT_NO_FATAL_FAILURE(StartDataRoad());
    const std::string remoteIp = ThreeMachineSystem::kRemoteIp;
    auto feed = [&](int tid, const std::string& v) { FeedModbusServer(remoteIp, "1", tid, v); };
    FifoWatch& logs = sys->FifoLogs();

    // Value at the device = value in history, from each kind of driver.
    feed(2002, "5");  // the other register of 2001's poll block
    feed(2001, "70000");
    feed(2003, "123456");
    ASSERT_TRUE(WaitHistory("asset_detail_id = 2001", 1, 60s)) << "no Modbus record reached history";
    EXPECT_EQ(sys->Db().Value("SELECT value_double::text FROM history WHERE asset_detail_id = 2001"), "70000");
    ASSERT_TRUE(WaitHistory("asset_detail_id = 2003", 1));
    EXPECT_EQ(sys->Db().Value("SELECT value_double::text FROM history WHERE asset_detail_id = 2003"), "123456");

    WriteFile(ftp->root().file("plant.csv"), "time,level,flow\n" + Rows(0, 5));
    const Clock::time_point rowsWritten = Clock::now();
    ASSERT_TRUE(WaitHistory("asset_detail_id IN (4001,4002)", 10)) << "no files record reached history";
    const auto filesMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - rowsWritten).count();
    std::cerr << "files rows stored " << filesMs << " ms after they were written\n";
    if (filesMs > 10000)
        for (const FifoWatch::Line& l : logs.Lines("master", "ftpgrab_drv_7"))
            std::cerr << l.text << "\n";
    EXPECT_EQ(sys->Db().Value("SELECT string_agg(value_double::text, ',' ORDER BY id) FROM history "
                              "WHERE asset_detail_id = 4001"),
              "0.25,1.25,2.25,3.25,4.25");
    EXPECT_EQ(sys->Db().Value("SELECT string_agg(value_double::text, ',' ORDER BY id) FROM history "
                              "WHERE asset_detail_id = 4002"),
              "100,101,102,103,104");

#ifdef QELO_IED_TEST_SERVER
    ASSERT_TRUE(WaitHistory("asset_detail_id = " + std::to_string(kIedTag), 3))
        << "no IEC 61850 record reached history";
#endif

    // Faults while the counters count. What the remote's Modbus client
    // handles from here on is read from its log.
    const Clock::time_point feedFrom = Clock::now();
    CounterFeeder feeder(feed, 200ms);
    ASSERT_TRUE(WaitHistory("asset_detail_id = 2001", 10));
    auto flow = [] { std::this_thread::sleep_for(3s); };

    const pid_t firstPoller = sys->ProgramPid(sys->Remote(), "mbpoll-qelo");
    const pid_t firstBridge = sys->ProgramPid(sys->Master(), "bridge-qelo");

    // 1. The master's broker: the supervisor starts it again.
    pid_t broker = sys->BrokerPid();
    ASSERT_GT(broker, 0);
    const Clock::time_point brokerDown = Clock::now();
    ASSERT_EQ(kill(broker, SIGTERM), 0);
    ASSERT_TRUE(WaitFor([&] {
        pid_t now = sys->BrokerPid();
        return now > 0 && now != broker;
    }, 20s, 50ms)) << "the master's broker was not started again";
    const Clock::time_point brokerUp = Clock::now();
    flow();
    // Read once it has become a daemon (mosquitto -d forks).
    const pid_t newBroker = sys->BrokerPid();

    // 2. The zeph host cut off for 30 s: the queue link waits, the records
    // wait in the master's queue.
    sys->SetZephConnected(false);
    const long long before = sys->Db().Count("SELECT count(*) FROM history WHERE asset_detail_id = 2001");
    std::this_thread::sleep_for(30s);
    sys->SetZephConnected(true);
    EXPECT_GT(Llen(19737, "thedata", ThreeMachineSystem::kMasterIp), 0) << "nothing waited on the master";
    ASSERT_TRUE(WaitFor([&] {
        return sys->Db().Count("SELECT count(*) FROM history WHERE asset_detail_id = 2001") > before + 50;
    }, 90s, 500ms)) << "the queue link did not resume after the cut";

    // 3. The remote's supervisor killed and started again: it takes over its
    // running programs, each of which keeps running once.
    pid_t supervisor = sys->Remote().SupervisorPid();
    ASSERT_GT(supervisor, 0);
    pid_t poller = sys->ProgramPid(sys->Remote(), "mbpoll-qelo");
    const Clock::time_point supervisorKilled = Clock::now();
    ASSERT_EQ(kill(supervisor, SIGKILL), 0);
    flow();
    ASSERT_GT(sys->Remote().StartSupervisor(), 0);
    flow();
    const Clock::time_point supervisorBack = Clock::now();
    // Counted by command line: drivers of one program, and the stores, count apart.
    for (const auto& [command, pids] : ProgramPidsByCommandIn(ThreeMachineSystem::Bins(sys->Remote())))
        EXPECT_EQ(pids.size(), 1u) << pids.size() << " processes of " << command << " after the supervisor's restart";
    EXPECT_EQ(sys->ProgramPid(sys->Remote(), "mbpoll-qelo"), poller) << "the new supervisor replaced the poller";

    // 4. The zeph PostgreSQL restarted.
    sys->Db().Pg().restart();
    flow();

    feeder.Stop();
    EXPECT_EQ(feeder.Failures(), 0);
    EXPECT_EQ(sys->BrokerPid(), newBroker) << "the master's broker was restarted once more";
#ifdef QELO_IED_TEST_SERVER
    const Clock::time_point iedStopped = Clock::now();
    ied.reset();  // its values stop changing: history can settle
#endif
    ASSERT_TRUE(WaitSettled()) << "master queue " << Llen(19737, "thedata", ThreeMachineSystem::kMasterIp)
                               << ", zeph pgsinkq " << sys->Llen(sys->Zeph(), 19741, "pgsinkq");
    ASSERT_TRUE(monitor->Healthy()) << "lost sight of the master's data queue";

    // Every record in the master's queue: in history exactly once.
    Accounting a = Account(monitor->Pushed(), sys->Db().History());
    std::cerr << "three machines: " << a.Describe() << "\n";
    EXPECT_GE(a.produced, feeder.Values().size()) << a.Describe();
    EXPECT_TRUE(a.lost.empty()) << a.Describe();
    EXPECT_EQ(a.duplicates, 0u) << a.Describe();
    EXPECT_EQ(a.unknown, 0u) << a.Describe();

    // Every counter value the device held: in history once, unless the
    // Modbus client handled it while it or the bridge had no connection to
    // the restarted broker (QoS 0: records are not kept), or never saw it.
    std::map<int, std::multiset<long long>> stored;
    for (const HistoryRow& r : sys->Db().History("asset_detail_id IN (2001,2002,2003)"))
        stored[r.tid].insert(std::llround(std::stod(r.val)));
    const auto pollerBack = logs.First("remote", "mbpoll_drv_2", "MQTTPub: Connected to broker", brokerDown);
    const auto bridgeBack = logs.First("master", "bridge-qelo", "MQTTHandler: Connected to broker", brokerDown);
    ASSERT_TRUE(pollerBack && bridgeBack) << "no reconnection to the restarted broker in the logs";
    // A value is held about one feeding step (200 ms); the client polls
    // every 50 ms and the logs are read every 20 ms.
    const Clock::time_point outageFrom = brokerDown - 300ms;
    const Clock::time_point outageTo = std::max(*pollerBack, *bridgeBack) + 300ms;
    // Published just before the broker went down or before the client saw it
    // go: QoS 0 keeps no copy of what was on its way.
    const auto pollerLost = logs.First("remote", "mbpoll_drv_2", "MQTTPub: Lost the connection", brokerDown - 300ms);
    const Clock::time_point inFlightTo = (pollerLost ? *pollerLost : brokerDown + 1s) + 300ms;
    const auto relMs = [&](Clock::time_point t) {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t - brokerUp).count());
    };
    std::cerr << "broker down " << relMs(brokerDown) << " ms, Modbus client connected again " << relMs(*pollerBack)
              << " ms, bridge " << relMs(*bridgeBack) << " ms (relative to the new broker)\n";

    std::cerr << "mbpoll-qelo " << (sys->ProgramPid(sys->Remote(), "mbpoll-qelo") == firstPoller ? "kept" : "restarted")
              << ", bridge-qelo " << (sys->ProgramPid(sys->Master(), "bridge-qelo") == firstBridge ? "kept" : "restarted")
              << " through the faults\n";
    const HandledValues handled(logs.Lines("remote", "mbpoll_drv_2"), feedFrom);
    // Every stored value must be in the client's log as sent, else the log
    // dropped lines and cannot tell what the client never saw.
    size_t storedNotLogged = 0;
    for (const CounterFeeder::Fed& f : feeder.Values())
        if (stored[f.tid].count(f.value) != 0 && !HandledValues::In(handled.sent, f.tid, f.value))
            ++storedNotLogged;
    // Values read while the client had no publisher at all leave no record line.
    const bool noDestination = logs.First("remote", "mbpoll_drv_2", "PollBlock: No data destination", feedFrom).has_value();
    const bool logTellsUnread = storedNotLogged == 0 && !noDestination;

    // Values the client never read. It polls each block every 50 ms and the
    // device holds each value 200 ms, so a value goes unread only when a
    // poll comes 150 ms late or more, and n values of a tag in a row only
    // when the client pauses about n * 200 ms. A poll stalled under load (a
    // sanitizer build on a busy machine, its publisher reconnecting) is let
    // pause less than 600 ms, and only during a fault on its road (the
    // broker's outage, the remote's supervisor down until the new one took
    // the programs over): up to 2 values of a tag in a row there, none
    // anywhere else. A client that stalls for a second fails.
    constexpr size_t kMaxUnreadRun = 2;
    const std::pair<Clock::time_point, Clock::time_point> faults[] = {
        {outageFrom, outageTo}, {supervisorKilled - 300ms, supervisorBack + 300ms}};
    auto duringFault = [&](Clock::time_point t) {
        for (const auto& [from, to] : faults)
            if (t >= from && t <= to)
                return true;
        return false;
    };

    size_t fed = 0, refusedInOutage = 0, inFlight = 0, sentBeforeBridge = 0, neverRead = 0, lostCount = 0;
    std::vector<std::string> lost;
    auto lose = [&](const CounterFeeder::Fed& f, const std::string& why) {
        if (++lostCount <= 20)
            lost.push_back(std::to_string(f.tid) + ":" + std::to_string(f.value) + " (fed " + relMs(f.at) +
                           " ms after the broker was back, " + why + ")");
    };
    // Per tag, the values of the current run that the client never read.
    std::map<int, std::vector<CounterFeeder::Fed>> unread;
    size_t longestRun = 0;
    auto endRun = [&](int tid) {
        std::vector<CounterFeeder::Fed>& run = unread[tid];
        longestRun = std::max(longestRun, run.size());
        const bool inFault = std::all_of(run.begin(), run.end(), [&](const CounterFeeder::Fed& f) {
            return duringFault(f.at);
        });
        for (const CounterFeeder::Fed& f : run) {
            if (run.size() <= kMaxUnreadRun && inFault)
                ++neverRead;
            else
                lose(f, "never read, " + std::to_string(run.size()) + " in a row" + (inFault ? "" : ", not during a fault"));
        }
        run.clear();
    };
    for (const CounterFeeder::Fed& f : feeder.Values()) {
        ++fed;
        size_t n = stored[f.tid].count(f.value);
        EXPECT_LE(n, 1u) << "tag " << f.tid << " value " << f.value << " stored " << n << " times";
        const bool sent = HandledValues::In(handled.sent, f.tid, f.value);
        const bool refused = HandledValues::In(handled.refused, f.tid, f.value);
        if (n == 0 && !sent && !refused && logTellsUnread) {
            unread[f.tid].push_back(f);
            continue;
        }
        endRun(f.tid);
        if (n == 1)
            continue;
        if (!sent && refused && f.at >= outageFrom && f.at <= outageTo)
            ++refusedInOutage;  // publisher not connected; the next poll read a newer value
        else if (sent && f.at >= outageFrom && f.at <= inFlightTo)
            ++inFlight;  // on its way when the broker stopped
        else if (sent && *bridgeBack > *pollerBack && f.at >= *pollerBack - 300ms && f.at <= *bridgeBack + 300ms)
            ++sentBeforeBridge;  // the broker had no subscriber for it yet
        else
            lose(f, sent ? "sent" : refused ? "refused" : "not in the log");
    }
    for (auto& [tid, run] : unread)
        endRun(tid);
    std::cerr << "device values fed " << fed << ", not stored: " << refusedInOutage
              << " refused while the publisher was not connected, " << inFlight
              << " on their way when the broker stopped, " << sentBeforeBridge
              << " published before the bridge subscribed again, " << neverRead
              << " never read by the Modbus client during a fault (at most " << longestRun
              << " of a tag in a row), " << lostCount
              << " others (stored values missing from its log: " << storedNotLogged << ")\n";
    EXPECT_EQ(lostCount, 0u) << "device values missing from history: " << ::testing::PrintToString(lost);

#ifdef QELO_IED_TEST_SERVER
    // IEC values are the device's: TotW = step * 1.25, rising.
    std::vector<HistoryRow> iec = sys->Db().History("asset_detail_id = " + std::to_string(kIedTag));
    EXPECT_GT(iec.size(), 20u);
    double prev = -1;
    // Step -> time stamp of its first record (UTC milliseconds).
    std::map<long long, long long> sentAt;
    for (const HistoryRow& r : iec) {
        double v = std::stod(r.val);
        EXPECT_NEAR(v / 1.25, std::round(v / 1.25), 1e-6) << "not a value of the device: " << r.val;
        EXPECT_GE(v, prev) << "IEC values out of order at row " << r.id;
        prev = v;
        const long long ms = UtcMs(r.ts);
        auto [it, fresh] = sentAt.emplace(std::llround(v / 1.25), ms);
        if (!fresh)
            it->second = std::min(it->second, ms);
    }
    // And complete: every step the device made from the first one stored
    // until it stopped, but for those made while the IEC client or the
    // bridge had no connection to the restarting broker. The device makes
    // step k at its start + k * period and a record is sent after its value
    // was made, so the least (time stamp - k * period) is the device's start.
    const auto iedBack = logs.First("remote", "iedpoll_drv_17", "MQTTPub: Connected to broker", brokerDown);
    ASSERT_TRUE(iedBack) << "no reconnection of the IEC client to the restarted broker in its log";
    ASSERT_FALSE(sentAt.empty());
    long long deviceStart = std::numeric_limits<long long>::max();
    for (const auto& [step, ms] : sentAt)
        deviceStart = std::min(deviceStart, ms - step * kIedPeriodMs);
    const long long iecOutFrom = WallMs(outageFrom), iecOutTo = WallMs(std::max(*iedBack, *bridgeBack) + 300ms);
    // The device's last second may not have left it before it stopped.
    const long long lastStep = (WallMs(iedStopped - 1s) - deviceStart) / kIedPeriodMs;
    size_t iecStored = 0, iecInOutage = 0, iecMissing = 0;
    std::vector<long long> missing;
    for (long long k = sentAt.begin()->first; k <= lastStep; ++k) {
        if (sentAt.count(k) != 0) {
            ++iecStored;
            continue;
        }
        const long long madeAt = deviceStart + k * kIedPeriodMs;
        if (madeAt >= iecOutFrom && madeAt <= iecOutTo) {
            ++iecInOutage;
        } else if (++iecMissing <= 20) {
            missing.push_back(k);
        }
    }
    std::cerr << "IEC 61850 steps " << sentAt.begin()->first << " to " << lastStep << " made, " << iecStored
              << " of them stored, " << iecInOutage << " lost while the broker was restarting\n";
    EXPECT_EQ(iecMissing, 0u) << "IEC steps missing from history outside the broker outage: "
                              << ::testing::PrintToString(missing);
#else
    // The case that shows the road's absence as a skip is below.
    std::cerr << kNoIecRoad << "\n";
#endif
}

#ifndef QELO_IED_TEST_SERVER
// The data road's case passes on its Modbus and files checks; the road it
// could not take is reported here, as a skipped case in the test list.
TEST(ThreeMachineIecRoad, NeedsLibiec61850AtBuildTime)
{
    GTEST_SKIP() << kNoIecRoad;
}
#endif

}  // namespace
