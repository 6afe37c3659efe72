#pragma once

// One configured alarm: a threshold with hysteresis on one watched (primary)
// tag, rising or falling, optionally latching until acknowledged. Alarms on
// the same primary tag form a chain through m_pNextAlarmTag.

#include <nlohmann/json.hpp>
#include <string>

class AlarmTag {
public:
    AlarmTag();
    virtual ~AlarmTag();

    // Texts of one alarm_settings row; direction and latch are PostgreSQL
    // booleans ("t" is true).
    bool Init(const char* tid, const char* direction, const char* threshold,
              const char* hysteresis, const char* latch, const char* pid, const char* sid);
    // Restores the state from the texts of an alarm_snapshot row.
    bool OnUpdateInitData(const char* alarmStatus, const char* ackStatus, const char* ackUser,
                          const char* ackTime, const char* ackComments, const char* createTime,
                          const char* resetTime);
    // The alarm condition on the last value; only reports it.
    bool FindAlarmStatusBasedOnPrimaryTagValue(bool& active, bool fromAck);

    // A value of the primary tag for this alarm and every later one in the
    // chain; true when out holds records (one per line).
    bool OnNewData(std::string& out, const nlohmann::json& record);
    bool OnNewData2(std::string& out, const nlohmann::json& record);
    // An acknowledgement from the web application. Its record carries the
    // status after it ("val"), so alarm_snapshot follows the engine.
    bool OnAckData(std::string& out, const nlohmann::json& record);
    // A state request; cid is echoed.
    bool OnDataReq(std::string& out, const std::string& cid);

    int m_nAssetDetailId;
    int m_nPrimaryAssetDetailId;
    int m_nAlarmSettingsId;
    bool m_bDirection;
    bool m_bLatch;
    double m_dThreshold;
    double m_dHysteresis;
    std::string m_strAckUser;
    std::string m_strAckComments;
    std::string m_strCreateTime;
    std::string m_strAckTime;
    std::string m_strResetTime;
    bool m_bAckStatus;
    bool m_bAlarmStatus;
    double m_dPrimaryTagValue;
    AlarmTag* m_pNextAlarmTag;
    // A value arrived since Init; until then m_dPrimaryTagValue means nothing.
    bool m_bHaveValue;

private:
    std::string StatusChangeRecord(bool status, const std::string& ts) const;
    std::string AckRecord(const std::string& ackTime, bool status) const;
};
