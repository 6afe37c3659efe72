// ftpgrab-qelo fetching one CSV file of N rows (default 100,000) by FTP from
// pyftpdlib and sending one record per row into "thedata": rows per second
// from start to the last record stored, printed beside two baselines of the
// same run: the FTP download of the same file alone (libcurl, as the driver
// does it) and a pipelined RPUSH of the same number of records of the same
// size (batches of the driver's flush size).
// Then the memory of a scan: the peak resident set of ftpgrab-qelo polling a
// local CSV file of M megabytes (default 20) whose rows it has sent already,
// so each scan reads the whole file, beside the same driver on a two-row
// file, a process that reads the file into the whole-file CSV document, and
// the file's size; and the same driver on files of very long rows of
// one-character cells: one row of M megabytes (over the row limit, refused)
// and rows just under the row limit.
// Runs itself inside qelo-sandbox (fixed Redis port, private HOME).
// Usage: bench_ftpgrab [rows] [megabytes]

#include "CsvDocument.h"
#include "FTPClient.h"
#include "FilesProt.h"
#include "FilesTestUtil.h"
#include "FtpServer.h"
#include "OfflineRecordFile.h"
#include "ProcStats.h"
#include "Process.h"
#include "RedisServer.h"
#include "Sandbox.h"
#include "TempDir.h"

#include <hiredis/hiredis.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

using namespace qelotest;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRedisPort = 19737;

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

std::string BenchFile(int rows)
{
    return "time,value\n" + MakeCsvRows(0, rows, [](int i) {
                                 return std::vector<std::string>{"2026/01/01 " + std::to_string(i),
                                                                 std::to_string(i % 1000) + ".25"};
                             }).text;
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

std::string DataRow(int i)
{
    return "2026/01/01 00:00:00." + std::to_string(1000000 + i) + "," + std::to_string(i % 997) + ".125," +
           std::to_string(i) + ".5\n";
}

// A local port on `csv` (skipping a header line) with two tags, and their
// offline record lines.
std::string WriteLocalDriver(const std::string& name, const std::string& csv, const std::vector<std::string>& offline)
{
    std::string home = SandboxHome();
    std::string dir = home + "/gw-qelo/cfg/protcfg/final/";
    PortBlock b;
    b.name = "mem";
    b.poll = "1";
    b.path = csv;
    b.skip = "1";
    WriteFile(dir + name + ".cfg", BlockText(b));
    WriteFile(dir + name + ".csv", Lines({FilesTagLine(1, 1, "level", "2", "1"), FilesTagLine(1, 2, "flow", "3", "1")}));
    MakeDirs(home + "/gw-qelo/db/offlinedata");
    WriteFile(home + "/gw-qelo/db/offlinedata/" + name, Lines(offline));
    return dir + name;
}

// Tags whose last sent rows are the file's second-to-last row: every scan
// reads the file through and finds nothing new after the last row is sent once.
std::vector<std::string> SentUpTo(int rows)
{
    const int i = rows - 2;
    const std::string dts = "2026/01/01 00:00:00." + std::to_string(1000000 + i);
    return {OfflineRecordFile::FormatLine(1, "level", dts, std::to_string(i % 997) + ".125"),
            OfflineRecordFile::FormatLine(2, "flow", dts, std::to_string(i) + ".5")};
}

// A header, one usual row and rows of one-character cells of rowBytes
// bytes each, about `megabytes` in all.
std::string WideRowsFile(int megabytes, size_t rowBytes)
{
    std::string text = "time,level,flow\n" + DataRow(0);
    const size_t size = static_cast<size_t>(megabytes) * 1024 * 1024;
    text.reserve(size + rowBytes + 2);
    while (text.size() < size) {
        const size_t end = text.size() + rowBytes;
        while (text.size() + 2 <= end)
            text += "1,";
        text.resize(end - 1);
        text += "\n";
    }
    return text;
}

struct ScanFigures {
    long peakKb = 0;
    double firstScanSecs = 0;  // start to the records of the last row
};

// Peak resident set of the driver after it has scanned the file several times.
ScanFigures DriverScan(RedisServer& redis, const std::string& base)
{
    redis.Command({"DEL", "thedata"});
    ScanFigures f;
    auto t0 = Clock::now();
    Process driver({FTPGRAB_PROGRAM, base});
    if (!WaitFor([&] { return redis.CommandInt({"LLEN", "thedata"}) >= 2; }, 120s, 2ms)) {
        fprintf(stderr, "ftpgrab-qelo did not scan the file\n%s\n", driver.log().c_str());
        exit(1);
    }
    f.firstScanSecs = Seconds(Clock::now() - t0);
    // A few more polls of the whole file.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    f.peakKb = PeakRssKb(driver.pid());
    driver.stop();
    return f;
}

// This program run as "--read-document <path>": reads the file into the
// whole-file CSV document and prints its own peak resident set in kB.
int ReadDocument(const char* path)
{
    csv::Document doc(path, csv::LabelParams(-1, -1), csv::SeparatorParams(',', false, false, false, true));
    printf("%zu rows %ld\n", doc.GetRowCount(), PeakRssKb(getpid()));
    return 0;
}

long DocumentPeakKb(const std::string& csv)
{
    Process reader({"/proc/self/exe", "--read-document", csv});
    reader.wait(120s);
    std::string out = reader.log();
    size_t sp = out.rfind(' ');
    return sp == std::string::npos ? 0 : atol(out.c_str() + sp + 1);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "--read-document")
        return ReadDocument(argv[2]);
    RunInSandbox(argc, argv);
    int rows = argc > 1 ? atoi(argv[1]) : 100000;
    if (rows <= 0)
        rows = 100000;
    int megabytes = argc > 2 ? atoi(argv[2]) : 20;
    if (megabytes <= 0)
        megabytes = 20;
    std::string home = SandboxHome();
    MakeDirs(home + "/gw-qelo/cfg/protcfg/templates");
    WriteFile(home + "/gw-qelo/cfg/protcfg/templates/dataformats.cfg", "3,1,16,0,0,0,0\n");
    RedisServer redis;
    redis.start(kRedisPort);
    FtpServer ftp;
    ftp.start();
    std::string csv = BenchFile(rows);
    ftp.root().write("bench.csv", csv);

    TempDir scratch;
    double download = DownloadSeconds(ftp, scratch.file("copy.csv"));
    double rpush = RpushSeconds(rows);

    std::string dir = home + "/gw-qelo/cfg/protcfg/final/";
    MakeDirs(dir);
    PortBlock b;
    b.name = "bench";
    b.poll = "3600";
    b.protocol = "ftp";
    b.user = ftp.user();
    b.password = ftp.password();
    b.port = std::to_string(ftp.port());
    b.path = "bench.csv";
    b.skip = "1";
    WriteFile(dir + "ftpgrab_drv_9.cfg", BlockText(b));
    WriteFile(dir + "ftpgrab_drv_9.csv", Lines({FilesTagLine(1, 1, "value", "2", "1")}));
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
    fflush(stdout);

    // Memory of a scan.
    std::string big;
    int bigRows = 0;
    std::string bigHeader = "time,level,flow\n";
    big = bigHeader;
    while (big.size() < static_cast<size_t>(megabytes) * 1024 * 1024)
        big += DataRow(bigRows++);
    std::string bigPath = scratch.write("big.csv", big);
    std::string tinyPath = scratch.write("tiny.csv", bigHeader + DataRow(0) + DataRow(1));
    size_t bigSize = big.size();
    big = std::string();
    ScanFigures scan = DriverScan(redis, WriteLocalDriver("ftpgrab_drv_8", bigPath, SentUpTo(bigRows)));
    ScanFigures floor = DriverScan(redis, WriteLocalDriver("ftpgrab_drv_7", tinyPath, SentUpTo(2)));
    // Very long rows: one row of the whole size, and rows just under the
    // row limit (1 MiB).
    const std::string onePath = scratch.write("one-row.csv", WideRowsFile(megabytes, megabytes * 1024 * 1024));
    ScanFigures oneRow = DriverScan(redis, WriteLocalDriver("ftpgrab_drv_6", onePath, {}));
    unlink(onePath.c_str());
    const std::string widePath = scratch.write("wide-rows.csv", WideRowsFile(megabytes, 1024 * 1024 - 64));
    ScanFigures wideRows = DriverScan(redis, WriteLocalDriver("ftpgrab_drv_5", widePath, {}));
    auto d0 = Clock::now();
    long documentKb = DocumentPeakKb(bigPath);
    double documentSecs = Seconds(Clock::now() - d0);
    printf("\nscan memory: %d rows, %.1f MB file (peak resident set)\n", bigRows, bigSize / 1048576.0);
    printf("%-56s %9.1f MB\n", "ftpgrab-qelo polling the file", scan.peakKb / 1024.0);
    printf("%-56s %9.1f MB\n", "baseline: ftpgrab-qelo polling a two-row file", floor.peakKb / 1024.0);
    printf("%-56s %9.1f MB\n", "baseline: the file read into the whole-file CSV document", documentKb / 1024.0);
    printf("%-56s %9.1f MB\n", "baseline: the file's size", bigSize / 1048576.0);
    printf("%-56s %9.1f MB\n", "ftpgrab-qelo polling one row of one-char cells", oneRow.peakKb / 1024.0);
    printf("%-56s %9.1f MB\n", "ftpgrab-qelo polling 1 MiB rows of one-char cells", wideRows.peakKb / 1024.0);
    printf("%-56s %9.3f s\n", "ftpgrab-qelo: start to the end of the first scan", scan.firstScanSecs);
    printf("%-56s %9.3f s\n", "baseline: the same on the two-row file", floor.firstScanSecs);
    printf("%-56s %9.3f s\n", "baseline: a process reading the file into the document", documentSecs);
    return 0;
}
