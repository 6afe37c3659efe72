#pragma once

#include "Command.h"

#include <cstdint>
#include <string>
#include <vector>

// A tag of the files client: a CSV data column and the row date-time column,
// and the last row it sent. A row sent in a scan is pending until the caller
// has seen the port's pipeline flushed to Redis: only then does it become
// the remembered row (CommitPendingRow); a failed flush forgets it
// (DropPendingRow) so the row goes again.
class FilesTag : public Command {
public:
    FilesTag();
    ~FilesTag() override;

    bool Init(const std::string& line) override;

    int GetDataCol() const { return m_nDataCol - 1; }
    int GetTimeCol() const { return m_nTimeCol - 1; }

    // Takes one decoded offline record line when it is this tag's.
    bool TakePrevData(const std::vector<std::string>& fields);
    bool IsPrevDataAvailable() const { return !m_strPrevValue.empty() || !m_strPrevDateTime.empty(); }
    bool IsPrevDataAlreadyFound() const { return m_bPrevDataFound; }
    void SetFoundPrevData(bool found) { m_bPrevDataFound = found; }
    bool CheckIfThisLineMatchesPrevData(const std::string& dateTime, const std::string& value) const;

    // The row tracking rule: sends the row when it lies after the remembered one.
    bool PreExtractData(const std::string& dateTime, const std::string& value, const std::string& portName);
    // Builds the record and appends it to the pipeline; true when it was queued.
    bool ExtractData(const std::string& dateTime, const std::string& value, const std::string& portName);

    bool HasPendingRow() const { return m_bPending; }
    // Makes the last pending row the remembered one; returns its offline line.
    std::string CommitPendingRow();
    void DropPendingRow() { m_bPending = false; }
    // The remembered row is gone from the file (rotated or rewritten): from
    // the next scan on, every row of the file counts as new.
    void ForgetPrevData();

    // Consecutive complete scans that did not contain the remembered row.
    int MissedScans() const { return m_nMissedScans; }
    void SetMissedScans(int n) { m_nMissedScans = n; }

    const std::string& PrevValue() const { return m_strPrevValue; }
    const std::string& PrevDateTime() const { return m_strPrevDateTime; }

    int32_t m_nDataCol;
    int32_t m_nTimeCol;
    std::string m_strPrevValue;
    std::string m_strPrevDateTime;
    bool m_bPrevDataFound;

private:
    std::string m_strPendingValue;
    std::string m_strPendingDateTime;
    bool m_bPending;
    int m_nMissedScans = 0;
};
