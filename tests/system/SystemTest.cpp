// The one-machine system end to end, inside the sandbox: watchdog-qelo
// starts the Redis stores, a Modbus server, the Modbus client polling it, and
// from the zeph start-up list the zeph data store, link-qelo 127.0.0.1,
// alarm-qelo and pgsink-qelo; values go all the way into PostgreSQL.

#include "FedModbus.h"
#include "OneMachineSystem.h"
#include "RedisMonitor.h"
#include "Sandbox.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cmath>
#include <map>
#include <thread>

using namespace qelotest;

namespace {

const std::vector<std::string> kPrograms = {"mbsrv-qelo", "mbpoll-qelo", "link-qelo", "alarm-qelo",
                                            "pgsink-qelo"};

// Top-oil temperature high at 85.0, cleared below 83.0.
const char* kFedAlarms =
    "INSERT INTO alarm_settings (id,asset_detail_id,primary_asset_detail_id,direction,threshold,"
    "hysteresis,latch,status_id) VALUES (1,1001,1001,true,85.0,2.0,false,1)";

class SystemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QELO_REQUIRE_SANDBOX();
        sys = std::make_unique<OneMachineSystem>();
    }
    void TearDown() override
    {
        if (!sys)
            return;
        if (HasFailure())
            std::cerr << "--- supervisor output ---\n" << sys->SupervisorLog().substr(0, 20000) << "\n";
        sys->Stop();
        // Programs built with the sanitizers report to the supervisor's output.
        EXPECT_EQ(SanitizerReport(sys->SupervisorLog()), "");
        std::vector<pid_t> left = sys->HomePids();
        EXPECT_TRUE(left.empty()) << left.size()
                                  << " programs still run after the full stop and the command store";
        sys.reset();
    }

    void StartFed()
    {
        sys->WriteEditable("config_template.cfg", kFedTemplate);
        sys->WriteEditable("feed-srv.csv", kFedServerTags);
        sys->WriteEditable("feed-poll.csv", kFedClientTags);
        sys->Sql(kFedAlarms);
        sys->Start();
        WaitAllPrograms();
        ASSERT_GT(sys->WaitRedis(19737, 10s), 0);
        monitor = std::make_unique<RedisMonitor>(19737, "thedata");
    }

    void WaitAllPrograms()
    {
        for (const std::string& p : kPrograms)
            ASSERT_GT(sys->WaitProgram(p, 20s), 0) << p << " was not started";
        for (int port : {19737, 19739, 19741})
            ASSERT_GT(sys->WaitRedis(port, 20s), 0) << "no Redis server on " << port;
    }

    bool WaitHistory(const std::string& where, long long n, std::chrono::milliseconds timeout = 20s)
    {
        return WaitFor([&] { return sys->Count("SELECT count(*) FROM history WHERE " + where) >= n; },
                       timeout, 100ms);
    }

    // Every queue empty and history no longer growing.
    bool WaitSettled(std::chrono::milliseconds timeout = 60s)
    {
        long long last = -1;
        int stable = 0;
        return WaitFor([&] {
            long long n = sys->Count("SELECT count(*) FROM history");
            bool empty = Llen(19737, "thedata") == 0 && Llen(19741, "pgsinkq") == 0;
            stable = (empty && n == last) ? stable + 1 : 0;
            last = n;
            return stable >= 4;
        }, timeout, 500ms);
    }

    // Kills a program of the home and waits for the supervisor's new copy.
    void KillAndWaitRestart(const std::string& program)
    {
        pid_t old = sys->ProgramPid(program);
        ASSERT_GT(old, 0) << program << " is not running";
        ASSERT_EQ(kill(old, SIGKILL), 0);
        auto t0 = std::chrono::steady_clock::now();
        pid_t now = sys->WaitProgram(program, 10s, old);
        EXPECT_GT(now, 0) << program << " was not restarted within 10 s of kill -9";
        std::cerr << program << " restarted after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - t0)
                         .count()
                  << " ms\n";
    }

    std::unique_ptr<OneMachineSystem> sys;
    std::unique_ptr<RedisMonitor> monitor;
};

// The example configuration as scripts/run installs it: every simulated tag
// reaches history under its tag id, scaled into its range.
TEST_F(SystemTest, ExampleConfigurationStoresSimulatedValues)
{
    sys->InstallExampleEditable();
    sys->SqlFile(std::string(QELO_SOURCE_DIR) + "/examples/zeph/alarm-settings.sql");
    sys->Start();
    WaitAllPrograms();

    struct Range {
        double lo, hi;
    };
    const std::map<int, Range> ranges = {
        {1001, {55.0, 90.0}}, {1002, {60.0, 95.0}},   {1003, {-5.0, 35.0}},
        {1004, {120.0, 180.0}}, {1005, {120.0, 180.0}}, {1006, {120.0, 180.0}},
        {1007, {450.0, 455.0}}, {1008, {0.30, 0.60}},  {1009, {8.0, 20.0}}};
    ASSERT_TRUE(WaitFor([&] {
        return sys->Count("SELECT count(DISTINCT asset_detail_id) FROM history") >= 9;
    }, 30s, 200ms)) << "tags seen: " << sys->Value("SELECT string_agg(DISTINCT asset_detail_id::text, ',') FROM history");
    ASSERT_TRUE(WaitHistory("asset_detail_id = 1001", 4, 15s));

    std::vector<HistoryRow> rows = sys->History();
    std::map<int, std::vector<double>> byTag;
    for (const HistoryRow& r : rows) {
        auto it = ranges.find(r.tid);
        ASSERT_NE(it, ranges.end()) << "unexpected tag id " << r.tid;
        double v = std::stod(r.val);
        EXPECT_GE(v, it->second.lo - 1e-9) << "tag " << r.tid;
        EXPECT_LE(v, it->second.hi + 1e-9) << "tag " << r.tid;
        EXPECT_EQ(r.ts.size(), 23u) << r.ts;
        byTag[r.tid].push_back(v);
    }
    // The top-oil temperature climbs from 55.0 in steps of 1.0 degC (a poll
    // may fall between two steps and see two at once).
    const std::vector<double>& top = byTag[1001];
    EXPECT_LE(top.front(), 60.0);
    for (size_t i = 1; i < top.size(); ++i) {
        double d = top[i] - top[i - 1];
        EXPECT_TRUE(d > 0.5 && d < 3.5 && std::fabs(d - std::round(d)) < 1e-9)
            << "top-oil step " << i << ": " << top[i - 1] << " -> " << top[i];
    }
    // Every configured alarm has its state row.
    EXPECT_EQ(sys->Count("SELECT count(*) FROM alarm_snapshot"), 5);
}

// Fed values are stored exactly, once each; crossing the threshold writes
// alarm_log rows and the alarm_snapshot state, and clearing it as well.
TEST_F(SystemTest, FedValuesStoredExactlyAndThresholdRaisesAlarm)
{
    ASSERT_NO_FATAL_FAILURE(StartFed());

    // 2001 and 2002 share one poll block: a register without a value would
    // fail the whole block (exception 2), so both get one.
    sys->Feed("1", 2001, "70000");  // two registers: 0x0001 0x1170
    sys->Feed("1", 2002, "5");
    sys->Feed("1", 2003, "123456");  // input registers
    sys->Feed("1", 1001, "840");
    ASSERT_TRUE(WaitHistory("asset_detail_id = 1001", 1));
    EXPECT_EQ(sys->Value("SELECT alarm_status::text FROM alarm_snapshot WHERE alarm_setting_id = 1"), "false");

    sys->Feed("1", 1001, "860");
    ASSERT_TRUE(WaitFor([&] { return sys->Count("SELECT count(*) FROM alarm_log") >= 1; }, 20s, 100ms))
        << "no alarm_log row after 86.0 passed the 85.0 threshold";
    EXPECT_EQ(sys->Value("SELECT alarm_setting_id || ':' || alarm_status FROM alarm_log ORDER BY id LIMIT 1"),
              "1:true");
    ASSERT_TRUE(WaitFor([&] {
        return sys->Value("SELECT alarm_status::text FROM alarm_snapshot WHERE alarm_setting_id = 1") == "true";
    }, 10s, 100ms));
    EXPECT_EQ(sys->Value("SELECT (create_time > now() - interval '1 day')::text FROM alarm_snapshot "
                         "WHERE alarm_setting_id = 1"), "true");

    // 84.0 stays inside the hysteresis band; 82.0 clears.
    sys->Feed("1", 1001, "840");
    ASSERT_TRUE(WaitHistory("asset_detail_id = 1001", 3));
    sys->Feed("1", 1001, "820");
    ASSERT_TRUE(WaitFor([&] { return sys->Count("SELECT count(*) FROM alarm_log") >= 2; }, 20s, 100ms));
    EXPECT_EQ(sys->Value("SELECT string_agg(alarm_setting_id || ':' || alarm_status, ',' ORDER BY id) FROM alarm_log"),
              "1:true,1:false");
    ASSERT_TRUE(WaitFor([&] {
        return sys->Value("SELECT alarm_status::text FROM alarm_snapshot WHERE alarm_setting_id = 1") == "false";
    }, 10s, 100ms));
    EXPECT_EQ(sys->Value("SELECT (reset_time > create_time)::text FROM alarm_snapshot WHERE alarm_setting_id = 1"),
              "true");

    ASSERT_TRUE(WaitSettled());
    EXPECT_EQ(sys->Value("SELECT string_agg(value_double::text, ',' ORDER BY id) FROM history "
                         "WHERE asset_detail_id = 1001"),
              "84,86,84,82");
    EXPECT_EQ(sys->Value("SELECT value_double::text FROM history WHERE asset_detail_id = 2001"), "70000");
    EXPECT_EQ(sys->Value("SELECT value_double::text FROM history WHERE asset_detail_id = 2003"), "123456");
    Accounting a = Account(monitor->Pushed(), sys->History());
    EXPECT_EQ(a.produced, 7u) << a.Describe();
    EXPECT_TRUE(a.lost.empty()) << a.Describe();
    EXPECT_EQ(a.duplicates, 0u) << a.Describe();
    EXPECT_EQ(a.unknown, 0u) << a.Describe();
}

// kill -9 of the driver, the link and the history logger, and restarts of
// the zeph data store and of PostgreSQL while values flow: the supervisor
// restarts each program within seconds, and every record the driver pushed
// is in history (duplicates tolerated, losses never).
TEST_F(SystemTest, FaultsLoseNoRecord)
{
    ASSERT_NO_FATAL_FAILURE(StartFed());
    CounterFeeder feeder([&](int tid, const std::string& v) { sys->Feed("1", tid, v); }, 20ms);
    ASSERT_TRUE(WaitHistory("asset_detail_id = 2001", 5));
    auto flow = [&] { std::this_thread::sleep_for(2s); };

    KillAndWaitRestart("mbpoll-qelo");
    flow();
    KillAndWaitRestart("link-qelo");
    flow();
    KillAndWaitRestart("pgsink-qelo");
    flow();

    pid_t zeph = sys->RedisPid(19741);
    ASSERT_GT(zeph, 0);
    ASSERT_EQ(kill(zeph, SIGKILL), 0);
    EXPECT_GT(sys->WaitRedis(19741, 15s, zeph), 0) << "the zeph data store was not restarted";
    flow();

    sys->Pg().restart();
    flow();
    KillAndWaitRestart("link-qelo");
    flow();

    feeder.Stop();
    EXPECT_EQ(feeder.Failures(), 0);
    ASSERT_TRUE(WaitSettled()) << "queues: thedata@19737 " << Llen(19737, "thedata") << ", pgsinkq@19741 "
                               << Llen(19741, "pgsinkq");
    EXPECT_TRUE(monitor->Healthy()) << "lost sight of the main data store";
    Accounting a = Account(monitor->Pushed(), sys->History("asset_detail_id IN (2001,2002,2003)"));
    std::cerr << "fault run: " << a.Describe() << "\n";
    EXPECT_GT(a.produced, 100u) << a.Describe();
    EXPECT_TRUE(a.lost.empty()) << a.Describe();
    EXPECT_EQ(a.unknown, 0u) << a.Describe();
}

// The history logger has taken a batch and retries it while the database is
// down; a kill -9 at that moment must not lose it.
TEST_F(SystemTest, HistoryLoggerKilledWhileDatabaseDownLosesNoRecord)
{
    ASSERT_NO_FATAL_FAILURE(StartFed());
    sys->Feed("1", 2002, "0");  // the other tag of 2001's poll block
    sys->Feed("1", 2001, "1");
    ASSERT_TRUE(WaitHistory("asset_detail_id = 2001", 1));

    ASSERT_TRUE(WaitSettled());
    const int port = sys->Pg().port();
    sys->Pg().stop();
    for (int v = 2; v <= 21; ++v) {
        sys->Feed("1", 2001, std::to_string(v));
        std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(1500ms);
    // The logger has read what arrived and cannot store it: kill it now.
    KillAndWaitRestart("pgsink-qelo");
    sys->Pg().start(port);

    ASSERT_TRUE(WaitSettled());
    Accounting a = Account(monitor->Pushed(), sys->History("asset_detail_id IN (2001,2002)"));
    EXPECT_GE(a.produced, 15u) << a.Describe();
    EXPECT_TRUE(a.lost.empty()) << "records read by the killed history logger are gone: "
                                << a.Describe();
}

// The data format table that scripts/install-home installs from config/
// must be one the drivers accept: with a refused table every driver ends at
// start and no value flows.
TEST_F(SystemTest, ShippedDataFormatTableKeepsDriversRunning)
{
    WriteFile(sys->Gw() + "/cfg/protcfg/templates/dataformats.cfg",
              ReadFile(std::string(QELO_SOURCE_DIR) + "/config/templates/dataformats.cfg"));
    ASSERT_NO_FATAL_FAILURE(StartFed());
    pid_t first = sys->ProgramPid("mbpoll-qelo");
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(sys->ProgramPid("mbpoll-qelo"), first)
        << "mbpoll-qelo keeps ending at start with config/templates/dataformats.cfg";
    sys->Feed("1", 2002, "0");
    sys->Feed("1", 2001, "7");
    EXPECT_TRUE(WaitHistory("asset_detail_id = 2001", 1, 10s));
}

TEST(RedisMonitorParse, SplitsQuotedWordsAndEscapes)
{
    struct Case {
        std::string line;
        std::vector<std::string> words;
    } cases[] = {
        {"1700000000.123456 [0 127.0.0.1:5000] \"RPUSH\" \"thedata\" \"{\\\"tid\\\":\\\"1\\\"}\"",
         {"RPUSH", "thedata", "{\"tid\":\"1\"}"}},
        {"1.0 [0 unix:/s] \"SET\" \"k\" \"a\\\\b\\n\\x01\"", {"SET", "k", std::string("a\\b\n\x01")}},
        {"1.0 [0 lua] \"rpush\" \"thedata\" \"x\" \"y\"", {"rpush", "thedata", "x", "y"}},
        {"OK", {}},
        {"1.0 [0 c] \"unterminated", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RedisMonitor::ParseLine(c.line), c.words) << c.line;
}

}  // namespace
