/*
 * Keeps, for one tag of the files client, the last CSV row it offered and decides which rows of a
 * scan are new. Init reads the tag line, TakePrevData restores the last row from an offline record
 * line, and each pass calls BeginPass, then PreExtractData or NoteRow for each row in file order.
 * Rows pushed by ExtractData collect in the round list until SettleRound learns what the store
 * kept. It then moves the last row back to the last confirmed one and keeps the unconfirmed rest,
 * so the next scan pushes only those.
 */
#include "FilesTag.h"

#include "CHiredis.h"
#include "DriverGlobals.h"
#include "OfflineRecordFile.h"
#include "Utils.h"

#include <cerrno>
#include <cstdlib>

namespace {

// A 1-based column number: decimal, at least 1, fits in 32 bits.
bool ReadColumn(const std::string& text, int32_t& out)
{
    if (!IsNumber(text))
        return false;
    errno = 0;
    long long v = strtoll(text.c_str(), nullptr, 10);
    // The bounds keep 1 to 2147483647, so both "0" and "2147483648" fail and out is left
    // unchanged.
    if (errno != 0 || v < 1 || v > 2147483647LL)
        return false;
    out = static_cast<int32_t>(v);
    return true;
}

} // namespace

FilesTag::FilesTag() : m_nDataCol(0), m_nTimeCol(0), m_bPrevDataFound(false) {}

FilesTag::~FilesTag() = default;

bool FilesTag::Init(const std::string& line)
{
    if (!Command::Init(line))
        return false;
    std::vector<std::string> f;
    Tokenize(line, f, ',', false, true, true);
    // The port is field 0, and the data and date-time columns are fields 19 and 20, 1-based;
    // GetDataCol and GetTimeCol turn them 0-based.
    if (f.size() < 21)
        return false;
    // The port number must name a port: a larger one would wrap to another.
    errno = 0;
    // A port field that is not a number becomes 0, which the range test refuses just as it refuses
    // 256.
    long long port = IsNumber(f[0]) ? strtoll(f[0].c_str(), nullptr, 10) : 0;
    if (errno != 0 || port < 1 || port > 255) {
        m_sstrLogMsg << "Invalid tag [id = " << m_nTagId << "] - bad port number = [" << f[0]
                     << "]. Valid range [1 - 255]";
        LogMsg();
        return false;
    }
    if (!ReadColumn(f[19], m_nDataCol)) {
        m_sstrLogMsg << "Invalid tag [id = " << m_nTagId << "] - bad Data Column = [" << f[19]
                     << "]. Valid range [1 - 2147483647]";
        LogMsg();
        return false;
    }
    if (!ReadColumn(f[20], m_nTimeCol)) {
        m_sstrLogMsg << "Invalid tag [id = " << m_nTagId << "] - bad Date-Time Column = [" << f[20]
                     << "]. Valid range [1 - 2147483647]";
        LogMsg();
        return false;
    }
    return true;
}

bool FilesTag::TakePrevData(const std::vector<std::string>& fields)
{
    // Fields 0, 2 and 3 hold the tag id, date-time and value; a line of another tag is refused.
    if (fields.size() != 4 || !IsPositiveNumber(fields[0]))
        return false;
    errno = 0;
    unsigned long long id = strtoull(fields[0].c_str(), nullptr, 10);
    if (errno != 0 || id != m_nTagId)
        return false;
    m_strPrevDateTime = fields[2];
    m_strPrevValue = fields[3];
    // The restored row has no known place, so the first equal row of the next pass counts as it.
    m_place = csv::RowPlace();
    m_bPlaceHeld = false;
    return true;
}

bool FilesTag::CheckIfThisLineMatchesPrevData(const std::string& dateTime, const std::string& value) const
{
    return value == m_strPrevValue && dateTime == m_strPrevDateTime;
}

void FilesTag::BeginPass(bool placeHeld)
{
    m_bPrevDataFound = false;
    // The place is trusted only when the caller says the file still holds it, the place is known
    // and a last row exists.
    m_bPlaceHeld = placeHeld && m_place.valid && IsPrevDataAvailable();
}

bool FilesTag::IsNewRow(const std::string& dateTime, const std::string& value, const csv::RowPlace& place)
{
    // With no last row (first run, or after ForgetPrevData) every row is new.
    if (!IsPrevDataAvailable())
        return true;
    // A different row is new only once the last row was met in this pass; rows before it are old.
    if (!CheckIfThisLineMatchesPrevData(dateTime, value))
        return m_bPrevDataFound;
    // Equal to the last row offered: a repeat of it once it is met.
    if (m_bPrevDataFound)
        return false;
    // An equal row before the place that still holds the last row.
    if (m_bPlaceHeld && !(place == m_place))
        return false;
    m_bPrevDataFound = true;
    m_place = place;
    return false;
}

void FilesTag::NoteRow(const std::string& dateTime, const std::string& value, const csv::RowPlace& place)
{
    IsNewRow(dateTime, value, place);
}

bool FilesTag::PreExtractData(const std::string& dateTime, const std::string& value, const std::string& portName,
                              const csv::RowPlace& place)
{
    if (!IsNewRow(dateTime, value, place))
        return false;
    // The row among those of the partly confirmed round still to meet; the
    // ones before it are no longer in the file. A row that is none of them
    // is new to the file.
    size_t at = m_nAgainPos;
    // The search starts at m_nAgainPos, so entries passed over are rows no longer in the file.
    while (at < m_vecAgain.size() && !(m_vecAgain[at].dateTime == dateTime && m_vecAgain[at].value == value))
        ++at;
    if (at == m_vecAgain.size())
        return ExtractData(dateTime, value, portName, place);
    // Example: a round pushed A, B and C, and the store kept A and C. Here B comes back unstored
    // and is pushed again, while C is stored and is only taken.
    if (m_vecAgain[at].stored) {
        // The store took it although a row before it was refused.
        m_nAgainPos = at + 1;
        TakeRow(dateTime, value, place, -1);
        return false;
    }
    if (!ExtractData(dateTime, value, portName, place))
        return false;
    // The position moves only after a push went through, so a failed push leaves the entry to be
    // met again.
    m_nAgainPos = at + 1;
    return true;
}

bool FilesTag::ExtractData(const std::string& dateTime, const std::string& value, const std::string& portName,
                           const csv::RowPlace& place)
{
    // Without a connection nothing is sent, and nothing may count as sent.
    if (g_pHiredis == nullptr)
        return false;
    char ts[64];
    GetUTCReadableTimeInMillisecs(ts, false);
    std::string record = "{\"tid\":\"" + std::to_string(m_nTagId) + "\",\"tt\":\"1\",\"tn\":\"" +
                         JsonEscape(m_strTagName) + "\",\"val\":\"" + JsonEscape(value) + "\",\"fmt\":\"" +
                         std::to_string(m_nDataFormatCode) + "\",\"drv\":\"" + JsonEscape(portName) +
                         "\",\"dts\":\"" + JsonEscape(dateTime) + "\",\"ts\":\"" + ts + "\"}";
    // A refused send leaves the last row unchanged, so this row stays new for the next scan.
    if (!SendToDataMsgQ(record)) {
        m_sstrLogMsg << m_nTagId << ": Unable to send to msgq " << record;
        LogMsg();
        return false;
    }
    m_sstrLogMsg << m_nTagId << ": Sent to msgq " << record;
    LogMsg();
    // Outside a batch the push has been answered already.
    TakeRow(dateTime, value, place, m_nQueuedIndex);
    return true;
}

void FilesTag::TakeRow(const std::string& dateTime, const std::string& value, const csv::RowPlace& place,
                       long pipelineIndex)
{
    // The first row of a round saves the last row before it, which SettleRound restores when no
    // row of the round was confirmed.
    if (m_vecRound.empty()) {
        m_strRoundStartValue = m_strPrevValue;
        m_strRoundStartDateTime = m_strPrevDateTime;
        m_roundStartPlace = m_place;
    }
    m_vecRound.push_back(Row{dateTime, value, place, pipelineIndex, pipelineIndex < 0});
    m_strPrevValue = value;
    m_strPrevDateTime = dateTime;
    m_place = place;
    m_bPrevDataFound = true;
}

bool FilesTag::IsStored(const Row& row, const std::vector<bool>& carried) const
{
    if (row.pipelineIndex < 0)
        return row.stored;
    size_t i = static_cast<size_t>(row.pipelineIndex);
    // An index past the end of carried counts as not stored, so an empty carried confirms no
    // pushed row.
    return i < carried.size() && carried[i];
}

bool FilesTag::SettleRound(const std::vector<bool>& carried, std::string& offlineLine)
{
    offlineLine.clear();
    if (m_vecRound.empty())
        return true;
    size_t confirmed = 0;
    // Only the leading run of stored rows is confirmed: with carried {true,false,true} for A, B
    // and C, confirmed is 1 and the offline line names A.
    while (confirmed < m_vecRound.size() && IsStored(m_vecRound[confirmed], carried))
        ++confirmed;
    if (confirmed > 0) {
        const Row& last = m_vecRound[confirmed - 1];
        offlineLine = OfflineRecordFile::FormatLine(m_nTagId, m_strTagName, last.dateTime, last.value);
    }
    if (confirmed == m_vecRound.size()) {
        m_vecRound.clear();
        return true;
    }
    // Moving the last row back makes IsNewRow treat the unconfirmed rows as new again.
    if (confirmed > 0) {
        m_strPrevValue = m_vecRound[confirmed - 1].value;
        m_strPrevDateTime = m_vecRound[confirmed - 1].dateTime;
        m_place = m_vecRound[confirmed - 1].place;
    } else {
        m_strPrevValue = m_strRoundStartValue;
        m_strPrevDateTime = m_strRoundStartDateTime;
        m_place = m_roundStartPlace;
    }
    std::vector<Row> again;
    for (size_t i = confirmed; i < m_vecRound.size(); ++i) {
        const Row& r = m_vecRound[i];
        again.push_back(Row{r.dateTime, r.value, r.place, -1, IsStored(r, carried)});
    }
    // Entries of an earlier partial round that were not met yet stay behind the new ones, in file
    // order.
    again.insert(again.end(), m_vecAgain.begin() + static_cast<long>(m_nAgainPos), m_vecAgain.end());
    m_vecAgain.swap(again);
    m_nAgainPos = 0;
    m_vecRound.clear();
    return false;
}

void FilesTag::EndScan()
{
    m_vecAgain.clear();
    m_nAgainPos = 0;
}

void FilesTag::ForgetPrevData()
{
    // With both value and date-time empty, IsPrevDataAvailable is false and every row counts as
    // new.
    m_strPrevValue.clear();
    m_strPrevDateTime.clear();
    m_place = csv::RowPlace();
    m_bPlaceHeld = false;
    m_bPrevDataFound = false;
    m_nMissedScans = 0;
    EndScan();
}
