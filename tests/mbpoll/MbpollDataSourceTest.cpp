// Reading the tag file and the block rotation of the driver's data source.
#include "MbpollCommand.h"
#include "MbpollDataSource.h"
#include "PollBlock.h"
#include "TagLines.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <string>

TEST(MbpollDataSourceConfig, ReadConfigSkipsBadLinesAndSorts)
{
    qelotest::TempDir dir;
    TagSpec high;
    high.slave = 200;
    high.tid = 9;
    TagSpec low;
    low.slave = 3;
    low.tid = 4;
    low.reg = 10;
    TagSpec never = low;
    never.tid = 5;
    never.poll = "Never";
    std::string seventeen = TagLine(low);
    seventeen = seventeen.substr(0, seventeen.rfind(','));  // drop the format code column
    std::string content = "# a comment\n"
                          "1,2,3,4,5\n" +
                          TagLine(high) + "\r\n" + seventeen + "\n" + "\n" + TagLine(never) + "\n" + TagLine(low) +
                          "\n";
    MbpollDataSource ds;
    ds.m_strTagFilePath = dir.write("tags.csv", content);
    ASSERT_TRUE(ds.ReadConfig());
    ASSERT_EQ(ds.m_vecTags.size(), 2u);
    EXPECT_EQ(ds.m_vecTags[0]->m_nTagId, 4u);  // slave 3 before slave 200
    EXPECT_EQ(ds.m_vecTags[1]->m_nTagId, 9u);
    EXPECT_EQ(ds.m_vecPollBlocks.size(), 2u);

    // Read again: everything is rebuilt, nothing doubles.
    ASSERT_TRUE(ds.ReadConfig());
    EXPECT_EQ(ds.m_vecTags.size(), 2u);
    EXPECT_EQ(ds.m_vecPollBlocks.size(), 2u);
}

TEST(MbpollDataSourceConfig, NextBlockRotatesAndReadsLazily)
{
    qelotest::TempDir dir;
    std::string content;
    for (int slave : {1, 1, 2}) {
        TagSpec s;
        s.slave = slave;
        s.reg = static_cast<int>(content.size());  // far apart: one block each
        content += TagLine(s) + "\n";
    }
    MbpollDataSource ds;
    ds.m_strTagFilePath = dir.file("missing.csv");
    EXPECT_EQ(ds.SetNextPollBlock(), nullptr);

    ds.m_strTagFilePath = dir.write("tags.csv", content);
    PollBlock* first = ds.SetNextPollBlock();
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(ds.m_vecPollBlocks.size(), 3u);
    EXPECT_EQ(first, ds.m_vecPollBlocks[0]);
    EXPECT_EQ(ds.SetNextPollBlock(), ds.m_vecPollBlocks[1]);
    EXPECT_EQ(ds.SetNextPollBlock(), ds.m_vecPollBlocks[2]);
    EXPECT_EQ(ds.SetNextPollBlock(), ds.m_vecPollBlocks[0]);
    // Slaves 1, 2, 1 in turn.
    EXPECT_EQ(ds.m_vecPollBlocks[0]->m_nSlaveId, 1u);
    EXPECT_EQ(ds.m_vecPollBlocks[1]->m_nSlaveId, 2u);
    EXPECT_EQ(ds.m_vecPollBlocks[2]->m_nSlaveId, 1u);
}

// A line longer than the 3000-character limit is one line: its tail is never
// read as a line of its own, so a long comment cannot hide a live tag.
TEST(MbpollDataSourceConfig, OverlongLinesAreSkippedWhole)
{
    qelotest::TempDir dir;
    TagSpec hidden;
    hidden.tid = 7;
    hidden.reg = 5;
    TagSpec hidden2 = hidden;
    hidden2.tid = 8;
    TagSpec live;
    live.tid = 9;
    live.reg = 40;
    std::string content = "#" + std::string(3100, 'x') + TagLine(hidden) + "\n" +
                          std::string(3100, 'y') + "\n" + TagLine(hidden2).substr(0, 3) +
                          std::string(3100, ' ') + TagLine(hidden2) + "\n" + TagLine(live) + "\n";
    MbpollDataSource ds;
    ds.m_strTagFilePath = dir.write("tags.csv", content);
    ASSERT_TRUE(ds.ReadConfig());
    ASSERT_EQ(ds.m_vecTags.size(), 1u);
    EXPECT_EQ(ds.m_vecTags[0]->m_nTagId, 9u);

    // A line of exactly the longest length still counts.
    TagSpec longest = live;
    longest.tid = 10;
    longest.name = "n";
    std::string line = TagLine(longest);
    longest.name = std::string(2999 - line.size() + 1, 'n');
    line = TagLine(longest);
    ASSERT_EQ(line.size(), 2999u);
    ds.m_strTagFilePath = dir.write("tags2.csv", line + "\n" + line);
    ASSERT_TRUE(ds.ReadConfig());
    ASSERT_EQ(ds.m_vecTags.size(), 2u);
    EXPECT_EQ(ds.m_vecTags[0]->m_strTagName, longest.name);
}
