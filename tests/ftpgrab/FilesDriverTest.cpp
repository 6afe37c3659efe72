// Rounds of the files client's main loop over local CSV files, against a
// real redis-server: rows become records once, only after Redis stored
// them, and the offline record file carries the last row across restarts.
#include "CHiredis.h"
#include "DriverGlobals.h"
#include "FilesDriver.h"
#include "FilesProt.h"
#include "FilesTestUtil.h"
#include "TagLines.h"
#include "RedisServer.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

using namespace qelotest;

namespace {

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
    void Start()
    {
        driver_.reset();
        delete g_pHiredis;
        g_pHiredis = nullptr;
        driver_ = std::make_unique<FilesDriver>(redis_.port());
        driver_->Init("ftpgrab-qelo", home_.file("ftpgrab_drv_1").c_str());
        ASSERT_EQ(driver_->Ports().size(), 1u);
    }
    void Data(const std::string& text) { home_.write("data.csv", text); }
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
    Data("time,level,flow\nt1,1,10\nt2,2,x\nt3,3,30\n");
    Start();
    EXPECT_TRUE(PathExists(home_.file("gw-qelo/tmp")));
    driver_->RunRound();
    EXPECT_EQ(Records(), (std::vector<std::string>{"101 t1 1", "102 t1 10", "101 t2 2", "101 t3 3", "102 t3 30"}));
    std::string first = redis_.CommandString({"LINDEX", "thedata", "0"}).value_or("");
    EXPECT_EQ(Member(first, "drv"), "port1");
    EXPECT_EQ(Member(first, "tn"), "level");
    EXPECT_EQ(Member(first, "tt"), "1");
    EXPECT_EQ(Member(first, "fmt"), "0");
    EXPECT_NE(Member(first, "ts"), "<none>");
    EXPECT_EQ(Offline(), "101,level,t3,3\n102,flow,t3,30\n");

    driver_->RunRound();
    EXPECT_EQ(Records().size(), 5u);
    Data("time,level,flow\nt1,1,10\nt2,2,x\nt3,3,30\nt4,4,40\nt5,5,50\n");
    driver_->RunRound();
    EXPECT_EQ(Records().size(), 9u);
    EXPECT_EQ(Records().back(), "102 t5 50");

    Start();
    driver_->RunRound();
    EXPECT_EQ(Records().size(), 9u);
    Data("time,level,flow\nt1,1,10\nt2,2,x\nt3,3,30\nt4,4,40\nt5,5,50\nt6,6,60\n");
    driver_->RunRound();
    EXPECT_EQ(Records().size(), 11u);
    EXPECT_EQ(Records().back(), "102 t6 60");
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
    Data("t1,1,10\nt2,2,20\n");
    home_.mkdir("gw-qelo/db/offlinedata");
    // Tag 102's remembered row is in the file, tag 101's is not.
    home_.write("gw-qelo/db/offlinedata/ftpgrab_drv_1", "101,level,gone,9\n102,flow,t1,10\n");
    Start();
    driver_->RunRound();
    EXPECT_EQ(Records(), (std::vector<std::string>{"102 t2 20"}));
    driver_->RunRound();
    driver_->RunRound();
    EXPECT_EQ(Records(), (std::vector<std::string>{"102 t2 20", "101 t1 1", "101 t2 2"}));
    // An empty file (caught while being rewritten) forgets nothing.
    Data("");
    for (int i = 0; i < 3; ++i)
        driver_->RunRound();
    Data("t1,1,10\nt2,2,20\n");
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
