// mbpoll-qelo polling a local libmodbus slave whose 60 32-bit values change
// on every request (one 120-register block), into redis-server on the
// driver's fixed port: blocks/s, records/s, CPU seconds per 10,000 records
// and peak RSS of the driver, printed beside a raw libmodbus client's
// requests/s against the same slave in the same run.
// Runs itself inside qelo-sandbox (fixed Redis port, private HOME).
// Usage: bench_mbpoll [seconds]

#include "ProcStats.h"
#include "Process.h"
#include "RedisServer.h"
#include "Sandbox.h"
#include "TempDir.h"
#include "../ModbusSlaveLoop.h"

#include <modbus.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace qelotest;

namespace {

// Each of the 60 tags is a 32-bit value held in two 16-bit registers, so one block is 120
// registers.
constexpr int kTags = 60;
constexpr int kRegisters = 2 * kTags;

// The slave thread increments this once per answered request; main reads it before and after the
// window to get blocks served.
std::atomic<long> g_requests{0};
// Main sets this only after the driver and the raw client are done; it is handed to
// ServeModbusClients.
std::atomic<bool> g_stop{false};

// Every request changes all 60 values.
void SlaveLoop(int port)
{
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    modbus_mapping_t* map = modbus_mapping_new(0, 0, kRegisters, 0);
    int listenFd = modbus_tcp_listen(ctx, 1);
    // Tag i holds counter + i, high word in register 2i and low word in 2i+1; after the first
    // request counter is 0x10001, so tag 1 (0x10002) reads 0x0001, 0x0002.
    uint32_t counter = 0x10000;
    ServeModbusClients(ctx, listenFd, map, g_stop, [&] {
        ++counter;
        for (int i = 0; i < kTags; ++i) {
            uint32_t v = counter + static_cast<uint32_t>(i);
            map->tab_registers[2 * i] = static_cast<uint16_t>(v >> 16);
            map->tab_registers[2 * i + 1] = static_cast<uint16_t>(v & 0xFFFF);
        }
        // Counts every request served, so the raw client's reads are counted too, after main has
        // stopped reading it.
        ++g_requests;
    });
    modbus_mapping_free(map);
    modbus_free(ctx);
}

struct Usage {
    double cpuSeconds = 0;
    long peakRssKb = 0;
};

// Samples the driver's CPU time and peak RSS; main uses the CPU difference across the window and
// the later peak RSS.
Usage ReadUsage(pid_t pid)
{
    Usage u;
    u.cpuSeconds = CpuSeconds(pid);
    u.peakRssKb = PeakRssKb(pid);
    return u;
}

// Counts only reads that return all 120 registers, for about `seconds`; returns 0 if it cannot
// connect.
double RawClientRate(int port, double seconds)
{
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    if (ctx == nullptr || modbus_connect(ctx) != 0)
        return 0;
    uint16_t regs[kRegisters];
    long n = 0;
    auto start = std::chrono::steady_clock::now();
    auto until = start + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (modbus_read_registers(ctx, 0, kRegisters, regs) == kRegisters)
            ++n;
    }
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    modbus_close(ctx);
    modbus_free(ctx);
    // The rate uses the measured elapsed time, which runs slightly past `seconds` because the last
    // read finishes after `until`.
    return static_cast<double>(n) / elapsed;
}

} // namespace

int main(int argc, char** argv)
{
    RunInSandbox(argc, argv);
    // A missing, non-positive or unparsable argument (atof gives 0) falls back to 5 seconds.
    double seconds = argc > 1 ? atof(argv[1]) : 5;
    if (seconds <= 0)
        seconds = 5;

    const std::string home = SandboxHome();
    MakeDirs(home + "/gw-qelo/cfg/protcfg/templates");
    MakeDirs(home + "/gw-qelo/cfg/protcfg/final");
    WriteFile(home + "/gw-qelo/cfg/protcfg/templates/dataformats.cfg", "7,1,32,0,0,0,0\n");

    RedisServer redis;
    // The driver writes to the Redis server on port 19737.
    redis.start(19737);

    const int port = FreePort();
    std::thread slave(SlaveLoop, port);
    if (!WaitFor([&] { return PortAcceptsConnections(port); }, 5s)) {
        fprintf(stderr, "slave did not start\n");
        return 1;
    }
    // The probe connection above counts as one client; let it go.
    std::this_thread::sleep_for(100ms);

    // Tag i starts at register 2i, so it covers the same two registers SlaveLoop writes for it.
    std::string tags;
    for (int i = 0; i < kTags; ++i)
        tags += "1," + std::to_string(1000 + i) + ",v" + std::to_string(i) + "," + std::to_string(2 * i) +
                ",3,32,0,0,0,0,1,fastest,0,100,1,random,3600,7\n";
    std::string path = home + "/gw-qelo/cfg/protcfg/final/mbpoll_drv_1_127_0_0_1_" + std::to_string(port) +
                       "_t_x_x_x_x.csv";
    WriteFile(path, tags);

    Process driver({MBPOLL_PROGRAM, path});
    // Wait for the first records, then measure a steady window.
    WaitFor([&] { return redis.CommandInt({"LLEN", "thedata"}) > 0; }, 10s);
    Usage before = ReadUsage(driver.pid());
    long requestsBefore = g_requests.load();
    long recordsBefore = redis.CommandInt({"LLEN", "thedata"});
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Records are the growth of thedata during the window, and blocks are the slave's requests
    // over the same window.
    long records = redis.CommandInt({"LLEN", "thedata"}) - recordsBefore;
    long blocks = g_requests.load() - requestsBefore;
    Usage after = ReadUsage(driver.pid());
    driver.stop(3s);

    // Runs after the driver has stopped, so the raw client has the slave to itself; it runs for
    // the window length, capped at 2 s.
    double rawRate = RawClientRate(port, seconds < 2 ? seconds : 2);
    g_stop = true;
    slave.join();

    double cpu = after.cpuSeconds - before.cpuSeconds;
    printf("mbpoll-qelo, 60 changing 32-bit tags in one 120-register block, %.1f s:\n", elapsed);
    printf("  blocks/s                 %10.1f\n", static_cast<double>(blocks) / elapsed);
    printf("  records/s                %10.1f\n", static_cast<double>(records) / elapsed);
    // For example, 2 CPU seconds for 50,000 records prints 0.400; with no records it prints 0.
    printf("  CPU s per 10,000 records %10.3f\n", records > 0 ? cpu * 10000.0 / static_cast<double>(records) : 0.0);
    printf("  peak RSS                 %10ld kB\n", after.peakRssKb);
    printf("raw libmodbus client, same slave, same block:\n");
    printf("  requests/s               %10.1f\n", rawRate);
    printf("(the driver pauses 10 ms after each block by design)\n");
    return 0;
}
