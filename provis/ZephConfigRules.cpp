/*
 * Checks and normalises text typed into the database before it becomes driver lines, tag lines, or
 * file and folder names. ChooseDriverKind picks a kind from source type and protocol.
 * CheckLoginName then validates that kind's port parameters with the private digit, range and
 * serial helpers, and may reorder a serial line. DriverLine formats the checked text with the
 * kind's separator. TagLine builds one comma-separated tag row and uses ReferencePrefix for the
 * IEC 61850 time and quality references; the remaining functions are standalone validators and
 * address/folder converters with no shared state.
 */
#include "ZephConfigRules.h"

#include "Utils.h"

#include <cctype>
#include <cstdlib>

namespace zephcfg {

namespace {

// Empty text is not a number, and only ASCII '0' to '9' count, so signs, blanks and decimal points
// all fail.
bool IsDigits(const std::string& s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// The six-character cap keeps strtol far from overflow, but leading zeros still pass ("000502"
// reads 502). InRange("0", 1, 247) is false, "65535" in 1..65535 is true, and "1000000" fails on
// length alone.
bool InRange(const std::string& s, long lo, long hi)
{
    if (!IsDigits(s) || s.size() > 6)
        return false;
    long v = strtol(s.c_str(), nullptr, 10);
    return v >= lo && v <= hi;
}

bool IsParity(const std::string& s)
{
    return s == "N" || s == "n" || s == "O" || s == "o" || s == "E" || s == "e";
}

bool IsDataBits(const std::string& s) { return s == "7" || s == "8"; }

bool IsSerial(const std::vector<std::string>& parts)
{
    // Needs at least four characters starting with "tty", so "tty0" and "ttyUSB0" count as serial
    // but "tty" alone does not.
    return !parts.empty() && parts[0].size() >= 4 && parts[0].compare(0, 3, "tty") == 0;
}

// Inverse of splitting on '_': {"tty0","9600","N"} gives "tty0_9600_N", and an empty list gives an
// empty string.
std::string Join(const std::vector<std::string>& parts)
{
    std::string s;
    for (size_t i = 0; i < parts.size(); ++i)
        s += (i ? "_" : "") + parts[i];
    return s;
}

// Serial parameters: device, baud, parity, data bits, stop bits, flow, then
// the slave or unit address. Data bits written before parity are swapped.
bool FixSerial(std::vector<std::string>& parts, std::string& message)
{
    // Seven parts are the minimum; any extra parts are kept and pass through Join unchanged.
    if (parts.size() < 7) {
        message = "needs device_baud_parity_databits_stopbits_flow_address";
        return false;
    }
    // Swaps only when the order is unambiguous: "tty0_9600_8_N_1_0_5" becomes
    // "tty0_9600_N_8_1_0_5", while "tty0_9600_8_8_..." is left as it is and then fails the check
    // below.
    if (!IsParity(parts[2]) && IsDataBits(parts[2]) && IsParity(parts[3]))
        std::swap(parts[2], parts[3]);
    // Device, flow (part 5) and address are not tested here; the caller checks the address range
    // itself.
    if (!IsDigits(parts[1]) || !IsParity(parts[2]) || !IsDataBits(parts[3]) ||
        !(parts[4] == "1" || parts[4] == "2")) {
        message = "serial parameters must read device_baud_parity(N/O/E)_databits(7/8)_stopbits(1/2)_flow_address";
        return false;
    }
    return true;
}

}  // namespace

// Matching is exact, so "modbus" or "input" are refused. Only OUTPUT with MODBUS yields a server
// kind. Each message ends with a newline because it goes straight to the operator's output.
bool ChooseDriverKind(const std::string& sourceType, const std::string& protocol, DriverKind& kind,
                      std::string& message)
{
    if (sourceType == "INPUT") {
        if (protocol == "MODBUS")
            kind = {"modbus_client", ':', "mbpoll"};
        else if (protocol == "QEPD")
            kind = {"pdx", '^', "pdx"};
        else if (protocol == "IEC61850")
            kind = {"iec61850_client", '^', "iedcli"};
        else {
            message = "Unsupported protocol [" + protocol + "]\n";
            return false;
        }
        return true;
    }
    if (sourceType == "OUTPUT") {
        if (protocol == "MODBUS") {
            kind = {"modbus_server", ':', "mbsrv"};
            return true;
        }
        message = "OUTPUT device - Unsupported protocol [" + protocol + "]\n";
        return false;
    }
    message = "Unsupported devices.source_type [" + sourceType + "]\n";
    return false;
}

bool IsDeviceType(const std::string& word)
{
    return word == "gw" || word == "k730" || word == "pd" || word == "mgw";
}

bool SplitTypeAndMac(const std::string& devPassword, std::string& type, std::string& mac, std::string& message)
{
    std::vector<std::string> parts;
    Tokenize(devPassword, parts, '_', true, false, false);
    // Needs exactly two '_'-separated parts, so a MAC containing '_' or a missing type is refused.
    if (parts.size() != 2 || !IsDeviceType(parts[0])) {
        message = "DevTypeAndMAC field in db table is incorrect format. It must be <k730/gw/pd>_<12-char MAC of the "
                  "device where the driver will run>?!\n";
        return false;
    }
    type = parts[0];
    mac = parts[1];
    // The MAC is upper-cased before validation, so a lower-case MAC from the database is accepted
    // and stored in one form. The unsigned char cast keeps toupper defined for bytes above 127.
    for (char& c : mac)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    if (!ValidateMAC(mac)) {
        message = "Invalid MAC Id [" + mac + "]. Provide correct address in 'Dev Password' field !\n";
        return false;
    }
    return true;
}

bool IsMasterAddress(const std::string& address) { return ValidateIPAddress(address, false); }

std::string AddressToFolder(const std::string& address)
{
    std::string s = address;
    for (char& c : s)
        if (c == '.')
            c = '_';
    return s;
}

// The round trip holds only for text without '_': every '_' becomes '.', so "a_b" comes back as
// "a.b".
std::string FolderToAddress(const std::string& folder)
{
    std::string s = folder;
    for (char& c : s)
        if (c == '_')
            c = '.';
    return s;
}

bool CheckLoginName(const DriverKind& kind, const std::string& login, std::string& fixed, std::string& message)
{
    // fixed starts as the original text, so every accepted path except the serial one returns the
    // login unchanged.
    fixed = login;
    // One field of the driver line: no separator, blank, line break or shell character.
    if (!IsSafeName(login)) {
        message = "only letters, digits, '.', '_' and '-' are allowed";
        return false;
    }
    std::vector<std::string> parts;
    Tokenize(login, parts, '_', true, false, false);
    const bool client = kind.typeWord == "modbus_client";
    if (client || kind.typeWord == "modbus_server") {
        // Client and server check serial lines the same way. Only this path rewrites fixed, via
        // Join after the possible swap.
        if (IsSerial(parts)) {
            if (!FixSerial(parts, message))
                return false;
            if (!InRange(parts[6], 1, 247)) {
                message = "the address (7th part) must be 1 to 247";
                return false;
            }
            fixed = Join(parts);
            return true;
        }
        if (client) {
            // Expects four IPv4 octets as separate parts, then port and slave, then an optional
            // literal "r". "192_168_1_10_502_1_r" passes; "192_168_1_10_502" fails because it has
            // only five parts.
            if (parts.size() < 6 || parts.size() > 7 ||
                !ValidateIPAddress(parts[0] + "." + parts[1] + "." + parts[2] + "." + parts[3], false) ||
                !InRange(parts[4], 1, 65535) || !InRange(parts[5], 1, 247) ||
                (parts.size() == 7 && parts[6] != "r")) {
                message = "TCP parameters must read a_b_c_d_port_slave (slave 1 to 247, optional _r)";
                return false;
            }
            return true;
        }
        // A TCP server takes only port and unit, e.g. "50001_1".
        if (parts.size() != 2 || !InRange(parts[0], 1, 65535) || !InRange(parts[1], 1, 247)) {
            message = "TCP server parameters must read port_unit (unit 1 to 247)";
            return false;
        }
        return true;
    }
    if (kind.typeWord == "iec61850_client") {
        if (parts.size() != 5 ||
            !ValidateIPAddress(parts[0] + "." + parts[1] + "." + parts[2] + "." + parts[3], false) ||
            !InRange(parts[4], 1, 65535)) {
            message = "IEC 61850 parameters must read a_b_c_d_port";
            return false;
        }
        return true;
    }
    return true;  // pdx: passed on unchanged to its program
}

std::string DriverLine(const DriverKind& kind, const std::string& deviceId, const std::string& login)
{
    // A modbus_client kind with id "7" and login "tty0_9600_N_8_1_0_5" gives
    // "modbus_client:7:tty0_9600_N_8_1_0_5:tags7.csv". The pdx kind gives
    // "pdx^7^<login>^x^x^tags7.csv".
    const std::string sep(1, kind.separator);
    const std::string tags = "tags" + deviceId + ".csv";
    if (kind.typeWord == "pdx")
        // The regeneration takes six fields with the tag file last; the two
        // the pdx program has no value for hold the system's "none".
        return kind.typeWord + sep + deviceId + sep + login + sep + "x" + sep + "x" + sep + tags;
    return kind.typeWord + sep + deviceId + sep + login + sep + tags;
}

// Allows at most ten digits; IsDigits refuses empty text.
bool IsDecimalId(const std::string& text) { return IsDigits(text) && text.size() <= 10; }

// Empty text passes. Commas would shift the columns, and line breaks or NULs would split or cut
// the row.
bool IsTagColumnText(const std::string& text)
{
    for (char c : text)
        if (c == ',' || c == '\n' || c == '\r' || c == '\0')
            return false;
    return true;
}

std::string ReferencePrefix(const std::string& reference)
{
    if (reference.find('/') == std::string::npos)
        return "";
    // Values under ".instMag." or ".mag." carry one more trailing component, so two dots are
    // stripped instead of one. With one dot, "LD0/GGIO1.Ind1.stVal" keeps "LD0/GGIO1.Ind1".
    int n = (reference.find(".instMag.") != std::string::npos || reference.find(".mag.") != std::string::npos) ? 2 : 1;
    for (size_t i = reference.size(); i-- > 0;) {
        if (reference[i] == '.' && --n == 0)
            return reference.substr(0, i);
    }
    // When there are too few dots, the whole reference is returned unchanged.
    return reference;
}

std::string TagLine(std::vector<std::string> columns, int simulationStep)
{
    // Shorter rows are padded with empty columns and longer ones are cut. The indexes below
    // therefore always exist, and the line always has 24 fields.
    columns.resize(24);
    // Column 10 becomes the poll interval: "1" maps to 1000, and anything else, including empty,
    // maps to 5000.
    columns[10] = columns[10] == "1" ? "1000" : "5000";
    columns[13] = std::to_string(simulationStep);
    const std::string prefix = ReferencePrefix(columns[20]);
    // Only references containing '/' get time and quality columns. With prefix "LD0/GGIO1.Ind1",
    // an empty column 21 becomes "LD0/GGIO1.Ind1.t".
    if (!prefix.empty()) {
        columns[21] = prefix + ".t" + columns[21];
        columns[22] = prefix + ".q" + columns[22];
    }
    std::string line;
    for (size_t i = 0; i < columns.size(); ++i)
        line += (i ? "," : "") + columns[i];
    return line;
}

}  // namespace zephcfg
