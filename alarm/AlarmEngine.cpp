#include "AlarmEngine.h"

#include "CHiredis.h"
#include "CLog.h"
#include "Utils.h"
#include "ZephRecord.h"

#include <cstdlib>
#include <hiredis/hiredis.h>
#include <unistd.h>

using json = nlohmann::json;

namespace {

constexpr int kPopCount = 5000;
constexpr const char* kNoTime = "1970/01/01 00:00:00.000";

// Results are cleared on every path.
struct PgResult {
    PGresult* r;
    explicit PgResult(PGresult* p) : r(p) {}
    ~PgResult()
    {
        if (r)
            PQclear(r);
    }
    PgResult(const PgResult&) = delete;
    PgResult& operator=(const PgResult&) = delete;
    ExecStatusType Status() const { return r ? PQresultStatus(r) : PGRES_FATAL_ERROR; }
};

// A column's text, or fallback when it is NULL.
const char* Column(PGresult* r, int row, int col, const char* fallback)
{
    return PQgetisnull(r, row, col) ? fallback : PQgetvalue(r, row, col);
}

bool Exec(PGconn* conn, const char* sql, ExecStatusType want)
{
    PgResult r(PQexec(conn, sql));
    if (r.Status() == want)
        return true;
    ZephLog(std::string("FATAL: Query [") + sql + "] failed.");
    ZephLog(std::string("Error Msg: [") + PQerrorMessage(conn) + "]");
    return false;
}

} // namespace

AlarmEngine::AlarmEngine(std::string redisHost, int redisPort, DbConnector connectDb)
    : m_strRedisHost(std::move(redisHost)), m_nRedisPort(redisPort),
      m_fnConnectDb(std::move(connectDb))
{
    if (!m_fnConnectDb)
        m_fnConnectDb = [] { return ConnectToPGDb(); };
}

AlarmEngine::~AlarmEngine()
{
    DropRedis();
}

AlarmTag* AlarmEngine::FindBySettingsId(int sid) const
{
    auto it = m_mapAlarmSettingsIdToAlarmTag.find(sid);
    return it == m_mapAlarmSettingsIdToAlarmTag.end() ? nullptr : it->second;
}

AlarmTag* AlarmEngine::FindChain(int primaryId) const
{
    auto it = m_mapPrimaryIdToAlarmTag.find(primaryId);
    return it == m_mapPrimaryIdToAlarmTag.end() ? nullptr : it->second;
}

bool AlarmEngine::ReadAlarmConfig()
{
    PGconn* conn = m_fnConnectDb();
    if (conn == nullptr)
        return false;
    LoadAlarms(conn);
    RebuildSnapshot(conn);
    PQfinish(conn);
    return true;
}

void AlarmEngine::LoadAlarms(PGconn* conn)
{
    PgResult r(PQexec(conn, "SELECT asset_detail_id,direction,threshold,hysteresis,latch,"
                            "primary_asset_detail_id,id FROM alarm_settings WHERE status_id = 1;"));
    if (r.Status() != PGRES_TUPLES_OK) {
        ZephLog(std::string("FATAL: alarm_settings query failed: ") + PQerrorMessage(conn));
        return;
    }
    const int rows = PQntuples(r.r);
    for (int i = 0; i < rows; ++i) {
        auto alarm = std::make_unique<AlarmTag>();
        alarm->Init(Column(r.r, i, 0, ""), Column(r.r, i, 1, ""), Column(r.r, i, 2, ""),
                    Column(r.r, i, 3, ""), Column(r.r, i, 4, ""), Column(r.r, i, 5, ""),
                    Column(r.r, i, 6, ""));
        if (m_mapAlarmSettingsIdToAlarmTag.count(alarm->m_nAlarmSettingsId)) {
            ZephLog("Alarm Settings Id [" + std::to_string(alarm->m_nAlarmSettingsId) +
                    "] appears twice; the later row is ignored");
            continue;
        }
        AlarmTag* a = alarm.get();
        auto chain = m_mapPrimaryIdToAlarmTag.find(a->m_nPrimaryAssetDetailId);
        if (chain == m_mapPrimaryIdToAlarmTag.end()) {
            m_mapPrimaryIdToAlarmTag[a->m_nPrimaryAssetDetailId] = a;
        } else {
            int n = 1;
            AlarmTag* last = chain->second;
            while (last->m_pNextAlarmTag != nullptr) {
                last = last->m_pNextAlarmTag;
                ++n;
            }
            last->m_pNextAlarmTag = a;
            ZephLog(" [" + std::to_string(a->m_nPrimaryAssetDetailId) + "] - linked count [" +
                    std::to_string(n) + "]");
        }
        m_mapAlarmSettingsIdToAlarmTag[a->m_nAlarmSettingsId] = a;
        m_vecAlarms.push_back(std::move(alarm));
    }
}

void AlarmEngine::RebuildSnapshot(PGconn* conn)
{
    // One transaction under a lock that keeps the history logger's updates
    // out until the rebuild commits: an update committed before the lock is
    // read here, a later one applies on top of the rebuilt rows.
    if (!Exec(conn, "BEGIN", PGRES_COMMAND_OK))
        return;
    if (!Exec(conn, "LOCK TABLE alarm_snapshot IN SHARE ROW EXCLUSIVE MODE", PGRES_COMMAND_OK)) {
        Exec(conn, "ROLLBACK", PGRES_COMMAND_OK);
        return;
    }
    // Times in the records' own form, so restored states read like new ones.
    PgResult r(PQexec(
        conn, "SELECT alarm_setting_id,asset_detail_id,primary_asset_detail_id,alarm_status,"
              "ack_status,ack_user,to_char(ack_time,'YYYY/MM/DD HH24:MI:SS.MS'),ack_comments,"
              "to_char(create_time,'YYYY/MM/DD HH24:MI:SS.MS'),"
              "to_char(reset_time,'YYYY/MM/DD HH24:MI:SS.MS') FROM alarm_snapshot;"));
    if (r.Status() != PGRES_TUPLES_OK) {
        ZephLog(std::string("FATAL: alarm_snapshot query failed: ") + PQerrorMessage(conn));
        Exec(conn, "ROLLBACK", PGRES_COMMAND_OK);
        return;
    }

    std::map<int, bool> hasRow;
    std::vector<std::string> rows;
    int previous = 0;
    int removed = 0;
    bool literalsOk = true;
    auto lit = [&](const char* text) {
        std::string out;
        if (!SqlLiteral(conn, text, out)) {
            literalsOk = false;
            return std::string("''");
        }
        return out;
    };

    const int n = PQntuples(r.r);
    for (int i = 0; i < n; ++i) {
        ++previous;
        AlarmTag* a = PQgetisnull(r.r, i, 0) ? nullptr : FindBySettingsId(atoi(PQgetvalue(r.r, i, 0)));
        // A removed alarm's row, and any second row of one alarm, is left out.
        if (a == nullptr || hasRow[a->m_nAlarmSettingsId]) {
            ++removed;
            continue;
        }
        hasRow[a->m_nAlarmSettingsId] = true;
        // Old rows may hold NULLs: the default row's values stand in.
        const char* status = Column(r.r, i, 3, "f");
        const char* ack = Column(r.r, i, 4, "f");
        const char* user = Column(r.r, i, 5, "");
        const char* ackTime = Column(r.r, i, 6, kNoTime);
        const char* comments = Column(r.r, i, 7, "");
        const char* createTime = Column(r.r, i, 8, kNoTime);
        const char* resetTime = Column(r.r, i, 9, kNoTime);
        a->OnUpdateInitData(status, ack, user, ackTime, comments, createTime, resetTime);
        int tid = PQgetisnull(r.r, i, 1) ? a->m_nAssetDetailId : atoi(PQgetvalue(r.r, i, 1));
        int pid = PQgetisnull(r.r, i, 2) ? a->m_nPrimaryAssetDetailId : atoi(PQgetvalue(r.r, i, 2));
        rows.push_back("(" + std::to_string(a->m_nAlarmSettingsId) + "," + std::to_string(tid) +
                       "," + std::to_string(pid) + "," + lit(status) + "," + lit(ack) + "," +
                       lit(user) + "," + lit(ackTime) + "," + lit(comments) + "," +
                       lit(createTime) + "," + lit(resetTime) + ")");
    }
    for (const auto& [sid, a] : m_mapAlarmSettingsIdToAlarmTag) {
        if (hasRow[sid])
            continue;
        rows.push_back("(" + std::to_string(sid) + "," + std::to_string(a->m_nAssetDetailId) + "," +
                       std::to_string(a->m_nPrimaryAssetDetailId) + ",'0','0','','" + kNoTime +
                       "','','" + kNoTime + "','" + kNoTime + "')");
    }

    ZephLog("Total Configured Alarms [" + std::to_string(m_vecAlarms.size()) + "]");
    ZephLog("Previous entries in the Alarm Snapshot Table [" + std::to_string(previous) + "]");
    ZephLog("Alarm Snapshot Table entries that are no longer in configuration [" +
            std::to_string(removed) + "]");
    ZephLog("Latest entries in Alarm Snapshot Table [" + std::to_string(rows.size()) + "]");

    if (rows.empty()) {
        ZephLog("No valid alarms are configured!?");
        Exec(conn, "ROLLBACK", PGRES_COMMAND_OK);
        return;
    }
    std::string sql = "delete from alarm_snapshot;INSERT INTO \"alarm_snapshot\" "
                      "(alarm_setting_id,asset_detail_id,primary_asset_detail_id,alarm_status,"
                      "ack_status,ack_user,ack_time,ack_comments,create_time,reset_time) VALUES ";
    for (size_t i = 0; i < rows.size(); ++i) {
        if (i)
            sql += ",";
        sql += rows[i];
    }
    sql += ";";
    bool ok = false;
    std::string error;
    if (!literalsOk) {
        error = "a text of an old row cannot be quoted";
    } else {
        PgResult w(PQexec(conn, sql.c_str()));
        ok = w.Status() == PGRES_COMMAND_OK;
        if (!ok)
            error = PQerrorMessage(conn);
    }
    if (ok) {
        PgResult c(PQexec(conn, "COMMIT"));
        ok = c.Status() == PGRES_COMMAND_OK;
        if (!ok)
            error = PQerrorMessage(conn);
    }
    if (ok) {
        ZephLog("Successfully updated alarm_snapshot data table!");
        return;
    }
    ZephLog("FATAL: alarm_snapshot Data insert query [" + TruncatedForLog(sql) + "] failed.");
    ZephLog("Error Msg: [" + error + "]");
    if (PQtransactionStatus(conn) != PQTRANS_IDLE)
        Exec(conn, "ROLLBACK", PGRES_COMMAND_OK);
}

bool AlarmEngine::EnsureRedis()
{
    if (m_pZephRedis == nullptr) {
        m_pZephRedis = ConnectToRedisDb(m_strRedisHost.c_str(), m_nRedisPort);
        if (m_pZephRedis != nullptr)
            ++m_nRedisGeneration;
    }
    return m_pZephRedis != nullptr;
}

void AlarmEngine::DropRedis()
{
    delete m_pZephRedis;
    m_pZephRedis = nullptr;
}

bool AlarmEngine::PopProcessPush()
{
    if (!EnsureRedis())
        return false;
    // Read, evaluate and push, then trim: a batch never lives only in this
    // process, so a kill (the supervisor's at every regeneration) repeats
    // evaluations instead of losing them.
    std::vector<std::string> popped;
    if (!m_pZephRedis->ReadHeadMessages("alarmq", kPopCount, popped)) {
        ZephLog("FATAL: Failed LPOP!");
        DropRedis();
        return false;
    }
    const int taken = static_cast<int>(popped.size());
    const unsigned long long readGeneration = m_nRedisGeneration;
    if (!popped.empty())
        ZephLog("Got [" + std::to_string(popped.size()) + "] elements");
    for (const std::string& element : popped) {
        if (element.empty())
            continue;
        bool toPgsinkq = true;
        bool toThedata = true;
        json record;
        try {
            record = json::parse(element);
        } catch (const json::exception&) {
            ZephLog("Skipped a record that is not JSON: [" + element + "]");
            continue;
        }
        std::string out;
        if (!ProcessAlarm(record, out, toPgsinkq, toThedata))
            continue;
        while (!Push(out, toPgsinkq, toThedata)) {
            ZephLog("FATAL: Failed to Push alarm! Will keep retrying...");
            usleep(static_cast<useconds_t>(m_nPushRetryPauseMs) * 1000);
        }
    }
    if (taken == 0)
        return true;
    // A push that failed has reconnected: trim there only when the head
    // still holds this batch (a restarted store may hold other records, or
    // none); otherwise the batch is read and evaluated again.
    bool headIsBatch = m_pZephRedis != nullptr && m_nRedisGeneration == readGeneration;
    if (!headIsBatch && m_pZephRedis != nullptr) {
        std::vector<std::string> head;
        headIsBatch = m_pZephRedis->ReadHeadMessages("alarmq", taken, head) && head == popped;
    }
    if (headIsBatch && m_pZephRedis->TrimHeadMessages("alarmq", taken))
        return true;
    ZephLog("FATAL: Failed LTRIM! The batch may be evaluated again.");
    DropRedis();
    return false;
}

bool AlarmEngine::ProcessAlarm(const json& record, std::string& out, bool& toPgsinkq,
                               bool& toThedata)
{
    (void)toThedata;
    std::string tt;
    if (!GetRecordText(record, "tt", tt))
        return false;
    auto skip = [&](const char* member) {
        ZephLog(std::string("Skipped a record without \"") + member + "\": [" + record.dump(-1, ' ', false, json::error_handler_t::replace) + "]");
        return false;
    };
    if (tt == "1" || tt == "3") {
        std::string tid, text;
        if (!GetRecordText(record, "tid", tid))
            return skip("tid");
        AlarmTag* chain = FindChain(atoi(tid.c_str()));
        if (chain == nullptr)
            return false;
        if (!GetRecordText(record, "val", text))
            return skip("val");
        if (!GetRecordText(record, "ts", text))
            return skip("ts");
        out.clear();
        return chain->OnNewData(out, record);
    }
    if (tt == "4") {
        std::string sid, text;
        if (!GetRecordText(record, "sid", sid))
            return skip("sid");
        AlarmTag* a = FindBySettingsId(atoi(sid.c_str()));
        if (a == nullptr) {
            ZephLog("Couldn't find Alarm Settings Id [" + sid +
                    "] while trying to process TAG_TYPE_ALARM_ACK data");
            return false;
        }
        if (!GetRecordText(record, "user", text))
            return skip("user");
        if (!GetRecordText(record, "comment", text))
            return skip("comment");
        return a->OnAckData(out, record);
    }
    if (tt == "5") {
        std::string sid, cid;
        if (!GetRecordText(record, "sid", sid))
            return skip("sid");
        if (!GetRecordText(record, "cid", cid))
            return skip("cid");
        AlarmTag* a = FindBySettingsId(atoi(sid.c_str()));
        if (a == nullptr) {
            ZephLog("Couldn't find Alarm Settings Id [" + sid +
                    "] while trying to process TAG_TYPE_ALARM_REQ data");
            return false;
        }
        toPgsinkq = false;
        return a->OnDataReq(out, cid);
    }
    return false;
}

bool AlarmEngine::Push(const std::string& out, bool& toPgsinkq, bool& toThedata)
{
    if (!EnsureRedis())
        return false;
    std::vector<std::string> lines;
    Tokenize(out, lines, '\n', true, false, false);
    redisContext* ctx = m_pZephRedis->m_pRedisContext;
    int appended = 0;
    bool ok = true;
    for (const std::string& line : lines) {
        if (toThedata) {
            if (redisAppendCommand(ctx, "RPUSH thedata %b", line.data(), line.size()) != REDIS_OK)
                ok = false;
            else
                ++appended;
        }
        if (toPgsinkq) {
            if (redisAppendCommand(ctx, "RPUSH pgsinkq %b", line.data(), line.size()) != REDIS_OK)
                ok = false;
            else
                ++appended;
        }
    }
    for (int i = 0; i < appended; ++i) {
        void* reply = nullptr;
        if (redisGetReply(ctx, &reply) != REDIS_OK || reply == nullptr) {
            ok = false;
            // The context is broken: no later reply can arrive.
            break;
        }
        // A refusal stored nothing: a store that restarts answers "LOADING"
        // while it reads its data back, and the records would be lost. The
        // push is repeated, like any other failure.
        const redisReply* rr = static_cast<redisReply*>(reply);
        if (rr->type != REDIS_REPLY_INTEGER) {
            ok = false;
            if (rr->type == REDIS_REPLY_ERROR)
                ZephLog(std::string("RPUSH refused: ") + (rr->str ? rr->str : ""));
        }
        freeReplyObject(reply);
    }
    if (!ok)
        DropRedis();
    return ok;
}

void AlarmEngine::DiscardWhileUnconfigured(int waitMs)
{
    const unsigned long long end = GetTimeMillisecs() + static_cast<unsigned long long>(waitMs);
    do {
        if (EnsureRedis()) {
            std::vector<std::string> popped;
            bool empty = false;
            if (!m_pZephRedis->LPopCountMessages("alarmq", kPopCount, popped, &empty)) {
                ZephLog("FATAL: Failed LPOP!");
                DropRedis();
            } else if (!empty && !popped.empty()) {
                ZephLog("No alarm is configured: discarded [" + std::to_string(popped.size()) +
                        "] records of alarmq");
            }
        }
        usleep(10000);
    } while (GetTimeMillisecs() < end);
}
