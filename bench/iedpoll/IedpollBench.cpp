// iedpoll-qelo subscribed to the unbuffered reports of a 50-member dataset
// whose members all change every 10 ms (ied_test_server), into redis-server
// on the driver's fixed port: records/s, CPU seconds per 10,000 records and
// peak RSS of the driver, printed beside a bare libiec61850 client that
// enables the same report control block and prints every member it
// receives, on the same server in the same run.
// Runs itself inside qelo-sandbox (fixed Redis port, private HOME).
// Usage: bench_iedpoll [seconds]

#include "ProcStats.h"
#include "Process.h"
#include "RedisServer.h"
#include "Sandbox.h"
#include "TempDir.h"

#include <libiec61850/iec61850_client.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

using namespace qelotest;

namespace {

// Both constants go to ied_test_server as arguments and also bound the loop in OnReport and the
// printed ceiling: 50 members every 10 ms gives at most 5,000 values per second.
constexpr int kMembers = 50;
constexpr int kPeriodMs = 10;
const char* kRcb = "TESTLD0/LLN0.RP.urcbBench";

// Incremented inside the report handler and read by BareClient on the main thread, hence atomic.
std::atomic<long> g_values{0};

// Counts each dataset member the report carries; the value is formatted into buf only to do a
// client's usual work, and the text is discarded.
void OnReport(void*, ClientReport report)
{
    MmsValue* values = ClientReport_getDataSetValues(report);
    char buf[500];
    for (int i = 0; i < kMembers; ++i) {
        // Members flagged as not included are skipped, so a report carrying only changed members
        // counts only those.
        if (ClientReport_getReasonForInclusion(report, i) == IEC61850_REASON_NOT_INCLUDED)
            continue;
        MmsValue* v = MmsValue_getElement(values, i);
        if (v == nullptr)
            continue;
        MmsValue_printToBuffer(v, buf, sizeof(buf));
        ++g_values;
    }
}

// Sums user and system time of the whole process, library threads included; for example, 1.25 s
// user plus 0.5 s system gives 1.75.
double ProcessCpuSeconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Member values per second received by a bare client, and its CPU seconds
// per 10,000 of them.
bool BareClient(int port, double seconds, double& rate, double& cpuPer10k)
{
    IedClientError e;
    IedConnection con = IedConnection_create();
    IedConnection_connect(con, &e, "127.0.0.1", port);
    if (e != IED_ERROR_OK)
        return false;
    // Reads the block's current values so that only the three elements set below are written back.
    ClientReportControlBlock rcb = IedConnection_getRCBValues(con, &e, kRcb, nullptr);
    if (e != IED_ERROR_OK) {
        IedConnection_destroy(con);
        return false;
    }
    ClientReportControlBlock_setResv(rcb, true);
    ClientReportControlBlock_setTrgOps(rcb, TRG_OPT_DATA_CHANGED | TRG_OPT_QUALITY_CHANGED | TRG_OPT_GI);
    ClientReportControlBlock_setRptEna(rcb, true);
    // The handler is installed before the write that enables reporting, so reports that arrive
    // right after enabling are counted.
    IedConnection_installReportHandler(con, kRcb, ClientReportControlBlock_getRptId(rcb), OnReport, nullptr);
    IedConnection_setRCBValues(con, &e, rcb, RCB_ELEMENT_RESV | RCB_ELEMENT_TRG_OPS | RCB_ELEMENT_RPT_ENA, true);
    // The block object is freed before e is checked; e still holds the result of setRCBValues.
    ClientReportControlBlock_destroy(rcb);
    if (e != IED_ERROR_OK) {
        IedConnection_destroy(con);
        return false;
    }
    // A short settling time keeps the first reports after enabling out of the measured window.
    std::this_thread::sleep_for(500ms);
    long before = g_values.load();
    double cpuBefore = ProcessCpuSeconds();
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // Elapsed time is measured rather than taken from seconds, because the sleep can overrun.
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long n = g_values.load() - before;
    double cpu = ProcessCpuSeconds() - cpuBefore;
    IedConnection_destroy(con);
    rate = static_cast<double>(n) / elapsed;
    // For example, 0.2 CPU s over 25,000 values gives 0.08; a window with no values yields 0
    // instead of dividing by zero.
    cpuPer10k = n > 0 ? cpu * 10000.0 / static_cast<double>(n) : 0.0;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    RunInSandbox(argc, argv);
    // A missing, non-positive or unparsable argument (atof gives 0) falls back to 5 seconds.
    double seconds = argc > 1 ? atof(argv[1]) : 5;
    if (seconds <= 0)
        seconds = 5;

    const std::string home = SandboxHome();
    MakeDirs(home + "/gw-qelo/cfg/protcfg/templates");
    MakeDirs(home + "/gw-qelo/cfg/protcfg/final");
    WriteFile(home + "/gw-qelo/cfg/protcfg/templates/dataformats.cfg", "3,1,16,0,0,0,0\n");

    RedisServer redis;
    redis.start(19737);

    const int port = FreePort();
    Process server({IED_TEST_SERVER, std::to_string(port), std::to_string(kPeriodMs), std::to_string(kMembers)});
    // Polls the server's log for up to 10 s until it prints ready; otherwise the run ends.
    if (!WaitFor([&] { return server.log().find("ready") != std::string::npos; }, 10s)) {
        fprintf(stderr, "ied_test_server did not start: %s\n", server.log().c_str());
        return 1;
    }

    const std::string base = home + "/gw-qelo/cfg/protcfg/final/iedpoll_drv_1";
    WriteFile(base + ".cfg", "iec61850_client\n1\n127_0_0_1_" + std::to_string(port) + "\nb.csv\n");
    std::string tags;
    // One tag line per member, with ids 1001 to 1050, each naming that member's mag.f, t and q
    // attributes.
    for (int i = 1; i <= kMembers; ++i) {
        std::string obj = "TESTLD0/GGIO2.AnIn" + std::to_string(i);
        tags += "1," + std::to_string(1000 + i) + ",AnIn" + std::to_string(i) +
                ",0,3,16,0,0,0,0,1,fastest,0,0,0,,1,3,0,,," + obj + ".mag.f," + obj + ".t," + obj + ".q\n";
    }
    WriteFile(base + ".csv", tags);

    Process driver({IEDPOLL_PROGRAM, base});
    // Wait for the first records, then measure a steady window.
    WaitFor([&] { return redis.CommandInt({"LLEN", "thedata"}) > kMembers; }, 20s);
    // The extra wait past the first records starts the window in steady state rather than during
    // start-up.
    std::this_thread::sleep_for(500ms);
    double cpuBefore = CpuSeconds(driver.pid());
    // Records are counted as growth of the list length, so anything pushed before the window is
    // excluded.
    long recordsBefore = redis.CommandInt({"LLEN", "thedata"});
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long records = redis.CommandInt({"LLEN", "thedata"}) - recordsBefore;
    double cpu = CpuSeconds(driver.pid()) - cpuBefore;
    // Read before stopping, while the driver's process still exists.
    long rss = PeakRssKb(driver.pid());
    // SIGTERM: the driver disables reporting and leaves the block free.
    driver.stop(10s);

    double bareRate = 0, bareCpu = 0;
    // Runs only after the driver has stopped, so the two clients never compete for the same block
    // or the server's reports.
    bool bare = BareClient(port, seconds, bareRate, bareCpu);
    server.stop(5s);

    printf("iedpoll-qelo, URCB reports of a %d-member dataset changing every %d ms, %.1f s:\n", kMembers,
           kPeriodMs, elapsed);
    printf("  records/s                %10.1f\n", static_cast<double>(records) / elapsed);
    printf("  CPU s per 10,000 records %10.3f\n", records > 0 ? cpu * 10000.0 / static_cast<double>(records) : 0.0);
    printf("  peak RSS                 %10ld kB\n", rss);
    printf("bare libiec61850 client, same block, printing each member value:\n");
    if (bare) {
        printf("  member values/s          %10.1f\n", bareRate);
        printf("  CPU s per 10,000 values  %10.3f\n", bareCpu);
    } else {
        printf("  could not enable the report control block\n");
    }
    // The ceiling is kMembers * 1000 / kPeriodMs, which is 5,000 with the defaults, so both rates
    // can be compared against it.
    printf("(the server changes %d values every %d ms: at most %.0f per second)\n", kMembers, kPeriodMs,
           kMembers * 1000.0 / kPeriodMs);
    return 0;
}
