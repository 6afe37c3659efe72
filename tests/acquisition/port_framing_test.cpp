// Modbus framing: CRC, TCP <-> RTU conversion, frame completeness, transaction
// ids and the transports' parameter parsing.

#include "EthernetTCPPort.h"
#include "ModbusFrame.h"
#include "SerialPort.h"
#include "port_testutil.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace porttest;

namespace {

TEST(ModbusFrame, CrcMatchesKnownValues)
{
    // Each case pairs input bytes with the expected CRC-16/MODBUS value. The empty input gives
    // 0xFFFF, the register's start value with no byte folded in. On the wire the CRC goes low byte
    // first, so 0x0BC4 reappears as "C4 0B" in the TcpToRtu cases.
    struct Case {
        const char* data;
        uint16_t crc;
    } cases[] = {
        {"01 03 00 00 00 02", 0x0BC4},             // read request of the examples
        {"31 32 33 34 35 36 37 38 39", 0x4B37},    // CRC-16/MODBUS check value of "123456789"
        {"01 03 04 00 0A 00 14", 0x3EDA},
        {"01 83 02", 0xF1C0},
        {"", 0xFFFF},
    };
    for (const auto& c : cases) {
        Bytes b = Hex(c.data);
        EXPECT_EQ(ModbusCRC16(b.data(), static_cast<int>(b.size())), c.crc) << c.data;
        // The free function and SerialPort's own method are checked on the same bytes, so the two
        // must agree.
        SerialPort p;
        EXPECT_EQ(p.ComputeCRC(b.data(), static_cast<int>(b.size())), c.crc) << c.data;
    }
}

TEST(ModbusFrame, TcpToRtu)
{
    // A TCP frame is a 6-byte header (transaction id, protocol id, length) followed by unit id and
    // PDU. A frame holding only the header, or less, is refused with nullptr.
    struct Case {
        const char* tcp;
        const char* rtu;  // nullptr: refused
    } cases[] = {
        {"00 01 00 00 00 06 01 03 00 00 00 02", "01 03 00 00 00 02 C4 0B"},
        {"12 34 00 00 00 06 11 03 00 01 00 01", "11 03 00 01 00 01 D7 5A"},
        {"00 01 00 00 00 06", nullptr},
        {"00 01 00", nullptr},
    };
    for (const auto& c : cases) {
        // The conversion works in place: the CRC is appended after the PDU inside this same
        // buffer, so it must be larger than the input.
        unsigned char buf[MODBUS_FRAME_BUFFER_SIZE] = {};
        Bytes in = Hex(c.tcp);
        memcpy(buf, in.data(), in.size());
        int len = static_cast<int>(in.size());
        unsigned char* rtu = ModbusTCPToRTU(buf, len);
        if (c.rtu == nullptr) {
            EXPECT_EQ(rtu, nullptr) << c.tcp;
            continue;
        }
        ASSERT_NE(rtu, nullptr) << c.tcp;
        // The RTU frame starts just past the 6-byte header; no new memory is returned. The length
        // drops by 4: minus 6 header bytes, plus 2 CRC bytes, so 12 bytes in give 8 out.
        EXPECT_EQ(rtu, buf + 6);
        EXPECT_EQ(len, static_cast<int>(in.size()) - 4);
        EXPECT_EQ(ToHex(rtu, len), c.rtu);
    }
}

TEST(ModbusFrame, RtuToTcpChecksCrcAndLength)
{
    // Here the conversion goes the other way: the CRC is checked and stripped, and a 6-byte header
    // of zeros is put in front. The refusal log reads the received CRC low byte first: DA 3F is
    // shown as 0x3FDA.
    struct Case {
        Bytes rtu;
        const char* tcp;  // nullptr: refused
        const char* log;  // expected log text on refusal
    } cases[] = {
        {Hex("01 03 04 00 0A 00 14 DA 3E"), "00 00 00 00 00 00 01 03 04 00 0A 00 14", nullptr},
        {Hex("01 83 02 C0 F1"), "00 00 00 00 00 00 01 83 02", nullptr},
        {Hex("01 03 04 00 0A 00 14 DA 3F"), nullptr,
         "CRC Mismatch. Received CRC [0x3FDA]. Computed CRC [0x3EDA]"},
        {Hex("01 03"), nullptr, "Insufficient data received. Received byte count [2]"},
        {Hex("01"), nullptr, "Insufficient data received. Received byte count [1]"},
    };
    for (const auto& c : cases) {
        unsigned char buf[MODBUS_FRAME_BUFFER_SIZE] = {};
        memcpy(buf, c.rtu.data(), c.rtu.size());
        int len = static_cast<int>(c.rtu.size());
        SerialPort p;
        LogCapture cap;
        int r = p.ConvertModbusRTUDataToTCPData(buf, len);
        std::string log = cap.Take();
        if (c.tcp == nullptr) {
            EXPECT_EQ(r, -1);
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
            continue;
        }
        // The result is the RTU size plus 4 (minus 2 CRC bytes, plus 6 header bytes): 9 bytes
        // become 13.
        EXPECT_EQ(r, static_cast<int>(c.rtu.size()) + 4);
        EXPECT_EQ(len, r);
        EXPECT_EQ(ToHex(buf, len), c.tcp);
    }
}

TEST(ModbusFrame, FrameLengthRules)
{
    // 0 means more bytes are needed before the length is known. TCP: the length field in bytes
    // 4-5, plus 6, so 0x0007 gives 13. RTU reads 01-04: 3 + byte count + 2, so 0xF0 gives 245. An
    // exception frame (high bit set) is 5 bytes, function 06 is a fixed 8, and -1 marks an unknown
    // layout.
    struct Case {
        const char* bytes;
        bool rtu;
        int want;
    } cases[] = {
        {"", false, 0},
        {"00 01 00 00 00", false, 0},
        {"00 01 00 00 00 07 01 03 04", false, 13},
        {"00 01 00 00 01 00", false, 262},  // too long for the buffer: caller refuses
        {"01", true, 0},
        {"01 03", true, 0},
        {"01 03 F0", true, 245},  // 120 registers
        {"01 01 02", true, 7},
        {"01 83", true, 5},       // exception frame
        {"01 06", true, 8},
        {"01 2B", true, -1},      // no known layout: ends on a quiet line
    };
    for (const auto& c : cases) {
        Bytes b = Hex(c.bytes);
        int n = static_cast<int>(b.size());
        int got = c.rtu ? ModbusRTUFrameLength(b.data(), n) : ModbusTCPFrameLength(b.data(), n);
        EXPECT_EQ(got, c.want) << c.bytes;
    }
}

TEST(ModbusFrame, TransactionIdCheck)
{
    // A port string ending in "_r" selects RTU over TCP.
    EthernetTCPPort tcp;
    ASSERT_TRUE(tcp.Init("127_0_0_1_502", "mbpoll"));
    EthernetTCPPort rtu;
    ASSERT_TRUE(rtu.Init("127_0_0_1_502_r", "mbpoll"));
    SerialPort serial;
    // Only plain Modbus TCP checks the reply's first two bytes, big-endian, against the expected
    // id. Replies under 2 bytes fail, and so do swapped bytes. RTU over TCP and serial lines carry
    // no id, so they accept every case.
    struct Case {
        uint16_t tsn;
        const char* reply;
        bool tcpOk;
    } cases[] = {
        {0x0001, "00 01 00 00 00 05", true},
        {0x1234, "12 34 00 00", true},
        {0x1234, "34 12 00 00", false},
        {0xFFFF, "FF FE", false},
        {0x0000, "", false},  // a time-out gives length 0
        {0x0000, "00", false},
    };
    for (const auto& c : cases) {
        Bytes b = Hex(c.reply);
        // The buffer is padded to 8 bytes so reads stay inside it, while n still passes the
        // reply's real length.
        b.resize(8);
        int n = static_cast<int>(Hex(c.reply).size());
        EXPECT_EQ(tcp.CheckTSN(c.tsn, b.data(), n), c.tcpOk) << c.reply;
        EXPECT_TRUE(rtu.CheckTSN(c.tsn, b.data(), n)) << c.reply;
        EXPECT_TRUE(serial.CheckTSN(c.tsn, b.data(), n)) << c.reply;
    }
}

TEST(PortParameters, Serial)
{
    // Fields are separated by underscores: device (given a /dev/ prefix), baud, parity, data bits,
    // stop bits, flow. Extra trailing fields are ignored and empty ones dropped. Fewer than six
    // fields, or a device containing ".." or ";", is refused.
    struct Case {
        const char* params;
        bool ok;
        const char* path;
        const char* baud;
        const char* parity;
        const char* data;
        const char* stop;
        const char* flow;
    } cases[] = {
        {"tty0_9600_N_8_1_0_x_x_x_x", true, "/dev/tty0", "9600", "N", "8", "1", "0"},
        {"ttyS1_19200_E_7_2_1", true, "/dev/ttyS1", "19200", "E", "7", "2", "1"},
        {"ttyUSB0__9600_N_8_1_0", true, "/dev/ttyUSB0", "9600", "N", "8", "1", "0"},  // empty field dropped
        {"tty0_9600_N_8_1", false, "", "", "", "", "", ""},
        {"..tty_9600_N_8_1_0", false, "", "", "", "", "", ""},
        {"tty0;reboot_9600_N_8_1_0", false, "", "", "", "", "", ""},
    };
    for (const auto& c : cases) {
        SerialPort p;
        ASSERT_EQ(p.Init(c.params, "mbpoll"), c.ok) << c.params;
        if (!c.ok)
            continue;
        EXPECT_EQ(p.m_nMode, PORT_MODE_SERIAL);
        EXPECT_EQ(p.m_strDevicePath, c.path);
        EXPECT_EQ(p.m_strBaudRate, c.baud);
        EXPECT_EQ(p.m_strParity, c.parity);
        EXPECT_EQ(p.m_strDataBits, c.data);
        EXPECT_EQ(p.m_strStopBits, c.stop);
        EXPECT_EQ(p.m_strFlowControl, c.flow);
    }
}

// The quiet time that ends an RTU frame: 3.5 characters of the line's own
// settings (start bit, data bits, parity, stop bits), 1.75 ms above 19200
// baud; RTU over TCP has a fixed gap.
TEST(PortParameters, SilentInterval)
{
    // Example: 300 baud, E, 8, 1 is 1+8+1+1 = 11 bits; 3.5 x 11 / 300 = 0.1283333 s, giving 128334
    // us. At 19200 E, 3.5 x 11 / 19200 gives 2006 us; above 19200 the gap is a fixed 1750 us.
    struct Case {
        const char* params;
        long us;
    } cases[] = {
        {"tty0_300_E_8_1_0", 128334},   // 11 bits: 3.5 x 11 / 300 s, rounded up
        {"tty0_1200_N_8_1_0", 29167},   // 10 bits
        {"tty0_9600_N_8_1_0", 3646},
        {"tty0_9600_O_8_2_0", 4375},    // 12 bits
        {"tty0_9600_x_7_1_0", 3646},    // any other parity word is even parity: 10 bits
        {"tty0_19200_E_8_1_0", 2006},
        {"tty0_38400_N_8_1_0", 1750},
        {"tty0_115200_E_8_1_0", 1750},
    };
    for (const auto& c : cases) {
        SerialPort p;
        ASSERT_TRUE(p.Init(c.params, "mbpoll")) << c.params;
        EXPECT_EQ(p.SilentIntervalUs(), c.us) << c.params;
    }
    EthernetTCPPort tcp;
    ASSERT_TRUE(tcp.Init("1_2_3_4_502_r", "mbpoll"));
    EXPECT_EQ(tcp.SilentIntervalUs(), 50000);
}

TEST(PortParameters, Tcp)
{
    // The type word picks the mode. mbpoll (mode 1) takes four IP octets and a port. mbsrv, mbsrvs
    // and pdx (modes 2-4) take only a port and leave the IP empty. Only a lowercase "r" after the
    // port marks RTU over TCP; an octet over 255, a port over 65535, a non-digit port or an
    // unknown type is refused.
    struct Case {
        const char* params;
        const char* type;
        bool ok;
        int mode;
        const char* ip;
        int port;
        bool rtu;
    } cases[] = {
        {"192_168_1_10_502_x_x_x_x_x", "mbpoll", true, 1, "192.168.1.10", 502, false},
        {"192_168_1_10_502_r_x_x_x_x", "mbpoll", true, 1, "192.168.1.10", 502, true},
        {"192_168_1_10_502_R", "mbpoll", true, 1, "192.168.1.10", 502, false},
        {"192_168_1_10", "mbpoll", false, 1, "", 0, false},
        {"192_168_1_999_502", "mbpoll", false, 1, "", 0, false},
        {"192_168_1_10_70000", "mbpoll", false, 1, "", 0, false},
        {"192_168_1_10_50x2", "mbpoll", false, 1, "", 0, false},
        {"50001_1_x_x_x_x_x_x_x_x", "mbsrv", true, 2, "", 50001, false},
        {"50001_r", "mbsrv", true, 2, "", 50001, true},
        {"50002_x", "mbsrvs", true, 3, "", 50002, false},
        {"50003_r", "pdx", true, 4, "", 50003, false},  // pdx has no framing word
        {"", "mbsrv", false, 2, "", 0, false},
        {"502", "iedpoll", false, 0, "", 0, false},
    };
    for (const auto& c : cases) {
        EthernetTCPPort p;
        ASSERT_EQ(p.Init(c.params, c.type), c.ok) << c.params << " " << c.type;
        if (!c.ok)
            continue;
        EXPECT_EQ(p.m_nMode, c.mode) << c.params;
        EXPECT_EQ(p.m_strServerIP, c.ip) << c.params;
        EXPECT_EQ(p.m_nTCPPort, c.port) << c.params;
        EXPECT_EQ(p.m_bRTUOverTCP, c.rtu) << c.params;
    }
}

}  // namespace
