#include "ConfigGenerator.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// Every file of a folder, name to content.
std::map<std::string, std::string> Tree(const std::string& dir)
{
    std::map<std::string, std::string> files;
    // Lists only the top level of the folder; the std::map orders entries by name, so comparisons
    // do not depend on the order of directory iteration.
    for (const fs::directory_entry& e : fs::directory_iterator(dir))
        files[e.path().filename().string()] = qelotest::ReadFile(e.path().string());
    return files;
}

// The fixture holds two servers and two clients with three tags each, starting at tag 10 and
// register 100, in poll blocks of two. The server address is already in the underscore form that
// GeneratorSettings stores for Modbus.
class ConfigGeneratorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        s.m_nModbusClientCount = 2;
        s.m_nModbusServerCount = 2;
        s.m_nTagsPerDevice = 3;
        s.m_nStartTagId = 10;
        s.m_nStartRegisterAddress = 100;
        s.m_nTagsPerPollBlock = 2;
        s.m_strServerIPAddress = "10_0_0_5";
        // Data format details are keyed by format code; per the comments, the low bits give the
        // register width and bit 16 marks a signed value. Format 4 at 32 bits makes the client
        // register addresses step by two in the expected files (100, 102, 104).
        details[3] = 16;              // 16-bit
        details[4] = 32 | (1 << 16);  // 32-bit signed
    }

    bool Generate()
    {
        // A new generator is made on every call, so gen's file lists and out describe only this
        // run.
        gen = std::make_unique<ConfigGenerator>(home.path(), s, details);
        std::ostringstream o;
        bool ok = gen->Generate(o);
        out = o.str();
        return ok;
    }
    // Ends in a slash so that file names can be appended directly, matching the paths the
    // generator stores in its file lists.
    std::string Dir() const { return home.path() + "/gw-qelo/cfg/protcfg/auto-generated/"; }

    qelotest::TempDir home;
    GeneratorSettings s;
    std::map<unsigned int, unsigned long> details;
    std::unique_ptr<ConfigGenerator> gen;
    std::string out;
};

TEST_F(ConfigGeneratorTest, ModbusTreeAsExpected)
{
    // A leftover file from an earlier run; it is absent from the expected tree, which shows the
    // folder is emptied before writing.
    home.write("gw-qelo/cfg/protcfg/auto-generated/stale.csv", "old");
    // Clients take format code 4 and deadband 5%, while the server files keep format 3 and
    // deadband 0, so the two sides read separate settings.
    s.m_nTagsDataFormatCode = 4;
    s.m_strTagsDeadband = "5%";
    ASSERT_TRUE(Generate()) << out;
    // Servers listen on consecutive ports from 50000, and each client line joins the server
    // address and the matching port with underscores. Tag ids continue across devices (ums2 starts
    // at 13, after 12), while register addresses restart at 100 for each device.
    std::map<std::string, std::string> want = {
        {"config_template.cfg",
         "modbus_server_sim:ums1:50000_1:ums1.csv\n"
         "modbus_server_sim:ums2:50001_1:ums2.csv\n"},
        {"client_config_template.cfg",
         "modbus_client:umc1:10_0_0_5_50000_1:umc1.csv\n"
         "modbus_client:umc2:10_0_0_5_50001_1:umc2.csv\n"},
        // Group of one tag first, then groups of two, 3 and 4 alternating.
        {"ums1.csv",
         "10,tag,100,3,16,0,0,0,0,1,1000,1,10,1,ascend,2592000,3,0,0,0,x,x,x,0\n"
         "11,tag,101,4,16,0,0,0,0,1,1000,1,10,1,ascend,2592000,3,0,0,0,x,x,x,0\n"
         "12,tag,102,4,16,0,0,0,0,1,1000,1,10,1,ascend,2592000,3,0,0,0,x,x,x,0\n"},
        {"ums2.csv",
         "13,tag,100,3,16,0,0,0,0,1,1000,1,10,1,ascend,2592000,3,0,0,0,x,x,x,0\n"
         "14,tag,101,4,16,0,0,0,0,1,1000,1,10,1,ascend,2592000,3,0,0,0,x,x,x,0\n"
         "15,tag,102,4,16,0,0,0,0,1,1000,1,10,1,ascend,2592000,3,0,0,0,x,x,x,0\n"},
        // Clients: their own interval, format and deadband; 32-bit registers.
        {"umc1.csv",
         "10,tag,100,3,16,0,0,0,0,1,900,1,10,1,ascend,2592000,4,0,0,0,x,x,x,5%\n"
         "11,tag,102,4,16,0,0,0,0,1,900,1,10,1,ascend,2592000,4,0,0,0,x,x,x,5%\n"
         "12,tag,104,4,16,0,0,0,0,1,900,1,10,1,ascend,2592000,4,0,0,0,x,x,x,5%\n"},
        {"umc2.csv",
         "13,tag,100,3,16,0,0,0,0,1,900,1,10,1,ascend,2592000,4,0,0,0,x,x,x,5%\n"
         "14,tag,102,4,16,0,0,0,0,1,900,1,10,1,ascend,2592000,4,0,0,0,x,x,x,5%\n"
         "15,tag,104,4,16,0,0,0,0,1,900,1,10,1,ascend,2592000,4,0,0,0,x,x,x,5%\n"},
    };
    EXPECT_EQ(want, Tree(Dir()));
    std::vector<std::string> serverFiles = {Dir() + "config_template.cfg", Dir() + "ums1.csv", Dir() + "ums2.csv"};
    // The template comes first, then one csv per device in device order; the client list below
    // follows the same order.
    EXPECT_EQ(serverFiles, gen->m_vecServerFiles);
    std::vector<std::string> clientFiles = {Dir() + "client_config_template.cfg", Dir() + "umc1.csv",
                                            Dir() + "umc2.csv"};
    EXPECT_EQ(clientFiles, gen->m_vecClientFiles);
}

TEST_F(ConfigGeneratorTest, FunctionCodesByGroup)
{
    // With six tags and poll blocks of two, the first tag takes the start code and then blocks of
    // two alternate between 3 and 4. The alternation begins with 4 when the start is 3 and with 3
    // when the start is 1; without distribution every tag keeps the start code.
    struct Case {
        int startFc;
        bool distribute;
        const char* fcs;
    } cases[] = {
        {3, true, "3,4,4,3,3,4,"},
        {1, true, "1,3,3,4,4,3,"},
        {4, false, "4,4,4,4,4,4,"},
    };
    for (const Case& c : cases) {
        s.m_nTagsPerDevice = 6;
        s.m_nModbusServerCount = 1;
        s.m_nStartFCInEachTagFile = c.startFc;
        s.m_bDistributeFCs03And04 = c.distribute;
        ASSERT_TRUE(Generate()) << out;
        std::istringstream lines(qelotest::ReadFile(Dir() + "ums1.csv"));
        std::string line, fcs;
        while (std::getline(lines, line)) {
            std::vector<std::string> cols;
            std::stringstream ss(line);
            std::string col;
            while (std::getline(ss, col, ','))
                cols.push_back(col);
            // Every row must keep its 24 columns; column 3 holds the function code.
            ASSERT_EQ(24u, cols.size()) << line;
            fcs += cols[3] + ",";
        }
        EXPECT_EQ(c.fcs, fcs) << c.startFc;
    }
}

TEST_F(ConfigGeneratorTest, MqttTreeWithKeys)
{
    s.m_bGenerateMQTTFiles = true;
    s.m_strServerIPAddress = "10_0_0_5";  // stored before the MQTT line was read
    ASSERT_TRUE(Generate()) << out;
    // Each pre-shared key is 64 uppercase hex digits; the two captures in each regex pick out the
    // keys for the psk file check.
    const std::string key = "([0-9A-F]{64})";
    std::string server = qelotest::ReadFile(Dir() + "config_template.cfg");
    std::string client = qelotest::ReadFile(Dir() + "client_config_template.cfg");
    std::smatch m;
    // In MQTT mode all servers share port 50000, and the address is written with dots even though
    // the settings hold it with underscores. Each client line names its server device (ums1) but
    // its own tag file (umc1).
    ASSERT_TRUE(std::regex_match(server, m,
                                 std::regex("mqtt_server_sim\\^ums1\\^10\\.0\\.0\\.5\\^50000\\^SID1\\^" + key +
                                            "\\^ums1\\.csv\nmqtt_server_sim\\^ums2\\^10\\.0\\.0\\.5\\^50000\\^SID2\\^" +
                                            key + "\\^ums2\\.csv\n")))
        << server;
    std::string sid1 = m[1], sid2 = m[2];
    ASSERT_TRUE(std::regex_match(client, m,
                                 std::regex("mqtt_client\\^ums1\\^10\\.0\\.0\\.5\\^50000\\^CID1\\^" + key +
                                            "\\^umc1\\.csv\nmqtt_client\\^ums2\\^10\\.0\\.0\\.5\\^50000\\^CID2\\^" +
                                            key + "\\^umc2\\.csv\n")))
        << client;
    std::string cid1 = m[1], cid2 = m[2];
    // The psk file lists the client identities before the server ones, one identity:key pair per
    // line.
    EXPECT_EQ("CID1:" + cid1 + "\nCID2:" + cid2 + "\nSID1:" + sid1 + "\nSID2:" + sid2 + "\n",
              qelotest::ReadFile(Dir() + "psk_file.csv"));
    EXPECT_EQ(4u, std::set<std::string>({cid1, cid2, sid1, sid2}).size());
    struct stat st;
    ASSERT_EQ(0, stat((Dir() + "psk_file.csv").c_str(), &st));
    // Only the owner may read or write the key file.
    EXPECT_EQ(0600u, st.st_mode & 0777);
    // The psk file is counted among the client files, after the template, umc1 and umc2, which
    // makes four.
    EXPECT_EQ(Dir() + "psk_file.csv", gen->m_vecClientFiles.back());
    EXPECT_EQ(4u, gen->m_vecClientFiles.size());
}

TEST_F(ConfigGeneratorTest, RefusesWhatTheDriversCouldNotUse)
{
    // Ports: 100 servers starting at 65435 would end on 65534 and are refused, while starting at
    // 65434 they end on 65533 and pass; clients are held to the same limit. With MQTT all servers
    // use one port, so a start of 65534 passes. Registers: three 16-bit tags from 65533 end on
    // 65535 and pass, but from 65534 they would need 65536. With 32-bit tags the last one spans
    // two registers, so a start of 65530 ends on 65535 and 65531 is refused.
    struct Case {
        std::function<void(GeneratorSettings&)> set;
        const char* message;  // "" when accepted
    } cases[] = {
        {[](auto& g) { g.m_nModbusServerCount = 100; g.m_nTCPPOrtStartNumber = 65435; }, "Insufficient port numbers\n"},
        {[](auto& g) { g.m_nModbusServerCount = 100; g.m_nTCPPOrtStartNumber = 65434; }, ""},
        {[](auto& g) { g.m_nModbusClientCount = 100; g.m_nTCPPOrtStartNumber = 65435; }, "Insufficient port numbers\n"},
        {[](auto& g) {
             g.m_bGenerateMQTTFiles = true;
             g.m_nModbusServerCount = 100;
             g.m_nTCPPOrtStartNumber = 65534;
         },
         ""},
        {[](auto& g) { g.m_strServerIPAddress.clear(); }, "Modbus Server IP Address is not set\n"},
        {[](auto& g) { g.m_nStartRegisterAddress = 65533; }, ""},
        {[](auto& g) { g.m_nStartRegisterAddress = 65534; }, "Insufficient register addresses\n"},
        {[](auto& g) { g.m_nTagsDataFormatCode = 4; g.m_nStartRegisterAddress = 65530; }, ""},
        {[](auto& g) { g.m_nTagsDataFormatCode = 4; g.m_nStartRegisterAddress = 65531; },
         "Insufficient register addresses\n"},
    };
    for (const Case& c : cases) {
        // The settings are reset to defaults and the fixture values are reapplied, so each case
        // changes only its own fields and not those set by the previous case.
        SetUp();
        s = GeneratorSettings();
        SetUp();
        c.set(s);
        bool ok = Generate();
        // A refusal prints exactly its message and nothing else, and an accepted case prints
        // nothing.
        EXPECT_EQ(std::string(c.message).empty(), ok) << c.message << out;
        EXPECT_EQ(c.message, out);
    }
}

}  // namespace
