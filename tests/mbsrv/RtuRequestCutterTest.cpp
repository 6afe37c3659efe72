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

Bytes BadCrc(Bytes b)
{
    b.back() ^= 0x5A;
    return b;
}

struct Outcome {
    std::vector<Bytes> frames;  // in order, Next() then EndOnQuiet()
    int skipped = 0;
    int leftAtQuiet = 0;        // what the caller drops
};

// Feeds the segments (each one whole, Next() after each), then the line goes
// quiet when asked.
Outcome Cut(const std::vector<Bytes>& segments, bool quietAtEnd)
{
    RtuRequestCutter c;
    Outcome o;
    unsigned char frame[RtuRequestCutter::kCapacity];
    int len = 0, skip = 0;
    for (const Bytes& s : segments) {
        size_t at = 0;
        while (at < s.size()) {
            at += static_cast<size_t>(c.Append(s.data() + at, static_cast<int>(s.size() - at)));
            while (c.Next(frame, len, skip)) {
                o.skipped += skip;
                o.frames.emplace_back(frame, frame + len);
            }
            o.skipped += skip;
            EXPECT_GT(c.Room(), 0);
        }
    }
    if (quietAtEnd) {
        while (c.EndOnQuiet(frame, len, skip)) {
            o.skipped += skip;
            o.frames.emplace_back(frame, frame + len);
        }
        o.leftAtQuiet = c.Held();
    }
    return o;
}

TEST(RtuRequestCutter, WhatALineCanPutInFrontOfARequest)
{
    Bytes garbage7(300, 0x07);  // no length rule anywhere
    Bytes longClaim = {0x01, 0x10, 0x00, 0x00, 0x00, 0x10, 0xFF};  // asks for 264 bytes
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
        {"a noise byte before unit 16: held back until the line is quiet", {Concat({{0x01}, kRead16})}, true,
         {kRead16}, 1, 0},
        {"a request without a length rule ends on the quiet line", {WithCRC({0x01, 0x07})}, true,
         {WithCRC({0x01, 0x07})}, 0, 0},
        {"half a request is left to drop", {Bytes(kRead1.begin(), kRead1.begin() + 5)}, true, {}, 0, 5},
        {"a bad CRC alone is left to drop", {BadCrc(kRead1)}, true, {}, 0, 8},
        {"a full store of garbage, then requests", {garbage7, Concat({kRead1, kRead6})}, false, {kRead1, kRead6}, 300, 0},
        {"a long claim delays the requests behind it but loses none", {longClaim, Concat(many)}, false, many,
         static_cast<int>(longClaim.size()), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o = Cut(c.segments, c.quiet);
        EXPECT_EQ(o.frames, c.frames);
        EXPECT_EQ(o.skipped, c.skipped);
        EXPECT_EQ(o.leftAtQuiet, c.left);
    }
}

TEST(RtuRequestCutter, HeadLengthTellsWhatTheFirstBytesClaim)
{
    RtuRequestCutter c;
    EXPECT_EQ(c.HeadLength(), 0);
    c.Append(kRead1.data(), 2);
    EXPECT_EQ(c.HeadLength(), 8);
    c.Clear();
    const Bytes fc7{0x01, 0x07};
    c.Append(fc7.data(), 2);
    EXPECT_EQ(c.HeadLength(), -1);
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
