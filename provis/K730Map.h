#pragma once

#include <iosfwd>
#include <string>
#include <vector>

// The Modbus register map of a k730 unit as a CSV document, computed from the
// unit's fixed layout, and the overview of its address blocks.
class K730Map {
public:
    static std::string DefaultPath(const std::string& home);

    // Builds the lines and the overview. Writes the overview to `out`, then
    // the file; false when the file cannot be written.
    static bool GenerateK730ModbusRegisterMapFile(const std::string& path, std::ostream& out);

    // Builds the document's lines (header first) and the overview text.
    static void Build(std::vector<std::string>& lines, std::string& overview);

    // Line writers; each returns the next free address, or -1 (nothing
    // appended) for a function code outside 1 to 4.
    static int AddConfigLine(std::vector<std::string>& lines, int fc, const char* name, int address,
                             int count, int format, const char* units, const char* description);
    static int AddConfigLines(std::vector<std::string>& lines, int outer, int inner, int fc,
                              const char* name, int address, int count, int format, const char* units,
                              const char* description, std::ostream& out);
    static int AddBMLine(std::vector<std::string>& lines, int fc, int module, int side, const char* name,
                         int address, int count, int format, const char* units, const char* description);
};
