// Request and reply handling of the Modbus client tag, and value extraction
// with swaps, start bits, deadband and refresh.
#include "DriverGlobals.h"
#include "MbpollCommand.h"
#include "TagLines.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Keeps the records instead of sending them anywhere.
class RecordingTag : public MbpollCommand {
public:
    // Captures each record instead of sending it and answers with sendResult, so a test can make a
    // send fail; records keep growing across ExtractData calls until a test clears them.
    bool SendToDataMsgQ(const std::string& record) override
    {
        records.push_back(record);
        return sendResult;
    }
    std::vector<std::string> records;
    // When false, ExtractData reports failure, as the failed-send test checks, while the record is
    // still pushed onto records.
    bool sendResult = true;
};

// A reply in TCP form with the given data bytes from byte 9.
std::vector<unsigned char> Reply(uint8_t fc, const std::vector<unsigned char>& data)
{
    // The 312-byte frame starts zeroed, so the transaction, protocol and length fields stay 0;
    // unit id 1 sits at byte 6, the function code at 7 and the byte count at 8. For Reply(3,
    // {0x00, 0x2A}), bytes 8 to 10 are 2, 0x00, 0x2A.
    std::vector<unsigned char> r(312, 0);
    r[6] = 1;
    r[7] = fc;
    r[8] = static_cast<unsigned char>(data.size());
    std::memcpy(r.data() + 9, data.data(), data.size());
    return r;
}

} // namespace

// The arguments are transaction id, buffer, length out, function code, slave, first register and
// bit count. 32 bits become a quantity of 2 registers, and the 12 bytes are the 7-byte TCP header
// (length field 6 covers the unit id plus the 5-byte request) followed by the function code,
// address and quantity.
TEST(MbpollCommandRequest, ReadHoldingRegistersFrame)
{
    unsigned char buf[312] = {};
    int len = 0;
    ASSERT_TRUE(MbpollCommand::CreateRequestPacket(1, buf, len, 3, 1, 0, 32));
    ASSERT_EQ(len, 12);
    const unsigned char want[] = {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x02};
    EXPECT_EQ(0, std::memcmp(buf, want, sizeof(want)));
}

TEST(MbpollCommandRequest, QuantityFieldsAndHighIds)
{
    // The quantity is the bit count rounded up to whole 16-bit registers: 1 and 16 bits give 1, 17
    // gives 2, and 120 * 16 gives 120. Every case uses function code 4.
    struct Case {
        uint16_t tsn;
        uint8_t slave;
        uint16_t reg;
        uint32_t bits;
        unsigned char quantity;
    } cases[] = {
        {0xABCD, 200, 0x1234, 1, 1},   // a coil
        {0xFFFF, 255, 65535, 16, 1},
        {0, 1, 0, 17, 2},
        {7, 1, 0, 120 * 16, 120},       // a full block
    };
    for (const auto& c : cases) {
        unsigned char buf[312] = {};
        int len = 0;
        MbpollCommand::CreateRequestPacket(c.tsn, buf, len, 4, c.slave, c.reg, c.bits);
        // Transaction id and register address go high byte first: 0xABCD gives 0xAB then 0xCD, and
        // 0x1234 gives 0x12 then 0x34.
        EXPECT_EQ(buf[0], c.tsn >> 8);
        EXPECT_EQ(buf[1], c.tsn & 0xFF);
        EXPECT_EQ(buf[6], c.slave);
        EXPECT_EQ(buf[8], c.reg >> 8);
        EXPECT_EQ(buf[9], c.reg & 0xFF);
        // Every quantity here is at most 120, so the high byte of the quantity field stays 0.
        EXPECT_EQ(buf[10], 0);
        EXPECT_EQ(buf[11], c.quantity) << c.bits;
    }
}

TEST(MbpollCommandResponse, ValidateResponsePacket)
{
    struct Case {
        std::vector<unsigned char> frame;
        bool ok;
        std::string log;
    } cases[] = {
        {{0, 1, 0, 0, 0, 3, 1, 0x83, 2}, false,
         "DataSource: Illegal data address in the request. Exception Code = 2"},
        {{0, 1, 0, 0, 0, 3, 1, 0x83, 1}, false,
         "DataSource: Illegal function code in the request. Exception Code = 1"},
        {{0, 1, 0, 0, 0, 3, 1, 0x83, 3}, false,
         "DataSource: Illegal data value in the request. Exception Code = 3"},
        {{0, 1, 0, 0, 0, 3, 1, 0x83, 4}, false,
         "DataSource: Slave failure to fill in the response. Exception Code = 4"},
        {{0, 1, 0, 0, 0, 3, 1, 0x83, 11}, false, "DataSource: Unknown Exception Code = 11"},
        {{0, 1, 0, 0, 0, 3, 1, 3, 2}, false, "DataSource: Insufficient data received!"},
        {{}, false, "DataSource: Insufficient data received!"},
        {{0, 1, 0, 0, 0, 5, 1, 3, 2, 0, 7}, true, ""},
    };
    // Function code 0x83 (3 with 0x80 set) marks an exception reply whose code is at byte 8. Codes
    // 1 to 4 get their own text, and others such as 11 get the unknown text. A normal reply
    // claiming 2 data bytes but only 9 bytes long is too short, and so is an empty one. The
    // 11-byte frame with both data bytes present is accepted with an empty log.
    for (const auto& c : cases) {
        // Only the frame's own length is passed, so the verdict must come from that length and not
        // from the zeroed bytes after it.
        std::vector<unsigned char> buf(312, 0);
        std::copy(c.frame.begin(), c.frame.end(), buf.begin());
        std::stringstream log;
        EXPECT_EQ(c.ok, MbpollCommand::ValidateResponsePacket(buf.data(), static_cast<int>(c.frame.size()),
                                                             3, log));
        EXPECT_EQ(log.str(), c.log);
    }
}

TEST(MbpollCommandExtract, RegisterDecodingTable)
{
    struct Case {
        const char* what;
        TagSpec spec;
        std::vector<unsigned char> data;
        unsigned long long raw;
        std::string val;
        // -1 keeps the start bit that Init set.
        int forceStartBit = -1;  // past what a tag line may say
    } cases[] = {
        {"16-bit plain", {.size = 16}, {0x12, 0x34}, 0x1234, "4660"},
        {"16-bit byte swap", {.size = 16, .byteSwap = 1}, {0x12, 0x34}, 0x3412, "13330"},
        {"8-bit byte swap ignored, start bit 8", {.size = 8, .byteSwap = 1}, {0x12, 0x34}, 0x12, "18", 8},
        {"4-bit field at bit 4", {.size = 4}, {0x12, 0x34}, 0x3, "3", 4},
        {"4-bit field at bit 3", {.size = 4, .startBit = 3}, {0x12, 0x34}, 0x6, "6"},
        {"32-bit plain", {.size = 32}, {0x00, 0x01, 0x00, 0x02}, 0x00010002, "65538"},
        {"32-bit register swap", {.size = 32, .regSwap = 1}, {0x00, 0x01, 0x00, 0x02}, 0x00020001, "131073"},
        {"32-bit byte swap", {.size = 32, .byteSwap = 1}, {0x12, 0x34, 0x56, 0x78}, 0x34127856, "873625686"},
        {"32-bit both swaps", {.size = 32, .byteSwap = 1, .regSwap = 1}, {0x12, 0x34, 0x56, 0x78}, 0x78563412,
         "2018915346"},
        {"32-bit all ones unsigned", {.size = 32}, {0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFFull, "4294967295"},
        {"32-bit all ones signed", {.size = 32, .isSigned = 1}, {0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFFull, "-1"},
        {"31 bits from bit 1", {.size = 31, .startBit = 1}, {0xFF, 0xFF, 0xFF, 0xFF}, 0x7FFFFFFFull, "2147483647"},
        {"16-bit signed", {.size = 16, .isSigned = 1}, {0xFF, 0xFF}, 0xFFFF, "-1"},
        {"16-bit signed scaled", {.size = 16, .isSigned = 1, .scaling = "0.1"}, {0xFF, 0xFF}, 0xFFFF, "-0.10"},
        {"17 bits reads two registers", {.size = 17}, {0x00, 0x01, 0xFF, 0xFF}, 0x1FFFF, "131071"},
    };
    // Each case is checked twice: ExtractRegisterRaw on the bare data bytes, then the formatted
    // "val" of the record that ExtractData builds from a full reply.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingTag tag;
        ASSERT_TRUE(tag.Init(TagLine(c.spec)));
        if (c.forceStartBit >= 0)
            tag.m_nStartBitPosition = static_cast<uint8_t>(c.forceStartBit);
        unsigned char data[8] = {};
        std::memcpy(data, c.data.data(), c.data.size());
        // From 0x1234, a 4-bit field at bit 4 is (0x1234 >> 4) & 0xF = 3, and at bit 3 it is
        // (0x1234 >> 3) & 0xF = 6. 8 bits at bit 8 give 0x12 with no byte swap applied. For
        // 0x12345678, the byte swap turns each register around (0x3412, 0x7856), and the register
        // swap then exchanges the two, giving 0x78563412.
        EXPECT_EQ(tag.ExtractRegisterRaw(data), c.raw);

        std::vector<unsigned char> reply = Reply(3, c.data);
        // The copy lets the next check prove that ExtractData leaves the reply untouched; a swap
        // done in place would hand the block's next tag altered bytes.
        const std::vector<unsigned char> before = reply;
        // Data starts at byte 9, where Reply puts it; the last argument is the bit index that the
        // coil test varies.
        ASSERT_TRUE(tag.ExtractData(reply.data(), 9, 0));
        EXPECT_EQ(reply, before) << "the reply is shared by the block's tags";
        ASSERT_EQ(tag.records.size(), 1u);
        EXPECT_EQ(Member(tag.records[0], "val"), c.val);
    }
}

// The global device id becomes the record's "did"; it is cleared at the end so later tests start
// without it.
TEST(MbpollCommandExtract, RecordMembers)
{
    g_strDeviceIdName = "mbpoll_drv_7";
    RecordingTag tag;
    // Tag id 4000000000 lies above the signed 32-bit range, so the record must show the full
    // unsigned number; the register 0x002A reads 42.
    ASSERT_TRUE(tag.Init(TagLine({.slave = 1, .tid = 4000000000u, .name = "Bushing_HV", .fmt = 0})));
    std::vector<unsigned char> reply = Reply(3, {0x00, 0x2A});
    ASSERT_TRUE(tag.ExtractData(reply.data(), 9, 0));
    ASSERT_EQ(tag.records.size(), 1u);
    const std::string& r = tag.records[0];
    // rfind at position 0 is a starts-with check. The timestamp varies, so only the text up to it
    // is compared, and the members must come in exactly this order.
    EXPECT_EQ(r.rfind("{\"tid\":\"4000000000\",\"tt\":\"1\",\"tn\":\"Bushing_HV\",\"val\":\"42\",\"fmt\":\"0\","
                      "\"did\":\"mbpoll_drv_7\",\"ts\":\"",
                      0),
              0u)
        << r;
    g_strDeviceIdName.clear();
}

TEST(MbpollCommandExtract, CoilsTakeTheirBit)
{
    // A coil byte 0b0000_0100: bit 2 set.
    std::vector<unsigned char> reply = Reply(1, {0x04});
    for (unsigned bit = 0; bit < 8; ++bit) {
        // A fresh tag for each bit index keeps one pass's last sent value from holding back the
        // next pass's equal "0".
        RecordingTag tag;
        ASSERT_TRUE(tag.Init(TagLine({.fc = 1, .size = 1})));
        ASSERT_TRUE(tag.ExtractData(reply.data(), 9, bit));
        ASSERT_EQ(tag.records.size(), 1u);
        EXPECT_EQ(Member(tag.records[0], "val"), bit == 2 ? "1" : "0") << bit;
    }
}

// Sequences of values through one tag: which are sent.
TEST(MbpollCommandExtract, DeadbandAndRefreshTable)
{
    struct Step {
        unsigned value;
        bool sent;
    };
    struct Case {
        const char* what;
        TagSpec spec;
        std::vector<Step> steps;
    } cases[] = {
        {"deadband 0: every change, no repeat", {.refresh = 3600},
         {{100, true}, {100, false}, {101, true}, {101, false}, {100, true}}},
        {"absolute deadband 5", {.refresh = 3600, .initial = "0", .deadband = "5"},
         {{100, true}, {105, false}, {104, false}, {106, true}, {101, false}, {100, true}}},
        {"percent deadband follows the last sent value", {.refresh = 3600, .initial = "200", .deadband = "5%"},
         // first value always goes; then 5% of 100 = 5
         {{100, true}, {104, false}, {106, true}, {111, false}, {112, true}}},
        {"an unchanged value waits for the refresh", {.refresh = 2}, {{7, true}, {7, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingTag tag;
        ASSERT_TRUE(tag.Init(TagLine(c.spec)));
        for (const Step& s : c.steps) {
            // The records are cleared for each step, so the size counts only that step's records.
            tag.records.clear();
            std::vector<unsigned char> reply =
                Reply(3, {static_cast<unsigned char>(s.value >> 8), static_cast<unsigned char>(s.value & 0xFF)});
            // With an absolute deadband of 5, the difference from the last sent value must exceed
            // 5. After 100, both 105 and 104 stay back and 106 goes; then 101 (5 below) stays back
            // and 100 (6 below) goes. With 5%, once 106 is sent the band becomes 5.3, so 111 stays
            // back and 112 goes.
            ASSERT_TRUE(tag.ExtractData(reply.data(), 9, 0));
            EXPECT_EQ(tag.records.size(), s.sent ? 1u : 0u) << "value " << s.value;
            if (s.sent && !tag.records.empty()) {
                EXPECT_EQ(Member(tag.records[0], "val"), std::to_string(s.value));
            }
        }
    }
}

TEST(MbpollCommandExtract, DeadbandBoundaryIsStrict)
{
    // Scaled values so the difference is a fraction: 100.00 then 105.00 and 105.01.
    RecordingTag tag;
    // Scaling 0.01 turns raw 10000, 10500 and 10501 into 100.00, 105.00 and 105.01. A difference
    // of exactly 5 is held back and 5.01 is sent, so a comparison that admits equality fails this
    // test.
    ASSERT_TRUE(tag.Init(TagLine({.scaling = "0.01", .refresh = 3600, .initial = "0", .deadband = "5"})));
    auto feed = [&](unsigned raw) {
        tag.records.clear();
        std::vector<unsigned char> reply =
            Reply(3, {static_cast<unsigned char>(raw >> 8), static_cast<unsigned char>(raw & 0xFF)});
        EXPECT_TRUE(tag.ExtractData(reply.data(), 9, 0));
        return tag.records.size();
    };
    EXPECT_EQ(feed(10000), 1u);
    EXPECT_EQ(feed(10500), 0u);
    EXPECT_EQ(feed(10501), 1u);
}

TEST(MbpollCommandExtract, CoilStuckAtOneIsRefreshed)
{
    RecordingTag tag;
    ASSERT_TRUE(tag.Init(TagLine({.fc = 1, .size = 1, .refresh = 1})));
    std::vector<unsigned char> reply = Reply(1, {0x01});
    ASSERT_TRUE(tag.ExtractData(reply.data(), 9, 0));
    // The same coil value read twice within a refresh of 1 gives one record; the second read is
    // held back as unchanged.
    ASSERT_TRUE(tag.ExtractData(reply.data(), 9, 0));
    EXPECT_EQ(tag.records.size(), 1u);
    // The refresh deadline lies in whole seconds: force it due.
    tag.m_ullRefreshDeadline = 0;
    ASSERT_TRUE(tag.ExtractData(reply.data(), 9, 0));
    EXPECT_EQ(tag.records.size(), 2u);
}

TEST(MbpollCommandExtract, FailedSendKeepsLastValueAndRestoreUndoesIt)
{
    RecordingTag tag;
    ASSERT_TRUE(tag.Init(TagLine({.refresh = 3600})));
    // The snapshot is taken before the exchange, which is the order a caller needs in order to
    // undo a failed send.
    MbpollCommand::SendState saved = tag.SaveSendState();
    tag.sendResult = false;
    std::vector<unsigned char> reply = Reply(3, {0x00, 0x05});
    // The send fails, yet the tag already counts 5 as sent; without the restore, the same value
    // would be held back as unchanged.
    EXPECT_FALSE(tag.ExtractData(reply.data(), 9, 0));
    EXPECT_TRUE(tag.m_bSentOnce);
    EXPECT_EQ(tag.m_dLastValue, 5);
    tag.RestoreSendState(saved);
    tag.sendResult = true;
    tag.records.clear();
    EXPECT_TRUE(tag.ExtractData(reply.data(), 9, 0));
    EXPECT_EQ(tag.records.size(), 1u) << "the value is sent again after the undo";
}

TEST(MbpollCommandExtract, TwoTagsOverOneRegisterEachGetTheirValue)
{
    RecordingTag plain, swapped;
    ASSERT_TRUE(plain.Init(TagLine({.tid = 1})));
    ASSERT_TRUE(swapped.Init(TagLine({.tid = 2, .byteSwap = 1})));
    std::vector<unsigned char> reply = Reply(3, {0x12, 0x34});
    // The swapped tag reads first. The plain tag still seeing 0x1234 (4660) shows that the swap
    // worked on a copy, while the swapped tag reports 0x3412 (13330).
    ASSERT_TRUE(swapped.ExtractData(reply.data(), 9, 0));
    ASSERT_TRUE(plain.ExtractData(reply.data(), 9, 0));
    EXPECT_EQ(Member(plain.records.at(0), "val"), "4660");
    EXPECT_EQ(Member(swapped.records.at(0), "val"), "13330");
}

TEST(MbpollCommandSort, KeysDoNotOverflowForHighSlaveIds)
{
    // The pairs ascend by slave, then register, crossing from slave 127 at 65535 to slave 128 at 0
    // and ending at 255/65535. The key must keep this order over the full range of both fields.
    std::vector<std::pair<int, int>> slaveAndReg = {{1, 0}, {127, 65535}, {128, 0}, {200, 10}, {255, 65535}};
    uint64_t previous = 0;
    for (const auto& [slave, reg] : slaveAndReg) {
        MbpollCommand tag;
        ASSERT_TRUE(tag.Init(TagLine({.slave = slave, .reg = reg})));
        EXPECT_GT(tag.SortKey(), previous) << slave;
        previous = tag.SortKey();
    }
}
