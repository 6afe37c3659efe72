/*
 * Evaluates one alarm's threshold with hysteresis on each value of its primary tag and builds the
 * JSON records that report it, one per line. Init reads the settings row and OnUpdateInitData
 * restores the last state; after that, OnNewData walks the chain and each OnNewData2 appends a tt
 * 2 record when the state flips. OnAckData and OnDataReq replace out with tt 4 or tt 5 records.
 * All of them share the alarm status, the acknowledgement fields and times, and the last value.
 */
#include "AlarmTag.h"

#include "CLog.h"
#include "Utils.h"
#include "ZephConnections.h"
#include "ZephRecord.h"

#include <cstdlib>
#include <sstream>
#include <strings.h>

using ojson = nlohmann::ordered_json;

namespace {

bool IsPgTrue(const char* text)
{
    // Only "t", in either case, is true; a null pointer, "f" or any other text is false.
    return text != nullptr && strcasecmp(text, "t") == 0;
}

const char* Flag(bool b)
{
    return b ? "1" : "0";
}

std::string UtcNow()
{
    char buf[32];
    GetUTCReadableTimeInMillisecs(buf, false);
    return buf;
}

void AppendLine(std::string& out, const std::string& line)
{
    // The newline only separates records, so out never starts or ends with one.
    if (!out.empty())
        out += "\n";
    out += line;
}

} // namespace

AlarmTag::AlarmTag()
    : m_nAssetDetailId(0), m_nPrimaryAssetDetailId(0), m_nAlarmSettingsId(0), m_bDirection(false),
      m_bLatch(false), m_dThreshold(0), m_dHysteresis(0), m_bAckStatus(false),
      m_bAlarmStatus(false), m_dPrimaryTagValue(0), m_pNextAlarmTag(nullptr), m_bHaveValue(false)
{
}

AlarmTag::~AlarmTag() = default;

bool AlarmTag::Init(const char* tid, const char* direction, const char* threshold,
                    const char* hysteresis, const char* latch, const char* pid, const char* sid)
{
    // A null or malformed number becomes 0 with no error, and strtod below does the same for the
    // threshold and hysteresis.
    m_nAssetDetailId = atoi(tid ? tid : "");
    m_nPrimaryAssetDetailId = atoi(pid ? pid : "");
    m_nAlarmSettingsId = atoi(sid ? sid : "");
    m_bDirection = IsPgTrue(direction);
    m_bLatch = IsPgTrue(latch);
    m_dThreshold = strtod(threshold ? threshold : "", nullptr);
    m_dHysteresis = strtod(hysteresis ? hysteresis : "", nullptr);
    // Until the first value arrives, OnAckData keeps the restored status instead of judging the
    // value 0.
    m_dPrimaryTagValue = 0;
    m_bHaveValue = false;
    std::stringstream s;
    s << "New Alarm Tag: (sid,tid,ptid,dir,lat,thr,hyst) = (" << m_nAlarmSettingsId << ","
      << m_nAssetDetailId << "," << m_nPrimaryAssetDetailId << "," << Flag(m_bDirection) << ","
      << Flag(m_bLatch) << "," << m_dThreshold << "," << m_dHysteresis << ")";
    ZephLog(s.str());
    return true;
}

bool AlarmTag::OnUpdateInitData(const char* alarmStatus, const char* ackStatus,
                                const char* ackUser, const char* ackTime,
                                const char* ackComments, const char* createTime,
                                const char* resetTime)
{
    m_bAlarmStatus = IsPgTrue(alarmStatus);
    m_bAckStatus = IsPgTrue(ackStatus);
    m_strAckUser = ackUser ? ackUser : "";
    m_strAckTime = ackTime ? ackTime : "";
    m_strAckComments = ackComments ? ackComments : "";
    m_strCreateTime = createTime ? createTime : "";
    m_strResetTime = resetTime ? resetTime : "";
    return true;
}

bool AlarmTag::FindAlarmStatusBasedOnPrimaryTagValue(bool& active, bool fromAck)
{
    const double v = m_dPrimaryTagValue;
    const double t = m_dThreshold;
    const double h = m_dHysteresis;
    // An active, unacknowledged latching alarm stays active whatever the value; only the
    // evaluation an acknowledgement makes (fromAck) can clear it.
    if (m_bLatch && !fromAck && !m_bAckStatus && m_bAlarmStatus) {
        active = true;
        return true;
    }
    // Written so that NaN (every comparison false) leaves the state as it is.
    if (m_bDirection)
        active = m_bAlarmStatus ? !(v < t - h) : (v >= t);
    else
        active = m_bAlarmStatus ? !(v > t + h) : (v <= t);
    return true;
}

std::string AlarmTag::StatusChangeRecord(bool status, const std::string& ts) const
{
    // Built as text: every member is a number, a flag or a time this engine
    // made, none needs escaping, and a change costs no document.
    std::string r;
    r.reserve(96);
    r += "{\"tid\":\"";
    r += std::to_string(m_nAssetDetailId);
    r += "\",\"pid\":\"";
    r += std::to_string(m_nPrimaryAssetDetailId);
    r += "\",\"sid\":\"";
    r += std::to_string(m_nAlarmSettingsId);
    // Always tt 2; val is "1" for raised and "0" for cleared.
    r += "\",\"tt\":\"2\",\"val\":\"";
    r += Flag(status);
    r += "\",\"ts\":\"";
    r += ts;
    r += "\"}";
    return r;
}

std::string AlarmTag::AckRecord(const std::string& ackTime, bool status) const
{
    ojson r;
    r["sid"] = std::to_string(m_nAlarmSettingsId);
    r["tt"] = "4";
    r["ack"] = "1";
    r["user"] = m_strAckUser;
    r["val"] = Flag(status);
    r["comment"] = m_strAckComments;
    r["ack_time"] = ackTime;
    // The replace handler puts replacement characters for invalid UTF-8 in user or comment, so
    // dump does not throw.
    return r.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

bool AlarmTag::OnNewData(std::string& out, const nlohmann::json& record)
{
    // Every alarm in the chain sees the record, whatever the earlier ones produced. out is
    // appended to, not cleared, so the result is also true when out already held lines.
    for (AlarmTag* a = this; a != nullptr; a = a->m_pNextAlarmTag)
        a->OnNewData2(out, record);
    return !out.empty();
}

bool AlarmTag::OnNewData2(std::string& out, const nlohmann::json& record)
{
    std::string ts, val;
    // A record whose ts or val is absent, or neither a string nor a number, leaves this alarm
    // untouched.
    if (!GetRecordText(record, "ts", ts) || !GetRecordText(record, "val", val))
        return false;
    // Non-numeric text parses as 0 and still counts as a value.
    m_dPrimaryTagValue = strtod(val.c_str(), nullptr);
    m_bHaveValue = true;
    bool active = m_bAlarmStatus;
    FindAlarmStatusBasedOnPrimaryTagValue(active, false);
    if (active == m_bAlarmStatus)
        return false;
    // Any change clears the acknowledgement. A raise sets the create time and a clear sets the
    // reset time, both to the same now that goes into the record.
    m_bAckStatus = false;
    m_strAckTime.clear();
    m_strResetTime.clear();
    m_strAckUser.clear();
    m_strAckComments.clear();
    const std::string now = UtcNow();
    m_bAlarmStatus = active;
    if (active)
        m_strCreateTime = now;
    else
        m_strResetTime = now;
    const std::string rec = StatusChangeRecord(active, now);
    AppendLine(out, rec);
    ZephLog(rec);
    return true;
}

bool AlarmTag::OnAckData(std::string& out, const nlohmann::json& record)
{
    // Unlike OnNewData, out is replaced. Without sid it stays empty and the state is untouched;
    // only the presence of sid is checked.
    out.clear();
    std::string user, comment, sid;
    if (!GetRecordText(record, "sid", sid))
        return false;
    // A missing user or comment is stored as empty text.
    GetRecordText(record, "user", user);
    GetRecordText(record, "comment", comment);
    const std::string now = UtcNow();
    m_strAckUser = user;
    m_strAckComments = comment;
    m_strAckTime = now;
    m_bAckStatus = true;
    ZephLog("(AlarmTagId,AckTime,AckUser) = (" + std::to_string(m_nAlarmSettingsId) + "," + now +
            "," + user + ")");
    // An acknowledgement can only clear an alarm, never raise one, and only
    // on a value that arrived: until the first value after a start the
    // restored state stands (the value 0 is no measurement).
    const bool wasActive = m_bAlarmStatus;
    bool active = m_bAlarmStatus;
    if (m_bHaveValue)
        FindAlarmStatusBasedOnPrimaryTagValue(active, true);
    // For example, a latched rising alarm with t 80 and h 5 that is acknowledged at value 90 stays
    // active and gets a tt 4 with val "1". At 70 it clears, and out becomes a tt 4 with val "1"
    // followed by a tt 2 "0" line. An inactive alarm stays inactive and keeps the acknowledgement.
    m_bAlarmStatus = wasActive && active;
    if (wasActive && !m_bAlarmStatus) {
        // A clear: its tt 2 "0" resets the acknowledgement in alarm_snapshot,
        // as every change does, so the engine's state does the same.
        out = AckRecord(now, true);
        AppendLine(out, StatusChangeRecord(false, now));
        m_bAckStatus = false;
        m_strAckUser.clear();
        m_strAckComments.clear();
        m_strAckTime.clear();
        m_strResetTime = now;
    } else {
        // The record carries the alarm's status: alarm_snapshot takes it.
        out = AckRecord(now, m_bAlarmStatus);
    }
    ZephLog(out);
    return true;
}

// out is replaced. ts carries the create time, and empty texts stand for fields that were never
// set.
bool AlarmTag::OnDataReq(std::string& out, const std::string& cid)
{
    ojson r;
    r["tid"] = std::to_string(m_nAssetDetailId);
    r["cid"] = cid;
    r["sid"] = std::to_string(m_nAlarmSettingsId);
    r["pid"] = std::to_string(m_nPrimaryAssetDetailId);
    r["tt"] = "5";
    r["val"] = Flag(m_bAlarmStatus);
    r["user"] = m_strAckUser;
    r["ack"] = Flag(m_bAckStatus);
    r["comment"] = m_strAckComments;
    r["ack_time"] = m_strAckTime;
    r["ts"] = m_strCreateTime;
    r["reset_time"] = m_strResetTime;
    out = r.dump(-1, ' ', false, ojson::error_handler_t::replace);
    ZephLog(out);
    return true;
}
