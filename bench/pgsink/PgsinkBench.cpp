// pgsink_bench [records]: rows/s of the history logger for value records into
// the indexed history table, beside COPY of the same rows in the same run.

#include "HistoryLogger.h"
#include "PostgresServer.h"
#include "RedisServer.h"

#include <hiredis/hiredis.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace qelotest;
using Clock = std::chrono::steady_clock;

namespace {

std::string Record(int i)
{
    return "{\"tid\":\"" + std::to_string(i % 1000) + "\",\"tt\":\"1\",\"tn\":\"t\",\"val\":\"" +
           std::to_string(i * 0.25) + "\",\"fmt\":\"0\",\"did\":\"d\",\"ts\":\"2024/01/02 03:04:05.678\"}";
}

double Seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

} // namespace

int main(int argc, char** argv)
{
    const int n = argc > 1 ? atoi(argv[1]) : 1000000;
    PostgresServer pg;
    pg.start();
    pg.createDatabase("zeph");
    pg.loadSchemaFile(QELO_ZEPH_SCHEMA, "zeph");
    RedisServer redis;
    redis.start();

    // Fill pgsinkq in pipelined chunks.
    redisContext* c = redisConnect("127.0.0.1", redis.port());
    for (int i = 0; i < n;) {
        int chunk = 0;
        for (; chunk < 10000 && i < n; ++chunk, ++i) {
            std::string r = Record(i);
            redisAppendCommand(c, "RPUSH pgsinkq %b", r.data(), r.size());
        }
        for (int k = 0; k < chunk; ++k) {
            void* reply = nullptr;
            redisGetReply(c, &reply);
            freeReplyObject(reply);
        }
    }
    redisFree(c);

    ZephDbParams p;
    p.port = static_cast<unsigned>(pg.port());
    p.dbname = "zeph";
    p.user = "postgres";
    p.password = "";
    HistoryLogger logger("127.0.0.1", redis.port(), [p] { return ConnectToPGDb(p); });
    auto t0 = Clock::now();
    while (redis.CommandInt({"LLEN", "pgsinkq"}) > 0)
        logger.PopPush();
    auto t1 = Clock::now();
    const double sinkSecs = Seconds(t0, t1);

    // The same rows by COPY into the same (indexed, now filled) table.
    PGconn* conn = ConnectToPGDb(p);
    if (conn == nullptr)
        return 1;
    auto t2 = Clock::now();
    PQclear(PQexec(conn, "COPY history (asset_detail_id,value_double,tag_name,gateway_time,"
                         "create_time) FROM STDIN"));
    std::string buf;
    for (int i = 0; i < n; ++i) {
        char val[40];
        snprintf(val, sizeof(val), "%.17g", i * 0.25);
        buf += std::to_string(i % 1000) + "\t" + val +
               "\t\t2024-01-02 03:04:05.678\t2024-01-02 03:04:05.678\n";
        if (buf.size() > (1 << 20) || i == n - 1) {
            PQputCopyData(conn, buf.data(), static_cast<int>(buf.size()));
            buf.clear();
        }
    }
    PQputCopyEnd(conn, nullptr);
    PGresult* r = PQgetResult(conn);
    bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    auto t3 = Clock::now();
    PQfinish(conn);
    const double copySecs = Seconds(t2, t3);
    const std::string rows = pg.queryValue("SELECT count(*) FROM history", "zeph").value_or("?");

    printf("records: %d (history rows now %s, COPY %s)\n", n, rows.c_str(), ok ? "ok" : "FAILED");
    printf("pgsink-qelo: %.0f rows/s (%.2f s)\n", n / sinkSecs, sinkSecs);
    printf("COPY:        %.0f rows/s (%.2f s)\n", n / copySecs, copySecs);
    printf("pgsink-qelo / COPY: %.0f%%\n", 100.0 * copySecs / sinkSecs);
    return 0;
}
