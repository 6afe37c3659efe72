// Three machines on one (ThreeMachineSystem): the configuration road. A tag
// switched on in the zeph database is published on request: the zeph host's
// supervisor runs the provisioning tool, which hands the master gateway's
// archive to the master's agent; the master stages the remote gateway's
// folder, the remote's agent installs it and its supervisor restarts the
// drivers with it; the new tag's values reach history. Faults on the way: the
// zeph host cut off during a publish, the master's agent stopped while the
// archive waits for it.

#include "FedModbus.h"
#include "OneMachineSystem.h"
#include "Process.h"
#include "Sandbox.h"
#include "TempDir.h"
#include "ThreeMachineSystem.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <memory>
#include <sstream>

using namespace qelotest;

namespace {

const std::string kRemoteMac = ThreeMachineSystem::kRemoteMac;
const int kNewTag = 2005;

// The remote's fed Modbus pair as the zeph database holds it: the server
// (device 1) and the client polling it (device 2), each with CounterA and
// CounterNew, the latter switched off until the test switches it on.
const char* kPlant = R"SQL(
INSERT INTO protocols (id, name) VALUES (1, 'MODBUS');
INSERT INTO device_types (id, name, protocol_id) VALUES (1, 'Counter board', 1), (2, 'SCADA link', 1);
INSERT INTO gateways (id, name, ip_address, config_queue) VALUES (1, 'Master', '10.77.0.1', '020000000001');
INSERT INTO devices (id, name, device_type_id, login_name, dev_password, source_type, monitoring_type, status_id) VALUES
    (1, 'Counter server', 2, '15020_1',           'gw_020000000002', 'OUTPUT', 'ONLINE', 1),
    (2, 'Counter board',  1, '127_0_0_1_15020_1', 'gw_020000000002', 'INPUT',  'ONLINE', 1);
INSERT INTO gateway_device_map (gateway_id, device_id, status_id) VALUES (1, 1, 1), (1, 2, 1);
INSERT INTO register_format (id, format_code) VALUES (1, 3);
INSERT INTO device_type_details (id, device_type_id, register, function_code, register_format_id, devicechannel) VALUES
    (1, 1, 20, 3, 1, ''), (2, 1, 40, 3, 1, ''), (3, 2, 20, 3, 1, ''), (4, 2, 40, 3, 1, '');
INSERT INTO device_details (id, device_id, device_type_detail_id, poll_interval, deadband) VALUES
    (11, 2, 1, 1, '0'), (12, 2, 2, 1, '0'), (13, 1, 3, 1, '0'), (14, 1, 4, 1, '0');
INSERT INTO asset_details (id, tag_name, status_id) VALUES (2001, 'CounterA', 1), (2005, 'CounterNew', 1);
INSERT INTO device_asset_map (device_detail_id, asset_detail_id, status_id) VALUES
    (11, 2001, 1), (12, 2005, 0), (13, 2001, 1), (14, 2005, 0);
)SQL";

// The per-driver file the supervisor wrote for a driver ("mbpoll_drv_2_":
// its name goes on with the port settings); empty when there is none.
std::string FinalFile(const GatewayNode& machine, const std::string& prefix)
{
    const std::string dir = machine.Path("cfg/protcfg/final/");
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
    if (!d)
        return "";
    while (dirent* e = readdir(d.get()))
        if (std::string(e->d_name).rfind(prefix, 0) == 0)
            return ReadFileOr(dir + e->d_name);
    return "";
}

// The line of `identity` in a PSK file's text ("<identity>:<key>"); empty when none.
std::string PskLine(const std::string& text, const std::string& identity)
{
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(identity + ":", 0) == 0)
            return line;
    return "";
}

class ThreeMachineConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QELO_REQUIRE_SANDBOX();
        sys = std::make_unique<ThreeMachineSystem>();
    }

    void TearDown() override
    {
        if (!sys)
            return;
        const std::string logs = sys->Logs();
        if (HasFailure())
            std::cerr << logs.substr(0, 40000) << "\n--- zeph provisqelo.log ---\n"
                      << ReadFileOr(sys->Zeph().Path("tmp/provisqelo.log")).substr(0, 8000) << "\n";
        EXPECT_EQ(SanitizerReport(logs), "");
        sys.reset();
    }

    std::unique_ptr<ThreeMachineSystem> sys;
};

TEST_F(ThreeMachineConfigTest, APublishedTagReachesTheRemoteDriverAndHistory)
{
    // The remote runs the database's configuration from before the change.
    GatewayNode& remote = sys->Remote();
    sys->AddRemoteDriverIdentity("mbpoll_2");
    sys->WriteEditable(remote, "feed-srv.csv", kFedServerTags);
    sys->WriteEditable(remote, "feed-poll.csv", kFedClientTags);
    sys->WriteEditable(remote, "config_template.cfg", kFedTemplate);
    sys->Start();
    // Programs' logs, shown when the case fails.
    for (const char* fifo : {"watchdog-qelo", "pgsink", "link1", "alarm"})
        sys->WatchLog(sys->Zeph(), fifo);
    sys->WatchLog(sys->Master(), "watchdog-qelo");
    for (const char* fifo : {"watchdog-qelo", "mbpoll_drv_2"})
        sys->WatchLog(remote, fifo);
    sys->Db().Sql(kPlant);
    for (const char* program : {"mbsrv-qelo", "mbpoll-qelo", "gwagent-qelo"})
        ASSERT_GT(sys->WaitProgram(remote, program, 60s), 0) << program << " was not started";
    ASSERT_GT(sys->WaitProgram(sys->Master(), "bridge-qelo", 60s), 0);
    ASSERT_GT(sys->WaitProgram(sys->Zeph(), "pgsink-qelo", 60s), 0);

    const std::string remoteIp = ThreeMachineSystem::kRemoteIp;
    auto feed = [&](int tid, const std::string& v) {
        try {
            FeedModbusServer(remoteIp, "1", tid, v);
        } catch (const std::exception&) {
            // The remote's command store restarts with its supervisor's programs.
        }
    };
    auto historyHas = [&](int tid, const std::string& v) {
        return sys->Db().Count("SELECT count(*) FROM history WHERE asset_detail_id = " + std::to_string(tid) +
                               " AND value_double::text = '" + v + "'") > 0;
    };
    // The road carries the old configuration's records, not the new tag's
    // (the server answers a poll block once it holds all of its registers).
    ASSERT_TRUE(WaitFor([&] {
        feed(2002, "5");
        feed(2001, "1111");
        feed(kNewTag, "4242");
        return historyHas(2001, "1111");
    }, 90s, 500ms)) << "no record of the old configuration reached history";
    const std::string oldAgent = ReadFileOr(remote.Path("cfg/identity.cfg"));
    ASSERT_EQ(oldAgent, kRemoteMac + "_gw_gwagent_0\n");
    const pid_t oldPoller = sys->ProgramPid(remote, "mbpoll-qelo");

    // The change, then the web application's publish request while the zeph
    // host is cut off: the tool tries the master again three times, then
    // gives up until the next request; nothing reaches the master.
    sys->Db().Sql("UPDATE device_asset_map SET status_id = 1 WHERE asset_detail_id = " + std::to_string(kNewTag));
    const std::string masterPsk = ReadFileOr(sys->Master().Path("cfg/mqtt/psk_file"));
    const std::string oldDriverLine = PskLine(masterPsk, kRemoteMac + "_gw_mbpoll_2");
    ASSERT_NE(oldDriverLine, "");
    auto provisLog = [&] { return ReadFileOr(sys->Zeph().Path("tmp/provisqelo.log")); };
    // The tool's output reaches its log when it ends, closed by this line.
    auto runsEnded = [&] { return Occurrences(provisLog(), "========================================\n"); };
    sys->SetZephConnected(false);
    sys->RequestPublish();
    ASSERT_TRUE(WaitFor([&] { return runsEnded() == 1; }, 90s, 500ms)) << provisLog();
    sys->SetZephConnected(true);
    EXPECT_EQ(Occurrences(provisLog(), "to [10.77.0.1]...FAILED!\n"), 4u) << provisLog();
    EXPECT_EQ(Occurrences(provisLog(), "...Successful\n"), 0u);
    EXPECT_EQ(ReadFileOr(sys->Master().Path("cfg/mqtt/psk_file")), masterPsk);
    EXPECT_EQ(sys->Db().Count("SELECT count(*) FROM history WHERE asset_detail_id = " + std::to_string(kNewTag)), 0);

    // Asked again once the zeph host is back, the master's agent stopped: the
    // archive waits unacknowledged and the tool tries again with new keys.
    // Woken, the agent takes the latest archive and acknowledges that try;
    // its broker knows the remote's new driver and agent identities.
    const pid_t agent = sys->ProgramPid(sys->Master(), "gwagent-qelo");
    ASSERT_GT(agent, 0);
    ASSERT_EQ(kill(agent, SIGSTOP), 0);
    sys->RequestPublish();
    const bool unacknowledged = WaitFor([&] { return Occurrences(provisLog(), "FAILED!\n") == 5; }, 40s, 200ms);
    ASSERT_EQ(kill(agent, SIGCONT), 0);
    ASSERT_TRUE(unacknowledged) << provisLog();
    ASSERT_TRUE(WaitFor([&] {
        return ReadFileOr(sys->Master().Path("cfg/mqtt/psk_file")).find(kRemoteMac + "_gw_gwagent_0_") !=
               std::string::npos;
    }, 60s, 500ms)) << "the master did not take the archive in\n" << provisLog();
    EXPECT_TRUE(WaitFor([&] { return runsEnded() == 2; }, 30s, 500ms));
    EXPECT_EQ(Occurrences(provisLog(), "to [10.77.0.1]...Successful\n"), 1u) << provisLog();
    EXPECT_EQ(Occurrences(provisLog(), "to [10.77.0.1]...FAILED!\n"), 5u) << provisLog();

    // The remote installs its folder and starts again under its new identity,
    // its per-driver file holding the new tag.
    ASSERT_TRUE(WaitFor([&] {
        return ReadFileOr(remote.Path("cfg/identity.cfg")).rfind(kRemoteMac + "_gw_gwagent_0_", 0) == 0;
    }, 120s, 500ms)) << "the remote did not take its new configuration";
    EXPECT_NE(ReadFileOr(remote.Path("cfg/protcfg/editable/tags2.csv")).find("2005,CounterNew,40,3,"),
              std::string::npos);
    // The driver's new key is the master's and the remote's (an archive the
    // master took and replaced before the remote fetched it is replaced on
    // the remote too).
    const std::string driverId = kRemoteMac + "_gw_mbpoll_2";
    std::string driverLine;
    EXPECT_TRUE(WaitFor([&] {
        driverLine = PskLine(ReadFileOr(remote.Path("cfg/mqtt/psk_file")), driverId);
        const std::string master = PskLine(ReadFileOr(sys->Master().Path("cfg/mqtt/psk_file")), driverId);
        return !driverLine.empty() && driverLine == master;
    }, 60s, 500ms)) << "the master's broker has another key than " << driverLine;
    const std::string driverKey = driverLine.substr(driverLine.find(':') + 1);
    EXPECT_EQ(driverKey.size(), 64u) << driverLine;
    EXPECT_EQ(ReadFileOr(sys->Master().Path("cfg/mqtt/psk_file")).find(oldDriverLine), std::string::npos)
        << "the driver's old key is still accepted";
    ASSERT_TRUE(WaitFor(
        [&] { return FinalFile(remote, "mbpoll_drv_2_").find(",2005,CounterNew,40,") != std::string::npos; }, 60s,
        500ms))
        << FinalFile(remote, "mbpoll_drv_2_");
    const pid_t newPoller = sys->WaitProgram(remote, "mbpoll-qelo", 60s, oldPoller);
    EXPECT_GT(newPoller, 0) << "the remote's poller was not started again";

    // The driver runs with it: the new tag's device value reaches history,
    // sent under the driver's provisioned key.
    EXPECT_TRUE(WaitFor([&] {
        feed(kNewTag, "4242");
        return historyHas(kNewTag, "4242");
    }, 90s, 500ms)) << "the new tag's value did not reach history";
    EXPECT_TRUE(WaitFor([&] {
        feed(2001, "2222");
        return historyHas(2001, "2222");
    }, 30s, 500ms)) << "the kept tag stopped reaching history";

    // The keys the archive gave the remote (its agent's and its drivers')
    // appear in no log or output of the three machines: the programs' FIFO
    // logs, the supervisors' output (which the programs they start share),
    // the provisioning tool's log, and whatever else the machines' programs
    // write to (the broker, a daemon, writes to /dev/null).
    std::vector<std::string> newKeys;
    std::istringstream remotePsk(ReadFileOr(remote.Path("cfg/mqtt/psk_file")));
    for (std::string line; std::getline(remotePsk, line);) {
        const size_t colon = line.find(':');
        if (colon != std::string::npos && line.substr(colon + 1) != ThreeMachineSystem::AgentDefaultKey())
            newKeys.push_back(line.substr(colon + 1));
    }
    EXPECT_GE(newKeys.size(), 2u) << ReadFileOr(remote.Path("cfg/mqtt/psk_file"));
    const auto outputs = sys->Outputs();
    for (const std::string& key : newKeys)
        for (const auto& [name, text] : outputs)
            EXPECT_TRUE(text.find(key) == std::string::npos) << "a provisioned key in " << name;
    std::cerr << newKeys.size() << " provisioned keys looked for in " << outputs.size() << " logs and outputs\n";
}

}  // namespace
