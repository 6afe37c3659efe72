// ftpgrab-qelo in the one-machine system: the supervisor regenerates its
// per-driver files from a files_client line and starts it; its records go
// through link-qelo to pgsink-qelo and into PostgreSQL's history, each row
// once, also across a kill -9 of the driver (which the supervisor restarts)
// and with a row written twice in a row.
#include "FilesTestUtil.h"
#include "OneMachineSystem.h"
#include "RedisMonitor.h"
#include "Sandbox.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

using namespace qelotest;

namespace {

// Rows "2026/01/01 10:<i>,<i>.25,<100+i>".
std::string Rows(int from, int to)
{
    return MakeCsvRows(from, to, [](int i) {
               return std::vector<std::string>{"2026/01/01 10:" + std::to_string(i), std::to_string(i) + ".25",
                                               std::to_string(100 + i)};
           })
        .text;
}

// A tag line of the editable tag file: the 24 columns without the port prefix.
std::string EditableTagLine(unsigned tid, const std::string& name, const std::string& dataCol)
{
    std::string line = FilesTagLine(1, tid, name, dataCol, "1");
    return line.substr(line.find(',') + 1);
}

} // namespace

TEST(FtpgrabSystem, FileRowsReachHistoryOnce)
{
    QELO_REQUIRE_SANDBOX();
    OneMachineSystem sys;
    std::string data = sys.Home() + "/plant data.csv";
    WriteFile(data, "time,level,flow\n");
    sys.WriteEditable("config_template.cfg",
                      "files_client^7^1^.^local^u^p^localhost^21^" + data + "^1^files-tags.csv\n");
    sys.WriteEditable("files-tags.csv", EditableTagLine(3001, "Level", "2") + "\n" +
                                            EditableTagLine(3002, "Flow", "3") + "\n");
    sys.Start();
    for (const char* p : {"ftpgrab-qelo", "link-qelo", "pgsink-qelo"})
        ASSERT_GT(sys.WaitProgram(p, 30s), 0) << p << " was not started\n" << sys.SupervisorLog().substr(0, 20000);
    ASSERT_GT(sys.WaitRedis(19737, 20s), 0);
    RedisMonitor monitor(19737, "thedata");

    // Row 4 twice: the same row, which goes once.
    const std::string head = "time,level,flow\n" + Rows(0, 5) + Rows(4, 5);
    WriteFile(data, head + Rows(5, 10));
    auto historyCount = [&] { return sys.Count("SELECT count(*) FROM history WHERE asset_detail_id IN (3001,3002)"); };
    ASSERT_TRUE(WaitFor([&] { return historyCount() >= 20; }, 60s, 200ms)) << sys.SupervisorLog().substr(0, 20000);

    // kill -9 of the driver: the supervisor starts it again, and it resumes
    // after the last row it sent.
    pid_t old = sys.ProgramPid("ftpgrab-qelo");
    ASSERT_GT(old, 0);
    ASSERT_EQ(::kill(old, SIGKILL), 0);
    WriteFile(data, head + Rows(5, 15));
    ASSERT_GT(sys.WaitProgram("ftpgrab-qelo", 60s, old), 0);
    ASSERT_TRUE(WaitFor([&] { return historyCount() >= 30; }, 60s, 200ms));
    std::this_thread::sleep_for(4s);

    // Each row once, in file order, for each tag.
    EXPECT_EQ(historyCount(), 30);
    EXPECT_EQ(sys.Value("SELECT string_agg(value_double::text, ',' ORDER BY id) FROM history "
                        "WHERE asset_detail_id = 3001"),
              "0.25,1.25,2.25,3.25,4.25,5.25,6.25,7.25,8.25,9.25,10.25,11.25,12.25,13.25,14.25");
    EXPECT_EQ(sys.Value("SELECT string_agg(value_double::text, ',' ORDER BY id) FROM history "
                        "WHERE asset_detail_id = 3002"),
              "100,101,102,103,104,105,106,107,108,109,110,111,112,113,114");
    Accounting a = Account(monitor.Pushed(), sys.History("asset_detail_id IN (3001,3002)"));
    EXPECT_EQ(a.produced, 30u) << a.Describe();
    EXPECT_TRUE(a.lost.empty()) << a.Describe();
    EXPECT_EQ(a.duplicates, 0u) << a.Describe();
    EXPECT_EQ(a.unknown, 0u) << a.Describe();
    sys.Stop();
    // Programs built with the sanitizers report to the supervisor's output.
    EXPECT_EQ(SanitizerReport(sys.SupervisorLog()), "");
}
