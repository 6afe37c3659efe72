#pragma once

// One record of pgsinkq, checked and typed, so that nothing of its text
// reaches SQL unless it is a number, a time, a flag or an escaped text.

#include <string>

struct HistoryRecord {
    enum class Kind { Value, StatusChange, Ack };
    Kind kind = Kind::Value;
    long long id = 0;      // "tid" of a value, "sid" of an alarm record
    double value = 0;      // "val" of a value (finite)
    bool status = false;   // "val" of an alarm record
    bool ack = false;      // "ack" of an acknowledgement
    std::string time;      // "ts", or "ack_time" of an acknowledgement
    std::string user;      // acknowledgement texts
    std::string comment;
    std::string source;    // the element as popped, for log lines
};

enum class RecordParse { Ok, Ignored, Bad };

// Parses one element. Ignored: a kind the logger does not store ("tt" other
// or absent). Bad: not JSON, a member missing, or a member that is not what
// it must be (id not an integer, value not a finite number, time not a time,
// flag not 0/1).
RecordParse ParseHistoryRecord(const std::string& element, HistoryRecord& rec);

// Strict checks used by the parser.
bool ParseRecordId(const std::string& text, long long& id);
bool ParseRecordNumber(const std::string& text, double& value);
bool IsRecordTime(const std::string& text);
bool ParseRecordFlag(const std::string& text, bool& flag);
