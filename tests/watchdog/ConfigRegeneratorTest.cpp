// Configuration template + tag files -> per-driver files in final/.
#include "ConfigRegenerator.h"
#include "FileOps.h"
#include "LogCapture.h"
#include "SupervisorPaths.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace {

using Files = std::map<std::string, std::string>;

// These three tag lines differ only in their first three fields. Expected files show each one
// copied verbatim after an address or index prefix such as "5,".
const std::string kTagA = "1001,ia,100,3,16,0,0,0,0,1,1000,0,0,0,x,60,0,0,0,0,x,x,x,0";
const std::string kTagB = "1002,ib,101,3,16,0,0,0,0,1,1000,0,0,0,x,60,0,0,0,0,x,x,x,0";
const std::string kTagC = "1003,ic,102,3,16,0,0,0,0,1,1000,0,0,0,x,60,0,0,0,0,x,x,x,0";

// Tag files every case can name.
Files StandardTagFiles()
{
    // dev11.csv mixes a comment, a blank line and a CRLF ending. The expected files hold only its
    // two tag lines, without the carriage return, so the comment and blank line are skipped and
    // the CR is stripped. empty.csv has no tag line at all.
    return {
        {"dev11.csv", kTagA + "\n# a comment\n\n" + kTagB + "\r\n"},
        {"dev12.csv", kTagC + "\n"},
        {"a.csv", kTagA + "\n"},
        {"b.csv", kTagB + "\n"},
        {"empty.csv", "# nothing here\n"},
    };
}

// One row of the TemplateExamples table: the template text goes in, and the return value, the
// exact final/ contents and one log line are expected out.
struct RegenCase {
    std::string name;
    std::string templ;  // config_template.cfg; "<none>": no template
    bool ok;
    Files final;          // expected final/ tree
    std::string message;  // expected log line after the template prefix ("" = none checked)
};

class ConfigRegeneratorTest : public ::testing::Test {
protected:
    // home_ is declared before paths_, so it is already constructed when its path seeds paths_.
    // Reordering the members would read home_ before it exists.
    ConfigRegeneratorTest() : paths_(home_.path())
    {
        home_.mkdir("gw-qelo/cfg/protcfg/editable");
        home_.mkdir("gw-qelo/cfg/protcfg/final");
        // Every case reads these tag files from editable/, while the template itself is rewritten
        // per case.
        for (const auto& [n, c] : StandardTagFiles())
            home_.write("gw-qelo/cfg/protcfg/editable/" + n, c);
    }

    // Maps each name listed in final/ to its contents, so comparing with RegenCase::final catches
    // extra, missing and changed files alike.
    Files FinalTree()
    {
        Files out;
        std::vector<std::string> names;
        fileops::ListFolder(paths_.finalDir, names);
        for (const std::string& n : names)
            out[n] = qelotest::ReadFile(paths_.finalDir + n);
        return out;
    }

    // The full form of a template error line: the fixed prefix naming the template path, followed
    // by the case's own message.
    std::string Bad(const std::string& rest)
    {
        return "Bad Config Line found in [" + paths_.configTemplate + "] file. " + rest;
    }

    qelotest::TempDir home_{"wd-regen"};
    qelotest::TempDir fifos_{"wd-fifos"};
    SupervisorPaths paths_;
    wdtest::LogCapture log_;
};

// Each line ends in "\n", so an empty list gives "", which is the form of an empty file.
std::string Lines(const std::vector<std::string>& lines)
{
    std::string s;
    for (const std::string& l : lines)
        s += l + "\n";
    return s;
}

// Each case rewrites the template over the same home, runs a fresh regenerator, and checks the
// return value, the whole final/ tree and the log.
TEST_F(ConfigRegeneratorTest, TemplateExamples)
{
    const std::string mbsrvName = "mbsrv_drv_9_50001_1_x_x_x_x_x_x_x_x.csv";
    // Serial "ttyS0_9600_8_N_1_x_5" loses its slave address 5, which instead prefixes each tag
    // line, and is padded with x to "ttyS0_9600_8_N_1_x_x_x_x_x". TCP "10_0_0_5_502_1" puts t in
    // the address place, or r when the parameters end in _r. Lines sharing those parameters form
    // one chain, written to one file named after its first line. Addresses within a chain must
    // differ, and 05 clashes with 5. Caret-separated types give a .cfg with one field per line and
    // a .csv numbering tags by client.
    std::vector<RegenCase> cases = {
        {"serial client pads to ten fields",
         "modbus_client:11:ttyS0_9600_8_N_1_x_5:dev11.csv\n", true,
         {{"mbpoll_drv_11_ttyS0_9600_8_N_1_x_x_x_x_x.csv", Lines({"5," + kTagA, "5," + kTagB})}}, ""},
        {"multi-drop serial chain: one file named after the first line",
         "modbus_client:11:ttyS0_9600_8_N_1_x_5:dev11.csv\nmodbus_client:12:ttyS0_19200_8_E_1_x_6:dev12.csv\n",
         true,
         {{"mbpoll_drv_11_ttyS0_9600_8_N_1_x_x_x_x_x.csv",
           Lines({"5," + kTagA, "5," + kTagB, "6," + kTagC})}},
         ""},
        {"multi-drop serial chain with a repeated address",
         "modbus_client:11:ttyS0_9600_8_N_1_x_5:dev11.csv\nmodbus_client:12:ttyS0_9600_8_N_1_x_5:dev12.csv\n",
         false, {}, "Multi-drop Modbus device slave addresses MUST be unique. [5] is already in use!"},
        {"earlier chains stay written when a later chain fails",
         "modbus_client:11:ttyS0_9600_8_N_1_x_5:dev11.csv\nmodbus_client:12:ttyS1_9600_8_N_1_x_5:a.csv\n"
         "modbus_client:13:ttyS1_9600_8_N_1_x_05:b.csv\n",
         false,
         {{"mbpoll_drv_11_ttyS0_9600_8_N_1_x_x_x_x_x.csv", Lines({"5," + kTagA, "5," + kTagB})}},
         "Multi-drop Modbus device slave addresses MUST be unique. [05] is already in use!"},
        {"TCP endpoint shared with the same slave address",
         "modbus_client:21:10_0_0_5_502_1:a.csv\nmodbus_client:22:10_0_0_5_502_1:b.csv\n", true,
         {{"mbpoll_drv_21_10_0_0_5_502_t_x_x_x_x.csv", Lines({"1," + kTagA, "1," + kTagB})}}, ""},
        {"RTU over TCP is its own chain",
         "modbus_client:21:10_0_0_5_502_1:a.csv\nmodbus_client:23:10_0_0_5_502_2_r:b.csv\n", true,
         {{"mbpoll_drv_21_10_0_0_5_502_t_x_x_x_x.csv", Lines({"1," + kTagA})},
          {"mbpoll_drv_23_10_0_0_5_502_r_x_x_x_x.csv", Lines({"2," + kTagB})}},
         ""},
        {"slave address 1 and 247 accepted",
         "modbus_client:1:10_0_0_5_502_1:a.csv\nmodbus_client:2:10_0_0_6_502_247:b.csv\n", true,
         {{"mbpoll_drv_1_10_0_0_5_502_t_x_x_x_x.csv", Lines({"1," + kTagA})},
          {"mbpoll_drv_2_10_0_0_6_502_t_x_x_x_x.csv", Lines({"247," + kTagB})}},
         ""},
        {"slave address 0", "modbus_client:1:10_0_0_5_502_0:a.csv\n", false, {},
         "Modbus driver invalid slave address Valid range [1-247]"},
        {"slave address 248", "modbus_client:1:ttyS0_9600_8_N_1_x_248:a.csv\n", false, {},
         "Modbus driver invalid slave address Valid range [1-247]"},
        {"slave address 300", "modbus_client:1:10_0_0_5_502_300:a.csv\n", false, {},
         "Modbus driver invalid slave address Valid range [1-247]"},
        {"slave address far beyond int", "modbus_client:1:10_0_0_5_502_99999999999999999999:a.csv\n",
         false, {}, "Modbus driver invalid slave address Valid range [1-247]"},
        {"serial parameters too short", "modbus_client:1:ttyS0_9600_8_N_1_5:a.csv\n", false, {},
         "Serial communications parameters format error"},
        {"TCP parameters too short", "modbus_client:1:10_0_0_5_502:a.csv\n", false, {},
         "TCP/IP communications parameters format error"},
        {"tty of three characters is TCP", "modbus_client:1:tty_9600_8_N_1_5:a.csv\n", true,
         {{"mbpoll_drv_1_tty_9600_8_N_1_t_x_x_x_x.csv", Lines({"5," + kTagA})}}, ""},
        {"missing tag file of a client", "modbus_client:1:10_0_0_5_502_1:nothere.csv\n", false, {},
         "Missing Tag Config File [<editable>nothere.csv]"},
        {"client without tag lines writes nothing", "modbus_client:11:10_0_0_5_502_1:empty.csv\n", true,
         {}, "<plain>No tags configured for [11] device. So, modbus client driver will not run"},
        {"server on a TCP port", "modbus_server:9:50001_1:a.csv\n", true,
         {{mbsrvName, Lines({"1," + kTagA})}}, ""},
        {"simulating server and server with empty tag file",
         "modbus_server_sim:9:50001_3:dev11.csv\nmodbus_server:10:ttyS2_9600_8_N_1_x_4:empty.csv\n", true,
         {{"mbsrvs_drv_9_50001_3_x_x_x_x_x_x_x_x.csv", Lines({"3," + kTagA, "3," + kTagB})},
          {"mbsrv_drv_10_ttyS2_9600_8_N_1_x_4_x_x_x.csv", ""}},
         ""},
        {"server port conflict", "modbus_server:9:50001_1:a.csv\nmodbus_server_sim:10:50001_2:b.csv\n",
         false, {}, "Modbus servers port conflict. [50001] is already in use!"},
        {"server missing tag file", "modbus_server:9:50001_1:nothere.csv\n", false, {},
         "Missing Tag Config File"},
        {"server serial too short", "modbus_server:9:ttyS2_9600_8_N_1_4:a.csv\n", false, {},
         "modbus server serial communications parameters format error"},
        {"server invalid unit", "modbus_server:9:50001_0:a.csv\n", false, {},
         "Modbus driver invalid slave address Valid range [1-247]"},
        {"empty field counts as missing", "modbus_client:a::b.csv\n", false, {},
         "Driver parameter Token counts must be exactly 4"},
        {"files client with 11 fields", "files_client^3^a^b^c^d^e^f^g^h^a.csv\n", false, {},
         "Driver parameter Token counts must be exactly 12"},
        {"two files clients share one pair",
         "files_client^3^p3^p4^p5^p6^p7^p8^p9^p10^p11^a.csv\nfiles_client^4^q3^q4^q5^q6^q7^q8^q9^q10^q11^b.csv\n",
         true,
         {{"ftpgrab_drv_3.cfg",
           Lines({"files_client", "3", "p3", "p4", "p5", "p6", "p7", "p8", "p9", "p10", "p11", "a.csv",
                  "files_client", "4", "q3", "q4", "q5", "q6", "q7", "q8", "q9", "q10", "q11", "b.csv"})},
          {"ftpgrab_drv_3.csv", Lines({"1," + kTagA, "2," + kTagB})}},
         ""},
        {"IEC 61850 client pair, missing tag file gives empty csv",
         "iec61850_client^5^10.0.0.9_102^nothere.csv\n", true,
         {{"iedpoll_drv_5.cfg", Lines({"iec61850_client", "5", "10.0.0.9_102", "nothere.csv"})},
          {"iedpoll_drv_5.csv", ""}},
         ""},
        {"IEC 61850 server pair", "iec61850_server^6^x^a.csv\n", true,
         {{"iedsrv_drv_6.cfg", Lines({"iec61850_server", "6", "x", "a.csv"})},
          {"iedsrv_drv_6.csv", Lines({"1," + kTagA})}},
         ""},
        {"MQTT client and simulating MQTT server",
         "mqtt_client^7^b^c^d^e^a.csv\nmqtt_server_sim^8^b^c^d^e^b.csv\n", true,
         {{"mqcli_drv_7.cfg", Lines({"mqtt_client", "7", "b", "c", "d", "e", "a.csv"})},
          {"mqcli_drv_7.csv", Lines({"1," + kTagA})},
          {"mqsrvs_drv_8.cfg", Lines({"mqtt_server_sim", "8", "b", "c", "d", "e", "b.csv"})},
          {"mqsrvs_drv_8.csv", Lines({"1," + kTagB})}},
         ""},
        {"pdx of six fields", "pdx^4^a^b^c^a.csv\n", true,
         {{"pdx_drv_4.cfg", Lines({"pdx", "4", "a", "b", "c", "a.csv"})},
          {"pdx_drv_4.csv", Lines({"1," + kTagA})}},
         ""},
        {"pdx of four fields", "pdx^4^a^a.csv\n", false, {}, "Driver parameter Token counts must be exactly 6"},
        {"sqlfeed", "sqlfeed:7:5432:100\n", true, {{"sqlfeed_7_5432_100.csv", ""}}, ""},
        {"sqlfeed count read as a leading number", "sqlfeed:7:5432:12abc\n", true,
         {{"sqlfeed_7_5432_12.csv", ""}}, ""},
        {"sqlfeed too short", "sqlfeed:7:5432\n", false, {},
         "sqlfeed configuration line must be like - sqlfeed:<id>:<PostgreSQLDBPort>:<oneshot insert "
         "count>. Instead, found [sqlfeed:7:5432]!!"},
        {"unknown type of four fields dropped", "modbus_gizmo:1:2:a.csv\n", true, {}, ""},
        {"unknown type of three fields", "modbus_gizmo:1:a.csv\n", false, {},
         "Driver parameter Token counts must be exactly 4"},
        {"missing template", "<none>", true, {}, ""},
        // Names become file names and command lines: refused.
        {"driver id leaving the folder", "iec61850_client^..^x^a.csv\n", false, {},
         "Invalid name [..]. Only letters, digits, '.', '_' and '-' are allowed"},
        {"tag file outside editable", "modbus_client:1:10_0_0_5_502_1:../../../etc/passwd\n", false, {},
         "Invalid name [../../../etc/passwd]. Only letters, digits, '.', '_' and '-' are allowed"},
        {"shell text in a driver id", "mqtt_client^7;reboot^b^c^d^e^a.csv\n", false, {},
         "Invalid name [7;reboot]. Only letters, digits, '.', '_' and '-' are allowed"},
        {"blank in port parameters", "modbus_server:9:50001_1 $(id):a.csv\n", false, {},
         "Invalid name [50001_1 $(id)]. Only letters, digits, '.', '_' and '-' are allowed"},
        {"slash in sqlfeed id", "sqlfeed:a/b:5432:1\n", false, {},
         "Invalid name [a/b]. Only letters, digits, '.', '_' and '-' are allowed"},
    };

    for (const RegenCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A stale file that every regeneration must remove first.
        home_.write("gw-qelo/cfg/protcfg/final/mbpoll_drv_99_old.csv", "stale\n");
        // A nested folder is added as well, so clearing final/ also meets a non-empty directory.
        home_.mkdir("gw-qelo/cfg/protcfg/final/olddir/sub");
        if (c.templ == "<none>")
            unlink(paths_.configTemplate.c_str());
        else
            home_.write("gw-qelo/cfg/protcfg/editable/config_template.cfg", c.templ);
        // Drops log lines from setup and earlier cases so only this run's lines are checked.
        log_.Take();

        ConfigRegenerator regen(paths_, fifos_.path());
        EXPECT_EQ(regen.RegenerateConfigFiles(), c.ok);
        // The whole tree is compared, so a stale file left behind fails just as a missing one
        // does.
        EXPECT_EQ(FinalTree(), c.final);

        std::vector<std::string> lines = log_.Take();
        if (!c.message.empty()) {
            std::string want = c.message;
            // "<editable>" is ten characters long and is swapped for the editable folder path, so
            // "[<editable>nothere.csv]" names the tag file the way the regenerator logs it.
            size_t at = want.find("<editable>");
            if (at != std::string::npos)
                want.replace(at, 10, paths_.editable);
            // "<plain>" messages are matched as given, without the Bad Config Line prefix, as with
            // the notice about a device that has no tags.
            if (want.compare(0, 7, "<plain>") == 0)
                want = want.substr(7);
            else
                want = Bad(want);
            EXPECT_TRUE(wdtest::LogCapture::Has(lines, want)) << "missing log line: " << want;
        } else {
            for (const std::string& l : lines)
                EXPECT_EQ(l.find("Bad Config Line"), std::string::npos) << l;
        }
    }
}

// Only FIFOs named like driver FIFOs and owned by this user are removed. The watchdog's own FIFO
// and a regular file with a driver-like prefix stay.
TEST_F(ConfigRegeneratorTest, RemovesOnlyDriverFifos)
{
    std::string dir = fifos_.path() + "/";
    ASSERT_EQ(mkfifo((dir + "mbpoll_drv_1.fifo").c_str(), 0666), 0);
    ASSERT_EQ(mkfifo((dir + "mqsrvs_drv_2.fifo").c_str(), 0666), 0);
    ASSERT_EQ(mkfifo((dir + "watchdog-qelo.fifo").c_str(), 0666), 0);
    fifos_.write("mbpoll_notes.fifo", "a regular file is not ours to remove\n");
    // Another user's FIFO under a driver's name: not ours to remove.
    ASSERT_EQ(mkfifo((dir + "mbsrv_drv_9.fifo").c_str(), 0666), 0);
    // Picks a uid other than our own: 65534, unless we already run as 65534, in which case 65533.
    uid_t other = geteuid() == 65534 ? 65533 : 65534;
    // Changing the owner normally needs privilege. chowned records whether the FIFO now belongs to
    // someone else, and -1 keeps its group unchanged.
    bool chowned = lchown((dir + "mbsrv_drv_9.fifo").c_str(), other, static_cast<gid_t>(-1)) == 0;

    ConfigRegenerator regen(paths_, fifos_.path());
    EXPECT_TRUE(regen.RegenerateConfigFiles());

    EXPECT_FALSE(qelotest::PathExists(dir + "mbpoll_drv_1.fifo"));
    EXPECT_FALSE(qelotest::PathExists(dir + "mqsrvs_drv_2.fifo"));
    EXPECT_TRUE(qelotest::PathExists(dir + "watchdog-qelo.fifo"));
    EXPECT_TRUE(qelotest::PathExists(dir + "mbpoll_notes.fifo"));
    // Which outcome is expected depends on whether the owner change took effect.
    if (chowned)
        EXPECT_TRUE(qelotest::PathExists(dir + "mbsrv_drv_9.fifo"));
    else
        EXPECT_FALSE(qelotest::PathExists(dir + "mbsrv_drv_9.fifo"));  // still ours
}

// Padding counts only non-empty fields: "50001_1" and "a__b" each have two and gain eight x, while
// "" has none and gains ten. Inputs with ten or more fields are left as they are.
TEST(StandardizeDeviceParameters, PadsToTenFields)
{
    struct {
        std::string in, out;
    } cases[] = {
        {"50001_1", "50001_1_x_x_x_x_x_x_x_x"},
        {"a_b_c_d_e_f_g_h_i_j", "a_b_c_d_e_f_g_h_i_j"},
        {"a_b_c_d_e_f_g_h_i_j_k", "a_b_c_d_e_f_g_h_i_j_k"},
        {"a__b", "a__b_x_x_x_x_x_x_x_x"},
        {"", "_x_x_x_x_x_x_x_x_x_x"},
    };
    for (auto& c : cases) {
        std::string p = c.in;
        // Returns true for every input here, including the empty one.
        EXPECT_TRUE(ConfigRegenerator::StandardizeDeviceParameters(p));
        EXPECT_EQ(p, c.out) << c.in;
    }
}

}  // namespace
