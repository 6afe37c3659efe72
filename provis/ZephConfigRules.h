#pragma once

// Rules for database text that becomes driver lines, tag lines, file and
// folder names of the zeph configuration bundles. The database is written by
// people through the web application: nothing of it reaches a path, an
// archive member or a line of another program's file before it passed here.

#include <string>
#include <vector>

namespace zephcfg {

// The driver kinds the database can name.
struct DriverKind {
    std::string typeWord;     // first field of the driver line
    char separator = ':';
    std::string programWord;  // in the driver's PSK identity
};

// Kind by source type and protocol name (exact, case-sensitive). False with
// the message the operator sees when the pair is not supported.
bool ChooseDriverKind(const std::string& sourceType, const std::string& protocol, DriverKind& kind,
                      std::string& message);

// Machine types a device folder may carry.
bool IsDeviceType(const std::string& word);

// "<type>_<MAC>" of devices.dev_password: type checked, MAC upper-cased and
// checked. False with the operator's message.
bool SplitTypeAndMac(const std::string& devPassword, std::string& type, std::string& mac, std::string& message);

// Dotted IPv4 address of a master gateway (it names a folder and a start-up line).
bool IsMasterAddress(const std::string& address);
// "10.77.0.1" -> "10_77_0_1" and back.
std::string AddressToFolder(const std::string& address);
std::string FolderToAddress(const std::string& folder);

// Checks a driver's port parameters (devices.login_name) against what the
// regeneration and the driver read from that field, and gives the text to
// write. A serial Modbus line is put in the transport's order (device, baud,
// parity, data bits, stop bits, flow, slave) when the database holds data
// bits and parity the other way round. False with the operator's message.
bool CheckLoginName(const DriverKind& kind, const std::string& login, std::string& fixed, std::string& message);

// The driver line of one device, in the regeneration's grammar.
std::string DriverLine(const DriverKind& kind, const std::string& deviceId, const std::string& login);

// Digits only (database ids that become names and query text).
bool IsDecimalId(const std::string& text);

// A value that goes into one column of a tag line: no column or line breaks.
bool IsTagColumnText(const std::string& text);

// The 24 columns of a tag query row -> one tag line (no line end), with the
// poll interval, simulation step and time and quality references filled in.
std::string TagLine(std::vector<std::string> columns, int simulationStep);

// Prefix of an IEC 61850 value reference for its time and quality
// references ("LD0/MMXU1.TotW.mag.f" -> "LD0/MMXU1.TotW"); empty when the
// reference holds no '/'.
std::string ReferencePrefix(const std::string& reference);

}  // namespace zephcfg
