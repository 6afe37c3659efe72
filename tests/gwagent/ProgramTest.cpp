// gwagent-qelo as a whole program inside the sandbox: a machine with its own
// interface, MAC and default route, the TLS-PSK broker on 19740 as the
// supervisor configures it, mosquitto_pub/mosquitto_sub as the other agent,
// and redis-server on 19739 with redis-cli as the provisioning tool.
#include "AgentMessage.h"
#include "AgentSettings.h"
#include "AgentTestSupport.h"
#include "FifoReader.h"
#include "MosquittoServer.h"
#include "Process.h"
#include "RedisServer.h"
#include "Sandbox.h"
#include "TempDir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <random>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

using namespace qelotest;

namespace {

const std::string kMac = "021122334455";
const std::string kSelfIp = "10.77.0.2";
const std::string kDevice = "00AABBCCDDEE_gw_gwagent_0";

void RunOk(const std::vector<std::string>& argv)
{
    Process p(argv);
    auto st = p.wait(30s);
    if (!st || *st != 0)
        throw std::runtime_error("command failed: " + argv[0] + " " + (argv.size() > 1 ? argv[1] : "") + ": " +
                                 p.log());
}

// The sandbox has only lo: give it the interface of a machine.
void SetUpMachine()
{
    // /sys of this network namespace, so the agent reads its own MAC.
    RunOk({"/usr/bin/mount", "-t", "sysfs", "sysfs", "/sys"});
    RunOk({"/usr/sbin/ip", "link", "add", "gw0", "type", "veth", "peer", "name", "gw0p"});
    RunOk({"/usr/sbin/ip", "link", "set", "gw0", "address", "02:11:22:33:44:55"});
    RunOk({"/usr/sbin/ip", "link", "set", "gw0", "up"});
    RunOk({"/usr/sbin/ip", "link", "set", "gw0p", "up"});
    RunOk({"/usr/sbin/ip", "addr", "add", kSelfIp + "/24", "dev", "gw0"});
    RunOk({"/usr/sbin/ip", "route", "add", "default", "via", "10.77.0.1", "dev", "gw0"});
}

std::string Root() { return SandboxHome() + "/gw-qelo/"; }

void MakeLayout()
{
    for (const char* d : {"bins", "bundles/cfg", "bundles/data", "tmp", "cfg/mqtt", "cfg/protcfg/editable",
                          "cfg/protcfg/templates", "cfg/protcfg/final"})
        MakeDirs(Root() + d);
}

std::string Hex(const std::string& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// mosquitto_sub printing "topic hexpayload" per message: every byte is seen.
class HexCapture {
public:
    HexCapture(const PskIdentity& id, const std::vector<std::string>& topics) : id_(id)
    {
        std::random_device rd;
        probe_ = "qelotest/probe/" + std::to_string(rd());
        std::vector<std::string> argv = {"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", "19740", "--psk",
                                         id.key, "--psk-identity", id.identity, "-F", "%t %x", "-t", probe_};
        for (const std::string& t : topics)
            argv.insert(argv.end(), {"-t", t});
        proc_ = Process(argv);
        bool ready = qelotest::WaitFor(
            [&] {
                MqttPublish(19740, id_, probe_, "ready");
                return qelotest::WaitFor([&] { return proc_.log().find(probe_ + " ") != std::string::npos; }, 300ms);
            },
            20s);
        if (!ready)
            throw std::runtime_error("HexCapture not ready: " + proc_.log());
    }
    bool WaitForLine(const std::string& line, std::chrono::milliseconds timeout = 30s)
    {
        return qelotest::WaitFor([&] { return proc_.log().find(line + "\n") != std::string::npos; }, timeout);
    }
    std::string log() const { return proc_.log(); }

private:
    PskIdentity id_;
    std::string probe_;
    Process proc_;
};

// One message with binary payload, through a file (mosquitto_pub -f).
int PublishBytes(const PskIdentity& id, const std::string& topic, const std::string& payload)
{
    TempDir dir("qelotest-pub");
    std::string file = dir.write("payload", payload);
    Process p({"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", "19740", "--psk", id.key, "--psk-identity",
               id.identity, "-t", topic, "-f", file});
    auto st = p.wait(15s);
    return st ? *st : -1;
}

// A gzip tar made by GNU tar of the files given (name -> content), below `sub` folders if any.
std::string TarOf(const std::vector<std::pair<std::string, std::string>>& files, const std::vector<std::string>& top)
{
    TempDir dir("qelotest-tar");
    for (const auto& f : files)
        dir.write("in/" + f.first, f.second);
    std::vector<std::string> argv = {"/usr/bin/tar", "-czf", dir.file("out.tar.gz"), "-C", dir.file("in"), "--"};
    argv.insert(argv.end(), top.begin(), top.end());
    RunOk(argv);
    return ReadFile(dir.file("out.tar.gz"));
}

// What the provisioning tool does: SET the archive, RPUSH its name.
void HandOver(const std::string& archive)
{
    TempDir work("qelotest-zeph");
    std::string file = work.write("zephcfg.tar.gz", archive);
    RunOk({"/bin/sh", "-c", "redis-cli -p 19739 -x SET zephcfg.tar.gz < " + file});
    RunOk({"redis-cli", "-p", "19739", "RPUSH", "gwagentq", "file_zephcfg.tar.gz"});
}

std::vector<std::string> Names(const std::vector<std::pair<std::string, std::string>>& files)
{
    std::vector<std::string> n;
    for (const auto& f : files)
        n.push_back(f.first);
    return n;
}

// A master machine: its broker knows the master's, a device's and an
// observer's identities, and its files name the master and the device.
struct MasterWithDevice {
    MasterWithDevice()
    {
        broker.start(19740);
        WriteFile(Root() + "cfg/gwagent.cfg", kSelfIp + "\n");
        WriteFile(Root() + "cfg/mqtt/psk_file",
                  self.identity + ":" + self.key + "\n" + device.identity + ":" + device.key + "\n");
    }
    // Pings as the device until the pong shows on down (the subscription
    // may still be on its way).
    bool PingAnswered(HexCapture& down, std::chrono::milliseconds timeout)
    {
        const std::string pong = kDevice + "_d " + Hex(BuildAgentMessage(kAgentCodePong));
        return WaitFor(
            [&] {
                PublishBytes(device, kDevice + "_u", BuildAgentMessage(kAgentCodePing));
                return down.WaitForLine(pong, 3s);
            },
            timeout);
    }

    const PskIdentity self{kMac + "_mgw_gwagent_0", kAgentDefaultPsk};
    const PskIdentity device{kDevice, kAgentDefaultPsk};
    const PskIdentity observer{"test_observer", RandomPskKey()};
    MosquittoServer broker{{self, device, observer}};
};

// A device machine: its master's broker knows the device's default identity
// and a test master that sends it bundles.
struct DeviceWithMaster {
    DeviceWithMaster() { broker.start(19740); }

    const std::string self = kMac + "_gw_gwagent_0";
    const PskIdentity device{self, kAgentDefaultPsk};
    const PskIdentity master{"test_master", RandomPskKey()};
    MosquittoServer broker{{device, master}};
};

class AgentProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        QELO_REQUIRE_SANDBOX();
        SetUpMachine();
        MakeLayout();
    }
    Process StartAgent() { return Process({GWAGENT_PROGRAM}); }
};

} // namespace

TEST_F(AgentProgram, DevicePingsItsMasterAndInstallsAConfigurationBundle)
{
    DeviceWithMaster machine;
    const std::string& self = machine.self;
    const PskIdentity& master = machine.master;
    WriteFile(Root() + "cfg/gwagent.cfg", "127.0.0.1\n");

    HexCapture up(master, {self + "_u"});
    FifoReader fifo("/tmp/gwagent-qelo.fifo");
    Process agent = StartAgent();
    ASSERT_TRUE(up.WaitForLine(self + "_u " + Hex(BuildAgentMessage(kAgentCodePing)))) << up.log();
    EXPECT_EQ(ReadFile(Root() + "cfg/identity.cfg"), self + "\n");
    ASSERT_TRUE(fifo.WaitFor("cb: OnSubscribe: 0: granted qos = 0", 30s)) << fifo.Drain();

    // A hostile archive changes nothing and the agent keeps running.
    agenttest::TarBuilder hostile;
    hostile.file("config_template.cfg", "evil\n").special("tags1.csv", '2', "/etc/passwd");
    ASSERT_EQ(PublishBytes(master, self + "_d", BuildAgentMessage(kAgentCodeFiles, hostile.gzip())), 0);
    ASSERT_TRUE(fifo.WaitFor("Rejected the archive received from", 30s)) << fifo.Drain();
    EXPECT_TRUE(agent.alive());
    EXPECT_FALSE(PathExists(Root() + "cfg/protcfg/editable/config_template.cfg"));

    const std::string provisioned = self + "_1620000000";
    const std::string key = RandomPskKey();
    std::vector<std::pair<std::string, std::string>> files = {
        {"config_template.cfg", "[template]\n"},
        {"tags100.CSV", "1,tag\n"},
        {"psk_file", provisioned + ":" + key + "\n"},
        {"notes.txt", "not installed\n"}};
    ASSERT_EQ(PublishBytes(master, self + "_d", BuildAgentMessage(kAgentCodeFiles, TarOf(files, Names(files)))), 0);
    auto status = agent.wait(60s);
    ASSERT_TRUE(status.has_value()) << fifo.Drain();
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(ReadFile(Root() + "cfg/protcfg/editable/config_template.cfg"), "[template]\n");
    EXPECT_EQ(ReadFile(Root() + "cfg/protcfg/editable/tags100.CSV"), "1,tag\n");
    EXPECT_EQ(ReadFile(Root() + "cfg/mqtt/psk_file"), provisioned + ":" + key + "\n");
    EXPECT_FALSE(PathExists(Root() + "cfg/protcfg/editable/notes.txt"));
    EXPECT_TRUE(PathExists(Root() + "tmp/regen-qelo"));
    EXPECT_EQ(fifo.Drain().find(key), std::string::npos);
}

// The device's configuration folder is full: the new master address cannot
// be written, and nothing else of the bundle (identities, template) is
// installed either; the agent runs on with its old configuration.
TEST_F(AgentProgram, DeviceThatCannotWriteItsNewMasterAddressInstallsNothing)
{
    DeviceWithMaster machine;
    const std::string& self = machine.self;
    const PskIdentity& master = machine.master;
    // cfg/ holds one page, which gwagent.cfg fills; its PSK and template
    // folders have room of their own.
    ASSERT_EQ(mount("tmpfs", (Root() + "cfg").c_str(), "tmpfs", 0, "size=4k"), 0) << strerror(errno);
    for (const char* d : {"cfg/mqtt", "cfg/protcfg"}) {
        MakeDirs(Root() + d);
        ASSERT_EQ(mount("tmpfs", (Root() + d).c_str(), "tmpfs", 0, nullptr), 0) << strerror(errno);
    }
    MakeDirs(Root() + "cfg/protcfg/editable");
    WriteFile(Root() + "cfg/gwagent.cfg", "127.0.0.1\n");
    const std::string psk = "001122334455_gw_mbpoll_1:" + RandomPskKey() + "\n";
    WriteFile(Root() + "cfg/mqtt/psk_file", psk);

    HexCapture up(master, {self + "_u"});
    FifoReader fifo("/tmp/gwagent-qelo.fifo");
    Process agent = StartAgent();
    ASSERT_TRUE(up.WaitForLine(self + "_u " + Hex(BuildAgentMessage(kAgentCodePing)))) << up.log();
    ASSERT_TRUE(fifo.WaitFor("cb: OnSubscribe: 0: granted qos = 0", 30s)) << fifo.Drain();

    std::vector<std::pair<std::string, std::string>> files = {
        {"gwagent.cfg", "10.77.0.9\n"},
        {"psk_file", self + "_1620000000:" + RandomPskKey() + "\n"},
        {"config_template.cfg", "[template]\n"}};
    ASSERT_EQ(PublishBytes(master, self + "_d", BuildAgentMessage(kAgentCodeFiles, TarOf(files, Names(files)))), 0);
    ASSERT_TRUE(fifo.WaitFor("Nothing of the bundle of [", 30s)) << fifo.Drain();
    EXPECT_NE(fifo.Drain().find("No space left on device"), std::string::npos);
    EXPECT_TRUE(agent.alive());
    EXPECT_EQ(ReadFile(Root() + "cfg/gwagent.cfg"), "127.0.0.1\n");
    EXPECT_EQ(ReadFile(Root() + "cfg/mqtt/psk_file"), psk);
    EXPECT_FALSE(PathExists(Root() + "cfg/protcfg/editable/config_template.cfg"));
    EXPECT_FALSE(PathExists(Root() + "tmp/regen-qelo"));
    agent.stop();
    for (const char* d : {"cfg/protcfg", "cfg/mqtt", "cfg"})
        umount((Root() + d).c_str());
}

TEST_F(AgentProgram, MasterAnswersAPingWithAPong)
{
    MasterWithDevice master;

    HexCapture down(master.observer, {kDevice + "_d"});
    FifoReader fifo("/tmp/gwagent-qelo.fifo");
    Process agent = StartAgent();
    ASSERT_TRUE(fifo.WaitFor("cb: OnConnect - Subscribing to " + kDevice + "_u", 30s)) << fifo.Drain();
    bool answered = master.PingAnswered(down, 60s);
    EXPECT_TRUE(answered) << down.log() << fifo.Drain();
    EXPECT_TRUE(agent.alive());
    EXPECT_EQ(ReadFile(Root() + "cfg/identity.cfg"), master.self.identity + "\n");
}

// The master's command store refusing connections is one log line per
// burst (not one a second); a store that stops answering (SIGSTOP) costs a
// time-out per cycle, and pings are still answered meanwhile.
TEST_F(AgentProgram, MasterOutlivesARefusingOrSilentCommandStore)
{
    MasterWithDevice master;
    HexCapture down(master.observer, {kDevice + "_d"});
    FifoReader fifo("/tmp/gwagent-qelo.fifo");
    Process agent = StartAgent();

    const std::string refused = "Connection error: Connection refused [127.0.0.1:19739]";
    ASSERT_TRUE(fifo.WaitFor(refused, 30s)) << fifo.Drain();
    std::this_thread::sleep_for(5s); // about five more cycles without a store
    EXPECT_EQ(Occurrences(fifo.Drain(), refused), 1u) << fifo.Drain();
    EXPECT_EQ(Occurrences(agent.log(), "Connection error"), 0u) << agent.log();

    RedisServer store;
    store.start(19739);
    EXPECT_TRUE(fifo.WaitFor("Connected to the command store again (", 30s)) << fifo.Drain();

    ASSERT_EQ(::kill(store.pid(), SIGSTOP), 0);
    std::this_thread::sleep_for(3s); // the agent's next pop waits on the silent store
    bool answered = master.PingAnswered(down, 30s);
    ::kill(store.pid(), SIGCONT);
    EXPECT_TRUE(answered) << down.log() << fifo.Drain();
    EXPECT_TRUE(agent.alive());
}

TEST_F(AgentProgram, MasterTakesInTheConfigurationArchiveFromTheCommandStore)
{
    const PskIdentity self{kMac + "_mgw_gwagent_0", kAgentDefaultPsk};
    MosquittoServer broker({self});
    broker.start(19740);
    RedisServer store;
    store.start(19739);
    WriteFile(Root() + "cfg/gwagent.cfg", kSelfIp + "\n");
    const std::string oldPsk = self.identity + ":" + self.key + "\n" + kMac + "_mgw_bridge_0:" + self.key + "\n" +
                               kDevice.substr(0, 12) + "_gw_mbpoll_7:" + RandomPskKey() + "\n";
    WriteFile(Root() + "cfg/mqtt/psk_file", oldPsk);
    MakeDirs(Root() + "bundles/cfg/AABBCCDDEEFF");
    WriteFile(Root() + "bundles/cfg/AABBCCDDEEFF/dev_type", "gw\n");

    FifoReader fifo("/tmp/gwagent-qelo.fifo");
    Process agent = StartAgent();

    // Elements that name no file, or another file, are dropped; the other file's key goes.
    store.Command({"SET", "other.tar.gz", "x"});
    store.Command({"SET", "hello", "kept"});
    store.Command({"RPUSH", "gwagentq", "hello", "file_other.tar.gz"});
    ASSERT_TRUE(fifo.WaitFor("File name is INVALID - so rejecting it", 30s)) << fifo.Drain();
    EXPECT_FALSE(store.CommandString({"GET", "other.tar.gz"}).has_value());
    EXPECT_EQ(store.CommandString({"GET", "hello"}), std::optional<std::string>("kept"));

    // A hostile archive: refused, the key stays for the sender, nothing changes.
    agenttest::TarBuilder hostile;
    hostile.folder(kMac + "/").file(kMac + "/dev_type", "gw\n").file("../" + kMac + "/psk_file", "x\n");
    HandOver(hostile.gzip());
    ASSERT_TRUE(fifo.WaitFor("key [zephcfg.tar.gz] left for the sender", 30s)) << fifo.Drain();
    EXPECT_TRUE(store.CommandString({"GET", "zephcfg.tar.gz"}).has_value());
    EXPECT_EQ(ReadFile(Root() + "cfg/mqtt/psk_file"), oldPsk);
    EXPECT_TRUE(PathExists(Root() + "bundles/cfg/AABBCCDDEEFF/dev_type"));
    EXPECT_TRUE(agent.alive());

    const std::string deviceMac = kDevice.substr(0, 12);
    const std::string provisioned = kDevice + "_1620000000";
    const std::string deviceKey = RandomPskKey();
    std::vector<std::pair<std::string, std::string>> files = {
        {kMac + "/dev_type", "gw\n"},
        {kMac + "/config_template.cfg", "[master template]\n"},
        {kMac + "/psk_file", ""},
        {deviceMac + "/dev_type", "gw\n"},
        {deviceMac + "/config_template.cfg", "[device template]\n"},
        {deviceMac + "/tags5.csv", "5,tag\n"},
        {deviceMac + "/psk_file", provisioned + ":" + deviceKey + "\n"}};
    HandOver(TarOf(files, {kMac, deviceMac}));
    auto status = agent.wait(60s);
    ASSERT_TRUE(status.has_value()) << fifo.Drain();
    EXPECT_EQ(*status, 0);
    EXPECT_FALSE(store.CommandString({"GET", "zephcfg.tar.gz"}).has_value());
    EXPECT_EQ(ReadFile(Root() + "cfg/mqtt/psk_file"),
              kDevice + ":" + std::string(kAgentDefaultPsk) + "\n" + provisioned + ":" + deviceKey + "\n" + kMac +
                  "_gw_gwagent_0:" + kAgentDefaultPsk + "\n" + kMac + "_mgw_bridge_0:" + self.key + "\n" +
                  self.identity + ":" + self.key + "\n");
    EXPECT_EQ(ReadFile(Root() + "cfg/protcfg/editable/config_template.cfg"), "[master template]\n");
    EXPECT_EQ(ReadFile(Root() + "bundles/cfg/" + deviceMac + "/tags5.csv"), "5,tag\n");
    EXPECT_FALSE(PathExists(Root() + "bundles/cfg/AABBCCDDEEFF"));
    EXPECT_TRUE(PathExists(Root() + "tmp/regen-qelo"));
    EXPECT_EQ(fifo.Drain().find(deviceKey), std::string::npos);
}

// A command store that refuses to hand out the archive (an ACL on GET) must
// not cost the hand-over: the element stays queued and the archive is taken
// in once the store serves it; the refusal is reported once, and its end
// once.
TEST_F(AgentProgram, MasterKeepsTheHandOverWhileTheStoreRefusesTheArchive)
{
    const PskIdentity self{kMac + "_mgw_gwagent_0", kAgentDefaultPsk};
    MosquittoServer broker({self});
    broker.start(19740);
    RedisServer store;
    store.start(19739);
    WriteFile(Root() + "cfg/gwagent.cfg", kSelfIp + "\n");
    WriteFile(Root() + "cfg/mqtt/psk_file", self.identity + ":" + self.key + "\n");
    FifoReader fifo("/tmp/gwagent-qelo.fifo");
    Process agent = StartAgent();
    ASSERT_TRUE(fifo.WaitFor("cb: OnConnect", 30s)) << fifo.Drain();

    store.Command({"ACL", "SETUSER", "default", "-get"});
    std::vector<std::pair<std::string, std::string>> files = {{kMac + "/dev_type", "gw\n"},
                                                              {kMac + "/config_template.cfg", "[t]\n"},
                                                              {kMac + "/psk_file", ""}};
    HandOver(TarOf(files, {kMac}));
    ASSERT_TRUE(fifo.WaitFor("Unable to get the file data", 30s)) << fifo.Drain();
    std::this_thread::sleep_for(3s); // several cycles while refused
    EXPECT_TRUE(agent.alive());
    EXPECT_EQ(store.CommandInt({"LLEN", "gwagentq"}), 1);
    store.Command({"ACL", "SETUSER", "default", "+get"});
    auto status = agent.wait(30s);
    ASSERT_TRUE(status.has_value()) << fifo.Drain();
    EXPECT_EQ(*status, 0);
    EXPECT_FALSE(store.CommandString({"GET", "zephcfg.tar.gz"}).has_value());
    EXPECT_EQ(store.CommandInt({"LLEN", "gwagentq"}), 0);
    EXPECT_EQ(ReadFile(Root() + "cfg/protcfg/editable/config_template.cfg"), "[t]\n");
    const std::string log = fifo.Drain();
    EXPECT_EQ(Occurrences(log, "Unable to get the file data"), 1u) << log;
    EXPECT_EQ(Occurrences(log, "Reading the command store again after "), 1u) << log;
}

TEST_F(AgentProgram, DeviceFallsBackToTheCloudBrokerWhenItsMasterIsUnreachable)
{
    // No broker behind the master address: connections are refused.
    WriteFile(Root() + "cfg/gwagent.cfg", "127.0.0.1\n");
    {
        FifoReader fifo("/tmp/gwagent-qelo.fifo");
        Process agent = StartAgent();
        ASSERT_TRUE(fifo.WaitFor("MQTTHandler: Connect failed.", 30s)) << fifo.Drain();
        auto status = agent.wait(150s);
        ASSERT_TRUE(status.has_value()) << fifo.Drain();
        EXPECT_EQ(*status, 0);
        EXPECT_TRUE(PathExists(Root() + "cfg/ignore_gwagent_cfg"));
    }
    // Started again, it asks the cloud broker, as an ordinary gateway with its default key.
    const std::string self = kMac + "_gw_gwagent_0";
    const PskIdentity observer{"test_observer", RandomPskKey()};
    MosquittoOptions all;
    all.bindLoopback = false;
    MosquittoServer cloud({{self, kAgentDefaultPsk}, observer}, all);
    cloud.start(19740);
    HexCapture up(observer, {self + "_u"});
    Process agent = StartAgent();
    EXPECT_TRUE(up.WaitForLine(self + "_u " + Hex(BuildAgentMessage(kAgentCodePing)))) << up.log();
}

TEST_F(AgentProgram, DeviceRefusedOnReconnectionFallsBackToTheCloudBroker)
{
    const std::string self = kMac + "_gw_gwagent_0";
    const PskIdentity master{"test_master", RandomPskKey()};
    MosquittoServer broker({{self, kAgentDefaultPsk}, master});
    broker.start(19740);
    WriteFile(Root() + "cfg/gwagent.cfg", "127.0.0.1\n");
    FifoReader fifo("/tmp/gwagent-qelo.fifo");
    Process agent = StartAgent();
    ASSERT_TRUE(fifo.WaitFor("cb: OnSubscribe: 0: granted qos = 0", 30s)) << fifo.Drain();

    // The broker dies and comes back without this machine's identity.
    broker.kill9();
    MosquittoServer stranger({master});
    stranger.start(19740);
    auto status = agent.wait(120s);
    ASSERT_TRUE(status.has_value()) << fifo.Drain();
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(PathExists(Root() + "cfg/ignore_gwagent_cfg"));
    EXPECT_NE(fifo.Drain().find("***** Will try using default cloud broker"), std::string::npos);
}
