// Modbus-over-MQTT round trips: an MQTTPort in client role doing
// SendAndReceiveData against an MQTTPort in server role (a thread answering
// every request with a valid read-holding-registers reply) through a loopback
// TLS-PSK mosquitto. Exchanges/s and p50/p99 latency, printed beside two
// references measured in the same run with the same frames: a raw
// libmosquitto publish/subscribe round trip on the same broker (event driven,
// no MQTTPort) and a plain loopback TCP round trip.
// Usage: bench_mqtt_transport [seconds per transport (5)]

#include "CLog.h"
#include "MQTTPort.h"
#include "ModbusFrame.h"
#include "MosquittoServer.h"
#include "Process.h"
#include "TempDir.h"
#include "Utils.h"

#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace qelotest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRegisters = 10;
constexpr int kRequestSize = 12;
constexpr int kReplySize = 9 + 2 * kRegisters;

// Read holding registers 0..9 of unit 1, transaction id `tid`.
void BuildRequest(uint16_t tid, unsigned char* buf)
{
    const unsigned char req[kRequestSize] = {static_cast<unsigned char>(tid >> 8), static_cast<unsigned char>(tid),
                                             0, 0, 0, 6, 1, 3, 0, 0, 0, kRegisters};
    memcpy(buf, req, sizeof(req));
}

// The slave's answer to a request from BuildRequest; 0 for anything else.
int BuildReply(const unsigned char* req, int n, unsigned char* out)
{
    if (n != kRequestSize || req[7] != 3 || req[11] != kRegisters)
        return 0;
    out[0] = req[0];
    out[1] = req[1];
    out[2] = 0;
    out[3] = 0;
    out[4] = 0;
    out[5] = 3 + 2 * kRegisters;
    out[6] = req[6];
    out[7] = 3;
    out[8] = 2 * kRegisters;
    for (int i = 0; i < 2 * kRegisters; ++i)
        out[9 + i] = static_cast<unsigned char>(req[1] + i);
    return kReplySize;
}

bool ValidReply(uint16_t tid, const unsigned char* buf, int n)
{
    return n == kReplySize && buf[0] == (tid >> 8) && buf[1] == (tid & 0xFF) && buf[7] == 3 &&
           buf[8] == 2 * kRegisters && buf[9] == (tid & 0xFF);
}

struct Result {
    std::string name;
    long exchanges = 0;
    long errors = 0;
    double seconds = 0;
    std::vector<double> latUs;

    double Pct(double p) const
    {
        if (latUs.empty())
            return 0;
        size_t i = static_cast<size_t>(p * static_cast<double>(latUs.size() - 1) + 0.5);
        return latUs[std::min(i, latUs.size() - 1)];
    }
};

// Runs `exchange(tid, buf)` (true on a valid reply) for `seconds` after a
// short warm-up, timing each call.
Result Drive(const std::string& name, double seconds, const std::function<bool(uint16_t)>& exchange)
{
    Result r;
    r.name = name;
    uint16_t tid = 1;
    for (int i = 0; i < 20; ++i)
        exchange(tid++);
    r.latUs.reserve(200000);
    const auto start = Clock::now();
    const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < until) {
        const auto t0 = Clock::now();
        const bool ok = exchange(tid);
        const auto t1 = Clock::now();
        ++tid;
        if (!ok) {
            ++r.errors;
            continue;
        }
        ++r.exchanges;
        r.latUs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(r.latUs.begin(), r.latUs.end());
    return r;
}

// --- MQTTPort against MQTTPort -------------------------------------------

Result RunMqttPort(const MosquittoServer& broker, const PskIdentity& cli, const PskIdentity& srv, double seconds)
{
    TempDir dir("bench-mqttport");
    auto cfg = [&](const std::string& role, const PskIdentity& id) {
        return dir.write(role + ".cfg", role + "\nbench1\n127.0.0.1\n" + std::to_string(broker.port()) + "\n" +
                                            id.identity + "\n" + id.key + "\nx\n");
    };
    Result r;
    r.name = "MQTTPort client <-> MQTTPort server";
    MQTTPort client;
    MQTTPort server;
    if (!client.Init(cfg("mqtt_client", cli), "mqtt_client") ||
        !server.Init(cfg("mqtt_server", srv), "mqtt_server") || !server.Connect() || !client.Connect()) {
        fprintf(stderr, "MQTTPort: no connection to the broker\n");
        r.errors = 1;
        return r;
    }
    std::atomic<bool> stop{false};
    std::thread responder([&] {
        unsigned char buf[MODBUS_FRAME_BUFFER_SIZE];
        unsigned char reply[MODBUS_FRAME_BUFFER_SIZE];
        while (!stop.load()) {
            int err = 0;
            int n = server.ReceiveData(buf, MODBUS_REPLY_READ_SIZE, &err);
            if (n <= 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(20));
                continue;
            }
            int m = BuildReply(buf, n, reply);
            if (m > 0)
                server.SendData(reply, m);
        }
    });
    unsigned char buf[MODBUS_FRAME_BUFFER_SIZE];
    r = Drive(r.name, seconds, [&](uint16_t tid) {
        BuildRequest(tid, buf);
        int n = client.SendAndReceiveData(2, buf, kRequestSize);
        return ValidReply(tid, buf, n);
    });
    stop = true;
    responder.join();
    return r;
}

// --- raw libmosquitto round trip -----------------------------------------

// One TLS-PSK libmosquitto client with its own network thread.
class RawClient {
public:
    RawClient(const MosquittoServer& broker, const PskIdentity& id, const std::string& subTopic,
              std::function<void(const mosquitto_message*)> onMessage)
        : onMessage_(std::move(onMessage))
    {
        mosq_ = mosquitto_new(nullptr, true, this);
        if (mosq_ == nullptr)
            return;
        mosquitto_tls_psk_set(mosq_, id.key.c_str(), id.identity.c_str(), nullptr);
        mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* obj, int, int, const int*) {
            static_cast<RawClient*>(obj)->subscribed_ = true;
        });
        mosquitto_message_callback_set(mosq_, [](mosquitto*, void* obj, const mosquitto_message* m) {
            static_cast<RawClient*>(obj)->onMessage_(m);
        });
        if (mosquitto_connect(mosq_, "127.0.0.1", broker.port(), 60) != MOSQ_ERR_SUCCESS ||
            mosquitto_subscribe(mosq_, nullptr, subTopic.c_str(), 0) != MOSQ_ERR_SUCCESS ||
            mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS)
            return;
        running_ = true;
        WaitFor([&] { return subscribed_.load(); }, std::chrono::seconds(5), std::chrono::milliseconds(1));
    }
    ~RawClient()
    {
        if (mosq_ == nullptr)
            return;
        if (running_) {
            mosquitto_disconnect(mosq_);
            mosquitto_loop_stop(mosq_, false);
        }
        mosquitto_destroy(mosq_);
    }
    bool ready() const { return running_ && subscribed_.load(); }
    int Publish(const std::string& topic, const unsigned char* buf, int len)
    {
        return mosquitto_publish(mosq_, nullptr, topic.c_str(), len, buf, 0, false);
    }

private:
    mosquitto* mosq_ = nullptr;
    bool running_ = false;
    std::atomic<bool> subscribed_{false};
    std::function<void(const mosquitto_message*)> onMessage_;
};

Result RunRawMqtt(const MosquittoServer& broker, const PskIdentity& cli, const PskIdentity& srv, double seconds)
{
    const std::string reqTopic = "benchraw/mb-req";
    const std::string rspTopic = "benchraw/mb-rsp";
    Result r;
    r.name = "raw libmosquitto pub/sub round trip";

    std::unique_ptr<RawClient> server;
    // Answers from the network thread, as soon as the request arrives.
    server = std::make_unique<RawClient>(broker, srv, reqTopic, [&](const mosquitto_message* m) {
        unsigned char reply[MODBUS_FRAME_BUFFER_SIZE];
        int n = BuildReply(static_cast<const unsigned char*>(m->payload), m->payloadlen, reply);
        if (n > 0)
            server->Publish(rspTopic, reply, n);
    });

    std::mutex mtx;
    std::condition_variable cv;
    unsigned char got[MODBUS_FRAME_BUFFER_SIZE];
    int gotLen = -1;
    RawClient client(broker, cli, rspTopic, [&](const mosquitto_message* m) {
        std::lock_guard<std::mutex> lk(mtx);
        gotLen = std::min(m->payloadlen, MODBUS_FRAME_BUFFER_SIZE);
        memcpy(got, m->payload, static_cast<size_t>(gotLen));
        cv.notify_one();
    });
    if (!server->ready() || !client.ready()) {
        fprintf(stderr, "raw libmosquitto: no connection to the broker\n");
        r.errors = 1;
        return r;
    }
    unsigned char buf[kRequestSize];
    r = Drive(r.name, seconds, [&](uint16_t tid) {
        BuildRequest(tid, buf);
        std::unique_lock<std::mutex> lk(mtx);
        gotLen = -1;
        if (client.Publish(reqTopic, buf, kRequestSize) != MOSQ_ERR_SUCCESS)
            return false;
        if (!cv.wait_for(lk, std::chrono::seconds(2), [&] { return gotLen >= 0; }))
            return false;
        return ValidReply(tid, got, gotLen);
    });
    server.reset();
    return r;
}

// --- plain loopback TCP --------------------------------------------------

bool ReadFull(int fd, unsigned char* buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        ssize_t k = read(fd, buf + got, n - got);
        if (k <= 0)
            return false;
        got += static_cast<size_t>(k);
    }
    return true;
}

bool WriteFull(int fd, const unsigned char* buf, size_t n)
{
    size_t put = 0;
    while (put < n) {
        ssize_t k = write(fd, buf + put, n - put);
        if (k <= 0)
            return false;
        put += static_cast<size_t>(k);
    }
    return true;
}

Result RunTcp(double seconds)
{
    Result r;
    r.name = "plain loopback TCP round trip";
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof(addr);
    if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(lfd, 1) != 0 ||
        getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0) {
        perror("tcp listen");
        r.errors = 1;
        return r;
    }
    std::thread slave([lfd] {
        int fd = accept(lfd, nullptr, nullptr);
        if (fd < 0)
            return;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        unsigned char req[kRequestSize];
        unsigned char reply[MODBUS_FRAME_BUFFER_SIZE];
        while (ReadFull(fd, req, sizeof(req))) {
            int m = BuildReply(req, kRequestSize, reply);
            if (m <= 0 || !WriteFull(fd, reply, static_cast<size_t>(m)))
                break;
        }
        close(fd);
    });
    int cfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (connect(cfd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        perror("tcp connect");
        r.errors = 1;
        close(lfd);
        slave.detach();
        return r;
    }
    unsigned char buf[MODBUS_FRAME_BUFFER_SIZE];
    r = Drive(r.name, seconds, [&](uint16_t tid) {
        BuildRequest(tid, buf);
        return WriteFull(cfd, buf, kRequestSize) && ReadFull(cfd, buf, kReplySize) && ValidReply(tid, buf, kReplySize);
    });
    close(cfd);
    slave.join();
    close(lfd);
    return r;
}

void Print(const Result& r)
{
    const double rate = r.seconds > 0 ? static_cast<double>(r.exchanges) / r.seconds : 0;
    printf("  %-38s %12.1f %9.1f %9.1f %9.1f %7ld\n", r.name.c_str(), rate, r.Pct(0.50), r.Pct(0.99),
           r.latUs.empty() ? 0.0 : r.latUs.back(), r.errors);
}

} // namespace

int main(int argc, char** argv)
{
    IgnoreSigpipe();
    double seconds = argc > 1 ? atof(argv[1]) : 5;
    if (seconds <= 0)
        seconds = 5;

    // The ports log every exchange; as on a gateway with no viewer, the
    // lines go to a FIFO nobody reads.
    const std::string logName = "bench_mqtt_transport_" + std::to_string(getpid());
    m_pLog = new CLog;
    m_pLog->Init(logName.c_str());

    const PskIdentity cli{"AABBCCDDEEFF_gw_mqcli_bench1", RandomPskKey()};
    const PskIdentity srv{"AABBCCDDEEFF_gw_mqsrv_bench1", RandomPskKey()};
    MosquittoServer broker({cli, srv});
    broker.start();
    mosquitto_lib_init();

    std::vector<Result> results;
    results.push_back(RunMqttPort(broker, cli, srv, seconds));
    results.push_back(RunRawMqtt(broker, cli, srv, seconds));
    results.push_back(RunTcp(seconds));

    unlink(("/tmp/" + logName + ".fifo").c_str());

    printf("Modbus read of %d holding registers (%d-byte request, %d-byte reply), one exchange at a time,\n"
           "%.1f s per transport, TLS-PSK mosquitto on loopback:\n",
           kRegisters, kRequestSize, kReplySize, seconds);
    printf("  %-38s %12s %9s %9s %9s %7s\n", "transport", "exchanges/s", "p50 us", "p99 us", "max us", "errors");
    for (const Result& r : results)
        Print(r);
    printf("(MQTTPort's client waits for its reply in 1 ms polls; the server thread here polls every 20 us)\n");
    return 0;
}
