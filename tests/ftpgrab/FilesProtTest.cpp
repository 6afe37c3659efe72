// Port configuration, tag lines, offline record lines and value clean-up.
#include "DriverGlobals.h"
#include "FilesProt.h"
#include "FilesTag.h"
#include "FilesTestUtil.h"
#include "OfflineRecordFile.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <typeinfo>

using namespace qelotest;

namespace {

// Fixture that points g_strHomeDir at a fresh temporary directory and creates the offline-data and
// tmp folders under it. It owns every FilesProt that CreateFileProtObjects pushes into ports_ and
// deletes them.
class FilesConfig : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The global home is set before anything else, because the offline record file written by
        // WriteOffline lives under this directory and is read back while the ports are created.
        g_strHomeDir = home_.path();
        home_.mkdir("gw-qelo/db/offlinedata");
        home_.mkdir("gw-qelo/tmp");
    }
    void TearDown() override { Clear(); }
    // Deleting and emptying ports_ lets Create be called many times in one test; otherwise ports
    // from an earlier call would pile up in the count checks and leak.
    void Clear()
    {
        for (FilesProt* p : ports_)
            delete p;
        ports_.clear();
    }
    std::string Base() const { return home_.file("ftpgrab_drv_7"); }
    // Writes the .cfg and the .csv tag file next to Base() and builds the ports from them. A false
    // result does not mean ports_ is empty: AtMost255Ports shows ports still kept after a failure.
    bool Create(const std::string& cfg, const std::vector<std::string>& tags)
    {
        Clear();
        home_.write("ftpgrab_drv_7.cfg", cfg);
        home_.write("ftpgrab_drv_7.csv", Lines(tags));
        return FilesProt::CreateFileProtObjects("ftpgrab-qelo", Base().c_str(), ports_);
    }
    void WriteOffline(const std::string& text) { home_.write("gw-qelo/db/offlinedata/ftpgrab_drv_7", text); }

    TempDir home_;
    std::vector<FilesProt*> ports_;
};

// Defaults make a plain local port with poll 0 and skip rows 0, which the cases below treat as
// valid.
PortBlock Block(const std::string& protocol = "local", const std::string& poll = "0", const std::string& skip = "0")
{
    PortBlock b;
    b.protocol = protocol;
    b.poll = poll;
    b.skip = skip;
    return b;
}

} // namespace

TEST_F(FilesConfig, PortBlocks)
{
    PortBlock second = Block("ftp", "60", "2");
    second.name = "port2";
    second.separator = ",";
    std::vector<std::string> twoPortTags = {FilesTagLine(1, 11, "a", "2", "1"), FilesTagLine(2, 21, "b", "3", "4"),
                                            FilesTagLine(1, 12, "c", "3", "1")};
    // Tag lines name their port first, so tags 11 and 12 go to port 1 and tag 21 to port 2. The
    // last argument is a 1-based date-time column, so "4" on port 2 shows up as DateTimeCol 3 and
    // "1" on port 1 as 0.
    ASSERT_TRUE(Create(BlockText(Block("local", "5", "1")) + BlockText(second), twoPortTags));
    ASSERT_EQ(ports_.size(), 2u);
    EXPECT_EQ(ports_[0]->Tags().size(), 2u);
    EXPECT_EQ(ports_[1]->Tags().size(), 1u);
    EXPECT_EQ(ports_[0]->PollIntervalSecs(), 5u);
    EXPECT_EQ(ports_[1]->PollIntervalSecs(), 60u);
    EXPECT_EQ(ports_[0]->SkipRows(), 1u);
    EXPECT_EQ(ports_[1]->SkipRows(), 2u);
    EXPECT_EQ(ports_[0]->DateTimeCol(), 0);
    EXPECT_EQ(ports_[1]->DateTimeCol(), 3);
    EXPECT_EQ(ports_[1]->PortName(), "port2");
    // Creating the ports also sets the device id name to the base file name.
    EXPECT_EQ(g_strDeviceIdName, "ftpgrab_drv_7");

    struct Case {
        const char* name;
        std::string cfg;
        std::vector<std::string> tags;
        size_t ports;
    };
    std::vector<std::string> one = {FilesTagLine(1, 11, "a", "2", "1")};
    std::vector<std::string> both = {FilesTagLine(1, 11, "a", "2", "1"), FilesTagLine(2, 21, "b", "2", "1")};
    // Each case checks only how many ports survive. Protocol words match in any case and an
    // unknown word drops only its own block. Skip rows and poll must fit an unsigned 32-bit value
    // (4294967295 passes, 4294967296 fails), and negative or non-numeric text fails. A port with
    // no tags is not created. One port whose tags name two different date-time columns is
    // rejected, while different columns on different ports are allowed. A tag with data column 0
    // is skipped without losing its port.
    const Case cases[] = {
        {"upper-case FTP", BlockText(Block("FTP")), one, 1},
        {"mixed-case Sftp", BlockText(Block("Sftp")), one, 1},
        {"Local", BlockText(Block("Local")), one, 1},
        {"unknown word in block 2", BlockText(Block()) + BlockText(Block("http")), both, 1},
        {"comment line inside a block", "#x\n" + BlockText(Block()).substr(0, 20) + "\n#c\n" +
                                            BlockText(Block()).substr(20), one, 1},
        {"empty line lost: 11 lines", BlockText(Block()).replace(0, 13, "\n"), one, 0},
        {"skip rows -1", BlockText(Block("local", "0", "-1")), one, 0},
        {"skip rows abc", BlockText(Block("local", "0", "abc")), one, 0},
        {"skip rows 2^32 is not wrapped", BlockText(Block("local", "0", "4294967296")), one, 0},
        {"skip rows 2^32-1", BlockText(Block("local", "0", "4294967295")), one, 1},
        {"poll 2^32", BlockText(Block("local", "4294967296")), one, 0},
        {"poll -1", BlockText(Block("local", "-1")), one, 0},
        {"poll 0", BlockText(Block("local", "0")), one, 1},
        {"tags of another port only", BlockText(Block()), {FilesTagLine(2, 21, "b", "2", "1")}, 0},
        {"two date-time columns", BlockText(Block()),
         {FilesTagLine(1, 11, "a", "2", "1"), FilesTagLine(1, 12, "c", "3", "4")}, 0},
        {"bad tag skipped", BlockText(Block()), {FilesTagLine(1, 11, "a", "0", "1"), one[0]}, 1},
        {"different columns on different ports", BlockText(Block()) + BlockText(Block()),
         {FilesTagLine(1, 11, "a", "2", "1"), FilesTagLine(2, 21, "b", "3", "5")}, 2},
    };
    // The result of Create is ignored here because several cases expect false, and only the port
    // count is compared.
    for (const Case& c : cases) {
        Create(c.cfg, c.tags);
        EXPECT_EQ(ports_.size(), c.ports) << c.name;
    }
    // The protocol word chooses the exact class, so LOCAL must give the base FilesProt itself and
    // not a subclass.
    Create(BlockText(Block("FTP")) + BlockText(Block("sftp")) + BlockText(Block("LOCAL")),
           {FilesTagLine(1, 1, "a", "2", "1"), FilesTagLine(2, 2, "a", "2", "1"), FilesTagLine(3, 3, "a", "2", "1")});
    ASSERT_EQ(ports_.size(), 3u);
    EXPECT_EQ(typeid(*ports_[0]), typeid(FilesProtFTP));
    EXPECT_EQ(typeid(*ports_[1]), typeid(FilesProtSFTP));
    EXPECT_EQ(typeid(*ports_[2]), typeid(FilesProt));
}

TEST_F(FilesConfig, AtMost255Ports)
{
    std::string cfg;
    std::vector<std::string> tags;
    // 257 blocks with one tag each, tag k going to port k, which is two more than the 255 ports
    // allowed.
    for (int k = 1; k <= 257; ++k) {
        cfg += BlockText(Block());
        tags.push_back(FilesTagLine(k, static_cast<unsigned>(k), "t", "2", "1"));
    }
    // Going over the limit makes Create return false, yet the first 255 ports stay in ports_.
    EXPECT_FALSE(Create(cfg, tags));
    // Port 256 would have taken port 0's tags and 257 port 1's: none is created.
    ASSERT_EQ(ports_.size(), 255u);
    EXPECT_EQ(ports_[0]->Tags().size(), 1u);
    EXPECT_EQ(ports_[0]->Tags()[0]->m_nTagId, 1u);
}

// Tag lines give the data column and date-time column 1-based and Init stores them 0-based: "3"
// becomes 2 and "9" becomes 8. A column that is zero, negative, fractional, non-numeric, empty or
// too large fails, and so does a port outside 1..255 or a line that lacks the date-time field.
TEST(FilesTagLine, InitChecksColumnsAndPort)
{
    struct Case {
        std::string line;
        bool ok;
        int dataCol;
        int timeCol;
    };
    const Case cases[] = {
        {FilesTagLine(1, 5, "t", "3", "1"), true, 2, 0},
        {FilesTagLine(255, 5, "t", "1", "9"), true, 0, 8},
        {FilesTagLine(1, 5, "t", "0", "1"), false, 0, 0},
        {FilesTagLine(1, 5, "t", "-2", "1"), false, 0, 0},
        {FilesTagLine(1, 5, "t", "x", "1"), false, 0, 0},
        {FilesTagLine(1, 5, "t", "2", "0"), false, 0, 0},
        {FilesTagLine(1, 5, "t", "2", "1.5"), false, 0, 0},
        {FilesTagLine(1, 5, "t", "2", "99999999999"), false, 0, 0},
        {FilesTagLine(1, 5, "t", "2", ""), false, 0, 0},
        {FilesTagLine(256, 5, "t", "2", "1"), false, 0, 0},
        {FilesTagLine(0, 5, "t", "2", "1"), false, 0, 0},
        // 20 fields: no date-time column.
        {FilesTagLine(1, 5, "t", "2", "1").substr(0, FilesTagLine(1, 5, "t", "2", "1").rfind(',')), false, 0, 0},
        {"1,5,t,0,3,16,0,0,0,0,1,never,0,100,1,random,3600,0,0,2,1", false, 0, 0},
    };
    for (const Case& c : cases) {
        // A fresh FilesTag for each case, so a failed Init cannot leave state that changes the
        // next case.
        FilesTag tag;
        EXPECT_EQ(tag.Init(c.line), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(tag.GetDataCol(), c.dataCol) << c.line;
            EXPECT_EQ(tag.GetTimeCol(), c.timeCol) << c.line;
        }
    }
}

TEST_F(FilesConfig, OfflineLinesRestoreTheLastRowOfEachTag)
{
    // FormatLine codes the commas and the outer blanks, so this line still splits into four fields
    // when it is read back.
    std::string tricky = OfflineRecordFile::FormatLine(12, "name, with comma 'q'", " 2026/01/01 10:00 ", "-1.5");
    WriteOffline("11,a,t1,1\n"
                 "11,a,t2,2\n"            // later line wins
                 "11,a,t9\n"              // 3 fields
                 "11,a,t9,9,9\n"          // 5 fields
                 "x11,a,t9,9\n"           // id not a number
                 "99,z,t9,9\n" +          // unknown id
                 tricky + "\n");
    // Offline lines are matched to tags by id only: tag 12 is named "b" but still takes the record
    // stored under another name. Lines with three or five fields, a non-numeric id or an unknown
    // id are skipped, so t2 stays the last row for tag 11.
    ASSERT_TRUE(Create(BlockText(Block()), {FilesTagLine(1, 11, "a", "2", "1"), FilesTagLine(1, 12, "b", "2", "1"),
                                            FilesTagLine(1, 13, "c", "2", "1")}));
    const std::vector<FilesTag*>& tags = ports_[0]->Tags();
    EXPECT_EQ(tags[0]->PrevDateTime(), "t2");
    EXPECT_EQ(tags[0]->PrevValue(), "2");
    // Blanks, commas and quotes come back exactly as sent.
    EXPECT_EQ(tags[1]->PrevDateTime(), " 2026/01/01 10:00 ");
    EXPECT_EQ(tags[1]->PrevValue(), "-1.5");
    // Tag 13 has no offline line, so it reports no previous data.
    EXPECT_FALSE(tags[2]->IsPrevDataAvailable());
}

TEST(OfflineRecordFile, CodesOnlyWhatWouldBreakALine)
{
    struct Case {
        std::string name;
        std::string dateTime;
        std::string line;
    };
    // Only comma, percent, tab, CR and blanks at either end are percent-coded. Inner blanks and
    // quotes stay as they are, so " t " becomes "%20t%20" and "a,b" becomes "a%2Cb". An empty
    // field stays empty, and SplitLine must give back the exact input.
    const Case cases[] = {
        {"level", "2024/01/01 00:00:00", "5,level,2024/01/01 00:00:00,1.5"},
        {"a,b", " t ", "5,a%2Cb,%20t%20,1.5"},
        {"50% 'q\"", "x\ty\r", "5,50%25 'q\",x%09y%0D,1.5"},
        {"  ", "", "5,%20%20,,1.5"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(OfflineRecordFile::FormatLine(5, c.name, c.dateTime, "1.5"), c.line) << c.name;
        EXPECT_EQ(OfflineRecordFile::SplitLine(c.line), (std::vector<std::string>{"5", c.name, c.dateTime, "1.5"}))
            << c.line;
    }
}

TEST(OfflineRecordFile, CompactionKeepsTheLastLineOfEachTag)
{
    TempDir dir;
    // The second argument is the byte limit that Append keeps the file under by compacting it.
    OfflineRecordFile file(dir.file("offline"), 4096);
    // 4000 lines is far more than fits in 4096 bytes, so compaction has to run many times during
    // the loop.
    for (int i = 0; i < 2000; ++i)
        ASSERT_TRUE(file.Append({OfflineRecordFile::FormatLine(1, "a", "t" + std::to_string(i), std::to_string(i)),
                                 OfflineRecordFile::FormatLine(2, "b", "t" + std::to_string(i), "7")}));
    EXPECT_LT(ReadFile(dir.file("offline")).size(), 4096u);
    std::vector<std::vector<std::string>> lines = OfflineRecordFile::ReadAll(dir.file("offline"));
    std::map<std::string, std::vector<std::string>> last;
    // Later lines overwrite earlier ones in the map, so it ends up holding the last line read for
    // each id, which must be the final values appended.
    for (const auto& f : lines)
        last[f[0]] = f;
    EXPECT_EQ(last["1"], (std::vector<std::string>{"1", "a", "t1999", "1999"}));
    EXPECT_EQ(last["2"], (std::vector<std::string>{"2", "b", "t1999", "7"}));
}

TEST_F(FilesConfig, CleanupValue)
{
    struct Case {
        const char* separator;
        const char* in;
        bool ok;
        const char* out;
    };
    // The configured separator is the decimal mark and the other character is treated as grouping
    // and removed: with "," the value "1.234,5" becomes "1234.5". A leading '+' and a trailing '-'
    // are dropped, and a trailing "%" is allowed but other units fail. More than one decimal mark,
    // an exponent, or a value with no digits fails. No leading zero is added, so ",5" becomes
    // ".5".
    const Case cases[] = {
        {",", "1.234,5", true, "1234.5"}, {".", "-1,234.5", true, "-1234.5"}, {",", "12,3,4", false, ""},
        {".", "5 kV", false, ""},         {",", "12,5", true, "12.5"},        {".", "+7", true, "7"},
        {".", "-7", true, "-7"},          {".", "7-", true, "7"},             {".", "%", false, ""},
        {".", "-", false, ""},            {".", ".", false, ""},              {".", "", false, ""},
        {".", "1e5", false, ""},          {".", "0.25 %", true, "0.25"},      {",", ",5", true, ".5"},
    };
    for (const Case& c : cases) {
        PortBlock b = Block();
        b.separator = c.separator;
        // The separator belongs to the port config, so the port is rebuilt for every case.
        ASSERT_TRUE(Create(BlockText(b), {FilesTagLine(1, 1, "a", "2", "1")}));
        std::string v = c.in;
        EXPECT_EQ(ports_[0]->CleanupValue(v), c.ok) << c.in;
        if (c.ok) {
            EXPECT_EQ(v, c.out) << c.in;
        }
    }
}

TEST_F(FilesConfig, SftpCommandIsAnArgumentListWithoutThePassword)
{
    PortBlock b = Block("sftp");
    b.user = "data user";
    b.password = "pa'ss; rm -rf /";
    b.host = "sftp.example";
    b.port = "2222";
    b.path = "dir name/it's [1].csv";
    ASSERT_TRUE(Create(BlockText(b), {FilesTagLine(1, 1, "a", "2", "1")}));
    FetchCommand cmd;
    // The last two arguments are the remote source and the local target. Both are
    // backslash-escaped for blanks, quotes and brackets, while the user part of the remote source
    // is passed as given.
    ASSERT_TRUE(ports_[0]->PrepareGetFileCommand(cmd, "/h/my tmp/x.csv", 0));
    std::vector<std::string> tail(cmd.argv.end() - 2, cmd.argv.end());
    EXPECT_EQ(tail[0], "data user@sftp.example:dir\\ name/it\\'s\\ \\[1\\].csv");
    EXPECT_EQ(tail[1], "/h/my\\ tmp/x.csv");
    EXPECT_EQ(cmd.argv[0], "sshpass");
    EXPECT_EQ(cmd.argv[1], "-e");
    // The password travels in its own field and not on the argument list. The loop below checks
    // that no argument holds any part of it.
    EXPECT_EQ(cmd.password, b.password);
    for (const std::string& a : cmd.argv)
        EXPECT_EQ(a.find("pa'ss"), std::string::npos) << a;

    // A host that starts with '-' or contains a blank, ':' or '@' is refused before any command is
    // built.
    for (const char* host : {"-oProxyCommand=x", "a b", "h:1", "user@h"}) {
        b.host = host;
        ASSERT_TRUE(Create(BlockText(b), {FilesTagLine(1, 1, "a", "2", "1")}));
        EXPECT_FALSE(ports_[0]->PrepareGetFileCommand(cmd, "/x", 0)) << host;
    }
    b.host = "h";
    // A user that starts with '-' or contains '@' or ':' is refused in the same way, with the host
    // reset to a valid one.
    for (const char* user : {"-oX", "a@b", "a:b"}) {
        b.user = user;
        ASSERT_TRUE(Create(BlockText(b), {FilesTagLine(1, 1, "a", "2", "1")}));
        EXPECT_FALSE(ports_[0]->PrepareGetFileCommand(cmd, "/x", 0)) << user;
    }
}
