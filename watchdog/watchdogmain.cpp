#include "CLog.h"
#include "ConfigRegenerator.h"
#include "ProgramList.h"
#include "RemoteCommands.h"
#include "Supervisor.h"
#include "SupervisorPaths.h"
#include "Utils.h"

#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <string>

std::string g_strHomeDir;

int main(int argc, char** argv)
{
    IgnoreSigpipe();
    // Children are collected by the loop; an inherited "ignore" would hide
    // their exit from waitpid.
    signal(SIGCHLD, SIG_DFL);
    // Started with a standard descriptor closed (from a boot script, say),
    // the next file opened would take its number and the programs started
    // later would print into it: hold 0-2 on /dev/null.
    for (;;) {
        int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (fd < 0)
            break;
        if (fd > 2) {
            close(fd);
            break;
        }
        fcntl(fd, F_SETFD, 0);
    }

    if (!GetHomeDirectory(g_strHomeDir)) {
        printf("FATAL error: Unable to get the home directory. Quitting!\n");
        fflush(stdout);
        LogFatalStartup("FATAL error: Unable to get the home directory. Quitting!", "$SUDO_USER or $HOME");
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
