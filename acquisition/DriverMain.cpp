#include "DriverMain.h"

#include "CLog.h"
#include "DataFormats.h"
#include "DataSource.h"
#include "DriverGlobals.h"
#include "Utils.h"

#include <cstdlib>
#include <ctime>

int RunDriverMain(DataSource& source, int argc, char* argv[], bool sendsTagRecords)
{
    m_pLog = new CLog;
    m_pLog->PrintVersionInfo(argv[0], QELO_VERSION_MAJOR, QELO_VERSION_MINOR, QELO_VERSION_DATE);

    if (argc != 2) {
        m_pLog->Log("Please provide config file");
        return 0;
    }
    if (!source.Init(argv[0], argv[1]))
        return 0;
    if (!GetHomeDirectory(g_strHomeDir)) {
        m_pLog->Log("Unable to get Homedir");
        return -1;
    }
    // Without a destination g_pHiredis and g_pMQTTPub stay null.
    if (sendsTagRecords)
        source.SetDataDestination();
    if (!GetDataFormatCodes(g_mapFormatCodeToDetails, g_mapFormatCodeToScaling, g_strHomeDir)) {
        m_pLog->Log("FATAL: Data Formats Code file is missing in the templates folder!");
        return -1;
    }
    if (sendsTagRecords)
        srand(static_cast<unsigned int>(time(nullptr)));
    source.Run();
    return 0;
}
