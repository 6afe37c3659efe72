/*
 * Each FilesProt is one port of the driver, configured from its own twelve-line block of
 * "<base>.cfg" and its own tags in "<base>.csv". On each round Run waits for the poll interval,
 * then either takes a local CSV path or fetches the remote file (through CFTPClient for FTP, or an
 * sshpass/sftp child for SFTP). It then scans the rows and hands each tag's cleaned value to
 * FilesTag::PreExtractData, and a scan can span several rounds once kMaxRecordsPerFlush values are
 * queued. After the store answers, SettleRound writes the tags' offline lines and then restarts
 * the pass, keeps the scan open, or closes it. An unterminated last row is carried between scans
 * in m_openRow and m_lastOpenRow, and is sent only once it stays unchanged for a poll or is
 * replaced.
 */
#include "FilesProt.h"

#include "CLog.h"
#include "ChildProgram.h"
#include "DriverGlobals.h"
#include "FTPClient.h"
#include "FilesTag.h"
#include "LogStream.h"
#include "OfflineRecordFile.h"
#include "Utils.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <unistd.h>

namespace {

// Lines per port block in "<base>.cfg", numbered 1 to 12 by BlockLine: 2 port name, 3 poll
// interval, 4 decimal separator, 5 protocol word, 6 user, 7 password, 8 host, 9 TCP port, 10
// remote or local path, 11 skip rows.
constexpr int kBlockLines = 12;

// A decimal number from 0 to max, whole (no sign, no wrap).
bool ReadUnsigned(const std::string& text, unsigned long long max, unsigned long long& out)
{
    if (!IsPositiveNumberIncludingZero(text))
        return false;
    // errno is cleared so that an overflow past unsigned long long, reported as ERANGE, fails
    // instead of passing as a large value. For example "70000" with max 65535 fails the range
    // check.
    errno = 0;
    unsigned long long v = strtoull(text.c_str(), nullptr, 10);
    if (errno != 0 || v > max)
        return false;
    out = v;
    return true;
}

bool ReadTcpPort(const std::string& text, unsigned& port)
{
    unsigned long long v = 0;
    // Unlike the FTP port's line, a port of 0 is refused here.
    if (!ReadUnsigned(text, 65535, v) || v == 0)
        return false;
    port = static_cast<unsigned>(v);
    return true;
}

// A user name sftp takes as it is: not an option, and nothing its
// "user@host:path" parsing would split at.
bool IsValidSftpUser(const std::string& user)
{
    if (user.empty() || user[0] == '-')
        return false;
    for (unsigned char c : user)
        if (c < ' ' || c == 0x7F || c == '@' || c == ':' || c == '/')
            return false;
    return true;
}

bool IsBlankRow(const csv::Row& row)
{
    // An empty line reads as a single empty cell.
    return row.size() == 1 && row.Cell(0).empty();
}

} // namespace

// m_nDateTimeCol stays -1 until a tag sets the date-time column.
FilesProt::FilesProt()
    : m_nSkipRows(0), m_ullPollIntervalSecs(0), m_ullNextPollTime(0), m_nDateTimeCol(-1),
      m_reader(csv::SeparatorParams(',', false, false, false, true))
{
}

FilesProt::~FilesProt()
{
    for (FilesTag* t : m_vecpFilesTags)
        delete t;
}

void FilesProt::LogPort()
{
    FlushLogStream(m_sstrLogMsg);
}

std::string FilesProt::WorkingCopyPath()
{
    // The path depends only on globals, so every fetching port of the driver downloads into this
    // same working copy.
    return g_strHomeDir + "/gw-qelo/tmp/" + g_strDeviceIdName + ".csv";
}

std::string FilesProt::OfflineRecordPath()
{
    // There is one offline record file per device. Every port's ReadConfig reads it, and
    // SettleRound appends to it.
    return g_strHomeDir + "/gw-qelo/db/offlinedata/" + g_strDeviceIdName;
}

const std::string& FilesProt::BlockLine(int blockStart, int n) const
{
    // n counts from 1 within the block, and at() throws std::out_of_range past the lines that were
    // read.
    return m_vecCfgLines.at(static_cast<size_t>(blockStart + n - 1));
}

bool FilesProt::CreateFileProtObjects(const char* program, const char* base, std::vector<FilesProt*>& ports)
{
    std::vector<std::string> lines;
    std::string cfg = std::string(base) + ".cfg";
    // A line count that is not a whole number of blocks fails the whole config.
    if (!ReadFileIntoVector(cfg.c_str(), lines, '#', true) || lines.size() % kBlockLines != 0)
        return false;
    for (size_t b = 0; b < lines.size(); b += kBlockLines) {
        // k is the 1-based port number; for example, the block at b = 24 is port 3.
        int k = static_cast<int>(b / kBlockLines) + 1;
        if (k > kMaxPorts) {
            m_sstrLog << "FATAL: Port [" << k << "] and the ports after it are not created. Valid ports [1 - "
                      << kMaxPorts << "]";
            FlushLogStream(m_sstrLog);
            return false;
        }
        const char* word = lines[b + 4].c_str();
        FilesProt* port = nullptr;
        if (CompareIgnoringCase(word, "ftp") == 0)
            port = new FilesProtFTP;
        else if (CompareIgnoringCase(word, "local") == 0)
            port = new FilesProt;
        else if (CompareIgnoringCase(word, "sftp") == 0)
            port = new FilesProtSFTP;
        else
            return false;
        // On any failure here, the ports created for earlier blocks stay in the vector, where the
        // caller owns and deletes them.
        if (!port->ReadConfig(program, base, k, lines[b + 1])) {
            delete port;
            return false;
        }
        ports.push_back(port);
    }
    return true;
}

bool FilesProt::ReadConfig(const char* program, const char* base, int block, const std::string& portName)
{
    std::vector<std::string> parts;
    Tokenize(base, parts, '/', true, false, false);
    // The device name is the last '/'-separated part of base, so "cfg/dev7" gives "dev7". Every
    // port sets this same global.
    g_strDeviceIdName = parts.empty() ? std::string(base) : parts.back();
    m_strPortName = portName;
    if (m_pLog != nullptr) {
        // One FIFO for the driver: opened with the first port.
        if (block == 1)
            m_pLog->Init(g_strDeviceIdName.c_str());
        m_pLog->PrintVersionInfo(program, QELO_VERSION_MAJOR, QELO_VERSION_MINOR, QELO_VERSION_DATE);
    }
    m_sstrLogMsg << "Device Id Name [" << g_strDeviceIdName << "]";
    LogPort();

    std::string cfg = std::string(base) + ".cfg";
    // Each port reads and keeps the whole config, because BlockLine reads from m_vecCfgLines for
    // the rest of the port's life.
    if (!ReadFileIntoVector(cfg.c_str(), m_vecCfgLines, '#', true)) {
        m_sstrLogMsg << "FATAL: Driver Config file [" << cfg << "] is missing";
        LogPort();
        return false;
    }
    m_nBlockStart = (block - 1) * kBlockLines;
    // Block k needs lines up to 12 * k, so block 2 fails with fewer than 24 lines.
    if (block < 1 || m_vecCfgLines.size() < static_cast<size_t>(m_nBlockStart + kBlockLines)) {
        m_sstrLogMsg << "FATAL: Some or all of the driver config params are missing [" << cfg << "]";
        LogPort();
        return false;
    }
    unsigned long long value = 0;
    const std::string& skip = BlockLine(m_nBlockStart, 11);
    if (!ReadUnsigned(skip, 0xFFFFFFFFULL, value)) {
        m_sstrLogMsg << "***Invalid skip rows value [" << skip << "]. Valid skip rows [0 - 0xFFFFFFFF]";
        LogPort();
        return false;
    }
    // Rows with an index below this value are never offered by ScanRows.
    m_nSkipRows = static_cast<uint32_t>(value);
    const std::string& poll = BlockLine(m_nBlockStart, 3);
    if (!ReadUnsigned(poll, 0xFFFFFFFFULL, value)) {
        m_sstrLogMsg << "***Invalid poll interval value [" << poll << "]. Valid poll interval [0 - 0xFFFFFFFF] secs";
        LogPort();
        return false;
    }
    // Run passes this to CheckIfTimerExpired as the gap between polls.
    m_ullPollIntervalSecs = value;

    std::string csvPath = std::string(base) + ".csv";
    std::vector<std::string> tagLines;
    if (!ReadFileIntoVector(csvPath.c_str(), tagLines, '#', true)) {
        m_sstrLogMsg << "FATAL: Tag Config file [" << csvPath << "] is missing";
        LogPort();
        ReportStartupError("FATAL: Tag Config file [" + csvPath + "] is missing", csvPath);
        return false;
    }
    m_nDateTimeCol = -1;
    // The tag file is shared by every port, and only tags whose slave id equals this block number
    // are kept.
    for (const std::string& line : tagLines) {
        FilesTag* tag = new FilesTag;
        if (!tag->Init(line)) {
            delete tag;
            m_sstrLogMsg << "Invalid/Disabled Tag found";
            LogPort();
            continue;
        }
        if (tag->m_nSlaveId != block) {
            delete tag;
            continue;
        }
        m_vecpFilesTags.push_back(tag);
        // The first kept tag fixes the date-time column, because ScanRows reads one date-time cell
        // per row for all tags.
        if (m_nDateTimeCol == -1) {
            m_nDateTimeCol = tag->GetTimeCol();
        } else if (m_nDateTimeCol != tag->GetTimeCol()) {
            m_sstrLogMsg << "FATAL: Date-Time Column for all tags must be the same";
            LogPort();
            return false;
        }
    }
    // A value of -1 here means no tag for this block was kept.
    if (m_nDateTimeCol == -1) {
        m_sstrLogMsg << "FATAL: No valid tags are found.";
        LogPort();
        return false;
    }
    // Each saved offline line goes to the first tag whose TakePrevData accepts it.
    for (const std::vector<std::string>& fields : OfflineRecordFile::ReadAll(OfflineRecordPath()))
        for (FilesTag* tag : m_vecpFilesTags)
            if (tag->TakePrevData(fields))
                break;
    return true;
}

bool FilesProt::PrepareGetFileCommand(FetchCommand&, const std::string&, int)
{
    // A local port has no fetch command, so Fetch fails for it.
    return false;
}

bool FilesProt::InitSession(int, CFTPClient&)
{
    return false;
}

bool FilesProtFTP::PrepareGetFileCommand(FetchCommand&, const std::string&, int)
{
    // Fetch handles the word "ftp" through CFTPClient and returns before it asks for a command.
    return true;
}

bool FilesProtFTP::InitSession(int blockStart, CFTPClient& client)
{
    // 0: libcurl's default FTP port.
    unsigned long long port = 0;
    if (!ReadUnsigned(BlockLine(blockStart, 9), 65535, port))
        return false;
    return client.InitSession(BlockLine(blockStart, 8), static_cast<unsigned>(port), BlockLine(blockStart, 6),
                              BlockLine(blockStart, 7), CFTPClient::FTP, CFTPClient::NO_FLAGS);
}

bool FilesProtSFTP::PrepareGetFileCommand(FetchCommand& command, const std::string& localPath, int blockStart)
{
    const std::string& user = BlockLine(blockStart, 6);
    const std::string& host = BlockLine(blockStart, 8);
    unsigned port = 0;
    // The user, host and port are checked before they are built into the single "user@host:remote"
    // argument.
    if (!IsValidSftpUser(user) || !CFTPClient::IsValidHost(host) || !ReadTcpPort(BlockLine(blockStart, 9), port)) {
        m_sstrLogMsg << "FATAL: invalid SFTP user, host or port in the configuration!";
        LogPort();
        return false;
    }
    std::string remote = BlockLine(blockStart, 10);
    std::string local = localPath;
    EscapeForSftp(remote);
    EscapeForSftp(local);
    // sshpass -e reads the password from SSHPASS in the environment, which Fetch sets, so the
    // password is not in argv. "--" ends option parsing before the two path arguments.
    command.argv = {"sshpass", "-e", "sftp",
                    "-o", "StrictHostKeyChecking=no",
                    "-o", "Port=" + std::to_string(port),
                    "-o", "ConnectTimeout=" + std::to_string(kFetchTimeoutSecs),
                    "-o", "ServerAliveInterval=5",
                    "-o", "ServerAliveCountMax=2",
                    "-o", "NumberOfPasswordPrompts=1",
                    "--", user + "@" + host + ":" + remote, local};
    command.password = BlockLine(blockStart, 7);
    m_sstrLogMsg << "Sending SFTP File Get command out...";
    LogPort();
    return true;
}

bool FilesProtSFTP::InitSession(int blockStart, CFTPClient& client)
{
    unsigned port = 0;
    if (!ReadTcpPort(BlockLine(blockStart, 9), port))
        return false;
    if (!client.InitSession(BlockLine(blockStart, 8), port, BlockLine(blockStart, 6), BlockLine(blockStart, 7),
                            CFTPClient::SFTP, CFTPClient::ENABLE_SSH_AGENT))
        return false;
    // SetInsecure(true) makes Perform pass 0 for CURLOPT_SSL_VERIFYHOST and
    // CURLOPT_SSL_VERIFYPEER.
    client.SetInsecure(true);
    return true;
}

void FilesProt::EscapeForSftp(std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\\' || c == '"' || c == '\'' || c == '*' || c == '?' || c == '[' ||
            c == ']')
            out += '\\';
        out += c;
    }
    text.swap(out);
}

bool FilesProt::CleanupValue(std::string& value) const
{
    const std::string& sepLine = BlockLine(m_nBlockStart, 4);
    char sep = sepLine.empty() ? '.' : sepLine[0];
    std::string out;
    bool sepSeen = false;
    bool digit = false;
    // Example with separator ',': "-1.234,5" gives "-1234.5", because the '.' is dropped like any
    // other non-digit, non-letter character and the separator becomes '.'. "1,2,3" fails on the
    // second separator, and "12a" fails on the letter.
    for (size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (c == sep) {
            if (sepSeen)
                return false;
            sepSeen = true;
            out += '.';
        } else if (isdigit(static_cast<unsigned char>(c))) {
            out += c;
            digit = true;
        } else if (isalpha(static_cast<unsigned char>(c))) {
            return false;
        } else if (i == 0 && c == '-') {
            out += c;
        }
    }
    // "", "-", "." are no numbers and must not reach the history as one.
    if (!digit)
        return false;
    value.swap(out);
    return true;
}

bool FilesProt::Fetch(int blockStart, const std::string& localPath)
{
    std::string backup = localPath + ".bak";
    // Any previous working copy is moved to ".bak" first, so a failed fetch leaves nothing at
    // localPath to be scanned. A failed rename, as when no copy exists yet, is ignored.
    rename(localPath.c_str(), backup.c_str());
    const std::string& word = BlockLine(blockStart, 5);
    const std::string& remote = BlockLine(blockStart, 10);
    if (CompareIgnoringCase(word.c_str(), "ftp") == 0) {
        // A new client is made for each fetch. On the failure returns its destructor releases any
        // session, silently, because logging is off for it.
        CFTPClient client;
        client.SetTimeout(kFetchTimeoutSecs);
        if (!InitSession(blockStart, client)) {
            m_sstrLogMsg << "FATAL: unable to init ftp session!";
            LogPort();
            return false;
        }
        if (!client.DownloadFile(localPath, remote)) {
            m_sstrLogMsg << "FATAL: unable to download the file [" << remote << "] using [" << word << "] protocol!";
            LogPort();
            return false;
        }
        client.CleanupSession();
        return true;
    }
    FetchCommand command;
    if (!PrepareGetFileCommand(command, localPath, blockStart))
        return false;
    // The password reaches the child only through its environment, and kFetchTimeoutSecs bounds
    // the run.
    ChildResult r = RunChildProgram(command.argv, {"SSHPASS=" + command.password}, kFetchTimeoutSecs);
    if (!r.started) {
        m_sstrLogMsg << "FATAL: unable to start the sftp command!";
        LogPort();
        return false;
    }
    m_sstrLogMsg << "Done!";
    LogPort();
    // A zero exit status is not enough on its own; the local file must also exist.
    if (r.timedOut || r.exitStatus != 0 || !FileExists(localPath)) {
        // A partial copy must not be scanned.
        unlink(localPath.c_str());
        m_sstrLogMsg << "FATAL: unable to download the file [" << remote << "] using [" << word << "] protocol!"
                     << (r.timedOut ? " (timed out)" : "") << " exit status " << r.exitStatus << ": " << r.output;
        LogPort();
        return false;
    }
    return true;
}

bool FilesProt::Run(int port)
{
    // port is the 1-based position in the driver's list, and the block start is set again on each
    // call.
    m_nBlockStart = (port - 1) * kBlockLines;
    // With no scan open: wait for the poll timer, get the file and open a new scan. With
    // m_bPassAgain: start over from the first row. Otherwise: resume where the last round's
    // ScanRows stopped.
    if (!m_bScanOpen) {
        // A poll that is not yet due is not a failure.
        if (!CheckIfTimerExpired(&m_ullNextPollTime, m_ullPollIntervalSecs, true))
            return true;
        std::string csvPath;
        if (CompareIgnoringCase(BlockLine(m_nBlockStart, 5).c_str(), "local") == 0) {
            csvPath = BlockLine(m_nBlockStart, 10);
        } else {
            csvPath = WorkingCopyPath();
            if (!Fetch(m_nBlockStart, csvPath))
                return false;
        }
        if (!OpenScan(csvPath))
            return false;
    } else if (m_bPassAgain) {
        if (!StartPass())
            return false;
    } else if (!m_reader.Resume()) {
        m_sstrLogMsg << "The file [" << m_strCsvPath << "] changed where it was being read; reading it again";
        LogPort();
        if (!StartPass())
            return false;
    }
    return ScanRows();
}

bool FilesProt::OpenScan(const std::string& csvPath)
{
    m_sstrLogMsg << "Checking for new data in [" << csvPath << "] file...";
    LogPort();
    m_strCsvPath = csvPath;
    // The flag is set before StartPass, whose failure calls CloseScan and clears it again.
    m_bScanOpen = true;
    return StartPass();
}

bool FilesProt::StartPass()
{
    // The per-pass counters and flags start over and the open row of the previous pass is dropped,
    // while m_lastOpenRow from the last complete scan is kept.
    m_nRowsSeen = 0;
    m_nMissingCells = 0;
    m_nLongRows = 0;
    m_bFileHasRows = false;
    m_bScanDone = false;
    m_bScanComplete = false;
    m_bPassAgain = false;
    m_openRow = OpenRow();
    try {
        m_reader.Open(m_strCsvPath);
    } catch (const std::exception&) {
        m_sstrLogMsg << "FATAL: Unable to extract data from CSV file. Check if the file is present and it is a "
                        "proper CSV file.";
        LogPort();
        CloseScan();
        return false;
    }
    // Each tag learns whether the newly opened file holds the place that FilesTag::Place returns
    // for it.
    for (FilesTag* tag : m_vecpFilesTags)
        tag->BeginPass(m_reader.Holds(tag->Place()));
    return true;
}

bool FilesProt::TagValue(const csv::Row& cells, const FilesTag& tag, std::string& value) const
{
    // A data column past the row's end yields no value.
    size_t dataCol = static_cast<size_t>(tag.GetDataCol());
    if (dataCol >= cells.size())
        return false;
    value = cells.Cell(dataCol);
    qetrim(value);
    // A cell that is empty after trimming, or that CleanupValue refuses, gives no value.
    return !value.empty() && CleanupValue(value);
}

bool FilesProt::OfferRow(const csv::Row& cells, const csv::RowPlace& place, size_t& queued, bool& sent)
{
    size_t timeCol = static_cast<size_t>(m_nDateTimeCol);
    // A row that lacks the date-time cell counts once in m_nMissingCells and offers nothing to any
    // tag.
    if (timeCol >= cells.size()) {
        ++m_nMissingCells;
        return true;
    }
    const std::string dateTime(cells.Cell(timeCol));
    std::string value;
    for (FilesTag* tag : m_vecpFilesTags) {
        // A short row is skipped where it lacks a cell; it must not stop the
        // rows after it for good.
        if (static_cast<size_t>(tag->GetDataCol()) >= cells.size()) {
            ++m_nMissingCells;
            continue;
        }
        if (!TagValue(cells, *tag, value))
            continue;
        // True means the tag queued a record for this row. False while the connection is still
        // there only skips this tag.
        if (tag->PreExtractData(dateTime, value, m_strPortName, place)) {
            sent = true;
            ++queued;
        } else if (g_pHiredis == nullptr) {
            // The connection went: nothing of this round was stored.
            return false;
        }
    }
    // This returns false only when the connection was lost.
    return true;
}

// The same checks as OfferRow, without sending: each tag records the row's date-time, value and
// place.
void FilesProt::NoteRow(const csv::Row& cells, const csv::RowPlace& place)
{
    size_t timeCol = static_cast<size_t>(m_nDateTimeCol);
    if (timeCol >= cells.size())
        return;
    const std::string dateTime(cells.Cell(timeCol));
    std::string value;
    for (FilesTag* tag : m_vecpFilesTags)
        if (TagValue(cells, *tag, value))
            tag->NoteRow(dateTime, value, place);
}

bool FilesProt::ScanRows()
{
    size_t queued = 0;
    bool sent = false;
    bool result = true;
    // An empty place marks a row offered after it has left the file.
    const csv::RowPlace gone;  // a row that stood in the file before
    try {
        // At most kMaxRecordsPerFlush values are queued per call, and the next round resumes the
        // reader for the rest.
        while (queued < kMaxRecordsPerFlush) {
            // At the end of the file the pass is done and complete, and the short-row and long-row
            // counts are reported once.
            if (!m_reader.Next(m_row)) {
                m_bScanDone = true;
                m_bScanComplete = true;
                if (m_nMissingCells > 0) {
                    m_sstrLogMsg << "Short rows in the CSV file: " << m_nMissingCells
                                 << " cells missing (date-time or data column); those rows were skipped for the "
                                    "tags concerned";
                    LogPort();
                }
                if (m_nLongRows > 0) {
                    m_sstrLogMsg << "Rows longer than " << m_reader.MaxRowBytes() << " bytes in the CSV file ["
                                 << m_strCsvPath << "]: " << m_nLongRows << "; they were skipped";
                    LogPort();
                }
                break;
            }
            const size_t index = m_reader.RowIndex();
            // A row without a line feed is read again after a pause: once
            // in the counts.
            const bool again = index < m_nRowsSeen;
            // m_nRowsSeen is one past the highest index read. After rows 0 to 9 it is 10, so row 9
            // read again after Resume counts as again.
            m_nRowsSeen = std::max(m_nRowsSeen, index + 1);
            // The re-read open row is forgotten here, and it is set again below if it is still
            // unterminated.
            if (again && m_openRow.valid && m_openRow.index == index)
                m_openRow = OpenRow();
            // Skipped leading rows still count in m_nRowsSeen.
            if (index < m_nSkipRows)
                continue;
            const csv::RowPlace place = m_reader.Place();
            const OpenRow& last = m_lastOpenRow;
            // m_lastOpenRow is the unterminated last row of the previous complete scan, and atLast
            // means this row sits at its index.
            const bool atLast = last.valid && index == last.index;
            // When the file no longer starts this row with that row's old bytes, the row was
            // replaced.
            const bool replaced = atLast && !m_reader.RowStartsWith(last.place);
            if (replaced) {
                // Replaced, not extended: that row was whole, and it came
                // after the row it had replaced.
                if (last.before)
                    NoteRow(*last.before, gone);
                if (!OfferRow(*last.cells, gone, queued, sent)) {
                    m_bPassAgain = true;
                    return false;
                }
            }
            // Rows longer than MaxRowBytes are counted only on their first read in a pass.
            if (m_reader.TooLong()) {
                // Refused; its first cells still tell where the tags stand
                // (a row sent, then extended past the limit).
                if (!again)
                    ++m_nLongRows;
                NoteRow(m_row, place);
                continue;
            }
            // Blank lines leave m_bFileHasRows false, and SettleRound relies on that flag when it
            // judges a rotated file.
            if (IsBlankRow(m_row))
                continue;
            m_bFileHasRows = true;
            // An unterminated row is held in m_openRow and sent only if its length and hash match
            // the last scan's open row at the same index. Example: poll 1 ends in "10:00,5" with
            // no line feed, so that row is only noted. Poll 2 then either finds it unchanged and
            // offers it, or finds "10:00,55" with a line feed and offers it as a terminated row.
            if (!m_reader.Terminated()) {
                const bool unchanged = atLast && place.length == last.place.length && place.hash == last.place.hash;
                m_openRow.valid = true;
                m_openRow.index = index;
                m_openRow.place = place;
                m_openRow.cells = std::make_shared<const csv::Row>(m_row);
                // before holds the row this one replaced: the held row when it is replaced now, or
                // that row's own before when it is unchanged.
                m_openRow.before = replaced ? last.cells : unchanged ? last.before : nullptr;
                // A row still being written only tells where the tags stand.
                if (!unchanged) {
                    NoteRow(m_row, place);
                    continue;
                }
                // Whole, unchanged for a poll: it comes after the row it
                // replaced, as when it was replaced in turn.
                if (m_openRow.before)
                    NoteRow(*m_openRow.before, gone);
            }
            if (!OfferRow(m_row, place, queued, sent)) {
                // This row was read but not queued: the pass starts again.
                m_bPassAgain = true;
                return false;
            }
        }
    } catch (const std::exception&) {
        // A read error ends the scan as done but not complete, so SettleRound closes it without
        // EndScan or the rotation check.
        m_sstrLogMsg << "FATAL: Unable to extract data from CSV file. Check if the file is present and it is a "
                        "proper CSV file.";
        LogPort();
        m_bScanDone = true;
        m_bScanComplete = false;
        result = false;
    }
    // Logged once per call when at least one value was queued.
    if (sent) {
        if (CompareIgnoringCase(BlockLine(m_nBlockStart, 5).c_str(), "local") == 0)
            m_sstrLogMsg << "The above data came from local file: " << BlockLine(m_nBlockStart, 10);
        else
            m_sstrLogMsg << "The above data came from [" << BlockLine(m_nBlockStart, 8) << "] over ["
                         << BlockLine(m_nBlockStart, 5) << "]. Source File: " << BlockLine(m_nBlockStart, 10);
        LogPort();
    }
    return result;
}

void FilesProt::CloseScan()
{
    // Clears each tag's found mark, so the next scan looks for each tag's last row again.
    m_bScanOpen = false;
    m_bScanDone = false;
    m_bPassAgain = false;
    m_reader.Close();
    for (FilesTag* tag : m_vecpFilesTags)
        tag->SetFoundPrevData(false);
}

// carried holds the store's answer for each record the round queued. Each tag settles its own
// records and may give one line for the offline file.
void FilesProt::SettleRound(const std::vector<bool>& carried, OfflineRecordFile& offline)
{
    std::vector<std::string> lines;
    bool all = true;
    for (FilesTag* tag : m_vecpFilesTags) {
        std::string line;
        if (!tag->SettleRound(carried, line))
            all = false;
        if (!line.empty())
            lines.push_back(line);
    }
    // The offline file is written before any scan decision, even when no scan is open.
    if (!offline.Append(lines)) {
        m_sstrLogMsg << "FATAL: Unable to write the offline record file [" << offline.Path() << "]";
        LogPort();
    }
    if (!m_bScanOpen)
        return;
    if (!all || m_bPassAgain) {
        // The tags stand at their last confirmed row: a new pass finds it
        // and offers the rest again.
        m_bPassAgain = true;
        m_bScanDone = false;
        return;
    }
    // A scan stopped at kMaxRecordsPerFlush stays open, and Run resumes it next round.
    if (!m_bScanDone)
        return;
    if (m_bScanComplete) {
        // Only a complete scan hands its open row on to the next scan's comparisons.
        m_lastOpenRow = std::move(m_openRow);
        m_openRow = OpenRow();
        for (FilesTag* tag : m_vecpFilesTags)
            tag->EndScan();
    }
    // A complete scan that has rows and lacks a tag's last row, twice in a
    // row (once could be a file caught while being rewritten): the file was
    // rotated or replaced, and its rows are new to that tag.
    if (m_bScanComplete && m_bFileHasRows) {
        bool forgot = false;
        for (FilesTag* tag : m_vecpFilesTags) {
            // A tag with no previous data, or whose previous row was found, has its miss count
            // reset.
            if (!tag->IsPrevDataAvailable() || tag->IsPrevDataAlreadyFound()) {
                tag->SetMissedScans(0);
                continue;
            }
            tag->SetMissedScans(tag->MissedScans() + 1);
            if (tag->MissedScans() < 2)
                continue;
            m_sstrLogMsg << tag->m_nTagId << ": last sent row [" << tag->PrevDateTime() << "] ["
                         << tag->PrevValue() << "] is no longer in the file; its rows count as new";
            LogPort();
            tag->ForgetPrevData();
            forgot = true;
        }
        // The forgotten tags send the file's rows at once, not a poll interval later.
        if (forgot)
            m_ullNextPollTime = 0;
    }
    // Every done scan, complete or not, is closed here, and the next Run waits for the poll timer
    // again.
    CloseScan();
}
