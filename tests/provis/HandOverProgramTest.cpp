// Mode gen as a whole program: the generated files handed over through the
// command store on the fixed port 19739, read by the real supervisor
// (installed with scripts/install-home, stand-ins for the drivers), which
// takes them into editable/ and regenerates its per-driver files.
#include "ConfigGenerator.h"
#include "FifoLog.h"
#include "GeneratorSettings.h"
#include "KeyMask.h"
#include "Process.h"
#include "RedisServer.h"
#include "Sandbox.h"
#include "RemoteDelivery.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace qelotest;
namespace fs = std::filesystem;

namespace {

struct ToolRun {
    int status = -999;
    std::string out;
};

class HandOverProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QELO_REQUIRE_SANDBOX();
        home_ = SandboxHome();
        Process install({"/bin/sh", QELO_INSTALL_HOME, QELO_BIN_DIR, home_});
        ASSERT_EQ(install.wait(60s), 0) << install.log();
        for (const char* p : {"gwagent-qelo", "mbpoll-qelo", "mbsrv-qelo", "bridge-qelo"}) {
            std::string link = Bins() + p;
            unlink(link.c_str());
            ASSERT_EQ(symlink(QELO_STANDIN, link.c_str()), 0) << link;
        }
    }

    void TearDown() override
    {
        if (sup_ && sup_->alive()) {
            WriteFile(home_ + "/gw-qelo/tmp/full-stop-qelo", "");
            if (!sup_->wait(30s))
                sup_->stop();
        }
    }

    std::string Bins() const { return home_ + "/gw-qelo/bins/"; }
    std::string Editable() const { return home_ + "/gw-qelo/cfg/protcfg/editable/"; }
    std::string Final() const { return home_ + "/gw-qelo/cfg/protcfg/final/"; }
    std::string Generated() const { return home_ + "/gw-qelo/cfg/protcfg/auto-generated/"; }

    void StartSupervisor()
    {
        ProcessOptions o;
        o.setEnv["HOME"] = home_;
        o.unsetEnv.push_back("SUDO_USER");
        o.logPath = home_ + "/watchdog.out";
        sup_ = std::make_unique<Process>(std::vector<std::string>{Bins() + "watchdog-qelo"}, o);
        ASSERT_TRUE(WaitFor([] { return PortAcceptsConnections(19739); }, 15s));
    }

    void Settings(const std::string& extra)
    {
        WriteFile(home_ + "/gw-qelo/cfg/protcfg/autogen.cfg",
                  "# two drivers a side, three tags each\n"
                  "Modbus Client Count = 2\nModbus Server Count = 2\nTags Per Driver = 3\n"
                  "Start Tag Id = 10\nModbus Server IP Address = 127.0.0.1\n" +
                      extra);
    }

    ToolRun Gen()
    {
        ProcessOptions o;
        o.setEnv["HOME"] = home_;
        o.unsetEnv.push_back("SUDO_USER");
        Process p({PROVIS_QELO, "gen"}, o);
        std::optional<int> rc = p.wait(120s);
        if (!rc)
            p.kill9();
        return {rc.value_or(-999), p.log()};
    }

    // Mode gen to this machine's client side while the store refuses the
    // default user one command.
    ToolRun GenRefusing(const std::string& command)
    {
        RedisClient admin(19739);
        admin.Command({"ACL", "SETUSER", "default", "-" + command});
        Settings("Client Machine = 127.0.0.1\nClient Files merge-overwrite-none = overwrite\n");
        ToolRun r = Gen();
        admin.Command({"ACL", "SETUSER", "default", "+" + command});
        return r;
    }

    std::set<std::string> Files(const std::string& dir)
    {
        std::set<std::string> names;
        std::error_code ec;
        for (const fs::directory_entry& e : fs::directory_iterator(dir, ec))
            names.insert(e.path().filename().string());
        return names;
    }

    bool WaitForFinal(const std::set<std::string>& want)
    {
        return WaitFor([&] { return Files(Final()) == want; }, 40s);
    }

    std::string home_;
    std::unique_ptr<Process> sup_;
};

TEST_F(HandOverProgramTest, ClientSideIsTakenInAndRegenerated)
{
    StartSupervisor();
    // Left from an earlier configuration: erased by the hand-over.
    WriteFile(Editable() + "old.csv", "1,old\n");
    Settings("Client Machine = 127.0.0.1\nClient Files merge-overwrite-none = overwrite\n"
             "Server Files merge-overwrite-none = overwrite\n");  // no server machine: not sent
    ToolRun r = Gen();
    ASSERT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Delivery to [127.0.0.1] done")) << r.out;

    EXPECT_EQ((std::set<std::string>{"config_template.cfg", "umc1.csv", "umc2.csv"}), Files(Editable()));
    EXPECT_EQ(ReadFile(Generated() + "client_config_template.cfg"), ReadFile(Editable() + "config_template.cfg"));
    EXPECT_EQ(ReadFile(Generated() + "umc2.csv"), ReadFile(Editable() + "umc2.csv"));
    const std::string driver = "mbpoll_drv_umc1_127_0_0_1_50000_t_x_x_x_x.csv";
    ASSERT_TRUE(WaitForFinal({driver, "mbpoll_drv_umc2_127_0_0_1_50001_t_x_x_x_x.csv"}))
        << ReadFile(home_ + "/watchdog.out");
    // Format 3 of the installed table is one register wide: registers 1000, 1001, ...
    EXPECT_EQ("1,10,tag,1000,3,16,0,0,0,0,1,900,1,10,1,ascend,2592000,3,0,0,0,x,x,x,0\n"
              "1,11,tag,1001,4,16,0,0,0,0,1,900,1,10,1,ascend,2592000,3,0,0,0,x,x,x,0\n"
              "1,12,tag,1002,4,16,0,0,0,0,1,900,1,10,1,ascend,2592000,3,0,0,0,x,x,x,0\n",
              ReadFile(Final() + driver));
    RedisClient c(19739);
    EXPECT_EQ(0, c.Command({"EXISTS", "rcmdsq"}).integer);
}

TEST_F(HandOverProgramTest, BothSidesOnOneMachineOverMqttWithSqlfeed)
{
    StartSupervisor();
    // Same machine for both sides: delivered whatever the merge settings say.
    Settings("Generate MQTT Config Files instead of Modbus = true\n"
             "Client Machine = 127.0.0.1\nServer Machine = 127.0.0.1\nSqlfeed Machine = 127.0.0.1\n"
             "Number of parallel Sqlfeed Processes = 2\nSqlfeed One-shot Inserts Count = 70\n");
    ToolRun r = Gen();
    ASSERT_EQ(0, r.status) << r.out;
    std::string tmpl = ReadFile(Editable() + "config_template.cfg");
    EXPECT_EQ(ReadFile(Generated() + "config_template.cfg") + ReadFile(Generated() + "client_config_template.cfg") +
                  "sqlfeed:sqlfeedid1:5432:70\nsqlfeed:sqlfeedid2:5432:70\n",
              tmpl);
    EXPECT_EQ((std::set<std::string>{"config_template.cfg", "ums1.csv", "ums2.csv", "umc1.csv", "umc2.csv"}),
              Files(Editable()));
    // The identities and keys became this machine's PSK file.
    std::string psk = ReadFile(home_ + "/gw-qelo/cfg/mqtt/psk_file");
    EXPECT_EQ("CID1:<KEY>\nCID2:<KEY>\nSID1:<KEY>\nSID2:<KEY>\n", MaskKeys(psk));
    EXPECT_EQ(ReadFile(Generated() + "psk_file.csv"), psk);
    ASSERT_TRUE(WaitForFinal({"mqcli_drv_ums1.cfg", "mqcli_drv_ums1.csv", "mqcli_drv_ums2.cfg", "mqcli_drv_ums2.csv",
                              "mqsrvs_drv_ums1.cfg", "mqsrvs_drv_ums1.csv", "mqsrvs_drv_ums2.cfg",
                              "mqsrvs_drv_ums2.csv", "sqlfeed_sqlfeedid1_5432_70.csv",
                              "sqlfeed_sqlfeedid2_5432_70.csv"}))
        << ReadFile(home_ + "/watchdog.out");
    // The client's seven fields: its server's id, the broker, its identity and key.
    std::string cfg = ReadFile(Final() + "mqcli_drv_ums2.cfg");
    EXPECT_EQ("mqtt_client\nums2\n127.0.0.1\n50000\nCID2\n<KEY>\numc2.csv\n", MaskKeys(cfg));
}

TEST_F(HandOverProgramTest, SqlfeedMachineOfItsOwnGetsOnlySqlfeedLines)
{
    StartSupervisor();
    WriteFile(Editable() + "old.csv", "1,old\n");
    Settings("Sqlfeed Machine = 127.0.0.1\nSqlfeed DB Port = 5433\nSqlfeed One-shot Inserts Count = 9\n");
    ToolRun r = Gen();
    ASSERT_EQ(0, r.status) << r.out;
    EXPECT_EQ((std::set<std::string>{"config_template.cfg"}), Files(Editable()));
    EXPECT_EQ("sqlfeed:sqlfeedid1:5433:9\n", ReadFile(Editable() + "config_template.cfg"));
    // Regenerated with the template in place.
    EXPECT_TRUE(WaitForFinal({"sqlfeed_sqlfeedid1_5433_9.csv"})) << ReadFile(home_ + "/watchdog.out");
}

// The server address is what client lines (and MQTT lines) name: a Modbus
// server side delivered on its own needs none.
TEST_F(HandOverProgramTest, ServerAddressIsNeededOnlyByTheLinesThatNameIt)
{
    StartSupervisor();
    const std::string noAddress = "Modbus Client Count = 2\nModbus Server Count = 2\nTags Per Driver = 3\n";
    WriteFile(home_ + "/gw-qelo/cfg/protcfg/autogen.cfg",
              noAddress + "Server Machine = 127.0.0.1\nServer Files merge-overwrite-none = overwrite\n");
    ToolRun r = Gen();
    ASSERT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Delivery to [127.0.0.1] done")) << r.out;
    EXPECT_EQ((std::set<std::string>{"config_template.cfg", "ums1.csv", "ums2.csv"}), Files(Editable()));
    EXPECT_TRUE(WaitFor(
        [&] {
            std::set<std::string> f = Files(Final());
            return f.size() == 2 && std::all_of(f.begin(), f.end(), [](const std::string& n) {
                       return n.rfind("mbsrvs_drv_ums", 0) == 0;
                   });
        },
        40s))
        << ReadFile(home_ + "/watchdog.out");

    for (const char* side : {"Client Machine = 127.0.0.1\nClient Files merge-overwrite-none = overwrite\n",
                             "Generate MQTT Config Files instead of Modbus = true\nServer Machine = 127.0.0.1\n"
                             "Server Files merge-overwrite-none = overwrite\n"}) {
        WriteFile(home_ + "/gw-qelo/cfg/protcfg/autogen.cfg", noAddress + side);
        r = Gen();
        EXPECT_EQ(255, r.status) << side << r.out;
        EXPECT_NE(std::string::npos, r.out.find("Modbus Server IP Address is not set\n")) << side << r.out;
        EXPECT_EQ(std::string::npos, r.out.find("Delivery")) << side << r.out;
    }
}

TEST_F(HandOverProgramTest, GenStopsOnMissingTableBadSettingsOrPorts)
{
    const std::string formats = home_ + "/gw-qelo/cfg/protcfg/templates/dataformats.cfg";
    const std::string table = ReadFile(formats);
    struct Case {
        const char* settings;  // nullptr: no settings file
        bool table;
        const char* says;
    } cases[] = {
        {"", false, "FATAL: Data Formats Code file is missing in the templates folder!\n"},
        {nullptr, true, "Configuration File Error\n"},
        {"Tags Per Driver = 0\n", true, "Valid Tags Per Driver Count [1-10000]\nConfiguration File Error\n"},
        {"TCP Port Start Number = 65533\n", true, "Insufficient port numbers\n"},
    };
    for (const Case& c : cases) {
        unlink((home_ + "/gw-qelo/cfg/protcfg/autogen.cfg").c_str());
        if (c.settings)
            Settings(c.settings);
        if (c.table)
            WriteFile(formats, table);
        else
            unlink(formats.c_str());
        ToolRun r = Gen();
        EXPECT_EQ(255, r.status) << r.out;
        EXPECT_EQ(std::string("v-0-55-2021-10-13\n") + c.says, r.out);
    }
}

TEST_F(HandOverProgramTest, StoreThatRefusesTheFileIsAFailure)
{
    StartSupervisor();
    ToolRun r = GenRefusing("set");
    EXPECT_NE(0, r.status) << r.out;
    EXPECT_NE(std::string::npos,
              r.out.find("FATAL: Unable to SetMessage file data to " + Generated() + "config_template.cfg"))
        << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Delivery to [127.0.0.1] FAILED!")) << r.out;
}

TEST_F(HandOverProgramTest, NoReaderOrNoStoreIsAFailureAndOthersHandOversStay)
{
    // Not "overwrite": nothing is sent, so no store is needed.
    Settings("Client Machine = 127.0.0.1\nClient Files merge-overwrite-none = merge\n");
    ToolRun merge = Gen();
    EXPECT_EQ(0, merge.status) << merge.out;
    EXPECT_EQ(std::string::npos, merge.out.find("Delivery")) << merge.out;

    Settings("Client Machine = 127.0.0.1\nClient Files merge-overwrite-none = overwrite\n");
    ToolRun none = Gen();
    EXPECT_NE(0, none.status) << none.out;
    EXPECT_NE(std::string::npos, none.out.find("FATAL: Unable to connect to redis cmd db on 127.0.0.1!\n"))
        << none.out;

    // A command store nobody reads, holding another sender's pending hand-over.
    RedisServer store;
    store.start(19739);
    store.Command({"SET", "zephcfg.tar.gz", "archive"});
    store.CommandInt({"RPUSH", "gwagentq", "file_zephcfg.tar.gz"});
    auto t0 = std::chrono::steady_clock::now();
    ToolRun unread = Gen();
    EXPECT_NE(0, unread.status) << unread.out;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    EXPECT_NE(std::string::npos, unread.out.find("FATAL: [rcmdsq] was not taken")) << unread.out;
    EXPECT_EQ("archive", store.CommandString({"GET", "zephcfg.tar.gz"}).value_or(""));
    EXPECT_EQ(std::vector<std::string>{"file_zephcfg.tar.gz"}, store.CommandArray({"LRANGE", "gwagentq", "0", "-1"}));
    // Stopped before any file was sent, and the command nobody took is taken
    // back: the next reader of this store must not erase its configuration.
    EXPECT_NE(std::string::npos, unread.out.find("Withdrew [erase-regen-qelo] from rcmdsq: it was not taken\n"))
        << unread.out;
    EXPECT_EQ(0, store.CommandInt({"EXISTS", "rcmdsq", Generated() + "config_template.cfg"}));
}

// The machine's supervisor stops reading its command store (SIGSTOP) during
// a delivery: nothing of the delivery is left for it when it reads again.
TEST_F(HandOverProgramTest, WhatAFrozenSupervisorDidNotTakeIsNotLeftForIt)
{
    // The supervisor names each command it takes in its FIFO.
    FifoLog log("watchdog-qelo");
    StartSupervisor();
    WriteFile(Editable() + "old.csv", "1,old\n");
    Settings("Client Machine = 127.0.0.1\nClient Files merge-overwrite-none = overwrite\n");
    ASSERT_TRUE(sup_->signal(SIGSTOP));
    ToolRun r = Gen();
    ASSERT_TRUE(sup_->signal(SIGCONT));
    EXPECT_NE(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Withdrew [erase-regen-qelo] from rcmdsq: it was not taken\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Delivery to [127.0.0.1] FAILED!")) << r.out;
    // The supervisor runs on: a command queued now is taken after anything
    // left before it, and nothing before it was acted on.
    RedisClient c(19739);
    EXPECT_EQ(0, c.Command({"EXISTS", "rcmdsq"}).integer);
    c.Command({"RPUSH", "rcmdsq", "regen-qelo"});
    ASSERT_TRUE(log.WaitFor("Got command [regen-qelo]", 30s)) << log.text();
    EXPECT_EQ("1,old\n", ReadFileOr(Editable() + "old.csv"));
    EXPECT_EQ(std::string::npos, log.text().find("Got command [erase-regen-qelo]")) << log.text();
}

// Nobody reads rcmdsq and the tool's wait for its first command meets a
// fault of the store 2 s in: its connection is dropped, or the store answers
// 7 s late; or the store refuses the withdrawal. The tool connects again to
// take the command back; where it cannot, it says what the command may
// still do.
TEST_F(HandOverProgramTest, WithdrawalSurvivesALostConnectionOrALateStore)
{
    Settings("Client Machine = 127.0.0.1\nClient Files merge-overwrite-none = overwrite\n");
    RedisServer store;
    store.start(19739);
    enum class Left { Nothing, Command, Unknown };
    struct Case {
        const char* what;
        std::vector<std::string> fault;  // sent 2 s into the wait
        bool stopStore;                  // SIGSTOP 2 s into the wait, SIGCONT once the tool ended
        bool refuseWithdrawal;
        std::string says;
        Left left;
    } cases[] = {
        {"connection dropped", {"CLIENT", "KILL", "TYPE", "normal"}, false, false,
         "Withdrew [erase-regen-qelo] from rcmdsq, but whether another client had read it first is not known (",
         Left::Nothing},
        {"store answers late", {"CLIENT", "PAUSE", "7000", "ALL"}, false, false,
         "Withdrew [erase-regen-qelo] from rcmdsq: it was not taken\n", Left::Nothing},
        {"withdrawal refused", {}, false, true,
         "FATAL: Unable to withdraw [erase-regen-qelo] from rcmdsq on [127.0.0.1]: the store refused (NOPERM",
         Left::Command},
        // The store may still carry out the withdrawal it received when it
        // runs again: whether the command stays is not known.
        {"store stopped", {}, true, false,
         "FATAL: Unable to withdraw [erase-regen-qelo] from rcmdsq on [127.0.0.1]: no answer from the store (",
         Left::Unknown},
    };
    // A connection of its own for each step: the fault drops the others.
    auto command = [](const std::vector<std::string>& args) { return RedisClient(19739, 15s).Command(args); };
    for (const Case& c : cases) {
        command({"DEL", "rcmdsq"});
        if (c.refuseWithdrawal)
            command({"ACL", "SETUSER", "default", "-lrem"});
        std::thread fault([&] {
            RedisClient admin(19739, 15s);
            if (!WaitFor([&] { return admin.Command({"EXISTS", "rcmdsq"}).integer == 1; }, 10s))
                return;
            std::this_thread::sleep_for(2s);
            if (c.stopStore)
                kill(store.pid(), SIGSTOP);
            else if (!c.fault.empty())
                admin.Command(c.fault);
        });
        ToolRun r = Gen();
        fault.join();
        if (c.stopStore)
            kill(store.pid(), SIGCONT);
        command({"ACL", "SETUSER", "default", "+lrem"});
        EXPECT_NE(0, r.status) << c.what << r.out;
        EXPECT_NE(std::string::npos, r.out.find(c.says)) << c.what << r.out;
        EXPECT_NE(std::string::npos, r.out.find("Delivery to [127.0.0.1] FAILED!")) << c.what << r.out;
        if (c.left == Left::Nothing) {
            EXPECT_EQ(std::string::npos, r.out.find("FATAL: Unable to withdraw")) << c.what << r.out;
            EXPECT_EQ(0, command({"EXISTS", "rcmdsq"}).integer) << c.what;
            continue;
        }
        EXPECT_NE(std::string::npos,
                  r.out.find(".\nIt may still be carried out: the supervisor that reads it will empty "
                             "[127.0.0.1]'s editable configuration folder and ask for a regeneration\n"))
            << c.what << r.out;
        if (c.left == Left::Command) {
            RedisReply left = command({"LRANGE", "rcmdsq", "0", "-1"});
            ASSERT_EQ(1u, left.elements.size()) << c.what;
            EXPECT_EQ("erase-regen-qelo", left.elements[0].str) << c.what;
        }
    }
}

// The real supervisor reads the head of rcmdsq, acts on it and only then
// removes it. Here the store refuses it the removal, so it has emptied the
// editable folder while the command stays queued: the tool that takes the
// command back must not claim that it was not taken.
TEST_F(HandOverProgramTest, AWithdrawalTellsThatTheSupervisorHadReadTheCommand)
{
    FifoLog log("watchdog-qelo");
    StartSupervisor();
    WriteFile(Editable() + "old.csv", "1,old\n");
    ToolRun r = GenRefusing("ltrim");
    EXPECT_NE(0, r.status) << r.out;
    ASSERT_TRUE(log.WaitFor("Got command [erase-regen-qelo]", 5s)) << log.text();
    EXPECT_FALSE(PathExists(Editable() + "old.csv"));
    EXPECT_EQ(std::string::npos, r.out.find("it was not taken")) << r.out;
    EXPECT_NE(std::string::npos,
              r.out.find("Withdrew [erase-regen-qelo] from rcmdsq, but another client had read it first: "
                         "[127.0.0.1]'s editable configuration folder may already be emptied, with a regeneration "
                         "asked for\n"))
        << r.out;
    EXPECT_EQ(0, RedisClient(19739).Command({"EXISTS", "rcmdsq"}).integer);
}

// A file that cannot be read fails the delivery before the receiver (the
// real supervisor) has been asked to erase anything, and the message names
// the file and the reason.
TEST_F(HandOverProgramTest, AnUnreadableFileFailsTheDeliveryBeforeAnythingIsSent)
{
    FifoLog log("watchdog-qelo");
    StartSupervisor();
    WriteFile(Editable() + "old.csv", "1,old\n");
    GeneratorSettings settings;
    settings.m_strClientMachine = "127.0.0.1";
    settings.m_strClientFilesMergeOrOverwrite = "overwrite";
    std::map<unsigned int, unsigned long> details;
    ConfigGenerator files(home_, settings, details);
    MakeDirs(Generated());
    WriteFile(Generated() + "client_config_template.cfg", "modbus_client:umc1:127_0_0_1_50000_1:umc1.csv\n");
    WriteFile(Generated() + "umc1.csv", "1,tag,1000,3,16,0,0,0,0,1,900,1,10,1,ascend,2592000,3,0,0,0,x,x,x,0\n");
    files.m_vecClientFiles = {Generated() + "client_config_template.cfg", Generated() + "umc1.csv",
                              Generated() + "umc2.csv"};
    struct Case {
        bool folder;  // opens but cannot be read (as root, mode bits would not stop a read)
        const char* reason;
    } cases[] = {{true, "Is a directory"}, {false, "No such file or directory"}};
    for (const Case& c : cases) {
        RemoveTree(Generated() + "umc2.csv");
        if (c.folder)
            MakeDirs(Generated() + "umc2.csv");
        std::ostringstream out;
        EXPECT_FALSE(RemoteDelivery(settings, files, out).DeliverAll());
        EXPECT_EQ("FATAL: Unable to read [" + Generated() + "umc2.csv]: " + c.reason +
                      "; nothing was sent to [127.0.0.1]\nDelivery to [127.0.0.1] FAILED!\n",
                  out.str());
    }
    // The supervisor takes a command queued now after anything sent before
    // it: it got none of the delivery's.
    RedisClient c(19739);
    EXPECT_EQ(0, c.Command({"DBSIZE"}).integer);
    c.Command({"RPUSH", "rcmdsq", "regen-qelo"});
    ASSERT_TRUE(log.WaitFor("Got command [regen-qelo]", 30s)) << log.text();
    EXPECT_EQ(std::string::npos, log.text().find("Got command [erase-regen-qelo]")) << log.text();
    EXPECT_EQ("1,old\n", ReadFileOr(Editable() + "old.csv"));
}

}  // namespace
