// provis-qelo c and provlite-qelo c as programs: the zeph database on a
// private PostgreSQL named by the web application's settings file, master
// gateways that cannot be reached, and a real master gateway node whose
// gateway agent takes the archive from its command store.
#include "AgentSettings.h"
#include "GatewayNode.h"
#include "PostgresServer.h"
#include "Process.h"
#include "Sandbox.h"
#include "RedisServer.h"
#include "TempDir.h"
#include "ZephSettingsMount.h"
#include "ZephStartupFiles.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

using namespace qelotest;

namespace {

// Blanks and both quote kinds: must reach libpq as one value.
const std::string kPassword = "pine 'crater\" 7";

class PublishProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QELO_REQUIRE_SANDBOX();
        pg.start();
        pg.createDatabase("plant");
        pg.loadSchemaFile(QELO_ZEPH_SCHEMA, "plant");
        pg.loadSchemaFile(QELO_PLANT_FIXTURE, "plant");
        pg.setPassword("qe user", kPassword);
        pg.exec("GRANT SELECT ON ALL TABLES IN SCHEMA public TO \"qe user\"", "plant");
        pg.requirePasswordOverTcp(true);
        mount = std::make_unique<ZephSettingsMount>();
        nlohmann::json doc;
        doc["ConnectionStrings"]["PostgreConnection"] = "Host=localhost;Port=" + std::to_string(pg.port()) +
                                                        ";Database=plant;Username=qe user;Password=" + kPassword;
        mount->Write(doc.dump(2));
        home = SandboxHome();
        // This zeph host hangs below its own master: no gwagent.cfg forwarding.
        MakeDirs(home + "/gw-qelo/cfg");
        MakeDirs(home + "/gw-qelo/tmp");
        WriteFile(home + "/gw-qelo/cfg/gwagent.cfg", "10.77.0.1\n");
    }

    std::string Run(const char* program, int* status)
    {
        Process p({program, "c"});
        auto rc = p.wait(300s);
        *status = rc ? *rc : -1;
        return p.log();
    }

    PostgresServer pg;
    std::unique_ptr<ZephSettingsMount> mount;
    std::string home;
};

size_t Count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

std::string ReadOr(const std::string& path)
{
    try {
        return ReadFile(path);
    } catch (...) {
        return "";
    }
}

// The master gateway node of the plant, reached from this machine (the zeph
// host) over a veth of its own.
void StartMaster(GatewayNode& master)
{
    const std::string mac = "020000000001";
    master.Seed("cfg/gwagent.cfg", "10.77.0.1\n");
    master.Seed("cfg/mqtt/psk_file", mac + "_mgw_gwagent_0:" + std::string(kAgentDefaultPsk) + "\n" + mac +
                                         "_mgw_bridge_0:" + kAgentDefaultPsk + "\n");
    // A master's command store must be reachable by the zeph host (the
    // installer's "master" role); the node installs the loopback one.
    std::string conf;
    for (std::string line : Lines(ReadFile(QELO_SOURCE_DIR "/config/redis/redis-cmds-qelo.conf"))) {
        if (line == "bind 127.0.0.1 -::1")
            line = "bind * -::*";
        else if (line == "protected-mode yes")
            line = "protected-mode no";
        else if (line == "dir @QELO_DB_DIR@")
            line = "dir \"" + master.home() + "/gw-qelo/db\"";
        conf += line + "\n";
    }
    master.Seed("cfg/redis/redis-cmds-qelo.conf", conf);
    master.Start(QELO_INSTALL_HOME, QELO_BIN_DIR);
    const std::string here = "qz" + std::to_string(master.InnerPid()), there = "qm" + std::to_string(master.InnerPid());
    ASSERT_EQ(Process({"/usr/sbin/ip", "link", "add", here, "type", "veth", "peer", "name", there}).wait(10s), 0);
    ASSERT_EQ(Process({"/usr/sbin/ip", "link", "set", there, "netns", std::to_string(master.InnerPid())}).wait(10s),
              0);
    ASSERT_EQ(master.RunInNetwork({"/usr/sbin/ip", "link", "set", there, "name", "eth0"}), 0);
    ASSERT_EQ(Process({"/usr/sbin/ip", "addr", "add", "10.77.0.254/24", "dev", here}).wait(10s), 0);
    ASSERT_EQ(Process({"/usr/sbin/ip", "link", "set", here, "up"}).wait(10s), 0);
    ASSERT_TRUE(WaitFor([&] { return master.Ready(); }, 60s)) << master.log();
    ASSERT_TRUE(WaitFor([&] { return ReadOr(master.Path("cfg/identity.cfg")) == mac + "_mgw_gwagent_0\n"; }, 60s))
        << master.log();
}

// What the master holds once its agent took the archive.
void ExpectArchiveTaken(GatewayNode& master)
{
    // The agent unpacked the device folders, took the remote gateway's
    // identities into its PSK file and installed its own driver.
    const std::string psk = ReadOr(master.Path("cfg/mqtt/psk_file"));
    EXPECT_NE(psk.find("020000000002_gw_mbpoll_11:"), std::string::npos) << psk;
    EXPECT_NE(psk.find("020000000002_gw_gwagent_0:"), std::string::npos) << psk;
    EXPECT_NE(psk.find("0200000000A4_pd_pdx_15:"), std::string::npos) << psk;
    EXPECT_TRUE(PathExists(master.Path("bundles/cfg/020000000002/tags11.csv")));
    EXPECT_EQ(ReadOr(master.Path("cfg/protcfg/editable/config_template.cfg")),
              "iec61850_client^13^10_77_0_30_102^tags13.csv\n");
    // Its supervisor regenerates the master's own driver from it.
    EXPECT_TRUE(WaitFor([&] { return PathExists(master.Path("cfg/protcfg/final/iedpoll_drv_13.cfg")); }, 60s));
}

}  // namespace

TEST_F(PublishProgramTest, UnreachableMasterIsRetriedThreeTimesThenTheStartupFilesAreWritten)
{
    int status = -1;
    const std::string out = Run(PROVIS_QELO, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Got the db connection params from /var/www/zeph.api/appsettings.json file:"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("crater"), std::string::npos) << "password in the output:\n" << out;
    EXPECT_EQ(Count(out, "to [10.77.0.1]...FAILED!"), 4u) << out;
    for (const char* retry : {"Retry #1...\n", "Retry #2...\n", "Retry #3...\n"})
        EXPECT_EQ(Count(out, retry), 1u) << retry;
    EXPECT_EQ(out.find("Retry #4"), std::string::npos);
    EXPECT_NE(ReadOr(home + "/gw-qelo/cfg/zeph/startup.cfg").find(home + "/gw-qelo/bins/link-qelo 10.77.0.1\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(PathExists(home + "/gw-qelo/tmp/regen-qelo"));
}

TEST_F(PublishProgramTest, LightBuildPublishesNothing)
{
    int status = -1;
    const std::string out = Run(PROVLITE_QELO, &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("No master gateways are configured! So, no need of [" + home +
                       "/gw-qelo/cfg/zeph/startup.cfg] file setup\n"),
              std::string::npos)
        << out;
    EXPECT_FALSE(PathExists(home + "/gw-qelo/cfg/zeph/startup.cfg"));
    EXPECT_FALSE(PathExists(home + "/gw-qelo/bundles/zephcfg"));
}

TEST_F(PublishProgramTest, TheMastersGatewayAgentTakesTheArchive)
{
    GatewayNode master("eth0", "02:00:00:00:00:01", "10.77.0.1", "10.77.0.254");
    ASSERT_NO_FATAL_FAILURE(StartMaster(master));
    int status = -1;
    const std::string out = Run(PROVIS_QELO, &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("to [10.77.0.1]...Successful\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Retry #"), std::string::npos) << out;
    ExpectArchiveTaken(master);
}

// The whole road: the web application asks for publication through cmdq,
// the zeph host's supervisor runs provis-qelo c, the master takes the archive
// and the zeph host's start-up list gains the master's queue link.
TEST_F(PublishProgramTest, TheZephHostsSupervisorPublishesOnRequest)
{
    GatewayNode master("eth0", "02:00:00:00:00:01", "10.77.0.1", "10.77.0.254");
    ASSERT_NO_FATAL_FAILURE(StartMaster(master));
    ASSERT_EQ(Process({"/bin/sh", QELO_INSTALL_HOME, QELO_BIN_DIR, home, "zeph"}).wait(60s), 0);
    const std::string startup = home + "/gw-qelo/cfg/zeph/startup.cfg";
    MakeDirs(home + "/gw-qelo/cfg/zeph");
    WriteFile(startup, home + "/gw-qelo/bins/redis-server " + home + "/gw-qelo/cfg/redis/redis-zeph-qelo.conf\n");
    Process supervisor({home + "/gw-qelo/bins/watchdog-qelo"});
    ASSERT_TRUE(WaitFor([] { return PortAcceptsConnections(19741); }, 60s)) << supervisor.log();
    ASSERT_EQ(Process({"/usr/bin/redis-cli", "-p", "19741", "RPUSH", "cmdq", "{\"cmd\":\"zeph-publish\"}"}).wait(10s), 0);
    ASSERT_TRUE(WaitFor([&] { return ReadOr(startup).find("link-qelo 10.77.0.1\n") != std::string::npos; }, 120s))
        << ReadOr(home + "/gw-qelo/tmp/provisqelo.log");
    // The run's output reaches the log when the program ends.
    EXPECT_TRUE(WaitFor([&] { return ReadOr(home + "/gw-qelo/tmp/provisqelo.log").find("=====\n") != std::string::npos; },
                        60s));
    const std::string log = ReadOr(home + "/gw-qelo/tmp/provisqelo.log");
    EXPECT_NE(log.find("to [10.77.0.1]...Successful\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("crater"), std::string::npos);
    EXPECT_NE(log.find("020000000002_gw_mbpoll_11:****\n"), std::string::npos) << "keys are not written out";
    ExpectArchiveTaken(master);
}

// A small file system, full after its first page of data, mounted in the
// test's private mount namespace over `dir`.
void MountFullSoon(const std::string& dir)
{
    MakeDirs(dir);
    ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=4k"), 0) << dir << ": " << strerror(errno);
}

// A write that fails ends the run with its message, and nothing is handed
// over: not to the master gateway (its agent would take a bundle naming a
// tag file that is not in it), not to this machine's agent, and no
// regeneration is asked for start-up files that are not there.
TEST_F(PublishProgramTest, AFailedWriteHandsNothingOver)
{
    GatewayNode master("eth0", "02:00:00:00:00:01", "10.77.0.1", "10.77.0.254");
    ASSERT_NO_FATAL_FAILURE(StartMaster(master));
    const std::string pskBefore = ReadOr(master.Path("cfg/mqtt/psk_file"));
    ASSERT_NO_FATAL_FAILURE(MountFullSoon(home + "/gw-qelo/bundles/zephcfg"));
    int status = -1;
    std::string out = Run(PROVIS_QELO, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("FATAL: Unable to write [" + home + "/gw-qelo/bundles/zephcfg/"), std::string::npos) << out;
    EXPECT_NE(out.find("; nothing is published\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Moving ["), std::string::npos) << out;
    EXPECT_EQ(out.find("Done\n"), std::string::npos) << out;
    EXPECT_FALSE(PathExists(home + "/gw-qelo/cfg/zeph/startup.cfg"));
    RedisClient store(19739, 5s, "10.77.0.1");
    EXPECT_EQ(store.Command({"EXISTS", "zephcfg.tar.gz", "gwagentq"}).integer, 0);
    EXPECT_EQ(ReadOr(master.Path("cfg/mqtt/psk_file")), pskBefore);
    ASSERT_EQ(umount((home + "/gw-qelo/bundles/zephcfg").c_str()), 0);

    // The upload folder of this machine's own agent (no master of its own:
    // the master addresses go to the cloud master through it).
    unlink((home + "/gw-qelo/cfg/gwagent.cfg").c_str());
    WriteFile(home + "/gw-qelo/cfg/identity.cfg", "020000000099_gw_gwagent_0\n");
    const std::string upload = home + "/gw-qelo/bundles/data/020000000099_gw_gwagent_0_u";
    ASSERT_NO_FATAL_FAILURE(MountFullSoon(upload));
    out = Run(PROVIS_QELO, &status);
    EXPECT_NE(out.find("FATAL: Unable to write [" + upload + "/"), std::string::npos) << out;
    EXPECT_NE(out.find("Unable to send gwagent.cfg files to cloud master gateway!\n"), std::string::npos) << out;
    EXPECT_FALSE(PathExists(home + "/gw-qelo/tmp/020000000099_gw_gwagent_0_u_push"));
    EXPECT_EQ(out.find("Moving ["), std::string::npos) << out;
    EXPECT_EQ(out.find("Done\n"), std::string::npos) << out;
    EXPECT_EQ(store.Command({"EXISTS", "zephcfg.tar.gz", "gwagentq"}).integer, 0);
    ASSERT_EQ(umount(upload.c_str()), 0);
    WriteFile(home + "/gw-qelo/cfg/gwagent.cfg", "10.77.0.1\n");

    // The start-up list: handed over first, then its write fails.
    const std::string zeph = home + "/gw-qelo/cfg/zeph";
    ASSERT_NO_FATAL_FAILURE(MountFullSoon(zeph));
    WriteFile(zeph + "/filler", std::string(4096, 'f'));
    out = Run(PROVIS_QELO, &status);
    EXPECT_NE(out.find("to [10.77.0.1]...Successful\n"), std::string::npos) << out;
    EXPECT_NE(out.find("FATAL: Unable to write [" + zeph + "/startup.cfg]\n"), std::string::npos) << out;
    EXPECT_FALSE(PathExists(zeph + "/startup.cfg"));
    EXPECT_FALSE(PathExists(home + "/gw-qelo/tmp/regen-qelo"));
    EXPECT_EQ(out.find("Done\n"), std::string::npos) << out;
    ASSERT_EQ(umount(zeph.c_str()), 0);
}

// The zeph data store configured the tool's way (no file there yet) is the
// one install-home writes, byte for byte after the tool's first line: what
// the store promises its queues with that file (records kept over a planned
// stop and a crash, trimmed ones never back) is the store configuration
// test's.
TEST(ZephStoreConfiguration, TheToolWritesWhatInstallHomeWrites)
{
    QELO_REQUIRE_SANDBOX();
    const std::string home = SandboxHome() + "/zeph-store";
    MakeDirs(home);
    ASSERT_EQ(Process({"/bin/sh", QELO_INSTALL_HOME, QELO_BIN_DIR, home, "zeph"}).wait(60s), 0);
    const std::string conf = home + "/gw-qelo/cfg/redis/redis-zeph-qelo.conf";
    const std::string installed = ReadFile(conf);
    unlink(conf.c_str());
    std::ostringstream out;
    ASSERT_TRUE(ZephStartupFiles(home, out).Create({{"10.77.0.1", "x"}})) << out.str();
    EXPECT_EQ(ReadFile(conf), "# zeph local redis db config file automatically created by [provis-qelo c]\n" +
                                  installed);
}
