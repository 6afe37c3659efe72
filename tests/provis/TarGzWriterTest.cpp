// The tool's archive writer against the gateway agent's archive reader, the
// receiver of every archive it writes.
#include "ArchiveReader.h"
#include "TarGzWriter.h"
#include "TempDir.h"

#include <gtest/gtest.h>

using namespace qelotest;

namespace {

// Packed folders include a member for each directory, such as "020000000001/", which the reader
// accepts only with folders allowed.
ArchiveRules ConfigRules()
{
    ArchiveRules rules;
    rules.allowFolders = true;
    return rules;
}

TEST(TarGzWriter, WhatItPacksTheAgentUnpacksUnderTheSameNames)
{
    TempDir dir("qelotest-targz");
    // A path of exactly 100 characters fills the header's name field.
    const std::string longest = std::string(83, 'n') + ".csv";
    ASSERT_EQ(("020000000002/" + longest).size(), 100u);
    dir.write("in/020000000002/" + longest, "1,a\n");
    dir.write("in/020000000002/dev_type", "gw\n");
    dir.write("in/020000000001/config_template.cfg", "");
    std::string why;
    const std::string archive = dir.file("in/zephcfg.tar.gz");
    ASSERT_TRUE(TarGzWriter::PackFolder(dir.file("in"), archive, &why)) << why;
    std::vector<std::string> members;
    ASSERT_TRUE(ArchiveReader::Check(ReadFile(archive), ConfigRules(), &members, &why)) << why;
    // Members come sorted, each folder before its files, and the archive written inside the packed
    // folder is not itself a member.
    EXPECT_EQ(members, (std::vector<std::string>{"020000000001/", "020000000001/config_template.cfg",
                                                 "020000000002/", "020000000002/dev_type",
                                                 "020000000002/" + longest}));
    const std::string out = dir.mkdir("out") + "/";
    ASSERT_TRUE(ArchiveReader::Extract(ReadFile(archive), ConfigRules(), out, &why)) << why;
    EXPECT_EQ(ReadFile(out + "020000000002/" + longest), "1,a\n");
}

TEST(TarGzWriter, WhatTheAgentWouldRefuseIsNotPacked)
{
    struct Case {
        const char* what;
        std::vector<std::string> files;  // below the packed folder; a trailing '/' makes a folder
        const char* reason;
    } cases[] = {
        {"path of 101 characters", {"020000000002/" + std::string(84, 'n') + ".csv"},
         "member name longer than 100 characters: 020000000002/nnn"},
        {"folder name of 100 characters", {std::string(100, 'f') + "/"}, "member name longer than 100 characters"},
        {"nothing in the folder", {}, "nothing to pack in "},
    };
    for (const Case& c : cases) {
        TempDir dir("qelotest-targz");
        dir.mkdir("in");
        for (const std::string& f : c.files) {
            if (f.back() == '/')
                dir.mkdir("in/" + f.substr(0, f.size() - 1));
            else
                dir.write("in/" + f, "x\n");
        }
        std::string why;
        const std::string archive = dir.file("in/zephcfg.tar.gz");
        EXPECT_FALSE(TarGzWriter::PackFolder(dir.file("in"), archive, &why)) << c.what;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
        EXPECT_FALSE(PathExists(archive)) << c.what;
    }
}

}  // namespace
