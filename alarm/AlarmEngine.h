#pragma once

// The alarm engine: loads the alarms from the zeph database, rebuilds
// alarm_snapshot from their last states, then turns the records of alarmq
// into alarm records for thedata and pgsinkq.

#include "AlarmTag.h"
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

    // Loads the alarms and rebuilds alarm_snapshot; false only when the
    // database cannot be opened.
    bool ReadAlarmConfig();
    // One cycle: pop alarmq, evaluate, push; false when the pop failed.
    bool PopProcessPush();
    // One parsed record; true when out holds records to push.
    bool ProcessAlarm(const nlohmann::json& record, std::string& out, bool& toPgsinkq,
                      bool& toThedata);
    // Pushes the lines of out in one pipelined round trip.
    bool Push(const std::string& out, bool& toPgsinkq, bool& toThedata);

    // With no alarm configured nothing can judge alarmq, yet the links keep
    // filling it: pops and drops it for waitMs (logged), so it cannot grow
    // while the engine keeps restarting.
    void DiscardWhileUnconfigured(int waitMs);

    size_t AlarmCount() const { return m_vecAlarms.size(); }
    AlarmTag* FindBySettingsId(int sid) const;
    AlarmTag* FindChain(int primaryId) const;

    // Pause between failed pushes of one record's output.
    int m_nPushRetryPauseMs = 1000;

    CHiredis* m_pZephRedis = nullptr;
    // Counts connections made, so a trim never runs on a newer connection
    // than the one its batch was read on.
    unsigned long long m_nRedisGeneration = 0;
    std::map<int, AlarmTag*> m_mapPrimaryIdToAlarmTag;
    std::map<int, AlarmTag*> m_mapAlarmSettingsIdToAlarmTag;

private:
    bool EnsureRedis();
    void DropRedis();
    void LoadAlarms(PGconn* conn);
    void RebuildSnapshot(PGconn* conn);

    std::string m_strRedisHost;
    int m_nRedisPort;
    DbConnector m_fnConnectDb;
    std::vector<std::unique_ptr<AlarmTag>> m_vecAlarms;
};
