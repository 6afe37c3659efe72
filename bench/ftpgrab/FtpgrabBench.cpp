// ftpgrab-qelo fetching one CSV file of N rows (default 100,000) by FTP from
// pyftpdlib and sending one record per row into "thedata": rows per second
// from start to the last record stored, printed beside two baselines of the
// same run: the FTP download of the same file alone (libcurl, as the driver
// does it) and a pipelined RPUSH of the same number of records of the same
// size (batches of the driver's flush size).
// Runs itself inside qelo-sandbox (fixed Redis port, private HOME).
// Usage: bench_ftpgrab [rows]

#include "FTPClient.h"
#include "FilesProt.h"
#include "FtpServer.h"
#include "Process.h"
#include "RedisServer.h"
#include "Sandbox.h"
#include "TempDir.h"

#include <hiredis/hiredis.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace qelotest;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRedisPort = 19737;

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

std::string CsvRows(int rows)
{
    std::string text = "time,value\n";
    for (int i = 0; i < rows; ++i)
        text += "2026/01/01 " + std::to_string(i) + "," + std::to_string(i % 1000) + ".25\n";
    return text;
}

double DownloadSeconds(const FtpServer& ftp, const std::string& local)
{
    auto t0 = Clock::now();
    CFTPClient client;
    client.SetTimeout(120);
    if (!client.InitSession("127.0.0.1", static_cast<unsigned>(ftp.port()), ftp.user(), ftp.password(),
                            CFTPClient::FTP, CFTPClient::NO_FLAGS) ||
        !client.DownloadFile(local, "bench.csv")) {
        fprintf(stderr, "download failed\n");
        exit(1);
    }
    client.CleanupSession();
    return Seconds(Clock::now() - t0);
}

double RpushSeconds(int rows)
{
    redisContext* c = redisConnect("127.0.0.1", kRedisPort);
    if (c == nullptr || c->err) {
        fprintf(stderr, "redis connect failed\n");
        exit(1);
    }
    auto t0 = Clock::now();
    int sent = 0;
    while (sent < rows) {
        int batch = std::min<int>(rows - sent, static_cast<int>(FilesProt::kMaxRecordsPerFlush));
        for (int i = 0; i < batch; ++i) {
            int n = sent + i;
            std::string record = "{\"tid\":\"1\",\"tt\":\"1\",\"tn\":\"value\",\"val\":\"" + std::to_string(n % 1000) +
                                 ".25\",\"fmt\":\"0\",\"drv\":\"bench\",\"dts\":\"2026/01/01 " + std::to_string(n) +
                                 "\",\"ts\":\"2026/01/01 00:00:00.000\"}";
            redisAppendCommand(c, "RPUSH %s %b", "baseline", record.data(), record.size());
        }
        for (int i = 0; i < batch; ++i) {
            void* reply = nullptr;
            if (redisGetReply(c, &reply) != REDIS_OK) {
                fprintf(stderr, "redis reply failed\n");
                exit(1);
            }
            freeReplyObject(reply);
        }
        sent += batch;
    }
    double s = Seconds(Clock::now() - t0);
    redisFree(c);
    return s;
}

} // namespace

int main(int argc, char** argv)
{
    RunInSandbox(argc, argv);
    int rows = argc > 1 ? atoi(argv[1]) : 100000;
    if (rows <= 0)
        rows = 100000;
    std::string home = SandboxHome();
    MakeDirs(home + "/gw-qelo/cfg/protcfg/templates");
    WriteFile(home + "/gw-qelo/cfg/protcfg/templates/dataformats.cfg", "3,1,16,0,0,0,0\n");
    RedisServer redis;
    redis.start(kRedisPort);
    FtpServer ftp;
    ftp.start();
    std::string csv = CsvRows(rows);
    ftp.root().write("bench.csv", csv);

    TempDir scratch;
    double download = DownloadSeconds(ftp, scratch.file("copy.csv"));
    double rpush = RpushSeconds(rows);

    std::string dir = home + "/gw-qelo/cfg/protcfg/final/";
    MakeDirs(dir);
    WriteFile(dir + "ftpgrab_drv_9.cfg", "files_client\nbench\n3600\n.\nftp\n" + ftp.user() + "\n" + ftp.password() +
                                              "\n127.0.0.1\n" + std::to_string(ftp.port()) + "\nbench.csv\n1\nt.csv\n");
    WriteFile(dir + "ftpgrab_drv_9.csv", "1,1,value,0,3,16,0,0,0,0,1,fastest,0,100,1,random,3600,0,0,2,1\n");
    auto t0 = Clock::now();
    Process driver({FTPGRAB_PROGRAM, dir + "ftpgrab_drv_9"});
    bool done = WaitFor([&] { return redis.CommandInt({"LLEN", "thedata"}) >= rows; }, 600s, 5ms);
    double grab = Seconds(Clock::now() - t0);
    driver.stop();
    if (!done) {
        fprintf(stderr, "ftpgrab-qelo did not send all rows: %lld of %d\n", redis.CommandInt({"LLEN", "thedata"}),
                rows);
        return 1;
    }
    printf("rows: %d (%zu bytes)\n", rows, csv.size());
    printf("%-44s %9.3f s %12.0f rows/s\n", "ftpgrab-qelo: start to last record stored", grab, rows / grab);
    printf("%-44s %9.3f s %12.0f rows/s\n", "baseline: FTP download alone", download, rows / download);
    printf("%-44s %9.3f s %12.0f rows/s\n", "baseline: pipelined RPUSH of the records", rpush, rows / rpush);
    return 0;
}
