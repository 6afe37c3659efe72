// alarm-qelo with 1,000 alarms (one per value tag) against its own
// PostgreSQL and the zeph store on its fixed port: records/s and CPU per
// record for
//   (a) value records none of which changes an alarm state,
//   (b) value records every one of which changes one,
// beside, in the same run on the same store, a plain hiredis loop moving the
// same records with the engine's batch size (LPOP 5000, then RPUSH each
// record: pipelined per batch, and one round trip per record to two lists as
// the engine's output for a change is pushed).
// Each phase hands the engine its whole load at once (RENAME of a filled
// list onto alarmq) and ends when the reply to a state request queued last
// reaches thedata.
// Runs itself inside qelo-sandbox (fixed port 19741, fixed settings file).
// Usage: bench_alarm [records per phase]

#include "PostgresServer.h"
#include "ProcStats.h"
#include "Process.h"
#include "RedisServer.h"
#include "Sandbox.h"
#include "TempDir.h"
#include "ZephSettingsMount.h"

#include <hiredis/hiredis.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using json = nlohmann::json;
using namespace qelotest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kAlarms = 1000;
constexpr int kBatch = 5000;  // the engine's LPOP count
constexpr int kZephPort = 19741;
constexpr double kThreshold = 10;
constexpr double kHysteresis = 1;

double Seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

// Value record of tag `tid` (the primary tag of alarm `tid`).
std::string ValueRecord(int tid, const char* val)
{
    return json{{"tid", std::to_string(tid)}, {"tt", "1"}, {"tn", "t"}, {"val", val}, {"fmt", "0"},
                {"did", "d"}, {"ts", "2024/01/02 03:04:05.678"}}
        .dump();
}

class Hiredis {
public:
    explicit Hiredis(int port) : c_(redisConnect("127.0.0.1", port))
    {
        if (c_ == nullptr || c_->err)
            throw std::runtime_error("cannot connect to redis");
    }
    ~Hiredis() { redisFree(c_); }
    Hiredis(const Hiredis&) = delete;
    Hiredis& operator=(const Hiredis&) = delete;
    redisContext* get() const { return c_; }

    // Collects `n` pipelined replies.
    void Drain(size_t n)
    {
        for (size_t i = 0; i < n; ++i) {
            void* r = nullptr;
            if (redisGetReply(c_, &r) != REDIS_OK)
                throw std::runtime_error("redis reply lost");
            freeReplyObject(r);
        }
    }

    // RPUSH of all records, 1,000 to a command, pipelined.
    void PushAll(const std::string& key, const std::vector<std::string>& recs)
    {
        size_t commands = 0;
        for (size_t i = 0; i < recs.size(); i += 1000) {
            std::vector<const char*> argv = {"RPUSH", key.c_str()};
            std::vector<size_t> lens = {5, key.size()};
            for (size_t k = i; k < recs.size() && k < i + 1000; ++k) {
                argv.push_back(recs[k].data());
                lens.push_back(recs[k].size());
            }
            redisAppendCommandArgv(c_, static_cast<int>(argv.size()), argv.data(), lens.data());
            ++commands;
        }
        Drain(commands);
    }

private:
    redisContext* c_;
};

struct EngineResult {
    double seconds = 0;
    double cpu = 0;
    long long thedata = 0;
    long long pgsinkq = 0;
    bool sentinelLast = false;
};

EngineResult RunEngine(RedisServer& redis, Hiredis& h, pid_t engine, const std::vector<std::string>& recs,
                       long long changes, const std::string& cid)
{
    redis.Command({"DEL", "staging", "thedata", "pgsinkq"});
    h.PushAll("staging", recs);
    redis.CommandInt({"RPUSH", "staging", json{{"sid", "1"}, {"tt", "5"}, {"cid", cid}}.dump()});

    EngineResult r;
    const double cpu0 = CpuSeconds(engine);
    const auto t0 = Clock::now();
    redis.Command({"RENAME", "staging", "alarmq"});
    WaitFor([&] { return redis.CommandInt({"LLEN", "thedata"}) >= changes + 1; }, std::chrono::minutes(10), 1ms);
    const auto t1 = Clock::now();
    r.cpu = CpuSeconds(engine) - cpu0;
    r.seconds = Seconds(t0, t1);
    r.thedata = redis.CommandInt({"LLEN", "thedata"});
    r.pgsinkq = redis.CommandInt({"LLEN", "pgsinkq"});
    std::optional<std::string> last = redis.CommandString({"LINDEX", "thedata", "-1"});
    r.sentinelLast = last && last->find("\"" + cid + "\"") != std::string::npos;
    return r;
}

// LPOP of kBatch records, then RPUSH of each: pipelined per batch, or
// (perRecord) to two lists in one round trip per record. Seconds.
double RawLoop(RedisServer& redis, Hiredis& h, const std::vector<std::string>& recs, bool perRecord)
{
    redis.Command({"DEL", "benchsrc", "benchdst", "benchdst2"});
    h.PushAll("benchsrc", recs);
    redisContext* c = h.get();
    const auto t0 = Clock::now();
    for (;;) {
        redisReply* r = static_cast<redisReply*>(redisCommand(c, "LPOP benchsrc %d", kBatch));
        if (r == nullptr)
            throw std::runtime_error("LPOP failed");
        if (r->type != REDIS_REPLY_ARRAY) {
            freeReplyObject(r);
            break;
        }
        for (size_t i = 0; i < r->elements; ++i) {
            const redisReply* e = r->element[i];
            redisAppendCommand(c, "RPUSH benchdst %b", e->str, e->len);
            if (perRecord) {
                redisAppendCommand(c, "RPUSH benchdst2 %b", e->str, e->len);
                h.Drain(2);
            }
        }
        if (!perRecord)
            h.Drain(r->elements);
        freeReplyObject(r);
    }
    const double secs = Seconds(t0, Clock::now());
    if (redis.CommandInt({"LLEN", "benchdst"}) != static_cast<long long>(recs.size()))
        fprintf(stderr, "raw loop moved %lld of %zu records\n", redis.CommandInt({"LLEN", "benchdst"}), recs.size());
    return secs;
}

void Row(const char* label, size_t records, double seconds, double cpu)
{
    if (cpu >= 0)
        printf("  %-50s %10.0f %10.2f\n", label, static_cast<double>(records) / seconds,
               cpu * 1e6 / static_cast<double>(records));
    else
        printf("  %-50s %10.0f %10s\n", label, static_cast<double>(records) / seconds, "-");
}

} // namespace

int main(int argc, char** argv)
{
    RunInSandbox(argc, argv);
    long n = argc > 1 ? atol(argv[1]) : 100000;
    // Whole rounds of rise and clear, so phase (b) ends where it started.
    n = std::max(2L * kAlarms, (n + 2 * kAlarms - 1) / (2 * kAlarms) * (2 * kAlarms));

    // Database with the alarms, named by the fixed settings file.
    ZephSettingsMount mount;
    PostgresServer pg;
    pg.start();
    pg.createDatabase("zephdb");
    pg.loadSchemaFile(QELO_ZEPH_SCHEMA, "zephdb");
    json doc;
    doc["ConnectionStrings"]["PostgreConnection"] =
        "Host=localhost;Port=" + std::to_string(pg.port()) + ";Database=zephdb;Username=postgres;Password=bench";
    mount.Write(doc.dump(2));
    // Alarm g: raised when tag g reaches 10, cleared below 9.
    pg.exec("INSERT INTO alarm_settings (id,asset_detail_id,primary_asset_detail_id,direction,threshold,"
            "hysteresis,latch,status_id) SELECT g, 100000+g, g, true, " +
                std::to_string(kThreshold) + ", " + std::to_string(kHysteresis) +
                ", false, 1 FROM generate_series(1," + std::to_string(kAlarms) + ") g",
            "zephdb");

    RedisServer redis;
    redis.start(kZephPort);
    Hiredis h(kZephPort);

    ProcessOptions o;
    o.logPath = SandboxHome() + "/alarm.out";
    Process engine({ALARM_QELO}, o);
    // Ready once it has rebuilt the snapshot and answers a state request.
    redis.CommandInt({"RPUSH", "alarmq", json{{"sid", "1"}, {"tt", "5"}, {"cid", "ready"}}.dump()});
    if (!WaitFor([&] { return redis.CommandInt({"LLEN", "thedata"}) > 0; }, 30s)) {
        fprintf(stderr, "alarm-qelo did not start:\n%s\n", engine.log().c_str());
        return 1;
    }
    const std::string snapshot = pg.queryValue("SELECT count(*) FROM alarm_snapshot", "zephdb").value_or("?");

    std::vector<std::string> quiet, changing;
    quiet.reserve(static_cast<size_t>(n));
    changing.reserve(static_cast<size_t>(n));
    for (long i = 0; i < n; ++i) {
        const int tid = static_cast<int>(i % kAlarms) + 1;
        quiet.push_back(ValueRecord(tid, "5"));
        changing.push_back(ValueRecord(tid, (i / kAlarms) % 2 ? "0" : "20"));
    }

    EngineResult a = RunEngine(redis, h, engine.pid(), quiet, 0, "end-a");
    EngineResult b = RunEngine(redis, h, engine.pid(), changing, n, "end-b");
    const bool alive = engine.alive();
    engine.stop();

    const double rawPipelined = RawLoop(redis, h, changing, false);
    const double rawPerRecord = RawLoop(redis, h, changing, true);

    printf("alarm-qelo, %d alarms (alarm_snapshot rows: %s), %ld value records per phase, LPOP batch %d:\n", kAlarms,
           snapshot.c_str(), n, kBatch);
    printf("  %-50s %10s %10s\n", "", "records/s", "CPU us/rec");
    Row("(a) no record changes an alarm state", static_cast<size_t>(n), a.seconds, a.cpu);
    Row("(b) every record changes an alarm state", static_cast<size_t>(n), b.seconds, b.cpu);
    printf("baseline: plain hiredis loop, same records, same store, LPOP %d then RPUSH each:\n", kBatch);
    Row("RPUSH pipelined, one round trip per batch", static_cast<size_t>(n), rawPipelined, -1);
    Row("RPUSH to two lists, one round trip per record", static_cast<size_t>(n), rawPerRecord, -1);
    printf("checks: (a) thedata %lld (want 1), pgsinkq %lld (want 0), reply last: %s; "
           "(b) thedata %lld (want %ld), pgsinkq %lld (want %ld), reply last: %s; engine alive: %s\n",
           a.thedata, a.pgsinkq, a.sentinelLast ? "yes" : "NO", b.thedata, n + 1, b.pgsinkq, n,
           b.sentinelLast ? "yes" : "NO", alive ? "yes" : "NO");
    printf("(the engine pauses 10 ms only when alarmq was empty; CPU from /proc/<pid>/stat in %ld ms ticks)\n",
           1000 / sysconf(_SC_CLK_TCK));
    // Round trips and process starts suffer most on a busy machine.
    std::string load = ReadFile("/proc/loadavg");
    printf("load average during the run: %s", load.c_str());
    return 0;
}
