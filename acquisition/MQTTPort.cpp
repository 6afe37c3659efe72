#include "MQTTPort.h"

#include "CLog.h"
#include "LogStream.h"
#include "MQTTCallbacks.h"
#include "Utils.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mosquitto.h>
#include <sstream>
#include <thread>
#include <vector>

MQTTPort::MQTTPort()
    : m_nBrokerPort(0),
      m_pMosq(nullptr),
      m_bServerRole(false),
      m_nState(STATE_CREATED),
      m_nFrameLength(0),
      m_nConnectTimeoutMs(10000),
      m_nReplyTimeoutMs(5000),
      m_ullFrameSeq(0),
      m_ullServedSeq(0),
      m_nConnack(-1)
{
    memset(m_szFrame, 0, sizeof(m_szFrame));
    m_nSocketFd = -1;
}

MQTTPort::~MQTTPort()
{
    DestroyClient();
    // The base must not close() the connected mark.
    m_nSocketFd = -1;
}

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

    mosquitto_lib_init();
    // The debug FIFO is world-readable: the identity only, never the key.
    m_sstrLog << "MQTTPort: " << m_strPSKIdentity << ":********";
    FlushLog();
    return CreateClient();
}

bool MQTTPort::CreateClient()
{
    m_pMosq = mosquitto_new(nullptr, true, this);
    if (m_pMosq == nullptr) {
        m_sstrLog << "MQTTPort: Unable to create new client instance (out of memory?!)";
        FlushLog();
        return false;
    }
    int rc = mosquitto_tls_psk_set(m_pMosq, m_strPSKKey.c_str(), m_strPSKIdentity.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        mosquitto_destroy(m_pMosq);
        m_pMosq = nullptr;
        m_sstrLog << "MQTTPort: Unable to configure the client for pre-shared-key based TLS support. Error: "
                  << mosquitto_strerror(rc);
        FlushLog();
        return false;
    }
    mosquitto_connect_callback_set(m_pMosq, &MQTTPort::fncbOnConnect);
    mosquitto_publish_callback_set(m_pMosq, fncbOnPublish);
    mosquitto_subscribe_callback_set(m_pMosq, fncbOnSubscribe);
    mosquitto_message_callback_set(m_pMosq, &MQTTPort::fncbOnMessage);
    return true;
}

void MQTTPort::DestroyClient()
{
    if (m_pMosq == nullptr)
        return;
    mosquitto_disconnect(m_pMosq);
    // Forced: a client that never got through (wrong key, no broker) keeps
    // retrying inside its thread.
    mosquitto_loop_stop(m_pMosq, true);
    mosquitto_destroy(m_pMosq);
    m_pMosq = nullptr;
}

bool MQTTPort::Connect()
{
    if (m_nSocketFd == 1)
        return true;
    if (m_pMosq == nullptr && !CreateClient())
        return false;
    m_nConnack.store(-1, std::memory_order_release);
    m_nState.store(STATE_CREATED, std::memory_order_release);

    // Asynchronous: the TCP connect and the handshake run on the network
    // thread, so the wait below bounds all of it.
    int rc = mosquitto_connect_async(m_pMosq, m_strBrokerHost.c_str(), m_nBrokerPort, 60);
    if (rc != MOSQ_ERR_SUCCESS) {
        m_sstrLog << "MQTTPort: Connect failed. Error: " << mosquitto_strerror(rc);
        FlushLog();
        DestroyClient();
        return false;
    }
    rc = mosquitto_loop_start(m_pMosq);
    if (rc != MOSQ_ERR_SUCCESS) {
        m_sstrLog << "MQTTPort: Loop Start failed. Error: " << mosquitto_strerror(rc);
        FlushLog();
        DestroyClient();
        return false;
    }

    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(m_nConnectTimeoutMs);
    for (;;) {
        if (m_nState.load(std::memory_order_acquire) == STATE_IDLE) {
            m_nSocketFd = 1;
            return true;
        }
        int code = m_nConnack.load(std::memory_order_acquire);
        if (code > 0) {
            m_sstrLog << "MQTTPort: Connection refused by the broker: " << mosquitto_connack_string(code);
            FlushLog();
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            m_sstrLog << "MQTTPort: No answer from the broker at " << m_strBrokerHost << ":"
                      << m_nBrokerPort << " within " << m_nConnectTimeoutMs << " ms";
            FlushLog();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Tear the client down for real, so the next attempt starts afresh.
    DestroyClient();
    m_nState.store(STATE_CREATED, std::memory_order_release);
    return false;
}

int MQTTPort::SendAndReceiveData(int, unsigned char* buf, int len)
{
    if (m_pLog)
        m_pLog->TxRxLog(buf, len, 1, 0);
    {
        std::lock_guard<std::mutex> lock(m_mtxFrame);
        m_nFrameLength = 0;
        // Before publishing, so a reply that comes at once is kept.
        m_nState.store(STATE_SENT, std::memory_order_release);
    }
    int rc = m_pMosq ? mosquitto_publish(m_pMosq, nullptr, m_strRequestTopic.c_str(), len, buf, 0, false)
                     : MOSQ_ERR_NO_CONN;
    if (rc != MOSQ_ERR_SUCCESS) {
        m_sstrLog << "MQTTPort: Error publishing Request. Error: " << mosquitto_strerror(rc);
        FlushLog();
        return -1;
    }
    const int polls = m_nReplyTimeoutMs;
    for (int i = 0; i < polls; ++i) {
        if (m_nState.load(std::memory_order_acquire) == STATE_RECEIVED) {
            int n;
            {
                std::lock_guard<std::mutex> lock(m_mtxFrame);
                n = m_nFrameLength;
                memcpy(buf, m_szFrame, static_cast<size_t>(n));
            }
            if (m_pLog)
                m_pLog->TxRxLog(buf, n, 2, 0);
            return n;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    m_nState.store(STATE_IDLE, std::memory_order_release);
    return 0;
}

int MQTTPort::ReceiveData(unsigned char* buf, int size, int* err)
{
    if (m_nState.load(std::memory_order_acquire) == STATE_RECEIVED) {
        std::lock_guard<std::mutex> lock(m_mtxFrame);
        int n = m_nFrameLength < size ? m_nFrameLength : size;
        if (n < 0)
            n = 0;
        memcpy(buf, m_szFrame, static_cast<size_t>(n));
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
    int rc = m_pMosq ? mosquitto_publish(m_pMosq, nullptr, m_strResponseTopic.c_str(), len, buf, 0, false)
                     : MOSQ_ERR_NO_CONN;
    if (rc != MOSQ_ERR_SUCCESS) {
        m_sstrLog << "MQTTPort: Error publishing Response. Error: " << mosquitto_strerror(rc);
        FlushLog();
        return 0;
    }
    std::lock_guard<std::mutex> lock(m_mtxFrame);
    // A request that came in after the one just answered stays pending.
    if (m_ullFrameSeq == m_ullServedSeq)
        m_nState.store(STATE_SENT, std::memory_order_release);
    return len;
}

void MQTTPort::Disconnect() {}

void MQTTPort::SleepBeforeSelectAndReceive() {}

bool MQTTPort::CheckTSN(uint16_t tsn, unsigned char* buf, int len)
{
    return len > 1 && buf[0] == (tsn >> 8) && buf[1] == (tsn & 0xFF);
}

void MQTTPort::fncbOnConnect(struct mosquitto* client, void* obj, int code)
{
    MQTTPort* port = static_cast<MQTTPort*>(obj);
    std::stringstream s;
    s << "cb: OnConnect: " << mosquitto_connack_string(code);
    FlushLogStream(s);
    if (code != 0) {
        // Refused: no subscription and no idle state; Connect sees the code
        // and tears the client down.
        port->m_nConnack.store(code, std::memory_order_release);
        mosquitto_disconnect(client);
        return;
    }
    port->m_nConnack.store(0, std::memory_order_release);
    const std::string& topic = port->m_bServerRole ? port->m_strRequestTopic : port->m_strResponseTopic;
    s << "cb: OnConnect - Subscribing to " << topic << "...";
    FlushLogStream(s);
    int rc = mosquitto_subscribe(client, nullptr, topic.c_str(), 0);
    if (rc != MOSQ_ERR_SUCCESS) {
        s << "cb: OnConnect - Error subscribing to " << topic << ". Err: " << mosquitto_strerror(rc);
        FlushLogStream(s);
        mosquitto_disconnect(client);
        return;
    }
    port->m_nState.store(STATE_IDLE, std::memory_order_release);
}

void MQTTPort::fncbOnMessage(struct mosquitto*, void* obj, const struct mosquitto_message* message)
{
    MQTTPort* port = static_cast<MQTTPort*>(obj);
    std::stringstream s;
    s << "cb: OnMessage: " << (message->topic ? message->topic : "") << " " << message->qos << " "
      << message->payloadlen;
    FlushLogStream(s);
    if (message->payloadlen < 0 || message->payloadlen > MODBUS_REPLY_READ_SIZE) {
        s << "cb: OnMessage: frame of " << message->payloadlen << " bytes dropped: more than "
          << MODBUS_REPLY_READ_SIZE << " bytes";
        FlushLogStream(s);
        return;
    }
    std::lock_guard<std::mutex> lock(port->m_mtxFrame);
    if (message->payloadlen > 0)
        memcpy(port->m_szFrame, message->payload, static_cast<size_t>(message->payloadlen));
    port->m_nFrameLength = message->payloadlen;
    ++port->m_ullFrameSeq;
    port->m_nState.store(STATE_RECEIVED, std::memory_order_release);
}
