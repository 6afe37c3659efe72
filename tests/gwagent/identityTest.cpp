// Who the machine is: interface, address, device type and identity from the
// machine's answers, and the start-up choices that follow from the files.
#include "AgentSettings.h"
#include "AgentTestSupport.h"
#include "Identity.h"

#include <gtest/gtest.h>

using namespace agenttest;

// RouteInterface returns the name after the last "dev" keyword in the route output. The second
// case shows that the last pair wins when two appear. An empty result means no usable interface.
// The cases give that for an error line, for empty output, for a trailing "dev" with no name, and
// for names such as "$(reboot)" or "../../etc".
TEST(Identity, RouteInterfaceFromIpRouteOutput)
{
    // Each case pairs raw command output with the interface name expected from it.
    struct Case {
        std::string output, iface;
    } cases[] = {
        {"192.0.2.1 via 10.0.0.1 dev eth0 src 10.0.0.2 uid 0 \n    cache \n", "eth0"},
        {"192.0.2.1 dev wlan0 src 10.0.0.2 dev enp3s0 uid 0\n", "enp3s0"},  // the last pair wins
        {"RTNETLINK answers: Network is unreachable\n", ""},
        {"", ""},
        {"192.0.2.1 via 10.0.0.1 dev\n", ""},
        {"192.0.2.1 dev $(reboot) src 10.0.0.2\n", ""},
        {"192.0.2.1 dev ../../etc src 10.0.0.2\n", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RouteInterface(c.output), c.iface) << c.output;
}

TEST(Identity, FirstIpv4AddressFromIpAddrOutput)
{
    EXPECT_EQ(FirstIpv4Address("2: eth0    inet 10.77.0.2/24 brd 10.77.0.255 scope global eth0\\ x\n"
                               "2: eth0    inet 10.77.0.9/24 scope global secondary eth0\n"),
              "10.77.0.2");
    EXPECT_EQ(FirstIpv4Address(""), "");
    EXPECT_EQ(FirstIpv4Address("Device \"eth9\" does not exist.\n"), "");
    EXPECT_EQ(FirstIpv4Address("2: eth0 inet not-an-address/24\n"), "");
}

// DeviceType looks at the first boardrev on the command line before the machine name. A value of
// k730, in either case and after "=" or ",", gives "k730". Otherwise armv7l gives "pd" and any
// other machine gives "gw". If the command line was not read, or uname did not run, the type is
// "unknown" whatever the other input says.
TEST(Identity, DeviceTypeFromCommandLineAndMachine)
{
    struct Case {
        bool cmdlineRead;
        std::string cmdline;
        bool unameRan;
        std::string machine, type;
    } cases[] = {
        {true, "console=ttyS0 boardrev=K730 quiet\n", true, "armv7l", "k730"},
        {true, "boardrev,k730,x\n", true, "x86_64", "k730"},
        {true, "boardrev=k700 quiet\n", true, "armv7l", "pd"},
        {true, "root=/dev/sda1 boardrev=k730\n", true, "x86_64", "gw"},  // keeps its line end
        {true, "boardrev=k700 boardrev=k730\n", true, "x86_64", "gw"},   // the first boardrev decides
        {true, "quiet\n", true, "armv7l", "pd"},
        {true, "quiet\n", true, "x86_64", "gw"},
        {true, "quiet\n", true, "aarch64", "gw"},
        {true, "quiet\n", false, "", "unknown"},
        {false, "", true, "x86_64", "unknown"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DeviceType(c.cmdlineRead, c.cmdline, c.unameRan, c.machine), c.type) << c.cmdline << c.machine;
}

// TakeIdentityFromPskLines overwrites type, identity and key in place when it accepts a line for
// this MAC's gwagent, and otherwise leaves the values set before the call. An "_mgw_" entry beats
// a provisioned "_gw_" one and switches the type to "mgw". The call ignores other MACs, other
// agents, a line without a colon, a key like "XYZ" and a "#" suffix.
TEST(Identity, IdentityAndKeyFromPskLines)
{
    const std::string mac = "AABBCCDDEEFF";
    struct Case {
        std::string name;
        std::vector<std::string> lines;
        std::string type, identity, key;
    } cases[] = {
        {"no lines", {}, "gw", mac + "_gw_gwagent_0", Key('0')},
        {"provisioned", {mac + "_gw_gwagent_0_1620000000:" + Key('A')}, "gw", mac + "_gw_gwagent_0_1620000000",
         Key('A')},
        {"master wins", {mac + "_gw_gwagent_0_1620000000:" + Key('A'), mac + "_mgw_gwagent_0:" + Key('B')}, "mgw",
         mac + "_mgw_gwagent_0", Key('B')},
        {"other machines", {"001122334455_gw_gwagent_0:" + Key('C'), mac + "_gw_mbpoll_7:" + Key('D')}, "gw",
         mac + "_gw_gwagent_0", Key('0')},
        {"one field", {mac + "_gw_gwagent_0_1"}, "gw", mac + "_gw_gwagent_0", Key('0')},
        {"invalid key", {mac + "_gw_gwagent_0_1:XYZ"}, "gw", mac + "_gw_gwagent_0", Key('0')},
        {"wildcard identity", {mac + "_gw_gwagent_0_#:" + Key('A')}, "gw", mac + "_gw_gwagent_0", Key('0')},
    };
    for (const Case& c : cases) {
        // Defaults are reset for every case, because the call only changes what it accepts, and a
        // value left from the previous case would hide a wrong result.
        std::string type = "gw", identity = mac + "_gw_gwagent_0", key = Key('0');
        TakeIdentityFromPskLines(c.lines, mac, type, identity, key);
        EXPECT_EQ(type, c.type) << c.name;
        EXPECT_EQ(identity, c.identity) << c.name;
        EXPECT_EQ(key, c.key) << c.name;
    }
}

// GetFirstFourParts cuts the string in place to its first four underscore-separated parts and
// returns true. With fewer than four parts it returns false and leaves the string as it was. Empty
// parts do not count, so "A__B_C_D" becomes "A_B_C_D".
TEST(Identity, FirstFourParts)
{
    std::string a = "A_B_C", b = "A_B_C_D_E", c = "A__B_C_D";
    EXPECT_FALSE(MQTTHandler::GetFirstFourParts(a));
    EXPECT_EQ(a, "A_B_C");
    EXPECT_TRUE(MQTTHandler::GetFirstFourParts(b));
    EXPECT_EQ(b, "A_B_C_D");
    EXPECT_TRUE(MQTTHandler::GetFirstFourParts(c));
    EXPECT_EQ(c, "A_B_C_D");
}

// Init against files in a temporary home, with a fixed machine.
class AgentStart : public ::testing::Test {
protected:
    // MAC reported by the fixture's probe; every expected identity below is built from it.
    const std::string mac = "AABBCCDDEEFF";
    // Temporary home directory; each test writes its cfg files here before it constructs the
    // handler, since Init reads them.
    AgentHome home;
    FakeProbe probe;
    FakeLink link;
};

TEST_F(AgentStart, OrdinaryGatewayWithoutMasterAddressUsesTheCloudBroker)
{
    TestHandler h(home.home(), probe, link);
    ASSERT_TRUE(h.Init());
    EXPECT_EQ(h.m_strType, "gw");
    EXPECT_EQ(h.m_strTopic, mac + "_gw_gwagent_0");
    EXPECT_EQ(h.m_strPSK, kAgentDefaultPsk);
    EXPECT_EQ(h.m_strBrokerIP, kAgentCloudBroker);
    EXPECT_EQ(h.m_nBrokerPort, 19740);
    EXPECT_EQ(h.m_strSelfIP, "10.77.0.2");
    EXPECT_EQ(home.read("cfg/identity.cfg"), mac + "_gw_gwagent_0\n");
    EXPECT_EQ(link.identity, mac + "_gw_gwagent_0");
    ASSERT_EQ(h.m_mapPeerToMsgQueue.size(), 1u);
    EXPECT_TRUE(home.exists("bundles/data/" + mac + "_gw_gwagent_0_d"));
    EXPECT_TRUE(home.exists("bundles/data/" + mac + "_gw_gwagent_0_u"));
}

TEST_F(AgentStart, OwnAddressInGwagentCfgMakesAMaster)
{
    home.write("cfg/gwagent.cfg", " 10.77.0.2 \n");
    TestHandler h(home.home(), probe, link);
    ASSERT_TRUE(h.Init());
    EXPECT_EQ(h.m_strType, "mgw");
    EXPECT_EQ(h.m_strTopic, mac + "_mgw_gwagent_0");
    EXPECT_EQ(h.m_strBrokerIP, "127.0.0.1");
    EXPECT_TRUE(home.exists("cfg/gwagent.cfg"));
}

// The ignore_gwagent_cfg marker makes Init treat gwagent.cfg as absent, so the agent goes to the
// cloud broker. Because psk_file also holds an "_mgw_" entry for this MAC, gwagent.cfg is deleted.
// identity.cfg still records the psk_file identity.
TEST_F(AgentStart, MarkerHidesGwagentCfgAndAPskMasterDeletesIt)
{
    home.write("cfg/gwagent.cfg", "10.77.0.2\n");
    home.write("cfg/ignore_gwagent_cfg", "");
    home.write("cfg/mqtt/psk_file", mac + "_mgw_gwagent_0:" + Key('B') + "\n");
    TestHandler h(home.home(), probe, link);
    ASSERT_TRUE(h.Init());
    EXPECT_FALSE(home.exists("cfg/gwagent.cfg"));
    // On the cloud broker a master is an ordinary gateway with its default identity.
    EXPECT_EQ(h.m_strType, "gw");
    EXPECT_EQ(h.m_strTopic, mac + "_gw_gwagent_0");
    EXPECT_EQ(h.m_strPSK, kAgentDefaultPsk);
    EXPECT_EQ(h.m_strBrokerIP, kAgentCloudBroker);
    EXPECT_EQ(home.read("cfg/identity.cfg"), mac + "_mgw_gwagent_0\n");
}

// Here the address probe fails, so the own address is empty. There is no marker, and the "_mgw_"
// psk_file entry alone makes the machine a master on 127.0.0.1. gwagent.cfg survives, unlike in
// the marker case above.
TEST_F(AgentStart, MasterWhoseOwnAddressIsUnknownKeepsGwagentCfg)
{
    home.write("cfg/gwagent.cfg", "10.77.0.1\n");
    home.write("cfg/mqtt/psk_file", mac + "_mgw_gwagent_0:" + Key('B') + "\n");
    probe.addrRuns = false;
    TestHandler h(home.home(), probe, link);
    ASSERT_TRUE(h.Init());
    EXPECT_EQ(h.m_strSelfIP, "");
    EXPECT_TRUE(home.exists("cfg/gwagent.cfg"));
    EXPECT_EQ(h.m_strType, "mgw");
    EXPECT_EQ(h.m_strBrokerIP, "127.0.0.1");
}

// A provisioned "_gw_" identity from psk_file is used with its key only while gwagent.cfg points
// at a master's broker. The "#" comment line is skipped. Once the file is gone, the cloud broker
// gets the default identity and PSK, yet identity.cfg keeps the provisioned name.
TEST_F(AgentStart, ProvisionedIdentityIsUsedOnlyOnTheMastersBroker)
{
    const std::string provisioned = mac + "_gw_gwagent_0_1620000000";
    home.write("cfg/mqtt/psk_file", "# keys\n" + provisioned + ":" + Key('A') + "\n");
    {
        home.write("cfg/gwagent.cfg", "10.77.0.1\n");
        TestHandler h(home.home(), probe, link);
        ASSERT_TRUE(h.Init());
        EXPECT_EQ(h.m_strTopic, provisioned);
        EXPECT_EQ(h.m_strPSK, Key('A'));
        EXPECT_EQ(h.m_strBrokerIP, "10.77.0.1");
        EXPECT_EQ(link.key, Key('A'));
    }
    {
        // Second Init in the same home with the same link, after gwagent.cfg is removed.
        unlink(home.path("cfg/gwagent.cfg").c_str());
        TestHandler h(home.home(), probe, link);
        ASSERT_TRUE(h.Init());
        EXPECT_EQ(h.m_strTopic, mac + "_gw_gwagent_0");
        EXPECT_EQ(h.m_strPSK, kAgentDefaultPsk);
        EXPECT_EQ(home.read("cfg/identity.cfg"), provisioned + "\n");
    }
}

// A gwagent.cfg line that is more than a bare address counts as naming no master, so the cloud
// broker is chosen.
TEST_F(AgentStart, GwagentCfgWithoutAnAddressSelectsTheCloudBroker)
{
    home.write("cfg/gwagent.cfg", "127.0.0.1; reboot\n");
    TestHandler h(home.home(), probe, link);
    ASSERT_TRUE(h.Init());
    EXPECT_EQ(h.m_strBrokerIP, kAgentCloudBroker);
}

// A master queues every gwagent entry of another MAC in psk_file, with or without a numeric
// suffix. It skips its own entries, other agents such as mbpoll and bridge, and the entry ending
// in "+". OnLinkConnect then subscribes to each peer's "_u" topic in the same order as the queue
// keys.
TEST_F(AgentStart, MasterListensToEveryDeviceAgentOfItsPskFile)
{
    home.write("cfg/gwagent.cfg", "10.77.0.2\n");
    home.write("cfg/mqtt/psk_file", mac + "_mgw_gwagent_0:" + Key('B') + "\n" + mac + "_mgw_bridge_0:" + Key('B') +
                                        "\n001122334455_gw_gwagent_0:" + Key('C') +
                                        "\n001122334455_gw_gwagent_0_1620000000:" + Key('D') +
                                        "\n001122334455_gw_mbpoll_7:" + Key('E') + "\n00112233445A_gw_gwagent_0+:" +
                                        Key('F') + "\n");
    TestHandler h(home.home(), probe, link);
    ASSERT_TRUE(h.Init());
    std::vector<std::string> peers;
    for (const auto& kv : h.m_mapPeerToMsgQueue)
        peers.push_back(kv.first);
    EXPECT_EQ(peers, (std::vector<std::string>{"001122334455_gw_gwagent_0", "001122334455_gw_gwagent_0_1620000000"}));
    EXPECT_TRUE(home.exists("bundles/data/001122334455_gw_gwagent_0_d"));
    h.OnLinkConnect(0);
    EXPECT_EQ(link.subscriptions,
              (std::vector<std::string>{"001122334455_gw_gwagent_0_u", "001122334455_gw_gwagent_0_1620000000_u"}));
}

// Init fails if any single probe fails: no route interface, an empty MAC, an unreadable command
// line or a failed uname. Each case has its own probe but shares the home and the link.
TEST_F(AgentStart, UnknownMachineDoesNotStart)
{
    struct Case {
        std::string name;
        FakeProbe probe;
    } cases[4];
    cases[0].name = "no route";
    cases[0].probe.route = "RTNETLINK answers: Network is unreachable\n";
    cases[1].name = "no MAC";
    cases[1].probe.mac = "";
    cases[2].name = "no cmdline";
    cases[2].probe.cmdlineReads = false;
    cases[3].name = "no uname";
    cases[3].probe.unameRuns = false;
    for (Case& c : cases) {
        TestHandler h(home.home(), c.probe, link);
        EXPECT_FALSE(h.Init()) << c.name;
    }
}
