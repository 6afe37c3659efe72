// Driver base: per-driver file names, the ".cfg"/".csv" pair, the choice of
// the data destination from the PSK file and the Redis destination.

#include "CHiredis.h"
#include "DataSource.h"
#include "DriverGlobals.h"
#include "EthernetTCPPort.h"
#include "MQTTPort.h"
#include "RedisServer.h"
#include "SerialPort.h"
#include "TempDir.h"
#include "port_testutil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>

using namespace porttest;

namespace {

// A minimal concrete DataSource whose Run does nothing, so Init, destination choice, connections
// and statistics can be called directly.
class TestSource : public DataSource {
public:
    void Run() override {}
};

// Runs f with a fresh logger; returns what it logged, from standard output
// and, once the logger has been given a FIFO, from that FIFO.
std::string LoggedBy(const std::function<void()>& f)
{
    // The global logger is swapped for a fresh one and restored afterwards, so a FIFO opened by
    // one case does not carry into the next.
    CLog* saved = m_pLog;
    m_pLog = new CLog;
    std::string out;
    {
        LogCapture cap;
        f();
        out = cap.Take();
    }
    // A single read of up to 64 KiB collects what the logger wrote to its FIFO. The FIFO is then
    // removed by a name built from g_strDeviceIdName, so that global must still hold this case's
    // value.
    if (m_pLog->m_nFifoFd >= 0) {
        char buf[65536];
        ssize_t n = read(m_pLog->m_nFifoFd, buf, sizeof(buf));
        if (n > 0)
            out.append(buf, static_cast<size_t>(n));
        unlink(("/tmp/" + g_strDeviceIdName + ".fifo").c_str());
    }
    delete m_pLog;
    m_pLog = saved;
    return out;
}

TEST(DataSourceInit, PerDriverFileNames)
{
    qelotest::TempDir dir("qelotest-ds");
    // Each case gives a config file name, the device-id name and just-id Init should set, the
    // expected port kind, the port fields joined by blanks, and a log fragment that must appear.
    // The id may contain '_' ("a_7") and ".csv" is optional. A name with one trailing field fewer
    // is refused, as is one with shell characters, ".." or a blank.
    struct Case {
        std::string name;
        bool ok;
        const char* deviceIdName;
        const char* justId;
        const char* kind;  // "serial", "tcp" or "" (no port made)
        const char* detail;
        const char* log;
    } cases[] = {
        {"mbpoll_drv_7_tty0_9600_N_8_1_0_x_x_x_x", true, "mbpoll_drv_7", "7", "serial", "/dev/tty0 9600 N 8 1 0",
         "Just Device Id [7]"},
        {"mbpoll_drv_dsq9_ttyS1_19200_E_7_2_1_x_x_x_x.csv", true, "mbpoll_drv_dsq9", "dsq9", "serial",
         "/dev/ttyS1 19200 E 7 2 1", nullptr},
        {"mbpoll_drv_a_7_ttyUSB0_9600_O_8_1_0_x_x_x_x", true, "mbpoll_drv_a_7", "a_7", "serial",
         "/dev/ttyUSB0 9600 O 8 1 0", nullptr},
        {"mbpoll_drv_12_192_168_1_10_502_r_x_x_x_x.csv", true, "mbpoll_drv_12", "12", "tcp", "192.168.1.10 502 r 1",
         nullptr},
        {"mbsrv_drv_3_50001_1_x_x_x_x_x_x_x_x.csv", true, "mbsrv_drv_3", "3", "tcp", " 50001 t 2", nullptr},
        {"mbsrvs_drv_4_50002_1_x_x_x_x_x_x_x_x.csv", true, "mbsrvs_drv_4", "4", "tcp", " 50002 t 3", nullptr},
        // "tty" alone is no serial device: TCP, whose address it then is not.
        {"mbpoll_drv_7_tty_9600_N_8_1_0_x_x_x_x", false, "mbpoll_drv_7", "7", "tcp", nullptr, nullptr},
        {"mbpoll_drv_7_tty0_9600_N_8_1_0_x_x_x", false, "", "", "",
         nullptr, "FATAL: Config file name is invalid - Unable to extract device id token from file name"},
        {"mbpoll_drv_7;reboot_tty0_9600_N_8_1_0_x_x_x_x", false, "", "", "", nullptr,
         "FATAL: Config file name is invalid - only [A-Za-z0-9._-]"},
        {"mbpoll_drv_$(id)_tty0_9600_N_8_1_0_x_x_x_x", false, "", "", "", nullptr, "FATAL: Config file name is invalid"},
        {"mbpoll_drv_.._tty0_9600_N_8_1_0_x_x_x_x", false, "", "", "", nullptr, "FATAL: Config file name is invalid"},
        {"mbpoll_drv_7_tty0_9600_N_8_1_0_x_x_x_x y", false, "", "", "", nullptr, "FATAL: Config file name is invalid"},
    };
    for (const auto& c : cases) {
        // The tag file is written under the case's own name with a single tag row, and its path is
        // also the expected tag file path.
        std::string path = dir.write(c.name, "1,100,tag,0,3,16,0,0,0,0,1,1000\n");
        // Cleared because Init sets this global, and a refused name must leave it empty.
        g_strDeviceIdName.clear();
        TestSource s;
        bool ok = false;
        std::string log = LoggedBy([&] { ok = s.Init("mbpoll-qelo", path); });
        ASSERT_EQ(ok, c.ok) << c.name << "\n" << log;
        EXPECT_EQ(g_strDeviceIdName, c.deviceIdName) << c.name;
        EXPECT_EQ(s.m_strJustDeviceId, c.justId) << c.name;
        if (c.log) {
            EXPECT_NE(log.find(c.log), std::string::npos) << c.name << "\n" << log;
        }
        std::string kind = c.kind;
        // Refused names create no port at all.
        if (kind.empty()) {
            EXPECT_EQ(s.m_pPort, nullptr) << c.name;
            continue;
        }
        if (kind == "serial") {
            auto* p = dynamic_cast<SerialPort*>(s.m_pPort);
            ASSERT_NE(p, nullptr) << c.name;
            EXPECT_EQ(p->m_strDevicePath + " " + p->m_strBaudRate + " " + p->m_strParity + " " + p->m_strDataBits +
                          " " + p->m_strStopBits + " " + p->m_strFlowControl,
                      c.detail);
        } else {
            auto* p = dynamic_cast<EthernetTCPPort*>(s.m_pPort);
            ASSERT_NE(p, nullptr) << c.name;
            // The bare "tty" case yields a TCP port whose address is not compared.
            if (c.detail) {
                EXPECT_EQ(p->m_strServerIP + " " + std::to_string(p->m_nTCPPort) + " " +
                              (p->m_bRTUOverTCP ? "r" : "t") + " " + std::to_string(p->m_nMode),
                          c.detail);
            }
        }
        if (c.ok) {
            EXPECT_EQ(s.m_strTagFilePath, path);
            // Every accepted name must log the module banner.
            EXPECT_NE(log.find("Module: mbpoll-qelo, Version: v0.55, Date: 2021-10-13"), std::string::npos) << log;
        }
    }
}

TEST(DataSourceInit, MqttConfigPair)
{
    qelotest::TempDir dir("qelotest-ds");
    const std::string key = "00112233445566778899AABBCCDDEEFF";
    // Builds a seven-line driver config: role, id, broker host, port, PSK identity, key and one
    // further line.
    auto cfg = [&](const std::string& role, const std::string& id) {
        return role + "\n" + id + "\n127.0.0.1\n19740\nAABBCCDDEEFF_gw_mqcli_" + id + "\n" + key + "\nx\n";
    };
    // Refused pairs: six lines instead of seven, no .cfg, no .csv, and an id that climbs out of
    // its folder.
    struct Case {
        std::string base;
        const char* cfgText;  // nullptr: no .cfg
        bool csv;
        bool ok;
        const char* deviceIdName;
        bool serverRole;
        const char* log;
    } cases[] = {
        {"a", "mqtt_client\nplant7\n127.0.0.1\n19740\nid\nkey\n", true, false, "", false,
         "] is corrupt. Insufficient params: 7 != 6"},
        {"b", nullptr, true, false, "", false, "FATAL: Driver config file ["},
        {"c", "x", false, false, "", false, "FATAL: Tags config file ["},
        {"d", "mqtt_client\n../../etc\n127.0.0.1\n19740\nid\nkey\nx\n", true, false, "", false, "is corrupt"},
    };
    for (const auto& c : cases) {
        std::string base = dir.file(c.base);
        if (c.cfgText)
            dir.write(c.base + ".cfg", c.cfgText);
        if (c.csv)
            dir.write(c.base + ".csv", "1,100,tag\n");
        g_strDeviceIdName.clear();
        TestSource s;
        // Starts true so the check proves that Init itself returned false.
        bool ok = true;
        std::string log = LoggedBy([&] { ok = s.Init("mbpoll-qelo", base); });
        EXPECT_EQ(ok, c.ok) << c.base;
        EXPECT_NE(log.find(c.log), std::string::npos) << c.base << "\n" << log;
        // A refused config must not leave a device-id name behind.
        EXPECT_EQ(g_strDeviceIdName, "") << c.base;
    }

    // The role line chooses the name prefix, the server flag and the port mode; an unknown role
    // falls back to client.
    struct Good {
        std::string role;
        const char* deviceIdName;
        bool serverRole;
        int mode;
    } good[] = {
        {"mqtt_client", "mqcli_drv_dsplant", false, PORT_MODE_TCP_CLIENT},
        {"mqtt_server", "mqsrv_drv_dsplant", true, PORT_MODE_TCP_SERVER},
        {"mqtt_server_sim", "mqsrvs_drv_dsplant", true, PORT_MODE_TCP_SERVER_SIM},
        {"anything", "mqcli_drv_dsplant", false, PORT_MODE_TCP_CLIENT},
    };
    for (const auto& g : good) {
        dir.write("g.cfg", cfg(g.role, "dsplant"));
        dir.write("g.csv", "1,100,tag\n");
        TestSource s;
        bool ok = false;
        std::string log = LoggedBy([&] { ok = s.Init("mbpoll-qelo", dir.file("g")); });
        ASSERT_TRUE(ok) << g.role << "\n" << log;
        EXPECT_EQ(g_strDeviceIdName, g.deviceIdName);
        EXPECT_EQ(s.m_strJustDeviceId, "dsplant");
        EXPECT_EQ(s.m_strTagFilePath, dir.file("g.csv"));
        auto* p = dynamic_cast<MQTTPort*>(s.m_pPort);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->m_bServerRole, g.serverRole);
        EXPECT_EQ(p->m_nMode, g.mode);
        // The request and response topics are built from the id in the config.
        EXPECT_EQ(p->m_strRequestTopic, "dsplant/mb-req");
        EXPECT_EQ(p->m_strResponseTopic, "dsplant/mb-rsp");
        // The PSK key must never be written to the log.
        EXPECT_EQ(log.find(key), std::string::npos) << log;
    }
}

TEST(DataSourceDestination, ChosenFromPskFile)
{
    qelotest::TempDir home("qelotest-home");
    // The PSK file is looked up under the global home folder, so the folder is set before any
    // destination lookup.
    g_strHomeDir = home.path();
    // Keys are long and distinct so a leak into the log would show.
    home.write("gw-qelo/cfg/mqtt/psk_file",
               "# identities\n"
               "AABBCCDDEEFF_gw_gwagent_0:KEYAGENT0000000000000000\n"
               "AABBCCDDEEFF_mgw_bridge_0:KEYBRIDGE000000000000000\n"
               "AABBCCDDEEFF_gw_gwagent_0_1620000000:KEYAGENTPROV000000000000\n"
               "AABBCCDDEEFF_gw_mbpoll_7:KEYSEVEN0000000000000000\n"
               "AABBCCDDEEFF_gw_mbpoll_a_7:KEYASEVEN000000000000000\n"
               // Malformed lines: their text may be a key.
               ":KEYLEADINGCOLON00000000\n"
               "KEYNOCOLON00000000000000\n");
    // Only ids that name a driver identity of their own switch to MQTT. The agent's "0", the
    // timestamped agent entries, the bridge, and a name that includes the program word must all
    // stay on Redis.
    struct Case {
        const char* id;
        bool mqtt;
        const char* identity;
        const char* key;
    } cases[] = {
        {"7", true, "AABBCCDDEEFF_gw_mbpoll_7", "KEYSEVEN0000000000000000"},
        {"a_7", true, "AABBCCDDEEFF_gw_mbpoll_a_7", "KEYASEVEN000000000000000"},
        {"17", false, "", ""},
        {"0", false, "", ""},  // must not publish as the agent
        {"1620000000", false, "", ""},
        {"0_1620000000", false, "", ""},
        {"bridge_0", false, "", ""},
        {"mbpoll_7", false, "", ""},
    };
    for (const auto& c : cases) {
        TestSource s;
        s.m_strJustDeviceId = c.id;
        LogCapture cap;
        EXPECT_TRUE(s.SetDataDestination());
        std::string log = cap.Take();
        EXPECT_EQ(s.m_bToMQTT, c.mqtt) << c.id;
        EXPECT_EQ(s.m_bToRedis, !c.mqtt) << c.id;
        EXPECT_EQ(s.m_strPSKIdentity, c.identity) << c.id;
        EXPECT_EQ(s.m_strPSKKey, c.key) << c.id;
        // The log shows the searched text "[_<id>:]" and the file's first identity, but no key.
        EXPECT_NE(log.find(std::string("Looking for [_") + c.id + ":] in [AABBCCDDEEFF_gw_gwagent_0:"),
                  std::string::npos)
            << log;
        // No fragment of any key may reach the log, including the text of malformed lines.
        EXPECT_EQ(log.find("KEY"), std::string::npos) << log;
    }

    // No PSK file: Redis, without a message.
    qelotest::TempDir empty("qelotest-home");
    // An empty home has no PSK file, so Redis is chosen and nothing is logged.
    g_strHomeDir = empty.path();
    TestSource s;
    s.m_strJustDeviceId = "7";
    LogCapture cap;
    EXPECT_TRUE(s.SetDataDestination());
    EXPECT_EQ(cap.Take(), "");
    EXPECT_TRUE(s.m_bToRedis);
    EXPECT_FALSE(s.m_bToMQTT);
}

TEST(DataSourceDestination, RedisConnection)
{
    qelotest::RedisServer redis;
    redis.start();
    TestSource s;
    s.m_bToRedis = true;
    s.m_nRedisPort = redis.port();
    // The global connection must start empty, so this test relies on no earlier test leaving one
    // behind.
    ASSERT_EQ(g_pHiredis, nullptr);
    ASSERT_TRUE(s.ConnectToMessageQueue());
    ASSERT_NE(g_pHiredis, nullptr);
    CHiredis* first = g_pHiredis;
    // A second call reuses the existing connection rather than opening another.
    EXPECT_TRUE(s.ConnectToMessageQueue());  // kept
    EXPECT_EQ(g_pHiredis, first);
    ASSERT_TRUE(g_pHiredis->RPushMessage("thedata", "{\"tid\":\"1\"}"));
    EXPECT_EQ(redis.CommandInt({"LLEN", "thedata"}), 1);

    // Lost: the loop deletes it; reconnecting fails while the server is down.
    delete g_pHiredis;
    g_pHiredis = nullptr;
    redis.stop();
    LogCapture cap;
    // With the server down, reconnecting fails with the FATAL line and the global stays null.
    EXPECT_FALSE(s.ConnectToMessageQueue());
    EXPECT_NE(cap.Take().find("FATAL: Unable to connect to redis message db. Is [redis-server] running?!"),
              std::string::npos);
    EXPECT_EQ(g_pHiredis, nullptr);
    redis.restart();
    // After a restart the same source reconnects. The global is then deleted and reset for later
    // tests.
    ASSERT_TRUE(s.ConnectToMessageQueue());
    delete g_pHiredis;
    g_pHiredis = nullptr;
}

// A key the MQTT library refuses (not hexadecimal) cannot work on a retry:
// the publisher is built and the failure logged once, not on every pass;
// another key is tried again.
TEST(DataSourceDestination, RefusedPskKeyIsNotRetriedEveryPass)
{
    qelotest::TempDir home("qelotest-home");
    g_strHomeDir = home.path();
    TestSource s;
    s.m_bToRedis = false;
    s.m_bToMQTT = true;
    s.m_strPSKIdentity = "AABBCCDDEEFF_gw_mbpoll_7";
    s.m_strPSKKey = "not-hex-at-all";
    ASSERT_EQ(g_pMQTTPub, nullptr);
    LogCapture cap;
    // Fifty passes with the same refused key must build the publisher once and log the fatal line
    // once.
    for (int pass = 0; pass < 50; ++pass)
        EXPECT_FALSE(s.ConnectToMessageQueue());
    std::string log = cap.Take();
    EXPECT_EQ(g_pMQTTPub, nullptr);
    size_t fatal = 0, builds = 0;
    // Counts every occurrence by restarting find one character past each match.
    for (size_t at = 0; (at = log.find("FATAL: Unable to connect to MQTT broker!", at)) != std::string::npos; ++at)
        ++fatal;
    for (size_t at = 0; (at = log.find("Pubish Topic = ", at)) != std::string::npos; ++at)
        ++builds;
    EXPECT_EQ(fatal, 1u) << log;
    EXPECT_EQ(builds, 1u) << log;
    EXPECT_EQ(log.find("not-hex-at-all"), std::string::npos) << "keys never reach a log";

    // New settings are tried.
    s.m_strPSKKey = "also-not-hex";
    LogCapture cap2;
    // A changed key makes the next call build the publisher again.
    EXPECT_FALSE(s.ConnectToMessageQueue());
    EXPECT_NE(cap2.Take().find("Pubish Topic = "), std::string::npos);
}

TEST(DataSourceStats, OncePerSecond)
{
    TestSource s;
    s.m_nRecvCount = 5;
    LogCapture cap;
    s.UpdateStats();  // deadline 0: fires at once
    s.m_nRecvCount = 3;
    s.UpdateStats();  // within the second: nothing
    std::string log = cap.Take();
    EXPECT_NE(log.find("5 Recv(s) per second"), std::string::npos) << log;
    EXPECT_EQ(log.find("3 Recv(s) per second"), std::string::npos) << log;
    // The silent second call leaves the counter as it was.
    EXPECT_EQ(s.m_nRecvCount, 3);
}

}  // namespace
