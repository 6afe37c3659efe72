#pragma once

#include "CsvDocument.h"

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

class CFTPClient;
class FilesTag;
class OfflineRecordFile;

// An SFTP fetch as a program run: its argument list and the password, which
// goes to sshpass through the environment, never on a command line.
struct FetchCommand {
    std::vector<std::string> argv;
    std::string password;
};

// One port of the files client: a CSV file (local, or fetched by FTP or
// SFTP) read every poll interval; its tags send the rows after the last one
// they offered. The file is read as a stream, row by row; a row longer than
// csv::RowReader::kDefaultMaxRowBytes (1 MiB) is skipped with a log line. A
// scan may span several main-loop rounds: each round queues at most
// kMaxRecordsPerFlush records in a batch of the data queue, and the caller
// settles them with what the store kept (SettleRound): rows the store did
// not confirm are offered again by a new pass over the file.
class FilesProt {
public:
    static constexpr size_t kMaxRecordsPerFlush = 5000;
    // FTP and SFTP transfers end after this many seconds.
    static constexpr int kFetchTimeoutSecs = 20;
    // A driver serves at most this many ports (the tag line's port field).
    static constexpr int kMaxPorts = 255;

    FilesProt();
    virtual ~FilesProt();
    FilesProt(const FilesProt&) = delete;
    FilesProt& operator=(const FilesProt&) = delete;

    // One poll cycle of port k (1-based): true when not due or the scan (or
    // this round's part of it) went through, false when fetch or scan failed.
    virtual bool Run(int port);
    virtual bool PrepareGetFileCommand(FetchCommand& command, const std::string& localPath, int blockStart);
    virtual bool InitSession(int blockStart, CFTPClient& client);

    // Reads "<base>.cfg" and creates one port per 12-line block.
    static bool CreateFileProtObjects(const char* program, const char* base, std::vector<FilesProt*>& ports);
    bool ReadConfig(const char* program, const char* base, int block, const std::string& portName);

    // Normalises a value text by the port's decimal separator; false when it
    // is rejected (letters, two separators, or no digit at all).
    bool CleanupValue(std::string& value) const;
    // Backslash before every character that sftp's own command parser would
    // take as a blank, quote, escape or pattern.
    static void EscapeForSftp(std::string& text);

    // Once the store has told what it kept of the round's batch: carried[i]
    // tells whether record i is stored (empty: none is). Records the confirmed rows
    // in the offline record file; with a row unconfirmed the next round reads
    // the file again from its start.
    void SettleRound(const std::vector<bool>& carried, OfflineRecordFile& offline);
    // A scan is under way and has rows left for the next round.
    bool HasMoreRows() const { return m_bScanOpen && !m_bScanDone; }

    const std::vector<FilesTag*>& Tags() const { return m_vecpFilesTags; }
    const std::string& PortName() const { return m_strPortName; }
    uint32_t SkipRows() const { return m_nSkipRows; }
    unsigned long long PollIntervalSecs() const { return m_ullPollIntervalSecs; }
    int DateTimeCol() const { return m_nDateTimeCol; }
    // Where the fetched copy goes: "<home>/gw-qelo/tmp/<driver name>.csv".
    static std::string WorkingCopyPath();
    static std::string OfflineRecordPath();

protected:
    const std::string& BlockLine(int blockStart, int n) const;
    void LogPort();
    bool Fetch(int blockStart, const std::string& localPath);
    bool OpenScan(const std::string& csvPath);
    bool StartPass();
    bool ScanRows();
    bool OfferRow(const csv::Row& cells, const csv::RowPlace& place, size_t& queued, bool& sent);
    void NoteRow(const csv::Row& cells, const csv::RowPlace& place);
    bool TagValue(const csv::Row& cells, const FilesTag& tag, std::string& value) const;
    void CloseScan();

    std::stringstream m_sstrLogMsg;
    std::vector<FilesTag*> m_vecpFilesTags;
    std::vector<std::string> m_vecCfgLines;
    uint32_t m_nSkipRows;
    unsigned long long m_ullPollIntervalSecs;
    unsigned long long m_ullNextPollTime;
    int32_t m_nDateTimeCol;
    std::string m_strPortName;

private:
    // A last row without a line feed, as one scan met it, and the row that
    // stood in its place before (none when none was seen). Rows are shared,
    // not copied, from one scan to the next.
    struct OpenRow {
        bool valid = false;
        size_t index = 0;
        csv::RowPlace place;
        std::shared_ptr<const csv::Row> cells;
        std::shared_ptr<const csv::Row> before;
    };

    int m_nBlockStart = 0;
    // The scan under way: passes over the file from its first row.
    bool m_bScanOpen = false;
    bool m_bScanDone = false;
    bool m_bScanComplete = false;  // reached the end of the file without an error
    bool m_bPassAgain = false;     // a flush left rows unconfirmed
    std::string m_strCsvPath;
    csv::RowReader m_reader;
    csv::Row m_row;
    // Rows of this pass read so far (a row is read again after a pause).
    size_t m_nRowsSeen = 0;
    unsigned long long m_nMissingCells = 0;
    unsigned long long m_nLongRows = 0;
    bool m_bFileHasRows = false;
    // The last row of the previous complete scan when it had no line feed:
    // what stands in its place now tells whether it was whole. Unchanged, it
    // is offered; extended, it was caught half-written; replaced by another
    // row, it was whole and is offered where it stood, after the row it had
    // replaced in turn: a file that holds only its latest row never holds
    // the row a tag sent last, yet each reading follows that one.
    OpenRow m_lastOpenRow;
    OpenRow m_openRow;
};

class FilesProtFTP : public FilesProt {
public:
    bool PrepareGetFileCommand(FetchCommand& command, const std::string& localPath, int blockStart) override;
    bool InitSession(int blockStart, CFTPClient& client) override;
};

class FilesProtSFTP : public FilesProt {
public:
    bool PrepareGetFileCommand(FetchCommand& command, const std::string& localPath, int blockStart) override;
    bool InitSession(int blockStart, CFTPClient& client) override;
};
