#pragma once

#include "FailurePace.h"
#include "MQTTClient.h"

#include <sstream>
#include <string>

// Broker port of the master gateway (TLS with pre-shared keys).
constexpr int MQTTPUB_BROKER_PORT = 19740;
// Broker used when gwagent.cfg names none.
constexpr const char* MQTTPUB_DEFAULT_BROKER = "127.0.0.1";
// How long Init waits for the first connection, so the first records are
// not refused while it is being made.
constexpr int MQTTPUB_CONNACK_TIMEOUT_MS = 5000;
// Records that may wait in the client for the connection to take them. A
// connection whose broker has stopped reading takes nothing until the
// keep-alive gives up (up to two minutes); beyond this, records are refused.
constexpr long MQTTPUB_MAX_UNSENT = 10000;

// Publishes a driver's tag records to the master gateway's broker on the
// realtime topic "<identity>_r". Owns one TLS-PSK client, which keeps its
// connection by itself: a publisher outlives a broker outage, refusing
// records ("not connected") until the connection is back. Records go with
// QoS 0, which no broker acknowledges: the log says that a record was
// written to the connection, never that it arrived, and when the connection
// goes, how many were written to it and how many dropped unsent.
// Main thread: Init, PublishMsg, deletion; network thread: the client's.
class MQTTPub {
public:
    MQTTPub();
    // Stops the client's network thread, so nothing reaches a deleted
    // publisher.
    virtual ~MQTTPub();

    // Starts the client with the identity and the hexadecimal key and waits
    // (bounded) for the first connection. False only when the client cannot
    // be made; a broker that is down or refuses is retried in the background.
    bool Init(const std::string& identity, const std::string& key);
    // After a failed Init: the identity and key themselves were refused
    // (malformed key text), so trying them again cannot succeed.
    bool SettingsRefused() const { return m_bSettingsRefused; }
    // Hands the record to the library (QoS 0, no retain). A burst of failures
    // is logged once, with its count.
    bool PublishMsg(const std::string& record);

    bool IsConnected() const { return m_client.IsConnected(); }
    const std::string& GetTopic() const { return m_strTopic; }
    const MQTTClient& Client() const { return m_client; }

private:
    void LogMsg();
    // Network thread: a record written to the connection, and the
    // connection made or gone.
    void OnWritten(int mid);
    void OnConnection(bool up);

    std::stringstream m_sstrLogMsg;
    int m_nQos;
    bool m_bRetain;
    std::string m_strTopic;
    FailurePace m_paceFailures;
    bool m_bSettingsRefused = false;
    // Records written to the current connection (network thread only).
    unsigned long long m_ullWritten = 0;
    MQTTClient m_client;
};
