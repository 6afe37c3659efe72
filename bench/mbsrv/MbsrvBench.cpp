// mbsrv-qelo, fed from redis-server on its fixed port, read by one libmodbus
// client: requests/s and latency percentiles of 125-register reads (function
// codes 3 and 4), printed beside the same client against a plain libmodbus
// slave (modbus_mapping + modbus_receive/modbus_reply) in the same run. Then
// the time from RPUSH of a value into data<id> to that value being readable:
// the client is idle between changes and, after each RPUSH, reads the
// register back-to-back until the new value shows.
// Runs itself inside qelo-sandbox (fixed Redis port, private HOME).
// Usage: bench_mbsrv [seconds per read run] [changes]

#include "MbsrvTestUtil.h"
#include "Process.h"
#include "RedisServer.h"
#include "Sandbox.h"
#include "TempDir.h"
#include "../ModbusSlaveLoop.h"

#include <modbus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace qelotest;
using namespace mbsrvtest;

namespace {

using Clock = std::chrono::steady_clock;

// The Redis port mbsrv-qelo reads its values from.
constexpr int kSourcePort = 19739;
// Registers per read, both for the timed runs and for the block check.
constexpr int kRegs = 125;
// Names the list the driver pops, data7.
constexpr const char* kDeviceId = "7";
// The changing tag of the latency part: 16-bit holding register 1000.
constexpr unsigned kLatencyTid = 1000;
// The latency tag's tid and register differ from every tag in the 125-register blocks (tids 1-125
// and 201-325).
constexpr int kLatencyRegister = 1000;

// Set by main after both clients disconnect; it is handed to ServeModbusClients for the plain
// slave.
std::atomic<bool> g_stop{false};

// Holding register i and input register i of both servers carry these.
uint16_t HoldingValue(int i) { return static_cast<uint16_t>(3 * i + 1); }
// Register 0 holds 1 and 40000, register 124 holds 373 and 40124, so holding and input values
// never coincide and a block read with the wrong function code fails BlockIsServed.
uint16_t InputValue(int i) { return static_cast<uint16_t>(40000 + i); }

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The baseline: one client at a time, a static map.
void SlaveLoop(modbus_t* ctx, int listenFd)
{
    modbus_mapping_t* map = modbus_mapping_new(0, 0, kRegs, kRegs);
    for (int i = 0; i < kRegs; ++i) {
        map->tab_registers[i] = HoldingValue(i);
        map->tab_input_registers[i] = InputValue(i);
    }
    ServeModbusClients(ctx, listenFd, map, g_stop, [] {});
    modbus_mapping_free(map);
}

// Retries the connect every 50 ms for up to 10 s, since the server may not be listening yet; on
// failure the context is freed and nullptr is returned.
modbus_t* Connect(int port)
{
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    if (ctx == nullptr)
        return nullptr;
    modbus_set_response_timeout(ctx, 2, 0);
    if (!WaitFor([&] { return modbus_connect(ctx) == 0; }, 10s, 50ms)) {
        modbus_free(ctx);
        return nullptr;
    }
    return ctx;
}

void Disconnect(modbus_t* ctx)
{
    if (ctx) {
        modbus_close(ctx);
        modbus_free(ctx);
    }
}

// Function code 3 reads holding registers; any other code reads input registers.
int Read(modbus_t* ctx, int fc, int start, int count, uint16_t* out)
{
    return fc == 3 ? modbus_read_registers(ctx, start, count, out)
                   : modbus_read_input_registers(ctx, start, count, out);
}

// True only if all 125 registers come back and each equals the value fed for that function code.
bool BlockIsServed(modbus_t* ctx, int fc)
{
    uint16_t regs[kRegs];
    if (Read(ctx, fc, 0, kRegs, regs) != kRegs)
        return false;
    for (int i = 0; i < kRegs; ++i)
        if (regs[i] != (fc == 3 ? HoldingValue(i) : InputValue(i)))
            return false;
    return true;
}

// p is in percent; takes the rounded rank on a sorted copy: with 200 samples, p99 gives 0.99 * 199
// + 0.5 = 197.51, so index 197. An empty vector yields 0.
double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t at = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

struct ReadRun {
    double seconds = 0;
    long ok = 0;
    long failed = 0;
    // Microseconds, one entry per successful request.
    std::vector<double> us;  // per successful request
};

// Back-to-back 125-register reads for `seconds`, each one timed.
ReadRun Hammer(modbus_t* ctx, int fc, double seconds)
{
    uint16_t regs[kRegs];
    // The 200 warm-up reads are neither timed nor counted.
    for (int i = 0; i < 200; ++i)  // warm-up
        Read(ctx, fc, 0, kRegs, regs);
    ReadRun r;
    // Reserving 1,048,576 entries keeps the vector from growing inside the timed loop until that
    // many requests.
    r.us.reserve(1 << 20);
    const auto start = Clock::now();
    const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    // Each request's end time becomes the next one's start, so the loop reads the clock once per
    // request; the run ends with the first request finishing past `until`.
    auto now = start;
    while (now < until) {
        const auto t0 = now;
        const int n = Read(ctx, fc, 0, kRegs, regs);
        now = Clock::now();
        if (n == kRegs) {
            ++r.ok;
            r.us.push_back(Micros(now - t0));
        } else {
            // A failed request is counted, but its time is kept out of the percentiles.
            ++r.failed;
        }
    }
    r.seconds = std::chrono::duration<double>(now - start).count();
    return r;
}

void PrintRun(const char* who, int fc, const ReadRun& r)
{
    // Counts successful requests slower than 1 ms, printed as a share of all successes.
    const long slow = std::count_if(r.us.begin(), r.us.end(), [](double us) { return us > 1000.0; });
    printf("  %-16s fc %d %9.0f req/s  p50 %7.1f us  p99 %7.1f us  max %8.1f us  over 1 ms %5.1f%%  failed %ld\n",
           who, fc, r.seconds > 0 ? static_cast<double>(r.ok) / r.seconds : 0.0, Percentile(r.us, 50),
           Percentile(r.us, 99), r.us.empty() ? 0.0 : *std::max_element(r.us.begin(), r.us.end()),
           r.us.empty() ? 0.0 : 100.0 * static_cast<double>(slow) / static_cast<double>(r.us.size()), r.failed);
}

// Builds the JSON element with both fields as strings: Element(1000, 5) gives
// {"tid":"1000","val":"5"}.
std::string Element(unsigned tid, long val)
{
    return "{\"tid\":\"" + std::to_string(tid) + "\",\"val\":\"" + std::to_string(val) + "\"}";
}

}  // namespace

int main(int argc, char** argv)
{
    RunInSandbox(argc, argv);
    double seconds = argc > 1 ? atof(argv[1]) : 6;
    if (seconds <= 0)
        seconds = 6;
    // A missing or non-positive count falls back to 300 changes; a non-positive run length falls
    // back to 6 s.
    long changes = argc > 2 ? atol(argv[2]) : 300;
    if (changes <= 0)
        changes = 300;

    const std::string home = SandboxHome();
    MakeDirs(home + "/gw-qelo/cfg/protcfg/templates");
    MakeDirs(home + "/gw-qelo/cfg/protcfg/final");
    WriteFile(home + "/gw-qelo/cfg/protcfg/templates/dataformats.cfg", "3,1,16,0,0,0,0\n");

    RedisServer redis;
    redis.start(kSourcePort);
    const std::string list = std::string("data") + kDeviceId;

    // 125 holding and 125 input registers from 0, and the latency tag.
    std::string tags;
    std::vector<std::string> feed{"RPUSH", list};
    for (int i = 0; i < kRegs; ++i) {
        SimTagSpec h;
        // Holding tag i gets tid i + 1 at register i; its input copy reuses the spec with tid 201
        // + i and function code 4.
        h.tid = 1 + static_cast<unsigned>(i);
        h.reg = i;
        SimTagSpec in = h;
        in.tid = 201 + static_cast<unsigned>(i);
        in.fc = 4;
        tags += SimTagLine(h) + "\n" + SimTagLine(in) + "\n";
        feed.push_back(Element(h.tid, HoldingValue(i)));
        feed.push_back(Element(in.tid, InputValue(i)));
    }
    SimTagSpec lat;
    lat.tid = kLatencyTid;
    lat.reg = kLatencyRegister;
    tags += SimTagLine(lat) + "\n";
    // The latency register starts at 0, which no later change writes.
    feed.push_back(Element(kLatencyTid, 0));

    const int serverPort = FreePort();
    const std::string path = home + "/gw-qelo/cfg/protcfg/final/" + PerDriverFileName("mbsrv", kDeviceId, serverPort);
    WriteFile(path, tags);
    // The values are in the list before the driver starts, so it finds them as soon as it comes
    // up.
    redis.Command(feed);
    // The driver's lines (two hex dumps per request) go nowhere.
    ProcessOptions quiet;
    quiet.logPath = "/dev/null";
    Process server({MBSRV_PROGRAM, path}, quiet);

    modbus_t* slaveCtx = modbus_new_tcp("127.0.0.1", 0);
    int slavePort = 0;
    int listenFd = -1;
    // Up to five tries, each with a fresh port and a fresh context, in case a port is taken
    // between FreePort and listen; the first modbus_free drops the port-0 context.
    for (int attempt = 0; attempt < 5 && listenFd < 0; ++attempt) {
        slavePort = FreePort();
        modbus_free(slaveCtx);
        slaveCtx = modbus_new_tcp("127.0.0.1", slavePort);
        listenFd = modbus_tcp_listen(slaveCtx, 1);
    }
    if (listenFd < 0) {
        fprintf(stderr, "plain slave could not listen\n");
        return 1;
    }
    // The slave thread uses slaveCtx until it is joined, and only then is slaveCtx freed.
    std::thread slave(SlaveLoop, slaveCtx, listenFd);

    modbus_t* srv = Connect(serverPort);
    modbus_t* plain = Connect(slavePort);
    if (srv == nullptr || plain == nullptr) {
        fprintf(stderr, "cannot connect: mbsrv-qelo %s, plain slave %s\n", srv ? "ok" : "no", plain ? "ok" : "no");
        return 1;
    }
    // mbsrv-qelo gets up to 10 s to serve the fed values; the plain slave is checked once, since
    // its map is filled before it listens.
    if (!WaitFor([&] { return BlockIsServed(srv, 3) && BlockIsServed(srv, 4); }, 10s, 50ms) ||
        !BlockIsServed(plain, 3) || !BlockIsServed(plain, 4)) {
        fprintf(stderr, "the fed values were not served\n");
        return 1;
    }

    printf("125-register reads, one libmodbus client, back to back, %.1f s per run:\n", seconds);
    // For each function code, mbsrv-qelo runs first and then the plain slave, each for the same
    // length.
    for (int fc : {3, 4}) {
        ReadRun a = Hammer(srv, fc, seconds);
        ReadRun b = Hammer(plain, fc, seconds);
        PrintRun("mbsrv-qelo", fc, a);
        PrintRun("libmodbus slave", fc, b);
    }

    // Read round trip of one register on the plain slave: the floor of the
    // latency below, with the RPUSH round trip.
    std::vector<double> plainOne;
    {
        uint16_t v = 0;
        // Timed one-register reads on the plain slave; only successful reads are kept.
        for (int i = 0; i < 2000; ++i) {
            const auto t0 = Clock::now();
            if (modbus_read_registers(plain, 0, 1, &v) == 1)
                plainOne.push_back(Micros(Clock::now() - t0));
        }
    }

    // A fixed seed repeats the same idle gaps on every run.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> gapUs(0, 20000);
    std::vector<double> latency, push, pollRt;
    long missed = 0;
    for (long i = 0; i < changes; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(gapUs(rng)));
        // want runs 1, 2, ..., 60000 and then wraps to 1, so it never equals the previous value or
        // the initial 0, and a stale register cannot look like a hit.
        const uint16_t want = static_cast<uint16_t>(1 + i % 60000);
        const std::vector<std::string> cmd{"RPUSH", list, Element(kLatencyTid, want)};
        // The clock starts before the RPUSH, so the latency includes the RPUSH round trip.
        const auto t0 = Clock::now();
        redis.Command(cmd);
        push.push_back(Micros(Clock::now() - t0));
        const auto deadline = t0 + 3s;
        bool seen = false;
        // Reads back to back until the value shows or 3 s after t0; every read's round trip goes
        // into pollRt.
        while (!seen && Clock::now() < deadline) {
            uint16_t v = 0;
            const auto r0 = Clock::now();
            const int n = modbus_read_registers(srv, kLatencyRegister, 1, &v);
            const auto r1 = Clock::now();
            pollRt.push_back(Micros(r1 - r0));
            if (n == 1 && v == want) {
                // Latency runs to the end of the first read that returned the new value.
                latency.push_back(Micros(r1 - t0));
                seen = true;
            }
        }
        // A missed change adds no latency sample, but its reads stay in pollRt.
        if (!seen)
            ++missed;
    }

    printf("RPUSH into %s -> value readable by the client, %zu changes (client idle 0-20 ms between):\n",
           list.c_str(), latency.size());
    printf("  mbsrv-qelo       p50 %8.1f us   p99 %8.1f us   max %8.1f us   not seen within 3 s: %ld\n",
           Percentile(latency, 50), Percentile(latency, 99),
           latency.empty() ? 0.0 : *std::max_element(latency.begin(), latency.end()), missed);
    // Divides all reads, including those of missed changes, by the changes seen.
    printf("  reads per change %8.1f (one-register read round trip p50 %.1f us)\n",
           latency.empty() ? 0.0 : static_cast<double>(pollRt.size()) / static_cast<double>(latency.size()),
           Percentile(pollRt, 50));
    // Adds the two medians: the RPUSH round trip plus one plain-slave read.
    printf("  floor: RPUSH round trip p50 %.1f us + one-register read on the plain slave p50 %.1f us = %.1f us\n",
           Percentile(push, 50), Percentile(plainOne, 50), Percentile(push, 50) + Percentile(plainOne, 50));
    printf("  mbsrv-qelo still running: %s\n", server.alive() ? "yes" : "NO");
    printf("(the driver waits on the client socket and pops data%s every 10 ms while a client is served)\n",
           kDeviceId);

    Disconnect(srv);
    Disconnect(plain);
    // The stop flag is set only after both clients have disconnected, and the slave thread is
    // joined before its context is freed.
    g_stop = true;
    slave.join();
    modbus_free(slaveCtx);
    server.stop(3s);
    return 0;
}
