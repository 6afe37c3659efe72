/*
 * Logging callbacks for publish and subscribe acknowledgements. The subscribe one also drops the
 * connection when the broker rejected every requested subscription.
 */
#include "MQTTCallbacks.h"

#include "CLog.h"

#include <mosquitto.h>
#include <sstream>

void fncbOnPublish(struct mosquitto*, void*, int mid)
{
    std::stringstream s;
    s << "cb: OnPublish - Message with mid " << mid << " has been published.";
    if (m_pLog)
        m_pLog->Log(s);
}

void fncbOnSubscribe(struct mosquitto* client, void*, int, int count, const int* grantedQos)
{
    bool anyGranted = false;
    for (int i = 0; i < count; ++i) {
        std::stringstream s;
        s << "cb: OnSubscribe: " << i << ": granted qos = " << grantedQos[i];
        if (m_pLog)
            m_pLog->Log(s);
        // Values 0 to 2 are granted QoS levels. Any other value marks a rejected subscription.
        if (grantedQos[i] >= 0 && grantedQos[i] <= 2)
            anyGranted = true;
    }
    if (!anyGranted) {
        if (m_pLog)
            m_pLog->Log("cb: OnSubscribe: Error: All subscriptions rejected.");
        mosquitto_disconnect(client);
    }
}
