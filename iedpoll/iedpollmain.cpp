// iedpoll-qelo: the IEC 61850 client driver. One process per device; the
// only argument is the base path of its ".cfg"/".csv" pair.
#include "CLog.h"
#include "DataFormats.h"
#include "Driver61850.h"
#include "DriverGlobals.h"
#include "DriverMain.h"
#include "Utils.h"

#include <libiec61850/hal_thread.h>

#include <csignal>
#include <cstring>
#include <string>

Driver61850 m_Drv61850;

namespace {

void OnStopSignal(int)
{
    m_Drv61850.m_bStop.store(true);
}

// Ends the process only after the report thread is gone.
int End(int status)
{
    m_Drv61850.Shutdown();
    return status;
}

// A pause the stop signals cut short.
void Pause(int ms)
{
    for (int waited = 0; waited < ms && !m_Drv61850.m_bStop.load(); waited += 100)
        Thread_sleep(100);
}

} // namespace

int main(int argc, char* argv[])
{
    IgnoreSigpipe();
    int exitCode = 0;
    if (!StartFileBaseDriver(argc, argv, exitCode))
        return exitCode;
    if (!m_Drv61850.Init(argv[0], argv[1]))
        return -1;

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    m_Drv61850.SetDataDestination();
    if (!m_Drv61850.Connect()) {
        Pause(IEDPOLL_RETRY_PAUSE_MS);
        return End(-1);
    }
    if (!m_Drv61850.Read())
        return End(-1);
    m_Drv61850.Run();
    if (!m_Drv61850.m_bStop.load())
        Pause(IEDPOLL_RETRY_PAUSE_MS);
    return End(0);
}
