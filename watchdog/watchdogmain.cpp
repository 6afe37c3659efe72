#include "CLog.h"
#include "ConfigRegenerator.h"
#include "ProgramList.h"
#include "RemoteCommands.h"
#include "Supervisor.h"
#include "SupervisorPaths.h"
#include "Utils.h"

#include <csignal>
#include <cstdio>
#include <string>

std::string g_strHomeDir;

int main(int argc, char** argv)
{
    IgnoreSigpipe();
    // Children are collected by the loop; an inherited "ignore" would hide
    // their exit from waitpid.
    signal(SIGCHLD, SIG_DFL);

    if (!GetHomeDirectory(g_strHomeDir)) {
        printf("FATAL error: Unable to get the home directory. Quitting!\n");
        return 0;
    }
    m_pLog = new CLog;
    m_pLog->Init("watchdog-qelo");
    m_pLog->PrintVersionInfo(argc > 0 ? argv[0] : "watchdog-qelo", QELO_VERSION_MAJOR,
                             QELO_VERSION_MINOR, QELO_VERSION_DATE);
    m_pLog->Log("Driver Id:watchdog-qelo");

    SupervisorPaths paths(g_strHomeDir);
    ProgramList programs(paths);
    ConfigRegenerator regenerator(paths);
    RemoteCommands remote(paths);
    Supervisor supervisor(paths, programs, regenerator, &remote);
    return supervisor.Run();
}
