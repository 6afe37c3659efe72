#include "CLog.h"
#include "HistoryLogger.h"
#include "MalformedRecords.h"
#include "QueueFaults.h"
#include "ZephDbTest.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <thread>

using json = nlohmann::json;
using namespace qelotest;

namespace {

const char* kTs = "2024/01/02 03:04:05.678";

json ValueRec(int tid, const std::string& val, const std::string& ts = kTs)
{
    return json{{"tid", std::to_string(tid)}, {"tt", "1"}, {"tn", "t"}, {"val", val},
                {"fmt", "0"}, {"did", "d"}, {"ts", ts}};
}

json StatusRec(int sid, const std::string& val, const std::string& ts)
{
    return json{{"tid", "1"}, {"pid", "2"}, {"sid", std::to_string(sid)}, {"tt", "2"},
                {"val", val}, {"ts", ts}};
}

json AckRec(int sid, const std::string& user, const std::string& comment, const std::string& at)
{
    return json{{"sid", std::to_string(sid)}, {"tt", "4"}, {"ack", "1"}, {"user", user},
                {"val", "1"}, {"comment", comment}, {"ack_time", at}};
}

class HistoryLoggerTest : public ZephDbTest {
protected:
    void SetUp() override
    {
        ZephDbTest::SetUp();
        ZephDbParams p = params;
        logger = std::make_unique<HistoryLogger>("127.0.0.1", redis.port(),
                                                 [p] { return ConnectToPGDb(p); });
        logger->m_nRetryPauseMs = 50;
    }

    void Push(const json& rec) { redis.CommandInt({"RPUSH", "pgsinkq", rec.dump()}); }
    void PushRaw(const std::string& s) { redis.CommandInt({"RPUSH", "pgsinkq", s}); }
    long long Count(const std::string& table)
    {
        return std::stoll(*pg.queryValue("SELECT count(*) FROM " + table, "zeph"));
    }
    std::unique_ptr<HistoryLogger> logger;
};

// Elements the logger cannot store are logged, cut short, and passed; the
// good records of the batch are stored and the batch is trimmed.
TEST_F(HistoryLoggerTest, MalformedRecordsArePassedNeverFatal)
{
    if (!m_pLog)
        m_pLog = new CLog; // lines go to standard output: no FIFO
    for (const MalformedRecord& m : MalformedRecords())
        PushRaw(m.text);
    Push(ValueRec(10, "1.5"));
    testing::internal::CaptureStdout();
    EXPECT_TRUE(logger->PopPush());
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(redis.CommandInt({"LLEN", "pgsinkq"}), 0);
    EXPECT_EQ(Count("history"), 1);
    EXPECT_LT(log.size(), 200000u) << "elements must be cut short in the log";
    EXPECT_NE(log.find("FATAL: Failed to parse json data ["), std::string::npos) << log.substr(0, 2000);
    // A record holding a NUL byte is shown whole, the NUL written out.
    EXPECT_NE(log.find("\"2024/01/01 00:00:00.000\"}\\0tail]"), std::string::npos) << log.substr(0, 2000);
}

TEST_F(HistoryLoggerTest, BatchOfValuesAndAlarmRecords)
{
    pg.exec("INSERT INTO alarm_snapshot VALUES (5,105,15,false,false,'','1970-01-01','',"
            "'1970-01-01','2023-01-01'),(6,106,16,true,true,'u','2023-01-01','c','2023-01-01',"
            "'1970-01-01')",
            "zeph");
    Push(ValueRec(10, "1.5"));
    Push(ValueRec(11, "-2"));
    Push(ValueRec(12, "3e2"));
    Push(StatusRec(5, "1", "2024/01/02 10:00:00.000"));
    Push(AckRec(5, "o'neil", "it's fine \\ really", "2024/01/02 10:05:00.000"));
    Push(StatusRec(6, "0", "2024/01/02 11:00:00.000"));
    Push(json{{"sid", "5"}, {"tt", "5"}, {"cid", "c"}}); // state reply: not stored
    Push(json{{"tid", "10"}, {"val", "1"}});             // no kind: not stored
    ASSERT_TRUE(logger->PopPush());

    EXPECT_EQ(Count("history"), 3);
    EXPECT_EQ(Value("SELECT string_agg(asset_detail_id||':'||value_double, ',' ORDER BY id) FROM history"),
              "10:1.5,11:-2,12:300");
    EXPECT_EQ(Value("SELECT gateway_time::text FROM history WHERE asset_detail_id=10"),
              "2024-01-02 03:04:05.678");
    EXPECT_EQ(Value("SELECT count(*) FROM history WHERE tag_name='' AND create_time IS NOT NULL"), "3");
    EXPECT_EQ(Count("alarm_log"), 3);
    EXPECT_EQ(Value("SELECT ack_comments FROM alarm_log WHERE ack"), "it's fine \\ really");

    auto row = pg.query("SELECT alarm_status,ack_status,ack_user,ack_comments,ack_time::text,"
                        "create_time::text,reset_time::text FROM alarm_snapshot WHERE "
                        "alarm_setting_id=5",
                        "zeph");
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(*row[0][0], "t");
    EXPECT_EQ(*row[0][1], "t");
    EXPECT_EQ(*row[0][2], "o'neil");
    EXPECT_EQ(*row[0][3], "it's fine \\ really");
    EXPECT_EQ(*row[0][4], "2024-01-02 10:05:00");
    EXPECT_EQ(*row[0][5], "2024-01-02 10:00:00");
    EXPECT_EQ(*row[0][6], "1970-01-01 00:00:00");

    row = pg.query("SELECT alarm_status,ack_status,ack_user,create_time::text,reset_time::text "
                   "FROM alarm_snapshot WHERE alarm_setting_id=6",
                   "zeph");
    EXPECT_EQ(*row[0][0], "f");
    EXPECT_EQ(*row[0][1], "f");
    EXPECT_EQ(*row[0][2], "");
    EXPECT_EQ(*row[0][3], "1970-01-01 00:00:00");
    EXPECT_EQ(*row[0][4], "2024-01-02 11:00:00");
}

TEST_F(HistoryLoggerTest, BadValuesAreSkippedAndTheRestStored)
{
    Push(ValueRec(1, "1"));
    Push(ValueRec(2, "abc"));
    Push(ValueRec(3, "nan"));
    Push(ValueRec(4, "1'"));
    Push(ValueRec(5, "1),(6,7,'','2024/01/01 00:00:00','2024/01/01 00:00:00');DELETE FROM history;--"));
    Push(ValueRec(6, "1", "2024/01/01'); DROP TABLE history;--"));
    Push(json{{"tid", "7 OR 1=1"}, {"tt", "1"}, {"val", "1"}, {"ts", kTs}});
    PushRaw("{not json");
    Push(AckRec(9, "x", "'); DELETE FROM history;--", kTs)); // a text: stored as it is
    Push(ValueRec(8, "2"));
    ASSERT_TRUE(logger->PopPush());
    EXPECT_EQ(Value("SELECT string_agg(asset_detail_id::text, ',' ORDER BY id) FROM history"), "1,8");
    EXPECT_EQ(Value("SELECT ack_comments FROM alarm_log"), "'); DELETE FROM history;--");
}

// Records that pass the checks but that the database still refuses are set
// aside one by one; everything else of the batch is stored, and the next
// batch is not held up by an aborted transaction.
TEST_F(HistoryLoggerTest, RefusedRecordsAreSetAsideNotTheBatch)
{
    for (int i = 0; i < 40; ++i) {
        if (i == 7)
            Push(ValueRec(1000, "1", "2024/02/30 10:00:00.000")); // no such day
        if (i == 31)
            Push(StatusRec(9, "1", "2024/04/31 10:00:00.000"));
        Push(ValueRec(i, std::to_string(i)));
    }
    ASSERT_TRUE(logger->PopPush());
    EXPECT_EQ(Count("history"), 40);
    EXPECT_EQ(Value("SELECT count(*) FROM history WHERE asset_detail_id=1000"), "0");
    EXPECT_EQ(logger->m_nSetAside, 2u);

    Push(ValueRec(500, "5"));
    ASSERT_TRUE(logger->PopPush());
    EXPECT_EQ(Count("history"), 41);
}

// A failure that is not the records' fault (here: the table is missing) is
// retried until it is stored; nothing is set aside.
TEST_F(HistoryLoggerTest, BatchIsRetriedUntilStored)
{
    pg.exec("ALTER TABLE history RENAME TO history_away", "zeph");
    for (int i = 0; i < 10; ++i)
        Push(ValueRec(i, "1"));
    std::thread fix([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        pg.exec("ALTER TABLE history_away RENAME TO history", "zeph");
    });
    EXPECT_TRUE(logger->PopPush());
    fix.join();
    EXPECT_EQ(Count("history"), 10);
    EXPECT_EQ(logger->m_nSetAside, 0u);
}

// A database that is away, then refuses (no privilege), is retried until
// it stores, and each such burst is reported once, not once per retry.
TEST_F(HistoryLoggerTest, DatabaseAwayOrRefusingIsOneReportPerBurst)
{
    if (!m_pLog)
        m_pLog = new CLog; // lines go to standard output: no FIFO
    struct Case {
        const char* what;
        std::function<void()> fault, mend;
    };
    const Case cases[] = {
        {"database away", [&] { pg.stop(); }, [&] { pg.restart(); }},
        {"inserts refused", [&] { pg.exec("ALTER TABLE history RENAME TO history_away", "zeph"); },
         [&] { pg.exec("ALTER TABLE history_away RENAME TO history", "zeph"); }},
    };
    int tid = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const long long before = Count("history");
        for (int i = 0; i < 5; ++i)
            Push(ValueRec(tid + i, "1"));
        tid += 10;
        c.fault();
        testing::internal::CaptureStdout();
        bool popped = false;
        // The servers are mended from this thread: they die with the thread
        // that started them.
        std::thread cycle([&] { popped = logger->PopPush(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // about 30 retries
        c.mend();
        cycle.join();
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(popped);
        EXPECT_EQ(Count("history"), before + 5);
        EXPECT_EQ(logger->m_nSetAside, 0u);
        EXPECT_EQ(Occurrences(log, "Failed to Push data to PostgreSQL DB!"), 1u) << log;
        EXPECT_LE(Occurrences(log, "Error Msg:") + Occurrences(log, "Connection to database failed"), 1u) << log;
        EXPECT_NE(log.find("answers again ("), std::string::npos) << log;
    }
}

TEST_F(HistoryLoggerTest, PostgresRestartMidStreamLosesNothing)
{
    const int batches = 30, perBatch = 100;
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        for (int b = 0; b < batches && !stop; ++b) {
            for (int i = 0; i < perBatch; ++i)
                Push(ValueRec(b, std::to_string(i)));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::thread runner([&] {
        while (!stop) {
            logger->PopPush();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    ASSERT_TRUE(WaitFor([&] { return Count("history") > 0; }, 10s));
    pg.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    pg.restart();
    feeder.join();
    bool all = WaitFor([&] {
        return Value("SELECT count(DISTINCT (asset_detail_id, value_double)) FROM history") ==
               std::to_string(batches * perBatch);
    }, 30s);
    stop = true;
    runner.join();
    EXPECT_TRUE(all);
    EXPECT_EQ(redis.CommandInt({"LLEN", "pgsinkq"}), 0);
}

// A refused trim holds the batch; the logger's pause then follows the hold's
// growing pace instead of staying at 10 ms, and the batch is stored once.
TEST_F(HistoryLoggerTest, HeldBatchSlowsTheCycle)
{
    if (!m_pLog)
        m_pLog = new CLog; // lines go to standard output: no FIFO
    Push(ValueRec(1, "1"));
    ExpectHeldBatchSlowsTheCycle(redis, [&] { return logger->PopPush(); },
                                 [&] { return logger->PauseMs(); });
    EXPECT_EQ(redis.CommandInt({"LLEN", "pgsinkq"}), 0);
    EXPECT_EQ(Count("history"), 1);
}

TEST_F(HistoryLoggerTest, StoreRestartIsSurvived)
{
    redis.stop();
    EXPECT_FALSE(logger->PopPush());
    redis.restart();
    Push(ValueRec(1, "1"));
    ASSERT_TRUE(logger->PopPush());
    EXPECT_EQ(Count("history"), 1);
}

// The settings file's password reaches the server as written.
TEST_F(HistoryLoggerTest, PasswordWithBlankAndQuoteFromSettingsFile)
{
    // '=' and ';' cannot be written in the settings format; the rest can.
    const std::string password = "pa ss'wo\"rd\\ x";
    pg.setPassword("qe user", password);
    pg.exec("GRANT ALL ON ALL TABLES IN SCHEMA public TO \"qe user\"", "zeph");
    pg.exec("GRANT ALL ON ALL SEQUENCES IN SCHEMA public TO \"qe user\"", "zeph");
    pg.requirePasswordOverTcp(true);
    TempDir dir("qelo-settings");
    auto settings = [&](const std::string& pw) {
        json doc;
        doc["ConnectionStrings"]["PostgreConnection"] =
            "Host=localhost;Port=" + std::to_string(pg.port()) +
            ";Database=zeph;Username=qe user;Password=" + pw;
        return dir.write("appsettings.json", doc.dump());
    };
    std::string path = settings(password);
    PGconn* conn = ConnectToPGDb(path.c_str());
    ASSERT_NE(conn, nullptr);
    PQfinish(conn);
    EXPECT_EQ(ConnectToPGDb(settings("wrong").c_str()), nullptr);
    path = settings(password);

    HistoryLogger viaFile("127.0.0.1", redis.port(), [path] { return ConnectToPGDb(path.c_str()); });
    Push(ValueRec(1, "1"));
    ASSERT_TRUE(viaFile.PopPush());
    EXPECT_EQ(Count("history"), 1);
}

} // namespace
