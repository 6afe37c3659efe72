#include "MQTTPub.h"

#include "CLog.h"
#include "DriverGlobals.h"
#include "LogStream.h"
#include "MQTTCallbacks.h"
#include "Utils.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <mosquitto.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Whether host:port accepts a TCP connection within timeoutMs. The library's
// own connect either blocks for the kernel's whole connect time-out on a dead
// host or, asynchronous, spins on a refused TLS handshake until the
// keep-alive ends; a bounded probe first avoids both.
bool ProbeTcp(const std::string& host, int port, int timeoutMs, std::string& error)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    if (rc != 0 || res == nullptr) {
        error = gai_strerror(rc);
        return false;
    }
    int fd = socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = strerror(errno);
        freeaddrinfo(res);
        return false;
    }
    bool ok = false;
    if (connect(fd, res->ai_addr, res->ai_addrlen) == 0) {
        ok = true;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int n = poll(&p, 1, timeoutMs);
        if (n == 1) {
            int soErr = 0;
            socklen_t len = sizeof(soErr);
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
            ok = soErr == 0;
            if (!ok)
                error = strerror(soErr);
        } else {
            error = n == 0 ? "connection timed out" : strerror(errno);
        }
    } else {
        error = strerror(errno);
    }
    close(fd);
    freeaddrinfo(res);
    return ok;
}

} // namespace

MQTTPub::MQTTPub()
    : m_nQos(0), m_bRetain(false), m_pMosq(nullptr), m_bConnected(false), m_nConnAckCode(-1),
      m_bLoopStarted(false)
{
}

MQTTPub::~MQTTPub()
{
    TearDown();
}

void MQTTPub::LogMsg()
{
    FlushLogStream(m_sstrLogMsg);
}

void MQTTPub::TearDown()
{
    if (m_pMosq == nullptr)
        return;
    // Disconnecting first makes the network thread leave its loop; the join
    // then returns within one loop turn (the thread never sits in a blocking
    // reconnect: see MQTTPUB_RECONNECT_DELAY_S).
    mosquitto_disconnect(m_pMosq);
    if (m_bLoopStarted)
        mosquitto_loop_stop(m_pMosq, false);
    m_bLoopStarted = false;
    mosquitto_destroy(m_pMosq);
    m_pMosq = nullptr;
    m_bConnected.store(false, std::memory_order_release);
}

void MQTTPub::OnConnect(struct mosquitto* client, void* publisher, int code)
{
    MQTTPub* self = static_cast<MQTTPub*>(publisher);
    std::stringstream s;
    s << "cb: OnConnect: " << mosquitto_connack_string(code);
    if (m_pLog)
        m_pLog->Log(s);
    if (code == 0) {
        self->m_bConnected.store(true, std::memory_order_release);
    } else {
        // A refusal after a reconnect must not leave an earlier "connected".
        self->m_bConnected.store(false, std::memory_order_release);
        mosquitto_disconnect(client);
    }
    self->m_nConnAckCode.store(code, std::memory_order_release);
}

void MQTTPub::OnDisconnect(struct mosquitto*, void* publisher, int)
{
    // A lost connection must fail the next publish: the library would take
    // records into a connection that is being re-made and drop them there.
    static_cast<MQTTPub*>(publisher)->m_bConnected.store(false, std::memory_order_release);
}

bool MQTTPub::Init(const std::string& identity, const std::string& key)
{
    TearDown();
    m_bConnected.store(false, std::memory_order_release);
    m_nConnAckCode.store(-1, std::memory_order_release);
    m_nQos = 0;
    m_bRetain = false;
    m_strTopic = identity + "_r";
    m_sstrLogMsg << "Pubish Topic = " << m_strTopic;
    LogMsg();

    mosquitto_lib_init();
    m_pMosq = mosquitto_new(nullptr, true, this);
    if (m_pMosq == nullptr) {
        m_sstrLogMsg << "Unable to create new client instance (out of memory?!)";
        LogMsg();
        return false;
    }

    // The key never reaches a log line: the FIFOs are world-readable.
    m_sstrLogMsg << "PSK identity = [" << identity << "] key = [" << (key.empty() ? "" : "********")
                 << "]";
    LogMsg();
    int rc = mosquitto_tls_psk_set(m_pMosq, key.c_str(), identity.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        TearDown();
        m_sstrLogMsg << "Unable to configure the client for pre-shared-key based TLS support. Error: "
                     << mosquitto_strerror(rc);
        LogMsg();
        return false;
    }

    mosquitto_connect_callback_set(m_pMosq, &MQTTPub::OnConnect);
    mosquitto_disconnect_callback_set(m_pMosq, &MQTTPub::OnDisconnect);
    mosquitto_reconnect_delay_set(m_pMosq, MQTTPUB_RECONNECT_DELAY_S, MQTTPUB_RECONNECT_DELAY_S, false);
    mosquitto_publish_callback_set(m_pMosq, fncbOnPublish);

    std::string host;
    std::string home = g_strHomeDir;
    if (home.empty())
        GetHomeDirectory(home);
    std::string cfg = home + "/gw-qelo/cfg/gwagent.cfg";
    if (!home.empty())
        ReadFileIntoString(cfg.c_str(), host);
    qetrim(host);
    if (host.empty()) {
        m_sstrLogMsg << "No gwagent.cfg file found! Will be using default connect parameters...";
        LogMsg();
        host = MQTTPUB_DEFAULT_BROKER;
    }

    std::string probeError;
    if (!ProbeTcp(host, MQTTPUB_BROKER_PORT, MQTTPUB_CONNECT_TIMEOUT_MS, probeError)) {
        TearDown();
        m_sstrLogMsg << "Unable to connect to broker. Error: " << probeError;
        LogMsg();
        return false;
    }
    rc = mosquitto_connect(m_pMosq, host.c_str(), MQTTPUB_BROKER_PORT, 60);
    if (rc != MOSQ_ERR_SUCCESS) {
        TearDown();
        m_sstrLogMsg << "Unable to connect to broker. Error: " << mosquitto_strerror(rc);
        LogMsg();
        return false;
    }

    rc = mosquitto_loop_start(m_pMosq);
    if (rc != MOSQ_ERR_SUCCESS) {
        TearDown();
        m_sstrLogMsg << "Unable to start loop. Error: " << mosquitto_strerror(rc);
        LogMsg();
        return false;
    }
    m_bLoopStarted = true;

    // Publishing before the CONNACK only fails, and a wrong key never
    // produces one: wait a bounded time for the broker's answer.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(MQTTPUB_CONNACK_TIMEOUT_MS);
    while (!IsConnected() && m_nConnAckCode.load(std::memory_order_acquire) == -1 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    if (!IsConnected()) {
        int code = m_nConnAckCode.load(std::memory_order_acquire);
        TearDown();
        if (code > 0)
            m_sstrLogMsg << "Unable to connect to broker. Error: " << mosquitto_connack_string(code);
        else
            m_sstrLogMsg << "Unable to connect to broker. Error: no connection acknowledgement from "
                         << host << ":" << MQTTPUB_BROKER_PORT << " within "
                         << MQTTPUB_CONNACK_TIMEOUT_MS << " ms";
        LogMsg();
        return false;
    }

    m_sstrLogMsg << "MQTTPub::Init() successful!";
    LogMsg();
    return true;
}

bool MQTTPub::PublishMsg(const std::string& record)
{
    if (m_pMosq == nullptr || !IsConnected()) {
        m_sstrLogMsg << "not connected";
        LogMsg();
        return false;
    }
    int rc = mosquitto_publish(m_pMosq, nullptr, m_strTopic.c_str(), static_cast<int>(record.size()),
                               record.data(), m_nQos, m_bRetain);
    if (rc != MOSQ_ERR_SUCCESS) {
        m_sstrLogMsg << "Unable to Publish. Error: " << mosquitto_strerror(rc);
        LogMsg();
        return false;
    }
    return true;
}
