// pgsink_bench [records]: rows/s of the history logger program (pgsink-qelo,
// as the supervisor starts it) draining a filled pgsinkq into the indexed
// history table, beside, in the same run and first, COPY of the same rows
// into an empty table of the same shape.
// Runs itself inside qelo-sandbox (fixed port 19741, fixed settings file).

#include "PostgresServer.h"
#include "ProcStats.h"
#include "Process.h"
#include "RedisServer.h"
#include "Sandbox.h"
#include "ZephSettingsMount.h"

#include <hiredis/hiredis.h>
#include <libpq-fe.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

using namespace qelotest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kZephPort = 19741;

std::string Record(int i)
{
    return "{\"tid\":\"" + std::to_string(i % 1000) + "\",\"tt\":\"1\",\"tn\":\"t\",\"val\":\"" +
           std::to_string(i * 0.25) + "\",\"fmt\":\"0\",\"did\":\"d\",\"ts\":\"2024/01/02 03:04:05.678\"}";
}

double Seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

// RPUSH of n records to key in pipelined chunks.
void Fill(const char* key, int n)
{
    redisContext* c = redisConnect("127.0.0.1", kZephPort);
    if (c == nullptr || c->err)
        throw std::runtime_error("cannot connect to redis");
    for (int i = 0; i < n;) {
        int chunk = 0;
        for (; chunk < 10000 && i < n; ++chunk, ++i) {
            std::string r = Record(i);
            redisAppendCommand(c, "RPUSH %s %b", key, r.data(), r.size());
        }
        for (int k = 0; k < chunk; ++k) {
            void* reply = nullptr;
            redisGetReply(c, &reply);
            freeReplyObject(reply);
        }
    }
    redisFree(c);
}

// COPY of the n rows the logger stores into table; seconds, or -1.
double Copy(int port, const char* table, int n)
{
    const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(port) + " dbname=zephdb user=postgres";
    PGconn* conn = PQconnectdb(conninfo.c_str());
    if (PQstatus(conn) != CONNECTION_OK)
        return -1;
    const auto t0 = Clock::now();
    PQclear(PQexec(conn, (std::string("COPY ") + table +
                          " (asset_detail_id,value_double,tag_name,gateway_time,create_time) FROM STDIN")
                             .c_str()));
    std::string buf;
    for (int i = 0; i < n; ++i) {
        char val[40];
        snprintf(val, sizeof(val), "%.17g", i * 0.25);
        buf += std::to_string(i % 1000) + "\t" + val + "\t\t2024-01-02 03:04:05.678\t2024-01-02 03:04:05.678\n";
        if (buf.size() > (1 << 20) || i == n - 1) {
            PQputCopyData(conn, buf.data(), static_cast<int>(buf.size()));
            buf.clear();
        }
    }
    PQputCopyEnd(conn, nullptr);
    PGresult* r = PQgetResult(conn);
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    const double secs = Seconds(t0, Clock::now());
    PQfinish(conn);
    return ok ? secs : -1;
}

} // namespace

int main(int argc, char** argv)
{
    RunInSandbox(argc, argv);
    const int n = argc > 1 ? atoi(argv[1]) : 1000000;

    ZephSettingsMount mount;
    PostgresServer pg;
    pg.start();
    pg.createDatabase("zephdb");
    pg.loadSchemaFile(QELO_ZEPH_SCHEMA, "zephdb");
    nlohmann::json doc;
    doc["ConnectionStrings"]["PostgreConnection"] =
        "Host=localhost;Port=" + std::to_string(pg.port()) + ";Database=zephdb;Username=postgres;Password=bench";
    mount.Write(doc.dump(2));
    RedisServer redis;
    redis.start(kZephPort);

    // Baseline first: COPY into an empty table of history's shape (same
    // columns, defaults and indexes).
    pg.exec("CREATE TABLE history_copy (LIKE history INCLUDING ALL)", "zephdb");
    const double copySecs = Copy(pg.port(), "history_copy", n);

    // The program, idle on an empty queue, is handed the filled queue at once.
    Fill("staging", n);
    ProcessOptions o;
    o.logPath = SandboxHome() + "/pgsink.out";
    Process sink({PGSINK_QELO}, o);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double cpu0 = CpuSeconds(sink.pid());
    const auto t0 = Clock::now();
    redis.Command({"RENAME", "staging", "pgsinkq"});
    if (!WaitFor([&] { return redis.CommandInt({"LLEN", "pgsinkq"}) == 0; }, std::chrono::minutes(5), 2ms)) {
        const std::string log = sink.log();
        fprintf(stderr, "pgsink-qelo did not drain pgsinkq in 5 minutes; its output ends:\n%s\n",
                log.substr(log.size() > 2000 ? log.size() - 2000 : 0).c_str());
        return 1;
    }
    const double sinkSecs = Seconds(t0, Clock::now());
    const double cpu = CpuSeconds(sink.pid()) - cpu0;
    const bool alive = sink.alive();
    sink.stop();

    const std::string rows = pg.queryValue("SELECT count(*) FROM history", "zephdb").value_or("?");
    const std::string copied = pg.queryValue("SELECT count(*) FROM history_copy", "zephdb").value_or("?");
    printf("records: %d; history rows %s, history_copy rows %s; pgsink-qelo alive: %s\n", n, rows.c_str(),
           copied.c_str(), alive ? "yes" : "NO");
    printf("baseline COPY into an empty table: %.0f rows/s (%.2f s)%s\n", n / copySecs, copySecs,
           copySecs < 0 ? " FAILED" : "");
    printf("pgsink-qelo from a filled pgsinkq: %.0f rows/s (%.2f s, CPU %.2f s)\n", n / sinkSecs, sinkSecs, cpu);
    printf("pgsink-qelo / COPY: %.0f%%\n", 100.0 * copySecs / sinkSecs);
    printf("load average during the run: %s", ReadFile("/proc/loadavg").c_str());
    return 0;
}
