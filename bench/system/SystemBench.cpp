// The road from a device to history under the supervisors, in the sandbox,
// on one machine and on three (ThreeMachineSystem: the remote gateway's
// mbpoll-qelo publishing over TLS-PSK MQTT to the master's broker, bridge-qelo
// into the master's thedata, the zeph host's link-qelo, pgsink-qelo), in the
// same run:
//  1. latency from a value change in the device (fed Modbus server) to its
//     row in history, p50 and p99 over 1,000 changes, one change at a time;
//  2. sustained records/s with every register changing at full rate.
// Not a test: prints figures. Run: <build>/bin/bench_system (it enters the sandbox itself)
#include "OneMachineSystem.h"
#include "RedisMonitor.h"
#include "RedisServer.h"
#include "Sandbox.h"
#include "ThreeMachineSystem.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <thread>

using namespace qelotest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kChanges = 1000;
constexpr int kBulkTags = 240;  // 4 poll blocks of 120 registers
constexpr int kBulkFirstTid = 3001;
const char* kTemplate = "modbus_server:1:15020_1:bench-srv.csv\nmodbus_client:2:127_0_0_1_15020_1:bench-poll.csv\n";
// One alarm, so that the alarm engine runs as on a real zeph host.
const char* kAlarm = "INSERT INTO alarm_settings (id,asset_detail_id,primary_asset_detail_id,direction,threshold,"
                     "hysteresis,latch,status_id) VALUES (1,2001,2001,true,1e12,0,false,1)";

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

// The fed server's and the polling client's tag files.
void BenchTags(std::string& srv, std::string& cli)
{
    srv = TagLine(2001, 1000, "1000", 0);
    cli = TagLine(2001, 1000, "fastest", 27);  // 32-bit unsigned
    for (int i = 0; i < kBulkTags; ++i) {
        srv += TagLine(kBulkFirstTid + i, 2 * i, "1000", 0);
        cli += TagLine(kBulkFirstTid + i, 2 * i, "fastest", 27);
    }
}

// One system under measure.
struct Road {
    const char* name;
    std::string device;  // address of the command store that feeds the Modbus server
    std::string queue;   // address of the main data store the records enter
    std::function<long long(const std::string&)> count;  // SELECT count(*) ... in the zeph database
    std::function<std::string()> backlog;
};

struct Figures {
    double p50 = 0, p99 = 0, max = 0, produced = 0, stored = 0;
    std::string backlog;
};

bool Measure(const Road& road, Figures& f)
{
    // Every bulk register needs a value, or its whole block fails.
    {
        RedisClient c(19739, 5s, road.device);
        std::vector<std::string> cmd = {"RPUSH", "data1"};
        for (int i = 0; i < kBulkTags; ++i)
            cmd.push_back("{\"tid\":\"" + std::to_string(kBulkFirstTid + i) + "\",\"val\":\"0\"}");
        cmd.push_back("{\"tid\":\"2001\",\"val\":\"0\"}");
        c.Command(cmd);
    }
    if (!WaitFor([&] { return road.count("asset_detail_id = 2001") >= 1; }, 60s)) {
        fprintf(stderr, "%s: no value reached history\n", road.name);
        return false;
    }

    // 1. Latency, one change at a time.
    std::vector<double> ms;
    {
        RedisClient c(19739, 5s, road.device);
        for (int k = 1; k <= kChanges; ++k) {
            const std::string v = std::to_string(k);
            const auto t0 = Clock::now();
            c.Command({"RPUSH", "data1", "{\"tid\":\"2001\",\"val\":\"" + v + "\"}"});
            bool ok = WaitFor([&] { return road.count("asset_detail_id = 2001 AND value_double = " + v) > 0; }, 10s,
                              1ms);
            if (!ok) {
                fprintf(stderr, "%s: change %d did not reach history within 10 s\n", road.name, k);
                return false;
            }
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
    }
    f.p50 = Percentile(ms, 0.50);
    f.p99 = Percentile(ms, 0.99);
    f.max = Percentile(ms, 1.0);

    // 2. Sustained rate: every bulk register changes faster than it is polled.
    RedisMonitor produced(19737, "thedata", road.queue);
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        RedisClient c(19739, 5s, road.device);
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
    const long long rows0 = road.count("true");
    const size_t pushed0 = produced.Pushed().size();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(20s);
    const long long rows1 = road.count("true");
    const size_t pushed1 = produced.Pushed().size();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    f.backlog = road.backlog();
    stop.store(true);
    feeder.join();
    f.produced = (pushed1 - pushed0) / secs;
    f.stored = (rows1 - rows0) / secs;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    RunInSandbox(argc, argv);
    std::string srv, cli;
    BenchTags(srv, cli);
    Figures one, three;

    {
        OneMachineSystem sys;
        sys.WriteEditable("config_template.cfg", kTemplate);
        sys.WriteEditable("bench-srv.csv", srv);
        sys.WriteEditable("bench-poll.csv", cli);
        sys.Sql(kAlarm);
        sys.Start();
        for (const char* p : {"mbsrv-qelo", "mbpoll-qelo", "link-qelo", "alarm-qelo", "pgsink-qelo"})
            if (sys.WaitProgram(p, 20s) == 0) {
                fprintf(stderr, "%s did not start\n%s\n", p, sys.SupervisorLog().c_str());
                return 1;
            }
        sys.WaitRedis(19739, 10s);
        Road road{"one machine", "127.0.0.1", "127.0.0.1",
                  [&](const std::string& where) { return sys.Count("SELECT count(*) FROM history WHERE " + where); },
                  [] {
                      return "thedata@19737 " + std::to_string(Llen(19737, "thedata")) + ", pgsinkq " +
                             std::to_string(Llen(19741, "pgsinkq")) + ", alarmq " +
                             std::to_string(Llen(19741, "alarmq"));
                  }};
        if (!Measure(road, one))
            return 1;
        sys.Stop();
    }

    {
        ThreeMachineSystem sys;
        sys.AddRemoteDriverIdentity("mbpoll_2");
        sys.WriteEditable(sys.Remote(), "config_template.cfg", kTemplate);
        sys.WriteEditable(sys.Remote(), "bench-srv.csv", srv);
        sys.WriteEditable(sys.Remote(), "bench-poll.csv", cli);
        sys.Start();
        sys.Db().Sql(kAlarm);
        struct {
            GatewayNode& m;
            const char* p;
        } wants[] = {{sys.Remote(), "mbsrv-qelo"}, {sys.Remote(), "mbpoll-qelo"}, {sys.Master(), "bridge-qelo"},
                     {sys.Zeph(), "link-qelo"},    {sys.Zeph(), "alarm-qelo"},    {sys.Zeph(), "pgsink-qelo"}};
        for (auto& w : wants)
            if (sys.WaitProgram(w.m, w.p, 60s) == 0) {
                fprintf(stderr, "%s did not start\n%s\n", w.p, sys.Logs().c_str());
                return 1;
            }
        // The alarm engine reads its settings at start: the one inserted above.
        pid_t alarm = sys.ProgramPid(sys.Zeph(), "alarm-qelo");
        kill(alarm, SIGTERM);
        sys.WaitProgram(sys.Zeph(), "alarm-qelo", 20s, alarm);
        WaitFor([&] {
            try {
                RedisClient c(19739, 1s, ThreeMachineSystem::kRemoteIp);
                return true;
            } catch (...) {
                return false;
            }
        }, 30s, 100ms);
        Road road{"three machines", ThreeMachineSystem::kRemoteIp, ThreeMachineSystem::kMasterIp,
                  [&](const std::string& where) {
                      return sys.Db().Count("SELECT count(*) FROM history WHERE " + where);
                  },
                  [&] {
                      return "master thedata " + std::to_string(Llen(19737, "thedata", ThreeMachineSystem::kMasterIp)) +
                             ", zeph pgsinkq " + std::to_string(sys.Llen(sys.Zeph(), 19741, "pgsinkq")) +
                             ", alarmq " + std::to_string(sys.Llen(sys.Zeph(), 19741, "alarmq"));
                  }};
        if (!Measure(road, three))
            return 1;
    }

    printf("device change -> history row, one change at a time (%d changes), and sustained with %d tags\n"
           "changing at full rate (20 s after 5 s warm-up), the same configuration on both:\n",
           kChanges, kBulkTags);
    printf("  %-16s %9s %9s %9s %14s %14s\n", "", "p50 ms", "p99 ms", "max ms", "produced rec/s", "stored rec/s");
    for (auto [name, f] : {std::pair<const char*, Figures*>{"one machine", &one}, {"three machines", &three}})
        printf("  %-16s %9.1f %9.1f %9.1f %14.0f %14.0f\n", name, f->p50, f->p99, f->max, f->produced, f->stored);
    printf("  backlog at the end: one machine: %s; three machines: %s\n", one.backlog.c_str(),
           three.backlog.c_str());
    printf("  (produced: records entering the main data store the queue link reads: mbpoll-qelo's pushes on one\n"
           "   machine, bridge-qelo's on the master; mbpoll polls 'fastest'; the forwarders pause 10 ms per cycle)\n");
    return 0;
}
