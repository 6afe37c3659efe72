// The master's PSK file: merges, validation and the intake of a configuration
// archive's device folders.
#include "AgentSettings.h"
#include "AgentTestSupport.h"
#include "PskFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace agenttest;

namespace {

// Every identity that belongs to this device begins with this MAC.
const std::string kMac = "AABBCCDDEEFF";
const std::string kPsk = kAgentDefaultPsk;

// Each test starts from a configuration file and a PSK file that holds only this device's default
// line, and Init must have read the type "mgw" from them.
class MasterPsk : public ::testing::Test {
protected:
    void SetUp() override
    {
        home.write("cfg/gwagent.cfg", "10.77.0.2\n");
        home.write("cfg/mqtt/psk_file", kMac + "_mgw_gwagent_0:" + kPsk + "\n");
        handler.reset(new TestHandler(home.home(), probe, link));
        ASSERT_TRUE(handler->Init());
        ASSERT_EQ(handler->m_strType, "mgw");
    }
    // Reads the whole file back, so each check compares the exact lines, their order and the final
    // newline.
    std::string Psk() const { return home.read("cfg/mqtt/psk_file"); }

    AgentHome home;
    FakeProbe probe;
    FakeLink link;
    std::unique_ptr<TestHandler> handler;
};

} // namespace

TEST(PskFile, Validation)
{
    // Letters, digits, underscores, dots and dashes pass; the cases below show that an empty name,
    // a leading dash, dot or underscore, and any space, '#', '+', '/', ':' or newline fail.
    EXPECT_TRUE(IsValidPskIdentity("AABBCCDDEEFF_gw_gwagent_0_1620000000"));
    EXPECT_TRUE(IsValidPskIdentity("AABBCCDDEEFF_gw_mbpoll_drv_7.x-y"));
    for (const char* bad : {"", "a b", "a#", "a+", "a/b", "-a", ".a", "_a", "a:b", "a\nb"})
        EXPECT_FALSE(IsValidPskIdentity(bad)) << bad;
    // 129 characters is over the accepted length.
    EXPECT_FALSE(IsValidPskIdentity(std::string(129, 'A')));
    // 'G' is not a hex digit, and a 63-character key is refused.
    EXPECT_TRUE(IsValidPskKey(Key('a')));
    EXPECT_TRUE(IsValidPskKey(kPsk));
    EXPECT_FALSE(IsValidPskKey(Key('G')));
    EXPECT_FALSE(IsValidPskKey(std::string(63, 'A')));
}

TEST_F(MasterPsk, AddDefaultEntry)
{
    bool changed = false;
    // A lowercase letter in the MAC part and an identity too short to hold a MAC are both refused,
    // and neither touches the file or sets changed.
    EXPECT_FALSE(handler->AddDefaultEntryInMasterPSKFile("aABBCCDDEEF0_gw_gwagent_0", &changed));
    EXPECT_FALSE(handler->AddDefaultEntryInMasterPSKFile("AABB_gw", &changed));
    EXPECT_FALSE(changed);
    EXPECT_EQ(Psk(), kMac + "_mgw_gwagent_0:" + kPsk + "\n");

    // The default line is already there: the call succeeds but reports no change.
    EXPECT_TRUE(handler->AddDefaultEntryInMasterPSKFile(kMac + "_mgw_gwagent_0", &changed));
    EXPECT_FALSE(changed);

    // The second identity is present, but with a key other than the default.
    home.write("cfg/mqtt/psk_file", kMac + "_mgw_gwagent_0:" + kPsk + "\n001122334455_gw_gwagent_0:" + Key('A') + "\n");
    EXPECT_TRUE(handler->AddDefaultEntryInMasterPSKFile("001122334455_gw_gwagent_0", &changed));
    EXPECT_TRUE(changed);
    // The same identity with another key does not count: the default line goes beside it.
    EXPECT_EQ(Psk(), kMac + "_mgw_gwagent_0:" + kPsk + "\n001122334455_gw_gwagent_0:" + Key('A') +
                         "\n001122334455_gw_gwagent_0:" + kPsk + "\n");
}

TEST_F(MasterPsk, UpdateMergesNewKeysSorted)
{
    // The existing file is unsorted and holds a comment line; the input updates B0, adds A0, and
    // has one bad identity and one non-hex key.
    home.write("cfg/mqtt/psk_file", "Z0_gw_gwagent_0:" + Key('1') + "\n# comment\nB0_gw_gwagent_0:" + Key('2') + "\n");
    home.write("new_psk", "B0_gw_gwagent_0:" + Key('3') + "\nA0_gw_gwagent_0_1:" + Key('4') +
                              "\nbad#id:" + Key('5') + "\nC0_x:nothex\n");
    bool changed = false;
    EXPECT_TRUE(handler->UpdateMastePSKFile(home.path("new_psk"), &changed));
    EXPECT_TRUE(changed);
    // The merged file is sorted by identity, B0 takes the new key, and the comment and both
    // invalid lines are gone.
    EXPECT_EQ(Psk(), "A0_gw_gwagent_0_1:" + Key('4') + "\nB0_gw_gwagent_0:" + Key('3') + "\nZ0_gw_gwagent_0:" +
                         Key('1') + "\n");
    // Nothing new: not rewritten.
    EXPECT_TRUE(handler->UpdateMastePSKFile(home.path("new_psk"), &changed));
    EXPECT_FALSE(changed);
    // An input that cannot be read never empties the file.
    EXPECT_TRUE(handler->UpdateMastePSKFile(home.path("missing"), &changed));
    EXPECT_FALSE(changed);
    EXPECT_NE(Psk(), "");
}

TEST_F(MasterPsk, ConfigurationFoldersReplaceDriverIdentities)
{
    // The master's own lines plus a driver identity under this MAC, which the archive's folder for
    // this MAC should replace.
    home.write("cfg/mqtt/psk_file", kMac + "_mgw_gwagent_0:" + kPsk + "\n" + kMac + "_mgw_bridge_0:" + kPsk + "\n" +
                                        kMac + "_gw_mbpoll_7:" + Key('7') + "\n");
    const std::string in = "bundles/cfg.incoming/";
    // Each device folder is named by a MAC and holds dev_type; the x9 folder and the "notes"
    // folder are not expected to contribute any line.
    home.write(in + "001122334455/dev_type", "gw\n");
    home.write(in + "001122334455/psk_file", "001122334455_gw_gwagent_0_1620000000:" + Key('A') +
                                                 "\n001122334455_gw_mbpoll_3:" + Key('B') + "\n");
    home.write(in + "00112233445A/dev_type", "x9\n");
    home.write(in + "00112233445A/psk_file", "00112233445A_x9_gwagent_0_1:" + Key('C') + "\n");
    home.write(in + kMac + "/dev_type", "gw\n");
    home.write(in + kMac + "/config_template.cfg", "[master]\n");
    home.write(in + kMac + "/psk_file", kMac + "_mgw_mbpoll_1:" + Key('D') + "\n");
    home.write(in + "notes/dev_type", "gw\n");
    ASSERT_TRUE(handler->IntegrateZephCfgIntoMGW(home.path(in)));
    // Each gw folder gains its default gwagent line, kMac_gw_mbpoll_7 is replaced by the folder's
    // lines, the master's mgw lines stay, and the x9 folder adds nothing.
    EXPECT_EQ(Psk(), "001122334455_gw_gwagent_0:" + kPsk + "\n001122334455_gw_gwagent_0_1620000000:" + Key('A') +
                         "\n001122334455_gw_mbpoll_3:" + Key('B') + "\n" + kMac + "_gw_gwagent_0:" + kPsk + "\n" +
                         kMac + "_mgw_bridge_0:" + kPsk + "\n" + kMac + "_mgw_gwagent_0:" + kPsk + "\n" + kMac +
                         "_mgw_mbpoll_1:" + Key('D') + "\n");
    // The template from the folder of the master's own MAC is copied into the editable
    // configuration.
    EXPECT_EQ(home.read("cfg/protcfg/editable/config_template.cfg"), "[master]\n");
}

TEST_F(MasterPsk, ConfigurationWithoutDeviceFoldersChangesNothing)
{
    const std::string before = Psk();
    const std::string in = "bundles/cfg.incoming/";
    home.write(in + "00112233445A/dev_type", "x9\n");
    home.write(in + "readme", "x");
    // Without a valid device folder the call fails and the file is left as it was.
    EXPECT_FALSE(handler->IntegrateZephCfgIntoMGW(home.path(in)));
    EXPECT_EQ(Psk(), before);

    // A PSK file that cannot be read is not replaced by the archive's lines alone.
    home.write(in + "001122334455/dev_type", "gw\n");
    // Mode 0 makes the file unreadable, but root ignores permissions, so the check runs only for
    // other users.
    chmod(home.path("cfg/mqtt/psk_file").c_str(), 0);
    if (geteuid() != 0) {
        EXPECT_FALSE(handler->IntegrateZephCfgIntoMGW(home.path(in)));
    }
    // The permissions are restored so the file can be read and removed afterwards.
    chmod(home.path("cfg/mqtt/psk_file").c_str(), 0644);
}
