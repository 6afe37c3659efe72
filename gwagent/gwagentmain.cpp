/*
 * Starts the gateway agent: sets up logging under the fixed device name, finds the home directory,
 * then wires the host probe and the mosquitto link into the MQTT handler.
 */
#include "CLog.h"
#include "MQTTHandler.h"
#include "MosquittoLink.h"
#include "SystemProbe.h"
#include "Utils.h"

#include <string>
#include <unistd.h>

std::string g_strHomeDir;
std::string g_strDeviceIdName = "gwagent-qelo";

int main(int, char** argv)
{
    IgnoreSigpipe();
    m_pLog = new CLog;
    m_pLog->PrintVersionInfo(argv[0], QELO_VERSION_MAJOR, QELO_VERSION_MINOR, QELO_VERSION_DATE);
    m_pLog->Init(g_strDeviceIdName.c_str());
    m_pLog->PrintVersionInfo(argv[0], QELO_VERSION_MAJOR, QELO_VERSION_MINOR, QELO_VERSION_DATE);

    if (!GetHomeDirectory(g_strHomeDir)) {
        LogFatalStartup("Unable to get Homedir", "$SUDO_USER or $HOME");
        return -1;
    }
    HostProbe probe;
    MosquittoLink link;
    MQTTHandler handler(g_strHomeDir, probe, link);
    if (!handler.Init())
        return -1;
    // After a successful Init, Run is called about once a second for the life of the process.
    for (;;) {
        handler.Run();
        sleep(1);
    }
}
