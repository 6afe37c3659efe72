#pragma once

#include <cstdint>
#include <string>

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
// writes are 8 bytes, multiple writes carry their byte count (-1 when it is
// not the one their quantity asks for: no request of the standard's).
int ModbusRTURequestLength(const unsigned char* buf, int got);

// The RTU silent interval that ends a frame on a line of this many bits a
// second and bits a character: 3.5 character times, and 1750 us above 19200
// baud, as the serial line standard fixes it there.
long ModbusRTUSilentIntervalUs(long baud, int bitsPerCharacter);
// RTU over TCP has no baud rate: 50 ms outlasts a 300-baud character (37 ms) and a delayed TCP ack (40 ms).
// A server holding a request's bytes waits longer: the RTU request cutter's floor (mbsrv).
constexpr long MODBUS_RTU_OVER_TCP_SILENT_US = 50000;

// Why a reply in Modbus TCP form is not the answer to a request to unitId:
// a protocol id other than 0, a header length other than the bytes that
// follow it, another unit id. Empty when it may be (the transaction id is
// the caller's check; a reply too short to hold a field is not judged on it).
std::string ModbusTCPReplyMismatch(const unsigned char* reply, int len, unsigned char unitId);
