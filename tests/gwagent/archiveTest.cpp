// Received archives are hostile: every refusal leaves the destination empty,
// writes nothing elsewhere and runs nothing; what is accepted is written as
// plain files.
#include "AgentTestSupport.h"
#include "ArchiveReader.h"
#include "Process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <dirent.h>

using namespace agenttest;
using namespace qelotest;

namespace {

// Lists the names in one folder without "." and "..", sorted so that comparisons do not depend on
// the order readdir returns them in; a folder that cannot be opened gives an empty list.
std::vector<std::string> Listing(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d)
        return names;
    while (dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// A tar made by GNU tar of `files` (path -> content) below a fresh folder.
std::string GnuTar(const std::vector<std::pair<std::string, std::string>>& files,
                   const std::vector<std::string>& top, bool gzip = true)
{
    // Each input file is written with mode 0755, so the 0644 expected after extraction shows that
    // modes are not taken from the archive.
    TempDir dir("qelotest-gnutar");
    for (const auto& f : files)
        dir.write("in/" + f.first, f.second, 0755);
    // The names in `top` come after "--", so a name starting with a dash reaches tar as a name
    // rather than as an option.
    std::vector<std::string> argv = {"/usr/bin/tar", gzip ? "-czf" : "-cf", dir.file("out"), "-C", dir.file("in"),
                                     "--"};
    argv.insert(argv.end(), top.begin(), top.end());
    Process p(argv);
    auto st = p.wait(30s);
    // An empty status (tar did not end within 30 seconds) and a non-zero exit both throw, with
    // tar's output in the message.
    if (!st || *st != 0)
        throw std::runtime_error("tar failed: " + p.log());
    return ReadFile(dir.file("out"));
}

} // namespace

// Every case must fail both Check and Extract with a one-line, non-empty reason, and must leave
// its destination and the folder around it untouched.
TEST(Archive, HostileArchivesAreRefusedWhole)
{
    const std::string sentinel = "/tmp/qelotest-agent-pwned";
    // The sentinel is removed first so that a file left by an earlier run cannot fail the final
    // check; several member names below would create it if a shell ran them.
    unlink(sentinel.c_str());
    // Three rule sets: bundle keeps the defaults, config also accepts device folders, and few
    // allows at most three members, so the four-member case exceeds it by one.
    ArchiveRules bundle;
    ArchiveRules config;
    config.allowFolders = true;
    ArchiveRules few;
    few.maxMembers = 3;

    struct Case {
        std::string name;
        std::string archive;
        ArchiveRules rules;
    };
    std::vector<Case> cases = {
        {"traversal", TarBuilder().file("ok.csv", "1").file("../evil", "x").gzip(), bundle},
        {"traversal in a folder", TarBuilder().file("AABBCCDDEEFF/../../evil", "x").gzip(), config},
        {"absolute path", TarBuilder().file("/tmp/qelotest-agent-pwned", "x").gzip(), bundle},
        {"symbolic link", TarBuilder().special("psk_file", '2', "/etc/shadow").gzip(), bundle},
        {"hard link", TarBuilder().file("a.csv", "1").special("b.csv", '1', "a.csv").gzip(), bundle},
        {"character device", TarBuilder().special("tty.csv", '3').gzip(), bundle},
        {"block device", TarBuilder().special("sda", '4').gzip(), bundle},
        {"FIFO", TarBuilder().special("pipe", '6').gzip(), bundle},
        {"folder named like a program", TarBuilder().folder("mbpoll-qelo/").file("mbpoll-qelo/x", "1").gzip(), bundle},
        {"folder in a folder", TarBuilder().folder("AABBCCDDEEFF/").folder("AABBCCDDEEFF/sub/").gzip(), config},
        {"file two folders deep", TarBuilder().file("AABBCCDDEEFF/sub/x", "1").gzip(), config},
        {"command substitution", TarBuilder().file("$(touch /tmp/qelotest-agent-pwned)", "x").gzip(), bundle},
        {"semicolon", TarBuilder().file("a.csv;touch /tmp/qelotest-agent-pwned", "x").gzip(), bundle},
        {"backquotes", TarBuilder().file("`touch /tmp/qelotest-agent-pwned`", "x").gzip(), bundle},
        {"blank", TarBuilder().file("tags 1.csv", "x").gzip(), bundle},
        {"newline", TarBuilder().file("tags1.csv\nrm -rf x", "x").gzip(), bundle},
        {"leading dash", TarBuilder().file("-rf", "x").gzip(), bundle},
        {"leading dot", TarBuilder().file(".bashrc", "x").gzip(), bundle},
        {"dot folder", TarBuilder().file("./config_template.cfg", "x").gzip(), config},
        {"setuid bit", TarBuilder().file("mbpoll-qelo", "#!/bin/sh\n", 04755).gzip(), bundle},
        {"setgid bit", TarBuilder().file("mbpoll-qelo", "#!/bin/sh\n", 02755).gzip(), bundle},
        {"sticky folder", TarBuilder().folder("AABBCCDDEEFF/", 01777).gzip(), config},
        {"gzip bomb", GzipBomb("config_template.cfg", 300ULL << 20), bundle},
        {"too many members", TarBuilder().file("a", "").file("b", "").file("c", "").file("d", "").gzip(), few},
        {"member twice", TarBuilder().file("psk_file", "a").file("psk_file", "b").gzip(), bundle},
        {"folder twice", TarBuilder().folder("AABBCCDDEEFF/").folder("AABBCCDDEEFF/").gzip(), config},
        {"file and folder of one name", TarBuilder().file("AABBCCDDEEFF", "x").file("AABBCCDDEEFF/dev_type", "gw").gzip(),
         config},
        {"GNU long name", TarBuilder().special("././@LongLink", 'L').file("x", "1").gzip(), bundle},
        {"pax header", TarBuilder().special("PaxHeaders/x", 'x').file("x", "1").gzip(), bundle},
        {"corrupt gzip", TarBuilder().file("a.csv", "1").gzip().substr(0, 30) + std::string(40, 'x'), bundle},
        {"truncated member", TarBuilder().file("a.csv", std::string(5000, 'a')).tar().substr(0, 1536), bundle},
        {"empty", std::string(), bundle},
    };
    // Cut archives: the members after the cut would be silently missing.
    const std::string two = TarBuilder().file("gwagent.cfg", "10.1.2.3\n").file("psk_file", "x:y\n").tar();
    // With 512-byte tar blocks, the first 1024 bytes are gwagent.cfg's header and its single data
    // block; adding 100 bytes of the next header leaves psk_file's header incomplete.
    const std::string firstMember = two.substr(0, 1024);
    cases.push_back({"cut in a header", firstMember + two.substr(1024, 100), bundle});
    cases.push_back({"cut in a header, gzip", Gzip(firstMember + two.substr(1024, 100)), bundle});
    // A single byte sits where the next 512-byte header would start; inside the gzip variant even
    // a zero byte counts, unlike zero padding after the gzip stream, which the next test accepts.
    cases.push_back({"one stray byte past a member", firstMember + "x", bundle});
    cases.push_back({"one stray byte past a member, gzip", Gzip(firstMember + std::string(1, '\0')), bundle});
    const std::string gz = Gzip(two);
    // Dropping the last 8 bytes removes the gzip trailer's CRC and length, so the stream has no
    // proper end.
    cases.push_back({"gzip stream cut short", gz.substr(0, gz.size() - 8), bundle});

    std::string broken = TarBuilder().file("a.csv", "1").tar();
    broken[10] = 'Z';  // checksum no longer matches
    cases.push_back({"bad checksum", broken, bundle});

    // A fresh TempDir for each case keeps one case's leftovers from hiding or causing another
    // case's failure.
    for (const Case& c : cases) {
        TempDir root("qelotest-archive");
        const std::string dest = root.mkdir("dest");
        std::string why;
        EXPECT_FALSE(ArchiveReader::Check(c.archive, c.rules, nullptr, &why)) << c.name;
        EXPECT_FALSE(why.empty()) << c.name;
        // Even the case whose member name holds a newline must give a single-line reason.
        EXPECT_EQ(why.find('\n'), std::string::npos) << c.name;
        EXPECT_FALSE(ArchiveReader::Extract(c.archive, c.rules, dest + "/", &why)) << c.name;
        EXPECT_EQ(Listing(dest), std::vector<std::string>{}) << c.name;
        // Listing the parent as well catches anything written beside dest, such as "../evil" from
        // the traversal cases.
        EXPECT_EQ(Listing(root.path()), std::vector<std::string>{"dest"}) << c.name;
    }
    EXPECT_FALSE(PathExists(sentinel));
}

// Accepted archives come from the system tar rather than TarBuilder, so the reader has to take
// what GNU tar actually produces.
TEST(Archive, ArchivesOfGnuTarAreUnpackedAsPlainFiles)
{
    // tags100.CSV holds 70000 bytes, many 512-byte blocks, and its content is read back in full at
    // the end.
    std::vector<std::pair<std::string, std::string>> flat = {
        {"config_template.cfg", "[t]\n"}, {"tags100.CSV", std::string(70000, 'v')}, {"mbpoll-qelo", "\x7f" "ELF"}};
    std::vector<std::pair<std::string, std::string>> folders = {
        {"AABBCCDDEEFF/dev_type", "gw\n"}, {"AABBCCDDEEFF/psk_file", "x:y\n"}, {"001122334455/dev_type", "pd\n"}};
    ArchiveRules config;
    config.allowFolders = true;
    // Each case names its rules and the paths that must exist afterwards, listed sorted; the
    // device folders case needs config because its members sit one folder down.
    struct Case {
        std::string name, archive;
        ArchiveRules rules;
        std::vector<std::string> files;
    } cases[] = {
        {"gzip", GnuTar(flat, {"config_template.cfg", "tags100.CSV", "mbpoll-qelo"}), ArchiveRules(),
         {"config_template.cfg", "mbpoll-qelo", "tags100.CSV"}},
        {"plain tar", GnuTar(flat, {"config_template.cfg"}, false), ArchiveRules(), {"config_template.cfg"}},
        {"device folders", GnuTar(folders, {"AABBCCDDEEFF", "001122334455"}), config,
         {"001122334455/dev_type", "AABBCCDDEEFF/dev_type", "AABBCCDDEEFF/psk_file"}},
    };
    for (const Case& c : cases) {
        TempDir root("qelotest-archive");
        // Extract receives the destination with a trailing slash, as in the refusal test.
        const std::string dest = root.mkdir("dest") + "/";
        std::string why;
        ASSERT_TRUE(ArchiveReader::Extract(c.archive, c.rules, dest, &why)) << c.name << ": " << why;
        for (const std::string& f : c.files) {
            struct stat st;
            // lstat rather than stat, so a symbolic link fails S_ISREG instead of being followed.
            ASSERT_EQ(lstat((dest + f).c_str(), &st), 0) << c.name << " " << f;
            EXPECT_TRUE(S_ISREG(st.st_mode)) << f;
            // Each listed file, the program included, must come out 0644, although the sources
            // were written 0755.
            EXPECT_EQ(st.st_mode & 07777, 0644u) << f;
        }
    }
    // Complete archives without the end marker, or with a stray byte after
    // it, are whole.
    const std::string one = TarBuilder().file("a.csv", "1").tar();
    // The first 1024 bytes are one whole member with the end marker cut off; one + "x" puts a
    // stray byte after the end marker and is accepted, while a stray byte straight after a member
    // is refused in the test above.
    for (const std::string& whole : {one.substr(0, 1024), Gzip(one.substr(0, 1024)), one + "x", Gzip(one + "x")})
        EXPECT_TRUE(ArchiveReader::Check(whole, ArchiveRules(), nullptr, nullptr));
    // Zero bytes after the last gzip member are padding, as gzip and tar
    // take them; two members one after the other are one archive.
    const std::string gz = Gzip(TarBuilder().file("a.csv", "1").file("b.csv", "2").tar());
    // Padding of anything from 1 byte up to 10240 bytes (twenty 512-byte blocks) must be accepted
    // and must still yield both members in order.
    for (size_t zeros : {1, 2, 7, 512, 10240}) {
        std::vector<std::string> members;
        std::string why;
        EXPECT_TRUE(ArchiveReader::Check(gz + std::string(zeros, '\0'), ArchiveRules(), &members, &why))
            << zeros << ": " << why;
        EXPECT_EQ(members, (std::vector<std::string>{"a.csv", "b.csv"})) << zeros;
    }
    // A gzip member holding a.csv without the end marker, followed by a second gzip member holding
    // b.csv and then 3 zero bytes, must read as one archive of two files.
    const std::string firstTwo = TarBuilder().file("a.csv", "1").tar().substr(0, 1024);
    std::vector<std::string> members;
    EXPECT_TRUE(ArchiveReader::Check(Gzip(firstTwo) + Gzip(TarBuilder().file("b.csv", "2").tar()) + std::string(3, '\0'),
                                     ArchiveRules(), &members, nullptr));
    EXPECT_EQ(members, (std::vector<std::string>{"a.csv", "b.csv"}));
    // Other bytes after it are refused as what they are.
    for (const std::string& tail : {std::string("x"), std::string("\0\0\0x", 4), std::string("\x1f")}) {
        std::string why;
        EXPECT_FALSE(ArchiveReader::Check(gz + tail, ArchiveRules(), nullptr, &why)) << PrintableText(tail);
        EXPECT_EQ(why, std::to_string(tail.size()) +
                           " byte(s) after the gzip data that are neither zero padding nor another gzip member")
            << PrintableText(tail);
    }
    // A folder's own member may come after its files.
    EXPECT_TRUE(ArchiveReader::Check(TarBuilder().file("AABBCCDDEEFF/dev_type", "gw").folder("AABBCCDDEEFF/").gzip(),
                                     config, nullptr, nullptr));

    TempDir root("qelotest-archive");
    std::string dest = root.mkdir("dest") + "/";
    // cases[0] is the "gzip" archive from GnuTar; extracting it again checks that the 70000-byte
    // content survives and that only the three expected names appear.
    ASSERT_TRUE(ArchiveReader::Extract(cases[0].archive, cases[0].rules, dest, nullptr));
    EXPECT_EQ(ReadFile(dest + "tags100.CSV"), std::string(70000, 'v'));
    EXPECT_EQ(Listing(dest), (std::vector<std::string>{"config_template.cfg", "mbpoll-qelo", "tags100.CSV"}));
}
