#include "FilesTag.h"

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
    if (errno != 0 || v < 1 || v > 2147483647LL)
        return false;
    out = static_cast<int32_t>(v);
    return true;
}

} // namespace

FilesTag::FilesTag() : m_nDataCol(0), m_nTimeCol(0), m_bPrevDataFound(false), m_bPending(false) {}

FilesTag::~FilesTag() = default;

bool FilesTag::Init(const std::string& line)
{
    if (!Command::Init(line))
        return false;
    std::vector<std::string> f;
    Tokenize(line, f, ',', false, true, true);
    if (f.size() < 21)
        return false;
    // The port number must name a port: a larger one would wrap to another.
    errno = 0;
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
    if (fields.size() != 4 || !IsPositiveNumber(fields[0]))
        return false;
    errno = 0;
    unsigned long long id = strtoull(fields[0].c_str(), nullptr, 10);
    if (errno != 0 || id != m_nTagId)
        return false;
    m_strPrevDateTime = fields[2];
    m_strPrevValue = fields[3];
    return true;
}

bool FilesTag::CheckIfThisLineMatchesPrevData(const std::string& dateTime, const std::string& value) const
{
    return value == m_strPrevValue && dateTime == m_strPrevDateTime;
}

bool FilesTag::PreExtractData(const std::string& dateTime, const std::string& value, const std::string& portName)
{
    if (IsPrevDataAvailable() && !m_bPrevDataFound) {
        if (CheckIfThisLineMatchesPrevData(dateTime, value))
            m_bPrevDataFound = true;
        return false;
    }
    return ExtractData(dateTime, value, portName);
}

bool FilesTag::ExtractData(const std::string& dateTime, const std::string& value, const std::string& portName)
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
    if (!SendToDataMsgQ(record)) {
        m_sstrLogMsg << m_nTagId << ": Unable to send to msgq " << record;
        LogMsg();
        return false;
    }
    m_sstrLogMsg << m_nTagId << ": Sent to msgq " << record;
    LogMsg();
    m_strPendingValue = value;
    m_strPendingDateTime = dateTime;
    m_bPending = true;
    m_bPrevDataFound = true;
    return true;
}

std::string FilesTag::CommitPendingRow()
{
    m_bPending = false;
    m_strPrevValue = m_strPendingValue;
    m_strPrevDateTime = m_strPendingDateTime;
    return OfflineRecordFile::FormatLine(m_nTagId, m_strTagName, m_strPrevDateTime, m_strPrevValue);
}

void FilesTag::ForgetPrevData()
{
    m_strPrevValue.clear();
    m_strPrevDateTime.clear();
    m_bPrevDataFound = false;
    m_nMissedScans = 0;
}
