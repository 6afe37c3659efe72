/*
 * Decides, at each broker check, whether to end the process so that the supervisor restarts it on
 * the other broker. The ignore marker carries the choice across the restart: while it exists, Init
 * stays on the cloud broker. A valid message since the last check keeps the current broker, unless
 * it is the cloud broker and gwagent.cfg names one to try.
 */
#include "MQTTHandler.h"

// Broker switching: between the master's broker and the default cloud broker.

#include "FileOps.h"
#include "HandlerHelpers.h"

#include <unistd.h>

void MQTTHandler::DoBrokerSwitchingIfNeeded()
{
    if (m_ullValidMsgRcvd) {
        m_ullValidMsgRcvd = 0;
        if (!IsCloudBroker())
            return;
        if (ReadTrimmed(m_paths.gwagentCfg).empty()) {
            Log("No gwagent.cfg file found! Will continue using default connect parameters...");
            return;
        }
        unlink(m_paths.ignoreMarker.c_str());
        Log("***** Will try using gwagent.cfg broker to see if it accepts us...");
        EndProcess(0);
        return;
    }
    if (!IsCloudBroker()) {
        fileops::CreateEmptyFile(m_paths.ignoreMarker);
        Log("***** Will try using default cloud broker to see if it gives us new broker ip to connect to...");
        sleep(1);
        EndProcess(0);
        return;
    }
    unlink(m_paths.ignoreMarker.c_str());
    Log("***** Will try using gwagent.cfg broker to see if it accepts us 2 ...");
    EndProcess(0);
}
