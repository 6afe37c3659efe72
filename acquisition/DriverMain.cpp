/*
 * Runs the shared start-up checks of the driver programs in a fixed order and reports each failure
 * through LogFatalStartup before the process ends. RunDriverMain goes on to call the data source's
 * Run, while StartFileBaseDriver only checks and leaves the loop to its caller.
 */
#include "DriverMain.h"

#include "CLog.h"
#include "DataFormats.h"
#include "DataSource.h"
#include "DriverGlobals.h"
#include "Utils.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

// The exit code is 0 for a usage or driver-file failure, -1 for a missing home folder or data
// formats file, and 0 after Run returns.
int RunDriverMain(DataSource& source, int argc, char* argv[], bool sendsTagRecords)
{
    m_pLog = new CLog;
    m_pLog->PrintVersionInfo(argv[0], QELO_VERSION_MAJOR, QELO_VERSION_MINOR, QELO_VERSION_DATE);

    if (argc != 2) {
        LogFatalStartup("Please provide config file", "usage: " + std::string(argv[0]) + " <driver file>");
        return 0;
    }
    if (!source.Init(argv[0], argv[1])) {
        LogFatalStartup("FATAL: Unable to start with the driver file. Quitting!", argv[1]);
        return 0;
    }
    // This comes before SetDataDestination, which needs g_strHomeDir.
    if (!GetHomeDirectory(g_strHomeDir)) {
        LogFatalStartup("Unable to get Homedir", "$SUDO_USER or $HOME");
        return -1;
    }
    // Without a destination g_pHiredis and g_pMQTTPub stay null.
    if (sendsTagRecords)
        source.SetDataDestination();
    if (!GetDataFormatCodes(g_mapFormatCodeToDetails, g_mapFormatCodeToScaling, g_strHomeDir)) {
        LogFatalStartup("FATAL: Data Formats Code file is missing in the templates folder!",
                        g_strHomeDir + DATA_FORMATS_FILE);
        return -1;
    }
    if (sendsTagRecords)
        srand(static_cast<unsigned int>(time(nullptr)));
    source.Run();
    return 0;
}

bool StartFileBaseDriver(int argc, char* argv[], int& exitCode)
{
    m_pLog = new CLog;
    m_pLog->PrintVersionInfo(argv[0], QELO_VERSION_MAJOR, QELO_VERSION_MINOR, QELO_VERSION_DATE);
    exitCode = 0;
    // The argument must be longer than four characters, so "a.csv" passes and "x.cs" does not;
    // this failure and the home folder one leave exitCode at 0, and only the data formats failure
    // sets -1.
    if (argc != 2 || strlen(argv[1]) <= 4) {
        LogFatalStartup("Please provide a valid tags csv config file",
                        argc != 2 ? "usage: " + std::string(argv[0]) + " <driver file base>"
                                  : "argument " + std::string(argv[1]));
        return false;
    }
    if (!GetHomeDirectory(g_strHomeDir)) {
        LogFatalStartup("Unable to get Homedir", "$SUDO_USER or $HOME");
        return false;
    }
    if (!GetDataFormatCodes(g_mapFormatCodeToDetails, g_mapFormatCodeToScaling, g_strHomeDir)) {
        LogFatalStartup("FATAL: Data Formats Code file is missing in the templates folder!",
                        g_strHomeDir + DATA_FORMATS_FILE);
        exitCode = -1;
        return false;
    }
    return true;
}
