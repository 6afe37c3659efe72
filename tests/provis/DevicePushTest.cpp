// The device push dialogue driven through its console input (end of input
// and words read as 0) on a master gateway's bundle folders.
#include "AgentTestSupport.h"
#include "ArchiveReader.h"
#include "ConsoleInput.h"
#include "DevicePush.h"
#include "Process.h"
#include "Sandbox.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <filesystem>
#include <sys/mount.h>
#include <unistd.h>

using namespace qelotest;

namespace {

// Twelve-character device identities: kGw is the gateway that receives the push, and kMgw is the
// master gateway whose site folder is also offered.
const std::string kGw = "020000000002", kMgw = "020000000001";

class DevicePushTest : public ::testing::Test {
protected:
    // Only the kGw and site_kMgw folders may be offered in the device list; the lower-case,
    // too-short and plain-file entries must be skipped. The outgoing folder for kGw holds stale
    // content that a config push must remove. The _dx folder beside it shares only a name prefix
    // and must never be touched.
    void SetUp() override
    {
        MakeDirs(Path("bundles/cfg/" + kGw));
        MakeDirs(Path("bundles/cfg/site_" + kMgw));
        MakeDirs(Path("bundles/cfg/0200000000a4"));  // lower case: not offered
        MakeDirs(Path("bundles/cfg/02000000000"));   // too short
        WriteFile(Path("bundles/cfg/020000000009"), "a plain file");
        WriteFile(Path("bundles/cfg/" + kGw + "/config_template.cfg"), "modbus_client:11:x:tags11.csv\n");
        WriteFile(Path("bundles/cfg/" + kGw + "/tags11.csv"), "1001,a\n");
        MakeDirs(Path("bundles/data/" + kGw + "_gw_gwagent_0_d/kept"));
        WriteFile(Path("bundles/data/" + kGw + "_gw_gwagent_0_d/stale.cfg"), "old");
        MakeDirs(Path("bundles/data/" + kGw + "_gw_gwagent_0_dx"));  // shares the prefix only
        WriteFile(Path("bundles/data/" + kGw + "_gw_gwagent_0_dx/other"), "not ours");
        MakeDirs(Path("bundles/data/" + kMgw + "_mgw_gwagent_0_d"));
        MakeDirs(Path("bundles/sw/gw"));
        MakeDirs(Path("tmp"));
    }
    std::string Path(const std::string& rel) const { return home.path() + "/gw-qelo/" + rel; }
    // The device's outgoing folder, with a trailing slash so that file names can be appended.
    std::string Out() const { return home.path() + "/gw-qelo/bundles/data/" + kGw + "_gw_gwagent_0_d/"; }
    // While this marker file exists, the outgoing folder is armed for the agent to send; packing
    // the folder removes the marker.
    std::string Marker() const { return Path("tmp/" + kGw + "_gw_gwagent_0_d_push"); }
    // Each answer line feeds one prompt through ConsoleInput, broker is what the broker check
    // callback returns, and status is the return code UpdateDevices must give. The answers used
    // below are: the device number, then 1 for software or 2 for config, then the archive number
    // for software, then the confirmations.
    std::string Run(const std::string& answers, bool broker = true, int status = 0)
    {
        std::istringstream in(answers);
        ConsoleInput console(in);
        std::ostringstream out;
        ProvisContext ctx;
        ctx.strHomeDir = home.path();
        ctx.pOut = &out;
        ctx.pConsole = &console;
        EXPECT_EQ(DevicePush::UpdateDevices(ctx, [broker] { return broker; }), status) << out.str();
        return out.str();
    }
    // Places an archive under bundles/sw/<folder>, the place the dialogue searches for .tar.gz
    // software to offer.
    void Software(const std::string& folder, const std::string& name, const std::string& gz)
    {
        MakeDirs(Path("bundles/sw/" + folder));
        WriteFile(Path("bundles/sw/" + folder + "/" + name), gz);
    }
    TempDir home{"qelotest-push"};
};

// A minimal gzipped release with one program under bins and one template under protcfg/templates,
// the two folders a software push copies from.
std::string GwRelease()
{
    return agenttest::TarBuilder()
        .folder("builds/")
        .folder("builds/build-target/")
        .folder("builds/build-target/bins/")
        .file("builds/build-target/bins/mbpoll-qelo", "ELF", 0755)
        .folder("builds/build-target/cfg/")
        .folder("builds/build-target/cfg/protcfg/")
        .folder("builds/build-target/cfg/protcfg/templates/")
        .file("builds/build-target/cfg/protcfg/templates/dataformats.cfg", "3,16\n")
        .gzip();
}

// A small tmpfs over a folder (inside the sandbox's own mount namespace):
// writes into it run out of room part-way.
class SmallFolder {
public:
    // Mounting needs privileges that only the sandbox grants; when the mount fails, the failure is
    // reported and the destructor does not unmount.
    SmallFolder(const std::string& dir, const std::string& size) : dir_(dir)
    {
        MakeDirs(dir);
        mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
        EXPECT_TRUE(mounted_) << dir << ": " << strerror(errno);
    }
    ~SmallFolder()
    {
        if (mounted_)
            umount(dir_.c_str());
    }

private:
    std::string dir_;
    bool mounted_ = false;
};

// Entries come back in directory order; callers only compare the result with an empty list.
std::vector<std::string> Names(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    return names;
}

// Six configuration files of almost a page each: two fit into 8k.
void SixConfigFiles(const std::string& folder)
{
    // Restarts the cfg folder so that only these six files get copied. Each 3000-byte file takes a
    // whole tmpfs page, so an 8k folder holds two files and the third copy fails.
    RemoveTree(folder);
    MakeDirs(folder);
    for (const char* n : {"config_template.cfg", "tags1.csv", "tags2.csv", "tags3.csv", "tags4.csv", "tags5.csv"})
        WriteFile(folder + "/" + n, std::string(3000, 'c'));
}

}  // namespace

TEST_F(DevicePushTest, BadAnswersEndTheDialogueWithNothingChanged)
{
    // Without a broker the dialogue quits before it lists any devices.
    EXPECT_EQ(Run("", false), "mosquitto broker is not running! Quitting...\n");
    const std::string list = "\nPick a remote device:\n    1. " + kGw + "\n    2. site_" + kMgw + "\n";
    // Each answer set fails at some prompt: end of input and the word "two" read as 0, 3 is past
    // the two listed devices, 9 is not an update type, and an empty second answer fails too.
    for (const char* answers : {"", "0\n", "3\n", "two\n", "1\n9\n", "1\n\n"}) {
        const std::string out = Run(answers);
        EXPECT_EQ(out.substr(0, list.size()), list) << answers;
        EXPECT_NE(out.find("Bad selection!\n"), std::string::npos) << answers << out;
    }
    // A first confirmation other than 1 leaves the folder and an old marker alone.
    WriteFile(Marker(), "");
    // Device 1, config, then 0 at the first confirmation.
    Run("1\n2\n0\n");
    EXPECT_TRUE(PathExists(Out() + "stale.cfg"));
    EXPECT_TRUE(PathExists(Marker()));
}

TEST_F(DevicePushTest, ConfigUpdateReplacesTheFolderWholeAndTheAgentSendsIt)
{
    // A link in the outgoing folder leads out of it: the link goes, what it
    // points to stays.
    MakeDirs(Path("outside"));
    WriteFile(Path("outside/keep.csv"), "not ours");
    // A symbolic link inside the outgoing folder that points out of it; clearing the folder must
    // remove the link without following it into outside/.
    ASSERT_EQ(symlink(Path("outside").c_str(), (Out() + "link").c_str()), 0);
    // Device 1, config, and both confirmations given.
    const std::string out = Run("1\n2\n1\n1\n");
    EXPECT_NE(out.find("\nFollowing config files will be sent to the selected device:\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Good bye :)\n"), std::string::npos);
    EXPECT_EQ(ReadFile(Out() + "config_template.cfg"), "modbus_client:11:x:tags11.csv\n");
    EXPECT_EQ(ReadFile(Out() + "tags11.csv"), "1001,a\n");
    // The whole folder is replaced: old files, subfolders and the link are all gone, while the
    // neighbouring _dx folder keeps its content.
    for (const char* gone : {"stale.cfg", "kept", "link"})
        EXPECT_FALSE(PathExists(Out() + gone)) << gone;
    EXPECT_EQ(ReadFile(Path("outside/keep.csv")), "not ours");
    EXPECT_EQ(ReadFile(Path("bundles/data/" + kGw + "_gw_gwagent_0_dx/other")), "not ours");
    EXPECT_TRUE(PathExists(Marker()));

    // The master's gateway agent packs the armed folder for the device.
    agenttest::FakeProbe probe;
    // The probe reports the master's identity, so Init sets the agent type to mgw; gwagent.cfg and
    // a psk file holding keys for both agents are written before Init.
    probe.mac = kMgw;
    agenttest::FakeLink link;
    const std::string device = kGw + "_gw_gwagent_0";
    MakeDirs(Path("cfg/mqtt"));
    WriteFile(Path("cfg/gwagent.cfg"), "10.77.0.2\n");
    WriteFile(Path("cfg/mqtt/psk_file"), kMgw + "_mgw_gwagent_0:" + agenttest::Key('A') + "\n" + device + ":" +
                                             agenttest::Key('B') + "\n");
    agenttest::TestHandler agent(home.path(), probe, link);
    ASSERT_TRUE(agent.Init());
    ASSERT_EQ(agent.m_strType, "mgw");
    std::string archive;
    // Packing the armed folder yields an archive with only the two config files, and it removes
    // the marker.
    ASSERT_TRUE(agent.PackPendingBundle(device, archive));
    std::vector<std::string> members;
    ASSERT_TRUE(ArchiveReader::Check(archive, ArchiveRules(), &members, nullptr));
    std::sort(members.begin(), members.end());
    EXPECT_EQ(members, (std::vector<std::string>{"config_template.cfg", "tags11.csv"}));
    EXPECT_FALSE(PathExists(Marker()));
}

TEST_F(DevicePushTest, AStaleMarkerGoesBeforeTheFolderIsEmptied)
{
    // A refusal after the folder was emptied must not leave an old marker
    // that would make the agent send the empty folder.
    WriteFile(Marker(), "");
    // An empty cfg folder makes the dialogue stop after the first confirmation, and by then the
    // old marker and the stale outgoing file must already be gone.
    RemoveTree(Path("bundles/cfg/" + kGw));
    MakeDirs(Path("bundles/cfg/" + kGw));
    const std::string out = Run("1\n2\n1\n");
    EXPECT_NE(out.find("No config files are found under "), std::string::npos) << out;
    EXPECT_FALSE(PathExists(Marker()));
    EXPECT_FALSE(PathExists(Out() + "stale.cfg"));
}

TEST_F(DevicePushTest, SoftwareUpdateCopiesProgramsAndTemplatesFlat)
{
    // Only names ending in .tar.gz that have something before the suffix are listed, so notes.txt
    // and the bare .tar.gz are not offered.
    Software("gw", "release-7.tar.gz", GwRelease());
    WriteFile(Path("bundles/sw/gw/notes.txt"), "not offered");
    WriteFile(Path("bundles/sw/gw/.tar.gz"), "not offered either");
    // Device 1, software, archive 1, then two confirmations; the program and the template land
    // flat in the outgoing folder, without their folder paths.
    std::string out = Run("1\n1\n1\n1\n1\n");
    EXPECT_NE(out.find("    1. release-7.tar.gz\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("notes.txt"), std::string::npos);
    EXPECT_EQ(ReadFile(Out() + "mbpoll-qelo"), "ELF");
    EXPECT_EQ(ReadFile(Out() + "dataformats.cfg"), "3,16\n");
    EXPECT_TRUE(PathExists(Marker()));
    // Refused at the second confirmation: the files stay, no marker.
    unlink(Marker().c_str());
    // A 0 at the second confirmation, the one that would create the marker, keeps the copied files
    // but leaves the folder unarmed.
    out = Run("1\n1\n1\n1\n0\n");
    EXPECT_TRUE(PathExists(Out() + "mbpoll-qelo"));
    EXPECT_FALSE(PathExists(Marker()));
}

TEST_F(DevicePushTest, UnsafeSoftwareArchivesAreNotUnpacked)
{
    // Archives with a path climbing out through .., an absolute path, a symbolic link entry (tar
    // type '2') aimed at the root, and data that is not an archive at all. Each must be refused
    // with status 1 before anything lands outside or a marker appears.
    struct Case {
        const char* what;
        std::string gz;
    } cases[] = {
        {"parent folder", agenttest::TarBuilder().file("../escaped", "x").gzip()},
        {"absolute path", agenttest::TarBuilder().file("/tmp/escaped-abs", "x").gzip()},
        {"symbolic link", agenttest::TarBuilder().special("builds", '2', "/").gzip()},
        {"not an archive", "plain text"},
    };
    for (const auto& c : cases) {
        RemoveTree(Path("bundles/sw/gw"));
        Software("gw", "bad.tar.gz", c.gz);
        const std::string out = Run("1\n1\n1\n1\n1\n", true, 1);
        EXPECT_NE(out.find("Refusing to unpack"), std::string::npos) << c.what << out;
        EXPECT_FALSE(PathExists(Path("bundles/escaped"))) << c.what;
        EXPECT_FALSE(PathExists("/tmp/escaped-abs")) << c.what;
        EXPECT_FALSE(PathExists(Marker())) << c.what;
    }
}

// A copy that fails part-way (the outgoing folder is full) ends the push:
// what was copied goes, no marker arms the folder, the status tells.
TEST_F(DevicePushTest, ConfigPushIntoAFullFolderLeavesNothingArmed)
{
    QELO_REQUIRE_SANDBOX();
    SixConfigFiles(Path("bundles/cfg/" + kGw));
    WriteFile(Marker(), "");
    // The old marker must go, and the two files that did fit must be removed again, leaving the
    // folder empty and the status at 1.
    SmallFolder full(Out(), "8k");
    const std::string out = Run("1\n2\n1\n1\n", true, 1);
    EXPECT_NE(out.find("Unable to copy [" + Path("bundles/cfg/" + kGw + "/")), std::string::npos) << out;
    EXPECT_NE(out.find(": No space left on device\nRemoved what was copied into [" + Out() +
                       "]; nothing is armed\nPush FAILED! Quitting...\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Good bye"), std::string::npos) << out;
    EXPECT_EQ(Names(Out()), std::vector<std::string>{});
    EXPECT_FALSE(PathExists(Marker()));
}

TEST_F(DevicePushTest, SoftwarePushStopsAtAFailedUnpackingOrCopy)
{
    QELO_REQUIRE_SANDBOX();
    // Four programs of 3000 bytes each, so an 8k outgoing folder fills before all of them are
    // copied; withTemplates adds the template folder that a push also needs.
    agenttest::TarBuilder programs;
    programs.folder("builds/").folder("builds/build-target/").folder("builds/build-target/bins/");
    for (const char* p : {"mbpoll-qelo", "mbsrv-qelo", "ftpgrab-qelo", "iedpoll-qelo"})
        programs.file(std::string("builds/build-target/bins/") + p, std::string(3000, 'p'), 0755);
    agenttest::TarBuilder withTemplates = programs;
    withTemplates.folder("builds/build-target/cfg/")
        .folder("builds/build-target/cfg/protcfg/")
        .folder("builds/build-target/cfg/protcfg/templates/")
        .file("builds/build-target/cfg/protcfg/templates/dataformats.cfg", "3,16\n");
    struct Case {
        const char* what;
        std::string gz;
        std::string fullFolder, size;  // a small tmpfs there
        std::string says;
    } cases[] = {
        {"scratch folder full", withTemplates.gzip(), Path("bundles/swtmp"), "4k",
         "Unable to unpack [" + Path("bundles/swtmp/release.tar.gz") + "]: tar failed"},
        {"outgoing folder full", withTemplates.gzip(), Out(), "8k", ": No space left on device\n"},
        {"no templates folder", programs.gzip(), "", "",
         "The archive [release.tar.gz] holds no folder [builds/build-target/cfg/protcfg/templates/]\n"},
    };
    for (const Case& c : cases) {
        RemoveTree(Path("bundles/sw/gw"));
        Software("gw", "release.tar.gz", c.gz);
        // Each round starts with an old marker, which the failed push must remove.
        WriteFile(Marker(), "");
        // Declared inside the loop, so each round's tmpfs is unmounted before the next round
        // starts.
        std::unique_ptr<SmallFolder> full;
        if (!c.fullFolder.empty())
            full = std::make_unique<SmallFolder>(c.fullFolder, c.size);
        const std::string out = Run("1\n1\n1\n1\n1\n", true, 1);
        EXPECT_NE(out.find(c.says), std::string::npos) << c.what << out;
        EXPECT_NE(out.find("Removed what was copied into [" + Out() + "]; nothing is armed\nPush FAILED! Quitting...\n"),
                  std::string::npos)
            << c.what << out;
        EXPECT_EQ(out.find("Confirm (1=confirm, 0=exit) to touch["), std::string::npos) << c.what << out;
        EXPECT_EQ(Names(Out()), std::vector<std::string>{}) << c.what;
        EXPECT_EQ(Names(Path("bundles/swtmp")), std::vector<std::string>{}) << c.what;
        EXPECT_FALSE(PathExists(Marker())) << c.what;
    }
}

TEST_F(DevicePushTest, MasterAcceptsConfigButNoSoftwareAndUnknownDevicesAreRefused)
{
    Software("gw", "release-7.tar.gz", GwRelease());
    MakeDirs(Path("bundles/cfg/site_" + kMgw));
    // Device 2 is the master's site folder: a software push for it is refused by device type only
    // after the archive was unpacked into the scratch folder, and no marker is made for the
    // master.
    std::string out = Run("2\n1\n1\n1\n");
    EXPECT_NE(out.find("Do not know how to update to [mgw] device type!\n"), std::string::npos) << out;
    EXPECT_TRUE(PathExists(Path("bundles/swtmp/builds/build-target/bins/mbpoll-qelo")));
    EXPECT_FALSE(PathExists(Path("tmp/" + kMgw + "_mgw_gwagent_0_d_push")));
    // No outgoing folder for the device's MAC.
    RemoveTree(Path("bundles/data/" + kGw + "_gw_gwagent_0_d"));
    RemoveTree(Path("bundles/data/" + kGw + "_gw_gwagent_0_dx"));
    // Without an outgoing folder the device type cannot be found, so the dialogue stops right
    // after the device is picked.
    out = Run("1\n");
    EXPECT_NE(out.find("Unknown device type!\n"), std::string::npos) << out;
    // No software at all.
    RemoveTree(Path("bundles/sw/gw"));
    MakeDirs(Path("bundles/sw/gw"));
    // An empty software folder ends the dialogue with a message that names the folder searched.
    out = Run("2\n1\n1\n");
    EXPECT_NE(out.find("No s/w with .tar.gz extension found under " + Path("bundles/sw/gw/") + " folder\n"),
              std::string::npos)
        << out;
}

// The program itself: no broker, then a process named mosquitto; its
// standard input is empty, so the first answer reads as 0.
TEST(DevicePushProgram, BrokerCheckAndEndOfInput)
{
    QELO_REQUIRE_SANDBOX();
    const std::string home = SandboxHome();
    MakeDirs(home + "/gw-qelo/bundles/cfg/" + kGw);
    // Runs the built program as its own process with the argument u, while no broker process
    // exists yet.
    Process none({PROVIS_QELO, "u"});
    ASSERT_TRUE(none.wait(30s));
    EXPECT_NE(none.log().find("mosquitto broker is not running! Quitting...\n"), std::string::npos) << none.log();
    Process broker({"/usr/sbin/mosquitto", "-p", "18883"});
    // WaitFor polls BrokerRuns for up to ten seconds, so the next push starts only once the broker
    // is seen.
    ASSERT_TRUE(WaitFor([] { return DevicePush::BrokerRuns(); }, 10s));
    Process push({PROVIS_QELO, "u"});
    ASSERT_TRUE(push.wait(30s));
    EXPECT_NE(push.log().find("    1. " + kGw + "\nBad selection!\n"), std::string::npos) << push.log();

    // A push that fails part-way ends with a failure status.
    SixConfigFiles(home + "/gw-qelo/bundles/cfg/" + kGw);
    const std::string outgoing = home + "/gw-qelo/bundles/data/" + kGw + "_gw_gwagent_0_d";
    MakeDirs(home + "/gw-qelo/tmp");
    // The same full-folder failure as earlier, now driven through the program, which must exit
    // with status 1 and leave the folder empty and unarmed.
    SmallFolder full(outgoing, "8k");
    WriteFile(home + "/answers", "1\n2\n1\n1\n");
    // The shell receives the program as $0 and the answers file as $1, then execs the program with
    // its standard input redirected from that file.
    Process failed({"/bin/sh", "-c", "exec \"$0\" u < \"$1\"", PROVIS_QELO, home + "/answers"});
    EXPECT_EQ(failed.wait(30s), 1) << failed.log();
    EXPECT_NE(failed.log().find("Push FAILED! Quitting...\n"), std::string::npos) << failed.log();
    EXPECT_EQ(Names(outgoing), std::vector<std::string>{});
    EXPECT_FALSE(PathExists(home + "/gw-qelo/tmp/" + kGw + "_gw_gwagent_0_d_push"));
}
