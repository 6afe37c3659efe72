/*
 * Runs the Modbus client poll loop. ReadConfig turns the tag file into MbpollCommand tags, sorts
 * them by slave, function code and register, and groups them into poll blocks; the source owns and
 * deletes both. Each RunOnce updates statistics, opens a message queue if none is open, connects
 * the port, and polls the next block in turn when that block is due. Failed connects and exchanges
 * go through m_failurePace, which logs once per burst, quiets the port and supplies a growing
 * pause until an exchange works again.
 */
#include "MbpollDataSource.h"

#include "DataQueue.h"
#include "DriverGlobals.h"
#include "MbpollCommand.h"
#include "PollBlock.h"
#include "Port.h"
#include "Utils.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unistd.h>

MbpollDataSource::MbpollDataSource()
    : m_nReplyTimeoutSecs(2), m_nNextTagIndex(0), m_nNextPollBlockIndex(0), m_nTransactionId(0),
      m_nLoopPauseMs(10), m_nConnectRetryMs(1000), m_failurePace(10, 1000)
{
}

MbpollDataSource::~MbpollDataSource()
{
    CleanupCommands();
}

bool MbpollDataSource::Init(const std::string& programName, const std::string& path)
{
    if (!DataSource::Init(programName, path))
        return false;
    m_nReplyTimeoutSecs = 2;
    m_nNextTagIndex = 0;
    m_nNextPollBlockIndex = 0;
    return true;
}

bool MbpollDataSource::CleanupCommands()
{
    // A held batch is still settled, but its tags are gone.
    DataQueuePusher().ForgetOutcome();
    // Tags and blocks are deleted and the vectors emptied, so a later ReadConfig starts from
    // nothing.
    for (MbpollCommand* tag : m_vecTags)
        delete tag;
    m_vecTags.clear();
    for (PollBlock* block : m_vecPollBlocks)
        delete block;
    m_vecPollBlocks.clear();
    return true;
}

void MbpollDataSource::SortTags(std::vector<MbpollCommand*>& tags)
{
    // Stable, so tags with equal keys keep their file order.
    std::stable_sort(tags.begin(), tags.end(), [](const MbpollCommand* a, const MbpollCommand* b) {
        return a->SortKey() < b->SortKey();
    });
}

bool MbpollDataSource::ReadConfig()
{
    CleanupCommands();
    m_nNextTagIndex = 0;
    m_nNextPollBlockIndex = 0;

    FILE* file = fopen(m_strTagFilePath.c_str(), "r");
    if (file == nullptr) {
        m_sstrLog << "FATAL: Config file is missing";
        FlushLog();
        return false;
    }
    char line[3000];
    int lineNumber = 0;
    while (fgets(line, sizeof(line), file) != nullptr) {
        ++lineNumber;
        size_t len = strlen(line);
        // A full buffer with no newline: if the next character is a newline, the line fit exactly
        // and is kept; anything else means an overlong line.
        if (len == sizeof(line) - 1 && line[len - 1] != '\n') {
            int c = fgetc(file);
            if (c != EOF && c != '\n') {
                // Longer than a line may be: its tail must not be read as a
                // line of its own (it could pass for a tag). Skip it whole.
                while ((c = fgetc(file)) != EOF && c != '\n') {
                }
                if (line[0] != '#') {
                    m_sstrLog << "Bad Config Line # " << lineNumber;
                    FlushLog();
                }
                continue;
            }
        }
        // Removes up to two trailing characters, enough for a "\r\n" ending.
        for (int i = 0; i < 2 && len > 0 && (line[len - 1] == '\r' || line[len - 1] == '\n'); ++i)
            line[--len] = '\0';
        if (len == 0 || line[0] == '#')
            continue;
        std::vector<std::string> fields;
        Tokenize(line, fields, ',', false, false, false);
        // Lines with fewer than six fields are rejected before the tag parses them.
        if (fields.size() <= 5) {
            m_sstrLog << "Bad Config Line # " << lineNumber;
            FlushLog();
            continue;
        }
        auto* tag = new MbpollCommand;
        if (tag->Init(line)) {
            m_vecTags.push_back(tag);
        } else {
            delete tag;
            m_sstrLog << "Invalid/Disabed Tag found at Line # : " << lineNumber;
            FlushLog();
        }
    }
    fclose(file);

    SortTags(m_vecTags);
    m_sstrLog << "Commands after sorting:";
    FlushLog();

    if (m_vecTags.empty()) {
        m_sstrLog << "No of Valid Tags read from config file: " << m_vecTags.size();
        FlushLog();
        // SetNextPollBlock rereads the file on every call while no blocks exist; this pause keeps
        // that from spinning.
        sleep(1);
        return false;
    }
    PollBlock::CreatePollblocks(m_vecTags, m_vecPollBlocks);
    return true;
}

PollBlock* MbpollDataSource::SetNextPollBlock()
{
    if (!m_vecPollBlocks.empty()) {
        // The index moves before it is used: with three blocks after a reset to 0 the order is 1,
        // 2, 0, 1, ...
        ++m_nNextPollBlockIndex;
        if (m_nNextPollBlockIndex >= m_vecPollBlocks.size())
            m_nNextPollBlockIndex = 0;
        return m_vecPollBlocks[m_nNextPollBlockIndex];
    }
    // Only reached with no blocks: the file is read again, and block 0 is returned with the index
    // still at 0.
    ReadConfig();
    if (m_vecPollBlocks.empty()) {
        m_sstrLog << "FATAL: Config file has 0 Poll Blocks";
        FlushLog();
        return nullptr;
    }
    return m_vecPollBlocks[0];
}

void MbpollDataSource::RunOnce()
{
    UpdateStats();
    if (g_pHiredis == nullptr && g_pMQTTPub == nullptr)
        ConnectToMessageQueue();
    if (m_pPort == nullptr || !m_pPort->Connect()) {
        // The wait is the longer of the retry pause and the pace's pause; with no port only the
        // retry pause applies.
        unsigned int pause = m_pPort == nullptr ? m_nConnectRetryMs : TransportFailed("Connect");
        usleep((pause > m_nConnectRetryMs ? pause : m_nConnectRetryMs) * 1000);
        return;
    }
    PollBlock* block = SetNextPollBlock();
    if (block != nullptr && block->IsTimeToPollOrSimulate()) {
        // Each poll gets a new transaction id, used in its request header.
        ++m_nTransactionId;
        if (!block->PollData(m_nTransactionId, m_pPort, static_cast<int>(m_nReplyTimeoutSecs))) {
            // A peer that accepts and closes at once must not be hammered.
            usleep(TransportFailed("Exchange") * 1000);
            return;
        }
        // Only an exchange that worked ends a failure burst and counts as received.
        TransportWorked();
        ++m_nRecvCount;
    }
    usleep(m_nLoopPauseMs * 1000);
}

unsigned int MbpollDataSource::TransportFailed(const char* what)
{
    // Failed() decides whether this failure is reported; the rest are only counted.
    if (m_failurePace.Failed()) {
        m_sstrLog << "MbpollDataSource: " << what << " failed" << m_failurePace.CountText()
                  << "; retrying with a growing pause, further failures are counted";
        FlushLog();
    }
    // The first failure has been logged in full by the port; the rest of the
    // burst is only counted.
    m_pPort->SetQuiet(true);
    return m_failurePace.PauseMs();
}

void MbpollDataSource::TransportWorked()
{
    // Nothing to report unless a burst of failures was under way.
    if (m_failurePace.Count() == 0)
        return;
    // Succeeded() returns how many failures the burst held, which goes into the recovery line.
    const unsigned long long burst = m_failurePace.Succeeded();
    m_pPort->SetQuiet(false);
    m_sstrLog << "MbpollDataSource: Exchanges work again after " << burst << " failed attempt"
              << (burst == 1 ? "" : "s");
    FlushLog();
}

void MbpollDataSource::Run()
{
    m_nTransactionId = 0;
    // Never returns; the process ends from outside this loop.
    for (;;)
        RunOnce();
}
