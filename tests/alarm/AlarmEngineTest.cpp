#include "AlarmEngine.h"
#include "CLog.h"
#include "MalformedRecords.h"
#include "QueueFaults.h"
#include "SlowLink.h"
#include "ZephDbTest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using json = nlohmann::json;
using namespace qelotest;

namespace {

class AlarmEngineTest : public ZephDbTest {
protected:
    std::unique_ptr<AlarmEngine> Engine()
    {
        ZephDbParams p = params;
        auto e = std::make_unique<AlarmEngine>("127.0.0.1", redis.port(),
                                               [p] { return ConnectToPGDb(p); });
        e->m_nPushRetryPauseMs = 50;
        return e;
    }

    // sid, tid, pid, direction up, threshold, hysteresis, latch, status_id
    void AddAlarm(int sid, int tid, int pid, bool up, double t, double h, bool latch, int status = 1)
    {
        pg.exec("INSERT INTO alarm_settings (id,asset_detail_id,primary_asset_detail_id,direction,"
                "threshold,hysteresis,latch,status_id) VALUES (" +
                    std::to_string(sid) + "," + std::to_string(tid) + "," + std::to_string(pid) +
                    "," + (up ? "true" : "false") + "," + std::to_string(t) + "," +
                    std::to_string(h) + "," + (latch ? "true" : "false") + "," +
                    std::to_string(status) + ")",
                "zeph");
    }

    std::vector<json> List(const std::string& key)
    {
        std::vector<json> out;
        for (const std::string& s : redis.CommandArray({"LRANGE", key, "0", "-1"}))
            out.push_back(json::parse(s));
        return out;
    }

    void PushAlarmq(const json& rec) { redis.CommandInt({"RPUSH", "alarmq", rec.dump()}); }

    // An engine with alarm 1 (tag 101) on tag 11, rising at 10 with
    // hysteresis 2, logging to standard output.
    std::unique_ptr<AlarmEngine> OneAlarmEngine()
    {
        if (!m_pLog)
            m_pLog = new CLog; // lines go to standard output: no FIFO
        AddAlarm(1, 101, 11, true, 10, 2, false);
        auto e = Engine();
        EXPECT_TRUE(e->ReadAlarmConfig());
        return e;
    }
};

json ValueRec(int tid, const std::string& val)
{
    return json{{"tid", std::to_string(tid)}, {"tt", "1"}, {"tn", "t"}, {"val", val},
                {"fmt", "0"}, {"did", "d"}, {"ts", "2024/01/01 00:00:00.000"}};
}

TEST_F(AlarmEngineTest, SnapshotRebuildRestoresKeepsAndDrops)
{
    AddAlarm(1, 101, 11, true, 10, 2, false);
    AddAlarm(2, 102, 11, false, 5, 1, true);
    AddAlarm(3, 103, 12, true, 50, 0, false);
    AddAlarm(4, 104, 12, true, 50, 0, false, 2); // not enabled
    // Alarm 1 was active; alarm 2's old row is all NULLs; 99 was removed.
    pg.exec("INSERT INTO alarm_snapshot VALUES "
            "(1,101,11,true,false,'',NULL,'','2024-01-02 03:04:05.678',NULL),"
            "(2,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL),"
            "(99,199,19,true,true,'x','2024-01-01','c','2024-01-01','2024-01-01')",
            "zeph");

    auto e = Engine();
    ASSERT_TRUE(e->ReadAlarmConfig());
    EXPECT_EQ(e->AlarmCount(), 3u);
    ASSERT_NE(e->FindChain(11), nullptr);
    EXPECT_EQ(e->FindChain(11)->m_pNextAlarmTag, e->FindBySettingsId(2));

    AlarmTag* a1 = e->FindBySettingsId(1);
    EXPECT_TRUE(a1->m_bAlarmStatus);
    EXPECT_EQ(a1->m_strCreateTime, "2024/01/02 03:04:05.678");
    EXPECT_FALSE(e->FindBySettingsId(2)->m_bAlarmStatus);

    auto rows = pg.query("SELECT alarm_setting_id,asset_detail_id,primary_asset_detail_id,"
                         "alarm_status,ack_status,ack_user,ack_time::text,create_time::text "
                         "FROM alarm_snapshot ORDER BY alarm_setting_id",
                         "zeph");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(*rows[0][0], "1");
    EXPECT_EQ(*rows[0][3], "t");
    EXPECT_EQ(*rows[0][7], "2024-01-02 03:04:05.678");
    EXPECT_EQ(*rows[1][0], "2");
    EXPECT_EQ(*rows[1][1], "102"); // NULL ids take the configured ones
    EXPECT_EQ(*rows[1][3], "f");
    EXPECT_EQ(*rows[1][6], "1970-01-01 00:00:00");
    EXPECT_EQ(*rows[2][0], "3"); // default row
    EXPECT_EQ(*rows[2][2], "12");
    EXPECT_EQ(*rows[2][4], "f");
    EXPECT_EQ(*rows[2][5], "");
}

// An update the history logger commits while the engine starts must be
// neither overwritten nor missed.
TEST_F(AlarmEngineTest, SnapshotRebuildWaitsForConcurrentUpdate)
{
    AddAlarm(1, 101, 11, true, 10, 2, false);
    pg.exec("INSERT INTO alarm_snapshot VALUES (1,101,11,false,false,'','1970-01-01','',"
            "'1970-01-01','1970-01-01')",
            "zeph");
    PGconn* other = ConnectToPGDb(params);
    ASSERT_NE(other, nullptr);
    PQclear(PQexec(other, "BEGIN"));
    PGresult* r = PQexec(other, "UPDATE alarm_snapshot SET alarm_status=true,"
                                "create_time='2024-05-06 07:08:09' WHERE alarm_setting_id=1");
    ASSERT_EQ(PQresultStatus(r), PGRES_COMMAND_OK);
    PQclear(r);

    auto e = Engine();
    std::atomic<bool> done{false};
    std::thread t([&] {
        e->ReadAlarmConfig();
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_FALSE(done.load()) << "the rebuild did not wait for the open update";
    PQclear(PQexec(other, "COMMIT"));
    t.join();
    PQfinish(other);

    EXPECT_TRUE(e->FindBySettingsId(1)->m_bAlarmStatus);
    EXPECT_EQ(Value("SELECT alarm_status FROM alarm_snapshot WHERE alarm_setting_id=1"), "t");
    EXPECT_EQ(Value("SELECT create_time::text FROM alarm_snapshot WHERE alarm_setting_id=1"),
              "2024-05-06 07:08:09");
}

TEST_F(AlarmEngineTest, RecordsGoToTheRightLists)
{
    AddAlarm(1, 101, 11, true, 10, 2, false);
    AddAlarm(2, 102, 11, true, 5, 1, false);
    auto e = Engine();
    ASSERT_TRUE(e->ReadAlarmConfig());

    PushAlarmq(ValueRec(11, "12"));                      // both alarms rise
    PushAlarmq(ValueRec(99, "12"));                      // no alarm on tag 99
    redis.CommandInt({"RPUSH", "alarmq", "not json"});   // skipped
    PushAlarmq(json{{"tid", "11"}, {"tt", "1"}, {"ts", "x"}}); // no "val": skipped
    PushAlarmq(json{{"sid", "1"}, {"tt", "7"}});         // unknown kind
    PushAlarmq(json{{"sid", "42"}, {"tt", "4"}, {"user", "u"}, {"comment", "c"}}); // unknown sid
    PushAlarmq(json{{"sid", "1"}, {"tt", "4"}, {"user", "op"}, {"comment", "it's ok"}});
    PushAlarmq(json{{"sid", "2"}, {"tt", "5"}, {"cid", "c-1"}});
    ASSERT_TRUE(e->PopProcessPush());
    EXPECT_EQ(redis.CommandInt({"LLEN", "alarmq"}), 0);

    std::vector<json> thedata = List("thedata");
    std::vector<json> pgsinkq = List("pgsinkq");
    ASSERT_EQ(thedata.size(), 4u);
    ASSERT_EQ(pgsinkq.size(), 3u); // the state reply goes to thedata only
    EXPECT_EQ(thedata[0]["tt"], "2");
    EXPECT_EQ(thedata[0]["sid"], "1");
    EXPECT_EQ(thedata[1]["sid"], "2");
    EXPECT_EQ(thedata[2]["tt"], "4");
    EXPECT_EQ(thedata[2]["comment"], "it's ok");
    EXPECT_EQ(thedata[3]["tt"], "5");
    EXPECT_EQ(thedata[3]["cid"], "c-1");
    EXPECT_EQ(thedata[3]["val"], "1");
    for (size_t i = 0; i < pgsinkq.size(); ++i)
        EXPECT_EQ(pgsinkq[i], thedata[i]);
}

TEST_F(AlarmEngineTest, PushRetriesUntilTheStoreIsBack)
{
    AddAlarm(1, 101, 11, true, 10, 2, false);
    auto e = Engine();
    ASSERT_TRUE(e->ReadAlarmConfig());
    std::string out;
    bool toPgsinkq = true, toThedata = true;
    ASSERT_TRUE(e->ProcessAlarm(ValueRec(11, "20"), out, toPgsinkq, toThedata));
    redis.stop();
    EXPECT_FALSE(e->Push(out, toPgsinkq, toThedata));
    EXPECT_EQ(e->m_pZephRedis, nullptr);
    redis.restart();
    EXPECT_TRUE(e->Push(out, toPgsinkq, toThedata));
    EXPECT_EQ(redis.CommandInt({"LLEN", "pgsinkq"}), 1);
}

// A refused push (an error reply, as a restarting store answers "LOADING")
// stored nothing and must be repeated, not counted as done.
TEST_F(AlarmEngineTest, RefusedPushIsRepeated)
{
    AddAlarm(1, 101, 11, true, 10, 2, false);
    auto e = Engine();
    ASSERT_TRUE(e->ReadAlarmConfig());
    std::string out;
    bool toPgsinkq = true, toThedata = true;
    ASSERT_TRUE(e->ProcessAlarm(ValueRec(11, "20"), out, toPgsinkq, toThedata));
    redis.Command({"SET", "pgsinkq", "not a list"});
    EXPECT_FALSE(e->Push(out, toPgsinkq, toThedata));
    redis.Command({"DEL", "pgsinkq"});
    EXPECT_TRUE(e->Push(out, toPgsinkq, toThedata));
    EXPECT_EQ(redis.CommandInt({"LLEN", "pgsinkq"}), 1);
}

// A store that serves reads but refuses writes (an ACL): the pushes are
// retried until it takes them, and the refusal is reported once per burst,
// not once per retry.
TEST_F(AlarmEngineTest, RefusedWritesAreRetriedAndReportedOnce)
{
    auto e = OneAlarmEngine();
    e->m_nPushRetryPauseMs = 20;
    PushAlarmq(ValueRec(11, "20"));
    const long long refused = ErrorReplies(redis);
    redis.Command({"ACL", "SETUSER", "default", "-rpush"});
    testing::internal::CaptureStdout();
    std::thread cycle([&] { e->PopProcessPush(); });
    // The record's two pushes refused at the first attempt and four retries.
    const bool retried = WaitFor([&] { return ErrorReplies(redis) - refused >= 10; }, 10s);
    redis.Command({"ACL", "SETUSER", "default", "+rpush"});
    cycle.join();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(retried) << "the refused pushes were not sent again";
    EXPECT_EQ(redis.CommandInt({"LLEN", "pgsinkq"}), 1);
    EXPECT_EQ(redis.CommandInt({"LLEN", "alarmq"}), 0);
    EXPECT_EQ(Occurrences(log, "Failed to Push alarm!"), 1u) << log;
    // The store's own refusal of an RPUSH inside the push script.
    EXPECT_NE(log.find("RPUSH of alarm records failed: ERR The user executing the script can't run this command"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Pushing alarms again ("), std::string::npos) << log;
}

// The store carries out the engine's push but answers after the engine's
// time-out (a stall of 2.5 s): what it took is found out, not pushed again;
// each list gets every alarm record once, in the order of alarmq.
TEST_F(AlarmEngineTest, PushAnsweredAfterTheTimeOutIsStoredOnce)
{
    if (!m_pLog)
        m_pLog = new CLog;
    AddAlarm(1, 101, 11, true, 10, 2, false);
    SlowLink link(redis.port());
    ZephDbParams p = params;
    AlarmEngine e("127.0.0.1", link.port(), [p] { return ConnectToPGDb(p); });
    ASSERT_TRUE(e.ReadAlarmConfig());
    e.m_nPushRetryPauseMs = 20;
    const int n = 400;
    for (int i = 0; i < n; ++i)
        PushAlarmq(ValueRec(11, i % 2 == 0 ? "20" : "1")); // raises, clears, raises ...
    // The first request that pushes is answered late; the engine reads
    // alarmq on a connection of its own.
    link.Delay("RPUSH", 2500, 1);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 5 && redis.CommandInt({"LLEN", "alarmq"}) > 0; ++i)
        e.PopProcessPush();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(link.Delayed(), 1);
    EXPECT_NE(log.find("FATAL: Failed to Push alarm!"), std::string::npos) << log;
    EXPECT_EQ(redis.CommandInt({"LLEN", "alarmq"}), 0);
    for (const char* key : {"thedata", "pgsinkq"}) {
        const std::vector<json> got = List(key);
        EXPECT_EQ(got.size(), static_cast<size_t>(n)) << key;
        size_t inOrder = 0;
        while (inOrder < got.size() && got[inOrder].value("val", "?") == (inOrder % 2 == 0 ? "1" : "0"))
            ++inOrder;
        EXPECT_EQ(inOrder, static_cast<size_t>(n)) << key << ": raise and clear alternate from the first";
    }
}

// One list refuses the alarm records (a key of another type, an access rule
// on one key) while the other takes them: the refused pushes are sent again
// until the list takes them, and the other list gets each record once, in
// order.
TEST_F(AlarmEngineTest, OneRefusingListDuplicatesNothing)
{
    auto e = OneAlarmEngine();
    e->m_nPushRetryPauseMs = 50;
    for (const ListRefusal& c : ListRefusals()) {
        SCOPED_TRACE(c.name);
        const std::string other = c.list == "pgsinkq" ? "thedata" : "pgsinkq";
        PushAlarmq(ValueRec(11, "20")); // raises
        PushAlarmq(ValueRec(11, "1"));  // clears
        const long long refused = ErrorReplies(redis);
        redis.Command(c.fault);
        std::thread cycle([&] { e->PopProcessPush(); });
        // The two pushes to the refusing list refused at the first attempt
        // and again at a retry.
        const bool retried = WaitFor([&] { return ErrorReplies(redis) - refused >= 4; }, 10s);
        const std::vector<json> taken = List(other);
        const long long queued = redis.CommandInt({"LLEN", "alarmq"});
        // Mended and joined before any check can end the test: a running
        // thread must never be destroyed.
        redis.Command(c.mend);
        cycle.join();
        EXPECT_TRUE(retried) << "the refused pushes were not sent again";
        ASSERT_EQ(taken.size(), 2u) << other << " while " << c.list << " refuses";
        EXPECT_EQ(taken[0]["val"], "1");
        EXPECT_EQ(taken[1]["val"], "0");
        EXPECT_EQ(queued, 2) << "batch trimmed before it was stored";
        EXPECT_EQ(List(c.list), taken);
        EXPECT_EQ(List(other), taken);
        EXPECT_EQ(redis.CommandInt({"LLEN", "alarmq"}), 0);
        redis.Command({"DEL", "thedata", "pgsinkq"});
    }
}

// alarmq is read, evaluated and pushed, and only then trimmed: while pushes
// fail the batch stays queued, and records arriving meanwhile are not cut.
TEST_F(AlarmEngineTest, BatchStaysQueuedUntilItsOutputIsPushed)
{
    AddAlarm(1, 101, 11, true, 10, 2, false);
    auto e = Engine();
    ASSERT_TRUE(e->ReadAlarmConfig());
    e->m_nPushRetryPauseMs = 20;
    PushAlarmq(ValueRec(11, "20")); // raises
    PushAlarmq(ValueRec(11, "1"));  // clears
    redis.Command({"SET", "pgsinkq", "not a list"});
    std::thread cycle([&] { e->PopProcessPush(); });
    ASSERT_TRUE(WaitFor([&] { return redis.CommandInt({"LLEN", "alarmq"}) == 2; }, 5s));
    std::this_thread::sleep_for(100ms); // the engine is retrying its push
    EXPECT_EQ(redis.CommandInt({"LLEN", "alarmq"}), 2) << "the batch must stay queued";
    PushAlarmq(ValueRec(11, "30")); // arrives meanwhile: raises again
    redis.Command({"DEL", "pgsinkq"});
    cycle.join();
    // The pushes went through on a new connection whose head still holds the
    // batch: exactly the batch is trimmed, the late record stays for the next cycle.
    EXPECT_EQ(redis.CommandInt({"LLEN", "alarmq"}), 1);
    for (int i = 0; i < 3 && redis.CommandInt({"LLEN", "alarmq"}) > 0; ++i)
        e->PopProcessPush();
    EXPECT_EQ(redis.CommandInt({"LLEN", "alarmq"}), 0);
    std::string states;
    for (const std::string& r : redis.CommandArray({"LRANGE", "pgsinkq", "0", "-1"}))
        states += json::parse(r).value("val", "?");
    // Raise, clear, raise: nothing lost, nothing evaluated twice.
    EXPECT_EQ(states, "101");
}

// A refused trim holds the batch; the engine's pause then follows the hold's
// growing pace instead of staying at 10 ms, and is back to 10 ms once the
// batch is trimmed.
TEST_F(AlarmEngineTest, HeldBatchSlowsTheCycle)
{
    auto e = OneAlarmEngine();
    PushAlarmq(ValueRec(11, "20"));
    ExpectHeldBatchSlowsTheCycle(redis, [&] { return e->PopProcessPush(); },
                                 [&] { return e->PauseMs(); });
    EXPECT_EQ(redis.CommandInt({"LLEN", "alarmq"}), 0);
    EXPECT_EQ(redis.CommandInt({"LLEN", "pgsinkq"}), 1);
}

TEST_F(AlarmEngineTest, WithoutAlarmsTheQueueIsDrained)
{
    auto e = Engine();
    ASSERT_TRUE(e->ReadAlarmConfig());
    ASSERT_EQ(e->AlarmCount(), 0u);
    for (int i = 0; i < 7000; ++i)
        PushAlarmq(ValueRec(11, std::to_string(i)));
    e->DiscardWhileUnconfigured(100);
    EXPECT_EQ(redis.CommandInt({"LLEN", "alarmq"}), 0);
}

// The web application may keep the snapshot's times as text: the columns are
// read as they are and copied back unchanged; the engine keeps its own form.
TEST_F(AlarmEngineTest, SnapshotRebuildReadsTextTimeColumns)
{
    pg.exec("ALTER TABLE alarm_snapshot ALTER COLUMN ack_time TYPE text, "
            "ALTER COLUMN create_time TYPE text, ALTER COLUMN reset_time TYPE text",
            "zeph");
    AddAlarm(1, 101, 11, true, 10, 2, false);
    AddAlarm(2, 102, 12, true, 10, 2, false);
    pg.exec("INSERT INTO alarm_snapshot VALUES (1,101,11,true,true,'op','2024/01/02 03:04:06.000',"
            "'seen','2024/01/02 03:04:05.678','1970/01/01 00:00:00.000')",
            "zeph");
    auto e = Engine();
    ASSERT_TRUE(e->ReadAlarmConfig());
    AlarmTag* a = e->FindBySettingsId(1);
    EXPECT_TRUE(a->m_bAlarmStatus);
    EXPECT_TRUE(a->m_bAckStatus);
    EXPECT_EQ(a->m_strCreateTime, "2024/01/02 03:04:05.678");
    EXPECT_EQ(Value("SELECT count(*) FROM alarm_snapshot"), "2");
    EXPECT_EQ(Value("SELECT create_time||'|'||ack_user FROM alarm_snapshot WHERE alarm_setting_id=1"),
              "2024/01/02 03:04:05.678|op");
}

// A settings query that fails is not "no alarms": the start fails and
// alarmq, with its acknowledgements and requests, stays queued.
TEST_F(AlarmEngineTest, FailedSettingsQueryFailsTheStartAndKeepsAlarmq)
{
    AddAlarm(1, 101, 11, true, 10, 2, false);
    pg.exec("ALTER TABLE alarm_settings RENAME COLUMN threshold TO threshold_old", "zeph");
    PushAlarmq(json{{"sid", "1"}, {"tt", "4"}, {"user", "op"}, {"comment", "c"}});
    auto e = Engine();
    EXPECT_FALSE(e->ReadAlarmConfig());
    EXPECT_EQ(e->AlarmCount(), 0u);
    EXPECT_EQ(redis.CommandInt({"LLEN", "alarmq"}), 1);
}

// Records the engine cannot handle are logged once, cut short, and passed;
// the records after them are evaluated and the batch is trimmed.
TEST_F(AlarmEngineTest, MalformedRecordsArePassedNeverFatal)
{
    if (!m_pLog)
        m_pLog = new CLog; // lines go to standard output: no FIFO
    AddAlarm(1, 101, 11, true, 10, 2, false);
    auto e = Engine();
    ASSERT_TRUE(e->ReadAlarmConfig());
    for (const MalformedRecord& m : MalformedRecords())
        redis.CommandInt({"RPUSH", "alarmq", m.text});
    // A value that would clear an alarm raised by a malformed record, then
    // one that raises.
    PushAlarmq(ValueRec(11, "1"));
    PushAlarmq(ValueRec(11, "20"));
    testing::internal::CaptureStdout();
    EXPECT_TRUE(e->PopProcessPush());
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(redis.CommandInt({"LLEN", "alarmq"}), 0);
    std::vector<json> out = List("pgsinkq");
    ASSERT_EQ(out.size(), 1u) << "a malformed record was acted on";
    EXPECT_EQ(out[0]["tt"], "2");
    EXPECT_EQ(out[0]["val"], "1");
    EXPECT_LT(log.size(), 100000u) << "records must be cut short in the log";
    EXPECT_NE(log.find("Skipped a record"), std::string::npos) << log.substr(0, 2000);
    // A record holding a NUL byte is shown whole, the NUL written out.
    EXPECT_NE(log.find("\"2024/01/01 00:00:00.000\"}\\0tail]"), std::string::npos) << log.substr(0, 2000);
}

TEST_F(AlarmEngineTest, UnreachableDatabaseFailsTheStart)
{
    ZephDbParams p = params;
    pg.stop();
    AlarmEngine e("127.0.0.1", redis.port(), [p] { return ConnectToPGDb(p); });
    EXPECT_FALSE(e.ReadAlarmConfig());
}

} // namespace
