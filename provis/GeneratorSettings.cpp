/*
 * Reads the generator settings file line by line and stores each recognised key's value in the
 * matching public field of GeneratorSettings. ReadConfig loads the lines, splits each at '=',
 * trims both sides and passes the pair to ApplyLine. ApplyLine checks the value against its key's
 * rule and either stores it or writes a message to the given stream, which stops the read. Numeric
 * values come from their leading digits only, so text after a number is ignored. A rejected line
 * leaves its field unchanged, and lines applied before it are not undone.
 */
#include "GeneratorSettings.h"

#include "Utils.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ostream>
#include <vector>

namespace {

// The leading number of the text as atoi reads it (blanks, sign, digits),
// without atoi's undefined result past the int range: it saturates instead.
long long LeadingNumber(const std::string& text)
{
    errno = 0;
    // strtoll skips leading blanks, reads an optional sign and digits, and stops at the first
    // other character. "42ms" gives 42, "abc" or "" gives 0, and a number past the long long range
    // gives LLONG_MAX or LLONG_MIN.
    long long v = strtoll(text.c_str(), nullptr, 10);
    return v;
}

// Clamps to the int32_t range for the simulation fields, which accept any number: 5000000000
// becomes INT32_MAX rather than a wrapped value.
int32_t ToInt32(long long v)
{
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

// True only for ASCII 'a' to 'z'. An empty string passes because the loop never runs.
bool OnlyLowerLetters(const std::string& s)
{
    for (char c : s)
        if (c < 'a' || c > 'z')
            return false;
    return true;
}

// A tag line's deadband column: a number, optionally a percentage.
bool ValidDeadband(const std::string& s)
{
    // Only one trailing '%' is dropped, so "5%" is checked as "5", and "%" alone leaves nothing
    // and fails.
    std::string num = s;
    if (!num.empty() && num.back() == '%')
        num.pop_back();
    if (num.empty())
        return false;
    char* end = nullptr;
    strtod(num.c_str(), &end);
    // strtod must consume the whole remainder, so "5 " or "1,5" fails at the blank or comma. The
    // first-character test rejects leading blanks, which strtod would otherwise skip.
    return end != nullptr && *end == '\0' && !isspace(static_cast<unsigned char>(num[0]));
}

}  // namespace

std::string GeneratorSettings::DefaultPath(const std::string& home)
{
    return home + "/gw-qelo/cfg/protcfg/autogen.cfg";
}

bool GeneratorSettings::ReadConfig(const std::string& path, std::ostream& out)
{
    std::vector<std::string> lines;
    if (!ReadFileIntoVector(path.c_str(), lines, '#', true))
        return false;
    for (const std::string& line : lines) {
        std::vector<std::string> fields;
        Tokenize(line, fields, '=', true, false, false);
        // The "done" test runs before the field-count test, so a bare "done" line with no '='
        // still ends the read, and every line after it is ignored.
        if (!fields.empty() && CompareIgnoringCase(fields[0], "done"))
            return true;
        // Any line that does not split into exactly two fields stops the read here, and earlier
        // lines stay applied.
        if (fields.size() != 2) {
            out << "Each line in config file must have key and value fields separated by '='\n";
            return false;
        }
        // A key given twice keeps the value from its later line, because each line simply assigns.
        std::string key = fields[0];
        std::string value = fields[1];
        // Trimming after the split lets "Tags Per Driver = 500" match its key and yield the value
        // "500".
        qetrim(key);
        qetrim(value);
        if (!ApplyLine(key, value, out))
            return false;
    }
    return true;
}

bool GeneratorSettings::ApplyLine(const std::string& key, const std::string& value, std::ostream& out)
{
    // Parsed once for every key. String keys ignore it. A numeric key whose text has no leading
    // number sees 0, which fails every range that starts at 1.
    const long long n = LeadingNumber(value);
    // A value out of its range: the message, and the reader stops.
    auto reject = [&out](const char* message) {
        out << message;
        return false;
    };

    // Any value other than "true" (in any case), including a typo, sets the flag to false without
    // a message.
    if (key == "Generate MQTT Config Files instead of Modbus") {
        m_bGenerateMQTTFiles = CompareIgnoringCase(value, "true");
    } else if (key == "Modbus Client Count") {
        if (n < 1 || n > 999)
            return reject("Valid Modbus Client Count [1-1000]\n");
        m_nModbusClientCount = static_cast<int32_t>(n);
    } else if (key == "Modbus Server Count") {
        if (n < 1 || n > 999)
            return reject("Valid Modbus Server Count [1-1000]\n");
        m_nModbusServerCount = static_cast<int32_t>(n);
    } else if (key == "TCP Port Start Number") {
        // Accepts 1 to 65534. Each field is stored only after its check passes, so a rejected line
        // keeps the previous value.
        if (n < 1 || n > 65534)
            return reject("Valid TCP Port Start Number [1-65535]\n");
        m_nTCPPOrtStartNumber = static_cast<int32_t>(n);
    } else if (key == "Modbus Server IP Address") {
        std::vector<std::string> parts;
        Tokenize(value, parts, '.', true, false, false);
        if (parts.size() != 4)
            return reject("Invalid Modbus Server IP Address\n");
        std::string joined;
        for (const std::string& p : parts) {
            long long octet = LeadingNumber(p);
            // Each part must pass both the 0 to 254 range on its leading number and
            // IsPositiveNumberIncludingZero.
            if (octet < 0 || octet > 254 || !IsPositiveNumberIncludingZero(p))
                return reject("Invalid Modbus Server IP Address 2\n");
            if (!joined.empty())
                joined += m_bGenerateMQTTFiles ? "." : "_";
            joined += p;
        }
        m_strServerIPAddress = joined;
    } else if (key == "Modbus Client Driver Prefix" || key == "Modbus Server Driver Prefix") {
        bool client = key == "Modbus Client Driver Prefix";
        if (!OnlyLowerLetters(value))
            return reject(client ? "Valid Modbus Client Driver Prefix ['a'-'z']\n"
                                 : "Valid Modbus Server Driver Prefix ['a'-'z']\n");
        // Checked after the letters test, so "ab1" gets the letters message even when short. Up to
        // 10 letters are accepted.
        if (value.size() > 10)
            return reject(client ? "Valid Modbus Client Driver Prefix size < 10\n"
                                 : "Valid Modbus Server Driver Prefix size < 10\n");
        (client ? m_strModbusClientDeviceIdPrefix : m_strModbusServerDeviceIdPrefix) = value;
    } else if (key == "Tags Per Driver") {
        if (n < 1 || n > 10000)
            return reject("Valid Tags Per Driver Count [1-10000]\n");
        m_nTagsPerDevice = static_cast<int32_t>(n);
    } else if (key == "Tags Data Format Code") {
        if (n < 0 || n > 10000)
            return reject("Tags Data Format Code [0-10000]\n");
        m_nTagsDataFormatCode = static_cast<int32_t>(n);
    } else if (key == "Simulator Tags Data Format Code") {
        if (n < 0 || n > 10000)
            return reject("Simulator Tags Data Format Code [0-10000]\n");
        m_nSimulatorTagsDataFormatCode = static_cast<int32_t>(n);
    } else if (key == "Tags Deadband") {
        // It becomes a column of every client tag line: a comma or a word
        // there would break the tag files the drivers read.
        if (!ValidDeadband(value))
            return reject("Valid Tags Deadband [<number> or <number>%]\n");
        m_strTagsDeadband = value;
    } else if (key == "Start Tag Id") {
        // 3294967294 is below UINT32_MAX, so the cast keeps the value exactly.
        if (n < 1 || n > 3294967294LL)
            return reject("Valid Start Tag Id [1-3294967295]\n");
        m_nStartTagId = static_cast<uint32_t>(n);
    } else if (key == "Start Register Address") {
        if (n < 1 || n > 65535)
            return reject("Valid Start Register Address [0-65535]\n");
        m_nStartRegisterAddress = static_cast<int32_t>(n);
    } else if (key == "Start Function Code") {
        if (n < 1 || n > 4)
            return reject("Valid Function Codes [1-4]\n");
        m_nStartFCInEachTagFile = static_cast<int32_t>(n);
    } else if (key == "Distribute Tags Between Function Codes 3 and 4") {
        // Unlike the MQTT flag, only true or false (any case) are accepted here; anything else
        // stops the read.
        if (CompareIgnoringCase(value, "true"))
            m_bDistributeFCs03And04 = true;
        else if (CompareIgnoringCase(value, "false"))
            m_bDistributeFCs03And04 = false;
        else
            return reject("Valid 'Distribute Tags Between Function Codes 3 and 4' values are [true, false]\n");
    } else if (key == "Tag Per Poll Block") {
        if (n < 1 || n > 120)
            return reject("Valid Tags Per Poll Block [1-120]\n");
        m_nTagsPerPollBlock = static_cast<int32_t>(n);
    } else if (key == "Modbus Server Simulation Interval in Millisecs") {
        // Both interval keys accept 10 up to 3294967295, which fits uint32_t.
        if (n < 10 || n > 3294967295LL)
            return reject("Valid Modbus Server Simulation Interval in Millisecs [11-3294967295]\n");
        m_nModbusServerSimulationInterval = static_cast<uint32_t>(n);
    } else if (key == "Modbus Client Poll Interval in Millisecs") {
        if (n < 10 || n > 3294967295LL)
            return reject("Valid Modbus Client Poll Interval in Millisecs in Millisecs [11-3294967295]\n");
        m_nModbusClientPollInterval = static_cast<uint32_t>(n);
    } else if (key == "Simulation Type") {
        static const char* const kTypes[] = {"random", "time_millisecs", "time_seconds",
                                             "ascend", "descend", "ascend_descend"};
        bool known = false;
        // An exact, case-sensitive match against the six names, so "Random" is refused.
        for (const char* t : kTypes)
            known = known || value == t;
        if (!known)
            return reject("Invalid Simulation Type. Valid = "
                          "[ascend,descend,ascend_descend,random,time_millisecs,time_seconds]\n");
        m_strSimulationType = value;
    } else if (key == "Simulation Minumum") {
        // No range check here; ToInt32 only saturates at the int32_t limits.
        m_nSimulationMin = ToInt32(n);
    } else if (key == "Simulation Maximum") {
        m_nSimulationMax = ToInt32(n);
    } else if (key == "Simulation Step") {
        m_nSimulationStep = ToInt32(n);
    } else if (key == "Sqlfeed One-shot Inserts Count") {
        m_ullSqlfeedOneshotInsertsCount = static_cast<uint64_t>(n);
    } else if (key == "Sqlfeed DB Port") {
        m_nDBPort = static_cast<uint32_t>(n);
    } else if (key == "Number of parallel Sqlfeed Processes") {
        // Clamped rather than refused: "25" gives 20 and "-3" gives 0.
        m_nNumberOfSqlfeeds = n < 0 ? 0 : n > 20 ? 20 : static_cast<int32_t>(n);
    } else if (key == "Client Files merge-overwrite-none") {
        // The merge modes and machine names are stored as trimmed text with no check.
        m_strClientFilesMergeOrOverwrite = value;
    } else if (key == "Server Files merge-overwrite-none") {
        m_strServerFilesMergeOrOverwrite = value;
    } else if (key == "Client Machine") {
        m_strClientMachine = value;
    } else if (key == "Server Machine") {
        m_strServerMachine = value;
    } else if (key == "Sqlfeed Machine") {
        m_strSqlfeedMachine = value;
    } else {
        // An unknown or misspelled key stops the read, so every line before "done" must use one of
        // the keys above.
        return reject("Unknown config parameter\n");
    }
    return true;
}
