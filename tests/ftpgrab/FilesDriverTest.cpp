// Rounds of the files client's main loop over local CSV files, against a
// real redis-server: rows become records once, only after Redis stored
// them, and the offline record file carries the last row across restarts.
#include "CHiredis.h"
#include "CutLink.h"
#include "DataQueue.h"
#include "DriverGlobals.h"
#include "FilesDriver.h"
#include "FilesProt.h"
#include "FilesTag.h"
#include "FilesTestUtil.h"
#include "ListDifference.h"
#include "TagLines.h"
#include "RedisServer.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

using namespace qelotest;

namespace {

// Rows "<prefix><i><pad>,<i>,<i*10>".
CsvRows Rows(int from, int to, const std::string& pad = "", const std::string& prefix = "t")
{
    return MakeCsvRows(from, to, [&](int i) {
        return std::vector<std::string>{prefix + std::to_string(i) + pad, std::to_string(i), std::to_string(i * 10)};
    });
}

class FilesDriverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        redis_.start();
        g_strHomeDir = home_.path();
    }
    void TearDown() override
    {
        driver_.reset();
        delete g_pHiredis;
        g_pHiredis = nullptr;
        ResetDataQueue();
    }

    // A local port on data.csv (poll interval 0: a scan every round).
    void Configure(const std::string& skip = "0", const std::vector<std::string>& extraTags = {},
                   const std::string& poll = "0")
    {
        PortBlock b;
        b.path = home_.file("data.csv");
        b.skip = skip;
        b.poll = poll;
        home_.write("ftpgrab_drv_1.cfg", BlockText(b));
        std::vector<std::string> tags = {FilesTagLine(1, 101, "level", "2", "1"), FilesTagLine(1, 102, "flow", "3", "1")};
        tags.insert(tags.end(), extraTags.begin(), extraTags.end());
        home_.write("ftpgrab_drv_1.csv", Lines(tags));
    }
    // A new driver process, as after a restart.
    // redisPort 0: the test's server itself.
    void Start(int redisPort = 0)
    {
        driver_.reset();
        delete g_pHiredis;
        g_pHiredis = nullptr;
        ResetDataQueue();
        driver_ = std::make_unique<FilesDriver>(redisPort != 0 ? redisPort : redis_.port());
        driver_->Init("ftpgrab-qelo", home_.file("ftpgrab_drv_1").c_str());
        ASSERT_EQ(driver_->Ports().size(), 1u);
    }
    void Data(const std::string& text) { home_.write("data.csv", text); }
    // "tid dts val" of tags 101 (column 2) and 102 (column 3) for rows
    // "<dts>,<a>,<b>", in file order.
    static std::vector<std::string> Want(const std::vector<std::vector<std::string>>& rows)
    {
        std::vector<std::string> out;
        for (const auto& r : rows) {
            out.push_back("101 " + r[0] + " " + r[1]);
            out.push_back("102 " + r[0] + " " + r[2]);
        }
        return out;
    }
    void Rounds(int n)
    {
        for (int i = 0; i < n; ++i)
            driver_->RunRound();
    }
    // "tid dts val" of every record so far, in order.
    std::vector<std::string> Records()
    {
        std::vector<std::string> out;
        for (const std::string& r : redis_.CommandArray({"LRANGE", "thedata", "0", "-1"}))
            out.push_back(Member(r, "tid") + " " + Member(r, "dts") + " " + Member(r, "val"));
        return out;
    }
    std::string Offline() const
    {
        std::string p = home_.file("gw-qelo/db/offlinedata/ftpgrab_drv_1");
        return PathExists(p) ? ReadFile(p) : "";
    }

    RedisServer redis_;
    TempDir home_;
    std::unique_ptr<FilesDriver> driver_;
};

} // namespace

TEST_F(FilesDriverTest, RowsAfterTheLastSentBecomeRecordsOnceAcrossRestarts)
{
    Configure("1");
    const std::string head = "time,level,flow\n2024/01/01 00:00:01,1,10\n2024/01/01 00:00:02,2,x\n"
                             "2024/01/01 00:00:03,3,30\n";
    Data(head);
    Start();
    EXPECT_TRUE(PathExists(home_.file("gw-qelo/tmp")));
    driver_->RunRound();
    EXPECT_EQ(Records(), (std::vector<std::string>{"101 2024/01/01 00:00:01 1", "102 2024/01/01 00:00:01 10",
                                                   "101 2024/01/01 00:00:02 2", "101 2024/01/01 00:00:03 3",
                                                   "102 2024/01/01 00:00:03 30"}));
    std::string first = redis_.CommandString({"LINDEX", "thedata", "0"}).value_or("");
    EXPECT_EQ(Member(first, "drv"), "port1");
    EXPECT_EQ(Member(first, "tn"), "level");
    EXPECT_EQ(Member(first, "tt"), "1");
    EXPECT_EQ(Member(first, "fmt"), "0");
    EXPECT_NE(Member(first, "ts"), "<none>");
    // The plain line format: a blank inside a date-time is written as it is.
    EXPECT_EQ(Offline(), "101,level,2024/01/01 00:00:03,3\n102,flow,2024/01/01 00:00:03,30\n");

    driver_->RunRound();
    EXPECT_EQ(Records().size(), 5u);
    Data(head + "2024/01/01 00:00:04,4,40\n2024/01/01 00:00:05,5,50\n");
    driver_->RunRound();
    EXPECT_EQ(Records().size(), 9u);
    EXPECT_EQ(Records().back(), "102 2024/01/01 00:00:05 50");

    Start();
    driver_->RunRound();
    EXPECT_EQ(Records().size(), 9u);
    Data(head + "2024/01/01 00:00:04,4,40\n2024/01/01 00:00:05,5,50\n2024/01/01 00:00:06,6,60\n");
    driver_->RunRound();
    EXPECT_EQ(Records().size(), 11u);
    EXPECT_EQ(Records().back(), "102 2024/01/01 00:00:06 60");
}

TEST_F(FilesDriverTest, RefusedPushesAreSentAgainNotLost)
{
    Configure();
    Data("t1,1,10\nt2,2,20\n");
    // Redis refuses RPUSH for a while: the flush fails, nothing counts as sent.
    redis_.Command({"ACL", "SETUSER", "default", "-rpush"});
    Start();
    driver_->RunRound();
    EXPECT_TRUE(Records().empty());
    EXPECT_EQ(Offline(), "");
    EXPECT_EQ(g_pHiredis, nullptr);
    redis_.Command({"ACL", "SETUSER", "default", "+rpush"});
    driver_->RunRound();
    EXPECT_EQ(Records(), (std::vector<std::string>{"101 t1 1", "102 t1 10", "101 t2 2", "102 t2 20"}));
    driver_->RunRound();
    EXPECT_EQ(Records().size(), 4u);

    // Redis killed and restarted with its data: the rows of the lost round go again.
    redis_.kill9();
    Data("t1,1,10\nt2,2,20\nt3,3,30\n");
    driver_->RunRound();
    redis_.restart();
    redis_.Command({"DEL", "thedata"});
    for (int i = 0; i < 3; ++i)
        driver_->RunRound();
    EXPECT_EQ(Records(), (std::vector<std::string>{"101 t3 3", "102 t3 30"}));
}

TEST_F(FilesDriverTest, LongBacklogGoesInBatches)
{
    Configure();
    std::string text;
    const int rows = 12000;
    for (int i = 0; i < rows; ++i)
        text += "t" + std::to_string(i) + "," + std::to_string(i) + ",\n";
    Data(text);
    Start();
    EXPECT_TRUE(driver_->RunRound());
    long long afterFirst = redis_.CommandInt({"LLEN", "thedata"});
    EXPECT_LE(afterFirst, static_cast<long long>(FilesProt::kMaxRecordsPerFlush));
    EXPECT_GT(afterFirst, 0);
    int rounds = 1;
    while (driver_->RunRound() && rounds < 100)
        ++rounds;
    std::vector<std::string> records = Records();
    ASSERT_EQ(records.size(), static_cast<size_t>(rows));
    for (int i = 0; i < rows; ++i)
        ASSERT_EQ(records[static_cast<size_t>(i)], "101 t" + std::to_string(i) + " " + std::to_string(i));
    // One offline line per tag and flushed batch, not one per row.
    EXPECT_EQ(Offline(), "101,level,t4999,4999\n101,level,t9999,9999\n101,level,t11999,11999\n");
}

TEST_F(FilesDriverTest, RotatedFilesAndPartialRowsDoNotSilenceATag)
{
    Configure();
    Data("t1,1,10\nt2,2,20\n");
    Start();
    driver_->RunRound();
    ASSERT_EQ(Records().size(), 4u);
    // The file is replaced by one without the remembered row: after a second
    // look (the first could catch a file being rewritten) its rows are new.
    Data("u1,5,50\n");
    driver_->RunRound();
    EXPECT_EQ(Records().size(), 4u);
    driver_->RunRound();
    driver_->RunRound();
    EXPECT_EQ(Records().size(), 6u);
    EXPECT_EQ(Records().back(), "102 u1 50");

    // A last row still being written waits for its line feed (or for a
    // second look that finds it unchanged).
    Data("u1,5,50\nu2,6");
    driver_->RunRound();
    EXPECT_EQ(Records().size(), 6u);
    Data("u1,5,50\nu2,65,66\nu3,7,");
    driver_->RunRound();
    EXPECT_EQ(Records().size(), 8u);
    EXPECT_EQ(Records().back(), "102 u2 66");
    driver_->RunRound();
    EXPECT_EQ(Records().size(), 9u);
    EXPECT_EQ(Records().back(), "101 u3 7");
    driver_->RunRound();
    EXPECT_EQ(Records().size(), 9u);
}

TEST_F(FilesDriverTest, NonNumbersAndEdgeBlanks)
{
    Configure();
    Data(" t1 ,-,.\nt2,%,\"\"\n t3 ,3, 30 \n");
    Start();
    driver_->RunRound();
    EXPECT_EQ(Records(), (std::vector<std::string>{"101  t3  3", "102  t3  30"}));
    // The date-time text with its blanks is remembered exactly across a restart.
    Start();
    driver_->RunRound();
    EXPECT_EQ(Records().size(), 2u);
}

TEST_F(FilesDriverTest, TagsProgressIndependently)
{
    Configure();
    const std::string rows = "2024/01/01 00:00:01,1,10\n2024/01/01 00:00:02,2,20\n";
    Data(rows);
    home_.mkdir("gw-qelo/db/offlinedata");
    // Tag 102's remembered row is in the file, tag 101's is not; the lines
    // are in the plain format, blanks inside the date-times.
    home_.write("gw-qelo/db/offlinedata/ftpgrab_drv_1",
                "101,level,2024/01/01 00:00:09,9\n102,flow,2024/01/01 00:00:01,10\n");
    Start();
    driver_->RunRound();
    EXPECT_EQ(Records(), (std::vector<std::string>{"102 2024/01/01 00:00:02 20"}));
    driver_->RunRound();
    driver_->RunRound();
    EXPECT_EQ(Records(), (std::vector<std::string>{"102 2024/01/01 00:00:02 20", "101 2024/01/01 00:00:01 1",
                                                   "101 2024/01/01 00:00:02 2"}));
    // An empty file (caught while being rewritten) forgets nothing.
    Data("");
    for (int i = 0; i < 3; ++i)
        driver_->RunRound();
    Data(rows);
    driver_->RunRound();
    EXPECT_EQ(Records().size(), 3u);
}

TEST_F(FilesDriverTest, PollIntervalSkipRowsAndShortRows)
{
    // Long enough that the immediate second round is never due, even on a loaded machine.
    Configure("3", {}, "5");
    Data("h1\nh2\n");
    Start();
    // Fewer rows than the skip rows: nothing, and no failure.
    driver_->RunRound();
    EXPECT_TRUE(Records().empty());
    Data("h1\nh2\nh3\nt1,1,10\n");
    // Not due before the poll interval has passed since the first scan.
    driver_->RunRound();
    EXPECT_TRUE(Records().empty());
    EXPECT_TRUE(WaitFor([&] {
        driver_->RunRound();
        return Records().size() == 2;
    }, 30s, 200ms));

    // A short row is skipped where it lacks cells; the rows after it go.
    Data("h1\nh2\nh3\nt1,1,10\nt2,2\n\nshort\nt3,3,30\n");
    EXPECT_TRUE(WaitFor([&] {
        driver_->RunRound();
        return Records().size() == 5;
    }, 30s, 200ms));
    EXPECT_EQ(Records(), (std::vector<std::string>{"101 t1 1", "102 t1 10", "101 t2 2", "101 t3 3", "102 t3 30"}));
    // A later due scan of the same file sends nothing again.
    std::this_thread::sleep_for(5500ms);
    driver_->RunRound();
    EXPECT_EQ(Records().size(), 5u);
}

TEST_F(FilesDriverTest, RowEqualToTheLastOfferedIsNeverSentAgain)
{
    Configure();
    Data("t1,1,10\nt2,2,20\nt2,2,20\n");
    Start();
    Rounds(6);
    EXPECT_EQ(Records(), Want({{"t1", "1", "10"}, {"t2", "2", "20"}}));
    EXPECT_EQ(Offline(), "101,level,t2,2\n102,flow,t2,20\n");
    // Rows added below, equal rows among them: an equal value under a new
    // date-time is a new row.
    Data("t1,1,10\nt2,2,20\nt2,2,20\nt3,2,20\nt3,2,20\nt4,4,40\n");
    Rounds(4);
    EXPECT_EQ(Records(), Want({{"t1", "1", "10"}, {"t2", "2", "20"}, {"t3", "2", "20"}, {"t4", "4", "40"}}));
    Start();
    Rounds(3);
    EXPECT_EQ(Records().size(), 8u);
}

// A device that keeps only its latest reading, rewritten in place without a
// line feed: each reading that the next poll shows replaced was whole and
// goes once, although the file never holds the reading sent before it; one
// caught half-appended is never sent.
TEST_F(FilesDriverTest, LastRowRewrittenInPlaceWithoutLineFeedFlows)
{
    Configure("1");
    Start();
    std::vector<std::vector<std::string>> readings;
    for (int i = 0; i < 12; ++i) {
        const std::string n = std::to_string(i);
        Data("time,level,flow\nr" + n + "," + n + "," + std::to_string(i * 10));
        driver_->RunRound();
        // The last one is not replaced yet.
        if (i < 11)
            readings.push_back({"r" + n, n, std::to_string(i * 10)});
    }
    EXPECT_EQ(Records(), Want(readings));

    // Appended, not rewritten: a row caught without its line feed that the
    // next poll shows extended was never whole.
    Configure();
    Data("a1,1,10\n");
    home_.write("gw-qelo/db/offlinedata/ftpgrab_drv_1", "");
    Start();
    Rounds(1);
    const size_t before = Records().size();
    Data("a1,1,10\na2,2");
    Rounds(1);
    Data("a1,1,10\na2,25,26\na3,3");
    Rounds(1);
    Data("a1,1,10\na2,25,26\na3,35,36\n");
    Rounds(2);
    std::vector<std::string> all = Records();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
              Want({{"a2", "25", "26"}, {"a3", "35", "36"}}));
}

// The store takes the first pushes of a round and refuses the rest (it is
// full from the second chunk on): the stored ones stay sent, only the
// refused ones go again.
TEST_F(FilesDriverTest, FlushRefusedPartWayResendsOnlyTheRefusedRows)
{
    Configure();
    const CsvRows rows = Rows(0, 2000);
    Data(rows.text);
    CutLink link(redis_.port());
    // The mark is settled first (a new driver), then the first chunk of
    // 1000 records goes; the store is full when the second comes.
    link.Before("EVAL", 3, [&] {
        WaitFor([&] { return redis_.CommandInt({"LLEN", "thedata"}) == 1000; }, 5s);
        redis_.Command({"CONFIG", "SET", "maxmemory", "1"});
    });
    Start(link.port());
    driver_->RunRound();
    const long long stored = redis_.CommandInt({"LLEN", "thedata"});
    redis_.Command({"CONFIG", "SET", "maxmemory", "0"});
    EXPECT_EQ(stored, 1000);
    EXPECT_EQ(Offline(), "101,level,t499,499\n102,flow,t499,4990\n");
    Rounds(3);
    EXPECT_EQ(ListDifference(Records(), Want(rows.cells)), "");
    const std::string tail = "101,level,t1999,1999\n102,flow,t1999,19990\n";
    const std::string offline = Offline();
    ASSERT_GE(offline.size(), tail.size());
    EXPECT_EQ(offline.substr(offline.size() - tail.size()), tail);
}

// The store stalls in the middle of a round's pushes for longer than the
// command time-out: it carried out the pushes before the stall. The round
// is held until a new connection finds out what the store kept: those rows
// stay sent, the others go again.
TEST_F(FilesDriverTest, FlushCutShortByATimeOutResendsOnlyTheUnansweredRows)
{
    Configure();
    const CsvRows rows = Rows(0, 2000);
    Data(rows.text);
    CutLink link(redis_.port());
    // The mark's settle and the first chunk: rows 0 to 499 of both tags.
    link.CutAfter("EVAL", 2);
    Start(link.port());
    driver_->RunRound();
    EXPECT_EQ(link.Dropped(), 3);
    EXPECT_EQ(redis_.CommandInt({"LLEN", "thedata"}), 1000);
    EXPECT_EQ(g_pHiredis, nullptr) << "a timed-out connection is dropped";
    EXPECT_EQ(Offline(), "") << "nothing is known of the round yet";
    Rounds(3);
    EXPECT_EQ(ListDifference(Records(), Want(rows.cells)), "");
    EXPECT_EQ(Offline(), "101,level,t499,499\n102,flow,t499,4990\n101,level,t1999,1999\n102,flow,t1999,19990\n");
}

// A file of many read chunks is read through at every scan, rows running
// across chunk ends; only the rows after the last one sent go. (The
// memory of a scan is the bench's.)
TEST_F(FilesDriverTest, LargeFileIsScanned)
{
    Configure("1");
    std::string text = "time,level,flow\n";
    const int rows = 60000;
    text.reserve(static_cast<size_t>(rows) * 70);
    for (int i = 0; i < rows; ++i)
        text += "2026/01/01 00:00:00." + std::to_string(1000000 + i) + ",\"" + std::to_string(i % 997) + ".125\"," +
                std::to_string(i) + ".5,extra,cells\n";
    Data(text);
    // The reader's chunks are 64 KiB.
    ASSERT_GT(text.size(), 40u * 65536);
    home_.mkdir("gw-qelo/db/offlinedata");
    const int last = rows - 3;
    home_.write("gw-qelo/db/offlinedata/ftpgrab_drv_1",
                "101,level,2026/01/01 00:00:00." + std::to_string(1000000 + last) + "," +
                    std::to_string(last % 997) + ".125\n102,flow,2026/01/01 00:00:00." +
                    std::to_string(1000000 + last) + "," + std::to_string(last) + ".5\n");
    Start();
    driver_->RunRound();
    std::vector<std::vector<std::string>> want;
    for (int i = last + 1; i < rows; ++i)
        want.push_back({"2026/01/01 00:00:00." + std::to_string(1000000 + i), std::to_string(i % 997) + ".125",
                        std::to_string(i) + ".5"});
    EXPECT_EQ(Records(), Want(want));
}

// Which rows a tag offers again after a flush that the store carried out in
// part, for each pattern of replies (a store can refuse a push and take the
// next one): exactly those it did not carry out, in file order; rows it
// took after a refused one are not pushed twice.
TEST_F(FilesDriverTest, TagOffersAgainOnlyWhatTheStoreDidNotCarryOut)
{
    struct Case {
        const char* name;
        std::vector<bool> carried;
        std::string offline;                   // after the first round
        std::vector<std::string> secondScan;   // dts of the rows met again (value = dts)
        std::vector<std::string> pushedAgain;  // dts pushed in the second round
    };
    const std::vector<std::string> same = {"r1", "r2", "r3", "r4", "r5"};
    const Case cases[] = {
        {"all stored", {true, true, true, true}, "7,t,r4,4", same, {"r5"}},
        {"none stored", {false, false, false, false}, "", same, {"r1", "r2", "r3", "r4", "r5"}},
        {"tail refused", {true, true, false, false}, "7,t,r2,2", same, {"r3", "r4", "r5"}},
        {"a gap", {true, false, true, true}, "7,t,r1,1", same, {"r2", "r5"}},
        {"gaps", {false, true, false, true}, "", same, {"r1", "r3", "r5"}},
        {"replies missing (time-out)", {true}, "7,t,r1,1", same, {"r2", "r3", "r4", "r5"}},
        {"a row replaced meanwhile", {true, false, true, true}, "7,t,r1,1", {"r1", "r2", "x9", "r4", "r5"},
         {"r2", "x9", "r5"}},
        {"a row inserted meanwhile", {true, false, true, true}, "7,t,r1,1", {"r1", "r2", "x9", "r3", "r4", "r5"},
         {"r2", "x9", "r5"}},
        {"a refused row removed meanwhile", {true, false, true, false}, "7,t,r1,1", {"r1", "r3", "r4", "r5"},
         {"r4", "r5"}},
    };
    g_pHiredis = new CHiredis;
    ASSERT_TRUE(g_pHiredis->Connect("127.0.0.1", redis_.port()));
    auto offer = [](FilesTag& tag, const std::vector<std::string>& rows) {
        tag.SetFoundPrevData(false);
        EXPECT_TRUE(DataQueuePusher().BeginBatch());
        for (const std::string& r : rows)
            tag.PreExtractData(r, r.substr(1), "p");
        std::vector<bool> carried;
        EXPECT_EQ(EndDataQueueBatch([&](const std::vector<bool>& c) { carried = c; }), ListPusher::Result::Stored);
        return carried;
    };
    auto pushedDts = [&] {
        std::vector<std::string> out;
        for (const std::string& r : redis_.CommandArray({"LRANGE", "thedata", "0", "-1"}))
            out.push_back(Member(r, "dts"));
        redis_.Command({"DEL", "thedata"});
        return out;
    };
    for (const Case& c : cases) {
        FilesTag tag;
        ASSERT_TRUE(tag.Init(FilesTagLine(1, 7, "t", "2", "1")));
        offer(tag, {"r1", "r2", "r3", "r4"});
        pushedDts();
        std::string line;
        EXPECT_EQ(tag.SettleRound(c.carried, line), c.offline == "7,t,r4,4") << c.name;
        EXPECT_EQ(line, c.offline) << c.name;
        std::vector<bool> carried = offer(tag, c.secondScan);
        EXPECT_EQ(pushedDts(), c.pushedAgain) << c.name;
        EXPECT_TRUE(tag.SettleRound(carried, line)) << c.name;
        EXPECT_EQ(line, "7,t,r5,5") << c.name;
        tag.EndScan();
    }
}

// A local file rewritten in place while a long scan is between two rounds:
// reading does not go on in the middle of a row of the new content, but
// starts the file again, and every row still goes once.
TEST_F(FilesDriverTest, FileRewrittenInPlaceBetweenRoundsOfAScan)
{
    Configure();
    const CsvRows rows = Rows(0, 6000);
    Data(rows.text);
    Start();
    ASSERT_TRUE(driver_->RunRound()) << "the scan goes on in the next round";
    // The same rows behind a header line now: every offset has moved.
    Data("time,level,flow\n" + rows.text);
    Rounds(4);
    EXPECT_EQ(ListDifference(Records(), Want(rows.cells)), "");
}

// The connection is already broken when a round makes its first push: the
// test gives the driver a connection to a store it then restarts and makes
// the connection notice with a read of its own (the driver's calls drop a
// connection as soon as it fails). The row read but not queued goes next
// round.
TEST_F(FilesDriverTest, ConnectionFoundBrokenAtAPushLosesNoRow)
{
    Configure();
    Data("t1,1,10\nt2,2,20\n");
    Start();
    g_pHiredis = new CHiredis;
    ASSERT_TRUE(g_pHiredis->Connect("127.0.0.1", redis_.port()));
    redis_.kill9();
    redis_.restart();
    std::string value;
    ASSERT_FALSE(g_pHiredis->GetMessage("k", value));
    ASSERT_FALSE(g_pHiredis->IsHealthy());
    driver_->RunRound();
    EXPECT_EQ(g_pHiredis, nullptr);
    Rounds(3);
    EXPECT_EQ(Records(), Want({{"t1", "1", "10"}, {"t2", "2", "20"}}));
}

// A live last row without a line feed, rewritten in place below rows that
// are complete, or alone below a header: each complete row goes once, and
// each reading goes at the first poll that shows it whole (unchanged since
// the poll before, or replaced by the next reading).
TEST_F(FilesDriverTest, LiveRowBelowCompleteRowsGoesOnceAtTheNextPoll)
{
    struct Case {
        const char* name;
        std::string skip;
        std::string above;  // the file's text before the live row
        std::vector<std::vector<std::string>> aboveRows;
        int pollsPerReading;
    };
    const Case cases[] = {
        {"complete rows, each reading seen twice", "0", "c1,1,10\nc2,2,20\nc3,3,30\n",
         {{"c1", "1", "10"}, {"c2", "2", "20"}, {"c3", "3", "30"}}, 2},
        {"complete rows, each reading seen three times", "0", "c1,1,10\nc2,2,20\n",
         {{"c1", "1", "10"}, {"c2", "2", "20"}}, 3},
        {"complete rows, a new reading at every poll", "0", "c1,1,10\n", {{"c1", "1", "10"}}, 1},
        {"a header and the live row, seen twice", "1", "time,level,flow\n", {}, 2},
        {"a header and the live row, seen three times", "1", "time,level,flow\n", {}, 3},
    };
    for (const Case& c : cases) {
        redis_.Command({"DEL", "thedata"});
        home_.write("gw-qelo/db/offlinedata/ftpgrab_drv_1", "");
        Configure(c.skip);
        Start();
        std::vector<std::vector<std::string>> sent = c.aboveRows;
        for (int k = 0; k < 8; ++k) {
            const std::string n = std::to_string(k);
            const std::vector<std::string> reading = {"L" + n, "10" + n, "20" + n};
            Data(c.above + reading[0] + "," + reading[1] + "," + reading[2]);
            Rounds(c.pollsPerReading);
            // Replaced at the first poll: the reading before it goes now.
            if (c.pollsPerReading == 1 && k > 0)
                sent.push_back({"L" + std::to_string(k - 1), "10" + std::to_string(k - 1), "20" + std::to_string(k - 1)});
            if (c.pollsPerReading > 1)
                sent.push_back(reading);
            ASSERT_EQ(FirstDifference(Records(), Want(sent)), "") << c.name << ", reading " << k;
        }
        Rounds(3);
        if (c.pollsPerReading == 1)
            sent.push_back({"L7", "107", "207"});
        EXPECT_EQ(FirstDifference(Records(), Want(sent)), "") << c.name;
    }
}

// Rows equal in date-time and value further up the file than the last row
// sent (a reading repeated when the clock goes back) are not that row:
// only the rows after the one sent go, each once.
TEST_F(FilesDriverTest, RowRepeatedEarlierInTheFileIsNotTheLastRowSent)
{
    Configure();
    Data("t1,1,10\nt2,2,20\nt2,2,20\nt3,0,0\nt4,4,40\nt3,0,0\n");
    Start();
    Rounds(4);
    const auto first = Want({{"t1", "1", "10"}, {"t2", "2", "20"}, {"t3", "0", "0"}, {"t4", "4", "40"}, {"t3", "0", "0"}});
    EXPECT_EQ(FirstDifference(Records(), first), "");
    Data("t1,1,10\nt2,2,20\nt2,2,20\nt3,0,0\nt4,4,40\nt3,0,0\nt5,5,50\n");
    Rounds(3);
    auto then = first;
    then.push_back("101 t5 5");
    then.push_back("102 t5 50");
    EXPECT_EQ(FirstDifference(Records(), then), "");

    // Half-hour rows in local time, appended one by one through the clock
    // change: 02:00 and 02:30 come twice, the flow stays 0.
    redis_.Command({"DEL", "thedata"});
    home_.write("gw-qelo/db/offlinedata/ftpgrab_drv_1", "");
    Start();
    const std::vector<std::vector<std::string>> rows = {
        {"2025/10/26 01:30", "11", "5"}, {"2025/10/26 02:00", "12", "0"}, {"2025/10/26 02:30", "13", "0"},
        {"2025/10/26 02:00", "14", "0"}, {"2025/10/26 02:30", "15", "0"}, {"2025/10/26 03:00", "16", "7"}};
    std::string text;
    std::vector<std::string> want;
    for (const auto& r : rows) {
        text += r[0] + "," + r[1] + "," + r[2] + "\n";
        Data(text);
        Rounds(3);
        want.push_back("101 " + r[0] + " " + r[1]);
        want.push_back("102 " + r[0] + " " + r[2]);
        ASSERT_EQ(FirstDifference(Records(), want), "") << r[0] << " " << r[1];
    }
}

// Where the file no longer holds the last row sent at its place (rows
// inserted or cut above it, the file rewritten), the row is found by its
// date-time and value as before: nothing goes twice when it is the only
// such row, and the forgetting rule stays (rotated file: new rows after two
// complete scans without it).
TEST_F(FilesDriverTest, LastRowSentMovedInTheFile)
{
    struct Case {
        const char* name;
        std::string before;  // sent in full first
        std::string after;
        std::vector<std::string> thenSent;
    };
    const Case cases[] = {
        {"rows inserted above", "t1,1,10\nt2,2,20\n", "h\nh2\nt1,1,10\nt2,2,20\nt3,3,30\n", {"101 t3 3", "102 t3 30"}},
        {"rows cut above", "t1,1,10\nt2,2,20\nt3,3,30\n", "t3,3,30\nt4,4,40\n", {"101 t4 4", "102 t4 40"}},
        {"a row above rewritten longer", "t1,1,10\nt2,2,20\n", "t1,1.25,10\nt2,2,20\nt3,3,30\n",
         {"101 t3 3", "102 t3 30"}},
        {"same bytes, file replaced", "t1,1,10\nt2,2,20\n", "t1,1,10\nt2,2,20\n", {}},
        {"rotated", "t1,1,10\nt2,2,20\n", "u1,5,50\n", {"101 u1 5", "102 u1 50"}},
    };
    for (const Case& c : cases) {
        redis_.Command({"DEL", "thedata"});
        home_.write("gw-qelo/db/offlinedata/ftpgrab_drv_1", "");
        Configure();
        Data(c.before);
        Start();
        Rounds(2);
        const std::vector<std::string> first = Records();
        Data(c.after);
        Rounds(4);
        std::vector<std::string> all = Records();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(first.size()), all.end()), c.thenSent)
            << c.name;
    }
}

// A scan that pauses at the per-round record limit right after a last row
// without a line feed goes on with that whole row once the file has grown,
// not with the bytes that came after where the data ended.
TEST_F(FilesDriverTest, ScanPausedAfterARowWithoutLineFeedReadsThatRowAgain)
{
    Configure();
    // Tags 101 and 102 stand at row "r": the rows above it are old, the
    // last row is still being written.
    home_.mkdir("gw-qelo/db/offlinedata");
    home_.write("gw-qelo/db/offlinedata/ftpgrab_drv_1", "101,level,r,9\n102,flow,r,90\n");
    const int n = static_cast<int>(FilesProt::kMaxRecordsPerFlush) / 2 - 1;
    const CsvRows old = Rows(0, n, "", "old");
    Data(old.text + "r,9,90\na,5,6");
    Start();
    EXPECT_FALSE(driver_->RunRound());
    EXPECT_TRUE(Records().empty());
    // The rows above it replaced by new ones (the row "r" on top): with the
    // unchanged last row they fill the round exactly.
    const CsvRows fresh = Rows(0, n, "", "new");
    Data("r,9,90\n" + fresh.text + "a,5,6");
    EXPECT_TRUE(driver_->RunRound()) << "the scan pauses after the last row";
    auto want = Want(fresh.cells);
    want.push_back("101 a 5");
    want.push_back("102 a 6");
    ASSERT_EQ(FirstDifference(Records(), want), "");
    // The last row gets its last cell and its line feed.
    Data("r,9,90\n" + fresh.text + "a,5,6,7\n");
    Rounds(3);
    EXPECT_EQ(FirstDifference(Records(), want), "");
}

// A row beyond the row limit is skipped; the rows around it go. A row sent
// and then extended past the limit is still the tags' last row: the file
// does not go again.
TEST_F(FilesDriverTest, RowOverTheLimitIsSkipped)
{
    Configure();
    const std::string wide = "w," + std::string(csv::RowReader::kDefaultMaxRowBytes, '1') + ",3";
    Data("t1,1,10\n" + wide + "\nt2,2,20");
    Start();
    Rounds(2);
    const auto want = Want({{"t1", "1", "10"}, {"t2", "2", "20"}});
    EXPECT_EQ(FirstDifference(Records(), want), "");
    Data("t1,1,10\n" + wide + "\nt2,2,20," + std::string(csv::RowReader::kDefaultMaxRowBytes, '5') + "\n");
    Rounds(4);
    EXPECT_EQ(FirstDifference(Records(), want), "");
}

// Rows repeated further up the file, with a round cut short between two
// chunks of its pushes (the store carried out the first, the answer never
// came, the second never reached it): once the store's marks tell what it
// kept, the rest goes once, in order, the repeated rows included. The cut
// falls after the second, fourth and fifth row of the repeated part.
TEST_F(FilesDriverTest, RowsRepeatedFurtherUpGoOnceAcrossAFlushCutShort)
{
    const std::vector<std::vector<std::string>> repeated = {
        {"t1", "1", "10"}, {"t2", "2", "20"}, {"t3", "0", "0"}, {"t4", "4", "40"},
        {"t3", "0", "0"},  {"t5", "0", "0"},  {"t3", "0", "0"}, {"t6", "6", "60"}};
    for (int cutAfterRow : {2, 4, 5}) {
        // A chunk holds 1000 records, two tags a row: 500 rows.
        std::vector<std::vector<std::string>> rows;
        for (int i = 0; i < 500 - cutAfterRow; ++i)
            rows.push_back({"p" + std::to_string(i), std::to_string(i), std::to_string(i * 10)});
        rows.insert(rows.end(), repeated.begin(), repeated.end());
        std::string text;
        for (const auto& r : rows)
            text += r[0] + "," + r[1] + "," + r[2] + "\n";
        redis_.Command({"DEL", "thedata"});
        home_.write("gw-qelo/db/offlinedata/ftpgrab_drv_1", "");
        Configure();
        Data(text);
        CutLink link(redis_.port());
        // The mark's settle, then the first chunk.
        link.CutAfter("EVAL", 2);
        Start(link.port());
        Rounds(4);
        EXPECT_GT(link.Dropped(), 0) << "cut after row " << cutAfterRow;
        EXPECT_EQ(ListDifference(Records(), Want(rows)), "") << "cut after row " << cutAfterRow;
    }
}

// A live row replaced while the store refuses pushes: the reading it
// replaced goes once the store takes pushes again, and nothing goes twice.
TEST_F(FilesDriverTest, LiveRowReplacedWhileTheStoreRefusesGoesOnce)
{
    Configure();
    Data("c1,1,10\nL0,100,200");
    Start();
    Rounds(2);
    ASSERT_EQ(FirstDifference(Records(), Want({{"c1", "1", "10"}, {"L0", "100", "200"}})), "");
    Data("c1,1,10\nL1,101,201");
    Rounds(1);
    Data("c1,1,10\nL2,102,202");
    redis_.Command({"ACL", "SETUSER", "default", "-rpush"});
    Rounds(2);
    redis_.Command({"ACL", "SETUSER", "default", "+rpush"});
    Rounds(4);
    EXPECT_EQ(FirstDifference(Records(), Want({{"c1", "1", "10"}, {"L0", "100", "200"}, {"L1", "101", "201"},
                                               {"L2", "102", "202"}})),
              "");
}
