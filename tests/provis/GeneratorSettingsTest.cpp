/*
 * Checks how GeneratorSettings::ReadConfig turns a file of "key = value" lines into settings,
 * printing one message line on the given stream for each refusal. ReadText writes the text into a
 * temporary autogen.cfg and returns the result, the printed messages and the settings together.
 * The tests cover defaults kept on empty input, a missing file, and the accepted range of each
 * key. They also cover the address separator that depends on an earlier MQTT line, and how reading
 * stops at DONE or at the first bad line.
 */
#include "GeneratorSettings.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

namespace {

// One ReadConfig run: its boolean result, everything it printed, and the settings it left behind.
struct Read {
    bool ok;
    std::string out;
    GeneratorSettings s;
};

Read ReadText(const std::string& text)
{
    qelotest::TempDir dir;
    std::string path = dir.write("autogen.cfg", text);
    Read r;
    std::ostringstream out;
    r.ok = r.s.ReadConfig(path, out);
    r.out = out.str();
    return r;
}

TEST(GeneratorSettings, EmptyOrCommentOnlyFileKeepsDefaults)
{
    // An empty file and a file holding only # comments and blank lines both succeed silently and
    // leave every default checked here.
    for (const char* text : {"", "# only a comment\n\n# another\n"}) {
        Read r = ReadText(text);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(100, r.s.m_nModbusClientCount);
        EXPECT_EQ(50000, r.s.m_nTCPPOrtStartNumber);
        EXPECT_EQ(1000u, r.s.m_nModbusServerSimulationInterval);
        EXPECT_EQ(900u, r.s.m_nModbusClientPollInterval);
        EXPECT_EQ("ascend", r.s.m_strSimulationType);
        EXPECT_EQ(50000u, r.s.m_ullSqlfeedOneshotInsertsCount);
    }
}

TEST(GeneratorSettings, MissingFileFailsSilently)
{
    GeneratorSettings s;
    std::ostringstream out;
    // A file that cannot be opened returns false and prints no message.
    EXPECT_FALSE(s.ReadConfig("/nonexistent/autogen.cfg", out));
    EXPECT_EQ("", out.str());
}

// One line each: accepted (and what it set) or refused with its message.
TEST(GeneratorSettings, RangeChecks)
{
    using Check = std::function<bool(const GeneratorSettings&)>;
    // Each case is a single line: a refused line must print exactly its message and return false,
    // and an accepted line must print nothing and, where check is set, leave the value shown.
    struct Case {
        const char* line;
        const char* message;  // "" when accepted
        Check check;
    } cases[] = {
        {"Modbus Client Count = 999", "", [](auto& s) { return s.m_nModbusClientCount == 999; }},
        {"Modbus Client Count = 1000", "Valid Modbus Client Count [1-1000]\n", nullptr},
        {"Modbus Client Count = 0", "Valid Modbus Client Count [1-1000]\n", nullptr},
        {"Modbus Client Count = -4", "Valid Modbus Client Count [1-1000]\n", nullptr},
        {"Modbus Server Count = 1", "", [](auto& s) { return s.m_nModbusServerCount == 1; }},
        {"Modbus Server Count = 1000", "Valid Modbus Server Count [1-1000]\n", nullptr},
        {"TCP Port Start Number = 65534", "", [](auto& s) { return s.m_nTCPPOrtStartNumber == 65534; }},
        {"TCP Port Start Number = 65535", "Valid TCP Port Start Number [1-65535]\n", nullptr},
        {"TCP Port Start Number = 0", "Valid TCP Port Start Number [1-65535]\n", nullptr},
        {"Modbus Server IP Address = 192.168.1.10", "",
         [](auto& s) { return s.m_strServerIPAddress == "192_168_1_10"; }},
        {"Modbus Server IP Address = 192.168.1", "Invalid Modbus Server IP Address\n", nullptr},
        {"Modbus Server IP Address = 192.168.1.255", "Invalid Modbus Server IP Address 2\n", nullptr},
        {"Modbus Server IP Address = 192.168.x.1", "Invalid Modbus Server IP Address 2\n", nullptr},
        {"Modbus Client Driver Prefix = abcdefghij", "",
         [](auto& s) { return s.m_strModbusClientDeviceIdPrefix == "abcdefghij"; }},
        {"Modbus Client Driver Prefix = abcdefghijk", "Valid Modbus Client Driver Prefix size < 10\n", nullptr},
        {"Modbus Client Driver Prefix = umC", "Valid Modbus Client Driver Prefix ['a'-'z']\n", nullptr},
        {"Modbus Server Driver Prefix = a_b", "Valid Modbus Server Driver Prefix ['a'-'z']\n", nullptr},
        {"Tags Per Driver = 10000", "", [](auto& s) { return s.m_nTagsPerDevice == 10000; }},
        {"Tags Per Driver = 10001", "Valid Tags Per Driver Count [1-10000]\n", nullptr},
        {"Tags Data Format Code = 0", "", [](auto& s) { return s.m_nTagsDataFormatCode == 0; }},
        {"Tags Data Format Code = 10001", "Tags Data Format Code [0-10000]\n", nullptr},
        {"Simulator Tags Data Format Code = -1", "Simulator Tags Data Format Code [0-10000]\n", nullptr},
        {"Tags Deadband = 2.5%", "", [](auto& s) { return s.m_strTagsDeadband == "2.5%"; }},
        {"Tags Deadband = 1,2", "Valid Tags Deadband [<number> or <number>%]\n", nullptr},
        {"Tags Deadband =", "Each line in config file must have key and value fields separated by '='\n",
         nullptr},
        {"Start Tag Id = 3294967294", "", [](auto& s) { return s.m_nStartTagId == 3294967294u; }},
        {"Start Tag Id = 3294967295", "Valid Start Tag Id [1-3294967295]\n", nullptr},
        {"Start Tag Id = 99999999999999999999", "Valid Start Tag Id [1-3294967295]\n", nullptr},
        {"Start Register Address = 0", "Valid Start Register Address [0-65535]\n", nullptr},
        {"Start Register Address = 65535", "", [](auto& s) { return s.m_nStartRegisterAddress == 65535; }},
        {"Start Function Code = 5", "Valid Function Codes [1-4]\n", nullptr},
        {"Distribute Tags Between Function Codes 3 and 4 = FALSE", "",
         [](auto& s) { return !s.m_bDistributeFCs03And04; }},
        {"Distribute Tags Between Function Codes 3 and 4 = no",
         "Valid 'Distribute Tags Between Function Codes 3 and 4' values are [true, false]\n", nullptr},
        {"Tag Per Poll Block = 120", "", [](auto& s) { return s.m_nTagsPerPollBlock == 120; }},
        {"Tag Per Poll Block = 0", "Valid Tags Per Poll Block [1-120]\n", nullptr},
        {"Modbus Server Simulation Interval in Millisecs = 10", "",
         [](auto& s) { return s.m_nModbusServerSimulationInterval == 10u && s.m_nModbusClientPollInterval == 900u; }},
        {"Modbus Server Simulation Interval in Millisecs = 9",
         "Valid Modbus Server Simulation Interval in Millisecs [11-3294967295]\n", nullptr},
        {"Modbus Client Poll Interval in Millisecs = 3294967296",
         "Valid Modbus Client Poll Interval in Millisecs in Millisecs [11-3294967295]\n", nullptr},
        {"Simulation Type = time_seconds", "", [](auto& s) { return s.m_strSimulationType == "time_seconds"; }},
        {"Simulation Type = Ascend",
         "Invalid Simulation Type. Valid = [ascend,descend,ascend_descend,random,time_millisecs,time_seconds]\n",
         nullptr},
        {"Simulation Minumum = -7", "", [](auto& s) { return s.m_nSimulationMin == -7; }},
        {"Number of parallel Sqlfeed Processes = 50", "", [](auto& s) { return s.m_nNumberOfSqlfeeds == 20; }},
        {"Number of parallel Sqlfeed Processes = -2", "", [](auto& s) { return s.m_nNumberOfSqlfeeds == 0; }},
        {"Sqlfeed One-shot Inserts Count = 7000000000", "",
         [](auto& s) { return s.m_ullSqlfeedOneshotInsertsCount == 7000000000ull; }},
        {"  Client Machine  =  10.0.0.7  ", "", [](auto& s) { return s.m_strClientMachine == "10.0.0.7"; }},
        {"Client Files merge-overwrite-none = overwrite", "",
         [](auto& s) { return s.m_strClientFilesMergeOrOverwrite == "overwrite"; }},
        {"Colour = blue", "Unknown config parameter\n", nullptr},
        {"modbus client count = 5", "Unknown config parameter\n", nullptr},
        {"a=b=c", "Each line in config file must have key and value fields separated by '='\n", nullptr},
        {"no separator", "Each line in config file must have key and value fields separated by '='\n", nullptr},
    };
    // Edges seen in the cases: a count of 1000 is refused, an accepted address is stored with
    // underscores, and an address ending in 255 is refused. The start tag id passes at 3294967294,
    // an interval of 10 passes, and the sqlfeed count is clamped to 0..20 without a message. Keys
    // are case-sensitive, spaces around key and value are trimmed, and a line needs exactly one
    // '=' with a non-empty value.
    for (const Case& c : cases) {
        // ReadText builds a new GeneratorSettings each time, so every line is read against fresh
        // defaults.
        Read r = ReadText(std::string(c.line) + "\n");
        EXPECT_EQ(c.message, r.out) << c.line;
        EXPECT_EQ(std::string(c.message).empty(), r.ok) << c.line;
        if (c.check) {
            EXPECT_TRUE(c.check(r.s)) << c.line;
        }
    }
}

// The address is stored with dots when the MQTT line comes first. When the address comes first it
// is stored with underscores, and the MQTT line read later leaves it that way.
TEST(GeneratorSettings, AddressSeparatorFollowsTheMqttLineBeforeIt)
{
    Read before = ReadText("Generate MQTT Config Files instead of Modbus = TRUE\n"
                           "Modbus Server IP Address = 192.168.1.10\n");
    EXPECT_TRUE(before.ok);
    EXPECT_EQ("192.168.1.10", before.s.m_strServerIPAddress);
    Read after = ReadText("Modbus Server IP Address = 192.168.1.10\n"
                          "Generate MQTT Config Files instead of Modbus = true\n");
    EXPECT_TRUE(after.s.m_bGenerateMQTTFiles);
    EXPECT_EQ("192_168_1_10", after.s.m_strServerIPAddress);
}

TEST(GeneratorSettings, DoneEndsTheFileAndLinesBeforeABadLineStay)
{
    // DONE ends reading with success, so the malformed line after it is never checked.
    Read done = ReadText("Modbus Client Count = 5\nDONE\nthis line = is never read = at all\n");
    EXPECT_TRUE(done.ok);
    EXPECT_EQ(5, done.s.m_nModbusClientCount);

    // A bad line fails the read and stops it: the earlier client count stays set, and the later
    // server count keeps its default of 100.
    Read bad = ReadText("Modbus Client Count = 5\nTags Per Driver = 0\nModbus Server Count = 7\n");
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(5, bad.s.m_nModbusClientCount);
    EXPECT_EQ(100, bad.s.m_nModbusServerCount);

    // A repeated key keeps its last value, so 6 replaces 5.
    Read later = ReadText("Modbus Client Count = 5\nModbus Client Count = 6\n");
    EXPECT_EQ(6, later.s.m_nModbusClientCount);
}

}  // namespace
