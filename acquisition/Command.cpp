/*
 * Turns one comma-separated tag line into a validated Command, then turns raw register values or
 * simulated values into text and sends each as a one-line JSON record. Init fills the decoding
 * fields either from the tag's own columns or, when a data format code is given, from the global
 * format tables; ShiftAndMask and ApplyScaling then use them to cut and scale a raw value.
 * SimulateData picks a value by m_strSimType, passes it through ApplyScaling, and uses
 * m_bSentOnce, the changed flag and the refresh deadline to decide whether to call
 * SendDataToUpstream. SendDataToUpstream builds the record and passes it to SendToDataMsgQ, which
 * sends it to Redis and/or the MQTT publisher. Init must run before the others: the constructor
 * leaves the poll kind at never, so a tag that was never initialised is not due.
 */
#include "Command.h"

#include "CHiredis.h"
#include "CLog.h"
#include "DataFormats.h"
#include "DataQueue.h"
#include "DriverGlobals.h"
#include "LogStream.h"
#include "MQTTPub.h"
#include "Utils.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <memory>
#include <vector>

namespace {

// Wall-clock nanoseconds are the seconds scaled by 10^9 plus the nanosecond part: 2 s and 500 ns
// give 2000000500.
unsigned long long RealtimeClockNs()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<unsigned long long>(ts.tv_sec) * 1000000000ULL +
           static_cast<unsigned long long>(ts.tv_nsec);
}

// Whole value of a field that passes IsNumber; out-of-range text saturates,
// so the range checks below still refuse it.
long long ToInteger(const std::string& s)
{
    errno = 0;
    return strtoll(s.c_str(), nullptr, 10);
}

// Text that IsNumber rejects is refused before any conversion, and both bounds are inclusive.
// Saturated values (see ToInteger) fall outside every range narrower than the long long limits.
bool IsIntegerInRange(const std::string& s, long long lo, long long hi)
{
    if (!IsNumber(s))
        return false;
    long long v = ToInteger(s);
    return v >= lo && v <= hi;
}

// For unparsable text strtod yields 0.0, and the checks in Init treat that as a plain zero.
double ToReal(const std::string& s)
{
    return strtod(s.c_str(), nullptr);
}

// NaN fails every range.
bool IsRealInRange(double v, double lo, double hi)
{
    return v >= lo && v <= hi;
}

// Simulated values become raw register values by truncation toward zero;
// out-of-range doubles are clamped instead of hitting undefined behaviour.
unsigned long long TruncateToRaw(double v)
{
    // v == v is false only for NaN, which becomes raw 0.
    if (!(v == v))
        return 0;
    if (v >= 9223372036854775807.0)
        return static_cast<unsigned long long>(LLONG_MAX);
    if (v <= -9223372036854775808.0)
        return static_cast<unsigned long long>(LLONG_MIN);
    // The value is truncated toward zero and then converted to unsigned, so a negative keeps its
    // two's-complement bits. For example, -3.7 becomes -3, that is 0xFFFFFFFFFFFFFFFD, and
    // ApplyScaling's signed 16-bit path masks it to 0xFFFD and reads -3 again.
    return static_cast<unsigned long long>(static_cast<long long>(v));
}

// Length of the valid UTF-8 sequence at p (1 to 4), 0 when it is not one.
size_t Utf8SequenceLength(const unsigned char* p, size_t left)
{
    unsigned char c = p[0];
    size_t n;
    unsigned int cp;
    // ASCII is a single byte and needs no further checks.
    if (c < 0x80)
        return 1;
    // Lead bytes 0xC0 and 0xC1 can only start overlong two-byte forms, so they are left out. Lead
    // bytes 0xF5 and above fall through to the refusal.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut short by the end of the text is refused instead of being read past the
    // buffer.
    if (left < n)
        return 0;
    // Each continuation byte must have the form 10xxxxxx and adds six bits. For E2 82 AC the code
    // point goes 0x02, then 0x82, then 0x20AC, and 3 is returned.
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

} // namespace

// The pointer is read on each time simulation, so a replacement takes effect on the next
// SimulateData call.
unsigned long long (*Command::s_pfnWallClockNs)() = RealtimeClockNs;

// Defaults before Init: scaling 1, so an unscaled value prints as an integer; poll kind never, so
// IsTimeToPollOrSimulate is false; and queued index -1, meaning no batch.
Command::Command()
    : m_bSigned(false),
      m_dScaling(1),
      m_bByteSwap(false),
      m_bRegisterSwap(false),
      m_nStartBitPosition(0),
      m_dSimMin(0),
      m_dSimMax(0),
      m_dSimStep(0),
      m_bSimAscending(true),
      m_nSimRandomLow(0),
      m_nSimStepCount(0),
      m_ullPollDeadline(1),
      m_nRefreshIntervalSecs(0),
      m_ullRefreshDeadline(0),
      m_bSentOnce(false),
      m_nDataFormatCode(0),
      m_nTagId(0),
      m_nSlaveId(0),
      m_nPollKind(POLL_KIND_NEVER),
      m_ullPollIntervalMs(0),
      m_nRegisterAddress(0),
      m_nDataSizeInBits(0),
      m_nFunctionCode(0),
      m_dLastValue(0),
      m_dDeadband(0),
      m_bDeadbandInPercent(false),
      m_dAbsoluteDeadband(0),
      m_nQueuedIndex(-1)
{
}

Command::~Command() {}

void Command::LogMsg()
{
    FlushLogStream(m_sstrLogMsg);
}

bool Command::Init(const std::string& line)
{
    std::vector<std::string> f;
    // Fields are split on commas. At least 18 are needed (indices 0 to 17); column 18 and column
    // 24 are read only when present.
    Tokenize(line, f, ',', false, true, true);
    if (f.size() < 18)
        return false;

    // The slave id is not range-checked but cut to its low 8 bits: "300" becomes 300 & 0xFF = 44.
    m_nSlaveId = static_cast<int32_t>(static_cast<unsigned long long>(ToInteger(f[0])) & 0xFF);

    // The tag id is checked first and without refuse, because refuse prints m_nTagId.
    if (!IsIntegerInRange(f[1], 1, 4294967295LL)) {
        m_sstrLogMsg << "***Invalid tag [bad id = " << f[1] << "]. Valid tag ids [1 - 0xFFFFFFFF]";
        LogMsg();
        return false;
    }
    m_nTagId = static_cast<uint32_t>(ToInteger(f[1]));

    // Every later message names the tag and the refused field.
    auto refuse = [&](const char* head, const std::string& text, const char* tail) {
        m_sstrLogMsg << "Invalid tag [id = " << m_nTagId << head << text << tail;
        LogMsg();
        return false;
    };

    // The format code is read before the decoding columns because a non-zero code makes columns 5
    // to 10 irrelevant.
    if (!IsIntegerInRange(f[17], 0, 65535))
        return refuse("] - bad Data Format Code = [", f[17], "]. Valid range [0 through 65535]");
    m_nDataFormatCode = static_cast<uint32_t>(ToInteger(f[17]));

    m_strTagName = f[2];
    // Addresses beyond 16 bits would silently poll another register.
    if (!IsIntegerInRange(f[3], 0, 65535))
        return refuse("] - bad register address = [", f[3], "]. Valid range [1 - 65535]");
    m_nRegisterAddress = static_cast<uint16_t>(ToInteger(f[3]));
    if (!IsIntegerInRange(f[4], 1, 4))
        return refuse("] - bad function code = [", f[4], "]. Valid range [1 - 4]");
    m_nFunctionCode = static_cast<uint8_t>(ToInteger(f[4]));

    // With a non-zero code, size, start bit, sign, swaps and scaling all come from the format
    // tables, and columns 5 to 10 are never read.
    if (m_nDataFormatCode != 0) {
        if (!MapDataFormatToScalingFields())
            return false;
    } else {
        if (!IsIntegerInRange(f[5], 1, 32))
            return refuse("] - bad data size in bits = [", f[5], "]. Valid range [1 - 32]");
        m_nDataSizeInBits = static_cast<uint16_t>(ToInteger(f[5]));
        // Modbus function codes 1 and 2 read single bits, so only size 1 is accepted with them.
        if ((m_nFunctionCode == 1 || m_nFunctionCode == 2) && m_nDataSizeInBits != 1) {
            m_sstrLogMsg << "Invalid tag [id = " << m_nTagId
                         << "] - Data Size in bits must be 1 for function codes 1 and 2";
            LogMsg();
            return false;
        }
        if (!IsIntegerInRange(f[6], 0, 1))
            return refuse("] - bad Signed = [", f[6], "]. Valid range [1 or 0]");
        m_bSigned = ToInteger(f[6]) == 1;
        if (!IsIntegerInRange(f[7], 0, 1))
            return refuse("] - bad ByteSwap = [", f[7], "]. Valid range [1 or 0]");
        m_bByteSwap = ToInteger(f[7]) == 1;
        if (!IsIntegerInRange(f[8], 0, 1))
            return refuse("] - bad RegisterSwap = [", f[8], "]. Valid range [1 or 0]");
        m_bRegisterSwap = ToInteger(f[8]) == 1;
        // The start bit must lie inside the value: size 16 allows 0 to 15, and size 1 allows only
        // 0.
        if (!IsIntegerInRange(f[9], 0, m_nDataSizeInBits - 1))
            return refuse("] - bad m_nStartBitPosition = [", f[9],
                          "]. Valid range [0 through (DataSizeInBits-1)]");
        m_nStartBitPosition = static_cast<uint8_t>(ToInteger(f[9]));
        // A zero scaling is refused. The range test also refuses NaN and the infinities that
        // strtod returns for overflowing text.
        double scaling = ToReal(f[10]);
        // NaN or infinity would turn every value into garbage text.
        if (scaling == 0 || !IsRealInRange(scaling, -1.7976931348623157e308, 1.7976931348623157e308))
            return refuse("] - bad Scaling = [", f[10],
                          "]. Valid range [valid float/int values like 0.01 or 0.005 or 1 or 10 etc.]");
        m_dScaling = scaling;
    }

    const std::string& poll = f[11];
    m_ullPollIntervalMs = 0;
    // The poll column takes either a keyword, compared without regard to case, or a whole number
    // of milliseconds.
    if (CompareIgnoringCase(poll, std::string("once"))) {
        m_nPollKind = POLL_KIND_ONCE;
    } else if (CompareIgnoringCase(poll, std::string("never"))) {
        m_nPollKind = POLL_KIND_NEVER;
        m_sstrLogMsg << "Disabled tag [id = " << m_nTagId << "] - Poll Interval = [Never]";
        LogMsg();
        return false;
    } else if (CompareIgnoringCase(poll, std::string("fastest"))) {
        m_nPollKind = POLL_KIND_FASTEST;
    } else {
        if (!IsIntegerInRange(poll, 1, 4294967295LL))
            return refuse("] - bad Poll Interval Value = [", poll,
                          "]. Valid range [1 through 4294967295 msecs]");
        m_nPollKind = POLL_KIND_INTERVAL;
        m_ullPollIntervalMs = static_cast<unsigned long long>(ToInteger(poll));
    }
    m_ullPollDeadline = 1;

    // Minimum and maximum may span both the signed and unsigned 32-bit ranges, the step only the
    // signed one. Nothing is stored until all three values pass.
    double simMin = ToReal(f[12]);
    if (!IsRealInRange(simMin, -2147483648.0, 4294967295.0))
        return refuse("] - bad Simulated Min Value = [", f[12], "]. Valid range [-2147483648 to 0xFFFFFFFF]");
    double simMax = ToReal(f[13]);
    if (!IsRealInRange(simMax, -2147483648.0, 4294967295.0))
        return refuse("] - bad Simulated Max Value = [", f[13], "]. Valid range [-2147483648 to 0xFFFFFFFF]");
    double simStep = ToReal(f[14]);
    if (!IsRealInRange(simStep, -2147483648.0, 2147483647.0))
        return refuse("] - bad Simulated Step Value = [", f[14], "]. Valid range [-2147483648 to 2147483647]");
    m_dSimMin = simMin;
    m_dSimMax = simMax;
    m_dSimStep = simStep;
    m_bSimAscending = true;
    m_strSimType = f[15];
    m_nSimRandomLow = 0;
    m_nSimStepCount = 0;
    // The step count is the number of whole steps from min to max, truncated: min 0, max 100, step
    // 30 gives 3.33 and so 3. A step of zero leaves the count at 0.
    if (m_dSimStep != 0) {
        // A tiny step would overflow the count: keep it within 32 bits.
        double count = (m_dSimMax - m_dSimMin) / m_dSimStep;
        if (count >= 2147483647.0)
            m_nSimStepCount = INT32_MAX;
        else if (count <= -2147483648.0)
            m_nSimStepCount = INT32_MIN;
        else
            m_nSimStepCount = static_cast<int32_t>(count);
    }

    // The refresh interval sets how long an unchanged simulated value waits before SimulateData
    // sends it again.
    if (!IsIntegerInRange(f[16], 1, 4294967295LL))
        return refuse("] - bad Poll Interval Value = [", f[16], "]. Valid range [1 through 4294967295 secs]");
    m_nRefreshIntervalSecs = static_cast<uint32_t>(ToInteger(f[16]));

    // When present, column 18 seeds m_dLastValue, which the ascend and descend simulations and the
    // percent deadband start from.
    if (f.size() > 18)
        m_dLastValue = ToReal(f[18]);

    m_bDeadbandInPercent = false;
    // Column 24 is the deadband. "5%" turns on percent mode with 5, and with a last value of 200
    // ComputeAbsoluteDeadband makes that 10. A lone "%" is not stripped and parses as 0.
    if (f.size() > 24) {
        std::string db = f[24];
        if (db.size() > 1 && db.back() == '%') {
            db.pop_back();
            m_bDeadbandInPercent = true;
        }
        m_dDeadband = m_dAbsoluteDeadband = ToReal(db);
        if (m_dDeadband != 0 && m_bDeadbandInPercent)
            ComputeAbsoluteDeadband();
    }

    // A re-initialised tag treats its next value as a first value, and its refresh countdown
    // starts over.
    m_bSentOnce = false;
    m_ullRefreshDeadline = 0;
    return true;
}

// Both tables must hold the code. The scaling table gives m_dScaling. The details word packs the
// size under FMT_SIZE_MASK, the start bit in the byte at FMT_START_BIT_SHIFT, and one flag bit
// each for sign, byte swap and register swap.
bool Command::MapDataFormatToScalingFields()
{
    auto scaling = g_mapFormatCodeToScaling.find(m_nDataFormatCode);
    auto details = g_mapFormatCodeToDetails.find(m_nDataFormatCode);
    if (scaling == g_mapFormatCodeToScaling.end() || details == g_mapFormatCodeToDetails.end()) {
        m_sstrLogMsg << "Invalid tag [id = " << m_nTagId
                     << "] - Unsupported Data Format Code. This code = [" << m_nDataFormatCode
                     << "] is absent in the template file";
        LogMsg();
        return false;
    }
    unsigned long word = details->second;
    m_dScaling = scaling->second;
    m_nDataSizeInBits = static_cast<uint16_t>(word & FMT_SIZE_MASK);
    m_nStartBitPosition = static_cast<uint8_t>((word >> FMT_START_BIT_SHIFT) & 0xFF);
    m_bSigned = (word & FMT_SIGNED) != 0;
    m_bByteSwap = (word & FMT_BYTE_SWAP) != 0;
    m_bRegisterSwap = (word & FMT_REGISTER_SWAP) != 0;
    return true;
}

unsigned long long Command::ShiftAndMask(unsigned long long raw, unsigned int startBit,
                                         unsigned int sizeInBits)
{
    // Shifting by 64 or more is undefined in C++, so such start bits give 0, as does a size of 0.
    if (startBit >= 64 || sizeInBits == 0)
        return 0;
    raw >>= startBit;
    // 1ULL << 64 is undefined, so a full-width size returns the shifted value without a mask.
    if (sizeInBits >= 64)
        return raw;
    // Worked example: raw 0xABCD with start 4 and size 8 shifts to 0xABC, and the mask 0xFF keeps
    // 0xBC.
    return raw & ((1ULL << sizeInBits) - 1);
}

double Command::ApplyScaling(unsigned long long raw, std::stringstream& stream)
{
    // Fixed notation with two decimals applies to every stream write below except the printf
    // branch.
    stream << std::fixed << std::setprecision(2);

    // Format codes 101 to 150 hold an IEEE-754 single. The low 32 bits are copied bit for bit into
    // a float through memcpy, scaled in float precision and printed: 0x3F800000 prints 1.00.
    if (m_nDataFormatCode >= 101 && m_nDataFormatCode <= 150) {
        uint32_t bits = static_cast<uint32_t>(raw & 0xFFFFFFFFULL);
        float f;
        memcpy(&f, &bits, sizeof(f));
        if (m_dScaling != 1)
            f *= static_cast<float>(m_dScaling);
        stream << f;
        return static_cast<double>(f);
    }

    long long value;
    // Other formats take the low 8, 16 or 32 bits according to the size, sign-extended when
    // signed. With size 16 and raw 0xFFF6, signed gives -10 and unsigned gives 65526.
    if (m_nDataSizeInBits <= 8)
        value = m_bSigned ? static_cast<long long>(static_cast<int8_t>(raw & 0xFF))
                          : static_cast<long long>(static_cast<uint8_t>(raw & 0xFF));
    else if (m_nDataSizeInBits <= 16)
        value = m_bSigned ? static_cast<long long>(static_cast<int16_t>(raw & 0xFFFF))
                          : static_cast<long long>(static_cast<uint16_t>(raw & 0xFFFF));
    else
        value = m_bSigned ? static_cast<long long>(static_cast<int32_t>(raw & 0xFFFFFFFFULL))
                          : static_cast<long long>(static_cast<uint32_t>(raw & 0xFFFFFFFFULL));

    // A scaling of exactly 1 prints the integer with no decimals.
    if (m_dScaling == 1) {
        stream << value;
        return static_cast<double>(value);
    }
    // Scaling 0.1 applied to that -10 gives -1.00 on the stream.
    double scaled = m_dScaling * static_cast<double>(value);
    // Signed values of at most 8 bits go through printf "%f", which prints six decimals
    // (-1.000000) instead of the stream's two. 400 bytes hold any double in that form.
    if (m_bSigned && m_nDataSizeInBits <= 8) {
        char buf[400];
        snprintf(buf, sizeof(buf), "%f", scaled);
        stream << buf;
    } else {
        stream << scaled;
    }
    return scaled;
}

void Command::ComputeAbsoluteDeadband()
{
    // The absolute deadband is a percent of the last value and follows m_dLastValue only when this
    // is called again. A zero deadband leaves the absolute one as it is.
    if (m_dDeadband != 0)
        m_dAbsoluteDeadband = m_dDeadband * m_dLastValue / 100;
}

bool IsPollDue(int32_t pollKind, bool doneOnce, unsigned long long* deadline,
               unsigned long long intervalMs)
{
    // Fastest is due on every call, once only until doneOnce is set, and never not at all. Any
    // other kind counts as an interval and defers to the timer.
    switch (pollKind) {
    case POLL_KIND_FASTEST:
        return true;
    case POLL_KIND_NEVER:
        return false;
    case POLL_KIND_ONCE:
        return !doneOnce;
    default:
        return CheckIfTimerExpired(deadline, intervalMs, false);
    }
}

bool Command::IsTimeToPollOrSimulate()
{
    return IsPollDue(m_nPollKind, m_bSentOnce, &m_ullPollDeadline, m_ullPollIntervalMs);
}

bool Command::SimulateData()
{
    bool changed = true;
    std::stringstream value;

    // Random picks a whole step index k from m_nSimRandomLow to m_nSimStepCount. With min 0, step
    // 10 and count 10, k runs from 0 to 10 and values from 0 to 100. changed stays true, so every
    // random value is sent.
    if (m_strSimType == "random") {
        uint32_t span = static_cast<uint32_t>(m_nSimStepCount) - static_cast<uint32_t>(m_nSimRandomLow) + 1U;
        // A maximum one step below the minimum leaves no span: yield the minimum.
        uint32_t k = static_cast<uint32_t>(m_nSimRandomLow);
        if (span != 0)
            k += static_cast<uint32_t>(rand()) % span;
        double v = m_dSimMin + m_dSimStep * static_cast<double>(k);
        ApplyScaling(TruncateToRaw(v), value);
    } else if (m_strSimType == "time_millisecs" || m_strSimType == "time_seconds") {
        // The same digits "date +%s%N" / 1000000 or "date +%s" would print,
        // without a shell per value.
        unsigned long long ns = s_pfnWallClockNs();
        unsigned long long v;
        if (m_strSimType == "time_millisecs") {
            v = ns / 1000000ULL;
            m_sstrLogMsg << "Millisecs simulated value = (" << v << ")";
        } else {
            v = ns / 1000000000ULL;
            m_sstrLogMsg << "Seconds simulated value = (" << v << ")";
        }
        LogMsg();
        value << v;
    } else if (m_strSimType == "ascend") {
        ApplyScaling(TruncateToRaw(DoSimAscend(changed)), value);
    } else if (m_strSimType == "descend") {
        ApplyScaling(TruncateToRaw(DoSimDescend(changed)), value);
    } else if (m_strSimType == "ascend_descend") {
        // The direction comes from m_bSimAscending, which DoSimAscend and DoSimDescend flip at the
        // ends.
        double v = m_bSimAscending ? DoSimAscend(changed) : DoSimDescend(changed);
        ApplyScaling(TruncateToRaw(v), value);
    } else {
        // An unknown simulation type produces nothing and sends nothing.
        return false;
    }

    // With no destination the value still counts as sent, so the ascend and descend state moves
    // on.
    if (g_pMQTTPub == nullptr && g_pHiredis == nullptr) {
        m_bSentOnce = true;
        return true;
    }
    // The first value is always sent. m_bSentOnce is set before the send, so later calls follow
    // the changed and refresh rules whatever this send returns.
    if (!m_bSentOnce) {
        m_bSentOnce = true;
        return SendDataToUpstream(value.str());
    }
    if (changed)
        return SendDataToUpstream(value.str());
    // An unchanged value is sent again only when the refresh countdown has run out.
    if (CheckIfTimerExpired(&m_ullRefreshDeadline, m_nRefreshIntervalSecs, true))
        return SendDataToUpstream(value.str());
    return true;
}

double Command::DoSimAscend(bool& changed)
{
    // Until the first value is sent, this yields m_dSimMin and leaves m_dLastValue untouched, so
    // the first real step starts from m_dLastValue as Init left it.
    if (!m_bSentOnce)
        return m_dSimMin;
    double v = m_dLastValue + m_dSimStep;
    // A zero step, or one lost to rounding, leaves the value as it is and reports it unchanged.
    if (v == m_dLastValue) {
        changed = false;
        return v;
    }
    // This branch covers going past the maximum, or moving down on a negative step. With min 0,
    // max 100, step 30 and last 90, the next value is 120. Plain ascend restarts at 0;
    // ascend_descend turns to 100 - 30 = 70 and flips direction.
    if (v < m_dLastValue || v > m_dSimMax) {
        if (m_strSimType == "ascend_descend") {
            v = m_dSimMax - m_dSimStep;
            m_bSimAscending = !m_bSimAscending;
        } else {
            v = m_dSimMin;
        }
    }
    m_dLastValue = v;
    return v;
}

double Command::DoSimDescend(bool& changed)
{
    if (!m_bSentOnce)
        return m_dSimMin;
    double v = m_dLastValue - m_dSimStep;
    if (v == m_dLastValue) {
        changed = false;
        return v;
    }
    // This mirrors the ascent. With min 0, max 100, step 30 and last 10, the next value is -20.
    // Plain descend restarts at 100; ascend_descend turns to 0 + 30 = 30 and flips direction.
    if (v > m_dLastValue || v < m_dSimMin) {
        if (m_strSimType == "ascend_descend") {
            v = m_dSimMin + m_dSimStep;
            m_bSimAscending = !m_bSimAscending;
        } else {
            v = m_dSimMax;
        }
    }
    m_dLastValue = v;
    return v;
}

std::string Command::JsonEscape(const std::string& text)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t left = text.size();
    while (left > 0) {
        unsigned char c = *p;
        // Quote and backslash are prefixed with a backslash. Printable ASCII and 0x7F pass through
        // unchanged.
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
            }
        } else if (c >= 0x80) {
            size_t n = Utf8SequenceLength(p, left);
            if (n == 0) {
                // A stray byte would make the whole record (and any batch it
                // is popped with) unparsable.
                out += "\xEF\xBF\xBD";
                n = 1;
            } else {
                out.append(reinterpret_cast<const char*>(p), n);
            }
            p += n;
            left -= n;
            continue;
        } else {
            out += static_cast<char>(c);
        }
        ++p;
        --left;
    }
    return out;
}

bool Command::SendDataToUpstream(const std::string& valueText)
{
    char ts[32];
    // ts receives the UTC time text that ends the record.
    GetUTCReadableTimeInMillisecs(ts, false);

    std::string record;
    record.reserve(128 + m_strTagName.size() + valueText.size() + g_strDeviceIdName.size());
    // The record is one JSON object in fixed key order; every value is a quoted string and tt is
    // always "1".
    record += "{\"tid\":\"";
    record += std::to_string(m_nTagId);
    record += "\",\"tt\":\"1\",\"tn\":\"";
    record += JsonEscape(m_strTagName);
    record += "\",\"val\":\"";
    record += JsonEscape(valueText);
    record += "\",\"fmt\":\"";
    record += std::to_string(m_nDataFormatCode);
    record += "\",\"did\":\"";
    record += JsonEscape(g_strDeviceIdName);
    record += "\",\"ts\":\"";
    record += ts;
    record += "\"}";

    if (SendToDataMsgQ(record)) {
        // One line per record: not composed while nobody reads the log.
        if (m_pLog == nullptr || m_pLog->HasReader()) {
            m_sstrLogMsg << "--> Sent to msgq " << record;
            LogMsg();
        }
        // Only a successful send restarts the refresh countdown, so an unchanged value waits a
        // full interval from its last delivery.
        m_ullRefreshDeadline = GetTickCount() + m_nRefreshIntervalSecs;
        return true;
    }
    // A failure logs the full record whether or not anyone reads the log.
    m_sstrLogMsg << "* Failed to send to msgq " << record;
    LogMsg();
    return false;
}

bool Command::SendToDataMsgQ(const std::string& record)
{
    // The index is reset first, so a record that joins no batch reports -1.
    m_nQueuedIndex = -1;
    // With both destinations set, the record goes to Redis first and then to the publisher. A
    // Redis failure returns before publishing.
    if (g_pHiredis != nullptr) {
        ListPusher& pusher = DataQueuePusher();
        if (pusher.InBatch()) {
            // Sent with the batch; its outcome comes back to the driver.
            m_nQueuedIndex = static_cast<long>(pusher.BatchSize());
            pusher.Add(DATA_MSGQ_NAME, record);
        } else {
            // A batch of one. Unanswered, it counts as not sent: it may then
            // be stored and sent again, never lost.
            // Shared: an unanswered batch reports its outcome later.
            auto stored = std::make_shared<bool>(false);
            // A held batch must be settled before a new one begins. If either step fails, nothing
            // is added and stored stays false.
            if (SettleDataQueue() && pusher.BeginBatch()) {
                pusher.Add(DATA_MSGQ_NAME, record);
                // The outcome callback may run later or not at all. The shared flag outlives this
                // call either way, and only a true first entry counts as stored.
                EndDataQueueBatch([stored](const std::vector<bool>& s) { *stored = !s.empty() && s[0]; });
            }
            if (!*stored) {
                m_sstrLogMsg << "DataSource: Unable to log the data to Data Sink Queue " << DATA_MSGQ_NAME;
                LogMsg();
                // SettleDataQueue or EndDataQueueBatch may already have dropped g_pHiredis;
                // deleting a null pointer does nothing.
                delete g_pHiredis;
                g_pHiredis = nullptr;
                return false;
            }
        }
    }
    // A publisher that cannot publish is kept: its client makes the
    // connection again by itself.
    if (g_pMQTTPub != nullptr && !g_pMQTTPub->PublishMsg(record))
        return false;
    return true;
}
