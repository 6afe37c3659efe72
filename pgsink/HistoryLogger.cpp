/*
 * Moves records from the queue "pgsinkq" into PostgreSQL. PopPush hands each batch to HandleBatch,
 * which parses the elements in slices and streams value rows by COPY into "history" while parsing
 * goes on; alarm rows and snapshot updates follow in the same transaction. Push sorts each outcome
 * into Stored, Rejected (record content, by SQLSTATE class) or Failed (connection or database
 * state). Store retries Failed ranges after a pause and halves Rejected ranges down to single
 * records, which are set aside. The connection m_pPGConn is opened lazily through m_fnConnectDb
 * and dropped whenever its state cannot be recovered.
 */
#include "HistoryLogger.h"

#include "CHiredis.h"
#include "CLog.h"
#include "Utils.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace {

// Most elements taken per queue cycle; handed to the queue reader.
constexpr int kPopCount = 5000;
// Characters of an element that a log line shows.
constexpr size_t kRecordLogLength = 1000;
// Records parsed between two sends of rows to the database.
constexpr size_t kParseSlice = 500;
// Written into the snapshot time columns that a status change clears.
constexpr const char* kNoTime = "'1970/01/01 00:00:00.000'";

std::string Number(double v)
{
    // Round-trips every finite double exactly.
    char buf[40];
    // For example, 0.1 prints as 0.10000000000000001.
    snprintf(buf, sizeof(buf), "%.17g", v);
    return buf;
}

const char* FlagLiteral(bool b)
{
    return b ? "'1'" : "'0'";
}

// The first row brings the INSERT head and later rows a comma, so all rows form one multi-row
// INSERT; the caller adds the semicolon.
void AppendRow(std::string& text, const char* head, const std::string& row)
{
    text += text.empty() ? head : ",";
    text += row;
}

} // namespace

HistoryLogger::HistoryLogger(std::string redisHost, int redisPort, DbConnector connectDb)
    : m_fnConnectDb(std::move(connectDb)), m_strRedisHost(redisHost), m_nRedisPort(redisPort),
      m_source(std::move(redisHost), redisPort, "pgsinkq", kPopCount)
{
    // An empty connector falls back to the default PostgreSQL connection, so later calls invoke
    // m_fnConnectDb without a check.
    if (!m_fnConnectDb)
        m_fnConnectDb = [] { return ConnectToPGDb(); };
}

// Probes both stores: a Redis connection that is deleted at once, and the database connection,
// which is kept for Push. Both are tried even when the first fails, so one call reports every
// unreachable store; true only when both answered.
bool HistoryLogger::CheckConnections()
{
    bool ok = true;
    CHiredis* redis = ConnectToRedisDb(m_strRedisHost.c_str(), m_nRedisPort);
    if (redis == nullptr) {
        ReportStartupError("FATAL: Unable to connect to redis db! Will keep retrying...",
                           m_strRedisHost + ":" + std::to_string(m_nRedisPort));
        ok = false;
    }
    delete redis;
    // An open connection is reused, not reopened.
    if (m_pPGConn == nullptr)
        m_pPGConn = m_fnConnectDb();
    if (m_pPGConn == nullptr) {
        ReportStartupError("FATAL: Unable to connect to the PostgreSQL DB! Will keep retrying...",
                           DescribeDbTarget());
        ok = false;
    }
    return ok;
}

HistoryLogger::~HistoryLogger()
{
    DropDb();
}

void HistoryLogger::DropDb()
{
    if (m_pPGConn != nullptr)
        PQfinish(m_pPGConn);
    // Null makes the next Push reconnect; a second call does nothing more.
    m_pPGConn = nullptr;
}

// Builds one SQL text for the alarm records in [from, to): one multi-row INSERT into alarm_log,
// then one UPDATE of alarm_snapshot per record in record order, so a later change to the same
// alarm wins. Value records are skipped, and to may exceed recs.size(). On false (a text could not
// be quoted) sql is left unchanged.
bool HistoryLogger::BuildAlarmSql(PGconn* conn, const std::vector<HistoryRecord>& recs,
                                  size_t from, size_t to, std::string& sql)
{
    std::string alarmLog, updates;
    std::string time, user, comment;
    for (size_t i = from; i < to && i < recs.size(); ++i) {
        const HistoryRecord& r = recs[i];
        if (r.kind == HistoryRecord::Kind::Value)
            continue;
        // The quoted texts are spliced into the SQL as SqlLiteral returns them.
        if (!SqlLiteral(conn, r.time, time))
            return false;
        const std::string id = std::to_string(r.id);
        if (r.kind == HistoryRecord::Kind::StatusChange) {
            AppendRow(alarmLog,
                      "INSERT INTO \"alarm_log\" (alarm_setting_id,alarm_status,create_time,ack,"
                      "ack_user,ack_comments) VALUES ",
                      "(" + id + "," + FlagLiteral(r.status) + "," + time + ",'0','','')");
            updates += std::string("UPDATE \"alarm_snapshot\" SET alarm_status=") +
                       FlagLiteral(r.status) + ",";
            // A reset records reset_time and clears create_time, a raise the reverse; both clear
            // the acknowledgement. For example, status false at time T gives reset_time=T,
            // create_time=kNoTime.
            if (!r.status)
                updates += "reset_time=" + time + ",ack_status='0',ack_user='',ack_time=" +
                           kNoTime + ",ack_comments='',create_time=" + kNoTime + " ";
            else
                updates += "create_time=" + time + ",ack_status='0',ack_user='',ack_time=" +
                           kNoTime + ",ack_comments='',reset_time=" + kNoTime + " ";
            updates += "WHERE alarm_setting_id=" + id + ";";
        } else {
            // Any other alarm record is written as an acknowledgement: its time becomes ack_time,
            // with its user, comment and ack flag.
            if (!SqlLiteral(conn, r.user, user) || !SqlLiteral(conn, r.comment, comment))
                return false;
            AppendRow(alarmLog,
                      "INSERT INTO \"alarm_log\" (alarm_setting_id,alarm_status,create_time,ack,"
                      "ack_user,ack_comments) VALUES ",
                      "(" + id + "," + FlagLiteral(r.status) + "," + time + "," +
                          FlagLiteral(r.ack) + "," + user + "," + comment + ")");
            updates += std::string("UPDATE \"alarm_snapshot\" SET alarm_status=") +
                       FlagLiteral(r.status) + ",ack_status=" + FlagLiteral(r.ack) +
                       ",ack_user=" + user + ",ack_time=" + time + ",ack_comments=" + comment +
                       " WHERE alarm_setting_id=" + id + ";";
        }
    }
    sql.clear();
    // sql stays empty when the range holds no alarm records, and Push then runs nothing for
    // alarms.
    if (!alarmLog.empty())
        sql += alarmLog + ";";
    sql += updates;
    return true;
}

// Stores recs [from, to) in one transaction (BEGIN, COPY of value rows, alarm SQL, COMMIT), so any
// failure undoes the whole range. When more is given, it runs after each sending round and the
// rows it parses into recs go out the next round, so recs may grow during the call and a to of
// SIZE_MAX follows it.
HistoryLogger::PushResult HistoryLogger::Push(const std::vector<HistoryRecord>& recs, size_t from,
                                              size_t to, const std::string& batchTime,
                                              const std::function<bool()>& more)
{
    if (m_pPGConn == nullptr) {
        m_pPGConn = m_fnConnectDb();
        if (m_pPGConn == nullptr)
            return PushResult::Failed;
    }
    std::string failedSql;
    std::string sqlState;
    // Frees each result; on failure it keeps the SQLSTATE and statement for the log line and the
    // classification at the end. A null result fails with an empty SQLSTATE, which ends as Failed.
    auto run = [&](PGresult* res, const std::string& what) {
        bool ok = res != nullptr && PQresultStatus(res) == PGRES_COMMAND_OK;
        if (!ok) {
            const char* st = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
            sqlState = st ? st : "";
            failedSql = what;
        }
        if (res != nullptr)
            PQclear(res);
        return ok;
    };
    // Values travel by COPY, the database's bulk path: checked numbers and
    // times only, so no text of a record needs quoting. The rows are sent as
    // they are parsed (more), so the database stores while the rest parses.
    const char* copySql = "COPY \"history\" (asset_detail_id,value_double,tag_name,gateway_time,"
                          "create_time) FROM STDIN";
    bool ok = run(PQexec(m_pPGConn, "BEGIN"), "BEGIN");
    if (ok) {
        PGresult* start = PQexec(m_pPGConn, copySql);
        if (start == nullptr || PQresultStatus(start) != PGRES_COPY_IN) {
            // A COPY that did not start goes through run, so its error is recorded and start is
            // freed.
            ok = run(start, copySql);
        } else {
            PQclear(start);
            std::string rows;
            size_t sent = from;
            bool sending = true;
            // Without more, the loop sends once and stops.
            bool parsing = static_cast<bool>(more);
            for (;;) {
                rows.clear();
                const size_t end = std::min(to, recs.size());
                for (; sent < end; ++sent) {
                    const HistoryRecord& r = recs[sent];
                    if (r.kind != HistoryRecord::Kind::Value)
                        continue;
                    rows += std::to_string(r.id);
                    rows += '\t';
                    rows += Number(r.value);
                    // Two tabs leave tag_name an empty string; COPY text format reads NULL only
                    // from \N.
                    rows += "\t\t";
                    rows += r.time;
                    rows += '\t';
                    rows += batchTime;
                    rows += '\n';
                }
                // Once a send fails, sending stays false: parsing continues so the batch is whole
                // for the retry, but no rows go out.
                if (sending && !rows.empty())
                    sending = PQputCopyData(m_pPGConn, rows.data(), static_cast<int>(rows.size())) == 1;
                if (!parsing)
                    break;
                parsing = more(); // one more slice; its rows go out next round
            }
            // After a failed send or end, the COPY is aborted with a message, so the server
            // answers it with an error that run records.
            if (!sending || PQputCopyEnd(m_pPGConn, nullptr) != 1)
                PQputCopyEnd(m_pPGConn, "send failed");
            ok = run(PQgetResult(m_pPGConn), copySql);
            // The COPY's last result is followed by a null one.
            while (PGresult* extra = PQgetResult(m_pPGConn))
                PQclear(extra);
        }
    }
    // Alarms run after the values in the same transaction, so a refused alarm also undoes the
    // values.
    std::string alarmSql;
    if (ok && !BuildAlarmSql(m_pPGConn, recs, from, to, alarmSql)) {
        // Only a text the server's encoding cannot hold fails here.
        ZephLog("FATAL: A record's text cannot be quoted for the database.");
        run(PQexec(m_pPGConn, "ROLLBACK"), "ROLLBACK");
        // Rejected sends the range into splitting, which narrows down to the record whose text
        // cannot be quoted.
        return PushResult::Rejected;
    }
    if (ok && !alarmSql.empty())
        ok = run(PQexec(m_pPGConn, alarmSql.c_str()), alarmSql);
    if (ok)
        ok = run(PQexec(m_pPGConn, "COMMIT"), "COMMIT");
    if (ok)
        return PushResult::Stored;

    ZephLog("FATAL: Data insert query [" + TruncatedForLog(failedSql) + "] failed.");
    ZephLog(std::string("Error Msg: [") + PQerrorMessage(m_pPGConn) + "]");
    // A lost connection is dropped so the next Push reconnects.
    if (PQstatus(m_pPGConn) != CONNECTION_OK) {
        DropDb();
        return PushResult::Failed;
    }
    // The failed statement leaves the transaction open and aborted: every
    // later batch would fail with it.
    if (PQtransactionStatus(m_pPGConn) != PQTRANS_IDLE) {
        PGresult* rb = PQexec(m_pPGConn, "ROLLBACK");
        bool rolledBack = rb != nullptr && PQresultStatus(rb) == PGRES_COMMAND_OK;
        if (rb != nullptr)
            PQclear(rb);
        if (!rolledBack || PQtransactionStatus(m_pPGConn) != PQTRANS_IDLE) {
            DropDb();
            return PushResult::Failed;
        }
    }
    // Data exceptions (22...) and constraint violations (23...) come from a
    // record's content; anything else (a missing table, a shutdown) is the
    // database's state and is waited out.
    if (sqlState.compare(0, 2, "22") == 0 || sqlState.compare(0, 2, "23") == 0)
        return PushResult::Rejected;
    // An empty sqlState also lands here. For example, 23505 gives Rejected, while 57P01 gives
    // Failed.
    return PushResult::Failed;
}

void HistoryLogger::DbFailed()
{
    // Counts the failure in m_dbPace and logs only when it returns true.
    if (m_dbPace.Failed())
        ZephLog("FATAL: Failed to Push data to PostgreSQL DB! Will keep retrying..." + m_dbPace.CountText());
}

void HistoryLogger::DbAnswered()
{
    // Logs a recovery only after counted failures.
    if (m_dbPace.Count() > 0)
        ZephLog("The PostgreSQL DB answers again" + m_dbPace.CountText());
    m_dbPace.Succeeded();
}

// Works a stack of ranges until all of recs is stored or set aside: Failed retries the same range
// after the pause, Rejected halves it. For example, 5 records with a bad third: [0,5) refused;
// [0,2) stored; [2,5) refused; [2,3) set aside; [3,5) stored.
void HistoryLogger::Store(const std::vector<HistoryRecord>& recs, const std::string& batchTime)
{
    struct Range {
        size_t from, to;
    };
    std::vector<Range> work{{0, recs.size()}};
    while (!work.empty()) {
        const Range r = work.back();
        PushResult res;
        {
            // Push's own failure logs are muted while an outage is being counted.
            ZephLogMute quiet(m_dbPace.Count() > 0);
            res = Push(recs, r.from, r.to, batchTime);
        }
        if (res == PushResult::Failed) {
            DbFailed();
            usleep(static_cast<useconds_t>(m_nRetryPauseMs) * 1000);
            continue;
        }
        DbAnswered();
        if (res == PushResult::Stored) {
            work.pop_back();
            continue;
        }
        work.pop_back();
        if (r.to - r.from == 1) {
            // A set-aside record is not retried; it is logged from its source text.
            ++m_nSetAside;
            ZephLog("FATAL: The database refuses this record; it is set aside: [" +
                    TruncatedForLog(recs[r.from].source, kRecordLogLength) + "]");
            continue;
        }
        // Halves in order, the first on top: later records still apply after
        // earlier ones to the same alarm.
        const size_t mid = r.from + (r.to - r.from) / 2;
        ZephLog("The database refused " + std::to_string(r.to - r.from) +
                " records: storing them in two parts");
        work.push_back({mid, r.to});
        work.push_back({r.from, mid});
    }
}

bool HistoryLogger::PopPush()
{
    const ReadTrimQueue::Result r = m_source.Cycle(
        [this](const std::vector<std::string>& elements) { return HandleBatch(elements); });
    // Any other result of Cycle gives false.
    return r == ReadTrimQueue::Result::Empty || r == ReadTrimQueue::Result::Handled;
}

// Parses and stores one batch stamped with one batch time (create_time), and returns true on every
// path. It returns only once each record is stored or set aside, or when nothing parsed.
bool HistoryLogger::HandleBatch(const std::vector<std::string>& elements)
{
    char batchTime[32];
    GetReadableTimeInMillisecs(batchTime, false);

    std::vector<HistoryRecord> recs;
    recs.reserve(elements.size());
    size_t valueRows = 0, alarmRows = 0;
    size_t next = 0;
    bool batchLogged = false;
    // Parses the next slice of the batch into recs; false once all is parsed.
    auto parseMore = [&]() {
        // next keeps its place between calls. For example, 1200 elements parse as 500, 500, 200,
        // and the last call returns false.
        const size_t end = std::min(elements.size(), next + kParseSlice);
        for (; next < end; ++next) {
            const std::string& e = elements[next];
            if (e.empty())
                continue;
            HistoryRecord rec;
            RecordParse p = ParseHistoryRecord(e, rec);
            if (p == RecordParse::Ignored)
                continue;
            if (p == RecordParse::Bad) {
                // Element texts, cut short: a record is never printed from
                // its parsed form, and one huge element cannot flood the log.
                ZephLog("FATAL: Failed to parse json data [" + TruncatedForLog(e, kRecordLogLength) +
                        "] or missing attrib in json data!");
                // The whole batch once, not once per bad element.
                if (!batchLogged) {
                    // idx counts only non-empty elements.
                    size_t idx = 0;
                    for (const std::string& all : elements)
                        if (!all.empty())
                            ZephLog(std::to_string(idx++) + ": [" +
                                    TruncatedForLog(all, kRecordLogLength) + "]");
                    batchLogged = true;
                }
                continue;
            }
            if (rec.kind == HistoryRecord::Kind::Value)
                ++valueRows;
            else
                ++alarmRows;
            recs.push_back(std::move(rec));
        }
        return next < elements.size();
    };

    timespec t0, t1;
    clock_gettime(CLOCK_REALTIME, &t0);
    // First attempt while parsing; a batch that was not stored that way is
    // stored by the retrying, splitting path once it is parsed whole.
    parseMore();
    // The first slice is parsed beforehand so its rows go out in the first COPY round; Push parses
    // the rest through more.
    PushResult first;
    {
        ZephLogMute quiet(m_dbPace.Count() > 0);
        first = Push(recs, 0, SIZE_MAX, batchTime, parseMore);
    }
    // Finishes parsing when Push returned before calling more (no connection, failed BEGIN), so
    // Store gets the whole batch.
    while (parseMore()) {
    }
    // A batch of only empty, ignored or bad elements ends here with no timing line or pause.
    if (recs.empty())
        return true;
    ZephLog("actual & calc = [" + std::to_string(valueRows) + "]; alarms = [" +
            std::to_string(alarmRows) + "]");
    if (first == PushResult::Failed) {
        // The pause comes before Store, whose first Push follows at once.
        DbFailed();
        usleep(static_cast<useconds_t>(m_nRetryPauseMs) * 1000);
    } else {
        DbAnswered();
    }
    if (first != PushResult::Stored)
        Store(recs, batchTime);
    clock_gettime(CLOCK_REALTIME, &t1);
    // Borrows a second when the nanoseconds went backwards. For example, 2.1 s to 3.05 s gives sec
    // 1 and usec -50000, then 0.950000.
    long sec = static_cast<long>(t1.tv_sec - t0.tv_sec);
    long usec = (t1.tv_nsec - t0.tv_nsec) / 1000;
    if (usec < 0) {
        --sec;
        usec += 1000000;
    }
    char elapsed[64];
    snprintf(elapsed, sizeof(elapsed), "%ld.%06ld", sec, usec);
    // Counts value rows parsed, including any set aside.
    ZephLog(std::to_string(valueRows) + " recs inserted in " + elapsed + " secs");
    return true;
}
