#pragma once

#include <map>
#include <string>

// Details word of a data format code.
constexpr unsigned long FMT_SIZE_MASK = 0xFFUL;        // bits 0-7: size in bits
constexpr unsigned int FMT_START_BIT_SHIFT = 8;        // bits 8-15: start bit
constexpr unsigned long FMT_SIGNED = 1UL << 16;
constexpr unsigned long FMT_BYTE_SWAP = 1UL << 17;
constexpr unsigned long FMT_REGISTER_SWAP = 1UL << 18;

// The table's path below the home directory.
constexpr const char* DATA_FORMATS_FILE = "/gw-qelo/cfg/protcfg/templates/dataformats.cfg";

// Reads the data format table into the two maps (added to, not cleared).
bool GetDataFormatCodes(std::map<unsigned int, unsigned long>& details,
                        std::map<unsigned int, double>& scaling, const std::string& home);
