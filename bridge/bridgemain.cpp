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
    m_pLog->PrintVersionInfo(argv[0], QELO_VERSION_MAJOR, QELO_VERSION_MINOR, QELO_VERSION_DATE);

    std::string home;
    if (!GetHomeDirectory(home)) {
        m_pLog->Log("Unable to get Homedir");
        return -1;
    }
    Bridge bridge(home + "/gw-qelo/cfg/mqtt/psk_file");
    if (!bridge.MQTTInit())
        return -1;
    bridge.Run();
    return 0;
}
