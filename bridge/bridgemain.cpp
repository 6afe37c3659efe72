/*
 * Makes the logger, builds the bridge on the PSK file under the home directory and runs it; a
 * startup failure exits with -1.
 */
#include "Bridge.h"
#include "CLog.h"
#include "Utils.h"

#include <string>

int main(int, char** argv)
{
    IgnoreSigpipe();
    const std::string deviceIdName = "bridge-qelo";
    m_pLog = new CLog;
    m_pLog->PrintVersionInfo(argv[0], QELO_VERSION_MAJOR, QELO_VERSION_MINOR, QELO_VERSION_DATE);
    m_pLog->Init(deviceIdName.c_str());
    // Printed again after Init: the first line went to standard output, this one reaches the FIFO
    // when one opened.
    m_pLog->PrintVersionInfo(argv[0], QELO_VERSION_MAJOR, QELO_VERSION_MINOR, QELO_VERSION_DATE);

    std::string home;
    if (!GetHomeDirectory(home)) {
        LogFatalStartup("Unable to get Homedir", "$SUDO_USER or $HOME");
        return -1;
    }
    const std::string pskFile = home + "/gw-qelo/cfg/mqtt/psk_file";
    Bridge bridge(pskFile);
    if (!bridge.MQTTInit()) {
        LogFatalStartup("FATAL: Unable to set up the MQTT client. Quitting!", pskFile);
        return -1;
    }
    bridge.Run();
    return 0;
}
