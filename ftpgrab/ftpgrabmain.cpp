#include "DriverGlobals.h"
#include "DriverMain.h"
#include "FilesDriver.h"
#include "Utils.h"

int main(int argc, char* argv[])
{
    IgnoreSigpipe();
    int exitCode = 0;
    if (!StartFileBaseDriver(argc, argv, exitCode))
        return exitCode;
    // Records go to "thedata" only: the publisher is never created here.
    g_pMQTTPub = nullptr;
    FilesDriver driver;
    driver.Init(argv[0], argv[1]);
    driver.RunForever();
    return 0;
}
