#pragma once

// The history logger: pops pgsinkq in batches and stores each batch in the
// zeph database as one transaction (values into history, alarm events into
// alarm_log, alarm states into alarm_snapshot).

#include "FailurePace.h"
#include "HistoryRecord.h"
#include "ReadTrimQueue.h"
#include "ZephConnections.h"

#include <functional>
#include <string>
#include <vector>

class CHiredis;

class HistoryLogger {
public:
    using DbConnector = std::function<PGconn*()>;

    // How one attempt to store records ended.
    enum class PushResult {
        Stored,
        Rejected, // the database refused the content (a bad value): rolled back
        Failed    // no connection, or a failure not caused by the content
    };

    HistoryLogger(std::string redisHost = kZephRedisHost, int redisPort = kZephRedisPort,
                  DbConnector connectDb = nullptr);
    virtual ~HistoryLogger();

    // One cycle: read the head of pgsinkq, parse, store, trim what was
    // stored (ReadTrimQueue). False when the read failed or the trim is
    // still outstanding.
    bool PopPush();
    // One try at the zeph store and at the database, at start. A failure
    // also goes to standard error, naming the host:port (or settings file)
    // concerned, for a person who started the logger by hand; the cycles
    // retry as usual either way. False when either could not be reached.
    bool CheckConnections();
    // Records handed over by the last cycle (0: pgsinkq was empty).
    size_t LastBatchSize() const { return m_source.LastBatchSize(); }
    // Pause before the next cycle: 10 ms, growing to about 1 s while the
    // store cannot be reached or read.
    unsigned PauseMs() const { return m_source.LoopPauseMs(); }

    // Stores recs as one transaction. A batch the database refuses for its
    // content is split until only the refused records are left, which are
    // logged and set aside; a failed connection is retried every
    // m_nRetryPauseMs until the records are stored.
    void Store(const std::vector<HistoryRecord>& recs, const std::string& batchTime);

    // One attempt at recs[from, to). more, when given, appends the next
    // parsed records to recs (false once the last are in): their rows are
    // sent while the database stores the earlier ones.
    PushResult Push(const std::vector<HistoryRecord>& recs, size_t from, size_t to,
                    const std::string& batchTime, const std::function<bool()>& more = nullptr);

    // The alarm statements (alarm_log rows, alarm_snapshot updates) of
    // recs[from, to), every text escaped for conn. False when a text cannot
    // be escaped.
    static bool BuildAlarmSql(PGconn* conn, const std::vector<HistoryRecord>& recs, size_t from,
                              size_t to, std::string& sql);

    int m_nRetryPauseMs = 1000;
    // Records set aside since start (refused by the database).
    size_t m_nSetAside = 0;

    PGconn* m_pPGConn = nullptr;

private:
    bool HandleBatch(const std::vector<std::string>& elements);
    void DropDb();

    // A database that cannot store (away, refusing) is one report per
    // failure burst; the retries of a reported burst log nothing.
    void DbFailed();
    void DbAnswered();

    DbConnector m_fnConnectDb;
    FailurePace m_dbPace{1000};
    std::string m_strRedisHost;
    int m_nRedisPort;
    ReadTrimQueue m_source;
};
