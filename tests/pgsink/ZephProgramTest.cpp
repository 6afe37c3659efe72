// alarm-qelo and pgsink-qelo as whole programs: the zeph data store on its
// fixed port 19741, the database named by the fixed settings file.

#include "FifoReader.h"
#include "ListDifference.h"
#include "MalformedRecords.h"
#include "PostgresServer.h"
#include "Process.h"
#include "QueueFaults.h"
#include "RedisServer.h"
#include "Sandbox.h"
#include "ZephSettingsMount.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <random>
#include <memory>
#include <thread>

using json = nlohmann::json;
using namespace qelotest;

namespace {

const char* kTs = "2024/01/02 03:04:05.678";
// The password of the database role: a blank and quotes must survive.
const char* kPassword = "se cr'et \"pw\"";

json ValueRec(int tid, const std::string& val)
{
    return json{{"tid", std::to_string(tid)}, {"tt", "1"}, {"tn", "t"}, {"val", val},
                {"fmt", "0"}, {"did", "d"}, {"ts", kTs}};
}

class ZephProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QELO_REQUIRE_SANDBOX();
        mount = std::make_unique<ZephSettingsMount>();
        pg.start();
        pg.createDatabase("zephdb");
        pg.loadSchemaFile(QELO_ZEPH_SCHEMA, "zephdb");
        pg.setPassword("qe user", kPassword);
        pg.exec("GRANT ALL ON ALL TABLES IN SCHEMA public TO \"qe user\"", "zephdb");
        pg.exec("GRANT ALL ON ALL SEQUENCES IN SCHEMA public TO \"qe user\"", "zephdb");
        pg.requirePasswordOverTcp(true);
        json doc;
        doc["Logging"]["LogLevel"]["Default"] = "Warning";
        doc["ConnectionStrings"]["PostgreConnection"] =
            "Host=localhost;Port=" + std::to_string(pg.port()) +
            ";Database=zephdb;Username=qe user;Password=" + kPassword;
        mount->Write(doc.dump(2));
        redis.start(19741);
    }

    void AddAlarm(int sid, int tid, int pid, bool up, double t, double h, bool latch)
    {
        pg.exec("INSERT INTO alarm_settings (id,asset_detail_id,primary_asset_detail_id,direction,"
                "threshold,hysteresis,latch,status_id) VALUES (" +
                    std::to_string(sid) + "," + std::to_string(tid) + "," + std::to_string(pid) +
                    "," + (up ? "true" : "false") + "," + std::to_string(t) + "," +
                    std::to_string(h) + "," + (latch ? "true" : "false") + ",1)",
                "zephdb");
    }

    // What a queue link does with each record.
    void Link(const json& rec)
    {
        redis.CommandInt({"RPUSH", "thedata", rec.dump()});
        redis.CommandInt({"RPUSH", "pgsinkq", rec.dump()});
        redis.CommandInt({"RPUSH", "alarmq", rec.dump()});
    }
    void Alarmq(const json& rec) { redis.CommandInt({"RPUSH", "alarmq", rec.dump()}); }

    std::string Value(const std::string& sql)
    {
        return pg.queryValue(sql, "zephdb").value_or("<null>");
    }
    bool WaitValue(const std::string& sql, const std::string& want,
                   std::chrono::milliseconds timeout = 15s)
    {
        // A server still recovering from a kill refuses connections: wait.
        auto value = [&]() -> std::string {
            try {
                return Value(sql);
            } catch (const std::exception& e) {
                return e.what();
            }
        };
        bool ok = WaitFor([&] { return value() == want; }, timeout, 50ms);
        if (!ok)
            ADD_FAILURE() << sql << " gave " << value() << ", want " << want;
        return ok;
    }
    // A state reply for cid in thedata.
    std::optional<json> StateReply(const std::string& cid)
    {
        for (const std::string& s : redis.CommandArray({"LRANGE", "thedata", "0", "-1"})) {
            json r = json::parse(s);
            if (r.value("tt", "") == "5" && r.value("cid", "") == cid)
                return r;
        }
        return std::nullopt;
    }

    std::unique_ptr<Process> Start(const char* program)
    {
        return std::make_unique<Process>(std::vector<std::string>{program});
    }

    std::unique_ptr<ZephSettingsMount> mount;
    PostgresServer pg;
    RedisServer redis;
};

TEST_F(ZephProgramTest, ValuesAlarmsAndStatesEndInTheTables)
{
    AddAlarm(1, 101, 11, true, 10, 2, false);
    AddAlarm(2, 102, 11, true, 5, 1, true);
    auto sink = Start(PGSINK_QELO);
    auto alarm = Start(ALARM_QELO);
    ASSERT_TRUE(WaitValue("SELECT count(*) FROM alarm_snapshot", "2"));

    Link(ValueRec(11, "3"));
    Link(ValueRec(11, "12")); // both alarms rise
    Link(ValueRec(20, "7"));
    // Bad values in the history logger's queue are skipped, the rest stored.
    for (const char* bad : {"abc", "nan", "1'", "1);DELETE FROM history;--"})
        redis.CommandInt({"RPUSH", "pgsinkq", ValueRec(30, bad).dump()});
    redis.CommandInt({"RPUSH", "pgsinkq", ValueRec(31, "31").dump()});

    ASSERT_TRUE(WaitValue("SELECT count(*) FROM alarm_log", "2"));
    WaitValue("SELECT string_agg(asset_detail_id||':'||value_double, ',' ORDER BY id) FROM history",
              "11:3,11:12,20:7,31:31");
    WaitValue("SELECT string_agg(alarm_status::text, ',' ORDER BY alarm_setting_id) FROM alarm_snapshot",
              "true,true");

    // The web application acknowledges the latched alarm.
    Alarmq(json{{"sid", "2"}, {"tt", "4"}, {"user", "o'neil"}, {"comment", "ok; \"fine\""}});
    WaitValue("SELECT ack_user||'|'||ack_comments FROM alarm_snapshot WHERE alarm_setting_id=2",
              "o'neil|ok; \"fine\"");
    WaitValue("SELECT count(*) FROM alarm_log WHERE ack", "1");

    // The value falls: alarm 1 clears through its hysteresis, alarm 2 (acknowledged) too.
    Link(ValueRec(11, "1"));
    WaitValue("SELECT string_agg(alarm_status::text, ',' ORDER BY alarm_setting_id) FROM alarm_snapshot",
              "false,false");

    Alarmq(json{{"sid", "1"}, {"tt", "5"}, {"cid", "web-1"}});
    ASSERT_TRUE(WaitFor([&] { return StateReply("web-1").has_value(); }, 10s));
    EXPECT_EQ((*StateReply("web-1"))["val"], "0");
    EXPECT_EQ(redis.CommandInt({"LLEN", "alarmq"}), 0);
    EXPECT_TRUE(alarm->alive());
    EXPECT_TRUE(sink->alive());
}

TEST_F(ZephProgramTest, RestartedEngineRestoresItsState)
{
    AddAlarm(1, 101, 11, true, 10, 2, false);
    auto sink = Start(PGSINK_QELO);
    auto alarm = Start(ALARM_QELO);
    Link(ValueRec(11, "15"));
    ASSERT_TRUE(WaitValue("SELECT alarm_status::text FROM alarm_snapshot", "true"));
    const std::string created = Value("SELECT create_time::text FROM alarm_snapshot");

    alarm->stop();
    alarm = Start(ALARM_QELO);
    Alarmq(json{{"sid", "1"}, {"tt", "5"}, {"cid", "after-restart"}});
    ASSERT_TRUE(WaitFor([&] { return StateReply("after-restart").has_value(); }, 10s));
    EXPECT_EQ((*StateReply("after-restart"))["val"], "1");
    EXPECT_EQ(Value("SELECT create_time::text FROM alarm_snapshot"), created);

    // An acknowledgement before the first value is applied to the restored
    // state: the alarm stays active (no value of 0 is assumed).
    Alarmq(json{{"sid", "1"}, {"tt", "4"}, {"user", "op"}, {"comment", "after start"}});
    Alarmq(json{{"sid", "1"}, {"tt", "5"}, {"cid", "after-ack"}});
    ASSERT_TRUE(WaitFor([&] { return StateReply("after-ack").has_value(); }, 10s));
    EXPECT_EQ((*StateReply("after-ack"))["val"], "1");
    EXPECT_EQ((*StateReply("after-ack"))["ack"], "1");
    WaitValue("SELECT alarm_status::text||'/'||ack_status::text FROM alarm_snapshot", "true/true");

    // Inside the hysteresis band: still active, nothing new; below it: cleared.
    Link(ValueRec(11, "9"));
    Link(ValueRec(11, "7"));
    WaitValue("SELECT string_agg(alarm_status::text||'/'||ack::text, ',' ORDER BY id) FROM alarm_log",
              "true/false,true/true,false/false");
}

// After any acknowledgement alarm_snapshot holds the engine's state; an
// acknowledged inactive alarm stays inactive, also across a restart.
TEST_F(ZephProgramTest, AcknowledgementLeavesTheSnapshotAsTheEngineSees)
{
    AddAlarm(1, 101, 11, true, 10, 2, false); // plain
    AddAlarm(2, 102, 12, true, 10, 2, true);  // latching
    auto sink = Start(PGSINK_QELO);
    auto alarm = Start(ALARM_QELO);
    ASSERT_TRUE(WaitValue("SELECT count(*) FROM alarm_snapshot", "2"));
    Link(ValueRec(11, "15"));
    Link(ValueRec(11, "5")); // alarm 1 rises and clears
    Link(ValueRec(12, "15"));
    Link(ValueRec(12, "5")); // alarm 2 rises and stays (latched)
    ASSERT_TRUE(WaitValue("SELECT count(*) FROM alarm_log", "3"));
    Alarmq(json{{"sid", "1"}, {"tt", "4"}, {"user", "op"}, {"comment", "inactive"}});
    Alarmq(json{{"sid", "2"}, {"tt", "4"}, {"user", "op"}, {"comment", "latched"}});
    ASSERT_TRUE(WaitValue("SELECT count(*) FROM alarm_log", "6")); // ack, ack + clear

    const std::string state =
        "SELECT string_agg(alarm_status::text||'/'||ack_status::text, ',' ORDER BY alarm_setting_id) "
        "FROM alarm_snapshot";
    auto engineState = [&](const std::string& cid) {
        Alarmq(json{{"sid", "1"}, {"tt", "5"}, {"cid", cid + "1"}});
        Alarmq(json{{"sid", "2"}, {"tt", "5"}, {"cid", cid + "2"}});
        EXPECT_TRUE(WaitFor([&] { return StateReply(cid + "2").has_value(); }, 10s));
        std::string s;
        for (const char* n : {"1", "2"}) {
            json r = StateReply(cid + n).value_or(json::object());
            s += std::string(s.empty() ? "" : ",") + (r.value("val", "?") == "1" ? "true" : "false") +
                 "/" + (r.value("ack", "?") == "1" ? "true" : "false");
        }
        return s;
    };
    const std::string engine = engineState("before-");
    EXPECT_EQ(engine, "false/true,false/false");
    EXPECT_TRUE(WaitValue(state, engine));

    alarm->stop();
    alarm = Start(ALARM_QELO);
    EXPECT_EQ(engineState("after-"), engine);
}

// The zeph store at its memory limit with a backlog in every list: the two
// programs are what makes room there. Both drain their lists whole (the
// engine's alarm records go through once room is made), and every value
// reaches history once, in order.
TEST_F(ZephProgramTest, FullStoreIsDrainedByBothPrograms)
{
    AddAlarm(1, 101, 11, true, 50000, 2, false);
    const int total = 20000;
    std::vector<std::string> values;
    for (int i = 0; i < total; ++i) // above the threshold in every other thousand
        values.push_back(std::to_string((i / 1000) % 2 ? 100000 + i : i));
    for (int i = 0; i < total; i += 500) {
        std::vector<std::string> cmd = {"RPUSH", "", ""};
        for (int j = i; j < i + 500; ++j)
            cmd.push_back(ValueRec(11, values[j]).dump());
        for (const char* list : {"thedata", "pgsinkq", "alarmq"}) {
            cmd[1] = list;
            redis.CommandInt(cmd);
        }
    }
    FillToTheLimit(redis);

    auto sink = Start(PGSINK_QELO);
    auto alarm = Start(ALARM_QELO);
    // Ten rises and nine clears.
    EXPECT_TRUE(WaitValue("SELECT count(*) FROM alarm_log", "19", 60s));
    EXPECT_TRUE(WaitFor([&] { return redis.CommandInt({"LLEN", "alarmq"}) == 0; }, 10s));
    EXPECT_TRUE(WaitFor([&] { return redis.CommandInt({"LLEN", "pgsinkq"}) == 0; }, 10s));
    std::vector<std::string> stored;
    for (const PgRow& r : pg.query("SELECT value_double FROM history ORDER BY id", "zephdb"))
        stored.push_back(r[0].value_or("<null>"));
    EXPECT_EQ(stored.size(), values.size());
    EXPECT_TRUE(stored == values) << "values lost, repeated or reordered";
    EXPECT_EQ(Value("SELECT string_agg(alarm_status::text, '' ORDER BY id) FROM alarm_log"),
              "truefalsetruefalsetruefalsetruefalsetruefalsetruefalsetruefalsetruefalsetruefalsetrue");
    EXPECT_TRUE(alarm->alive());
    EXPECT_TRUE(sink->alive());
}

// The same with a queue link copying a master's backlog into the full store:
// its pushes are refused while the logger and the engine drain their lists,
// and the web application's thedata fills what they free. Once room is made
// every record is in every place once, in the master's order, and each
// program reported each refusal burst once.
TEST_F(ZephProgramTest, FullStoreWithTheLinkPushingDrainsOnceInOrder)
{
    AddAlarm(1, 101, 11, true, 50000, 2, false);
    const int queued = 5000, total = 25000;
    std::vector<std::string> values, recs;
    for (int i = 0; i < total; ++i) { // above the threshold in every other thousand
        values.push_back(std::to_string((i / 1000) % 2 ? 100000 + i : i));
        json r = ValueRec(11, values.back());
        r["seq"] = std::to_string(i);
        recs.push_back(r.dump());
    }
    for (int i = 0; i < queued; i += 500) {
        std::vector<std::string> cmd = {"RPUSH", ""};
        cmd.insert(cmd.end(), recs.begin() + i, recs.begin() + i + 500);
        for (const char* list : {"thedata", "pgsinkq", "alarmq"}) {
            cmd[1] = list;
            redis.CommandInt(cmd);
        }
    }
    RedisServer master;
    master.start(19737);
    for (int i = queued; i < total; i += 1000) {
        std::vector<std::string> cmd = {"RPUSH", "thedata"};
        cmd.insert(cmd.end(), recs.begin() + i, recs.begin() + i + 1000);
        master.CommandInt(cmd);
    }
    FillToTheLimit(redis);

    FifoReader linkFifo("/tmp/link1.fifo");
    FifoReader alarmFifo("/tmp/alarm.fifo");
    auto sink = Start(PGSINK_QELO);
    auto alarm = Start(ALARM_QELO);
    Process link({LINK_QELO, "127.0.0.1"});
    std::string linkLog;
    // The link is refused, the queues the programs read are drained, and
    // the link stays refused: thedata has filled the store.
    ASSERT_TRUE(WaitFor([&] {
        linkLog = linkFifo.Drain();
        return linkLog.find("Failed to Push!") != std::string::npos && redis.CommandInt({"LLEN", "pgsinkq"}) == 0;
    }, 30s)) << linkLog;
    std::this_thread::sleep_for(3s);
    ASSERT_GT(master.CommandInt({"LLEN", "thedata"}), 0) << "the store took everything: not full";
    redis.Command({"CONFIG", "SET", "maxmemory", "0"});
    EXPECT_TRUE(WaitFor([&] { return master.CommandInt({"LLEN", "thedata"}) == 0; }, 30s));
    EXPECT_TRUE(WaitValue("SELECT count(*) FROM history", std::to_string(total), 30s));
    EXPECT_TRUE(WaitFor([&] { return redis.CommandInt({"LLEN", "alarmq"}) == 0; }, 10s));

    std::vector<std::string> stored;
    for (const PgRow& r : pg.query("SELECT value_double FROM history ORDER BY id", "zephdb"))
        stored.push_back(r[0].value_or("<null>"));
    EXPECT_EQ(ListDifference(stored, values), "");
    // thedata: the records in the master's order, the engine's among them.
    std::vector<std::string> linked;
    for (const std::string& r : redis.CommandArray({"LRANGE", "thedata", "0", "-1"}))
        if (json::parse(r).value("tt", "") == "1")
            linked.push_back(r);
    EXPECT_EQ(ListDifference(linked, recs), "");
    std::string states;
    for (int i = 0; i < 12; ++i)
        states += "truefalse";
    EXPECT_EQ(Value("SELECT string_agg(alarm_status::text, '' ORDER BY id) FROM alarm_log"), states);
    linkLog = linkFifo.Drain();
    const std::string alarmLog = alarmFifo.Drain();
    EXPECT_LE(Occurrences(linkLog, "Failed to Push!"), Occurrences(linkLog, "Pushing to ZephRedis Db again") + 1)
        << linkLog;
    EXPECT_LE(Occurrences(alarmLog, "Failed to Push alarm!"), Occurrences(alarmLog, "Pushing alarms again") + 1)
        << alarmLog;
    EXPECT_TRUE(link.alive());
    EXPECT_TRUE(alarm->alive());
    EXPECT_TRUE(sink->alive());
}

// A failed alarm_settings query is a failed start: the engine ends for the
// supervisor to start it again, and alarmq keeps its records.
TEST_F(ZephProgramTest, FailedSettingsQueryKeepsAlarmq)
{
    AddAlarm(1, 101, 11, true, 10, 2, false);
    pg.exec("REVOKE ALL ON alarm_settings FROM \"qe user\"", "zephdb");
    Alarmq(json{{"sid", "1"}, {"tt", "4"}, {"user", "op"}, {"comment", "c"}});
    Alarmq(json{{"sid", "1"}, {"tt", "5"}, {"cid", "web"}});
    auto alarm = Start(ALARM_QELO);
    auto status = alarm->wait(15s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(redis.CommandInt({"LLEN", "alarmq"}), 2);
}

// Poison records at the head of both queues: each program passes them and
// goes on with the records behind them, at its first start.
TEST_F(ZephProgramTest, PoisonRecordsArePassedAtStart)
{
    AddAlarm(1, 101, 11, true, 10, 2, false);
    for (const MalformedRecord& m : MalformedRecords()) {
        redis.CommandInt({"RPUSH", "alarmq", m.text});
        redis.CommandInt({"RPUSH", "pgsinkq", m.text});
    }
    // A value that would clear an alarm raised by a malformed record, then
    // one that raises.
    Link(ValueRec(11, "1"));
    Link(ValueRec(11, "15"));
    auto sink = Start(PGSINK_QELO);
    auto alarm = Start(ALARM_QELO);
    EXPECT_TRUE(WaitValue("SELECT count(*) FROM alarm_log", "1", 30s));
    EXPECT_TRUE(WaitValue("SELECT count(*) FROM history", "2"));
    EXPECT_TRUE(WaitFor([&] { return redis.CommandInt({"LLEN", "alarmq"}) == 0; }, 10s));
    // Everything stored: no more rows to come from a record acted on.
    EXPECT_TRUE(WaitFor([&] { return redis.CommandInt({"LLEN", "pgsinkq"}) == 0; }, 10s));
    EXPECT_EQ(Value("SELECT count(*) FROM alarm_log"), "1") << "a malformed record was acted on";
    EXPECT_EQ(Value("SELECT count(*) FROM history"), "2") << "a malformed record was acted on";
    EXPECT_TRUE(alarm->alive());
    EXPECT_TRUE(sink->alive());
}

TEST_F(ZephProgramTest, PostgresRestartMidStreamLosesNothing)
{
    auto sink = Start(PGSINK_QELO);
    const int batches = 20, perBatch = 150;
    std::thread feeder([&] {
        RedisClient c(19741);
        for (int b = 0; b < batches; ++b) {
            for (int i = 0; i < perBatch; ++i)
                c.Command({"RPUSH", "pgsinkq", ValueRec(b, std::to_string(i)).dump()});
            std::this_thread::sleep_for(50ms);
        }
    });
    ASSERT_TRUE(WaitFor([&] { return Value("SELECT count(*) FROM history") != "0"; }, 10s));
    pg.stop();
    std::this_thread::sleep_for(700ms);
    pg.restart();
    feeder.join();
    WaitValue("SELECT count(DISTINCT (asset_detail_id, value_double)) FROM history",
              std::to_string(batches * perBatch), 30s);
    EXPECT_TRUE(sink->alive());
}

// The database goes away again and again under a steady feed, cleanly and
// by kill -9 of the postmaster or of the session serving the logger: after
// each, the queue drains within seconds and every record is stored once.
TEST_F(ZephProgramTest, RepeatedDatabaseFaultsUnderFeedDrainEachTime)
{
    // The server's test settings trade a crash's last commits for speed;
    // here a kill -9 must not undo what the logger saw committed.
    pg.exec("ALTER DATABASE zephdb SET synchronous_commit = on");
    auto sink = Start(PGSINK_QELO);
    std::atomic<bool> feeding{true};
    std::atomic<int> fed{0};
    std::thread feeder([&] {
        RedisClient c(19741);
        for (int i = 0; feeding; ++i) {
            c.Command({"RPUSH", "pgsinkq", ValueRec(70, std::to_string(i)).dump()});
            fed = i + 1;
            std::this_thread::sleep_for(i % 7 == 0 ? 9ms : 1ms);
        }
    });
    auto drained = [&] {
        RedisClient c(19741);
        return WaitFor([&] { return c.Command({"LLEN", "pgsinkq"}).integer < 20; }, 10s, 20ms);
    };
    std::mt19937 rnd(12345);
    const char* faults[] = {"restart", "postmaster kill -9", "session kill -9"};
    for (int round = 0; round < 30; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + rnd() % 900));
        const std::string fault = faults[round % 3];
        if (round % 3 == 0) {
            pg.restart();
        } else if (round % 3 == 1) {
            pg.kill9();
            // Orphaned sessions hold the shared memory until they notice.
            pg.restart();
        } else {
            // The server may still be recovering from the last kill: then
            // there is no session to kill this round.
            std::optional<std::string> pid;
            try {
                pid = pg.queryValue("SELECT pid FROM pg_stat_activity WHERE usename = 'qe user'");
            } catch (const std::exception&) {
            }
            if (pid)
                kill(std::stoi(*pid), SIGKILL);
        }
        ASSERT_TRUE(drained()) << "pgsinkq not drained after fault " << round << " (" << fault << ")";
    }
    feeding = false;
    feeder.join();
    const std::string n = std::to_string(fed.load());
    RedisClient c(19741);
    EXPECT_TRUE(WaitFor([&] { return c.Command({"LLEN", "pgsinkq"}).integer == 0; }, 10s));
    WaitValue("SELECT count(DISTINCT value_double) FROM history WHERE asset_detail_id=70", n, 15s);
    EXPECT_EQ(Value("SELECT count(*) FROM history WHERE asset_detail_id=70"), n);
    EXPECT_TRUE(sink->alive());
}

// The supervisor kills the logger at every regeneration, possibly while the
// database is away: the batch it holds must still reach history.
TEST_F(ZephProgramTest, KilledWhileDatabaseIsDownLosesNothing)
{
    const int records = 300;
    for (int i = 0; i < records; ++i)
        redis.CommandInt({"RPUSH", "pgsinkq", ValueRec(40, std::to_string(i)).dump()});
    pg.stop();
    auto sink = Start(PGSINK_QELO);
    std::this_thread::sleep_for(1500ms); // it has read the batch and waits for the database
    sink->kill9();
    pg.restart();
    sink = Start(PGSINK_QELO);
    WaitValue("SELECT count(DISTINCT value_double) FROM history WHERE asset_detail_id=40",
              std::to_string(records), 30s);
    EXPECT_TRUE(WaitFor([&] { return redis.CommandInt({"LLEN", "pgsinkq"}) == 0; }, 10s));
}

// With no alarm configured the engine quits for the supervisor to start it
// again, but it must not leave alarmq to grow meanwhile.
TEST_F(ZephProgramTest, WithoutAlarmsAlarmqDoesNotGrow)
{
    for (int i = 0; i < 12000; ++i)
        Alarmq(ValueRec(11, std::to_string(i)));
    auto alarm = Start(ALARM_QELO);
    EXPECT_TRUE(WaitFor([&] { return redis.CommandInt({"LLEN", "alarmq"}) == 0; }, 5s));
    auto status = alarm->wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
}

// A person who starts the logger by hand with the store or the database
// away sees on standard error what it cannot reach; it keeps retrying and
// stores once both are there.
TEST_F(ZephProgramTest, LoggerNamesWhatItCannotReachAtStart)
{
    const int refused = FreePort();
    auto settings = [&](int port) {
        json doc;
        doc["ConnectionStrings"]["PostgreConnection"] = "Host=localhost;Port=" + std::to_string(port) +
                                                        ";Database=zephdb;Username=qe user;Password=" + kPassword;
        mount->Write(doc.dump(2));
    };
    settings(refused);
    redis.stop();
    FifoReader fifo("/tmp/pgsink.fifo");
    auto sink = Start(PGSINK_QELO);
    const std::string storeLine = "pgsink-qelo: FATAL: Unable to connect to redis db! Will keep retrying... "
                                  "[127.0.0.1:19741]\n";
    const std::string dbLine = "pgsink-qelo: FATAL: Unable to connect to the PostgreSQL DB! Will keep retrying... "
                               "[127.0.0.1:" + std::to_string(refused) + ", settings /var/www/zeph.api/appsettings.json]\n";
    EXPECT_TRUE(WaitFor([&] { return sink->log().find(dbLine) != std::string::npos; }, 10s)) << sink->log();
    EXPECT_NE(sink->log().find(storeLine), std::string::npos) << sink->log();
    // Retrying the absent store is a burst: a line or two, not one per try.
    std::this_thread::sleep_for(3s);
    EXPECT_LE(Occurrences(fifo.Drain(), "Unable to connect to redis db at 127.0.0.1:19741"), 2u) << fifo.Drain();
    EXPECT_LE(Occurrences(sink->log(), "Connection error"), 1u) << sink->log();
    EXPECT_TRUE(sink->alive());

    // No settings at all: the file is named.
    mount->Write("{}");
    auto second = Start(PGSINK_QELO);
    EXPECT_TRUE(WaitFor([&] {
        return second->log().find("Will keep retrying... [settings /var/www/zeph.api/appsettings.json missing or "
                                  "unusable]\n") !=
               std::string::npos;
    }, 10s)) << second->log();
    second->stop();

    settings(pg.port());
    redis.restart();
    redis.CommandInt({"RPUSH", "pgsinkq", ValueRec(61, "1.5").dump()});
    WaitValue("SELECT count(*) FROM history WHERE asset_detail_id=61", "1", 20s);
    EXPECT_TRUE(fifo.WaitFor("Connected to redis db at 127.0.0.1:19741 again (", 5s)) << fifo.Drain();
}

// A store that stops answering (SIGSTOP) costs the logger a time-out per
// try, reported in its log; once the store answers again nothing is lost.
TEST_F(ZephProgramTest, SilentStoreIsATimeOutNotAFreeze)
{
    FifoReader fifo("/tmp/pgsink.fifo");
    auto sink = Start(PGSINK_QELO);
    for (int i = 0; i < 50; ++i)
        redis.CommandInt({"RPUSH", "pgsinkq", ValueRec(62, std::to_string(i)).dump()});
    WaitValue("SELECT count(*) FROM history WHERE asset_detail_id=62", "50");
    ASSERT_EQ(::kill(redis.pid(), SIGSTOP), 0);
    EXPECT_TRUE(fifo.WaitFor("FATAL: Failed LPOP!", 10s)) << fifo.Drain();
    ASSERT_EQ(::kill(redis.pid(), SIGCONT), 0);
    for (int i = 50; i < 100; ++i)
        redis.CommandInt({"RPUSH", "pgsinkq", ValueRec(62, std::to_string(i)).dump()});
    WaitValue("SELECT count(DISTINCT value_double) FROM history WHERE asset_detail_id=62", "100", 20s);
    EXPECT_TRUE(fifo.WaitFor("Reading pgsinkq again", 10s)) << fifo.Drain();
}

} // namespace
