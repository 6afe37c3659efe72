#pragma once

#include <string>

// Builds a per-driver file line: the supervisor's slave prefix and the 24
// columns of a tag line.
struct TagSpec {
    int slave = 1;
    unsigned tid = 1;
    std::string name = "t";
    int reg = 0;
    int fc = 3;
    int size = 16;
    int isSigned = 0;
    int byteSwap = 0;
    int regSwap = 0;
    int startBit = 0;
    std::string scaling = "1";
    std::string poll = "fastest";
    int refresh = 3600;
    int fmt = 0;
    std::string initial = "";   // column 18, empty: the line stops at 18 fields
    std::string deadband = "";  // column 24, empty: no deadband column
};

inline std::string TagLine(const TagSpec& s)
{
    std::string line = std::to_string(s.slave) + "," + std::to_string(s.tid) + "," + s.name + "," +
                       std::to_string(s.reg) + "," + std::to_string(s.fc) + "," +
                       std::to_string(s.size) + "," + std::to_string(s.isSigned) + "," +
                       std::to_string(s.byteSwap) + "," + std::to_string(s.regSwap) + "," +
                       std::to_string(s.startBit) + "," + s.scaling + "," + s.poll +
                       ",0,100,1,random," + std::to_string(s.refresh) + "," + std::to_string(s.fmt);
    if (!s.initial.empty() || !s.deadband.empty())
        line += "," + (s.initial.empty() ? std::string("0") : s.initial);
    if (!s.deadband.empty())
        line += ",,,,,," + s.deadband;
    return line;
}

// The text of one string member of a tag record ("<none>" when missing).
inline std::string Member(const std::string& record, const std::string& name)
{
    std::string key = "\"" + name + "\":\"";
    size_t p = record.find(key);
    if (p == std::string::npos)
        return "<none>";
    p += key.size();
    return record.substr(p, record.find('"', p) - p);
}
