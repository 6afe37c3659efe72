#pragma once

#include "Command.h"
#include "CsvDocument.h"

#include <cstdint>
#include <string>
#include <vector>

// A tag of the files client: a CSV data column and the row date-time column,
// and the last row it offered to the data queue. That row decides alone
// which rows of a scan are new (IsNewRow): it moves on when a row is queued,
// and a flush that the store did not carry out in full moves it back to the
// last row the store confirmed (SettleRound).
// The last row is known by its place in the file too: while the file still
// holds it there, an equal row elsewhere (a reading repeated at a clock
// change) is not it. Once the file no longer holds it there (rewritten,
// rows inserted or cut above it, or after a restart), the first equal row
// counts, which may send the rows between two equal ones once more but
// never skips one.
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

    // The place of the last row offered (not valid when unknown, or when
    // that row is no longer in the file).
    const csv::RowPlace& Place() const { return m_place; }
    // A pass over the file begins; placeHeld: the file holds the last row
    // offered at its place.
    void BeginPass(bool placeHeld);

    // Offers one row of the scan, in file order, with its place in the file
    // (none for a row that stood there before): queues its record when the
    // row is new. True when a record was queued.
    bool PreExtractData(const std::string& dateTime, const std::string& value, const std::string& portName,
                        const csv::RowPlace& place = csv::RowPlace());
    // A row that is not offered yet (a last row that may still be being
    // written): it only tells whether the last row offered is in the file.
    void NoteRow(const std::string& dateTime, const std::string& value, const csv::RowPlace& place);
    // Builds the record and adds it to the data queue's batch; true when it was queued.
    bool ExtractData(const std::string& dateTime, const std::string& value, const std::string& portName,
                     const csv::RowPlace& place = csv::RowPlace());

    // Once the store has told what it kept of the port's batch: carried[i]
    // tells whether record i of the batch is stored (missing entries are not). The rows whose
    // push was not confirmed are taken back, so the next scan offers them
    // again, and those the store took after a refused one are remembered so
    // that they are not pushed twice. offlineLine gets the offline record
    // line of the last row confirmed in order ("" when that did not change).
    // False when a row of the round was not confirmed.
    bool SettleRound(const std::vector<bool>& carried, std::string& offlineLine);
    // The scan of the file came to its end.
    void EndScan();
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
    // The last row offered.
    std::string m_strPrevValue;
    std::string m_strPrevDateTime;
    bool m_bPrevDataFound;

private:
    // The one rule for a row of a scan: new unless it is the last row
    // offered (which is then found), repeats it, or lies before it.
    bool IsNewRow(const std::string& dateTime, const std::string& value, const csv::RowPlace& place);
    void TakeRow(const std::string& dateTime, const std::string& value, const csv::RowPlace& place,
                 long pipelineIndex);

    struct Row {
        std::string dateTime;
        std::string value;
        csv::RowPlace place;
        long pipelineIndex;  // -1: known stored, not pushed this round
        bool stored;         // for rows to offer again: the store has it
    };
    bool IsStored(const Row& row, const std::vector<bool>& carried) const;

    // Rows taken since the last settle, and the last row offered before them.
    std::vector<Row> m_vecRound;
    std::string m_strRoundStartValue;
    std::string m_strRoundStartDateTime;
    csv::RowPlace m_roundStartPlace;
    // The rows of a partly confirmed round from the first unconfirmed one
    // on, in order, as the next scan should meet them again.
    std::vector<Row> m_vecAgain;
    size_t m_nAgainPos = 0;
    int m_nMissedScans = 0;
    // The last row offered: its place, and whether this pass's file holds
    // it there (then only the row at that place is it).
    csv::RowPlace m_place;
    bool m_bPlaceHeld = false;
};
