#pragma once

#include <cstdint>

// Modbus framing shared by every transport: CRC-16/MODBUS, the conversions
// between the TCP form the drivers use and the RTU form of the wire, and the
// rules that tell when a reply being gathered is complete.

// Bytes a reply is read with, and the size a caller's frame buffer needs for
// it plus the room an RTU conversion moves the frame by.
constexpr int MODBUS_REPLY_READ_SIZE = 300;
constexpr int MODBUS_FRAME_BUFFER_SIZE = 312;
constexpr int MODBUS_TCP_HEADER_SIZE = 6;

// CRC-16/MODBUS: initial 0xFFFF, reflected polynomial 0xA001, no final XOR.
// In a frame the low byte goes first.
uint16_t ModbusCRC16(const unsigned char* buf, int len);

// TCP form -> RTU form in place: the RTU frame starts 6 bytes into buf (the
// returned pointer) and is len - 4 bytes long (2 CRC bytes are written just
// past the TCP frame). Null when len <= 6.
unsigned char* ModbusTCPToRTU(unsigned char* buf, int& len);

// RTU form -> TCP form in place after a CRC check: the frame moves 6 bytes up
// behind a zero header and len grows by 4. Returns the new len, or -1 when
// the frame is too short (2 bytes or less) or its CRC is wrong.
int ModbusRTUToTCP(unsigned char* buf, int& len);

// Total length of the frame being gathered in buf (got bytes so far):
// > 0 the full length once known, 0 when more bytes are needed to tell,
// -1 when the form gives no length (RTU function code without a known
// layout) - the caller then ends the frame on a pause of the line.
int ModbusTCPFrameLength(const unsigned char* buf, int got);
int ModbusRTUFrameLength(const unsigned char* buf, int got);
// The same for an RTU request (what a server gathers): reads and single
// writes are 8 bytes, multiple writes carry their byte count.
int ModbusRTURequestLength(const unsigned char* buf, int got);

// A frame without a length rule ends when the line has been quiet this long.
constexpr int MODBUS_RTU_QUIET_GAP_MS = 50;
