// pgsink-qelo: the history logger of the zeph host.

#include "CLog.h"
#include "HistoryLogger.h"
#include "Utils.h"

#include <unistd.h>

int main()
{
    IgnoreSigpipe();
    m_pLog = new CLog;
    m_pLog->Init("pgsink");

    HistoryLogger logger;
    logger.CheckConnections();
    for (;;) {
        // A backlog is drained without pausing; the pause is for an idle
        // queue (and after a failure).
        if (!logger.PopPush() || logger.LastBatchSize() == 0)
            usleep(logger.PauseMs() * 1000);
    }
}
