#include "CLog.h"
#include "DataFormats.h"
#include "DriverGlobals.h"
#include "FilesDriver.h"
#include "Utils.h"

#include <cstring>
#include <string>

int main(int argc, char* argv[])
{
    IgnoreSigpipe();
    m_pLog = new CLog;
    m_pLog->PrintVersionInfo(argv[0], QELO_VERSION_MAJOR, QELO_VERSION_MINOR, QELO_VERSION_DATE);
    if (argc != 2 || strlen(argv[1]) <= 4) {
        LogFatalStartup("Please provide a valid tags csv config file",
                        argc != 2 ? "usage: " + std::string(argv[0]) + " <driver file base>"
                                  : "argument " + std::string(argv[1]));
        return 0;
    }
    if (!GetHomeDirectory(g_strHomeDir)) {
        LogFatalStartup("Unable to get Homedir", "$SUDO_USER or $HOME");
        return 0;
    }
    if (!GetDataFormatCodes(g_mapFormatCodeToDetails, g_mapFormatCodeToScaling, g_strHomeDir)) {
        LogFatalStartup("FATAL: Data Formats Code file is missing in the templates folder!",
                        g_strHomeDir + DATA_FORMATS_FILE);
        return -1;
    }
    // Records go to "thedata" only: the publisher is never created here.
    g_pMQTTPub = nullptr;
    FilesDriver driver;
    driver.Init(argv[0], argv[1]);
    driver.RunForever();
    return 0;
}
