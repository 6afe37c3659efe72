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
//   - EndOnQuiet(), once the line has been quiet (QuietInUs), ends a
//     request that has no length rule and takes a whole request the wait
//     above held back; what it leaves is incomplete, and the caller drops it
//     (Clear).
//   - The store never fills up: when it would, the bytes in front of the
//     first possible frame go.
//
// Quiet is the host's view of the line, not the wire's: bytes reach the
// program in pieces (a USB serial adapter hands them over at its latency
// timer, 16 ms by default; a UART FIFO at its threshold; a serial device
// server and a TCP master by segments, a TCP segment held by Nagle until the
// delayed ack, 40 ms on Linux), and those gaps stack (a USB adapter behind a
// device server: 16 + 40 ms). So the line counts as quiet only after its
// silent interval (3.5 characters; 1.75 ms above 19200 baud) and never
// before kQuietFloorUs. A longer quiet time costs little, since a request
// behind garbage is found without it: only bytes that could still be the
// start of a long write request (or a request without a length rule) wait
// for it.
//
// No I/O, no clock reading, no log: the caller tells when each piece was
// read (any monotonic microseconds), asks when the line will be quiet, and
// reports what was dropped.
class RtuRequestCutter {
public:
    // Bytes held at most; the longest request (9 + 255 bytes) fits.
    static constexpr int kCapacity = 300;
    static constexpr int kLongestRequest = 9 + 255;
    // The shortest quiet time that ends what is held: twice the 50 ms gap
    // inside a request that must be survived (the stacked delays above), so
    // that scheduling on a loaded host does not turn such a gap into an
    // end; well under the masters' response time-outs (libmodbus 0.5 s,
    // mbpoll 1 s, pymodbus 3 s), so a request that waits for it is still
    // answered in time; a fifth of libmodbus's own wait between the bytes
    // of a frame (0.5 s).
    static constexpr long kQuietFloorUs = 100000;

    RtuRequestCutter() = default;

    // The line's silent interval (SilentIntervalUs of its port); the quiet
    // time is the longer of it and kQuietFloorUs.
    void SetSilentIntervalUs(long silentUs) { m_lQuietUs = silentUs > kQuietFloorUs ? silentUs : kQuietFloorUs; }
    long QuietIntervalUs() const { return m_lQuietUs; }

    // Free room; Next() keeps it above 0 once it has returned false.
    int Room() const { return kCapacity - m_nHeld; }
    // Appends up to Room() bytes read at nowUs; returns how many were taken.
    int Append(const unsigned char* bytes, int count, long long nowUs);
    // Microseconds from nowUs until the line has been quiet for the quiet
    // time since the last bytes appended; 0 once it has (then EndOnQuiet).
    long long QuietInUs(long long nowUs) const;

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
    long m_lQuietUs = kQuietFloorUs;
    long long m_llLastBytesUs = 0;
};
