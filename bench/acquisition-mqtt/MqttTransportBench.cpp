// Modbus-over-MQTT round trips: an MQTTPort in client role doing
// SendAndReceiveData against mbsrv-qelo in its "mqtt_server_sim" role (the
// driver's own serve loop answering from its simulated register map) through
// a loopback TLS-PSK mosquitto. Exchanges/s and p50/p99 latency, printed
// beside two references measured in the same run with the same frames: a raw
// libmosquitto publish/subscribe round trip on the same broker (event driven,
// no MQTTPort, answered from the network thread) and a plain loopback TCP
// round trip.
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

// One transport under test: `exchange(tid)` is true on a valid reply.
struct Lane {
    std::function<bool(uint16_t)> exchange;
    Result r;
    uint16_t tid = 1;
};

// Runs the lanes' exchanges in turns of `slice` seconds until each has had
// `seconds`, after a short warm-up, timing each call. Taking turns keeps a
// change of the shared machine's load from falling on one lane only.
void Drive(std::vector<Lane*> lanes, double seconds, double slice = 0.25)
{
    for (Lane* l : lanes) {
        for (int i = 0; i < 20; ++i)
            l->exchange(l->tid++);
        l->r.latUs.reserve(400000);
    }
    const auto sliceDur = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(slice));
    for (double done = 0; done < seconds; done += slice) {
        for (Lane* l : lanes) {
            const auto start = Clock::now();
            const auto until = start + sliceDur;
            while (Clock::now() < until) {
                const auto t0 = Clock::now();
                const bool ok = l->exchange(l->tid);
                const auto t1 = Clock::now();
                ++l->tid;
                if (!ok) {
                    ++l->r.errors;
                    continue;
                }
                ++l->r.exchanges;
                l->r.latUs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            }
            l->r.seconds += std::chrono::duration<double>(Clock::now() - start).count();
        }
    }
    for (Lane* l : lanes)
        std::sort(l->r.latUs.begin(), l->r.latUs.end());
}

// --- MQTTPort against mbsrv-qelo ----------------------------------------

// Register i of the simulated server holds this (tags are constant).
uint16_t SimValue(int i) { return static_cast<uint16_t>(100 + 7 * i); }

bool ValidServerReply(uint16_t tid, const unsigned char* buf, int n)
{
    if (n != kReplySize || buf[0] != (tid >> 8) || buf[1] != (tid & 0xFF) || buf[7] != 3 ||
        buf[8] != 2 * kRegisters)
        return false;
    for (int i = 0; i < kRegisters; ++i)
        if (((buf[9 + 2 * i] << 8) | buf[10 + 2 * i]) != SimValue(i))
            return false;
    return true;
}

// mbsrv-qelo in its simulated server role and an MQTTPort client.
class MbsrvLane : public Lane {
public:
    MbsrvLane(const MosquittoServer& broker, const PskIdentity& cli, const PskIdentity& srv)
        : base_("benchmq" + std::to_string(getpid()))
    {
        r.name = "MQTTPort client <-> mbsrv-qelo";
        auto cfg = [&](const std::string& role, const PskIdentity& id) {
            return role + "\n" + base_ + "\n127.0.0.1\n" + std::to_string(broker.port()) + "\n" + id.identity +
                   "\n" + id.key + "\nx\n";
        };
        // Private home with the data format table, the ".cfg"/".csv" pair,
        // ten constant holding registers from 0 (simulated once a minute, so
        // the serve loop does no simulation work per request).
        const std::string home = dir_.path() + "/home";
        MakeDirs(home + "/gw-qelo/cfg/protcfg/templates");
        WriteFile(home + "/gw-qelo/cfg/protcfg/templates/dataformats.cfg", "3,1,16,0,0,0,0\n");
        std::string tags;
        for (int i = 0; i < kRegisters; ++i) {
            const std::string v = std::to_string(SimValue(i));
            tags += "1," + std::to_string(i + 1) + ",tag" + std::to_string(i) + "," + std::to_string(i) +
                    ",3,16,0,0,0,0,1,60000," + v + "," + v + ",0,ascend,3600,0\n";
        }
        dir_.write(base_ + ".csv", tags);
        dir_.write(base_ + ".cfg", cfg("mqtt_server_sim", srv));
        ProcessOptions opts;
        opts.setEnv["HOME"] = home;
        opts.unsetEnv = {"SUDO_USER"};
        opts.logPath = dir_.path() + "/mbsrv.log";
        server_ = Process({MBSRV_PROGRAM, dir_.file(base_)}, opts);

        exchange = [this](uint16_t tid) {
            BuildRequest(tid, buf_);
            const int n = client_.SendAndReceiveData(2, buf_, kRequestSize);
            return ValidServerReply(tid, buf_, n);
        };
        if (!client_.Init(dir_.write("client.cfg", cfg("mqtt_client", cli)), "mqtt_client") || !client_.Connect())
            return;
        // The server subscribes on its own time: ask until it answers.
        uint16_t probe = 60000;
        ready_ = WaitFor([&] { return exchange(probe++); }, std::chrono::seconds(20), std::chrono::milliseconds(10));
    }
    ~MbsrvLane()
    {
        server_.stop();
        unlink(("/tmp/mqsrvs_drv_" + base_ + ".fifo").c_str());
    }
    bool ready() const { return ready_; }
    std::string log() const { return server_.log(); }

private:
    std::string base_;
    TempDir dir_{"bench-mqttport"};
    Process server_;
    MQTTPort client_;
    unsigned char buf_[MODBUS_FRAME_BUFFER_SIZE] = {};
    bool ready_ = false;
};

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

// Two raw clients: the server answers from its network thread as soon as
// the request arrives; the client waits on a condition variable.
class RawLane : public Lane {
public:
    RawLane(const MosquittoServer& broker, const PskIdentity& cli, const PskIdentity& srv)
    {
        r.name = "raw libmosquitto pub/sub round trip";
        server_ = std::make_unique<RawClient>(broker, srv, kReqTopic, [this](const mosquitto_message* m) {
            unsigned char reply[MODBUS_FRAME_BUFFER_SIZE];
            int n = BuildReply(static_cast<const unsigned char*>(m->payload), m->payloadlen, reply);
            if (n > 0)
                server_->Publish(kRspTopic, reply, n);
        });
        client_ = std::make_unique<RawClient>(broker, cli, kRspTopic, [this](const mosquitto_message* m) {
            std::lock_guard<std::mutex> lk(mtx_);
            gotLen_ = std::min(m->payloadlen, MODBUS_FRAME_BUFFER_SIZE);
            memcpy(got_, m->payload, static_cast<size_t>(gotLen_));
            cv_.notify_one();
        });
        exchange = [this](uint16_t tid) {
            unsigned char buf[kRequestSize];
            BuildRequest(tid, buf);
            std::unique_lock<std::mutex> lk(mtx_);
            gotLen_ = -1;
            if (client_->Publish(kReqTopic, buf, kRequestSize) != MOSQ_ERR_SUCCESS)
                return false;
            if (!cv_.wait_for(lk, std::chrono::seconds(2), [&] { return gotLen_ >= 0; }))
                return false;
            return ValidReply(tid, got_, gotLen_);
        };
    }
    ~RawLane()
    {
        client_.reset();
        server_.reset();
    }
    bool ready() const { return server_->ready() && client_->ready(); }

private:
    static constexpr const char* kReqTopic = "benchraw/mb-req";
    static constexpr const char* kRspTopic = "benchraw/mb-rsp";
    std::unique_ptr<RawClient> server_;
    std::unique_ptr<RawClient> client_;
    std::mutex mtx_;
    std::condition_variable cv_;
    unsigned char got_[MODBUS_FRAME_BUFFER_SIZE] = {};
    int gotLen_ = -1;
};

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
    Lane lane;
    lane.r.name = r.name;
    lane.exchange = [&](uint16_t tid) {
        BuildRequest(tid, buf);
        return WriteFull(cfd, buf, kRequestSize) && ReadFull(cfd, buf, kReplySize) && ValidReply(tid, buf, kReplySize);
    };
    Drive({&lane}, seconds);
    r = lane.r;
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
    {
        // mbsrv-qelo starts first: the raw clients' TLS set-up then runs
        // while it is already connecting, as both lanes must be up together.
        MbsrvLane mbsrv(broker, cli, srv);
        RawLane raw(broker, cli, srv);
        if (!mbsrv.ready() || !raw.ready()) {
            fprintf(stderr, "no connection to the broker or no answer from mbsrv-qelo:\n%s\n", mbsrv.log().c_str());
            return 1;
        }
        Drive({&mbsrv, &raw}, seconds);
        results.push_back(mbsrv.r);
        results.push_back(raw.r);
    }
    results.push_back(RunTcp(seconds));

    unlink(("/tmp/" + logName + ".fifo").c_str());

    printf("Modbus read of %d holding registers (%d-byte request, %d-byte reply), one exchange at a time,\n"
           "%.1f s per transport, TLS-PSK mosquitto on loopback:\n",
           kRegisters, kRequestSize, kReplySize, seconds);
    printf("  %-38s %12s %9s %9s %9s %7s\n", "transport", "exchanges/s", "p50 us", "p99 us", "max us", "errors");
    for (const Result& r : results)
        Print(r);
    printf("(MQTTPort's client and mbsrv-qelo are woken when a frame arrives; the raw server answers\n"
           " from its network thread; the machine is shared, so compare figures of one run only)\n");
    return 0;
}
