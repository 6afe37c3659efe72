/*
 * Implements the base transport's request-reply cycle. SendAndReceiveData sends through the
 * subclass's SendData and waits for the first byte. It then gathers reads until WireFrameLength
 * says the frame is complete, the line goes quiet, or the deadline passes. RTU transports override
 * IsRTUFraming, SilentIntervalUs, FlushInput and ReadRaw, which steer that loop; their reply is
 * converted to TCP form after a CRC check, while a TCP reply is checked against the request's unit
 * id and header. Each failure is written to m_sstrLog and flushed at once, so it makes one log
 * line.
 */
#include "Port.h"

#include "CLog.h"
#include "LogStream.h"
#include "SteadyClock.h"

#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <unistd.h>

namespace {

// 1 readable (or hung up: the read tells), 0 time-out, -1 error.
int WaitReadable(int fd, int ms)
{
    // A closed port (-1) is reported as an error rather than handed to poll, so callers fail
    // instead of waiting.
    if (fd < 0)
        return -1;
    struct pollfd p = {fd, POLLIN, 0};
    for (;;) {
        // A negative wait becomes 0, a single check without waiting, since poll would take a
        // negative time-out as waiting for ever.
        int r = poll(&p, 1, ms < 0 ? 0 : ms);
        // A signal is not a failure: the wait starts over.
        if (r < 0 && errno == EINTR)
            continue;
        return r < 0 ? -1 : (r == 0 ? 0 : 1);
    }
}

}  // namespace

Port::Port() : m_nSocketFd(-1), m_nMode(PORT_MODE_SERIAL) {}

Port::~Port()
{
    if (m_nSocketFd >= 0)
        close(m_nSocketFd);
    m_nSocketFd = -1;
}

void Port::FlushLog()
{
    // Quiet still clears the stream; otherwise the dropped text would lead the next line that is
    // logged.
    if (m_bQuiet) {
        m_sstrLog.str(std::string());
        m_sstrLog.clear();
        return;
    }
    FlushLogStream(m_sstrLog);
}

void Port::LogFrame(unsigned char* buf, int len, int direction)
{
    if (m_pLog != nullptr && !m_bQuiet)
        m_pLog->TxRxLog(buf, len, direction, 0);
}

int Port::WireFrameLength(const unsigned char* buf, int got) const
{
    return IsRTUFraming() ? ModbusRTUFrameLength(buf, got) : ModbusTCPFrameLength(buf, got);
}

bool Port::SlectBeforeReceive(int ms, bool* timedOut)
{
    if (timedOut)
        *timedOut = false;
    // poll rather than select: a descriptor above FD_SETSIZE must not
    // overrun an fd_set.
    int r = WaitReadable(m_nSocketFd, ms);
    if (r < 0) {
        m_sstrLog << "Port: select() call failed";
        FlushLog();
        return false;
    }
    if (r == 0) {
        if (timedOut)
            *timedOut = true;
        // Only a TCP client logs a time-out here; other modes return it silently, with the caller
        // told through timedOut.
        if (m_nMode == PORT_MODE_TCP_CLIENT) {
            m_sstrLog << "Port: TIMED-OUT!";
            FlushLog();
        }
        return false;
    }
    return true;
}

int Port::SendAndReceiveData(int seconds, unsigned char* buf, int len)
{
    LogFrame(buf, len, 1);
    const bool rtu = IsRTUFraming();
    // The request's unit id: the reply is overwritten into the same buffer.
    const unsigned char unitId = len > MODBUS_TCP_HEADER_SIZE ? buf[MODBUS_TCP_HEADER_SIZE] : 0;
    // Without transaction ids a late reply to an earlier request would be
    // taken for this one: drop whatever is waiting.
    if (rtu)
        FlushInput();
    // SendData returns len, the TCP-form length, only when the whole frame went out, even where
    // fewer RTU bytes were written.
    if (SendData(buf, len) != len) {
        m_sstrLog << "Port: send() call failed";
        FlushLog();
        return -1;
    }
    // The deadline counts from after the send and bounds the first wait and every later one, so
    // the whole reply must arrive within the seconds given.
    const long long deadline = SteadyMillisecs() + static_cast<long long>(seconds) * 1000;
    bool timedOut = false;
    if (!SlectBeforeReceive(seconds * 1000, &timedOut))
        return timedOut ? 0 : -1;
    SleepBeforeSelectAndReceive();

    // Gather until the frame is complete: a long reply on a slow line comes
    // in several pieces.
    int got = 0;
    int need = 0;
    for (;;) {
        int err = 0;
        // Reads only into the room left of the 300-byte read size; the buffer's extra room is for
        // the RTU-to-TCP shift.
        int n = ReadRaw(buf + got, MODBUS_REPLY_READ_SIZE - got, &err);
        if (n > 0) {
            got += n;
            // Recomputed after every read, because the length may only become known once enough
            // bytes are held. For example, TCP bytes 4-5 of 0x0007 give 13, and an RTU
            // read-registers reply with byte count 4 gives 9.
            need = WireFrameLength(buf, got);
            // A declared length beyond the read size could never be held, so the read fails at
            // once instead of waiting for the deadline.
            if (need > MODBUS_REPLY_READ_SIZE) {
                m_sstrLog << "Port: reply of " << need << " bytes does not fit the "
                          << MODBUS_REPLY_READ_SIZE << "-byte buffer";
                FlushLog();
                LogFrame(buf, got, 2);
                return -1;
            }
            if (need > 0 && got >= need) {
                got = need;  // bytes past the frame belong to no request
                break;
            }
            // A full buffer without a known end is taken as the frame.
            if (got >= MODBUS_REPLY_READ_SIZE)
                break;
            continue;
        }
        // A closed peer (0) or a real error; otherwise wait for more bytes.
        if (n == 0 || (err != EAGAIN && err != EWOULDBLOCK && err != EINTR)) {
            m_sstrLog << "Port: recv() call failed";
            FlushLog();
            return -1;
        }
        long long left = deadline - SteadyMillisecs();
        int wait = static_cast<int>(left < 0 ? 0 : left);
        // Only a frame whose form gives no length is ended by silence. The wait then shrinks to
        // the silent interval rounded up to whole ms: 3646 us at 9600 8N1 gives 4 ms, and RTU over
        // TCP gives 50 ms.
        bool quietEnds = (need < 0 && got > 0);
        const int quietMs = static_cast<int>((SilentIntervalUs() + 999) / 1000);
        if (quietEnds && wait > quietMs)
            wait = quietMs;
        int r = WaitReadable(m_nSocketFd, wait);
        if (r < 0) {
            m_sstrLog << "Port: select() call failed";
            FlushLog();
            return -1;
        }
        if (r == 0) {
            if (quietEnds)
                break;
            // Readable but nothing read, then silent until the deadline: this counts as no reply.
            if (got == 0)
                return 0;
            // Only the counts that are known: a reply too short to carry its
            // length has no expected count.
            if (rtu)
                m_sstrLog << "SerialPort: ReceiveData() - Insufficient data received. Received byte count ["
                          << got << "]";
            else
                m_sstrLog << "Port: incomplete reply at time-out. Received byte count [" << got << "]";
            if (need > 0)
                m_sstrLog << " of [" << need << "]";
            FlushLog();
            LogFrame(buf, got, 2);
            return -1;
        }
    }

    // The conversion checks the CRC and moves the frame behind a zero TCP header; a bad CRC has
    // already been logged and dumped there.
    if (rtu && ConvertModbusRTUDataToTCPData(buf, got) < 1) {
        m_sstrLog << "Port: recv() call failed";
        FlushLog();
        return -1;
    }
    LogFrame(buf, got, 2);
    // RTU replies skip this check because they passed the CRC check instead.
    if (!rtu && !AnswersRequest(buf, got, unitId))
        return -1;
    return got;
}

bool Port::AnswersRequest(const unsigned char* reply, int len, unsigned char unitId)
{
    const std::string why = ModbusTCPReplyMismatch(reply, len, unitId);
    if (why.empty())
        return true;
    m_sstrLog << "Port: reply refused: it does not answer the request (" << why << ")";
    FlushLog();
    return false;
}

void Port::Disconnect()
{
    if (m_nSocketFd >= 0)
        close(m_nSocketFd);
    m_nSocketFd = -1;
}

bool Port::IsConnected()
{
    return m_nSocketFd >= 0;
}

// The base accepts a reply for every tsn.
bool Port::CheckTSN(uint16_t, unsigned char*, int)
{
    return true;
}

uint16_t Port::ComputeCRC(const unsigned char* buf, int len)
{
    return ModbusCRC16(buf, len);
}

int Port::ConvertModbusRTUDataToTCPData(unsigned char* buf, int& len)
{
    // Two bytes or fewer hold no CRC and no payload, so the frame is logged as too short.
    if (len <= 2) {
        m_sstrLog << "SerialPort: ReceiveData() - Insufficient data received. Received byte count ["
                  << len << "]";
        FlushLog();
    } else {
        int n = len;
        // On a CRC mismatch ModbusRTUToTCP leaves buf as it was, so the dump below shows the frame
        // as received.
        if (ModbusRTUToTCP(buf, n) > 0) {
            len = n;
            return len;
        }
        char text[160];
        // The received CRC is printed high byte first, although the wire sends it low byte first,
        // so it reads the same way as the computed value.
        snprintf(text, sizeof(text),
                 "SerialPort: ReceiveData() - CRC Mismatch. Received CRC [0x%02X%02X]. Computed CRC [0x%04X]",
                 buf[len - 1], buf[len - 2], ModbusCRC16(buf, len - 2));
        m_sstrLog << text;
        FlushLog();
    }
    // Only failures are dumped here; a converted reply is dumped by the caller.
    LogFrame(buf, len, 2);
    return -1;
}

unsigned char* Port::ConvertModbusTCPDataToRTUData(unsigned char* buf, int& len)
{
    return ModbusTCPToRTU(buf, len);
}

int Port::ReadRaw(unsigned char* buf, int size, int* err)
{
    int n = static_cast<int>(read(m_nSocketFd, buf, static_cast<size_t>(size)));
    if (err)
        *err = n < 0 ? errno : 0;
    return n;
}

// TCP framing by default. This answer decides the length rule, the input flush, the conversion and
// the reply check in SendAndReceiveData.
bool Port::IsRTUFraming() const
{
    return false;
}

long Port::SilentIntervalUs() const
{
    return MODBUS_RTU_OVER_TCP_SILENT_US;
}

// The base drops nothing; SendAndReceiveData calls this only under RTU framing.
void Port::FlushInput() {}
