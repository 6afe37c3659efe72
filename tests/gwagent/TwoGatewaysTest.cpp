// A master and a remote gateway on one machine: each in its own network, pid
// and mount namespaces with its own MAC, address, default route and home,
// joined by a veth link, each run by the real supervisor. The provisioning
// tool's hand-over reaches the master's command store; the configuration
// travels to the device over the master's TLS-PSK broker.
#include "AgentSettings.h"
#include "GatewayNode.h"
#include "Process.h"
#include "Sandbox.h"
#include "TempDir.h"

#include <gtest/gtest.h>

using namespace qelotest;

namespace {

const std::string kMasterMac = "020000000001";
const std::string kDeviceMac = "020000000002";
const std::string kDefault = kAgentDefaultPsk;

std::string ReadOr(const std::string& path)
{
    try {
        return ReadFile(path);
    } catch (...) {
        return "";
    }
}

} // namespace

TEST(TwoGateways, ConfigurationReachesTheDeviceThroughTheMaster)
{
    QELO_REQUIRE_SANDBOX();
    GatewayNode master("eth0", "02:00:00:00:00:01", "10.77.0.1", "10.77.0.254");
    GatewayNode device("eth0", "02:00:00:00:00:02", "10.77.0.2", "10.77.0.254");
    const std::string deviceId = kDeviceMac + "_gw_gwagent_0";
    master.Seed("cfg/gwagent.cfg", "10.77.0.1\n");
    master.Seed("cfg/mqtt/psk_file", kMasterMac + "_mgw_gwagent_0:" + kDefault + "\n" + kMasterMac +
                                         "_mgw_bridge_0:" + kDefault + "\n" + deviceId + ":" + kDefault + "\n");
    device.Seed("cfg/gwagent.cfg", "10.77.0.1\n");
    master.Start(QELO_INSTALL_HOME, QELO_BIN_DIR);
    device.Start(QELO_INSTALL_HOME, QELO_BIN_DIR);
    LinkNodes(master, device);
    ASSERT_TRUE(WaitFor([&] { return master.Ready() && device.Ready(); }, 60s)) << master.log() << device.log();

    // Both agents know who they are.
    ASSERT_TRUE(WaitFor([&] { return ReadOr(device.Path("cfg/identity.cfg")) == deviceId + "\n"; }, 60s))
        << device.log();
    ASSERT_TRUE(WaitFor([&] { return ReadOr(master.Path("cfg/identity.cfg")) == kMasterMac + "_mgw_gwagent_0\n"; },
                        60s))
        << master.log();

    // The provisioning tool's hand-over, into the master's command store.
    TempDir work("qelotest-two");
    const std::string provisioned = deviceId + "_1620000000";
    const std::string deviceKey = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
    work.write("in/" + kMasterMac + "/dev_type", "gw\n");
    work.write("in/" + kMasterMac + "/config_template.cfg", "");
    work.write("in/" + kDeviceMac + "/dev_type", "gw\n");
    work.write("in/" + kDeviceMac + "/config_template.cfg", "# device template\n");
    work.write("in/" + kDeviceMac + "/psk_file", provisioned + ":" + deviceKey + "\n");
    Process tar({"/usr/bin/tar", "-czf", work.file("zephcfg.tar.gz"), "-C", work.file("in"), "--", kMasterMac,
                 kDeviceMac});
    ASSERT_EQ(tar.wait(30s), 0) << tar.log();
    ASSERT_TRUE(WaitFor(
        [&] {
            return master.RunInNetwork({"/bin/sh", "-c",
                                        "redis-cli -p 19739 -x SET zephcfg.tar.gz < " + work.file("zephcfg.tar.gz")}) ==
                   0;
        },
        60s));
    ASSERT_EQ(master.RunInNetwork({"redis-cli", "-p", "19739", "RPUSH", "gwagentq", "file_zephcfg.tar.gz"}), 0);

    // The master takes it in: the key goes, the device's identities join its PSK file.
    std::string out;
    ASSERT_TRUE(WaitFor(
        [&] {
            master.RunInNetwork({"redis-cli", "-p", "19739", "EXISTS", "zephcfg.tar.gz"}, &out);
            return out.find('0') != std::string::npos;
        },
        60s));
    EXPECT_NE(ReadOr(master.Path("cfg/mqtt/psk_file")).find(provisioned + ":" + deviceKey), std::string::npos);

    // The device gets its folder at one of its next messages, installs it and
    // starts again under its provisioned identity, which the master's broker accepts.
    EXPECT_TRUE(WaitFor(
        [&] { return ReadOr(device.Path("cfg/protcfg/editable/config_template.cfg")) == "# device template\n"; },
        120s))
        << device.log();
    EXPECT_TRUE(WaitFor([&] { return ReadOr(device.Path("cfg/identity.cfg")) == provisioned + "\n"; }, 120s));
    EXPECT_EQ(ReadOr(device.Path("cfg/mqtt/psk_file")), provisioned + ":" + deviceKey + "\n");
    // Still answered by its master: no fall-back marker after a full check period.
    sleep(70);
    EXPECT_FALSE(PathExists(device.Path("cfg/ignore_gwagent_cfg")));
    EXPECT_EQ(ReadOr(device.Path("cfg/identity.cfg")), provisioned + "\n");
}
