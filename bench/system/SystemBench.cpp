// The one-machine road (Modbus server -> mbpoll-qelo -> thedata -> link-qelo
// -> pgsinkq -> pgsink-qelo -> history) under the supervisor, in the sandbox:
//  1. latency from a value change in the device (fed Modbus server) to its
//     row in history, p50 and p99 over 1,000 changes, one change at a time;
//  2. sustained records/s with every register changing at full rate.
// Not a test: prints figures. Run: <build>/bin/bench_system (it enters the sandbox itself)
#include "OneMachineSystem.h"
#include "RedisMonitor.h"
#include "RedisServer.h"
#include "Sandbox.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

using namespace qelotest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kChanges = 1000;
constexpr int kBulkTags = 240;  // 4 poll blocks of 120 registers
constexpr int kBulkFirstTid = 3001;

std::string TagLine(int tid, int reg, const char* poll, int fmt)
{
    std::ostringstream s;
    s << tid << ",T" << tid << "," << reg << ",3,32,0,0,0,0,1," << poll << ",0,0,0,x,3600," << fmt
      << ",0,0,0,x,x,x,0\n";
    return s.str();
}

double Percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * (v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv)
{
    RunInSandbox(argc, argv);
    OneMachineSystem sys;
    std::string srv, cli;
    srv += TagLine(2001, 1000, "1000", 0);
    cli += TagLine(2001, 1000, "fastest", 3);
    for (int i = 0; i < kBulkTags; ++i) {
        srv += TagLine(kBulkFirstTid + i, 2 * i, "1000", 0);
        cli += TagLine(kBulkFirstTid + i, 2 * i, "fastest", 3);
    }
    sys.WriteEditable("config_template.cfg",
                      "modbus_server:1:15020_1:bench-srv.csv\nmodbus_client:2:127_0_0_1_15020_1:bench-poll.csv\n");
    sys.WriteEditable("bench-srv.csv", srv);
    sys.WriteEditable("bench-poll.csv", cli);
    // One alarm, so that the alarm engine runs as on a real zeph host.
    sys.Sql("INSERT INTO alarm_settings (id,asset_detail_id,primary_asset_detail_id,direction,threshold,"
            "hysteresis,latch,status_id) VALUES (1,2001,2001,true,1e12,0,false,1)");
    sys.Start();
    for (const char* p : {"mbsrv-qelo", "mbpoll-qelo", "link-qelo", "alarm-qelo", "pgsink-qelo"})
        if (sys.WaitProgram(p, 20s) == 0) {
            fprintf(stderr, "%s did not start\n%s\n", p, sys.SupervisorLog().c_str());
            return 1;
        }
    sys.WaitRedis(19739, 10s);

    // Every bulk register needs a value, or its whole block fails.
    {
        RedisClient c(19739);
        std::vector<std::string> cmd = {"RPUSH", "data1"};
        for (int i = 0; i < kBulkTags; ++i)
            cmd.push_back("{\"tid\":\"" + std::to_string(kBulkFirstTid + i) + "\",\"val\":\"0\"}");
        cmd.push_back("{\"tid\":\"2001\",\"val\":\"0\"}");
        c.Command(cmd);
    }
    WaitFor([&] { return sys.Count("SELECT count(*) FROM history WHERE asset_detail_id = 2001") >= 1; }, 30s);

    // 1. Latency, one change at a time.
    std::vector<double> ms;
    {
        RedisClient c(19739);
        for (int k = 1; k <= kChanges; ++k) {
            const std::string v = std::to_string(k);
            const auto t0 = Clock::now();
            c.Command({"RPUSH", "data1", "{\"tid\":\"2001\",\"val\":\"" + v + "\"}"});
            bool ok = WaitFor([&] {
                return sys.Count("SELECT count(*) FROM history WHERE asset_detail_id = 2001 AND value_double = " + v) > 0;
            }, 10s, 1ms);
            if (!ok) {
                fprintf(stderr, "change %d did not reach history within 10 s\n", k);
                return 1;
            }
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
    }
    printf("latency device change -> history row over %d changes: p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
           kChanges, Percentile(ms, 0.50), Percentile(ms, 0.99), Percentile(ms, 1.0));
    printf("  (mbpoll polls 'fastest': one block per 10 ms pass; link, alarm and pgsink pause 10 ms between cycles)\n");

    // 2. Sustained rate: every bulk register changes faster than it is polled.
    RedisMonitor produced(19737, "thedata");
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        RedisClient c(19739);
        long long n = 1;
        while (!stop.load()) {
            std::vector<std::string> cmd = {"RPUSH", "data1"};
            for (int i = 0; i < kBulkTags; ++i)
                cmd.push_back("{\"tid\":\"" + std::to_string(kBulkFirstTid + i) + "\",\"val\":\"" +
                              std::to_string(n) + "\"}");
            c.Command(cmd);
            ++n;
            std::this_thread::sleep_for(10ms);
        }
    });
    std::this_thread::sleep_for(5s);  // warm-up
    const long long rows0 = sys.Count("SELECT count(*) FROM history");
    const size_t pushed0 = produced.Pushed().size();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(20s);
    const long long rows1 = sys.Count("SELECT count(*) FROM history");
    const size_t pushed1 = produced.Pushed().size();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const long long backlogGw = Llen(19737, "thedata"), backlogSink = Llen(19741, "pgsinkq"),
                    backlogAlarm = Llen(19741, "alarmq");
    stop.store(true);
    feeder.join();
    printf("sustained over %.1f s with %d tags changing at full rate:\n", secs, kBulkTags);
    printf("  produced by mbpoll-qelo into thedata: %.0f records/s\n", (pushed1 - pushed0) / secs);
    printf("  stored into history:                  %.0f records/s\n", (rows1 - rows0) / secs);
    printf("  backlog at the end: thedata@19737 %lld, pgsinkq %lld, alarmq %lld\n", backlogGw, backlogSink,
           backlogAlarm);
    sys.Stop();
    return 0;
}
