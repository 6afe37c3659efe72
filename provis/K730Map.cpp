/*
 * Produces the k730 register map as CSV lines, plus a text overview of how its Modbus address
 * space is divided into blocks. Build walks a fixed layout. Function code 2 holds the relay-output
 * and digital-input status bits. Function codes 3 and 4 each restart at address 0 and are split
 * into reserved blocks by the local Block helper. Every line writer appends rows to the shared
 * vector and returns the next free address, which the caller feeds back as the next row's start,
 * so row order fixes the addresses. GenerateK730ModbusRegisterMapFile runs Build, prints the
 * overview and writes the rows to a file.
 */
#include "K730Map.h"

#include <cstdio>
#include <fstream>
#include <ostream>
#include <sstream>

namespace {

// Channel counts per group. There are kGroups groups of each kind, so for example 8 x 8 = 64 relay
// outputs.
constexpr int kGroups = 8;
constexpr int kRelayOutputs = 8;
constexpr int kDigitalInputs = 16;
constexpr int kFoChannels = 8;
constexpr int kAoChannels = 16;
constexpr int kAiChannels = 10;
constexpr int kBushingModules = 4;
// Size of the system block at the start of function codes 3 and 4, which Close always pads to its
// full size.
constexpr int kSystemBlockSize = 1024;
// Used only as the denominator of the usage percentage in UsedLine.
constexpr int kAddressSpace = 65534;

// Returns the code and its name joined by a comma, so one %s fills the first two columns of the
// header.
const char* FunctionCodeName(int fc)
{
    switch (fc) {
    case 1: return "1,Coil Registers";
    case 2: return "2,Input Status Registers";
    case 3: return "3,Holding Registers";
    case 4: return "4,Input Registers";
    default: return nullptr;
    }
}

std::string Hex4(int v)
{
    char buf[16];
    // Four zero-padded hex digits: 1024 becomes "0x0400". Larger values simply get more digits.
    snprintf(buf, sizeof(buf), "0x%04X", v);
    return buf;
}

// One reserved block of function code 3 or 4: its entries are added from
// `start`; Close() adds the unused pair and the overview line.
class Block {
public:
    // Holds references to the caller's vector and stream, so a Block must not outlive them; Build
    // gives each one its own braces.
    Block(std::vector<std::string>& lines, std::ostream& overview, int fc, const char* label, int start,
          int size)
        : m_lines(lines), m_overview(overview), m_fc(fc), m_label(label), m_start(start), m_size(size),
          m_next(start)
    {
    }

    // Returned by reference so callers can write each writer's returned address straight into
    // m_next, and AddBushingModules can advance it through its int& parameter.
    int& Next() { return m_next; }

    // The next block's start. `always`: the system blocks get their pair
    // whatever their fill.
    int Close(bool always, const char* unusedStart, const char* unusedEnd)
    {
        // Traced through the function code 3 system block: start 0, size 1024, entries up to
        // m_next 37. Here last is 1023 and used is 37. The pair goes at 37 and 1023, end is 1024,
        // and the overview reads 0x0000-0x03FF with 37 + 987 = 1024.
        const int last = m_start + m_size - 1;
        const int used = m_next - m_start;
        int end = m_next;
        // For other blocks, the pair is written only while m_next is below the last address. If
        // the entries reach the last address, no pair is written and the next block begins at
        // m_next instead of at start plus size.
        if (always || m_next < last) {
            K730Map::AddConfigLine(m_lines, m_fc, unusedStart, m_next, 1, 3, "", "");
            K730Map::AddConfigLine(m_lines, m_fc, unusedEnd, last, 1, 3, "", "");
            end = m_start + m_size;
        }
        // used counts only real entries, not the two UNUSED rows, so the spare figure includes the
        // pair's addresses.
        m_overview << "    " << m_label << ": " << Hex4(m_start) << "-" << Hex4(end - 1) << "; Actual + Spare = " << used
                   << " + " << m_size - used << " = " << m_size << "\n";
        return end;
    }

private:
    std::vector<std::string>& m_lines;
    std::ostream& m_overview;
    int m_fc;
    const char* m_label;
    int m_start;
    int m_size;
    int m_next;
};

void UsedLine(std::ostream& overview, int next)
{
    char pct[32];
    // Share of kAddressSpace: after the function code 3 blocks, next is 4456, and 4456 / 65534 *
    // 100 prints with %g as 6.79952.
    snprintf(pct, sizeof(pct), "%g", static_cast<double>(next) / kAddressSpace * 100);
    overview << "    Used/Total:" << next << "/" << kAddressSpace << " (Used: " << pct << "%)\n";
}

void AddBushingModules(std::vector<std::string>& lines, int& a)
{
    struct Entry {
        const char* name;
        int count;
        int format;
        const char* units;
        const char* description;
    };
    // Registers for one side of a module: twenty two-register measurements, two one-register
    // status words and twenty-four two-register tan delta and capacitance values, so 40 + 2 + 48 =
    // 90 addresses.
    static const Entry kSide[] = {
        {"ANG_A_B_HRLY_AVG", 2, 101, "deg", ""}, {"ANG_B_C_HRLY_AVG", 2, 101, "deg", ""},
        {"ANG_C_A_HRLY_AVG", 2, 101, "deg", ""}, {"PH_A_CUR_HRLY_AVG", 2, 105, "mA", ""},
        {"PH_B_CUR_HRLY_AVG", 2, 105, "mA", ""}, {"PH_C_CUR_HRLY_AVG", 2, 105, "mA", ""},
        {"PH_A_VOLT_HRLY_AVG", 2, 106, "kV", ""}, {"PH_B_VOLT_HRLY_AVG", 2, 106, "kV", ""},
        {"PH_C_VOLT_HRLY_AVG", 2, 106, "kV", ""}, {"ANG_A_B", 2, 101, "deg", ""},
        {"ANG_B_C", 2, 101, "deg", ""}, {"ANG_C_A", 2, 101, "deg", ""},
        {"PH_A_CUR", 2, 105, "mA", ""}, {"PH_B_CUR", 2, 105, "mA", ""},
        {"PH_C_CUR", 2, 105, "mA", ""}, {"PH_A_VOLT", 2, 106, "kV", ""},
        {"PH_B_VOLT", 2, 106, "kV", ""}, {"PH_C_VOLT", 2, 106, "kV", ""},
        {"UNBAL_CUR_AMPL", 2, 101, "%", ""}, {"UNBAL_PH_ANG", 2, 101, "%", ""},
        {"DEVICE_STATUS", 1, 3, "%", "0-base measure, 1-no signal, 2-measure, 3-side off, 4-phase error"},
        {"ALARM_WARN_STATUS", 1, 3, "%", "0-normal, 1-warning, 2-alarm"},
        {"TAND_CHG_PH_A", 2, 101, "%", ""}, {"TAND_CHG_PH_B", 2, 101, "%", ""},
        {"TAND_CHG_PH_C", 2, 101, "%", ""}, {"CAP_CHG_PH_A", 2, 101, "%", ""},
        {"CAP_CHG_PH_B", 2, 101, "%", ""}, {"CAP_CHG_PH_C", 2, 101, "%", ""},
        {"TAND_PH_A", 2, 101, "%", ""}, {"TAND_PH_B", 2, 101, "%", ""},
        {"TAND_PH_C", 2, 101, "%", ""}, {"CAP_PH_A", 2, 101, "pF", ""},
        {"CAP_PH_B", 2, 101, "pF", ""}, {"CAP_PH_C", 2, 101, "pF", ""},
        {"TAND_CHG_PH_A_HRLY_AVG", 2, 101, "%", ""}, {"TAND_CHG_PH_B_HRLY_AVG", 2, 101, "%", ""},
        {"TAND_CHG_PH_C_HRLY_AVG", 2, 101, "%", ""}, {"CAP_CHG_PH_A_HRLY_AVG", 2, 101, "%", ""},
        {"CAP_CHG_PH_B_HRLY_AVG", 2, 101, "%", ""}, {"CAP_CHG_PH_C_HRLY_AVG", 2, 101, "%", ""},
        {"TAND_PH_A_HRLY_AVG", 2, 101, "%", ""}, {"TAND_PH_B_HRLY_AVG", 2, 101, "%", ""},
        {"TAND_PH_C_HRLY_AVG", 2, 101, "%", ""}, {"CAP_PH_A_HRLY_AVG", 2, 101, "pF", ""},
        {"CAP_PH_B_HRLY_AVG", 2, 101, "pF", ""}, {"CAP_PH_C_HRLY_AVG", 2, 101, "pF", ""},
    };
    // Per-module registers: 21 entries of one register each, written once per module with side 0.
    static const Entry kModule[] = {
        {"DEVICE_SERIAL_NUM", 1, 3, "", ""}, {"SYS_CLK_YEAR", 1, 3, "", ""},
        {"SYS_CLK_MONTH", 1, 3, "", ""}, {"SYS_CLK_DAY", 1, 3, "", ""},
        {"SYS_CLK_HOUR", 1, 3, "", ""}, {"SYS_CLK_MINS", 1, 3, "", ""},
        {"SYS_CLK_SECS", 1, 3, "", ""}, {"FIRMWAR_VERSION", 1, 15, "", ""},
        {"STATE_RELAY", 1, 3, "", ""}, {"STATE_LED", 1, 3, "", ""},
        {"WARN_LED", 1, 3, "", ""}, {"ALARM_LED", 1, 3, "", ""},
        {"OBJ_STATE", 1, 6, "", "-1-not controlled, 0-normal, 1-warning, 2-alarm"},
        {"YEAR_UPTIME", 1, 3, "", ""}, {"MONTH_UPTIME", 1, 3, "", ""},
        {"DAY_UPTIME", 1, 3, "", ""}, {"HOUR_UPTIME", 1, 3, "", ""},
        {"MINS_UPTIME", 1, 3, "", ""}, {"SECS_UPTIME", 1, 3, "", ""},
        {"DETECT", 1, 3, "", "if module is detectable (used by K730)"},
        {"ID", 1, 3, "", "5-bit ID (used by K730)"},
    };
    // Each module takes 2 x 90 + 21 = 201 addresses, so the four modules fill 804 of the BM
    // block's 1000 from 3456. The first row is BM_ANG_A_B_HRLY_AVG_HV_01 at 0x0D80.
    for (int module = 1; module <= kBushingModules; ++module) {
        for (int side = 1; side <= 2; ++side)
            for (const Entry& e : kSide)
                a = K730Map::AddBMLine(lines, 3, module, side, e.name, a, e.count, e.format, e.units,
                                       e.description);
        for (const Entry& e : kModule)
            a = K730Map::AddBMLine(lines, 3, module, 0, e.name, a, e.count, e.format, e.units, e.description);
    }
}

}  // namespace

std::string K730Map::DefaultPath(const std::string& home)
{
    return home + "/gw-qelo/cfg/protcfg/k730-modbus-reg-map-v1.csv";
}

int K730Map::AddConfigLine(std::vector<std::string>& lines, int fc, const char* name, int address, int count,
                           int format, const char* units, const char* description)
{
    const char* fcName = FunctionCodeName(fc);
    if (fcName == nullptr)
        return -1;
    char buf[512];
    // The address appears twice, in decimal and in hex: LOGGING_ENABLE at 0 gives "3,Holding
    // Registers,LOGGING_ENABLE,0,0x0000,1,3,," and then its description. Only the description is
    // quoted.
    snprintf(buf, sizeof(buf), "%s,%s,%d,0x%04X,%d,%d,%s,\"%s\"", fcName, name, address, address, count, format,
             units, description);
    lines.emplace_back(buf);
    // The next free address skips the full register count, so a two-register entry at 2 returns 4.
    return address + count;
}

int K730Map::AddConfigLines(std::vector<std::string>& lines, int outer, int inner, int fc, const char* name,
                            int address, int count, int format, const char* units, const char* description,
                            std::ostream& out)
{
    const char* fcName = FunctionCodeName(fc);
    if (fcName == nullptr)
        return -1;
    // Rows run group by group: with outer 8, inner 8 and name RO_Status, the rows are
    // RO_Status_01_01 to RO_Status_08_08 at consecutive addresses.
    for (int o = 1; o <= outer; ++o) {
        for (int i = 1; i <= inner; ++i) {
            char buf[512];
            snprintf(buf, sizeof(buf), "%s,%s_%02d_%02d,%d,0x%04X,%d,%d,%s,\"%s\"", fcName, name, o, i, address,
                     address, count, format, units, description);
            lines.emplace_back(buf);
            address += count;
        }
    }
    // The warning is only written to `out`; the rows stay appended and the address is still
    // returned.
    if (address > 0xFFFF)
        out << "FATAL: Too many Data Itmes!";
    return address;
}

int K730Map::AddBMLine(std::vector<std::string>& lines, int fc, int module, int side, const char* name, int address,
                       int count, int format, const char* units, const char* description)
{
    const char* fcName = FunctionCodeName(fc);
    if (fcName == nullptr)
        return -1;
    // Sides 1 and 2 become HV and LV. Any other value, such as the 0 used for per-module rows,
    // gives X.
    const char* sideWord = side == 1 ? "HV" : side == 2 ? "LV" : "X";
    char buf[512];
    // The module number comes last in the tag name, for example BM_ID_X_04 for module 4.
    snprintf(buf, sizeof(buf), "%s,BM_%s_%s_%02d,%d,0x%04X,%d,%d,%s,\"%s\"", fcName, name, sideWord, module, address,
             address, count, format, units, description);
    lines.emplace_back(buf);
    return address + count;
}

void K730Map::Build(std::vector<std::string>& lines, std::string& overviewText)
{
    std::ostringstream ov;
    // Cleared first so a reused vector holds only this map, with the header row always at
    // lines[0].
    lines.clear();
    lines.emplace_back("Function Code,Function Code Name,Device Tag Name,Start Address,Start Address in Hex, "
                       "Register Count, Data Format Code, Units, Description");

    // Function code 2: relay outputs and digital inputs.
    ov << "Input Status Registers (Function Code = 2):\n";
    // Status rows take one register each, so ROs fill 0 to 63 and DIs fill 64 to 191, printed as
    // 0x0000-0x003F and 0x0040-0x00BF.
    int a = AddConfigLines(lines, kGroups, kRelayOutputs, 2, "RO_Status", 0, 1, 1, "",
                           "0 = relay not energized; 1 = relay energized", ov);
    ov << "    ROs: " << Hex4(0) << "-" << Hex4(a - 1) << " (Total=" << kGroups * kRelayOutputs << ")\n";
    int b = AddConfigLines(lines, kGroups, kDigitalInputs, 2, "DI_Status", a, 1, 1, "",
                           "0 = input OFF; 1 = input ON", ov);
    ov << "    DIs: " << Hex4(a) << "-" << Hex4(b - 1) << " (Total=" << kGroups * kDigitalInputs << ")\n";

    // Function code 3: configurations and the bushing modules' data.
    ov << "Holding Registers (Function Code = 3):\n";
    {
        // Function code 3 addresses restart at 0, separate from those of function code 2.
        Block sys(lines, ov, 3, "System Configs", 0, kSystemBlockSize);
        int& n = sys.Next();
        n = AddConfigLine(lines, 3, "LOGGING_ENABLE", n, 1, 3, "", "0 = Disable; 1 = Enable Not Logging; 2 =  Logging");
        n = AddConfigLine(lines, 3, "LOGGING_RATE", n, 1, 3, "", "");
        // Only ETH1 gets a service-enable row first. Each interface then has 4 x 4 byte rows and a
        // config row, which brings the system block to 37 entries.
        for (const char* eth : {"ETH0", "ETH1"}) {
            if (std::string(eth) == "ETH1")
                n = AddConfigLine(lines, 3, "ETH1_SERVICE_ENABLE", n, 1, 2, "", "");
            for (const char* part : {"IPADDRESS", "SUBNET", "GATEWAY", "DNS"})
                for (int byte = 1; byte <= 4; ++byte) {
                    std::string name = std::string(eth) + "_" + part + "_BYTE_" + std::to_string(byte);
                    n = AddConfigLine(lines, 3, name.c_str(), n, 1, 2, "", "");
                }
            n = AddConfigLine(lines, 3, (std::string(eth) + "_CONFIG").c_str(), n, 1, 3, "", "");
        }
        a = sys.Close(true, "UNUSED_START", "UNUSED_END");
    }
    {
        // Blocks chain: each starts where the previous Close returned. FO spans 1024 to 1535, and
        // its 128 rows leave n at 1152, so the pair is written and the AO block starts at 1536.
        Block fo(lines, ov, 3, "FO Configs", a, kGroups * kFoChannels * 8);
        int& n = fo.Next();
        n = AddConfigLines(lines, kGroups, kFoChannels, 3, "FO_INPUT_ENABLE", n, 1, 3, "", "0 = disabled; 1 = enabled", ov);
        n = AddConfigLines(lines, kGroups, kFoChannels, 3, "FO_OFFSET", n, 1, 18, "",
                           "Temperature x 100. Signed 16-bit Value. User-defined offset", ov);
        a = fo.Close(false, "UNUSED_START", "UNUSED_END");
    }
    {
        // 512 rows in a 1024-address block from 1536; Close returns 2560.
        Block ao(lines, ov, 3, "AO Configs", a, kGroups * kAoChannels * 8);
        int& n = ao.Next();
        n = AddConfigLines(lines, kGroups, kAoChannels, 3, "AO_TYPE", n, 1, 3, "",
                           "Define: 0 = 4-20 mA; 1 = 0-10 V; 2 = 0-20 mA; 3 = 0-5 V", ov);
        n = AddConfigLines(lines, kGroups, kAoChannels, 3, "AO_ERROR_VALUE", n, 1, 3, "",
                           "Define: 0 = min value; 1 = max value; 2 = Toggle max/min 1Hz", ov);
        n = AddConfigLines(lines, kGroups, kAoChannels, 3, "AO_MIN_VALUE_OUTPUT", n, 1, 18, "",
                           "Temperature x 100. Signed 16-bit Value. User-defined", ov);
        n = AddConfigLines(lines, kGroups, kAoChannels, 3, "AO_MAX_VALUE_OUTPUT", n, 1, 18, "",
                           "Temperature x 100. Signed 16-bit Value. User-defined", ov);
        a = ao.Close(false, "UNUSED_START", "UNUSED_END");
    }
    {
        // 400 rows in 640 addresses from 2560; Close returns 3200.
        Block ai(lines, ov, 3, "AI Configs", a, kGroups * kAiChannels * 8);
        int& n = ai.Next();
        n = AddConfigLines(lines, kGroups, kAiChannels, 3, "AI_INPUT_ENABLE", n, 1, 3, "", "0 = disabled; 1 = enabled", ov);
        n = AddConfigLines(lines, kGroups, kAiChannels, 3, "AI_RAW_MIN", n, 1, 3, "", "Is this ADC min count?", ov);
        n = AddConfigLines(lines, kGroups, kAiChannels, 3, "AI_RAW_MAX", n, 1, 3, "", "Is this ADC max count?", ov);
        n = AddConfigLines(lines, kGroups, kAiChannels, 3, "AI_SCALED_MIN", n, 1, 18, "",
                           "Is this Min Temp Value (eg. -100.00 deg C? - Temperature x 100", ov);
        n = AddConfigLines(lines, kGroups, kAiChannels, 3, "AI_SCALED_MAX", n, 1, 18, "",
                           "Is this Max Temp Value (eg.  150.00 deg C? - Temperature x 100", ov);
        a = ai.Close(false, "UNUSED_START", "UNUSED_END");
    }
    {
        // 64 rows in 256 addresses from 3200; Close returns 3456, the BM block's start.
        Block ro(lines, ov, 3, "RO Configs", a, kGroups * kRelayOutputs * 4);
        int& n = ro.Next();
        n = AddConfigLines(lines, kGroups, kRelayOutputs, 3, "RO_MODE", n, 1, 3, "",
                           "0 = normal, 1 = fail safe (energized by default)", ov);
        a = ro.Close(false, "UNUSED_START", "UNUSED_END");
    }
    {
        // 250 addresses are reserved per module. The 804 used leave room for the pair, so Close
        // returns 4456.
        Block bm(lines, ov, 3, "BM Data", a, 250 * kBushingModules);
        AddBushingModules(lines, bm.Next());
        a = bm.Close(false, "BM_UNUSED_START", "BM_UNUSED_END");
    }
    UsedLine(ov, a);

    // Function code 4: system, FO and AI data.
    ov << "Input Registers (Function Code = 4):\n";
    {
        // Function code 4 restarts at 0. Its system block has 31 rows over 33 addresses, two of
        // them two-register entries, and is padded to 1024 like the one above.
        Block sys(lines, ov, 4, "System Data", 0, kSystemBlockSize);
        int& n = sys.Next();
        n = AddConfigLine(lines, 4, "ERROR_CODE", n, 1, 3, "", "");
        n = AddConfigLine(lines, 4, "DEVICE_TYPE", n, 1, 3, "", "");
        n = AddConfigLine(lines, 4, "DEVICE_SERIAL_NUMBER", n, 2, 4, "", "MSW in first Reg and LSW in 2nd");
        for (const char* name : {"NO_OF_FO_CHANNELS", "NO_OF_AO_CHANNELS", "NO_OF_RELAY_OUTPUTS", "NO_OF_DI_INPUTS",
                                 "NO_OF_AI_CHANNELS", "SOFTWAR_VERSION_MAJOR", "SOFTWAR_VERSION_MINOR"})
            n = AddConfigLine(lines, 4, name, n, 1, 3, "", "");
        n = AddConfigLine(lines, 4, "SYSTEM_DATE_YY", n, 1, 6, "", "Year - 2000");
        n = AddConfigLine(lines, 4, "SYSTEM_DATE_MM", n, 1, 3, "", "1 to 12");
        n = AddConfigLine(lines, 4, "SYSTEM_DATE_DD", n, 1, 3, "", "1 to 31");
        n = AddConfigLine(lines, 4, "SYSTEM_TIME", n, 2, 4, "", "Time in secs (0 to 24*60*60 - 1)");
        n = AddConfigLine(lines, 4, "INTERNAL_TEMP", n, 1, 18, "", "Temperature x 100. Signed 16-bit Value");
        for (const char* base : {"DEV_NAME_CHARS", "DEV_LOC_CHARS"})
            for (int c = 1; c <= 15; c += 2) {
                std::string name = std::string(base) + "_" + std::to_string(c) + "_" + std::to_string(c + 1);
                n = AddConfigLine(lines, 4, name.c_str(), n, 1, 3, "",
                                  std::string(base) == "DEV_NAME_CHARS" ? "Device Name chars" : "Device Location chars");
            }
        a = sys.Close(true, "UNUSED_START", "UNUSED_END");
    }
    {
        // 320 one-register rows from 1024 in a 640-address block; Close returns 1664.
        Block fo(lines, ov, 4, "FO Data", a, kGroups * kFoChannels * 10);
        int& n = fo.Next();
        n = AddConfigLines(lines, kGroups, kFoChannels, 4, "FO_STATUS", n, 1, 3, "",
                           "0 = Valid; 2 = Disabled; 3 = No Signal", ov);
        n = AddConfigLines(lines, kGroups, kFoChannels, 4, "FO_TEMPERATURE", n, 1, 18, "",
                           "Temperature x 100. Signed 16-bit Value", ov);
        n = AddConfigLines(lines, kGroups, kFoChannels, 4, "FO_SIGNAL_STRENGTH", n, 1, 3, "", "0-100%", ov);
        n = AddConfigLines(lines, kGroups, kFoChannels, 4, "FO_GAIN", n, 1, 3, "", "Internal Use", ov);
        n = AddConfigLines(lines, kGroups, kFoChannels, 4, "FO_AMPLITUDE", n, 1, 3, "", "Internal Use", ov);
        a = fo.Close(false, "UNUSED_START", "UNUSED_END");
    }
    {
        // 320 one-register rows plus 80 two-register float rows make 480 addresses from 1664 in an
        // 800-address block; Close returns 2464 for the usage line.
        Block ai(lines, ov, 4, "AI Data", a, kGroups * kAiChannels * 10);
        int& n = ai.Next();
        n = AddConfigLines(lines, kGroups, kAiChannels, 4, "AI_STATUS", n, 1, 3, "",
                           "0 = Valid; 2 = Disabled; 3 = No Signal", ov);
        n = AddConfigLines(lines, kGroups, kAiChannels, 4, "AI_INPUT_TYPE", n, 1, 3, "",
                           "Define: 0 = 4-20 mA; 1 = 0-10 V; 2 = 0-20 mA; 3 = 0-5 V", ov);
        n = AddConfigLines(lines, kGroups, kAiChannels, 4, "AI_SCALED_VALUE", n, 1, 18, "",
                           "Temperature x 100. Signed 16-bit Value", ov);
        n = AddConfigLines(lines, kGroups, kAiChannels, 4, "AI_RAW_VALUE", n, 1, 3, "", "Internal Use", ov);
        n = AddConfigLines(lines, kGroups, kAiChannels, 4, "AI_SCALED_VALUE_FLOAT", n, 2, 101, "",
                           "Scaled Value in Float", ov);
        a = ai.Close(false, "UNUSED_START", "UNUSED_END");
    }
    UsedLine(ov, a);
    overviewText = ov.str();
}

bool K730Map::GenerateK730ModbusRegisterMapFile(const std::string& path, std::ostream& out)
{
    std::vector<std::string> lines;
    std::string overview;
    Build(lines, overview);
    // The overview is printed before the file is opened, so it appears even when writing fails.
    out << overview << std::flush;
    // ofstream adds out mode itself. trunc replaces any existing file, and binary keeps each row
    // ending in a bare newline.
    std::ofstream f(path, std::ios::trunc | std::ios::binary);
    for (const std::string& line : lines)
        f << line << "\n";
    f.close();
    // Checked after close, so a failed open, write or flush is reported here.
    if (!f) {
        out << "Unable to write [" << path << "]\n";
        return false;
    }
    return true;
}
