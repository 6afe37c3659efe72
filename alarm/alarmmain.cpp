// alarm-qelo: the alarm engine of the zeph host.

#include "AlarmEngine.h"
#include "CLog.h"
#include "Utils.h"
#include "ZephConnections.h"

#include <string>

#include <unistd.h>

int main()
{
    IgnoreSigpipe();
    m_pLog = new CLog;
    m_pLog->Init("alarm");

    AlarmEngine engine;
    if (!engine.ReadAlarmConfig()) {
        sleep(1);
        LogFatalStartup("FATAL: Failed to read alarm config from db! So, quitting!", DescribeDbTarget());
        return 0;
    }
    if (engine.AlarmCount() == 0) {
        // Only a configuration read in full can say there is no alarm.
        // The supervisor starts the engine again; meanwhile alarmq is kept
        // from growing.
        engine.DiscardWhileUnconfigured(5000);
        m_pLog->Log("No alarms are configured...So, quitting!");
        return 0;
    }
    for (;;) {
        // A backlog is drained without pausing.
        if (!engine.PopProcessPush() || engine.LastBatchSize() == 0)
            usleep(engine.PauseMs() * 1000);
    }
}
