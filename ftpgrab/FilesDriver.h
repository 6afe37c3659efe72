#pragma once

#include "OfflineRecordFile.h"

#include <memory>
#include <string>
#include <vector>

#include "FailurePace.h"

class FilesProt;

// The files client's ports, the Redis connection and the offline record
// file, and one round of the main loop over them.
class FilesDriver {
public:
    explicit FilesDriver(int redisPort = 19737);
    ~FilesDriver();
    FilesDriver(const FilesDriver&) = delete;
    FilesDriver& operator=(const FilesDriver&) = delete;

    // Creates the working folders and the ports of "<base>.cfg".
    bool Init(const char* program, const char* base);
    // True when g_pHiredis is (now) connected.
    bool ConnectToMessageQueue();
    // One round: every port's cycle inside its own pipeline. True when a
    // port has rows left for an immediate next round.
    bool RunRound();
    // Rounds for ever, pausing a second unless a port has rows left.
    void RunForever();

    const std::vector<FilesProt*>& Ports() const { return m_vecpFilesProt; }

private:
    int m_nRedisPort;
    // A store that is down or refuses is one report per failure burst.
    FailurePace m_storePace{1000};
    std::vector<FilesProt*> m_vecpFilesProt;
    std::unique_ptr<OfflineRecordFile> m_pOffline;
};
