#include "ModbusFrame.h"

#include <cstring>
#include <sstream>

uint16_t ModbusCRC16(const unsigned char* buf, int len)
{
    uint16_t crc = 0xFFFF;
    for (int i = 0; i < len; ++i) {
        crc ^= buf[i];
        for (int b = 0; b < 8; ++b) {
            if (crc & 1)
                crc = static_cast<uint16_t>((crc >> 1) ^ 0xA001);
            else
                crc >>= 1;
        }
    }
    return crc;
}

unsigned char* ModbusTCPToRTU(unsigned char* buf, int& len)
{
    if (len <= MODBUS_TCP_HEADER_SIZE)
        return nullptr;
    unsigned char* rtu = buf + MODBUS_TCP_HEADER_SIZE;
    int rtuLen = len - MODBUS_TCP_HEADER_SIZE;
    uint16_t crc = ModbusCRC16(rtu, rtuLen);
    rtu[rtuLen] = static_cast<unsigned char>(crc & 0xFF);
    rtu[rtuLen + 1] = static_cast<unsigned char>(crc >> 8);
    len -= 4;
    return rtu;
}

int ModbusRTUToTCP(unsigned char* buf, int& len)
{
    if (len <= 2)
        return -1;
    uint16_t crc = ModbusCRC16(buf, len - 2);
    if (buf[len - 2] != (crc & 0xFF) || buf[len - 1] != (crc >> 8))
        return -1;
    memmove(buf + MODBUS_TCP_HEADER_SIZE, buf, static_cast<size_t>(len));
    memset(buf, 0, MODBUS_TCP_HEADER_SIZE);
    len += 4;
    return len;
}

int ModbusTCPFrameLength(const unsigned char* buf, int got)
{
    if (got < MODBUS_TCP_HEADER_SIZE)
        return 0;
    return MODBUS_TCP_HEADER_SIZE + ((buf[4] << 8) | buf[5]);
}

int ModbusRTUFrameLength(const unsigned char* buf, int got)
{
    if (got < 2)
        return 0;
    unsigned char fc = buf[1];
    if (fc & 0x80)
        return 5;  // unit, fc|0x80, exception code, CRC
    switch (fc) {
    case 1:
    case 2:
    case 3:
    case 4:
        if (got < 3)
            return 0;
        return 5 + buf[2];  // unit, fc, byte count, data, CRC
    case 5:
    case 6:
    case 15:
    case 16:
        return 8;  // echo of address and value or count
    default:
        return -1;
    }
}

int ModbusRTURequestLength(const unsigned char* buf, int got)
{
    if (got < 2)
        return 0;
    switch (buf[1]) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
        return 8;  // unit, fc, address, count or value, CRC
    case 15:
    case 16: {
        if (got < 7)
            return 0;
        // unit, fc, address, quantity, byte count, data, CRC. The byte count
        // is the quantity's (16: two a register; 15: a bit each, in whole
        // bytes): bytes where it is not start no request, so noise in front
        // of a request rarely holds it back by claiming a long write.
        const int quantity = (buf[4] << 8) | buf[5];
        const int bytes = buf[1] == 16 ? 2 * quantity : (quantity + 7) / 8;
        if (buf[6] != bytes)
            return -1;
        return 9 + buf[6];
    }
    default:
        return -1;
    }
}

long ModbusRTUSilentIntervalUs(long baud, int bitsPerCharacter)
{
    if (baud <= 0 || baud > 19200)
        return 1750;
    // Rounded up: a gap a little too long only delays; one too short cuts frames.
    return (35L * bitsPerCharacter * 1000000L + 10L * baud - 1) / (10L * baud);
}

std::string ModbusTCPReplyMismatch(const unsigned char* reply, int len, unsigned char unitId)
{
    std::ostringstream why;
    if (len >= MODBUS_TCP_HEADER_SIZE) {
        const int protocol = (reply[2] << 8) | reply[3];
        const int length = (reply[4] << 8) | reply[5];
        if (protocol != 0)
            why << "protocol id " << protocol << ", not 0";
        else if (length != len - MODBUS_TCP_HEADER_SIZE)
            why << "header length " << length << ", but " << len - MODBUS_TCP_HEADER_SIZE
                << " bytes follow the header";
        else if (len > MODBUS_TCP_HEADER_SIZE && reply[6] != unitId)
            why << "unit id " << static_cast<int>(reply[6]) << ", asked "
                << static_cast<int>(unitId);
    }
    return why.str();
}
