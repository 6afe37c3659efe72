// provis-qelo's command line and queue modes as whole programs in the
// sandbox: real redis-servers on the fixed ports 19737 and 19739, and once
// the road of simulated records through link-qelo into the history logger.
#include "KeyMask.h"
#include "PostgresServer.h"
#include "Process.h"
#include "RedisServer.h"
#include "Sandbox.h"
#include "ZephSettingsMount.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

using json = nlohmann::json;
using namespace qelotest;

namespace {

// Every run of either tool prints this line first; the tests check it as a prefix of the output,
// and as the whole output for modes that do nothing else.
const std::string kVersion = "v-0-55-2021-10-13\n";

// The outcome of one finished tool run: its exit status (-999 when it did not end within the
// timeout) and the output its Process logged.
struct ToolRun {
    int status = -999;
    std::string out;
};

// Runs the program to completion with the sandbox home as HOME and SUDO_USER removed. A run that
// outlives the timeout is killed, and it reports -999 so that the status checks fail instead of
// the test hanging. The log is still returned after a kill, so partial output appears in failure
// messages.
ToolRun RunTool(const char* program, const std::vector<std::string>& args, std::chrono::milliseconds timeout = 60s)
{
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions o;
    o.setEnv["HOME"] = SandboxHome();
    o.unsetEnv.push_back("SUDO_USER");
    Process p(argv, o);
    std::optional<int> rc = p.wait(timeout);
    if (!rc)
        p.kill9();
    return {rc.value_or(-999), p.log()};
}

// Starts provis-qelo in the background for modes that loop until stopped or until their store
// fails; the caller waits on or kills the returned process. Unlike RunTool, it leaves SUDO_USER as
// inherited.
std::unique_ptr<Process> StartTool(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {PROVIS_QELO};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions o;
    o.setEnv["HOME"] = SandboxHome();
    return std::make_unique<Process>(argv, o);
}

// Splits on '\n' with getline, so a trailing newline adds no empty last element: "a\nb\n" gives
// two lines and "" gives none. That is what lets rand_0 count as zero key lines.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

// These cases start no store, so every mode listed here must finish without one.
class ProvisCommandLine : public ::testing::Test {
protected:
    void SetUp() override { QELO_REQUIRE_SANDBOX(); }
};

TEST_F(ProvisCommandLine, ModesWithoutStores)
{
    struct Case {
        std::vector<std::string> args;
        // rand_N prints N key lines after the version line. A bare "rand" prints one, a zero or
        // negative N prints none, and arguments after the mode are ignored.
        int keys;  // -1: output must be the version line only
    } cases[] = {
        {{}, -1},
        {{"xyz"}, -1},
        {{"checkdb"}, -1},  // the lite build has no database
        {{"rand"}, 1},
        {{"rand_5"}, 5},
        {{"rand_0"}, 0},
        {{"rand_-3"}, 0},
        {{"rand_3", "ignored"}, 3},
    };
    for (const char* program : {PROVIS_QELO, PROVLITE_QELO})
        for (const Case& c : cases) {
            // checkdb is run only against the lite build, the only one expected to print just the
            // version line for it.
            if (c.args == std::vector<std::string>{"checkdb"} && std::string(program) == PROVIS_QELO)
                continue;
            ToolRun r = RunTool(program, c.args);
            std::string what = std::string(program) + (c.args.empty() ? "" : " " + c.args[0]);
            EXPECT_EQ(0, r.status) << what;
            // An ASSERT inside the loop ends the whole test on the first run whose output does not
            // start with the version line, because the substr below assumes that prefix.
            ASSERT_EQ(0u, r.out.rfind(kVersion, 0)) << what << ": " << r.out;
            if (c.keys < 0) {
                EXPECT_EQ(kVersion, r.out) << what;
                continue;
            }
            // Everything after the version line must be one key per line that MaskKeys reduces to
            // "<KEY>"; for example, rand_5 must leave exactly five such lines.
            std::vector<std::string> lines = Lines(r.out.substr(kVersion.size()));
            EXPECT_EQ(static_cast<size_t>(c.keys), lines.size()) << what << ": " << r.out;
            for (const std::string& l : lines)
                EXPECT_EQ("<KEY>", MaskKeys(l)) << what;
        }
}

// Each test gets two fresh redis-servers: main holds the "thedata" queue that popq and sim use,
// and cmds holds the data12 list that pushq writes.
class QueueModesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QELO_REQUIRE_SANDBOX();
        main.start(19737);
        cmds.start(19739);
    }

    // LRANGE 0 -1 returns the whole list from head to tail, i.e. in push order.
    std::vector<std::string> List(RedisServer& r, const std::string& name)
    {
        return r.CommandArray({"LRANGE", name, "0", "-1"});
    }

    RedisServer main;
    RedisServer cmds;
};

TEST_F(QueueModesTest, PushRampUntilTheStoreRefuses)
{
    // The arguments are id 7 and a ramp from 0 to 1 in steps of 0.25, changing every 5 ms. The
    // values go 0, 0.25, 0.5, 0.75, 1 and then wrap back to 0, which is the order checked below.
    auto push = StartTool({"pushq_data12_7_0_1_0.25_5"});
    ASSERT_TRUE(WaitFor([&] { return cmds.CommandInt({"LLEN", "data12"}) >= 7; }, 15s)) << push->log();
    // The store starts refusing writes: the mode ends with its message.
    cmds.Command({"ACL", "SETUSER", "default", "-rpush"});
    std::optional<int> rc = push->wait(15s);
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(1, *rc);  // a failure, as in every other mode
    EXPECT_NE(std::string::npos, push->log().find("FATAL: Unable to push data to msgQ!\n")) << push->log();
    std::vector<std::string> got = List(cmds, "data12");
    // More than seven values may have been pushed before the ACL change took effect, so only the
    // first seven are compared.
    got.resize(7);
    std::vector<std::string> want;
    for (const char* v : {"0", "0.25", "0.5", "0.75", "1", "0", "0.25"})
        want.push_back(std::string("{\"tid\":\"7\",\"val\":\"") + v + "\"}");
    EXPECT_EQ(want, got);
    EXPECT_NE(std::string::npos, push->log().find("Pushed: " + want[1] + " to data12\n"));
}

TEST_F(QueueModesTest, PushWithoutListOrStore)
{
    ToolRun r = RunTool(PROVLITE_QELO, {"pushq"});
    // pushq without parameters prints only the usage line after the version and exits with 1.
    EXPECT_EQ(kVersion +
                  "Param Format: pushq_data12_<asset_detail_id>_<value_min>_<value_max>_<value_step>_"
                  "<value_change_interval_in_Millisecs>\n",
              r.out);
    EXPECT_EQ(1, r.status);
    cmds.stop();
    r = RunTool(PROVLITE_QELO, {"pushq_data12_1_0_1_1_0"});
    EXPECT_NE(std::string::npos, r.out.find("FATAL: Unable to connect to redis cmd db on 127.0.0.1!\n")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("Pushed"));
    EXPECT_EQ(1, r.status);
    // popq without its store fails the same way.
    main.stop();
    r = RunTool(PROVLITE_QELO, {"popq_10"});
    EXPECT_NE(std::string::npos, r.out.find("FATAL: Unable to connect to redis cmd db on 127.0.0.1!\n")) << r.out;
    EXPECT_EQ(1, r.status);
}

TEST_F(QueueModesTest, PopDrainsAndStopsWhenThePopFails)
{
    // With 25 records and popq_10, the batches are 10, 10 and 5, then "No data". The log lines
    // are: the version, the first batch (cut), the second batch, the last five in full, and "No
    // data".
    for (int i = 0; i < 25; ++i)
        main.CommandInt({"RPUSH", "thedata", "{\"tid\":\"" + std::to_string(i) + "\",\"tt\":\"1\"}"});
    auto pop = StartTool({"popq_10"});
    ASSERT_TRUE(WaitFor([&] { return pop->log().find("No data\n") != std::string::npos; }, 15s)) << pop->log();
    EXPECT_EQ(0, main.CommandInt({"LLEN", "thedata"}));
    // Once the queue is drained, refusing lpop turns the tool's next poll into a failed pop, which
    // ends the mode with status 1.
    main.Command({"ACL", "SETUSER", "default", "-lpop"});
    std::optional<int> rc = pop->wait(15s);
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(1, *rc);
    std::vector<std::string> lines = Lines(pop->log());
    ASSERT_GE(lines.size(), 5u) << pop->log();
    EXPECT_EQ("v-0-55-2021-10-13", lines[0]);
    // Ten elements make more than 200 characters: cut, with "..." after.
    EXPECT_EQ(203u, lines[1].size());
    EXPECT_EQ(0u, lines[1].rfind("[{\"tid\":\"0\",\"tt\":\"1\"},{\"tid\":\"1\""));
    EXPECT_EQ("...", lines[1].substr(200));
    EXPECT_EQ("[{\"tid\":\"20\",\"tt\":\"1\"},{\"tid\":\"21\",\"tt\":\"1\"},{\"tid\":\"22\",\"tt\":\"1\"},"
              "{\"tid\":\"23\",\"tt\":\"1\"},{\"tid\":\"24\",\"tt\":\"1\"}]",
              lines[3]);
    EXPECT_EQ("No data", lines[4]);
    EXPECT_NE(std::string::npos,
              pop->log().find("FATAL: Failed  LPopMessage(...) call in PopDataFromDataSource() function!"));
}

// Output into a pager that quits: the tool stops instead of emptying the
// queue into a closed pipe.
TEST_F(QueueModesTest, PopStopsWhenItsReaderIsGone)
{
    for (int i = 0; i < 100; ++i)
        main.CommandInt({"RPUSH", "thedata", "{\"tid\":\"" + std::to_string(i) + "\",\"tt\":\"1\"}"});
    // sh receives the tool's path as $0. head exits after two lines (the version line and one
    // record), and every later write from the tool then goes into a closed pipe.
    Process pipeline({"/bin/sh", "-c", "\"$0\" popq_1 | head -n 2 >/dev/null", PROVIS_QELO});
    std::optional<int> rc = pipeline.wait(15s);
    ASSERT_TRUE(rc.has_value()) << "the tool kept running after its reader quit";
    // Of the 100 records, only the few popped before the pipe closed may be gone; at least 97 must
    // remain.
    EXPECT_GE(main.CommandInt({"LLEN", "thedata"}), 97);
}

TEST_F(QueueModesTest, SimulatedRecordsByLoop)
{
    // With 10 tags, 25 records and start tag 100, there are 25/10 = 2 whole loops, so only 20
    // records are sent and the tags run 100 to 109. Record i has tid 100 + i%10 and val i/10.
    ToolRun r = RunTool(PROVLITE_QELO, {"sim_10_25_100"});
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("\nTag Count   = 10\nRecs per Loop = 10\nTotal Recs    = 25\n"
                                             "Start TagId   = 100\nEnd TagId     = 109\nRedis IP      = 127.0.0.1\n"
                                             "Loops         = 2\n\n"))
        << r.out;
    std::vector<std::string> recs = List(main, "thedata");
    ASSERT_EQ(20u, recs.size());
    // Holds the timestamp of each loop's first record; every other record of that loop must carry
    // the same one.
    std::string ts[2];
    for (size_t i = 0; i < recs.size(); ++i) {
        // Members in the framework's order, every value a string.
        nlohmann::ordered_json rec = nlohmann::ordered_json::parse(recs[i]);
        std::string keys;
        for (auto it = rec.begin(); it != rec.end(); ++it)
            keys += it.key() + (it->is_string() ? "," : "?,");
        EXPECT_EQ("tid,tt,tn,val,fmt,did,ts,", keys) << recs[i];
        EXPECT_EQ(std::to_string(100 + i % 10), rec.value("tid", ""));
        EXPECT_EQ(std::to_string(i / 10), rec.value("val", ""));
        EXPECT_EQ("1xyz3provlite_sim", rec.value("tt", "") + rec.value("tn", "") + rec.value("fmt", "") +
                                           rec.value("did", ""));
        std::string shape = rec.value("ts", "");
        // Every digit becomes '9', so the timestamp's layout is checked without depending on the
        // clock.
        for (char& c : shape)
            if (isdigit(static_cast<unsigned char>(c)))
                c = '9';
        EXPECT_EQ("9999/99/99 99:99:99.999", shape);
        if (i % 10 == 0)
            ts[i / 10] = rec.value("ts", "");
        EXPECT_EQ(ts[i / 10], rec.value("ts", ""));  // one time per loop
        EXPECT_EQ(rec.dump(), recs[i]);              // no blanks
    }
}

TEST_F(QueueModesTest, SimRefusesCountsItCannotUse)
{
    // Tag count 0 or non-numeric text is refused. A start of 4294967290 with 10 tags would end at
    // 4294967299, which passes 4294967295 and is refused, while 6 tags end exactly at 4294967295
    // and are accepted. 500000 tags are cut to 100000. Five records with 10 tags make 0 loops.
    struct Case {
        const char* arg;
        const char* says;
        int status;
    } cases[] = {
        {"sim_0_10", "Tag count must be at least 1\n", 1},
        {"sim_abc", "Tag count must be at least 1\n", 1},
        {"sim_10_20_4294967290", "would pass 4294967295\n", 1},
        {"sim_6_20_4294967290", "End TagId     = 4294967295\n", 0},
        {"sim_500000_10", "Tag Count   = 100000\n", 0},
        {"sim_10_5", "Loops         = 0\n", 0},
    };
    for (const Case& c : cases) {
        // Clearing the queue before each case leaves the final LLEN to show only what the last
        // case sent.
        main.Command({"DEL", "thedata"});
        ToolRun r = RunTool(PROVLITE_QELO, {c.arg});
        EXPECT_EQ(c.status, r.status) << c.arg << ": " << r.out;
        EXPECT_NE(std::string::npos, r.out.find(c.says)) << c.arg << ": " << r.out;
    }
    EXPECT_EQ(0, main.CommandInt({"LLEN", "thedata"}));  // the last case sent nothing
}

TEST_F(QueueModesTest, SimStopsWhenTheStoreGoesAway)
{
    // Refused writes: the first batch is not delivered, the mode stops.
    main.Command({"ACL", "SETUSER", "default", "-rpush"});
    // 100 tags and 100000 records make 1000 loops; the first push is already refused, so the
    // message counts all 1000 as not sent.
    ToolRun refused = RunTool(PROVLITE_QELO, {"sim_100_100000"});
    EXPECT_EQ(1, refused.status) << refused.out;
    EXPECT_NE(std::string::npos, refused.out.find("FATAL: Unable to push data to msgQ on 127.0.0.1! 1000 loops not sent"))
        << refused.out;
    main.Command({"ACL", "SETUSER", "default", "+rpush"});

    // The store dies in the middle of the run.
    auto sim = StartTool({"sim_100_100000000_1_127.0.0.1_50"});
    // Three loops of 100 records show that the run is under way before the server is killed
    // beneath it.
    ASSERT_TRUE(WaitFor([&] { return main.CommandInt({"LLEN", "thedata"}) >= 300; }, 15s)) << sim->log();
    main.kill9();
    std::optional<int> rc = sim->wait(20s);
    ASSERT_TRUE(rc.has_value()) << "sim kept running without its store";
    EXPECT_EQ(1, *rc);
    EXPECT_NE(std::string::npos, sim->log().find("FATAL: Unable to push data to msgQ on 127.0.0.1!")) << sim->log();
}

// The road of simulated records: sim into the main data store, link-qelo into
// the zeph data store, pgsink-qelo into the history table.
TEST_F(QueueModesTest, HistoryLoggerStoresSimulatedRecords)
{
    ZephSettingsMount mount;
    PostgresServer pg;
    pg.start();
    pg.createDatabase("zephdb");
    pg.loadSchemaFile(QELO_ZEPH_SCHEMA, "zephdb");
    json doc;
    // link-qelo and pgsink-qelo read this connection string from the mounted settings file, so it
    // must name this test's PostgreSQL port and the database loaded with the schema.
    doc["ConnectionStrings"]["PostgreConnection"] =
        "Host=localhost;Port=" + std::to_string(pg.port()) + ";Database=zephdb;Username=postgres;Password=x";
    mount.Write(doc.dump(2));
    RedisServer zeph;
    zeph.start(19741);
    // link-qelo moves records from the main store into the zeph store on its port, and pgsink-qelo
    // writes them into the history table; both run until the test ends.
    Process link({LINK_QELO, "127.0.0.1"});
    Process sink({PGSINK_QELO});

    // Five tags from 500 and ten records make two loops with values 0 and 1, which gives the ten
    // id:value pairs below.
    ToolRun r = RunTool(PROVIS_QELO, {"sim_5_10_500"});
    ASSERT_EQ(0, r.status) << r.out;
    const std::string sql =
        "SELECT string_agg(asset_detail_id||':'||value_double, ',' ORDER BY asset_detail_id, value_double) "
        "FROM history";
    // The records cross two relays, so the table is polled until the whole expected set is present
    // or 30 s have passed.
    EXPECT_TRUE(WaitFor([&] { return pg.queryValue(sql, "zephdb").value_or("") ==
                                     "500:0,500:1,501:0,501:1,502:0,502:1,503:0,503:1,504:0,504:1"; },
                        30s))
        << pg.queryValue(sql, "zephdb").value_or("<none>") << "\n" << sink.log();
}

}  // namespace
