// The k730 register map in use: entries of the map written by provlite-qelo
// become the tag lines of the Modbus server driver with the map's own data
// format codes (read from the shipped table), provis-qelo's pushq mode feeds
// their values, and Debian's mbpoll reads them at the map's addresses with
// the map's function codes and register counts: an entry never spills into
// the next one.
#include "MbsrvTestUtil.h"

#include "Process.h"
#include "RedisServer.h"
#include "Sandbox.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

using namespace qelotest;

namespace {

constexpr int kModbusPort = 50730;

struct MapEntry {
    int fc = 0;
    int address = 0;
    int count = 0;
    int format = 0;
};

// By name; the unused pairs, whose names repeat, keep their last block.
std::map<std::string, MapEntry> ReadMap(const std::string& path, size_t* lineCount)
{
    *lineCount = 0;
    std::map<std::string, MapEntry> entries;
    std::istringstream in(ReadFile(path));
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string col;
        for (int i = 0; i < 7 && std::getline(ss, col, ','); ++i)
            f.push_back(col);
        ++*lineCount;
        if (f.size() == 7)
            entries[f[2]] = {std::stoi(f[0]), std::stoi(f[3]), std::stoi(f[5]), std::stoi(f[6])};
    }
    return entries;
}

TEST(K730ServeProgramTest, MapEntriesAreServedWhereTheMapSays)
{
    QELO_REQUIRE_SANDBOX();
    const std::string home = SandboxHome();
    MakeDirs(home + "/gw-qelo/cfg/protcfg/templates");
    MakeDirs(home + "/gw-qelo/cfg/protcfg/final");
    WriteFile(home + "/gw-qelo/cfg/protcfg/templates/dataformats.cfg", ReadFile(QELO_DATAFORMATS));
    ProcessOptions o;
    o.setEnv["HOME"] = home;
    Process k730({PROVLITE_QELO, "k730"}, o);
    ASSERT_EQ(0, k730.wait(30s).value_or(-1)) << k730.log();
    size_t entries = 0;
    std::map<std::string, MapEntry> map = ReadMap(home + "/gw-qelo/cfg/protcfg/k730-modbus-reg-map-v1.csv", &entries);
    ASSERT_EQ(2554u, entries);

    // Every code the map uses, each entry beside its neighbour: a code that
    // took more registers than the map gives it would overwrite the next
    // entry or be read back cut.
    struct Served {
        const char* name;
        int format;  // the map's code, as a check on the map
        const char* value;
        std::vector<long> words;  // as mbpoll reads them (unsigned)
    } served[] = {
        {"RO_Status_01_03", 1, "1", {1}},
        {"DI_Status_08_16", 1, "1", {1}},
        {"LOGGING_RATE", 3, "60", {60}},
        {"ETH0_IPADDRESS_BYTE_1", 2, "192", {192}},
        {"ETH0_IPADDRESS_BYTE_2", 2, "168", {168}},
        {"FO_OFFSET_01_01", 18, "-250", {65286}},
        {"FO_OFFSET_01_02", 18, "75", {75}},
        {"BM_DEVICE_STATUS_HV_01", 3, "2", {2}},
        {"BM_ALARM_WARN_STATUS_HV_01", 3, "1", {1}},
        {"BM_FIRMWAR_VERSION_X_01", 15, "123", {123}},
        {"BM_STATE_RELAY_X_01", 3, "1", {1}},
        {"BM_OBJ_STATE_X_02", 6, "-1", {65535}},
        {"BM_YEAR_UPTIME_X_02", 3, "3", {3}},
        {"BM_PH_A_CUR_LV_04", 105, "70000", {1, 4464}},
        {"BM_PH_A_VOLT_HV_01", 106, "70000", {1, 4464}},
        // pushq writes six significant digits: a value that needs no more.
        {"DEVICE_SERIAL_NUMBER", 4, "123456", {1, 57920}},
        {"NO_OF_FO_CHANNELS", 3, "8", {8}},
        {"SYSTEM_DATE_YY", 6, "21", {21}},
        {"SYSTEM_DATE_MM", 3, "10", {10}},
        {"SYSTEM_TIME", 4, "86399", {1, 20863}},
        {"INTERNAL_TEMP", 18, "-250", {65286}},
        {"DEV_NAME_CHARS_1_2", 3, "16706", {16706}},
        {"FO_TEMPERATURE_03_05", 18, "2345", {2345}},
        {"AI_SCALED_VALUE_FLOAT_08_10", 101, "65537", {1, 1}},
    };
    RedisServer source;
    source.start(19739);
    std::string lines;
    std::vector<std::unique_ptr<Process>> feeders;
    unsigned tid = 1;
    for (const Served& s : served) {
        ASSERT_TRUE(map.count(s.name)) << s.name;
        const MapEntry& e = map[s.name];
        ASSERT_EQ(s.words.size(), static_cast<size_t>(e.count)) << s.name;
        ASSERT_EQ(s.format, e.format) << s.name;
        mbsrvtest::SimTagSpec tag;
        tag.tid = tid;
        tag.reg = e.address;
        tag.fc = e.fc;
        tag.fmt = e.format;  // size, sign and swaps from the table
        lines += mbsrvtest::SimTagLine(tag) + "\n";
        feeders.push_back(std::make_unique<Process>(
            std::vector<std::string>{PROVIS_QELO, "pushq_data730_" + std::to_string(tid) + "_" + s.value + "_" +
                                                      s.value + "_0_50"},
            o));
        ++tid;
    }
    std::string file = home + "/gw-qelo/cfg/protcfg/final/" + mbsrvtest::PerDriverFileName("mbsrv", "730", kModbusPort);
    WriteFile(file, lines);
    ProcessOptions so = o;
    so.workDir = home;
    Process server({MBSRV_QELO, file}, so);

    const std::map<int, const char*> types = {{2, "1"}, {3, "4"}, {4, "3"}};
    for (const Served& s : served) {
        const MapEntry& e = map[s.name];
        std::map<int, long> want;
        for (size_t i = 0; i < s.words.size(); ++i)
            want[e.address + static_cast<int>(i)] = s.words[i];
        std::string out;
        EXPECT_TRUE(WaitFor([&] { return mbsrvtest::MbpollRead(kModbusPort, types.at(e.fc), e.address, e.count, &out) == want; }, 20s, 200ms))
            << s.name << " at " << e.address << ":\n" << out << "\n" << server.log();
    }
    EXPECT_TRUE(server.alive());
    for (auto& f : feeders)
        EXPECT_TRUE(f->alive()) << f->log();
}

}  // namespace
