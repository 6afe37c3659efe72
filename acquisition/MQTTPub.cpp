/*
 * Publishes driver records upstream over MQTT with QoS 0 and no retain, on the topic "<PSK
 * identity>_r". Init restarts the client, reads the broker host and connects; PublishMsg then
 * hands each record to the client, whose unsent backlog is capped with SetMaxUnsent. The client's
 * callbacks count the records written to the connection and, when it drops, log how many may be
 * lost.
 */
#include "MQTTPub.h"

#include "CLog.h"
#include "DriverGlobals.h"
#include "LogStream.h"
#include "Utils.h"

#include <mosquitto.h>

#include <string>

namespace {

const char* const kLogName = "MQTTPub";

void LogLine(const std::string& line)
{
    if (m_pLog)
        m_pLog->Log(line.c_str());
}

} // namespace

// The handlers are set once here, so each later Init only restarts the client.
MQTTPub::MQTTPub() : m_nQos(0), m_bRetain(false), m_paceFailures(10), m_client(kLogName)
{
    m_client.SetMaxUnsent(MQTTPUB_MAX_UNSENT);
    m_client.SetPublishHandler([this](int mid) { OnWritten(mid); });
    m_client.SetStateHandler([this](bool up) { OnConnection(up); });
}

MQTTPub::~MQTTPub()
{
    m_client.Stop();
}

void MQTTPub::LogMsg()
{
    FlushLogStream(m_sstrLogMsg);
}

void MQTTPub::OnWritten(int mid)
{
    // The library reports a QoS 0 message once it is written to the socket;
    // a broker that has stopped reading never gets it.
    ++m_ullWritten;
    LogLine("cb: OnPublish - Message with mid " + std::to_string(mid) +
            " written to the connection, not acknowledged (QoS 0).");
}

// The count restarts on every connection change, so each lost-connection line covers only the
// connection just gone.
void MQTTPub::OnConnection(bool up)
{
    if (!up && m_ullWritten > 0)
        LogLine(std::string(kLogName) + ": connection gone: " + std::to_string(m_ullWritten) +
                " record(s) written to it, not acknowledged (QoS 0): those the broker had not read are lost");
    m_ullWritten = 0;
}

bool MQTTPub::Init(const std::string& identity, const std::string& key)
{
    // Stopping first lets Init run again with new settings on a running client.
    m_client.Stop();
    m_nQos = 0;
    m_bRetain = false;
    m_strTopic = identity + "_r";
    m_sstrLogMsg << "Pubish Topic = " << m_strTopic;
    LogMsg();

    // The key never reaches a log line: the FIFOs are world-readable.
    m_sstrLogMsg << "PSK identity = [" << identity << "] key = [" << (key.empty() ? "" : "********") << "]";
    LogMsg();
    // Set only when the client refuses the identity or key, not when the broker cannot be reached.
    m_bSettingsRefused = false;
    if (!m_client.Init(identity, key)) {
        m_bSettingsRefused = true;
        return false;
    }

    std::string host;
    std::string home = g_strHomeDir;
    if (home.empty())
        GetHomeDirectory(home);
    // The whole file, trimmed, is the broker host; an empty or missing file falls back to
    // MQTTPUB_DEFAULT_BROKER.
    std::string cfg = home + "/gw-qelo/cfg/gwagent.cfg";
    if (!home.empty())
        ReadFileIntoString(cfg.c_str(), host);
    qetrim(host);
    if (host.empty()) {
        m_sstrLogMsg << "No gwagent.cfg file found! Will be using default connect parameters...";
        LogMsg();
        host = MQTTPUB_DEFAULT_BROKER;
    }

    if (!m_client.Start(host, MQTTPUB_BROKER_PORT)) {
        m_sstrLogMsg << "Unable to start loop.";
        LogMsg();
        return false;
    }
    // Records published before the first connection would only be refused.
    if (!m_client.WaitConnected(MQTTPUB_CONNACK_TIMEOUT_MS)) {
        // Not fatal: Init still returns true and the client keeps connecting.
        m_sstrLogMsg << "Unable to connect to broker " << host << ":" << MQTTPUB_BROKER_PORT
                     << " yet; connecting in the background";
        LogMsg();
    }
    m_sstrLogMsg << "MQTTPub::Init() successful!";
    LogMsg();
    return true;
}

bool MQTTPub::PublishMsg(const std::string& record)
{
    int rc = m_client.Publish(m_strTopic, record.data(), static_cast<int>(record.size()), m_nQos, m_bRetain);
    if (rc != MOSQ_ERR_SUCCESS) {
        // Failed paces the log lines, so a burst of refused records does not flood the log.
        if (m_paceFailures.Failed()) {
            if (rc == MOSQ_ERR_NO_CONN)
                m_sstrLogMsg << "not connected";
            else if (rc == MQTTClient::kErrBacklogFull)
                m_sstrLogMsg << "Unable to Publish: " << m_client.Unsent()
                             << " records wait unsent on a connection that takes none";
            else
                m_sstrLogMsg << "Unable to Publish. Error: " << mosquitto_strerror(rc);
            m_sstrLogMsg << m_paceFailures.CountText();
            LogMsg();
        }
        return false;
    }
    if (const unsigned long long burst = m_paceFailures.Succeeded()) {
        m_sstrLogMsg << "Publishing again" << FailurePace::AfterText(burst, "refused record");
        LogMsg();
    }
    return true;
}
