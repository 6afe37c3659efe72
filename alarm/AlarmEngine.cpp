/*
 * Runs the alarm engine. ReadAlarmConfig loads active alarm settings from PostgreSQL into AlarmTag
 * objects. It also rebuilds the alarm_snapshot table to one row per configured alarm and restores
 * each alarm's saved state into its AlarmTag. PopProcessPush then takes batches of JSON records
 * from the Redis list alarmq, hands each record to the alarm it concerns by record type, and
 * pushes the lines the alarms produce to thedata and pgsinkq. m_vecAlarms owns the alarms; two
 * maps of raw pointers find them by settings id and by primary asset detail id, where the second
 * map's value heads a linked chain of alarms.
 */
#include "AlarmEngine.h"

#include "CHiredis.h"
#include "CLog.h"
#include "Utils.h"
#include "ZephRecord.h"

#include <string>

#include <cstdlib>
#include <hiredis/hiredis.h>
#include <unistd.h>

using json = nlohmann::json;

namespace {

// Most records taken from alarmq in one pop.
constexpr int kPopCount = 5000;
// Time text for times that have not happened, in the records' time form.
constexpr const char* kNoTime = "1970/01/01 00:00:00.000";
// Characters of a skipped record that its log line shows.
constexpr size_t kRecordLogLength = 200;

// A time column's text in the records' form "YYYY/MM/DD HH:MM:SS.mmm":
// PostgreSQL prints timestamps as "YYYY-MM-DD HH:MM:SS[.ffffff]". Other
// texts are kept as they are.
std::string RecordTimeText(const char* column)
{
    // A null column pointer is treated as empty text and returned as such.
    std::string t = column ? column : "";
    auto digits = [&](size_t from, size_t n) {
        for (size_t i = from; i < from + n; ++i)
            if (i >= t.size() || t[i] < '0' || t[i] > '9')
                return false;
        return true;
    };
    // Only this exact layout is converted; any other text, such as one already in the records'
    // form, comes back unchanged.
    if (t.size() < 19 || !digits(0, 4) || t[4] != '-' || !digits(5, 2) || t[7] != '-' ||
        !digits(8, 2) || t[10] != ' ' || !digits(11, 2) || t[13] != ':' || !digits(14, 2) ||
        t[16] != ':' || !digits(17, 2))
        return t;
    std::string frac = "000";
    // The fraction is cut or padded to milliseconds: ".123456" gives "123", ".5" gives "500", and
    // no fraction gives "000". A dot with no digits after it keeps the whole text unchanged.
    if (t.size() > 19) {
        if (t[19] != '.' || t.size() == 20 || !digits(20, t.size() - 20))
            return t;
        frac = (t.substr(20) + "000").substr(0, 3);
    }
    return t.substr(0, 4) + "/" + t.substr(5, 2) + "/" + t.substr(8, 2) + " " + t.substr(11, 8) +
           "." + frac;
}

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
    // A null result reads as a fatal error, so callers treat it as a failed query.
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
      m_fnConnectDb(std::move(connectDb)), m_source(m_strRedisHost, redisPort, "alarmq", kPopCount)
{
    // When no connector is given, the default PostgreSQL connection is used.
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
    // A fresh connection per call, closed on every path once it is open.
    PGconn* conn = m_fnConnectDb();
    if (conn == nullptr)
        return false;
    // A failed query is not "no alarms": the engine must not start (or
    // drop alarmq) on a configuration it could not read.
    const bool loaded = LoadAlarms(conn);
    if (loaded)
        RebuildSnapshot(conn);
    PQfinish(conn);
    return loaded;
}

bool AlarmEngine::LoadAlarms(PGconn* conn)
{
    PgResult r(PQexec(conn, "SELECT asset_detail_id,direction,threshold,hysteresis,latch,"
                            "primary_asset_detail_id,id FROM alarm_settings WHERE status_id = 1;"));
    if (r.Status() != PGRES_TUPLES_OK) {
        ZephLog(std::string("FATAL: alarm_settings query failed: ") + PQerrorMessage(conn));
        return false;
    }
    const int rows = PQntuples(r.r);
    for (int i = 0; i < rows; ++i) {
        auto alarm = std::make_unique<AlarmTag>();
        // NULL columns reach Init as empty text.
        alarm->Init(Column(r.r, i, 0, ""), Column(r.r, i, 1, ""), Column(r.r, i, 2, ""),
                    Column(r.r, i, 3, ""), Column(r.r, i, 4, ""), Column(r.r, i, 5, ""),
                    Column(r.r, i, 6, ""));
        // Only the first row of a settings id is kept; a later one is freed with its unique_ptr
        // and enters neither map.
        if (m_mapAlarmSettingsIdToAlarmTag.count(alarm->m_nAlarmSettingsId)) {
            ZephLog("Alarm Settings Id [" + std::to_string(alarm->m_nAlarmSettingsId) +
                    "] appears twice; the later row is ignored");
            continue;
        }
        AlarmTag* a = alarm.get();
        auto chain = m_mapPrimaryIdToAlarmTag.find(a->m_nPrimaryAssetDetailId);
        // The first alarm on a primary id heads its chain; later ones are appended at the tail in
        // row order. n counts the alarms already on the chain, so the third alarm on an id logs 2.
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
        // The maps and chain links point into objects held by unique_ptr, so they stay valid when
        // the vector grows.
        m_vecAlarms.push_back(std::move(alarm));
    }
    return true;
}

void AlarmEngine::RebuildSnapshot(PGconn* conn)
{
    // One transaction under a lock that keeps the history logger's updates
    // out until the rebuild commits: an update committed before the lock is
    // read here, a later one applies on top of the rebuilt rows.
    if (!Exec(conn, "BEGIN", PGRES_COMMAND_OK))
        return;
    // If the lock fails, the transaction is rolled back and the table is kept as it is.
    if (!Exec(conn, "LOCK TABLE alarm_snapshot IN SHARE ROW EXCLUSIVE MODE", PGRES_COMMAND_OK)) {
        Exec(conn, "ROLLBACK", PGRES_COMMAND_OK);
        return;
    }
    // The columns as they are: the web application may keep the times as
    // timestamps or as text. The engine reads them in its own form below.
    PgResult r(PQexec(
        conn, "SELECT alarm_setting_id,asset_detail_id,primary_asset_detail_id,alarm_status,"
              "ack_status,ack_user,ack_time,ack_comments,create_time,reset_time "
              "FROM alarm_snapshot;"));
    if (r.Status() != PGRES_TUPLES_OK) {
        ZephLog(std::string("FATAL: alarm_snapshot query failed: ") + PQerrorMessage(conn));
        Exec(conn, "ROLLBACK", PGRES_COMMAND_OK);
        return;
    }

    // hasRow[id] reads false for an id not seen yet. It marks alarms that already have a row, both
    // rows kept from the table and default rows added later.
    std::map<int, bool> hasRow;
    std::vector<std::string> rows;
    int previous = 0;
    int removed = 0;
    bool literalsOk = true;
    // Quotes a text as an SQL literal through SqlLiteral. A failure marks the whole rewrite as
    // unusable, so the placeholder is never written.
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
        // A NULL or unknown settings id finds no alarm.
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
        // The alarm gets its times in the records' form, while the row rewritten below keeps each
        // column's text as read, so the table gets back values in the form it returned.
        a->OnUpdateInitData(status, ack, user, RecordTimeText(ackTime).c_str(), comments,
                            RecordTimeText(createTime).c_str(), RecordTimeText(resetTime).c_str());
        // Asset ids come from the row; when a value is NULL, the alarm's configured id stands in.
        int tid = PQgetisnull(r.r, i, 1) ? a->m_nAssetDetailId : atoi(PQgetvalue(r.r, i, 1));
        int pid = PQgetisnull(r.r, i, 2) ? a->m_nPrimaryAssetDetailId : atoi(PQgetvalue(r.r, i, 2));
        rows.push_back("(" + std::to_string(a->m_nAlarmSettingsId) + "," + std::to_string(tid) +
                       "," + std::to_string(pid) + "," + lit(status) + "," + lit(ack) + "," +
                       lit(user) + "," + lit(ackTime) + "," + lit(comments) + "," +
                       lit(createTime) + "," + lit(resetTime) + ")");
    }
    // Each configured alarm without a row gets a fresh one: status and ack '0', empty user and
    // comments, and kNoTime for all three times.
    for (const auto& [sid, a] : m_mapAlarmSettingsIdToAlarmTag) {
        if (hasRow[sid])
            continue;
        rows.push_back("(" + std::to_string(sid) + "," + std::to_string(a->m_nAssetDetailId) + "," +
                       std::to_string(a->m_nPrimaryAssetDetailId) + ",'0','0','','" + kNoTime +
                       "','','" + kNoTime + "','" + kNoTime + "')");
    }

    // For example, 3 configured alarms and 4 rows, one with an unknown id and one a second row of
    // an alarm, give previous 4, removed 2, 2 rows kept, 1 added and latest 3.
    ZephLog("Total Configured Alarms [" + std::to_string(m_vecAlarms.size()) + "]");
    ZephLog("Previous entries in the Alarm Snapshot Table [" + std::to_string(previous) + "]");
    ZephLog("Alarm Snapshot Table entries that are no longer in configuration [" +
            std::to_string(removed) + "]");
    ZephLog("Latest entries in Alarm Snapshot Table [" + std::to_string(rows.size()) + "]");

    // With no rows the delete is never sent, and the table keeps its old rows.
    if (rows.empty()) {
        ZephLog("No valid alarms are configured!?");
        Exec(conn, "ROLLBACK", PGRES_COMMAND_OK);
        return;
    }
    // The delete and the insert go in one call inside the locked transaction, so after the commit
    // readers see either the old rows or the new ones, never an empty table.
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
    // A text that cannot be quoted skips the write, and the transaction is rolled back below.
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
    // Rolls back only while a transaction is still open; a failed insert leaves it open, a failed
    // COMMIT has ended it.
    if (PQtransactionStatus(conn) != PQTRANS_IDLE)
        Exec(conn, "ROLLBACK", PGRES_COMMAND_OK);
}

bool AlarmEngine::EnsureRedis()
{
    // Connects only when no connection is held, so the first call after DropRedis reconnects.
    if (m_pZephRedis == nullptr)
        m_pZephRedis = ConnectToRedisDb(m_strRedisHost.c_str(), m_nRedisPort, &m_connectPace);
    return m_pZephRedis != nullptr;
}

void AlarmEngine::DropRedis()
{
    // Deleting a null pointer does nothing, so repeated calls only set it to null again.
    delete m_pZephRedis;
    m_pZephRedis = nullptr;
}

bool AlarmEngine::PopProcessPush()
{
    const ReadTrimQueue::Result r =
        m_source.Cycle([this](const std::vector<std::string>& batch) { return HandleBatch(batch); });
    // Any result other than an empty queue or a handled batch counts as failure.
    return r == ReadTrimQueue::Result::Empty || r == ReadTrimQueue::Result::Handled;
}

bool AlarmEngine::HandleBatch(const std::vector<std::string>& batch)
{
    // The whole batch is evaluated first and its records pushed in one
    // pipeline: one round trip per batch, not one per state change.
    for (const std::string& element : batch) {
        if (element.empty())
            continue;
        json record;
        if (!ParseZephRecord(element, record)) {
            ZephLog("Skipped a record that is not JSON, holds a NUL byte or nests too deep: [" +
                    TruncatedForLog(element, kRecordLogLength) + "]");
            continue;
        }
        bool toPgsinkq = true;
        bool toThedata = true;
        std::string out;
        // Each record starts with both destinations on, and ProcessAlarm may turn pgsinkq off.
        // Lines are only held here, not sent.
        if (ProcessAlarm(record, out, toPgsinkq, toThedata, &element))
            AddLines(out, toPgsinkq, toThedata);
    }
    // Blocks until the held lines are stored, so the batch is reported handled only once its
    // results are in Redis.
    PushAll();
    return true;
}

void AlarmEngine::AddLines(const std::string& out, bool toPgsinkq, bool toThedata)
{
    std::vector<std::string> lines;
    Tokenize(out, lines, '\n', true, false, false);
    for (std::string& line : lines) {
        // thedata takes a copy before pgsinkq takes the moved line; after the move the line may be
        // empty.
        if (toThedata)
            m_pusher.Add("thedata", line);
        if (toPgsinkq)
            m_pusher.Add("pgsinkq", std::move(line));
    }
}

bool AlarmEngine::PushHeld(std::string* why)
{
    if (!EnsureRedis()) {
        if (why != nullptr)
            *why = "no connection";
        return false;
    }
    // Sends every held line in one pipeline; if it fails, the lines stay held for the next
    // attempt.
    const ListPusher::Result r = m_pusher.Send(*m_pZephRedis);
    if (r == ListPusher::Result::Stored)
        return true;
    if (why != nullptr)
        *why = r == ListPusher::Result::NoAnswer ? "no answer in time" : m_pusher.Refusal();
    // The store may restart (answering "LOADING") or refuse: what it did not
    // carry out goes again. A connection that failed or timed out is never
    // used again.
    if (!m_pZephRedis->IsHealthy())
        DropRedis();
    return false;
}

void AlarmEngine::PushAll()
{
    std::string why;
    // Retries without limit, pausing m_nPushRetryPauseMs between tries, so no further records are
    // taken until the lines are stored.
    while (!PushHeld(&why)) {
        // One report per failure burst (and one a minute while it lasts).
        if (m_pushPace.Failed()) {
            ZephLog("RPUSH of alarm records failed: " + why);
            ZephLog("FATAL: Failed to Push alarm! Will keep retrying..." + m_pushPace.CountText());
        }
        usleep(static_cast<useconds_t>(m_nPushRetryPauseMs) * 1000);
    }
    // A recovery is logged with its count only after a failure burst, before the count is reset.
    if (m_pushPace.Count() > 0)
        ZephLog("Pushing alarms again" + m_pushPace.CountText());
    m_pushPace.Succeeded();
}

bool AlarmEngine::ProcessAlarm(const json& record, std::string& out, bool& toPgsinkq,
                               bool& toThedata, const std::string* source)
{
    (void)toThedata;
    std::string tt;
    if (!GetRecordText(record, "tt", tt))
        return false;
    // The element's own text, cut short: a record is never printed again
    // from its parsed form.
    auto skip = [&](const char* member) {
        ZephLog(std::string("Skipped a record without \"") + member + "\"" +
                (source ? ": [" + TruncatedForLog(*source, kRecordLogLength) + "]" : std::string()));
        return false;
    };
    // Tag values, types 1 and 3, go to the chain headed under the tag id. A tag with no alarm is
    // ignored without a log.
    if (tt == "1" || tt == "3") {
        std::string tid, text;
        if (!GetRecordText(record, "tid", tid))
            return skip("tid");
        AlarmTag* chain = FindChain(atoi(tid.c_str()));
        if (chain == nullptr)
            return false;
        // val and ts are only checked for presence. text is overwritten by each; the alarm reads
        // the values from the record.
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
        // A data request's reply goes to thedata only.
        toPgsinkq = false;
        return a->OnDataReq(out, cid);
    }
    // Any other tt yields no lines.
    return false;
}

bool AlarmEngine::Push(const std::string& out, bool& toPgsinkq, bool& toThedata)
{
    // Lines of an earlier failed call are still held: this call is its retry.
    if (m_pusher.Held() == 0)
        AddLines(out, toPgsinkq, toThedata);
    return PushHeld();
}

void AlarmEngine::DiscardWhileUnconfigured(int waitMs)
{
    // The loop runs at least once, even when waitMs is 0.
    const unsigned long long end = GetTimeMillisecs() + static_cast<unsigned long long>(waitMs);
    do {
        if (EnsureRedis()) {
            std::vector<std::string> popped;
            bool empty = false;
            // Pops up to 5000 records every 10 ms and drops them, so alarmq keeps draining while
            // nothing can evaluate it. A failed pop drops the connection, and the next round
            // reopens it.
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
