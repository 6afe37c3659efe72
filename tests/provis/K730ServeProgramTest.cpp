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

#include <algorithm>
#include <map>
#include <sstream>

using namespace qelotest;

namespace {

constexpr int kModbusPort = 50730;

struct MapEntry {
    int fc = 0;
    std::string name;
    int address = 0;
    int count = 0;
    int format = 0;
};

// The map's entries in its order; `lineCount` counts its lines.
std::vector<MapEntry> ReadMap(const std::string& path, size_t* lineCount)
{
    *lineCount = 0;
    std::vector<MapEntry> entries;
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
            entries.push_back({std::stoi(f[0]), f[2], std::stoi(f[3]), std::stoi(f[5]), std::stoi(f[6])});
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
    size_t lines = 0;
    const std::vector<MapEntry> map =
        ReadMap(home + "/gw-qelo/cfg/protcfg/k730-modbus-reg-map-v1.csv", &lines);
    ASSERT_EQ(2554u, lines);

    // Blocks of adjacent entries, from the named one on in the map's order.
    // Every code the map uses has an entry followed by a served neighbour:
    // a code that took more registers than the map gives it would overwrite
    // that neighbour or be read back cut.
    struct Value {
        int format;  // the map's code, as a check on the map
        const char* value;
        std::vector<long> words;  // as mbpoll reads them (unsigned)
    };
    struct Block {
        const char* first;
        std::vector<Value> values;
    } blocks[] = {
        {"RO_Status_01_03", {{1, "1", {1}}, {1, "0", {0}}}},
        {"DI_Status_08_16", {{1, "1", {1}}}},  // the last discrete input
        {"LOGGING_RATE", {{3, "60", {60}}, {2, "192", {192}}, {2, "168", {168}}, {2, "7", {7}}}},
        {"FO_OFFSET_01_01", {{18, "-250", {65286}}, {18, "75", {75}}}},
        {"BM_ANG_A_B_HV_01", {{101, "65537", {1, 1}}, {101, "131074", {2, 2}}}},
        {"BM_PH_A_VOLT_HV_01", {{106, "70000", {1, 4464}}, {106, "65538", {1, 2}}}},
        {"BM_DEVICE_STATUS_HV_01", {{3, "2", {2}}, {3, "1", {1}}}},
        {"BM_FIRMWAR_VERSION_X_01", {{15, "123", {123}}, {3, "1", {1}}}},
        {"BM_OBJ_STATE_X_02", {{6, "-1", {65535}}, {3, "3", {3}}}},
        {"BM_PH_A_CUR_LV_04", {{105, "70000", {1, 4464}}, {105, "131073", {2, 1}}}},
        // pushq writes six significant digits: values that need no more.
        {"DEVICE_SERIAL_NUMBER", {{4, "123456", {1, 57920}}, {3, "8", {8}}}},
        {"SYSTEM_DATE_YY",
         {{6, "21", {21}},
          {3, "10", {10}},
          {3, "31", {31}},
          {4, "86399", {1, 20863}},
          {18, "-250", {65286}},
          {3, "16706", {16706}},
          {3, "16963", {16963}}}},
        {"FO_TEMPERATURE_03_05", {{18, "2345", {2345}}, {18, "-2345", {63191}}}},
        {"AI_SCALED_VALUE_FLOAT_08_10", {{101, "65537", {1, 1}}, {3, "5", {5}}}},
    };
    struct Served {
        const MapEntry* entry;
        const Value* value;
        unsigned tid;
    };
    std::vector<std::vector<Served>> served;
    std::string tagLines;
    unsigned tid = 1;
    for (const Block& b : blocks) {
        auto it = std::find_if(map.begin(), map.end(), [&](const MapEntry& e) { return e.name == b.first; });
        ASSERT_NE(it, map.end()) << b.first;
        ASSERT_LE(b.values.size(), static_cast<size_t>(map.end() - it)) << b.first;
        served.emplace_back();
        for (size_t i = 0; i < b.values.size(); ++i, ++tid) {
            const MapEntry& e = it[i];
            const Value& v = b.values[i];
            ASSERT_EQ(v.words.size(), static_cast<size_t>(e.count)) << e.name;
            ASSERT_EQ(v.format, e.format) << e.name;
            if (i > 0) {  // adjacent: no register between the two
                ASSERT_TRUE(e.fc == it[i - 1].fc && e.address == it[i - 1].address + it[i - 1].count) << e.name;
            }
            mbsrvtest::SimTagSpec tag;
            tag.tid = tid;
            tag.reg = e.address;
            tag.fc = e.fc;
            tag.fmt = e.format;  // size, sign and swaps from the table
            tagLines += mbsrvtest::SimTagLine(tag) + "\n";
            served.back().push_back({&e, &v, tid});
        }
    }
    std::string file = home + "/gw-qelo/cfg/protcfg/final/" + mbsrvtest::PerDriverFileName("mbsrv", "730", kModbusPort);
    WriteFile(file, tagLines);

    // Each value pushed once by pushq (which then waits far beyond the
    // test), in a known order: within a block the later entries first, so an
    // entry that spilled over would overwrite its neighbour's value. The
    // server takes the list in that order.
    RedisServer source;
    source.start(19739);
    std::vector<std::unique_ptr<Process>> feeders;
    const Served* lastFed = nullptr;
    for (const std::vector<Served>& block : served) {
        for (auto s = block.rbegin(); s != block.rend(); ++s) {
            const std::string v = s->value->value;
            feeders.push_back(std::make_unique<Process>(
                std::vector<std::string>{PROVIS_QELO, "pushq_data730_" + std::to_string(s->tid) + "_" + v + "_" + v +
                                                          "_0_600000"},
                o));
            const long long pushed = static_cast<long long>(feeders.size());
            ASSERT_TRUE(WaitFor([&] { return source.CommandInt({"LLEN", "data730"}) == pushed; }, 10s))
                << feeders.back()->log();
            lastFed = &*s;
        }
    }
    ProcessOptions so = o;
    so.workDir = home;
    Process server({MBSRV_QELO, file}, so);

    const std::map<int, const char*> types = {{2, "1"}, {3, "4"}, {4, "3"}};
    auto want = [](const Served& s) {
        std::map<int, long> w;
        for (size_t i = 0; i < s.value->words.size(); ++i)
            w[s.entry->address + static_cast<int>(i)] = s.value->words[i];
        return w;
    };
    // Once the last value pushed is served, every earlier one has been taken.
    std::string out;
    const MapEntry& last = *lastFed->entry;
    ASSERT_TRUE(WaitFor(
        [&] {
            return source.CommandInt({"LLEN", "data730"}) == 0 &&
                   mbsrvtest::MbpollRead(kModbusPort, types.at(last.fc), last.address, last.count, &out) ==
                       want(*lastFed);
        },
        20s, 200ms))
        << last.name << " at " << last.address << ":\n" << out << "\n" << server.log();

    // One read per block, every register of it.
    for (const std::vector<Served>& block : served) {
        std::map<int, long> expected;
        for (const Served& s : block)
            for (const auto& [address, word] : want(s))
                expected[address] = word;
        const MapEntry& first = *block.front().entry;
        const int count = block.back().entry->address + block.back().entry->count - first.address;
        EXPECT_EQ(expected, mbsrvtest::MbpollRead(kModbusPort, types.at(first.fc), first.address, count, &out))
            << "the block of " << block.size() << " from " << first.name << ":\n" << out;
    }
    EXPECT_TRUE(server.alive()) << server.log();
    for (auto& f : feeders)
        EXPECT_TRUE(f->alive()) << f->log();
}

}  // namespace
