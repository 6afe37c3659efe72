#pragma once

#include "DataSource.h"
#include "FailurePace.h"

#include <cstdint>
#include <string>
#include <vector>

class MbpollCommand;
class PollBlock;

// Data source of the Modbus client driver: reads the tag file, packs the tags
// into poll blocks and polls the blocks in turn for ever.
class MbpollDataSource : public DataSource {
public:
    MbpollDataSource();
    ~MbpollDataSource() override;

    bool Init(const std::string& programName, const std::string& path) override;
    void Run() override;

    bool CleanupCommands();
    bool ReadConfig();
    PollBlock* SetNextPollBlock();
    // One pass of the poll loop (Run repeats it for ever).
    void RunOnce();

    // Sort for block building; equal keys keep their file order.
    static void SortTags(std::vector<MbpollCommand*>& tags);

    uint32_t m_nReplyTimeoutSecs;
    std::vector<MbpollCommand*> m_vecTags;
    std::vector<PollBlock*> m_vecPollBlocks;
    uint32_t m_nNextTagIndex;
    uint32_t m_nNextPollBlockIndex;
    uint16_t m_nTransactionId;
    // Pause after each handled or skipped block, and after a failed connect.
    unsigned int m_nLoopPauseMs;
    unsigned int m_nConnectRetryMs;
    // Failed connects and exchanges: the pause grows from the loop pause to
    // about 1 s while they keep failing, and a burst is logged once with its
    // count (the port stays quiet meanwhile); a success resets both.
    FailurePace m_failurePace;

private:
    // Records a failed connect or exchange; returns the pause before the next pass.
    unsigned int TransportFailed(const char* what);
    void TransportWorked();
};
