// Driver61850 start-up: the file pair, the tags, the destination choice and
// the association.
#include "Driver61850.h"

#include "DriverGlobals.h"
#include "IEC61850Tag.h"
#include "IedTestServer.h"
#include "IedTestUtil.h"
#include "Process.h"
#include "TempDir.h"

#include <gtest/gtest.h>

using namespace qelotest;

namespace {

// Writes the cfg and csv under one base name and returns that base without extension. An empty
// text leaves its file unwritten, which is how the "missing" cases are made.
std::string Pair(const TempDir& dir, const std::string& cfg, const std::string& csv)
{
    if (!cfg.empty())
        dir.write("iedpoll_drv_17.cfg", cfg);
    if (!csv.empty())
        dir.write("iedpoll_drv_17.csv", csv);
    return dir.file("iedpoll_drv_17");
}

}  // namespace

TEST(IedDriverInitTest, FilePairAndTags)
{
    struct Case {
        const char* what;
        std::string cfg;
        std::string csv;
        bool ok;
        size_t tags;
    };
    const std::string good = MvLine("1", "TESTLD0/MMXU1.TotW") + "\n";
    // A cfg holds a name, device number 17 and the address line; comment and blank lines are
    // dropped. In "bad tags cost only themselves", the short line and the tag polled "never" are
    // dropped, so Init still succeeds with the single good tag. When every tag is dropped, Init
    // still returns true with zero tags.
    const Case cases[] = {
        {"cfg and csv", "iec61850_client\n17\n127_0_0_1_102\nt.csv\n", good, true, 1},
        {"comments and blanks dropped", "# c\niec61850_client\n\n17\n127_0_0_1_102\n", "# x\n\n" + good, true, 1},
        {"cfg missing", "", good, false, 0},
        {"csv missing", "iec61850_client\n17\n127_0_0_1_102\n", "", false, 0},
        {"cfg of two lines", "iec61850_client\n17\n", good, false, 0},
        {"bad tags cost only themselves",
         "a\n17\n127_0_0_1_102\n", "1,2,short\n" + good + IedTagLine("3", "x", "never", "a", "b", "c") + "\n", true, 1},
        {"every tag invalid still starts", "a\n17\n127_0_0_1_102\n", "1,2,short\n", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir("iedcfg");
        std::string base = Pair(dir, c.cfg, c.csv);
        Driver61850 d;
        EXPECT_EQ(d.Init("iedpoll-qelo", base), c.ok);
        EXPECT_EQ(d.m_vecTags.size(), c.tags);
        if (c.ok) {
            // The device id name is the base file name, not anything read from the cfg.
            EXPECT_EQ(g_strDeviceIdName, "iedpoll_drv_17");
        }
    }
}

TEST(IedDriverDestinationTest, PskFileChoosesMqtt)
{
    struct Case {
        const char* what;
        std::string psk;  // empty: no file
        bool mqtt;
        const char* identity;
        const char* key;
    };
    // Only an identity ending in _iedcli_17 exactly selects MQTT, so device 171 and the gwagent
    // identity do not. A line without a ":key" part is passed over and the next matching line is
    // used.
    const Case cases[] = {
        {"no psk file", "", false, "", ""},
        {"own identity", "# keys\nAABBCCDDEEFF_gw_iedcli_17:00FF\n", true, "AABBCCDDEEFF_gw_iedcli_17", "00FF"},
        {"device 171 is not 17", "AABBCCDDEEFF_gw_iedcli_171:00FF\n", false, "", ""},
        {"agent identity never", "AABBCCDDEEFF_gw_gwagent_17:00FF\n", false, "", ""},
        {"line without key passed over", "AABBCCDDEEFF_gw_iedcli_17\nAABBCCDDEEFF_gw_iedcli_17:11AA\n", true,
         "AABBCCDDEEFF_gw_iedcli_17", "11AA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir home("iedhome");
        // Points the driver at this temp home, so the psk file is looked up under gw-qelo/cfg/mqtt
        // there.
        g_strHomeDir = home.path();
        if (!c.psk.empty())
            home.write("gw-qelo/cfg/mqtt/psk_file", c.psk);
        Driver61850 d;
        ASSERT_TRUE(d.Init("iedpoll-qelo", Pair(home, "a\n17\n127_0_0_1_102\n", MvLine("1", "X.Y") + "\n")));
        EXPECT_TRUE(d.SetDataDestination());
        EXPECT_EQ(d.m_bToMQTT, c.mqtt);
        // Exactly one destination is chosen in every case.
        EXPECT_EQ(d.m_bToRedis, !c.mqtt);
        EXPECT_EQ(d.m_strPSKIdentity, c.identity);
        EXPECT_EQ(d.m_strPSKKey, c.key);
    }
    Driver61850 d;
    EXPECT_EQ(d.m_strRedisHost, "127.0.0.1");
    EXPECT_EQ(d.m_nRedisPort, 19737);
}

TEST(IedDriverConnectTest, AddressLine)
{
    IedTestServer server;
    server.Start();
    // A port with no listener, used for the refused case.
    const int closed = FreePort();
    struct Case {
        const char* what;
        std::string line;
        bool ok;
    };
    // The address line is four octets and a port joined by underscores. Parts after the fifth are
    // ignored, while an octet of 300, a port of 0 or a missing port make Connect fail.
    const Case cases[] = {
        {"server", "127_0_0_1_" + std::to_string(server.port()), true},
        {"parts after the fifth ignored", "127_0_0_1_" + std::to_string(server.port()) + "_x", true},
        {"four parts", "127_0_0_1", false},
        {"bad octet", "127_0_0_300_" + std::to_string(server.port()), false},
        {"port 0", "127_0_0_1_0", false},
        {"refused", "127_0_0_1_" + std::to_string(closed), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir("iedcon");
        Driver61850 d;
        ASSERT_TRUE(d.Init("iedpoll-qelo", Pair(dir, "a\n17\n" + c.line + "\n", MvLine("1", "X.Y") + "\n")));
        EXPECT_EQ(d.Connect(), c.ok);
        // Shutdown runs after every case, including failed connects, so no association outlives
        // its case.
        d.Shutdown();
    }
}
