/*
 * Wraps a mosquitto client using TLS-PSK with a worker thread that connects asynchronously, drives
 * the network loop and paces retries through FailurePace. Init builds the client, Start runs Run
 * on the thread, and Stop sets m_bStop under m_mtx, wakes m_cv and joins. Static library callbacks
 * receive the instance as obj and update connection state, counters and the unsent QoS 0 count.
 * SetConnected and Failed wake waiters on m_cv. Publish may run on other threads, and m_mtxPublish
 * orders it against a reconnect that drops the backlog.
 */
#include "MQTTClient.h"

#include "CLog.h"
#include "MQTTCallbacks.h"

#include <mosquitto.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>

namespace {

int64_t NowMs()
{
    // A steady clock keeps connect timeouts unaffected by changes to the wall clock.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The library's text for rc; for system errors the errno text taken at once.
std::string ErrorText(int rc, int savedErrno)
{
    if (rc == MOSQ_ERR_ERRNO)
        return strerror(savedErrno);
    return mosquitto_strerror(rc);
}

// The library does not report a TCP connect that failed while it was
// pending (it waits for the CONNACK until the attempt's time limit): the
// socket shows it as hung up. Empty while the attempt may still succeed.
std::string PendingConnectError(int fd)
{
    if (fd < 0)
        return "";
    // A zero timeout only samples the socket's state and never blocks.
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 0) != 1 || (p.revents & (POLLERR | POLLHUP)) == 0)
        return "";
    int soErr = 0;
    socklen_t len = sizeof(soErr);
    // SO_ERROR carries the error of the failed pending connect. When the socket hung up without
    // one, a generic text is returned.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) == 0 && soErr != 0)
        return strerror(soErr);
    return "connection refused or closed by the broker";
}

} // namespace

MQTTClient::MQTTClient(std::string logName)
    : m_strLogName(std::move(logName)), m_pace(kRetryPauseMs, kMaxRetryPauseMs)
{
}

MQTTClient::~MQTTClient()
{
    // The thread must end first, because Run uses m_pMosq until it returns.
    Stop();
    if (m_pMosq != nullptr)
        mosquitto_destroy(m_pMosq);
}

void MQTTClient::Log(const std::string& text) const
{
    if (m_pLog) {
        std::string line = m_strLogName + ": " + text;
        m_pLog->Log(line.c_str());
    }
}

bool MQTTClient::Init(const std::string& identity, const std::string& key)
{
    Stop();
    if (m_pMosq != nullptr) {
        mosquitto_destroy(m_pMosq);
        m_pMosq = nullptr;
    }
    mosquitto_lib_init();
    // this is passed as user data so the static callbacks can find the instance. true asks for a
    // clean session.
    m_pMosq = mosquitto_new(nullptr, true, this);
    if (m_pMosq == nullptr) {
        Log("Unable to create new client instance (out of memory?!)");
        return false;
    }
    int rc = mosquitto_tls_psk_set(m_pMosq, key.c_str(), identity.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        mosquitto_destroy(m_pMosq);
        m_pMosq = nullptr;
        Log(std::string("Unable to configure the client for pre-shared-key based TLS support. Error: ") +
            mosquitto_strerror(rc));
        return false;
    }
    // Publishes from the main thread are queued for the network thread: both
    // must never write the TLS stream at once.
    mosquitto_threaded_set(m_pMosq, true);
    mosquitto_connect_callback_set(m_pMosq, &MQTTClient::OnConnect);
    mosquitto_disconnect_callback_set(m_pMosq, &MQTTClient::OnDisconnect);
    mosquitto_message_callback_set(m_pMosq, &MQTTClient::OnMessage);
    mosquitto_publish_callback_set(m_pMosq, &MQTTClient::OnPublish);
    mosquitto_subscribe_callback_set(m_pMosq, fncbOnSubscribe);
    return true;
}

bool MQTTClient::Start(const std::string& host, int port)
{
    // Refuses when Init has not succeeded or a thread is already running.
    if (m_pMosq == nullptr || m_thread.joinable())
        return false;
    m_strHost = host;
    m_nPort = port;
    m_bStop.store(false);
    m_thread = std::thread([this] { Run(); });
    return true;
}

void MQTTClient::Stop()
{
    if (!m_thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        // Setting the flag under m_mtx means a waiter in WaitStop cannot check the predicate, miss
        // the change and then sleep through the notify.
        m_bStop.store(true);
    }
    m_cv.notify_all();
    m_thread.join();
}

bool MQTTClient::WaitStop(unsigned ms)
{
    std::unique_lock<std::mutex> lk(m_mtx);
    return m_cv.wait_for(lk, std::chrono::milliseconds(ms), [this] { return m_bStop.load(); });
}

bool MQTTClient::WaitConnected(int ms)
{
    if (!m_thread.joinable())
        return IsConnected();
    // The failure count is snapshotted so the wait ends at the first new failed attempt instead of
    // running to the full timeout.
    const uint64_t failuresBefore = Failures();
    std::unique_lock<std::mutex> lk(m_mtx);
    m_cv.wait_for(lk, std::chrono::milliseconds(ms), [&] {
        return IsConnected() || m_bStop.load() || Failures() != failuresBefore;
    });
    return IsConnected();
}

int MQTTClient::Publish(const std::string& topic, const void* payload, int len, int qos, bool retain)
{
    if (m_pMosq == nullptr || !IsConnected())
        return MOSQ_ERR_NO_CONN;
    std::lock_guard<std::mutex> lk(m_mtxPublish);
    // Only QoS 0 messages are counted and limited by the backlog. QoS 1 and 2 go straight to the
    // library.
    if (qos != 0)
        return mosquitto_publish(m_pMosq, nullptr, topic.c_str(), len, payload, qos, retain);
    // A limit of 0 or less means no limit.
    if (m_llMaxUnsent > 0 && Unsent() >= m_llMaxUnsent)
        return kErrBacklogFull;
    // Counted first: the network thread may write it before this returns.
    m_llUnsent.fetch_add(1, std::memory_order_acq_rel);
    int rc = mosquitto_publish(m_pMosq, nullptr, topic.c_str(), len, payload, qos, retain);
    if (rc != MOSQ_ERR_SUCCESS)
        m_llUnsent.fetch_sub(1, std::memory_order_acq_rel);
    return rc;
}

void MQTTClient::DropUnsent(const char* why)
{
    // Reads and resets the count in one atomic step, so each dropped message is reported once.
    const int64_t n = m_llUnsent.exchange(0, std::memory_order_acq_rel);
    if (n > 0) {
        std::stringstream s;
        s << n << " message(s) given to the connection were dropped unsent " << why;
        Log(s.str());
    }
}

void MQTTClient::SetConnected(bool up)
{
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        // Only real changes pass this point. A repeated report of the same state neither wakes
        // waiters nor calls m_fnState. Each up transition raises the connection count, which Run
        // compares to tell whether an attempt succeeded.
        if (m_bConnected.exchange(up, std::memory_order_acq_rel) == up)
            return;
        if (up)
            m_ullConnections.fetch_add(1, std::memory_order_acq_rel);
    }
    m_cv.notify_all();
    if (m_fnState)
        m_fnState(up);
}

void MQTTClient::Failed(const std::string& why, bool lost)
{
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        m_ullFailures.fetch_add(1, std::memory_order_acq_rel);
    }
    m_cv.notify_all();
    // The log line is rate-limited by the pace. The pause it names is the one the next attempt
    // waits, because this failure is already counted.
    if (m_pace.Failed()) {
        std::stringstream s;
        s << (lost ? "Lost the connection to broker " : "Unable to connect to broker ") << m_strHost << ":"
          << m_nPort << ". Error: " << why << m_pace.CountText() << "; retrying every " << m_pace.PauseMs()
          << " ms or more";
        Log(s.str());
    }
}

void MQTTClient::OnConnect(mosquitto* client, void* obj, int code)
{
    MQTTClient* self = static_cast<MQTTClient*>(obj);
    // Kept so that Run can give the broker's refusal reason when the loop later returns
    // MOSQ_ERR_CONN_REFUSED.
    self->m_nConnack.store(code, std::memory_order_release);
    if (m_pLog) {
        std::string line = std::string("cb: OnConnect: ") + mosquitto_connack_string(code);
        m_pLog->Log(line.c_str());
    }
    // A refusal is seen by the network thread's loop, which tries again.
    if (code != 0)
        return;
    for (const std::string& topic : self->m_vecTopics) {
        if (m_pLog) {
            std::string line = "cb: OnConnect - Subscribing to " + topic + "...";
            m_pLog->Log(line.c_str());
        }
        // Any failed subscription disconnects, so the loop reconnects instead of staying up with
        // topics missing.
        int rc = mosquitto_subscribe(client, nullptr, topic.c_str(), 0);
        if (rc != MOSQ_ERR_SUCCESS) {
            if (m_pLog) {
                std::string line =
                    "cb: OnConnect - Error subscribing to " + topic + ". Err: " + mosquitto_strerror(rc);
                m_pLog->Log(line.c_str());
            }
            mosquitto_disconnect(client);
            return;
        }
    }
    // Before the connection shows, so whoever waits for it sees the line.
    const unsigned long long burst = self->m_pace.Succeeded();
    if (burst > 0) {
        std::stringstream s;
        s << "Connected to broker " << self->m_strHost << ":" << self->m_nPort << " again after " << burst
          << " failed attempt(s)";
        self->Log(s.str());
    }
    self->SetConnected(true);
}

void MQTTClient::OnPublish(mosquitto* client, void* obj, int mid)
{
    MQTTClient* self = static_cast<MQTTClient*>(obj);
    // QoS 0: the message has been written to the connection. Never below
    // zero: a QoS 1 or 2 message reports here too, uncounted.
    int64_t n = self->m_llUnsent.load(std::memory_order_acquire);
    // The compare-exchange retries until it decrements a positive value or sees zero, so a
    // concurrent DropUnsent cannot push the count below zero.
    while (n > 0 && !self->m_llUnsent.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
    }
    if (self->m_fnPublish)
        self->m_fnPublish(mid);
    else
        fncbOnPublish(client, obj, mid);
}

void MQTTClient::OnDisconnect(mosquitto*, void* obj, int reason)
{
    std::stringstream s;
    s << "cb: OnDisconnect: " << reason;
    if (m_pLog)
        m_pLog->Log(s);
    static_cast<MQTTClient*>(obj)->SetConnected(false);
}

void MQTTClient::OnMessage(mosquitto*, void* obj, const mosquitto_message* msg)
{
    MQTTClient* self = static_cast<MQTTClient*>(obj);
    // Handed over first: a waiting exchange goes on while the line is written.
    if (self->m_fnMessage)
        self->m_fnMessage(*msg);
    if (m_pLog) {
        std::stringstream s;
        s << "cb: OnMessage: " << (msg->topic ? msg->topic : "") << " " << msg->qos << " " << msg->payloadlen;
        m_pLog->Log(s);
    }
}

void MQTTClient::Run()
{
    bool socketUp = false;
    int64_t attemptStart = 0;
    uint64_t connectionsBefore = Connections();
    while (!m_bStop.load()) {
        if (!socketUp) {
            // The first attempt has no pause because there are no failures yet. WaitStop returns
            // true when Stop was asked for, and the thread then leaves without trying.
            const unsigned pause = m_pace.PauseMs();
            if (pause > 0 && WaitStop(pause))
                break;
            // Snapshotted so that madeIt later tells whether OnConnect ran during this attempt.
            connectionsBefore = Connections();
            // Asynchronous: a host that does not answer never holds this
            // thread longer than the attempt's time limit, nor Stop().
            errno = 0;
            int rc;
            {
                // The library drops what the lost connection never took.
                std::lock_guard<std::mutex> lk(m_mtxPublish);
                // Both steps run under m_mtxPublish, so no Publish can slip between resetting the
                // count and starting the new connection.
                DropUnsent("when it was lost");
                rc = mosquitto_connect_async(m_pMosq, m_strHost.c_str(), m_nPort, kKeepAliveS);
            }
            if (rc != MOSQ_ERR_SUCCESS) {
                Failed(ErrorText(rc, errno));
                continue;
            }
            socketUp = true;
            attemptStart = NowMs();
        }
        errno = 0;
        // The 100 ms timeout lets the loop return regularly to check m_bStop and the connect time
        // limit.
        int rc = mosquitto_loop(m_pMosq, 100, 1);
        const int savedErrno = errno;
        if (m_bStop.load())
            break;
        // Distinguishes a lost connection from an attempt that never came up, which changes the
        // wording of the failure line.
        const bool madeIt = Connections() != connectionsBefore;
        if (rc != MOSQ_ERR_SUCCESS) {
            socketUp = false;
            SetConnected(false);
            const int code = m_nConnack.load(std::memory_order_acquire);
            // Only a positive CONNACK code has a broker reason to name. Other errors take the
            // library's or errno's text.
            if (rc == MOSQ_ERR_CONN_REFUSED && code > 0)
                Failed(std::string("Connection refused: ") + mosquitto_connack_string(code));
            else if (rc == MOSQ_ERR_KEEPALIVE)
                Failed("no answer from the broker within the keep-alive", true);
            else if (madeIt)
                Failed(ErrorText(rc, savedErrno), true);
            else
                Failed(ErrorText(rc, savedErrno));
            continue;
        }
        // Once connected, the pending-connect and timeout checks no longer apply.
        if (madeIt)
            continue;
        const std::string why = PendingConnectError(mosquitto_socket(m_pMosq));
        if (!why.empty()) {
            socketUp = false;
            Failed(why);
        } else if (NowMs() - attemptStart > m_nConnectTimeoutMs) {
            // Left to the next attempt, which closes the socket first.
            socketUp = false;
            std::stringstream s;
            s << "no answer within " << m_nConnectTimeoutMs << " ms";
            Failed(s.str());
        }
    }
    if (socketUp) {
        // On stop, a live socket gets a clean DISCONNECT. At most three loop passes let it out.
        mosquitto_disconnect(m_pMosq);
        // Lets the DISCONNECT out; ends at once when there is nothing to send.
        for (int i = 0; i < 3 && mosquitto_loop(m_pMosq, 50, 1) == MOSQ_ERR_SUCCESS; ++i) {
        }
    }
    // Reports the connection as down and counts what the backlog still held.
    SetConnected(false);
    DropUnsent("when the client stopped");
}
