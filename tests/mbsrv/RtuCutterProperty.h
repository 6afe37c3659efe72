#pragma once

// The RTU request cutter's property, shared by a seeded test and the libFuzzer
// target: a stream of valid requests, with noise between them only after the
// line went quiet (and a quiet line after it), cut into pieces anywhere and
// fed piece by piece with any gaps below the quiet time, gives back exactly
// those requests, in order, nothing skipped and nothing left held.
//
// The input bytes describe the line and the stream: the line's silent
// interval (a baud rate from 300 to 115200, or RTU over TCP); then steps,
// each a request (unit id, function code 1-6, 15 or 16, body; 15 and 16 with
// a quantity and up to 246 data bytes), a quiet line, or noise between two
// quiet lines; the pieces' sizes and the gaps between them (none, up to 5 ms,
// up to 50 ms, or just under the quiet time) come from the same bytes. The
// clock is the test's: the cutter is told when each piece was read and is
// asked when the line is quiet, as the server asks it. Noise is left out of
// the property: what it yields is noise, and only the quiet lines around it
// bound it.

#include "ModbusFrame.h"
#include "ModbusRtuBytes.h"
#include "RtuRequestCutter.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace rtuprop {

using Bytes = std::vector<unsigned char>;

class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Empty() const { return at_ >= size_; }
    unsigned char Byte() { return at_ < size_ ? data_[at_++] : 0; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

inline std::string Hex(const Bytes& b)
{
    std::ostringstream s;
    s << std::hex;
    for (unsigned char c : b)
        s << (c < 16 ? " 0" : " ") << static_cast<int>(c);
    return s.str();
}

inline Bytes MakeRequest(Input& in)
{
    static const unsigned char kCodes[] = {1, 2, 3, 4, 5, 6, 15, 16};
    Bytes f;
    f.push_back(in.Byte());  // unit
    f.push_back(kCodes[in.Byte() % 8]);
    f.push_back(in.Byte());  // address
    f.push_back(in.Byte());
    if (f[1] == 15 || f[1] == 16) {
        // A quantity and the byte count it asks for, then the data.
        const int high = in.Byte();
        const int low = in.Byte();
        const int quantity = f[1] == 16 ? 1 + low % 123 : 1 + ((high << 8) | low) % 1968;
        const int n = f[1] == 16 ? 2 * quantity : (quantity + 7) / 8;
        f.push_back(static_cast<unsigned char>(quantity >> 8));
        f.push_back(static_cast<unsigned char>(quantity & 0xFF));
        f.push_back(static_cast<unsigned char>(n));
        for (int i = 0; i < n; ++i)
            f.push_back(in.Byte());
    } else {
        f.push_back(in.Byte());  // count or value
        f.push_back(in.Byte());
    }
    return qelotest::WithCRC(f);
}

// The line as the server sees it: the cutter, the test's clock, and what
// came out.
struct Line {
    RtuRequestCutter cutter;
    long long now = 0;
    std::vector<Bytes> out;
    int skipped = 0;
    int quietLines = 0;  // times the line went quiet with bytes held
    int fromQuiet = 0;   // requests that only a quiet line gave
    int dropped = 0;     // bytes given up on quiet lines

    // One read at now: at most the room left at a time, then every whole
    // request.
    void Read(const unsigned char* bytes, size_t count)
    {
        unsigned char frame[RtuRequestCutter::kCapacity];
        size_t at = 0;
        while (at < count) {
            at += static_cast<size_t>(cutter.Append(bytes + at, static_cast<int>(count - at), now));
            int len = 0, skip = 0;
            while (cutter.Next(frame, len, skip)) {
                skipped += skip;
                out.emplace_back(frame, frame + len);
            }
            skipped += skip;
        }
    }
    // The line went quiet: what the server does then.
    void Quiet()
    {
        unsigned char frame[RtuRequestCutter::kCapacity];
        int len = 0, skip = 0;
        ++quietLines;
        while (cutter.EndOnQuiet(frame, len, skip)) {
            skipped += skip;
            out.emplace_back(frame, frame + len);
            ++fromQuiet;
        }
        dropped += cutter.Held();
        cutter.Clear();
    }
    // Time passes until the next read: the server finds the line quiet
    // when the cutter says it is, before that read.
    void Wait(long long gapUs)
    {
        const long long readAt = now + gapUs;
        if (cutter.Held() > 0 && cutter.QuietInUs(readAt) == 0) {
            now += cutter.QuietInUs(now);
            Quiet();
        }
        now = readAt;
    }
};

// A gap inside a stretch of the line: below the quiet time.
inline long long GapWithin(Input& in, long quietUs)
{
    switch (in.Byte() % 4) {
    case 0:
        return 0;
    case 1:
        return in.Byte() * 20LL;  // up to 5 ms: a UART FIFO, a 3.5-character gap
    case 2:
        return in.Byte() * 196LL;  // up to 50 ms: USB latency timer, delayed acks
    default:
        return quietUs - 1 - in.Byte();  // just under the quiet time
    }
}

// Feeds one stretch of the line between two quiet moments in pieces, with
// gaps below the quiet time, the way the server reads.
inline void Feed(Line& line, const Bytes& stretch, Input& in)
{
    size_t at = 0;
    while (at < stretch.size()) {
        if (at > 0)
            line.Wait(GapWithin(in, line.cutter.QuietIntervalUs()));
        size_t piece = 1 + in.Byte() % 64;
        if (piece > stretch.size() - at)
            piece = stretch.size() - at;
        line.Read(stretch.data() + at, piece);
        at += piece;
    }
}

// The quiet time and more: the line goes quiet if anything is held.
inline void QuietGap(Line& line, Input& in)
{
    line.Wait(line.cutter.QuietIntervalUs() + in.Byte() * 1000LL);
    if (line.cutter.Held() > 0)
        line.Quiet();  // not reached: Wait found the line quiet
}

// Empty when the property holds, else what broke it.
inline std::string Check(const uint8_t* data, size_t size)
{
    Input in(data, size);
    static const long kBauds[] = {300, 1200, 9600, 19200, 115200, 0};
    const long baud = kBauds[in.Byte() % 6];
    Line line;
    line.cutter.SetSilentIntervalUs(baud > 0 ? ModbusRTUSilentIntervalUs(baud, 11) : MODBUS_RTU_OVER_TCP_SILENT_US);
    std::vector<Bytes> sent;
    Bytes stretch;  // requests since the last quiet moment
    auto endStretch = [&]() -> std::string {
        Feed(line, stretch, in);
        std::string broke;
        if (line.out != sent || line.skipped != 0 || line.cutter.Held() != 0 || line.quietLines != 0) {
            std::ostringstream s;
            s << "baud " << baud << ": sent " << sent.size() << " request(s), got " << line.out.size()
              << ", skipped " << line.skipped << ", held " << line.cutter.Held() << ", quiet "
              << line.quietLines << " time(s) inside the stretch; stream" << Hex(stretch);
            broke = s.str();
        }
        QuietGap(line, in);
        if (broke.empty() && (line.out != sent || line.skipped != 0))
            broke = "the quiet line gave more: stream" + Hex(stretch);
        stretch.clear();
        sent.clear();
        line.out.clear();
        line.skipped = 0;
        line.quietLines = 0;
        return broke;
    };
    while (!in.Empty()) {
        const unsigned char step = in.Byte() % 8;
        if (step < 6) {
            sent.push_back(MakeRequest(in));
            stretch.insert(stretch.end(), sent.back().begin(), sent.back().end());
            continue;
        }
        std::string broke = endStretch();
        if (!broke.empty())
            return broke;
        if (step == 7) {
            // Noise, then the line goes quiet again: whatever it gives is not judged.
            Bytes noise(1 + in.Byte() % 24);
            for (unsigned char& b : noise)
                b = in.Byte();
            Feed(line, noise, in);
            QuietGap(line, in);
            line.out.clear();
            line.skipped = 0;
            line.quietLines = 0;
        }
    }
    return endStretch();
}

}  // namespace rtuprop
