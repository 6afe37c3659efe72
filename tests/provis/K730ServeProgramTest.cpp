// The k730 register map in use: entries of the map written by provlite-qelo
// become the tag lines of the Modbus server driver, provis-qelo's pushq mode
// feeds their values, and Debian's mbpoll reads them at the map's addresses
// with the map's function codes and register counts.
#include "MbsrvTestUtil.h"

#include "Process.h"
#include "RedisServer.h"
#include "Sandbox.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

using namespace qelotest;

namespace {

constexpr int kModbusPort = 50730;

struct MapEntry {
    int fc = 0;
    int address = 0;
    int count = 0;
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
        for (int i = 0; i < 6 && std::getline(ss, col, ','); ++i)
            f.push_back(col);
        ++*lineCount;
        if (f.size() == 6)
            entries[f[2]] = {std::stoi(f[0]), std::stoi(f[3]), std::stoi(f[5])};
    }
    return entries;
}

// What mbpoll prints for one read ("[address]: value" lines).
std::map<int, long> Mbpoll(const std::string& type, int start, int count, std::string* out)
{
    Process p({"mbpoll", "-m", "tcp", "-p", std::to_string(kModbusPort), "-a", "1", "-0", "-r", std::to_string(start),
               "-c", std::to_string(count), "-t", type, "-1", "-o", "2", "127.0.0.1"});
    p.wait(15s);
    *out = p.log();
    std::map<int, long> values;
    std::istringstream lines(*out);
    std::string line;
    while (std::getline(lines, line)) {
        int address = 0;
        long value = 0;
        if (sscanf(line.c_str(), "[%d]: %ld", &address, &value) == 2)
            values[address] = value;
    }
    return values;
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

    struct Served {
        const char* name;
        const char* value;
        std::vector<long> words;  // as mbpoll reads them
    } served[] = {
        {"RO_Status_01_03", "1", {1}},
        {"DI_Status_08_16", "1", {1}},
        {"LOGGING_RATE", "60", {60}},
        {"BM_DEVICE_STATUS_HV_01", "2", {2}},
        {"BM_PH_A_CUR_LV_04", "70000", {1, 4464}},
        // pushq writes six significant digits: a value that needs no more.
        {"DEVICE_SERIAL_NUMBER", "123456", {1, 57920}},
        {"FO_TEMPERATURE_03_05", "2345", {2345}},
        {"AI_SCALED_VALUE_FLOAT_08_10", "65537", {1, 1}},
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
        mbsrvtest::SimTagSpec spec;
        spec.tid = tid;
        spec.reg = e.address;
        spec.fc = e.fc;
        spec.size = e.fc <= 2 ? 1 : 16 * e.count;
        lines += mbsrvtest::SimTagLine(spec) + "\n";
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
        EXPECT_TRUE(WaitFor([&] { return Mbpoll(types.at(e.fc), e.address, e.count, &out) == want; }, 20s, 200ms))
            << s.name << " at " << e.address << ":\n" << out << "\n" << server.log();
    }
    EXPECT_TRUE(server.alive());
    for (auto& f : feeders)
        EXPECT_TRUE(f->alive()) << f->log();
}

}  // namespace
