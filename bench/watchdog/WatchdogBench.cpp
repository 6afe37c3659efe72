// watchdog-qelo in a home installed by scripts/install-home, with 50 driver
// files in final/ whose driver program (and the agent) is the tests' stand-in:
//  - restart: from creating "restart-qelo" to all 51 restarted programs
//    (50 drivers + agent) running again, split into detection, stop and start;
//  - CPU per cycle of the supervisor with them all alive (user+sys from
//    /proc/<pid>/stat), cycles counted by its 100 rcmdsq reads per cycle.
// Beside them, measured in the same run: the same 51 command lines started
// directly (Process + /proc checks) and killed, and the minimal work of a
// cycle (51 /proc liveness checks, 100 head reads and 100 10-ms pauses) done by a
// plain thread. Runs itself inside qelo-sandbox (fixed ports, private HOME).
// Usage: bench_watchdog [restarts] [cycles]

#include "ProcessTable.h"
#include "SupervisorPaths.h"

#include "ProcStats.h"
#include "Process.h"
#include "RedisServer.h"
#include "Sandbox.h"
#include "TempDir.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace qelotest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kDrivers = 50;
constexpr int kCommandStorePort = 19739;
constexpr int kMainStorePort = 19737;

double Ms(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

struct Spread {
    double min = 0, median = 0, max = 0;
};

Spread SpreadOf(std::vector<double> v)
{
    Spread s;
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    s.min = v.front();
    s.max = v.back();
    s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    return s;
}

void PrintRow(const char* label, const std::vector<double>& v)
{
    Spread s = SpreadOf(v);
    printf("  %-44s %8.1f %8.1f %8.1f\n", label, s.min, s.median, s.max);
}

// The programs to watch, by exact command line.
class Watched {
public:
    explicit Watched(std::vector<std::vector<std::string>> argvs) : argvs_(std::move(argvs))
    {
        for (size_t i = 0; i < argvs_.size(); ++i)
            index_[argvs_[i]] = i;
    }
    size_t size() const { return argvs_.size(); }
    const std::vector<std::string>& argv(size_t i) const { return argvs_[i]; }

    // Live (non-zombie) pid of each program, 0 where none.
    std::vector<pid_t> Live() const
    {
        std::vector<pid_t> out(argvs_.size(), 0);
        for (const ProcessInfo& p : ProcessTable::Snapshot()) {
            if (p.Gone())
                continue;
            auto it = index_.find(p.argv);
            if (it != index_.end())
                out[it->second] = p.pid;
        }
        return out;
    }

    static size_t Found(const std::vector<pid_t>& pids)
    {
        return static_cast<size_t>(std::count_if(pids.begin(), pids.end(), [](pid_t p) { return p > 0; }));
    }

private:
    std::vector<std::vector<std::string>> argvs_;
    std::map<std::vector<std::string>, size_t> index_;
};

// Reads of the list head (LRANGE) served by the command store: the
// supervisor reads rcmdsq 100 times a cycle and is its only client.
long long HeadReads(RedisClient& c)
{
    const std::string key = "cmdstat_lrange:calls=";
    RedisReply r = c.Command({"INFO", "commandstats"});
    size_t at = r.str.find(key);
    if (at == std::string::npos)
        return 0;
    return atoll(r.str.c_str() + at + key.size());
}

double ThreadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The least a cycle has to do, done directly: 51 liveness checks of known
// pids and 100 turns of one head read and a 10 ms pause. Thread CPU seconds.
double ReferenceCycles(int cycles, const Watched& w, const std::vector<pid_t>& pids)
{
    RedisClient c(kMainStorePort);  // not the command store: its LRANGE count is the cycle clock
    std::vector<ProgramIdentity> ids(w.size());
    for (size_t i = 0; i < w.size(); ++i)
        ids[i].argv = w.argv(i);
    const double start = ThreadCpuSeconds();
    int alive = 0;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        for (size_t i = 0; i < ids.size(); ++i)
            alive += ProcessTable::IsRunning(pids[i], ids[i]) ? 1 : 0;
        for (int turn = 0; turn < 100; ++turn) {
            c.Command({"LRANGE", "benchq", "0", "0"});
            usleep(10000);
        }
    }
    const double cpu = ThreadCpuSeconds() - start;
    if (alive != cycles * static_cast<int>(ids.size()))
        fprintf(stderr, "reference: %d of %d liveness checks failed\n", cycles * static_cast<int>(ids.size()) - alive,
                cycles * static_cast<int>(ids.size()));
    return cpu;
}

void Touch(const std::string& path) { WriteFile(path, ""); }

} // namespace

int main(int argc, char** argv)
{
    RunInSandbox(argc, argv);
    int restarts = argc > 1 ? atoi(argv[1]) : 5;
    int cycles = argc > 2 ? atoi(argv[2]) : 15;
    if (restarts <= 0)
        restarts = 5;
    if (cycles <= 0)
        cycles = 15;

    // The home as the installer lays it out, the agent and the drivers as stand-ins.
    const std::string home = SandboxHome();
    Process install({"/bin/sh", QELO_INSTALL_HOME, QELO_BIN_DIR, home});
    if (install.wait(60s) != 0) {
        fprintf(stderr, "install-home failed:\n%s\n", install.log().c_str());
        return 1;
    }
    SupervisorPaths paths(home);
    for (const char* p : {"gwagent-qelo", "mbpoll-qelo"}) {
        std::string link = paths.bins + p;
        unlink(link.c_str());
        if (symlink(QELO_STANDIN, link.c_str()) != 0) {
            perror(link.c_str());
            return 1;
        }
    }
    std::vector<std::vector<std::string>> argvs = {{paths.bins + "gwagent-qelo"}};
    for (int i = 1; i <= kDrivers; ++i) {
        std::string file = paths.finalDir + "mbpoll_drv_" + std::to_string(i) + "_10_0_0_" + std::to_string(i) +
                           "_502_t_x_x_x_x.csv";
        WriteFile(file, "1,1001,ia,100,3,16,0,0,0,0,1,1000,0,0,0,x,60,0,0,0,0,x,x,x,0\n");
        argvs.push_back({paths.bins + "mbpoll-qelo", file});
    }
    const Watched watched(argvs);
    const size_t n = watched.size();

    // Baseline: the same command lines started, seen and killed directly.
    std::vector<double> baseSpawn, baseSeen, baseKill, spawnSeen;
    ProcessOptions quiet;
    quiet.logPath = home + "/baseline.out";
    for (int rep = 0; rep < restarts; ++rep) {
        std::vector<std::unique_ptr<Process>> procs;
        const auto t0 = Clock::now();
        for (size_t i = 0; i < n; ++i)
            procs.push_back(std::make_unique<Process>(watched.argv(i), quiet));
        const auto t1 = Clock::now();
        while (Watched::Found(watched.Live()) < n)
            usleep(500);
        const auto t2 = Clock::now();
        for (auto& p : procs)
            p->signal(SIGKILL);
        for (auto& p : procs)
            p->wait(5s);
        const auto t3 = Clock::now();
        baseSpawn.push_back(Ms(t0, t1));
        baseSeen.push_back(Ms(t0, t2));
        baseKill.push_back(Ms(t2, t3));

        // The supervisor's own spawn call, without the fixture's extras.
        std::vector<pid_t> spawned;
        const auto s0 = Clock::now();
        for (size_t i = 0; i < n; ++i)
            spawned.push_back(ProcessTable::Spawn(watched.argv(i)));
        while (Watched::Found(watched.Live()) < n)
            usleep(500);
        const auto s1 = Clock::now();
        for (pid_t p : spawned)
            if (p > 0)
                kill(p, SIGKILL);
        for (pid_t p : spawned) {
            int status;
            if (p > 0)
                waitpid(p, &status, 0);
        }
        spawnSeen.push_back(Ms(s0, s1));
    }

    // The supervisor, as the system tests start it.
    ProcessOptions o;
    o.setEnv["HOME"] = home;
    o.unsetEnv.push_back("SUDO_USER");
    o.logPath = home + "/watchdog.out";
    Process sup({paths.bins + "watchdog-qelo"}, o);
    if (!WaitFor([&] { return Watched::Found(watched.Live()) == n && PortAcceptsConnections(kCommandStorePort); },
                 30s)) {
        fprintf(stderr, "programs did not come up:\n%s\n", sup.log().c_str());
        return 1;
    }
    std::this_thread::sleep_for(1500ms);

    // Restarts, each created at a different point of the supervisor's 1 s pause.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> offset(200, 1200);
    std::vector<double> detect, stop, start, total;
    for (int rep = 0; rep < restarts; ++rep) {
        std::this_thread::sleep_for(std::chrono::milliseconds(offset(rng)));
        std::vector<pid_t> before = watched.Live();
        if (Watched::Found(before) != n) {
            fprintf(stderr, "only %zu of %zu programs running before restart %d\n", Watched::Found(before), n, rep);
            return 1;
        }
        const std::set<pid_t> old(before.begin(), before.end());
        bool stopped = false, removed = false;
        Clock::time_point tStopped, tRemoved, tAll;
        const auto t0 = Clock::now();
        Touch(paths.restartFile);
        const auto deadline = t0 + 30s;
        for (;;) {
            const auto now = Clock::now();
            if (now > deadline) {
                fprintf(stderr, "restart %d did not complete:\n%s\n", rep, sup.log().c_str());
                return 1;
            }
            if (!removed && !PathExists(paths.restartFile)) {
                removed = true;
                tRemoved = now;
            }
            std::vector<pid_t> live = watched.Live();
            size_t fresh = 0;
            for (size_t i = 0; i < n; ++i) {
                stopped = stopped || live[i] != before[i];
                fresh += live[i] > 0 && !old.count(live[i]) ? 1 : 0;
            }
            if (stopped && tStopped == Clock::time_point())
                tStopped = now;
            if (removed && fresh == n) {
                tAll = now;
                break;
            }
            usleep(500);
        }
        if (!stopped)
            tStopped = tRemoved;
        detect.push_back(Ms(t0, tStopped));
        stop.push_back(Ms(tStopped, tRemoved));
        start.push_back(Ms(tRemoved, tAll));
        total.push_back(Ms(t0, tAll));
    }

    // CPU per cycle with everything alive.
    std::this_thread::sleep_for(1500ms);
    std::vector<pid_t> pids = watched.Live();
    RedisClient cmds(kCommandStorePort);
    const long long reads0 = HeadReads(cmds);
    const CpuTicks cpu0 = ReadCpuTicks(sup.pid());
    const auto c0 = Clock::now();
    double refCpu = 0;
    std::thread ref([&] { refCpu = ReferenceCycles(cycles, watched, pids); });
    long long reads1 = reads0;
    WaitFor([&] {
        reads1 = HeadReads(cmds);
        return reads1 - reads0 >= 100LL * cycles;
    }, std::chrono::seconds(5 + 3 * cycles), 5ms);
    const CpuTicks cpu1 = ReadCpuTicks(sup.pid());
    const auto c1 = Clock::now();
    ref.join();
    const size_t aliveAfter = Watched::Found(watched.Live());

    Touch(paths.fullStopFile);
    if (!sup.wait(40s))
        sup.stop();

    const double tick = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    const double measuredCycles = static_cast<double>(reads1 - reads0) / 100.0;
    const double userMs = static_cast<double>(cpu1.user - cpu0.user) * tick / measuredCycles;
    const double sysMs = static_cast<double>(cpu1.sys - cpu0.sys) * tick / measuredCycles;
    const double cycleMs = Ms(c0, c1) / measuredCycles;

    printf("watchdog-qelo, %d stand-in drivers + agent (%zu programs restarted, both data stores spared), "
           "%d restarts:\n",
           kDrivers, n, restarts);
    printf("  %-44s %8s %8s %8s\n", "ms", "min", "median", "max");
    PrintRow("restart-qelo created -> first program killed", detect);
    PrintRow("first killed -> restart-qelo removed (stop)", stop);
    PrintRow("restart-qelo removed -> all running (start)", start);
    PrintRow("restart-qelo created -> all running", total);
    printf("baseline: the same %zu command lines started directly (Process), %d runs:\n", n, restarts);
    PrintRow("fork/exec of all", baseSpawn);
    PrintRow("fork/exec + all seen running in /proc", baseSeen);
    PrintRow("SIGKILL + reap of all", baseKill);
    PrintRow("ProcessTable::Spawn + all seen running", spawnSeen);
    printf("watchdog-qelo CPU per cycle, %zu of %zu programs alive, %.1f cycles of %.0f ms:\n", aliveAfter, n,
           measuredCycles, cycleMs);
    printf("  user                 %8.2f ms\n", userMs);
    printf("  sys                  %8.2f ms\n", sysMs);
    printf("  user+sys             %8.2f ms  (%.2f%% of one core)\n", userMs + sysMs,
           100.0 * (userMs + sysMs) / cycleMs);
    printf("reference: a plain thread doing %zu /proc liveness checks + 100 x (head read + 10 ms pause) per cycle:\n",
           n);
    printf("  user+sys             %8.2f ms  (thread CPU clock, %d cycles)\n", refCpu * 1000.0 / cycles, cycles);
    printf("(/proc/<pid>/stat counts in %.0f ms ticks; the restart includes waiting for the next cycle, "
           "which follows a 1 s pause)\n",
           tick);
    // Round trips and process starts suffer most on a busy machine.
    std::string load = ReadFile("/proc/loadavg");
    printf("load average during the run: %s", load.c_str());
    return 0;
}
