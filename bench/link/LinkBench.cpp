// Drains 10^6 records of 200 bytes through QueueLink between two real
// redis-servers and prints the rate beside redis-benchmark's pipelined RPUSH
// rate on the same zeph server in the same run. Not a test.
#include "CLog.h"
#include "Process.h"
#include "QueueLink.h"
#include "RedisServer.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace qelotest;

int main()
{
    const long long total = 1000000;
    RedisServer master;
    master.start();
    RedisServer zeph;
    zeph.start();

    const std::string rec(200, 'r');
    for (long long i = 0; i < total; i += 10000) {
        std::vector<std::string> cmd = {"RPUSH", "thedata"};
        cmd.insert(cmd.end(), 10000, rec);
        master.CommandInt(cmd);
    }

    m_pLog = new CLog;
    m_pLog->Init("linkbench"); // lines to a FIFO nobody reads: not to the terminal
    QueueLink link("127.0.0.1", master.port(), "127.0.0.1", zeph.port());
    const auto t0 = std::chrono::steady_clock::now();
    std::thread runner([&] { link.Run(); });
    WaitFor([&] { return zeph.CommandInt({"LLEN", "alarmq"}) >= total; }, std::chrono::minutes(5), 5ms);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    link.Stop();
    runner.join();
    unlink("/tmp/linkbench.fifo");
    const double linkRate = total / secs;

    zeph.Command({"FLUSHALL"}); // our own server
    Process bench({"/usr/bin/redis-benchmark", "-p", std::to_string(zeph.port()), "-t", "rpush", "-n",
                   std::to_string(total), "-P", "100", "-d", "200", "-q"});
    bench.wait(std::chrono::minutes(5));
    // The -q output ends with "RPUSH: <rate> requests per second, ...".
    const std::string out = bench.log();
    double rpushRate = 0;
    const size_t at = out.rfind("RPUSH: ");
    if (at != std::string::npos)
        rpushRate = atof(out.c_str() + at + 7);

    printf("link: %lld records of 200 bytes in %.2f s = %.0f records/s\n", total, secs, linkRate);
    printf("redis-benchmark RPUSH -P 100 -d 200: %.0f requests/s; /3 = %.0f records/s\n", rpushRate, rpushRate / 3);
    if (rpushRate > 0)
        printf("link rate is %.0f%% of (RPUSH rate / 3); target 40%%\n", 100.0 * linkRate / (rpushRate / 3));
    return 0;
}
