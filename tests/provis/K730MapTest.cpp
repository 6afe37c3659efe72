/*
 * Checks the Modbus register map generator in four ways. The written CSV must match a stored
 * expected file byte for byte, and a second run must give the same bytes. Build must return a
 * fixed summary of register ranges. The line writers must reject function codes 5 and 7 and warn
 * past 0xFFFF. An unwritable path must fail after the summary has been printed.
 */
#include "K730Map.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

TEST(K730Map, FileMatchesTheHandWrittenMapByteForByte)
{
    qelotest::TempDir dir;
    std::string path = dir.file("map.csv");
    // An older, longer file is replaced, not appended to.
    qelotest::WriteFile(path, std::string(300000, 'x'));
    std::ostringstream out;
    ASSERT_TRUE(K730Map::GenerateK730ModbusRegisterMapFile(path, out));
    const std::string first = qelotest::ReadFile(path);
    // Comparing with == instead of EXPECT_EQ prints only the expected file's path on failure, not
    // both long file contents.
    EXPECT_TRUE(first == qelotest::ReadFile(K730_EXPECTED)) << "differs from " << K730_EXPECTED;

    // A second run over the file it just wrote must leave the same bytes.
    ASSERT_TRUE(K730Map::GenerateK730ModbusRegisterMapFile(path, out));
    EXPECT_EQ(first, qelotest::ReadFile(path));
}

TEST(K730Map, Overview)
{
    std::vector<std::string> lines;
    std::string overview;
    K730Map::Build(lines, overview);
    // Used counts spare registers too. Holding is 1024+512+1024+640+256+1000 = 4456, and
    // 4456/65534 gives 6.79952%. Input is 1024+640+800 = 2464.
    EXPECT_EQ("Input Status Registers (Function Code = 2):\n"
              "    ROs: 0x0000-0x003F (Total=64)\n"
              "    DIs: 0x0040-0x00BF (Total=128)\n"
              "Holding Registers (Function Code = 3):\n"
              "    System Configs: 0x0000-0x03FF; Actual + Spare = 37 + 987 = 1024\n"
              "    FO Configs: 0x0400-0x05FF; Actual + Spare = 128 + 384 = 512\n"
              "    AO Configs: 0x0600-0x09FF; Actual + Spare = 512 + 512 = 1024\n"
              "    AI Configs: 0x0A00-0x0C7F; Actual + Spare = 400 + 240 = 640\n"
              "    RO Configs: 0x0C80-0x0D7F; Actual + Spare = 64 + 192 = 256\n"
              "    BM Data: 0x0D80-0x1167; Actual + Spare = 804 + 196 = 1000\n"
              "    Used/Total:4456/65534 (Used: 6.79952%)\n"
              "Input Registers (Function Code = 4):\n"
              "    System Data: 0x0000-0x03FF; Actual + Spare = 33 + 991 = 1024\n"
              "    FO Data: 0x0400-0x067F; Actual + Spare = 320 + 320 = 640\n"
              "    AI Data: 0x0680-0x099F; Actual + Spare = 480 + 320 = 800\n"
              "    Used/Total:2464/65534 (Used: 3.75988%)\n",
              overview);
}

TEST(K730Map, WritersRefuseUnknownFunctionCodesAndWarnPastTheAddressSpace)
{
    std::vector<std::string> lines;
    std::ostringstream out;
    // Every writer returns -1 for these function codes and appends nothing.
    EXPECT_EQ(-1, K730Map::AddConfigLine(lines, 5, "X", 0, 1, 3, "", ""));
    EXPECT_EQ(-1, K730Map::AddConfigLines(lines, 1, 1, 0, "X", 0, 1, 3, "", "", out));
    EXPECT_EQ(-1, K730Map::AddBMLine(lines, 7, 1, 1, "X", 0, 1, 3, "", ""));
    EXPECT_TRUE(lines.empty());

    // The return value is the next free address (10 + 1 = 11). Function code 1 is labelled "Coil
    // Registers", the address is written in decimal and hex, and the last field is quoted so its
    // comma stays inside one column.
    EXPECT_EQ(11, K730Map::AddConfigLine(lines, 1, "C", 10, 1, 3, "u", "a, b"));
    EXPECT_EQ("1,Coil Registers,C,10,0x000A,1,3,u,\"a, b\"", lines.back());
    // The return value is 0 + 2 = 2, and the 3 becomes the two-digit suffix 03.
    EXPECT_EQ(2, K730Map::AddBMLine(lines, 4, 3, 9, "N", 0, 2, 101, "", ""));
    EXPECT_EQ("4,Input Registers,BM_N_X_03,0,0x0000,2,101,,\"\"", lines.back());

    // Starting at 0xFFFF, the second entry lands at 65536. The call still returns the next
    // address, 0x10001, and prints its warning once, with no newline.
    EXPECT_EQ(0x10000 + 1, K730Map::AddConfigLines(lines, 1, 2, 3, "F", 0xFFFF, 1, 3, "", "", out));
    EXPECT_EQ("3,Holding Registers,F_01_02,65536,0x10000,1,3,,\"\"", lines.back());
    EXPECT_EQ("FATAL: Too many Data Itmes!", out.str());
}

TEST(K730Map, UnwritableFileIsReportedAfterTheOverview)
{
    std::ostringstream out;
    // The false result comes after the overview has gone to the stream, as its last Used/Total
    // line shows.
    EXPECT_FALSE(K730Map::GenerateK730ModbusRegisterMapFile("/nonexistent/dir/map.csv", out));
    EXPECT_NE(std::string::npos, out.str().find("    Used/Total:2464/65534"));
    EXPECT_NE(std::string::npos, out.str().find("Unable to write [/nonexistent/dir/map.csv]"));
}

}  // namespace
