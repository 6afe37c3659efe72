// Bundles: packing what a marker arms, installing what a device receives,
// forwarding master addresses and staging a device's new configuration.
#include "AgentMessage.h"
#include "AgentSettings.h"
#include "AgentTestSupport.h"
#include "ArchiveReader.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <random>

using namespace agenttest;

namespace {

// Own() builds the device identity from this MAC as kMac + "_gw_gwagent_0".
const std::string kMac = "AABBCCDDEEFF";
const std::string kPsk = kAgentDefaultPsk;

// Each test drives one TestHandler over a real home folder with a fake probe and link; home
// persists across Start calls, so a second Start acts as a restart that reads what the first one
// left.
class Bundles : public ::testing::Test {
protected:
    void StartDevice()
    {
        home.write("cfg/gwagent.cfg", "10.77.0.1\n");
        Start();
        ASSERT_EQ(handler->m_strType, "gw");
    }
    void StartMaster(const std::string& extraPsk = "")
    {
        home.write("cfg/gwagent.cfg", "10.77.0.2\n");
        home.write("cfg/mqtt/psk_file", kMac + "_mgw_gwagent_0:" + kPsk + "\n" + extraPsk);
        Start();
        ASSERT_EQ(handler->m_strType, "mgw");
    }
    void Start()
    {
        // Replacing the handler on the same home simulates a restart, and Init must succeed on
        // whatever files the test has written.
        handler.reset(new TestHandler(home.home(), probe, link));
        ASSERT_TRUE(handler->Init());
    }
    // Hands an archive to SaveIncomingBundle; true when the process would end.
    bool Receive(const std::string& peer, const std::string& archive, int* status = nullptr)
    {
        // An AgentExit from the handler becomes true, with its status copied out; a normal return
        // means the agent keeps running.
        std::string p = peer;
        try {
            handler->SaveIncomingBundle(p, kAgentCodeFiles, archive.data(), static_cast<int>(archive.size()));
        } catch (const AgentExit& e) {
            if (status)
                *status = e.status;
            return true;
        }
        return false;
    }
    std::string Own() const { return kMac + "_gw_gwagent_0"; }
    // Second names and journals an installation leaves while it runs.
    std::vector<std::string> Leftovers() const
    {
        // Walks the whole home recursively; any path containing ".undo-qelo" or "journal" is an
        // undo copy or journal an installation left behind, so tests expect an empty list once one
        // has finished or been taken back.
        std::vector<std::string> found;
        for (const auto& e : std::filesystem::recursive_directory_iterator(home.path("")))
            if (e.path().string().find(".undo-qelo") != std::string::npos ||
                e.path().string().find("journal") != std::string::npos)
                found.push_back(e.path().string());
        return found;
    }

    AgentHome home;
    FakeProbe probe;
    FakeLink link;
    // Recreated by each Start; tests call its methods directly and read fields such as m_strType
    // and m_strBrokerIP.
    std::unique_ptr<TestHandler> handler;
};

} // namespace

TEST_F(Bundles, NothingIsSentWithoutARegularFileBundle)
{
    StartDevice();
    const std::string folder = "bundles/data/" + Own() + "_u";
    const std::string marker = "tmp/" + Own() + "_u_push";
    struct Case {
        std::string name;
        std::function<void()> prepare;
        bool marker;
        bool kept;  // the bundle stays armed: it cannot be packed as it is
    } cases[] = {
        {"no marker", [&] { home.write(folder + "/a.csv", "1"); }, false, false},
        {"marker without folder", [&] { qelotest::RemoveTree(home.path(folder)); }, true, false},
        {"only a subfolder", [&] { home.write(folder + "/sub/x", "1"); }, true, true},
        {"a file and a subfolder", [&] { home.write(folder + "/a.csv", "1"); home.write(folder + "/sub/x", "1"); },
         true, true},
        {"empty folder", [&] { qelotest::MakeDirs(home.path(folder)); }, true, false},
        {"only the last send's archive", [&] { home.write(folder + "/push.tar.gz", "old"); }, true, false},
    };
    // Each case starts from scratch: folder and marker are removed, prepare builds the state, and
    // the marker is written only if the case asks for it.
    for (const Case& c : cases) {
        qelotest::RemoveTree(home.path(folder));
        unlink(home.path(marker).c_str());
        c.prepare();
        if (c.marker)
            home.write(marker, "");
        std::string archive;
        // Packing must be refused in every case and push.tar.gz must not be left; the marker stays
        // only where a subfolder keeps the bundle from being packed as it is, and is dropped
        // otherwise.
        EXPECT_FALSE(handler->PackPendingBundle(Own(), archive)) << c.name;
        EXPECT_EQ(home.exists(marker), c.kept) << c.name;
        EXPECT_FALSE(home.exists(folder + "/push.tar.gz")) << c.name;
    }
    // Once the subfolder is gone the armed bundle goes out.
    home.write(folder + "/a.csv", "1");
    home.write(folder + "/sub/x", "1");
    home.write(marker, "");
    std::string archive;
    EXPECT_FALSE(handler->PackPendingBundle(Own(), archive));
    qelotest::RemoveTree(home.path(folder + "/sub"));
    EXPECT_TRUE(handler->PackPendingBundle(Own(), archive));
    EXPECT_FALSE(home.exists(marker));
}

TEST_F(Bundles, PendingBundleIsPackedOnceAndOversizedOnesAreDropped)
{
    StartDevice();
    const std::string folder = "bundles/data/" + Own() + "_u";
    const std::string marker = "tmp/" + Own() + "_u_push";
    home.write(folder + "/report.csv", "1,2\n");
    home.write(folder + "/notes.txt", "n\n");
    home.write(marker, "");
    std::string archive;
    // Both files are packed and the marker is consumed, so the later call finds nothing armed.
    ASSERT_TRUE(handler->PackPendingBundle(Own(), archive));
    std::vector<std::string> members;
    ASSERT_TRUE(ArchiveReader::Check(archive, ArchiveRules(), &members, nullptr));
    // Member order is not relied on, so the list is sorted before it is compared.
    std::sort(members.begin(), members.end());
    EXPECT_EQ(members, (std::vector<std::string>{"notes.txt", "report.csv"}));
    EXPECT_FALSE(home.exists(marker));
    EXPECT_FALSE(handler->PackPendingBundle(Own(), archive));

    // Random bytes do not compress: over the limit once packed.
    std::mt19937 rng(7);
    // The fixed seed 7 makes the noise the same on each run; kAgentMaxArchiveBytes + 4096 random
    // bytes stay above the limit after gzip, so packing is refused and no push.tar.gz is left.
    std::string noise(kAgentMaxArchiveBytes + 4096, '\0');
    for (char& c : noise)
        c = static_cast<char>(rng());
    home.write(folder + "/big.bin", noise);
    home.write(marker, "");
    EXPECT_FALSE(handler->PackPendingBundle(Own(), archive));
    EXPECT_FALSE(home.exists(folder + "/push.tar.gz"));
}

TEST_F(Bundles, DeviceInstallsConfigurationAndEnds)
{
    StartDevice();
    const std::string provisioned = Own() + "_1620000000:" + Key('A') + "\n";
    int status = -1;
    // Members are routed by name: the template and tag file go to protcfg/editable,
    // dataformats.cfg to protcfg/templates and psk_file to cfg/mqtt, while notes.txt is not
    // installed; the agent ends with status 0 and leaves tmp/regen-qelo.
    ASSERT_TRUE(Receive(Own(), TarBuilder()
                                   .file("config_template.cfg", "[t]\n")
                                   .file("tags100.CSV", "1\n")
                                   .file("psk_file", provisioned)
                                   .file("notes.txt", "x")
                                   .file("dataformats.cfg", "f\n")
                                   .gzip(),
                        &status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(home.read("cfg/protcfg/editable/config_template.cfg"), "[t]\n");
    EXPECT_EQ(home.read("cfg/protcfg/editable/tags100.CSV"), "1\n");
    EXPECT_EQ(home.read("cfg/protcfg/templates/dataformats.cfg"), "f\n");
    EXPECT_EQ(home.read("cfg/mqtt/psk_file"), provisioned);
    EXPECT_FALSE(home.exists("cfg/protcfg/editable/notes.txt"));
    EXPECT_TRUE(home.exists("tmp/regen-qelo"));
}

TEST_F(Bundles, DeviceKeepsRunningWhenNothingIsInstallable)
{
    StartDevice();
    // A bundle holding only dev_type installs nothing, so the agent keeps running and no
    // regen-qelo marker appears.
    EXPECT_FALSE(Receive(Own(), TarBuilder().file("dev_type", "gw\n").gzip()));
    EXPECT_FALSE(home.exists("tmp/regen-qelo"));
    // A PSK file without one valid line is not installed, and the old one stays.
    home.write("cfg/mqtt/psk_file", Own() + ":" + Key('B') + "\n");
    // Neither line passes, so the received PSK file is refused whole and nothing ends the agent.
    EXPECT_FALSE(Receive(Own(), TarBuilder().file("psk_file", "bad id#:" + Key('C') + "\nx:short\n").gzip()));
    EXPECT_EQ(home.read("cfg/mqtt/psk_file"), Own() + ":" + Key('B') + "\n");
}

TEST_F(Bundles, ACutArchiveInstallsNothing)
{
    StartDevice();
    home.write("cfg/mqtt/psk_file", Own() + "_1620000000:" + Key('A') + "\n");
    // The master address arrives, the PSK file that follows it is cut off.
    const std::string tar =
        TarBuilder().file("gwagent.cfg", "10.77.0.9\n").file("psk_file", Own() + ":" + Key('B') + "\n").tar();
    // 1024 + 300 keeps gwagent.cfg's header and data block plus 300 bytes of psk_file's 512-byte
    // header; the gzip wrapping itself is complete, so only the tar inside is cut, and even the
    // complete address member must not be installed.
    EXPECT_FALSE(Receive(Own(), Gzip(tar.substr(0, 1024 + 300))));
    EXPECT_EQ(home.read("cfg/gwagent.cfg"), "10.77.0.1\n");
    EXPECT_EQ(home.read("cfg/mqtt/psk_file"), Own() + "_1620000000:" + Key('A') + "\n");
    EXPECT_FALSE(home.exists("tmp/regen-qelo"));
}

// A configuration as the device has it before a bundle arrives, and the
// bundle that replaces every part of it.
struct DeviceState {
    // The device's PSK file, template, program and previous program as they are before the bundle
    // arrives.
    std::string psk, tmpl, program, oldProgram;
};

TEST_F(Bundles, ABundleIsInstalledWholeOrNotAtAll)
{
    const DeviceState before{Own() + "_1620000000:" + Key('A') + "\n001122334455_gw_mbpoll_1:" + Key('C') + "\n",
                             "[old]\n", "old program", "older program"};
    const std::string sentPsk = Own() + "_1700000000:" + Key('D') + "\n";
    struct Case {
        std::string name;
        std::string address, psk;
        std::string blocked;  // a folder in the way of a temporary file
    } cases[] = {
        {"master address cannot be written", "10.77.0.9", sentPsk, "cfg/gwagent.cfg.tmp-qelo/x"},
        {"master address not valid", "10..77.0.9", sentPsk, ""},
        {"PSK file without a valid line", "10.77.0.9", "x:short\n", ""},
        {"last tag file cannot be written", "10.77.0.9", sentPsk, "cfg/protcfg/editable/tags1.csv.tmp-qelo/x"},
        {"previous program cannot be kept", "10.77.0.9", sentPsk, "bins/mbpoll-qelo.old.tmp-qelo/x"},
        {"nothing in the way", "10.77.0.9", sentPsk, ""},
    };
    for (const Case& c : cases) {
        StartDevice();
        home.write("cfg/mqtt/psk_file", before.psk);
        home.write("cfg/protcfg/editable/config_template.cfg", before.tmpl);
        home.write("bins/mbpoll-qelo", before.program, 0755);
        home.write("bins/mbpoll-qelo.old", before.oldProgram, 0755);
        unlink(home.path("cfg/protcfg/editable/tags1.csv").c_str());
        unlink(home.path("tmp/regen-qelo").c_str());
        // A file x inside a folder named like a temporary file turns that temporary path into a
        // folder, so the write to it fails at that step of the installation.
        if (!c.blocked.empty())
            home.write(c.blocked, "in the way");
        const std::string bundle = TarBuilder()
                                       .file("config_template.cfg", "[new]\n")
                                       .file("mbpoll-qelo", "new program")
                                       .file("gwagent.cfg", c.address + "\n")
                                       .file("psk_file", c.psk)
                                       .file("tags1.csv", "1\n")
                                       .gzip();
        // Only "nothing in the way" installs: "10..77.0.9" fails the address check and "x:short\n"
        // the PSK check, and in every other case all files, the program and its .old copy
        // included, must stay as before.
        const bool installed = c.blocked.empty() && c.address == "10.77.0.9" && c.psk == sentPsk;
        int status = -1;
        EXPECT_EQ(Receive(Own(), bundle, &status), installed) << c.name;
        if (installed) {
            EXPECT_EQ(status, 0);
            EXPECT_EQ(home.read("cfg/gwagent.cfg"), "10.77.0.9\n");
            EXPECT_EQ(home.read("cfg/mqtt/psk_file"), sentPsk);
            EXPECT_EQ(home.read("cfg/protcfg/editable/config_template.cfg"), "[new]\n");
            EXPECT_EQ(home.read("cfg/protcfg/editable/tags1.csv"), "1\n");
            EXPECT_EQ(home.read("bins/mbpoll-qelo"), "new program");
            // The program that was running becomes the .old copy, replacing the older one.
            EXPECT_EQ(home.read("bins/mbpoll-qelo.old"), before.program);
            EXPECT_TRUE(home.exists("tmp/regen-qelo"));
        } else {
            EXPECT_EQ(home.read("cfg/gwagent.cfg"), "10.77.0.1\n") << c.name;
            EXPECT_EQ(home.read("cfg/mqtt/psk_file"), before.psk) << c.name;
            EXPECT_EQ(home.read("cfg/protcfg/editable/config_template.cfg"), before.tmpl) << c.name;
            EXPECT_FALSE(home.exists("cfg/protcfg/editable/tags1.csv")) << c.name;
            EXPECT_EQ(home.read("bins/mbpoll-qelo"), before.program) << c.name;
            EXPECT_EQ(home.read("bins/mbpoll-qelo.old"), before.oldProgram) << c.name;
            EXPECT_FALSE(home.exists("tmp/regen-qelo")) << c.name;
        }
        if (!c.blocked.empty())
            qelotest::RemoveTree(home.path(c.blocked.substr(0, c.blocked.rfind('/'))));
        EXPECT_EQ(Leftovers(), std::vector<std::string>{}) << c.name;
    }
}

// An agent killed part-way through an installation (here by the file size
// limit, at the write of the big tag file) takes the changes back when it
// starts again.
TEST_F(Bundles, AnInstallationCutShortByAKillIsTakenBackAtTheNextStart)
{
    StartDevice();
    const std::string psk = Own() + "_1620000000:" + Key('A') + "\n";
    home.write("cfg/mqtt/psk_file", psk);
    home.write("cfg/protcfg/editable/config_template.cfg", "[old]\n");
    const std::string folder = "bundles/data/" + Own() + "_d/";
    home.write(folder + "gwagent.cfg", "10.77.0.9\n");
    home.write(folder + "psk_file", Own() + "_1700000000:" + Key('D') + "\n");
    home.write(folder + "config_template.cfg", "[new]\n");
    home.write(folder + "tags1.csv", std::string(200000, '1'));
    // The installation runs in a child with a 65536-byte file size limit; writing the 200000-byte
    // tags1.csv crosses it, and SIGXFSZ, whose default action ends the process, stops the child
    // part-way.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct rlimit limit = {65536, 65536};
        setrlimit(RLIMIT_FSIZE, &limit);
        std::string f = home.path(folder);
        // HandleReceivedBundleFiles works on the already unpacked _d folder, so no archive is
        // involved; _exit ends the child without running destructors or exit handlers copied from
        // the parent.
        handler->HandleReceivedBundleFiles(f, false);
        _exit(0);
    }
    int raw = 0;
    ASSERT_EQ(waitpid(child, &raw, 0), child);
    ASSERT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGXFSZ) << raw;
    // The master address and the identities went in before the kill.
    ASSERT_EQ(home.read("cfg/gwagent.cfg"), "10.77.0.9\n");
    // A non-empty list shows the journal or undo copies that the kill left behind.
    ASSERT_NE(Leftovers(), std::vector<std::string>{});

    // A new handler on the same home acts as the restart: its Init must take back the address, PSK
    // file and template, remove the new tag file and clear the leftovers, and it then reads the
    // old broker address.
    Start();
    EXPECT_EQ(home.read("cfg/gwagent.cfg"), "10.77.0.1\n");
    EXPECT_EQ(handler->m_strBrokerIP, "10.77.0.1");
    EXPECT_EQ(home.read("cfg/mqtt/psk_file"), psk);
    EXPECT_EQ(home.read("cfg/protcfg/editable/config_template.cfg"), "[old]\n");
    EXPECT_FALSE(home.exists("cfg/protcfg/editable/tags1.csv"));
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

TEST_F(Bundles, ProgramsAreReplacedWholeKeepingThePreviousOne)
{
    StartDevice();
    home.write("bins/mbpoll-qelo", "old program", 0755);
    int status = -1;
    // The program arrives with mode 0644 but is installed 0755, and the running one is kept as
    // mbpoll-qelo.old.
    ASSERT_TRUE(Receive(Own(), TarBuilder().file("mbpoll-qelo", "new program", 0644).gzip(), &status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(home.read("bins/mbpoll-qelo"), "new program");
    EXPECT_EQ(home.read("bins/mbpoll-qelo.old"), "old program");
    struct stat st;
    ASSERT_EQ(stat(home.path("bins/mbpoll-qelo").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // No temporary copy of the program may be left in bins.
    EXPECT_FALSE(home.exists("bins/.mbpoll-qelo.tmp-qelo"));
}

TEST_F(Bundles, ReceivedMasterAddress)
{
    // The "own address" case expects the PSK file to be rewritten to just this machine's mgw agent
    // and bridge identities with the default key; "another address" keeps only other machines'
    // lines, so both kMac lines go.
    struct Case {
        std::string name, address;
        std::string pskAfter;
    } cases[] = {
        {"own address", "10.77.0.2", kMac + "_mgw_gwagent_0:" + kPsk + "\n" + kMac + "_mgw_bridge_0:" + kPsk + "\n"},
        {"another address", "10.77.0.9", "001122334455_gw_mbpoll_1:" + Key('C') + "\n"},
    };
    for (const Case& c : cases) {
        StartDevice();
        home.write("cfg/mqtt/psk_file", Own() + "_1620000000:" + Key('A') + "\n" + kMac + "_gw_mbpoll_7:" + Key('B') +
                                            "\n001122334455_gw_mbpoll_1:" + Key('C') + "\n");
        ASSERT_TRUE(Receive(Own(), TarBuilder().file("gwagent.cfg", c.address + "\n").gzip())) << c.name;
        EXPECT_EQ(home.read("cfg/gwagent.cfg"), c.address + "\n") << c.name;
        EXPECT_EQ(home.read("cfg/mqtt/psk_file"), c.pskAfter) << c.name;
    }
    // Another machine's line that is not valid is left out; our own lines still go.
    StartDevice();
    // The other machine's line has a short key, so once our own lines are dropped nothing remains
    // and the PSK file is removed rather than left empty.
    home.write("cfg/mqtt/psk_file", Own() + "_1620000000:" + Key('A') + "\n001122334455_gw_mbpoll_1:short\n");
    ASSERT_TRUE(Receive(Own(), TarBuilder().file("gwagent.cfg", "10.77.0.9\n").gzip()));
    EXPECT_EQ(home.read("cfg/gwagent.cfg"), "10.77.0.9\n");
    EXPECT_FALSE(home.exists("cfg/mqtt/psk_file"));

    // A PSK file that cannot be rewritten, or a master address that cannot be
    // written: the old configuration stays whole.
    const std::string before = Own() + "_1620000000:" + Key('A') + "\n001122334455_gw_mbpoll_1:" + Key('C') + "\n";
    // Each path blocks one temporary file; the agent must not end, must change neither file and
    // must not arm regen-qelo, and the blocking folder is removed before the next round.
    for (const char* blocked : {"cfg/mqtt/psk_file.tmp-qelo/x", "cfg/gwagent.cfg.tmp-qelo/x"}) {
        StartDevice();
        home.write("cfg/mqtt/psk_file", before);
        unlink(home.path("tmp/regen-qelo").c_str());
        home.write(blocked, "a folder in the way of the temporary file");
        EXPECT_FALSE(Receive(Own(), TarBuilder().file("gwagent.cfg", "10.77.0.9\n").gzip())) << blocked;
        EXPECT_EQ(home.read("cfg/gwagent.cfg"), "10.77.0.1\n") << blocked;
        EXPECT_EQ(home.read("cfg/mqtt/psk_file"), before) << blocked;
        EXPECT_FALSE(home.exists("tmp/regen-qelo")) << blocked;
        const std::string folder = blocked;
        qelotest::RemoveTree(home.path(folder.substr(0, folder.rfind('/'))));
    }

    for (const char* bad : {"$(reboot)", "10..77.0.9", ".10.77.0.9", "10.77.0.9."}) {
        StartDevice();
        EXPECT_FALSE(Receive(Own(), TarBuilder().file("gwagent.cfg", std::string(bad) + "\n").gzip())) << bad;
        EXPECT_EQ(home.read("cfg/gwagent.cfg"), "10.77.0.1\n") << bad;
    }
}

TEST_F(Bundles, MasterForwardsMasterAddressesToTheDevicesTheyName)
{
    const std::string up = "001122334455_gw_gwagent_0";
    StartMaster(up + ":" + kPsk + "\n");
    // A file named "<MAC>_gw_gwagent.cfg" is staged as gwagent.cfg in the _d folder of
    // "<MAC>_gw_gwagent_0" and armed with a push marker, and that identity gets the default key in
    // the PSK file; the new entry ends the agent for a restart.
    const std::string archive = TarBuilder().file("AABBCCDDEEF0_gw_gwagent.cfg", "10.1.2.3\n").gzip();
    int status = -1;
    ASSERT_TRUE(Receive(up, archive, &status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(home.read("bundles/data/AABBCCDDEEF0_gw_gwagent_0_d/gwagent.cfg"), "10.1.2.3\n");
    EXPECT_TRUE(home.exists("tmp/AABBCCDDEEF0_gw_gwagent_0_d_push"));
    EXPECT_NE(home.read("cfg/mqtt/psk_file").find("AABBCCDDEEF0_gw_gwagent_0:" + kPsk + "\n"), std::string::npos);
    EXPECT_TRUE(home.exists("tmp/regen-qelo"));
    // The same upload again: the entry is there, no restart.
    unlink(home.path("tmp/regen-qelo").c_str());
    // The entry already exists, so the repeat returns without AgentExit and without regen-qelo.
    EXPECT_FALSE(Receive(up, archive));
    EXPECT_FALSE(home.exists("tmp/regen-qelo"));
    // A lower-case MAC names no device.
    EXPECT_FALSE(Receive(up, TarBuilder().file("aabbccddeef1_gw_gwagent.cfg", "10.1.2.3\n").gzip()));
    EXPECT_FALSE(home.exists("bundles/data/aabbccddeef1_gw_gwagent_0_d"));
}

TEST_F(Bundles, MasterStagesANewConfigurationUntilTheDeviceTakesItsIdentity)
{
    const std::string dev = "001122334455_gw_gwagent_0";
    const std::string provisioned = dev + "_1620000000";
    StartMaster(dev + ":" + kPsk + "\n");
    // bundles/cfg/<MAC> holds what was provisioned for the device: its new identity line with its
    // key, its template and its type.
    home.write("bundles/cfg/001122334455/psk_file", provisioned + ":" + Key('A') + "\n");
    home.write("bundles/cfg/001122334455/config_template.cfg", "[d]\n");
    home.write("bundles/cfg/001122334455/dev_type", "gw\n");

    std::string peer = dev;
    // While the peer still uses its old identity, staging copies the template into its _d folder,
    // arms the push, adds the provisioned line to the PSK file and ends the agent with AgentExit.
    EXPECT_THROW(handler->SetupNewConfigIfAnyForSending(peer), AgentExit);
    EXPECT_EQ(home.read("bundles/data/" + dev + "_d/config_template.cfg"), "[d]\n");
    EXPECT_TRUE(home.exists("tmp/" + dev + "_d_push"));
    EXPECT_TRUE(home.exists("tmp/regen-qelo"));
    EXPECT_NE(home.read("cfg/mqtt/psk_file").find(provisioned + ":" + Key('A')), std::string::npos);

    // After the restart the bundle goes out; a device that still uses its old
    // identity gets it again without another restart of everything.
    Start();
    unlink(home.path("tmp/regen-qelo").c_str());
    unlink(home.path("tmp/" + dev + "_d_push").c_str());
    link.published.clear();
    const std::string ping = BuildAgentMessage(kAgentCodePing);
    // A ping on the device's "_u" topic, followed by DrainQueues, must produce exactly one
    // message, and that message carries files.
    handler->OnLinkMessage(dev + "_u", 0, ping.data(), ping.size());
    handler->DrainQueues();
    ASSERT_EQ(link.published.size(), 1u);
    EXPECT_EQ(CheckAgentMessage(link.published[0].payload).code, kAgentCodeFiles);
    EXPECT_FALSE(home.exists("tmp/regen-qelo"));

    // Once the device uses its new identity nothing is staged.
    peer = provisioned;
    // With the provisioned identity as peer, nothing is staged and the call returns false instead
    // of throwing.
    EXPECT_FALSE(handler->SetupNewConfigIfAnyForSending(peer));
}
