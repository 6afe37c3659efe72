// iedpoll-qelo: the IEC 61850 client driver. One process per device; the
// only argument is the base path of its ".cfg"/".csv" pair.
#include "CLog.h"
#include "DataFormats.h"
#include "Driver61850.h"
#include "DriverGlobals.h"
#include "DriverMain.h"
#include "Utils.h"

#include <libiec61850/hal_thread.h>

#include <pthread.h>

#include <csignal>
#include <string>
#include <thread>

Driver61850 m_Drv61850;

namespace {

// The stop signals are taken by a thread of their own and blocked in every
// other one. A handler would cut short the library's waits for an answer
// (they are not restarted), leaving the answer to be written later by the
// library's thread into a call that has already returned.
void TakeStopSignals()
{
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    // Before the library starts its threads: they inherit the mask.
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    std::thread([stops] {
        int sig = 0;
        while (sigwait(&stops, &sig) == 0)
            m_Drv61850.m_bStop.store(true);
    }).detach();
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

    TakeStopSignals();

    m_Drv61850.SetDataDestination();
    int status = 0;
    if (!m_Drv61850.Connect())
        status = -1;
    else if (!m_Drv61850.Read())
        // Discovery cut short by a stop has not failed.
        status = m_Drv61850.m_bStop.load() ? 0 : -1;
    else
        m_Drv61850.Run();
    // Every end after talking to the device: the supervisor starts the
    // driver again at once, and each start walks the device's whole model.
    if (!m_Drv61850.m_bStop.load())
        Pause(IEDPOLL_RETRY_PAUSE_MS);
    return End(status);
}
