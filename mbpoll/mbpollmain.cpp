// mbpoll-qelo: the Modbus client driver. One process per per-driver file.
#include "CLog.h"
#include "DataFormats.h"
#include "DriverGlobals.h"
#include "MbpollDataSource.h"
#include "Utils.h"

#include <cstdlib>
#include <ctime>

MbpollDataSource m_MbpollDataSource;

int main(int argc, char* argv[])
{
    IgnoreSigpipe();
    m_pLog = new CLog;
    m_pLog->PrintVersionInfo(argv[0], QELO_VERSION_MAJOR, QELO_VERSION_MINOR, QELO_VERSION_DATE);

    if (argc != 2) {
        m_pLog->Log("Please provide config file");
        return 0;
    }
    if (!m_MbpollDataSource.Init(argv[0], argv[1]))
        return 0;
    if (!GetHomeDirectory(g_strHomeDir)) {
        m_pLog->Log("Unable to get Homedir");
        return -1;
    }
    m_MbpollDataSource.SetDataDestination();
    if (!GetDataFormatCodes(g_mapFormatCodeToDetails, g_mapFormatCodeToScaling, g_strHomeDir)) {
        m_pLog->Log("FATAL: Data Formats Code file is missing in the templates folder!");
        return -1;
    }
    srand(static_cast<unsigned int>(time(nullptr)));
    m_MbpollDataSource.Run();
    return 0;
}
