// mbsrv-qelo: the Modbus server driver. One process per per-driver file (or
// ".cfg"/".csv" base for Modbus over MQTT).
#include "CLog.h"
#include "DataFormats.h"
#include "DriverGlobals.h"
#include "MbsrvDataSource.h"
#include "Utils.h"

MbsrvDataSource m_MbsrvDataSource;

int main(int argc, char* argv[])
{
    IgnoreSigpipe();
    m_pLog = new CLog;
    m_pLog->PrintVersionInfo(argv[0], QELO_VERSION_MAJOR, QELO_VERSION_MINOR, QELO_VERSION_DATE);

    if (argc != 2) {
        m_pLog->Log("Please provide config file");
        return 0;
    }
    if (!m_MbsrvDataSource.Init(argv[0], argv[1]))
        return 0;
    if (!GetHomeDirectory(g_strHomeDir)) {
        m_pLog->Log("Unable to get Homedir");
        return -1;
    }
    if (!GetDataFormatCodes(g_mapFormatCodeToDetails, g_mapFormatCodeToScaling, g_strHomeDir)) {
        m_pLog->Log("FATAL: Data Formats Code file is missing in the templates folder!");
        return -1;
    }
    // No data destination: this driver sends no tag records, so g_pHiredis
    // and g_pMQTTPub stay null.
    m_MbsrvDataSource.Run();
    return 0;
}
