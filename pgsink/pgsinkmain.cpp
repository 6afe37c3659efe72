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
    for (;;) {
        logger.PopPush();
        usleep(10000);
    }
}
