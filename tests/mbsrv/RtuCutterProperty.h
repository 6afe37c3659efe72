#pragma once

// The RTU request cutter's property, shared by a seeded test and the libFuzzer
// target: a stream of valid requests, with noise between them only after the
// line went quiet (and a quiet line after it), cut into pieces anywhere and
// fed piece by piece, gives back exactly those requests, in order, nothing
// skipped and nothing left held.
//
// The input bytes describe the stream: each step is a request (unit id,
// function code 1-6, 15 or 16, body; 15 and 16 with up to 255 data bytes), a
// quiet line, or noise between two quiet lines; the pieces' sizes come from
// the same bytes. Noise is left out of the property: what it yields is noise,
// and only the quiet lines around it bound it.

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
    Bytes f{in.Byte(), kCodes[in.Byte() % 8]};
    for (int i = 0; i < 4; ++i)  // address, count or value
        f.push_back(in.Byte());
    if (f[1] == 15 || f[1] == 16) {
        const unsigned char n = in.Byte();
        f.push_back(n);
        for (int i = 0; i < n; ++i)
            f.push_back(in.Byte());
    }
    return qelotest::WithCRC(f);
}

// Feeds one stretch of the line between two quiet moments in pieces, the
// way the server reads: at most the room left, then every whole request.
inline void Feed(RtuRequestCutter& cutter, const Bytes& stretch, Input& in, std::vector<Bytes>& out,
                 int& skipped)
{
    unsigned char frame[RtuRequestCutter::kCapacity];
    size_t at = 0;
    while (at < stretch.size()) {
        size_t piece = 1 + in.Byte() % 64;
        if (piece > stretch.size() - at)
            piece = stretch.size() - at;
        while (piece > 0) {
            const int n = cutter.Append(stretch.data() + at, static_cast<int>(piece));
            at += static_cast<size_t>(n);
            piece -= static_cast<size_t>(n);
            int len = 0, skip = 0;
            while (cutter.Next(frame, len, skip)) {
                skipped += skip;
                out.emplace_back(frame, frame + len);
            }
            skipped += skip;
        }
    }
}

// The line went quiet: what the server does then.
inline void Quiet(RtuRequestCutter& cutter, std::vector<Bytes>& out, int& skipped)
{
    unsigned char frame[RtuRequestCutter::kCapacity];
    int len = 0, skip = 0;
    while (cutter.EndOnQuiet(frame, len, skip)) {
        skipped += skip;
        out.emplace_back(frame, frame + len);
    }
    cutter.Clear();
}

// Empty when the property holds, else what broke it.
inline std::string Check(const uint8_t* data, size_t size)
{
    Input in(data, size);
    RtuRequestCutter cutter;
    std::vector<Bytes> sent;
    Bytes stretch;  // requests since the last quiet moment
    std::vector<Bytes> out;
    int skipped = 0;
    auto endStretch = [&]() -> std::string {
        Feed(cutter, stretch, in, out, skipped);
        std::string broke;
        if (out != sent || skipped != 0 || cutter.Held() != 0) {
            std::ostringstream s;
            s << "sent " << sent.size() << " request(s), got " << out.size() << ", skipped " << skipped
              << ", held " << cutter.Held() << "; stream" << Hex(stretch);
            broke = s.str();
        }
        Quiet(cutter, out, skipped);
        if (broke.empty() && (out != sent || skipped != 0))
            broke = "the quiet line gave more: stream" + Hex(stretch);
        stretch.clear();
        sent.clear();
        out.clear();
        skipped = 0;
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
            std::vector<Bytes> ignored;
            int ignoredSkips = 0;
            Feed(cutter, noise, in, ignored, ignoredSkips);
            Quiet(cutter, ignored, ignoredSkips);
        }
    }
    return endStretch();
}

}  // namespace rtuprop
