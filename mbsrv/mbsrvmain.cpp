// mbsrv-qelo: the Modbus server driver. One process per per-driver file (or
// ".cfg"/".csv" base for Modbus over MQTT).
#include "DriverMain.h"
#include "MbsrvDataSource.h"
#include "Utils.h"

MbsrvDataSource m_MbsrvDataSource;

int main(int argc, char* argv[])
{
    IgnoreSigpipe();
    // This driver sends no tag records: no data destination.
    return RunDriverMain(m_MbsrvDataSource, argc, argv, false);
}
