#pragma once

// Cuts Modbus RTU requests out of a byte stream (a serial line, RTU over
// TCP). RTU has no header to resynchronise on: a frame is known by its
// length rule and its CRC, and a line that goes quiet ends whatever is held.
//
//   - Bytes are appended as they are read; Next() hands out each whole
//     request with a good CRC, in order. A byte that starts no such request
//     (noise, a request with a bad CRC, another station's reply on a shared
//     bus) is skipped, so the request behind it is still found.
//   - While a frame may still be coming in at the first byte that could
//     start one, nothing behind it is looked at: a long request's data is
//     never mistaken for a request of its own.
//   - EndOnQuiet(), once the line has been quiet for its silent interval,
//     ends a request that has no length rule and takes a whole request the
//     wait above held back; what it leaves is incomplete, and the caller
//     drops it (Clear).
//   - The store never fills up: when it would, the bytes in front of the
//     first possible frame go.
//
// No I/O, no clock, no log: the caller decides when the line is quiet and
// reports what was dropped.
class RtuRequestCutter {
public:
    // Bytes held at most; the longest request (9 + 255 bytes) fits.
    static constexpr int kCapacity = 300;
    static constexpr int kLongestRequest = 9 + 255;

    RtuRequestCutter() = default;

    // Free room; Next() keeps it above 0 once it has returned false.
    int Room() const { return kCapacity - m_nHeld; }
    // Appends up to Room() bytes; returns how many were taken.
    int Append(const unsigned char* bytes, int count);

    // The next whole request with a good CRC, in RTU form (CRC included)
    // into frame (kCapacity bytes), removed from the store with the bytes in
    // front of it. skipped: bytes dropped by this call (in front of the
    // request, or to make room when none was found).
    bool Next(unsigned char* frame, int& length, int& skipped);
    // The line went quiet: the first request among the bytes held, now that
    // no more of them are coming (one without a length rule ends where they
    // end). Call until false; then whatever is left is incomplete.
    bool EndOnQuiet(unsigned char* frame, int& length, int& skipped);

    // Wire length by the length rule of the first bytes held: > 0 known,
    // 0 more bytes needed to tell, -1 no rule (ModbusRTURequestLength).
    int HeadLength() const;
    int Held() const { return m_nHeld; }
    const unsigned char* Data() const { return m_szBuf; }
    void Clear() { m_nHeld = 0; }

private:
    // Whether length bytes at offset carry a good CRC.
    bool GoodFrameAt(int offset, int length) const;
    // Copies the frame at offset out and drops it with what is in front.
    void Take(int offset, int length, unsigned char* frame, int& frameLength, int& skipped);
    void Drop(int count);

    unsigned char m_szBuf[kCapacity] = {};
    int m_nHeld = 0;
};
