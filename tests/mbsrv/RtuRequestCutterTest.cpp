// The RTU request cutter on its own: what a line can put in front of a
// request, and the property (also a libFuzzer target) over seeded streams.
#include "ModbusRtuBytes.h"
#include "RtuCutterProperty.h"
#include "RtuRequestCutter.h"

#include <gtest/gtest.h>

#include <random>

using qelotest::Concat;
using qelotest::WithCRC;
using Bytes = std::vector<unsigned char>;

namespace {

const Bytes kRead1 = WithCRC({0x01, 0x03, 0x03, 0xE8, 0x00, 0x03});
const Bytes kRead6 = WithCRC({0x06, 0x04, 0x00, 0x0A, 0x00, 0x02});
// Unit 16: behind a byte, its unit id reads as function code 16, whose
// length rule then asks for more bytes than the request has.
const Bytes kRead16 = WithCRC({0x10, 0x03, 0x00, 0x00, 0x00, 0x03});
// Another station's reply on a shared bus.
const Bytes kOtherReply{0x02, 0x03, 0x04, 0x00, 0x01, 0x00, 0x02, 0x19, 0x32};
// The head of a write of 123 registers: a request of 255 bytes.
const Bytes kLongClaim{0x01, 0x10, 0x00, 0x00, 0x00, 0x7B, 0xF6};

Bytes BadCrc(Bytes b)
{
    b.back() ^= 0x5A;
    return b;
}

// One read of the line: its bytes, gapUs after the read before it.
struct Piece {
    Bytes bytes;
    long gapUs = 0;
};

constexpr long kSilent9600 = 4011;  // 3.5 characters of 11 bits

// The pieces read as the server reads them, on a clock of their gaps
// (rtuprop::Line), at 9600 baud; then the line goes quiet when asked. The
// line's out: in order, by Next() and by EndOnQuiet().
rtuprop::Line Cut(const std::vector<Piece>& pieces, bool quietAtEnd)
{
    rtuprop::Line line;
    line.cutter.SetSilentIntervalUs(kSilent9600);
    line.now = 1000000;
    for (const Piece& p : pieces) {
        line.Wait(p.gapUs);
        line.Read(p.bytes.data(), p.bytes.size());
        EXPECT_GT(line.cutter.Room(), 0);
    }
    if (quietAtEnd)
        line.Wait(line.cutter.QuietIntervalUs());
    return line;
}

rtuprop::Line Cut(const std::vector<Bytes>& segments, bool quietAtEnd)
{
    std::vector<Piece> pieces;
    for (const Bytes& s : segments)
        pieces.push_back({s, 0});
    return Cut(pieces, quietAtEnd);
}

TEST(RtuRequestCutter, WhatALineCanPutInFrontOfARequest)
{
    Bytes garbage7(300, 0x07);  // no length rule anywhere
    std::vector<Bytes> many;
    for (int i = 0; i < 40; ++i)
        many.push_back(i % 2 ? kRead6 : kRead1);
    struct Case {
        const char* what;
        std::vector<Bytes> segments;
        bool quiet;
        std::vector<Bytes> frames;
        int skipped;
        int left;
    } cases[] = {
        {"requests back to back, one segment", {Concat({kRead1, kRead6, kRead1})}, false, {kRead1, kRead6, kRead1}, 0, 0},
        {"a noise byte in the same segment", {Concat({{0x00}, kRead1})}, false, {kRead1}, 1, 0},
        {"a noise byte, the request later", {{0x00}, kRead6}, false, {kRead6}, 1, 0},
        {"another station's reply", {Concat({kOtherReply, kRead1})}, false, {kRead1}, 9, 0},
        {"a bad CRC, then the next request", {Concat({BadCrc(kRead1), kRead6})}, false, {kRead6}, 8, 0},
        // Behind the byte, unit 16 reads as function code 16 with a byte
        // count that is not its quantity's: no request starts there.
        {"a noise byte before unit 16", {Concat({{0x01}, kRead16})}, false, {kRead16}, 1, 0},
        {"a request without a length rule ends on the quiet line", {WithCRC({0x01, 0x07})}, true,
         {WithCRC({0x01, 0x07})}, 0, 0},
        {"half a request is left to drop", {Bytes(kRead1.begin(), kRead1.begin() + 5)}, true, {}, 0, 5},
        {"a bad CRC alone is left to drop", {BadCrc(kRead1)}, true, {}, 0, 8},
        {"a full store of garbage, then requests", {garbage7, Concat({kRead1, kRead6})}, false, {kRead1, kRead6}, 300, 0},
        {"a long claim delays the requests behind it but loses none", {kLongClaim, Concat(many)}, false, many,
         static_cast<int>(kLongClaim.size()), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const rtuprop::Line o = Cut(c.segments, c.quiet);
        EXPECT_EQ(o.out, c.frames);
        EXPECT_EQ(o.skipped, c.skipped);
        EXPECT_EQ(o.dropped, c.left);
    }
}

// The quiet time: the line's silent interval, never under the floor, which
// outlasts the 50 ms gaps a request may arrive with.
TEST(RtuRequestCutter, QuietTimeIsTheSilentIntervalWithAFloor)
{
    static_assert(RtuRequestCutter::kQuietFloorUs >= 2 * 50000, "a 50 ms gap inside a request, with room");
    RtuRequestCutter c;
    EXPECT_EQ(c.QuietIntervalUs(), RtuRequestCutter::kQuietFloorUs);
    const struct {
        long silentUs;
        long quietUs;
    } lines[] = {
        {1750, RtuRequestCutter::kQuietFloorUs},    // above 19200 baud
        {kSilent9600, RtuRequestCutter::kQuietFloorUs},
        {50000, RtuRequestCutter::kQuietFloorUs},   // RTU over TCP
        {128334, 128334},                           // 300 baud: 3.5 characters are longer
    };
    for (const auto& l : lines) {
        c.SetSilentIntervalUs(l.silentUs);
        EXPECT_EQ(c.QuietIntervalUs(), l.quietUs) << l.silentUs;
    }
    c.SetSilentIntervalUs(kSilent9600);
    c.Append(kRead1.data(), 4, 5000000);
    EXPECT_EQ(c.QuietInUs(5000000), RtuRequestCutter::kQuietFloorUs);
    EXPECT_EQ(c.QuietInUs(5000000 + 60000), RtuRequestCutter::kQuietFloorUs - 60000);
    c.Append(kRead1.data() + 4, 2, 5000000 + 60000);  // more bytes: the wait starts again
    EXPECT_EQ(c.QuietInUs(5000000 + 60000), RtuRequestCutter::kQuietFloorUs);
    EXPECT_EQ(c.QuietInUs(5000000 + 60000 + RtuRequestCutter::kQuietFloorUs), 0);
    EXPECT_EQ(c.QuietInUs(5000000 + 10 * RtuRequestCutter::kQuietFloorUs), 0);
}

// Requests that reach the program in pieces, and what a line puts in front
// of a request within the quiet time, at 9600 baud (3.5 characters: 4 ms).
// frames: the requests that come out; fromQuiet: how many of them waited
// for the quiet line; dropped: bytes given up on quiet lines.
TEST(RtuRequestCutter, PiecesAndStrayBytesWithinTheQuietTime)
{
    const long floor = RtuRequestCutter::kQuietFloorUs;
    auto head = [](const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); };
    auto tail = [](const Bytes& b, size_t n) { return Bytes(b.begin() + static_cast<long>(n), b.end()); };
    // A whole write of two registers (13 bytes) whose master gave up after 8.
    const Bytes write2 = WithCRC({0x01, 0x10, 0x00, 0x00, 0x00, 0x02, 0x04, 0x00, 0x01, 0x00, 0x02});
    struct Case {
        const char* what;
        std::vector<Piece> pieces;
        std::vector<Bytes> frames;
        int skipped;
        int fromQuiet;
        int dropped;
    } cases[] = {
        {"4 + 4 bytes, 5 ms apart", {{head(kRead1, 4)}, {tail(kRead1, 4), 5000}}, {kRead1}, 0, 0, 0},
        {"2 + 6 bytes, 30 ms apart", {{head(kRead1, 2)}, {tail(kRead1, 2), 30000}}, {kRead1}, 0, 0, 0},
        {"a byte at a time, 50 ms apart",
         {{head(kRead6, 1)}, {{kRead6[1]}, 50000}, {{kRead6[2]}, 50000}, {{kRead6[3]}, 50000},
          {{kRead6[4]}, 50000}, {{kRead6[5]}, 50000}, {{kRead6[6]}, 50000}, {{kRead6[7]}, 50000}},
         {kRead6}, 0, 0, 0},
        {"4 + 4 bytes, just under the floor apart", {{head(kRead1, 4)}, {tail(kRead1, 4), floor - 1}}, {kRead1},
         0, 0, 0},
        {"4 + 4 bytes, the floor apart: both halves dropped", {{head(kRead1, 4)}, {tail(kRead1, 4), floor}}, {},
         0, 0, 8},
        {"a noise byte, a request 10 ms later", {{{0x00}}, {kRead1, 10000}}, {kRead1}, 1, 0, 0},
        {"a noise byte, a request to unit 16 10 ms later", {{{0x00}}, {kRead16, 10000}}, {kRead16}, 1, 0, 0},
        {"a noise byte, a request a floor later", {{{0x00}}, {kRead1, floor}}, {kRead1}, 0, 0, 1},
        {"another station's reply, a request 5 ms later", {{kOtherReply}, {kRead6, 5000}}, {kRead6}, 9, 0, 0},
        {"half a request, all of it 30 ms later", {{head(kRead1, 4)}, {kRead1, 30000}}, {kRead1}, 4, 0, 0},
        {"half a request, all of it in pieces later",
         {{head(kRead6, 5)}, {head(kRead6, 3), 30000}, {tail(kRead6, 3), 20000}}, {kRead6}, 5, 0, 0},
        {"8 bytes of a write, then a read 30 ms later", {{head(write2, 8)}, {kRead6, 30000}}, {kRead6}, 8, 0, 0},
        {"a write in pieces, then a read", {{head(write2, 3)}, {tail(write2, 3), 40000}, {kRead1, 40000}},
         {write2, kRead1}, 0, 0, 0},
        // Noise that reads as the start of a long write holds the request
        // behind it until the line is quiet: late by the quiet time, not lost.
        {"noise that claims a long write, a request 10 ms later", {{kLongClaim}, {kRead1, 10000}}, {kRead1},
         static_cast<int>(kLongClaim.size()), 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const rtuprop::Line o = Cut(c.pieces, true);
        EXPECT_EQ(o.out, c.frames);
        EXPECT_EQ(o.skipped, c.skipped);
        EXPECT_EQ(o.fromQuiet, c.fromQuiet);
        EXPECT_EQ(o.dropped, c.dropped);
    }
}

TEST(RtuRequestCutter, HeadLengthTellsWhatTheFirstBytesClaim)
{
    RtuRequestCutter c;
    EXPECT_EQ(c.HeadLength(), 0);
    c.Append(kRead1.data(), 2, 0);
    EXPECT_EQ(c.HeadLength(), 8);
    c.Clear();
    const Bytes fc7{0x01, 0x07};
    c.Append(fc7.data(), 2, 0);
    EXPECT_EQ(c.HeadLength(), -1);
    // Multiple writes: their byte count, when it is the quantity's.
    const struct {
        Bytes head;
        int length;
    } writes[] = {
        {{0x01, 0x10, 0x00, 0x00, 0x00, 0x02}, 0},        // no byte count yet
        {{0x01, 0x10, 0x00, 0x00, 0x00, 0x02, 0x04}, 13},  // 2 registers, 4 bytes
        {{0x01, 0x10, 0x00, 0x00, 0x00, 0x7B, 0xF6}, 255}, // 123 registers
        {{0x01, 0x10, 0x00, 0x00, 0x00, 0x02, 0x05}, -1},
        {{0x01, 0x10, 0x00, 0x00, 0x01, 0x02, 0x04}, -1},  // 258 registers
        {{0x01, 0x0F, 0x00, 0x00, 0x00, 0x0A, 0x02}, 11},  // 10 coils, 2 bytes
        {{0x01, 0x0F, 0x00, 0x00, 0x00, 0x08, 0x01}, 10},
        {{0x01, 0x0F, 0x00, 0x00, 0x00, 0x09, 0x01}, -1},
        {{0x01, 0x0F, 0x00, 0x00, 0x07, 0xB0, 0xF6}, 255}, // 1968 coils
    };
    for (const auto& w : writes) {
        c.Clear();
        c.Append(w.head.data(), static_cast<int>(w.head.size()), 0);
        EXPECT_EQ(c.HeadLength(), w.length) << rtuprop::Hex(w.head);
    }
}

// The property over seeded random streams: the libFuzzer target checks the
// same function (RtuRequestCutterFuzz.cpp).
TEST(RtuRequestCutter, SplitStreamsGiveBackTheirRequests)
{
    std::mt19937 rng(20240607);
    for (int run = 0; run < 10000; ++run) {
        std::vector<uint8_t> input(rng() % 3000);
        for (uint8_t& b : input)
            b = static_cast<uint8_t>(rng());
        std::string broke = rtuprop::Check(input.data(), input.size());
        ASSERT_TRUE(broke.empty()) << "run " << run << ": " << broke;
    }
}

}  // namespace
