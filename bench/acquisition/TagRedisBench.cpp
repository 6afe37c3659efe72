// Records/s from 10k tags through Command into "thedata" with the pipeline,
// printed beside redis-benchmark's pipelined RPUSH rate against the same
// server. Usage: bench_tag_redis [rounds]

#include "CHiredis.h"
#include "CLog.h"
#include "Command.h"
#include "DataQueue.h"
#include "DriverGlobals.h"
#include "Process.h"
#include "RedisServer.h"
#include "Utils.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// Both the number of tags created and the number of records each round must leave in "thedata"; it
// is also the redis-benchmark pipeline depth, so the baseline sends one round's worth of records
// per round trip.
constexpr int kTags = 10000;

// Runs redis-benchmark with one connection and only RPUSH, then returns the requests per second
// parsed from its quiet output; 0 if it has not finished within 120 s or the RPUSH line is
// missing.
double RedisBenchmarkRate(int port, int requests, int pipeline, int size)
{
    qelotest::Process p({"redis-benchmark", "-p", std::to_string(port), "-t", "rpush", "-n",
                         std::to_string(requests), "-c", "1", "-P", std::to_string(pipeline), "-d",
                         std::to_string(size), "-q"});
    if (!p.wait(std::chrono::seconds(120)))
        return 0;
    std::string out = p.log();
    // "RPUSH: 123456.79 requests per second, p50=..." (carriage returns before it)
    size_t at = out.rfind("RPUSH: ");
    // rfind takes the last "RPUSH: ", the final figure after the progress updates, and the 7 skips
    // that prefix so strtod starts at the number.
    return at == std::string::npos ? 0 : strtod(out.c_str() + at + 7, nullptr);
}

} // namespace

int main(int argc, char** argv)
{
    IgnoreSigpipe();
    // atoi gives 0 for a non-numeric argument, so that case and any negative count fall back to a
    // single round.
    int rounds = argc > 1 ? atoi(argv[1]) : 10;
    if (rounds < 1)
        rounds = 1;

    // Log lines go to a FIFO nobody reads, as on a gateway without a viewer.
    std::string logName = "bench_tag_redis_" + std::to_string(getpid());
    m_pLog = new CLog;
    m_pLog->Init(logName.c_str());

    qelotest::RedisServer server;
    server.start();
    g_pHiredis = new CHiredis;
    if (!g_pHiredis->Connect("127.0.0.1", server.port())) {
        fprintf(stderr, "cannot connect to redis-server\n");
        return 1;
    }
    g_strDeviceIdName = "mbpoll_drv_7";

    std::vector<std::unique_ptr<Command>> tags;
    for (int i = 1; i <= kTags; ++i) {
        auto t = std::make_unique<Command>();
        std::string line = "1," + std::to_string(i) + ",Tag_" + std::to_string(i) +
                           ",10,3,16,0,0,0,0,0.1,fastest,0,100,1,ascend,60,0,0,0,0,x,x,x,0";
        if (!t->Init(line)) {
            fprintf(stderr, "tag line refused: %s\n", line.c_str());
            return 1;
        }
        tags.push_back(std::move(t));
    }

    size_t recordBytes = 0;
    double best = 0, total = 0;
    // Each round empties "thedata" first, so the LLEN check below counts only this round's 10,000
    // records.
    for (int r = 0; r < rounds; ++r) {
        server.Command({"DEL", "thedata"});
        auto t0 = std::chrono::steady_clock::now();
        // Everything from BeginBatch to EndDataQueueBatch is timed, including the flush, and any
        // result other than Stored ends the run.
        DataQueuePusher().BeginBatch();
        for (auto& t : tags) {
            std::stringstream v;
            // The raw value varies per round and per tag; for example, round 2 of tag 5 gets 2*7+5
            // = 19.
            t->ApplyScaling(static_cast<unsigned long long>(r * 7 + t->m_nTagId), v);
            if (!t->SendDataToUpstream(v.str()) || g_pHiredis == nullptr) {
                fprintf(stderr, "send failed\n");
                return 1;
            }
        }
        if (EndDataQueueBatch(nullptr) != ListPusher::Result::Stored) {
            fprintf(stderr, "flush failed\n");
            return 1;
        }
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double rate = kTags / secs;
        // The mean printed later is all records over all time, not the average of the round rates:
        // rounds of 0.5 s and 1.0 s give 20000/1.5 = 13333/s rather than 15000/s.
        total += secs;
        if (rate > best)
            best = rate;
        if (server.CommandInt({"LLEN", "thedata"}) != kTags) {
            fprintf(stderr, "records missing\n");
            return 1;
        }
    }
    // One record from the last round sets the value size redis-benchmark pushes (-d), so both
    // rates move records of the same length.
    auto sample = server.CommandString({"LINDEX", "thedata", "0"});
    recordBytes = sample ? sample->size() : 0;

    // kTags*rounds requests in pipelines of kTags match the record count and round-trip grouping
    // of the Command runs.
    double baseline = RedisBenchmarkRate(server.port(), kTags * rounds, kTags, static_cast<int>(recordBytes));

    printf("tags per flush           : %d (%d rounds, record ~%zu bytes)\n", kTags, rounds, recordBytes);
    printf("Command -> thedata       : %.0f records/s mean, %.0f best round\n", kTags * rounds / total, best);
    printf("redis-benchmark RPUSH -P %d -c 1 -d %zu: %.0f requests/s\n", kTags, recordBytes, baseline);

    delete g_pHiredis;
    g_pHiredis = nullptr;
    delete m_pLog;
    m_pLog = nullptr;
    // The log's FIFO is named after logName under /tmp and is removed here, as it is left behind.
    unlink(("/tmp/" + logName + ".fifo").c_str());
    return 0;
}
