#pragma once

// The alarm engine: loads the alarms from the zeph database, rebuilds
// alarm_snapshot from their last states, then turns the records of alarmq
// into alarm records for thedata and pgsinkq.

#include "AlarmTag.h"
#include "ListPusher.h"
#include "ReadTrimQueue.h"
#include "ZephConnections.h"

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

class CHiredis;

class AlarmEngine {
public:
    using DbConnector = std::function<PGconn*()>;

    // connectDb opens the zeph database (default: the settings file).
    AlarmEngine(std::string redisHost = kZephRedisHost, int redisPort = kZephRedisPort,
                DbConnector connectDb = nullptr);
    virtual ~AlarmEngine();

    // Loads the alarms and rebuilds alarm_snapshot; false when the database
    // cannot be opened or the settings cannot be read (then no alarm is
    // loaded and alarmq is left alone).
    bool ReadAlarmConfig();
    // One cycle: read alarmq, evaluate the batch, push its alarm records in
    // one pipeline, trim the batch (ReadTrimQueue). False when the read
    // failed or the trim is still outstanding.
    bool PopProcessPush();
    // One parsed record; true when out holds records to push. source is the
    // element's text, for the log line of a record that is skipped.
    bool ProcessAlarm(const nlohmann::json& record, std::string& out, bool& toPgsinkq,
                      bool& toThedata, const std::string* source = nullptr);
    // Hands the lines of out over and makes one attempt to push what is
    // held. False leaves the rest held: the caller calls again with the
    // same out, whose lines are then not handed over a second time.
    bool Push(const std::string& out, bool& toPgsinkq, bool& toThedata);

    // With no alarm configured nothing can judge alarmq, yet the links keep
    // filling it: pops and drops it for waitMs (logged), so it cannot grow
    // while the engine keeps restarting.
    void DiscardWhileUnconfigured(int waitMs);

    // Records handed over by the last cycle (0: alarmq was empty).
    size_t LastBatchSize() const { return m_source.LastBatchSize(); }
    // Pause before the next cycle: 10 ms, growing to about 1 s while alarmq
    // cannot be reached or read.
    unsigned PauseMs() const { return m_source.LoopPauseMs(); }
    size_t AlarmCount() const { return m_vecAlarms.size(); }
    AlarmTag* FindBySettingsId(int sid) const;
    AlarmTag* FindChain(int primaryId) const;

    // Pause between failed pushes of one record's output.
    int m_nPushRetryPauseMs = 1000;

    // Connection for the pushes; alarmq is read and trimmed on its own.
    CHiredis* m_pZephRedis = nullptr;
    std::map<int, AlarmTag*> m_mapPrimaryIdToAlarmTag;
    std::map<int, AlarmTag*> m_mapAlarmSettingsIdToAlarmTag;

private:
    bool EnsureRedis();
    void DropRedis();
    // Pushes what the pusher holds until all is stored, sending again after
    // a failure only what the store did not carry out.
    void PushAll();
    // One attempt; drops a connection that failed or timed out. why gets
    // the reason of a failure.
    bool PushHeld(std::string* why = nullptr);
    // Hands the lines of an evaluation's output to the pusher.
    void AddLines(const std::string& out, bool toPgsinkq, bool toThedata);
    bool HandleBatch(const std::vector<std::string>& batch);
    bool LoadAlarms(PGconn* conn);
    void RebuildSnapshot(PGconn* conn);

    std::string m_strRedisHost;
    int m_nRedisPort;
    DbConnector m_fnConnectDb;
    std::vector<std::unique_ptr<AlarmTag>> m_vecAlarms;
    FailurePace m_connectPace{1000};
    FailurePace m_pushPace{1000};
    ReadTrimQueue m_source;
    // Alarm records for thedata and pgsinkq: each stored once, in order.
    ListPusher m_pusher{"alarm"};
};
