/*
 * Carries Modbus frames over MQTT instead of a socket: the main thread publishes on one topic
 * while the MQTT client's network thread delivers messages from the other topic to OnMessage.
 * OnMessage stores each frame in m_szFrame under m_mtxFrame, counts it, sets the state to received
 * and wakes the waiter on m_cvFrame. In the client role SendAndReceiveData publishes a request and
 * waits for its reply; in the server role SlectBeforeReceive waits for a new request, ReceiveData
 * hands it out and SendData publishes the answer. m_nSocketFd is only a connected mark: 1 after
 * Connect, -1 otherwise.
 */
#include "MQTTPort.h"

#include "CLog.h"
#include "LogStream.h"
#include "Utils.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mosquitto.h>
#include <sstream>
#include <vector>

MQTTPort::MQTTPort()
    : m_nBrokerPort(0),
      m_bServerRole(false),
      m_nState(STATE_CREATED),
      m_nFrameLength(0),
      m_nConnectTimeoutMs(10000),
      m_nReplyTimeoutMs(5000),
      m_ullFrameSeq(0),
      m_ullServedSeq(0),
      m_pacePublish(10),
      m_bStarted(false),
      m_client("MQTTPort")
{
    memset(m_szFrame, 0, sizeof(m_szFrame));
    m_nSocketFd = -1;
}

MQTTPort::~MQTTPort()
{
    m_client.Stop();
    // The base must not close() the connected mark.
    m_nSocketFd = -1;
}

// Needs at least six lines: topic base at index 1, broker host 2, port 3, PSK identity 4, key 5; a
// non-numeric port becomes 0 through atoi. A base of "site7" gives "site7/mb-req" and
// "site7/mb-rsp". Any role word other than the two server ones selects the client role.
bool MQTTPort::Init(const std::string& cfgPath, const std::string& roleWord)
{
    std::vector<std::string> lines;
    if (!ReadFileIntoVector(cfgPath.c_str(), lines, '#', true) || lines.size() < 6) {
        m_sstrLog << "FATAL: Driver config file is corrupt";
        FlushLog();
        return false;
    }
    if (roleWord == "mqtt_server_sim")
        m_nMode = PORT_MODE_TCP_SERVER_SIM;
    else if (roleWord == "mqtt_server")
        m_nMode = PORT_MODE_TCP_SERVER;
    else
        m_nMode = PORT_MODE_TCP_CLIENT;
    m_bServerRole = m_nMode != PORT_MODE_TCP_CLIENT;

    m_strBrokerHost = lines[2];
    m_nBrokerPort = atoi(lines[3].c_str());
    m_strPSKIdentity = lines[4];
    m_strPSKKey = lines[5];
    m_strRequestTopic = lines[1] + "/mb-req";
    m_strResponseTopic = lines[1] + "/mb-rsp";

    // The debug FIFO is world-readable: the identity only, never the key.
    m_sstrLog << "MQTTPort: " << m_strPSKIdentity << ":********";
    FlushLog();
    // Each role subscribes to the topic it receives on: the server to requests, the client to
    // replies.
    m_client.SetSubscriptions({m_bServerRole ? m_strRequestTopic : m_strResponseTopic});
    m_client.SetMessageHandler([this](const mosquitto_message& msg) { OnMessage(msg); });
    m_client.SetStateHandler([this](bool up) { OnState(up); });
    return m_client.Init(m_strPSKIdentity, m_strPSKKey);
}

bool MQTTPort::Connect()
{
    // 1 is the mark Connect sets, not a descriptor.
    if (m_nSocketFd == 1)
        return true;
    if (!m_bStarted) {
        m_client.SetConnectTimeoutMs(m_nConnectTimeoutMs);
        if (!m_client.Start(m_strBrokerHost, m_nBrokerPort))
            return false;
        m_bStarted = true;
    }
    if (!m_client.WaitConnected(m_nConnectTimeoutMs))
        return false;
    m_nState.store(STATE_IDLE, std::memory_order_release);
    m_nSocketFd = 1;
    return true;
}

void MQTTPort::PublishFailed(const char* what, int rc)
{
    if (m_pacePublish.Failed()) {
        m_sstrLog << "MQTTPort: Error publishing " << what << ". Error: " << mosquitto_strerror(rc)
                  << m_pacePublish.CountText();
        FlushLog();
    }
}

void MQTTPort::PublishSucceeded()
{
    if (const unsigned long long burst = m_pacePublish.Succeeded()) {
        m_sstrLog << "MQTTPort: Publishing again" << FailurePace::AfterText(burst, "failure");
        FlushLog();
    }
}

// The seconds argument is unused; m_nReplyTimeoutMs bounds the wait. buf must hold up to
// MODBUS_REPLY_READ_SIZE bytes, the largest frame OnMessage keeps.
int MQTTPort::SendAndReceiveData(int, unsigned char* buf, int len)
{
    // The reply is copied over the request.
    const unsigned char unitId = len > MODBUS_TCP_HEADER_SIZE ? buf[MODBUS_TCP_HEADER_SIZE] : 0;
    {
        std::lock_guard<std::mutex> lock(m_mtxFrame);
        m_nFrameLength = 0;
        // Before publishing, so a reply that comes at once is kept.
        m_nState.store(STATE_SENT, std::memory_order_release);
    }
    int rc = m_client.Publish(m_strRequestTopic, buf, len);
    // Logged while the request is on its way.
    LogFrame(buf, len, 1);
    if (rc != MOSQ_ERR_SUCCESS) {
        PublishFailed("Request", rc);
        return -1;
    }
    PublishSucceeded();
    std::unique_lock<std::mutex> lock(m_mtxFrame);
    m_cvFrame.wait_for(lock, std::chrono::milliseconds(m_nReplyTimeoutMs), [this] {
        return m_nState.load(std::memory_order_acquire) == STATE_RECEIVED || !m_client.IsConnected();
    });
    if (m_nState.load(std::memory_order_acquire) == STATE_RECEIVED) {
        const int n = m_nFrameLength;
        memcpy(buf, m_szFrame, static_cast<size_t>(n));
        lock.unlock();
        LogFrame(buf, n, 2);
        // A message carries no length of its own to cut by: its header's
        // length is checked here, with the protocol and unit ids.
        return AnswersRequest(buf, n, unitId) ? n : -1;
    }
    // On a timeout the exchange goes back to idle and 0 is returned; a reply that comes later is
    // still stored by OnMessage.
    m_nState.store(STATE_IDLE, std::memory_order_release);
    if (!m_client.IsConnected()) {
        lock.unlock();
        m_sstrLog << "MQTTPort: Connection to the broker lost while waiting for the reply";
        FlushLog();
        return -1;
    }
    return 0;
}

int MQTTPort::ReceiveData(unsigned char* buf, int size, int* err)
{
    // The frame stays available, and the state stays received, until SendData answers it; a frame
    // longer than size is cut to size.
    if (m_nState.load(std::memory_order_acquire) == STATE_RECEIVED) {
        std::lock_guard<std::mutex> lock(m_mtxFrame);
        int n = m_nFrameLength < size ? m_nFrameLength : size;
        if (n < 0)
            n = 0;
        memcpy(buf, m_szFrame, static_cast<size_t>(n));
        // Marks this frame as handed out, so SlectBeforeReceive waits for the next one.
        m_ullServedSeq = m_ullFrameSeq;
        if (err)
            *err = 0;
        return n;
    }
    if (err)
        *err = EAGAIN;
    return -1;
}

int MQTTPort::SendData(unsigned char* buf, int len)
{
    // A failed publish returns 0, not -1, and leaves the request pending.
    int rc = m_client.Publish(m_strResponseTopic, buf, len);
    if (rc != MOSQ_ERR_SUCCESS) {
        PublishFailed("Response", rc);
        return 0;
    }
    PublishSucceeded();
    std::lock_guard<std::mutex> lock(m_mtxFrame);
    // A request that came in after the one just answered stays pending.
    if (m_ullFrameSeq == m_ullServedSeq)
        m_nState.store(STATE_SENT, std::memory_order_release);
    return len;
}

void MQTTPort::Disconnect()
{
    // The MQTT client keeps running; only the mark and the exchange state are reset.
    m_nSocketFd = -1;
    m_nState.store(STATE_CREATED, std::memory_order_release);
}

bool MQTTPort::SlectBeforeReceive(int ms, bool* timedOut)
{
    std::unique_lock<std::mutex> lock(m_mtxFrame);
    // Example: after three frames stored and two handed out the counts differ, so the wait ends at
    // once; with equal counts it waits the full ms.
    const bool got = m_cvFrame.wait_for(lock, std::chrono::milliseconds(ms), [this] {
        return m_ullFrameSeq != m_ullServedSeq && m_nState.load(std::memory_order_acquire) == STATE_RECEIVED;
    });
    if (timedOut)
        *timedOut = !got;
    // Always true; a timeout shows only through timedOut.
    return true;
}

void MQTTPort::SleepBeforeSelectAndReceive() {}

bool MQTTPort::CheckTSN(uint16_t tsn, unsigned char* buf, int len)
{
    return len > 1 && buf[0] == (tsn >> 8) && buf[1] == (tsn & 0xFF);
}

void MQTTPort::OnState(bool)
{
    // A waiting exchange ends at once when the connection goes.
    std::lock_guard<std::mutex> lock(m_mtxFrame);
    // Notifying under the lock keeps a waiter from missing the wake-up between checking its
    // condition and starting to wait.
    m_cvFrame.notify_all();
}

void MQTTPort::OnMessage(const mosquitto_message& message)
{
    // Frames above MODBUS_REPLY_READ_SIZE are dropped whole, not cut; a zero-length payload is
    // still stored as an empty frame and counted.
    if (message.payloadlen < 0 || message.payloadlen > MODBUS_REPLY_READ_SIZE) {
        std::stringstream s;
        s << "cb: OnMessage: frame of " << message.payloadlen << " bytes dropped: more than "
          << MODBUS_REPLY_READ_SIZE << " bytes";
        FlushLogStream(s);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mtxFrame);
        if (message.payloadlen > 0)
            memcpy(m_szFrame, message.payload, static_cast<size_t>(message.payloadlen));
        m_nFrameLength = message.payloadlen;
        ++m_ullFrameSeq;
        m_nState.store(STATE_RECEIVED, std::memory_order_release);
    }
    m_cvFrame.notify_all();
}
