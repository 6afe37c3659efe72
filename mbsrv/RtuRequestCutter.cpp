#include "RtuRequestCutter.h"

#include "ModbusFrame.h"

#include <cstring>

// The smallest frame: unit id, function code, CRC.
static constexpr int kShortestFrame = 4;

int RtuRequestCutter::Append(const unsigned char* bytes, int count, long long nowUs)
{
    if (count > Room())
        count = Room();
    if (count <= 0)
        return 0;
    memcpy(m_szBuf + m_nHeld, bytes, static_cast<size_t>(count));
    m_nHeld += count;
    m_llLastBytesUs = nowUs;
    return count;
}

long long RtuRequestCutter::QuietInUs(long long nowUs) const
{
    const long long left = m_llLastBytesUs + m_lQuietUs - nowUs;
    return left > 0 ? left : 0;
}

int RtuRequestCutter::HeadLength() const
{
    return ModbusRTURequestLength(m_szBuf, m_nHeld);
}

bool RtuRequestCutter::GoodFrameAt(int offset, int length) const
{
    if (length < kShortestFrame || offset + length > m_nHeld)
        return false;
    const unsigned char* f = m_szBuf + offset;
    const uint16_t crc = ModbusCRC16(f, length - 2);
    return f[length - 2] == (crc & 0xFF) && f[length - 1] == (crc >> 8);
}

void RtuRequestCutter::Drop(int count)
{
    if (count >= m_nHeld) {
        m_nHeld = 0;
        return;
    }
    m_nHeld -= count;
    memmove(m_szBuf, m_szBuf + count, static_cast<size_t>(m_nHeld));
}

void RtuRequestCutter::Take(int offset, int length, unsigned char* frame, int& frameLength, int& skipped)
{
    memcpy(frame, m_szBuf + offset, static_cast<size_t>(length));
    frameLength = length;
    skipped = offset;
    Drop(offset + length);
}

bool RtuRequestCutter::Next(unsigned char* frame, int& length, int& skipped)
{
    skipped = 0;
    int first = m_nHeld;  // first offset where a frame may still be coming in
    for (int i = 0; i < m_nHeld; ++i) {
        const int need = ModbusRTURequestLength(m_szBuf + i, m_nHeld - i);
        if (need < 0)
            continue;  // no length rule: only a quiet line can end it
        if (need == 0 || need > m_nHeld - i) {
            first = i;
            break;
        }
        if (GoodFrameAt(i, need)) {
            Take(i, need, frame, length, skipped);
            return true;
        }
        // Whole by its rule with a bad CRC: no request starts here.
    }
    if (m_nHeld == kCapacity) {
        // Nothing in front of the first possible frame can start a request
        // before the line goes quiet; that frame fits once they are gone (the
        // last byte always counts as possible, so something is dropped).
        skipped = first > 0 ? first : m_nHeld - (kLongestRequest - 1);
        Drop(skipped);
    }
    return false;
}

bool RtuRequestCutter::EndOnQuiet(unsigned char* frame, int& length, int& skipped)
{
    skipped = 0;
    for (int i = 0; i < m_nHeld; ++i) {
        int need = ModbusRTURequestLength(m_szBuf + i, m_nHeld - i);
        if (need < 0)
            need = m_nHeld - i;  // no length rule: the frame ends with the bytes
        if (need > 0 && GoodFrameAt(i, need)) {
            Take(i, need, frame, length, skipped);
            return true;
        }
    }
    return false;
}
