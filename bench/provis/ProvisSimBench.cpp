// provis-qelo sim: simulated tag records per second into thedata of a real
// redis-server, printed beside redis-benchmark's pipelined RPUSH rate on the
// same server with records of the same size, in the same run. Not a test.
//   bench_provis [total records, default 2000000] [records per loop, default 10000]
#include "Process.h"
#include "RedisServer.h"
#include "Sandbox.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace qelotest;

int main(int argc, char** argv)
{
    RunInSandbox(argc, argv);
    long total = argc > 1 ? atol(argv[1]) : 2000000;
    long perLoop = argc > 2 ? atol(argv[2]) : 10000;
    if (total <= 0)
        total = 2000000;
    if (perLoop <= 0 || perLoop > 100000)
        perLoop = 10000;
    total -= total % perLoop;

    RedisServer store;
    store.start(19737);

    ProcessOptions quiet;
    quiet.setEnv["HOME"] = SandboxHome();
    quiet.logPath = "/dev/null";
    const auto t0 = std::chrono::steady_clock::now();
    Process sim({PROVIS_QELO, "sim_" + std::to_string(perLoop) + "_" + std::to_string(total)}, quiet);
    std::optional<int> rc = sim.wait(std::chrono::minutes(10));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long long stored = store.CommandInt({"LLEN", "thedata"});
    if (!rc || *rc != 0 || stored != total) {
        fprintf(stderr, "sim failed: status %d, %lld of %ld records stored\n", rc.value_or(-1), stored, total);
        return 1;
    }
    const std::string sample = store.CommandString({"LINDEX", "thedata", "0"}).value_or("");
    const double simRate = static_cast<double>(total) / secs;

    store.Command({"FLUSHALL"});  // our own server
    Process bench({"/usr/bin/redis-benchmark", "-p", "19737", "-t", "rpush", "-n", std::to_string(total), "-P",
                   std::to_string(perLoop > 1000 ? 1000 : perLoop), "-d", std::to_string(sample.size()), "-q"});
    bench.wait(std::chrono::minutes(10));
    // The -q output ends with "RPUSH: <rate> requests per second, ...".
    const std::string out = bench.log();
    double rpushRate = 0;
    const size_t at = out.rfind("RPUSH: ");
    if (at != std::string::npos)
        rpushRate = atof(out.c_str() + at + 7);

    double load[1] = {0};
    getloadavg(load, 1);
    printf("provis-qelo sim: %ld records of %zu bytes (%ld per loop) in %.2f s = %.0f records/s\n", total,
           sample.size(), perLoop, secs, simRate);
    printf("redis-benchmark RPUSH -P %ld -d %zu: %.0f requests/s\n", perLoop > 1000 ? 1000 : perLoop, sample.size(),
           rpushRate);
    if (rpushRate > 0)
        printf("sim rate is %.0f%% of the RPUSH rate (load average %.2f)\n", 100.0 * simRate / rpushRate, load[0]);
    return 0;
}
