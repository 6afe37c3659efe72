#pragma once

// Reference CRC-16/MODBUS for tests that build RTU frames by hand, written
// apart from the code under test.

#include <cstdint>
#include <vector>

namespace qelotest {

inline uint16_t RefCRC(const std::vector<unsigned char>& b)
{
    uint16_t c = 0xFFFF;
    for (unsigned char x : b) {
        c ^= x;
        for (int i = 0; i < 8; ++i)
            c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
    }
    return c;
}

// The frame followed by its CRC, low byte first.
inline std::vector<unsigned char> WithCRC(std::vector<unsigned char> b)
{
    uint16_t c = RefCRC(b);
    b.push_back(static_cast<unsigned char>(c & 0xFF));
    b.push_back(static_cast<unsigned char>(c >> 8));
    return b;
}

// The parts one after the other, as they go on a line.
inline std::vector<unsigned char> Concat(const std::vector<std::vector<unsigned char>>& parts)
{
    std::vector<unsigned char> all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

}  // namespace qelotest
