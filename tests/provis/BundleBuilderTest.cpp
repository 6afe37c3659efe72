// Bundle folders built from a fixture database: the plant's expected tree,
// database content that must not reach a file, name, or another program's
// grammar unchecked, and queries that fail.
#include "PlantDb.h"

#include "ConfigRegenerator.h"
#include "FileOps.h"
#include "SupervisorPaths.h"
#include "ZephBundleBuilder.h"
#include "ZephConfigRules.h"

#include <sstream>

using namespace qelotest;

namespace {

// Fixed stamp handed to the builder; it shows up in every agent's key name as "_gwagent_0_"
// followed by this stamp, so the expected psk_file lines can be spelled out exactly.
const std::string kStamp = "1700000000";

// One run's results: the builder's verdict, the startup map (master address to the command line
// that starts it), the cfg map (cfg file name to its master address), and everything the builder
// printed.
struct Built {
    ZephBundleBuilder::Result result;
    std::map<std::string, std::string> startup, cfgs;
    std::string out;
};

}  // namespace

class BundleBuilderTest : public PlantDbTest {
protected:
    // Runs one build against the fixture's database connection, with the fixture's home folder as
    // root. Every key the builder asks for comes from NextKey, so tests can name the expected keys
    // as K(n).
    Built Build()
    {
        Built b;
        std::ostringstream out;
        ZephBundleBuilder builder(home.path(), out, [this](std::string& k) { return NextKey(k); }, kStamp);
        // A short pause between query attempts, so the failing-query test's three attempts finish
        // quickly.
        builder.retryPauseMs = 10;
        b.result = builder.Build(conn, b.startup, b.cfgs);
        b.out = out.str();
        return b;
    }
};

// The fixture plant has one master at 10.77.0.1. Each of the three machines behind it gets its own
// folder under "10_77_0_1/", named by its MAC, and the master gets exactly one startup entry.
TEST_F(BundleBuilderTest, PlantGivesOneFolderPerMachineBehindItsMaster)
{
    Built b = Build();
    ASSERT_EQ(b.result, ZephBundleBuilder::Result::Built) << b.out;
    EXPECT_EQ(b.startup, (std::map<std::string, std::string>{
                             {"10.77.0.1", home.path() + "/gw-qelo/bins/link-qelo 10.77.0.1"}}));
    EXPECT_EQ(b.cfgs, (std::map<std::string, std::string>{{"020000000001_gw_gwagent.cfg", "10.77.0.1"},
                                                          {"020000000002_gw_gwagent.cfg", "10.77.0.1"},
                                                          {"0200000000A4_pd_gwagent.cfg", "10.77.0.1"}}));
    // Drivers in device order get keys 1..6 (6: the spare meter, which has no
    // active tag and is left out); the agent keys follow folder by folder.
    const std::string master = "10_77_0_1/020000000001/", remote = "10_77_0_1/020000000002/",
                      pd = "10_77_0_1/0200000000A4/";
    EXPECT_EQ(File(master + "config_template.cfg"), "iec61850_client^13^10_77_0_30_102^tags13.csv\n");
    // The last columns of an IEC 61850 tag line hold the reference, then the ".t" and ".q" names
    // built from the prefix that ReferencePrefix cuts from it. For example, LD0/MMXU1.TotW.mag.f
    // gives LD0/MMXU1.TotW.t.
    EXPECT_EQ(File(master + "tags13.csv"),
              "1006,feeder_p_total,0,0,16,1,0,0,0,1,1000,1800,9000,100,ascend_descend,21600,101,0,0,0,"
              "LD0/MMXU1.TotW.mag.f,LD0/MMXU1.TotW.t,LD0/MMXU1.TotW.q,10\n"
              "1007,feeder_trip,0,0,16,1,0,0,0,1,5000,1800,9000,101,ascend_descend,21600,1,0,0,0,"
              "LD0/GGIO1.Ind1.stVal,LD0/GGIO1.Ind1.t,LD0/GGIO1.Ind1.q,0\n");
    // Driver 13 is the third driver in device order, so it gets K(3). The master's folder is the
    // first, so its agent gets K(7), the first key after the six driver keys.
    EXPECT_EQ(File(master + "psk_file"),
              "020000000001_gw_iedcli_13:" + K(3) + "\n020000000001_gw_gwagent_0_" + kStamp + ":" + K(7) + "\n");
    EXPECT_EQ(File(master + "dev_type"), "gw\n");

    // Modbus lines are joined with ':' instead. One machine can hold a TCP client, a serial client
    // and a server at once.
    EXPECT_EQ(File(remote + "config_template.cfg"),
              "modbus_client:11:10_77_0_20_502_1:tags11.csv\n"
              "modbus_client:12:ttyS0_9600_N_8_1_0_5:tags12.csv\n"
              "modbus_server:14:50001_1:tags14.csv\n");
    EXPECT_EQ(File(remote + "tags11.csv"),
              "1001,bay1_i_l1,3000,3,16,1,0,0,0,1,1000,1800,9000,100,ascend_descend,21600,101,0,0,0,,,,0.5\n"
              "1002,bay1_i_l2,3002,3,16,1,0,0,0,1,5000,1800,9000,101,ascend_descend,21600,101,0,0,0,,,,0.5\n"
              "1003,bay1_freq,3110,4,16,1,0,0,0,1,5000,1800,9000,102,ascend_descend,21600,3,0,0,0,,,,1%\n");
    EXPECT_EQ(File(remote + "tags12.csv"),
              "1004,bay2_i_l1,3000,3,16,1,0,0,0,1,1000,1800,9000,100,ascend_descend,21600,101,0,0,0,,,,0\n"
              "1005,bay2_freq,3110,4,16,1,0,0,0,1,5000,1800,9000,101,ascend_descend,21600,3,0,0,0,,,,0\n");
    EXPECT_EQ(File(remote + "tags14.csv"),
              "1008,scada_status,1,3,16,1,0,0,0,1,1000,1800,9000,100,ascend_descend,21600,3,0,0,0,,,,0\n");
    // The template names no driver 17, and no tag file is written for it.
    EXPECT_EQ(File(remote + "tags17.csv"), "<missing>");
    // The remote's agent comes second, so it gets K(8).
    EXPECT_EQ(File(remote + "psk_file"), "020000000002_gw_mbpoll_11:" + K(1) + "\n020000000002_gw_mbpoll_12:" + K(2) +
                                             "\n020000000002_gw_mbsrv_14:" + K(4) + "\n020000000002_gw_gwagent_0_" +
                                             kStamp + ":" + K(8) + "\n");
    // The pd line keeps two literal "x" fields between the address and its tag file.
    EXPECT_EQ(File(pd + "config_template.cfg"), "pdx^15^10_77_0_40_5000^x^x^tags15.csv\n");
    EXPECT_EQ(File(pd + "psk_file"),
              "0200000000A4_pd_pdx_15:" + K(5) + "\n0200000000A4_pd_gwagent_0_" + kStamp + ":" + K(9) + "\n");
    EXPECT_EQ(File(pd + "dev_type"), "pd\n");
    // Keys may appear only inside psk_file. None of them may reach the printed output.
    for (int k = 1; k <= keys; ++k)
        EXPECT_EQ(b.out.find(K(k)), std::string::npos) << "key " << k << " in the output";
}

// Each machine's files are fed to the real supervisor regeneration. The test then checks that the
// final files it names were produced, so the builder's grammar and the supervisor's parser stay in
// step.
TEST_F(BundleBuilderTest, EveryTemplateIsAcceptedByTheSupervisorsRegeneration)
{
    ASSERT_EQ(Build().result, ZephBundleBuilder::Result::Built);
    const std::map<std::string, std::vector<std::string>> expected = {
        {"020000000001", {"iedpoll_drv_13.cfg", "iedpoll_drv_13.csv"}},
        {"020000000002",
         {"mbpoll_drv_11_10_77_0_20_502_t_x_x_x_x.csv", "mbpoll_drv_12_ttyS0_9600_N_8_1_0_x_x_x_x.csv",
          "mbsrv_drv_14_50001_1_x_x_x_x_x_x_x_x.csv"}},
        {"0200000000A4", {"pdx_drv_15.cfg", "pdx_drv_15.csv"}},
    };
    for (const auto& [mac, files] : expected) {
        TempDir device("qelotest-device");
        SupervisorPaths paths(device.path());
        MakeDirs(paths.editable);
        MakeDirs(paths.finalDir);
        // Every tag file any machine might have is copied. File() returns "<missing>" for an
        // absent file, and those are skipped.
        for (const char* f : {"config_template.cfg", "tags11.csv", "tags12.csv", "tags13.csv", "tags14.csv",
                              "tags15.csv"}) {
            std::string content = File("10_77_0_1/" + mac + "/" + f);
            if (content != "<missing>")
                WriteFile(paths.editable + f, content);
        }
        TempDir fifos("qelotest-fifos");
        ConfigRegenerator regen(paths, fifos.path());
        EXPECT_TRUE(regen.RegenerateConfigFiles()) << mac;
        for (const auto& f : files)
            EXPECT_TRUE(PathExists(paths.finalDir + f)) << mac << ": " << f;
    }
}

// Each case corrupts one field of the plant. The run must end as Fatal, print its message, and
// create nothing named by the bad text.
TEST_F(BundleBuilderTest, BadDatabaseTextEndsTheRunBeforeItBecomesANameOrALine)
{
    struct Case {
        const char* what;
        std::string sql;
        std::string message;
    };
    const Case cases[] = {
        {"type and MAC joined by a hyphen", "UPDATE devices SET dev_password='gw-020000000002' WHERE id=11",
         "DevTypeAndMAC field in db table is incorrect format"},
        {"three fields", "UPDATE devices SET dev_password='gw_0200_00000002' WHERE id=11",
         "DevTypeAndMAC field in db table is incorrect format"},
        {"unknown machine type", "UPDATE devices SET dev_password='..\\x_020000000002' WHERE id=11",
         "DevTypeAndMAC field in db table is incorrect format"},
        {"MAC with a path in it", "UPDATE devices SET dev_password='gw_../../../etc' WHERE id=11",
         "Invalid MAC Id [../../../ETC]"},
        {"master MAC", "UPDATE gateways SET config_queue='02000000000G'", "has indvalid MAC address"},
        {"master address with a command", "UPDATE gateways SET ip_address='10.77.0.1;reboot'",
         "is not an IPv4 address"},
        {"master address as a path", "UPDATE gateways SET ip_address='../../x'", "is not an IPv4 address"},
        {"master address with an empty part", "UPDATE gateways SET ip_address='10.77..1'", "is not an IPv4 address"},
        {"master address ending in a dot", "UPDATE gateways SET ip_address='10.77.0.1.'", "is not an IPv4 address"},
        {"login name with the line separator", "UPDATE devices SET login_name='10:77:0:20:502:1' WHERE id=11",
         "invalid port parameters"},
        {"login name with a line break", "UPDATE devices SET login_name=E'10_77_0_20_502_1\\nregen' WHERE id=11",
         "invalid port parameters"},
        {"slave address 248", "UPDATE devices SET login_name='10_77_0_20_502_248' WHERE id=11",
         "invalid port parameters"},
        {"serial line without flow and slave", "UPDATE devices SET login_name='ttyS0_9600_N_8_1' WHERE id=12",
         "invalid port parameters"},
        {"IEC 61850 address", "UPDATE devices SET login_name='10_77_0_300_102' WHERE id=13",
         "invalid port parameters"},
        {"tag name with a comma", "UPDATE asset_details SET tag_name='bay1,i' WHERE id=1001",
         "has a ',' or a line break"},
        {"deadband with a line break", "UPDATE device_details SET deadband=E'0\\n5' WHERE id=101",
         "has a ',' or a line break"},
        {"unsupported protocol", "UPDATE protocols SET name='DNP3' WHERE id=2", "Unsupported protocol [DNP3]"},
        {"output over IEC 61850", "UPDATE devices SET source_type='OUTPUT' WHERE id=13",
         "OUTPUT device - Unsupported protocol [IEC61850]"},
        {"unknown source type", "UPDATE devices SET source_type='input' WHERE id=11",
         "Unsupported devices.source_type [input]"},
    };
    for (const auto& c : cases) {
        // The corruption is committed before the build, so the builder's own connection reads it.
        Exec("BEGIN; " + c.sql + "; COMMIT;");
        Built b = Build();
        EXPECT_EQ(b.result, ZephBundleBuilder::Result::Fatal) << c.what;
        EXPECT_NE(b.out.find(c.message), std::string::npos) << c.what << "\n" << b.out;
        // Nothing outside the bundle root, and no folder named by the bad text.
        EXPECT_FALSE(PathExists(home.path() + "/etc")) << c.what;
        EXPECT_FALSE(PathExists(home.path() + "/gw-qelo/bundles/x")) << c.what;
        // The fixture is reset so that each case starts from the unaltered plant, not from the
        // previous case's change.
        TearDown();
        SetUp();
    }
}

// The data bits and parity given as "9600_8_N" come out as "9600_N_8", and the builder says that
// it reordered them.
TEST_F(BundleBuilderTest, SerialParametersAreWrittenInTheTransportsOrder)
{
    Exec("UPDATE devices SET login_name='ttyS0_9600_8_N_1_0_5' WHERE id=12");
    Built b = Build();
    ASSERT_EQ(b.result, ZephBundleBuilder::Result::Built) << b.out;
    EXPECT_NE(File("10_77_0_1/020000000002/config_template.cfg").find("modbus_client:12:ttyS0_9600_N_8_1_0_5:"),
              std::string::npos);
    EXPECT_NE(b.out.find("written in the transport's order"), std::string::npos);
}

// A lower-case MAC is accepted. Its folder and lines use the upper-cased form, "02000000000B".
TEST_F(BundleBuilderTest, LowerCaseMacIsAcceptedUpperCased)
{
    Exec("UPDATE devices SET dev_password='gw_02000000000b' WHERE id=11");
    ASSERT_EQ(Build().result, ZephBundleBuilder::Result::Built);
    EXPECT_EQ(File("10_77_0_1/02000000000B/config_template.cfg"), "modbus_client:11:10_77_0_20_502_1:tags11.csv\n");
}

// Device 14 is given a MAC already used by a gw device. The clash between "gw" and "k730" stops
// the run with the bundle root empty, but the startup entry made earlier is not taken back.
TEST_F(BundleBuilderTest, OneMacWithTwoDeviceTypesWritesNothing)
{
    Exec("UPDATE devices SET dev_password='k730_020000000002' WHERE id=14");
    Built b = Build();
    EXPECT_EQ(b.result, ZephBundleBuilder::Result::DeviceTypeConflict);
    EXPECT_NE(b.out.find("old[gw] - new[k730]"), std::string::npos) << b.out;
    std::vector<std::string> left;
    EXPECT_TRUE(fileops::ListFolder(home.path() + "/gw-qelo/bundles/zephcfg/", left));
    EXPECT_TRUE(left.empty());
    EXPECT_EQ(b.startup.size(), 1u);  // the entries made before the conflict stay
}

TEST_F(BundleBuilderTest, AFailingTagQueryIsReportedRetriedAndNeverLeavesTheDriverOut)
{
    // A user that may read everything but the register formats: the device
    // query works, every tag query fails.
    pg_->setPassword("reader", "r");
    Exec("GRANT SELECT ON ALL TABLES IN SCHEMA public TO reader; REVOKE SELECT ON register_format FROM reader;");
    PQfinish(conn);
    conn = PQconnectdb(pg_->conninfo(db, "reader", "r").c_str());
    ASSERT_EQ(PQstatus(conn), CONNECTION_OK);
    Built b = Build();
    EXPECT_EQ(b.result, ZephBundleBuilder::Result::Fatal);
    EXPECT_NE(b.out.find("Query failed (attempt 3 of 3)"), std::string::npos) << b.out;
    EXPECT_NE(b.out.find("Unable to read the tags of device"), std::string::npos);
    // The master has no psk_file: a failed tag read ends the run instead of yielding a bundle that
    // silently lacks driver 13.
    EXPECT_EQ(File("10_77_0_1/020000000001/psk_file"), "<missing>");
}

// A stale machine folder from an earlier run is planted. After the build it must be gone.
TEST_F(BundleBuilderTest, ARunStartsFromAnEmptyBundleRoot)
{
    MakeDirs(home.path() + "/gw-qelo/bundles/zephcfg/10_9_9_9/AABBCCDDEEFF");
    WriteFile(home.path() + "/gw-qelo/bundles/zephcfg/10_9_9_9/AABBCCDDEEFF/psk_file", "old\n");
    ASSERT_EQ(Build().result, ZephBundleBuilder::Result::Built);
    EXPECT_FALSE(PathExists(home.path() + "/gw-qelo/bundles/zephcfg/10_9_9_9"));
}

// A reference without a '/' yields an empty prefix, while "LD0/X" is kept whole.
TEST(ZephConfigRules, TagReferencesAndIntervals)
{
    struct Case {
        const char* reference;
        const char* prefix;
    } cases[] = {
        {"LD0/MMXU1.TotW.mag.f", "LD0/MMXU1.TotW"}, {"LD0/GGIO1.Ind1.stVal", "LD0/GGIO1.Ind1"},
        {"LD0/MMXU1.A.phsA.instMag.f", "LD0/MMXU1.A.phsA"}, {"LD0/X", "LD0/X"}, {"", ""}, {"GGIO1.Ind1.stVal", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zephcfg::ReferencePrefix(c.reference), c.prefix) << c.reference;
    for (const char* poll : {"2", "1000", "", "01"}) {
        // With all 24 columns set to "0", field index 10 starts at character 20, since ten "0,"
        // pairs take 20 characters. Each of these poll values, including "1000", empty and "01",
        // comes out there as 5000.
        std::vector<std::string> cols(24, "0");
        cols[10] = poll;
        EXPECT_EQ(zephcfg::TagLine(cols, 100).substr(20, 4), "5000") << poll;
    }
}
