/*
 * Turns one popped element into a typed HistoryRecord. FlatRecord parses the JSON and
 * GetRecordText takes each member as text. The strict checkers below accept only plain decimal ids
 * and numbers, one fixed date-time layout, and 0/1/t/f/true/false flags. The "tt" member picks the
 * kind (1 or 3 a value, 2 a status change, 4 an acknowledgement) and with it the members that must
 * be present. A record is Bad as soon as one check fails, and Ignored when it is an object without
 * a "tt" text or with another kind.
 */
#include "HistoryRecord.h"

#include "ZephRecord.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <strings.h>

using json = nlohmann::json;

namespace {

// Moves i over at most max ASCII digits and succeeds when at least min were passed. With min 0 it
// never fails, and callers compare i before and after to see whether any digit was read.
bool Digits(const std::string& s, size_t& i, size_t min, size_t max)
{
    size_t n = 0;
    while (i < s.size() && n < max && isdigit(static_cast<unsigned char>(s[i]))) {
        ++i;
        ++n;
    }
    return n >= min;
}

int Field(const std::string& s, size_t from, size_t len)
{
    return atoi(s.substr(from, len).c_str());
}

} // namespace

// Only an optional sign and one to ten digits pass, so strtoll cannot overflow. For example,
// "4294967296" has ten digits but is above INT_MAX and is refused, while "-2147483648" passes.
bool ParseRecordId(const std::string& text, long long& id)
{
    size_t i = 0;
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        ++i;
    if (!Digits(text, i, 1, 10) || i != text.size())
        return false;
    long long v = strtoll(text.c_str(), nullptr, 10);
    // Ids are 32-bit columns.
    if (v < INT_MIN || v > INT_MAX)
        return false;
    id = v;
    return true;
}

bool ParseRecordNumber(const std::string& text, double& value)
{
    // Decimal only: no "nan", "inf", hex or blanks.
    size_t i = 0;
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        ++i;
    size_t start = i;
    Digits(text, i, 0, SIZE_MAX);
    bool intDigits = i > start;
    bool fracDigits = false;
    if (i < text.size() && text[i] == '.') {
        ++i;
        size_t f = i;
        Digits(text, i, 0, SIZE_MAX);
        fracDigits = i > f;
    }
    // A lone sign or "." has no digit on either side and is refused, while "5." and ".5" pass.
    if (!intDigits && !fracDigits)
        return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '-' || text[i] == '+'))
            ++i;
        // The exponent keeps at most four digits: "1e99999" stops after four and then fails the
        // end check. "1e400" gets through here, but strtod gives infinity, which isfinite refuses.
        if (!Digits(text, i, 1, 4))
            return false;
    }
    if (i != text.size())
        return false;
    errno = 0;
    double v = strtod(text.c_str(), nullptr);
    // A tiny value such as "1e-400" is finite (zero or subnormal) and is accepted.
    if (!std::isfinite(v))
        return false;
    value = v;
    return true;
}

bool IsRecordTime(const std::string& text)
{
    // "YYYY/MM/DD HH:MM:SS[.fff]" (also '-' between the date fields).
    size_t i = 0;
    if (!Digits(text, i, 4, 4) || i >= text.size() || (text[i] != '/' && text[i] != '-'))
        return false;
    const char sep = text[i++];
    if (!Digits(text, i, 2, 2) || i >= text.size() || text[i++] != sep)
        return false;
    // Date and time are split by a blank or by 'T'.
    if (!Digits(text, i, 2, 2) || i >= text.size() || (text[i] != ' ' && text[i] != 'T'))
        return false;
    ++i;
    if (!Digits(text, i, 2, 2) || i >= text.size() || text[i++] != ':')
        return false;
    if (!Digits(text, i, 2, 2) || i >= text.size() || text[i++] != ':')
        return false;
    if (!Digits(text, i, 2, 2))
        return false;
    if (i < text.size() && text[i] == '.') {
        ++i;
        if (!Digits(text, i, 1, 6))
            return false;
    }
    if (i != text.size())
        return false;
    // The fixed offsets hold because every field before the seconds has an exact width. Fields are
    // digits only, so no lower bound is needed for hour, minute or second. Day is checked only
    // against 31, so "0000/02/31 23:59:60" passes with month 2, day 31 and second 60.
    int month = Field(text, 5, 2), day = Field(text, 8, 2);
    int hour = Field(text, 11, 2), minute = Field(text, 14, 2), second = Field(text, 17, 2);
    return month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23 && minute <= 59 &&
           second <= 60;
}

bool ParseRecordFlag(const std::string& text, bool& flag)
{
    // Case is ignored only for the letters: "T" and "TRUE" are true, while "01" or " 1" match
    // nothing and fail.
    if (text == "1" || strcasecmp(text.c_str(), "t") == 0 || strcasecmp(text.c_str(), "true") == 0) {
        flag = true;
        return true;
    }
    if (text == "0" || strcasecmp(text.c_str(), "f") == 0 || strcasecmp(text.c_str(), "false") == 0) {
        flag = false;
        return true;
    }
    return false;
}

RecordParse ParseHistoryRecord(const std::string& element, HistoryRecord& rec)
{
    // rec is reset so no field of an earlier record survives. source is set before parsing so that
    // even a Bad element can be logged as it was popped.
    rec = HistoryRecord();
    rec.source = element;
    FlatRecord doc;
    if (!doc.Parse(element))
        return RecordParse::Bad;
    std::string tt;
    if (!GetRecordText(doc, "tt", tt))
        return doc.IsObject() ? RecordParse::Ignored : RecordParse::Bad;
    std::string id, val, time;
    // Kinds "1" and "3" are stored alike, as values.
    if (tt == "1" || tt == "3") {
        rec.kind = HistoryRecord::Kind::Value;
        if (!GetRecordText(doc, "tid", id) || !GetRecordText(doc, "val", val) ||
            !GetRecordText(doc, "ts", time))
            return RecordParse::Bad;
        if (!ParseRecordId(id, rec.id) || !ParseRecordNumber(val, rec.value) ||
            !IsRecordTime(time))
            return RecordParse::Bad;
        rec.time = time;
        return RecordParse::Ok;
    }
    if (tt == "2") {
        rec.kind = HistoryRecord::Kind::StatusChange;
        if (!GetRecordText(doc, "sid", id) || !GetRecordText(doc, "val", val) ||
            !GetRecordText(doc, "ts", time))
            return RecordParse::Bad;
        if (!ParseRecordId(id, rec.id) || !ParseRecordFlag(val, rec.status) || !IsRecordTime(time))
            return RecordParse::Bad;
        rec.time = time;
        return RecordParse::Ok;
    }
    // user and comment are kept as given, with no check here; only their escaping when the alarm
    // SQL is built keeps them out of the statement text.
    if (tt == "4") {
        rec.kind = HistoryRecord::Kind::Ack;
        std::string ack;
        if (!GetRecordText(doc, "sid", id) || !GetRecordText(doc, "val", val) ||
            !GetRecordText(doc, "ack_time", time) || !GetRecordText(doc, "ack", ack) ||
            !GetRecordText(doc, "user", rec.user) || !GetRecordText(doc, "comment", rec.comment))
            return RecordParse::Bad;
        if (!ParseRecordId(id, rec.id) || !ParseRecordFlag(val, rec.status) ||
            !ParseRecordFlag(ack, rec.ack) || !IsRecordTime(time))
            return RecordParse::Bad;
        rec.time = time;
        return RecordParse::Ok;
    }
    return RecordParse::Ignored;
}
