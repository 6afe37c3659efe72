// mbpoll-qelo: the Modbus client driver. One process per per-driver file.
#include "DriverMain.h"
#include "MbpollDataSource.h"
#include "Utils.h"

MbpollDataSource m_MbpollDataSource;

int main(int argc, char* argv[])
{
    IgnoreSigpipe();
    return RunDriverMain(m_MbpollDataSource, argc, argv, true);
}
