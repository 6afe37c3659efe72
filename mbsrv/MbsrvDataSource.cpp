#include "MbsrvDataSource.h"

#include "CHiredis.h"
#include "CLog.h"
#include "EthernetTCPPort.h"
#include "LogStream.h"
#include "MQTTPort.h"
#include "Port.h"
#include "SimCommand.h"
#include "SteadyClock.h"
#include "Utils.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// Tag id text: decimal digits only, 1 to 4294967295.
bool ParseTagId(const std::string& text, uint32_t& id)
{
    if (text.empty() || text.size() > 10)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    unsigned long long v = strtoull(text.c_str(), nullptr, 10);
    if (v < 1 || v > 0xFFFFFFFFULL)
        return false;
    id = static_cast<uint32_t>(v);
    return true;
}

// A whole decimal number text (strtod syntax, blanks around allowed).
bool ParseValue(const std::string& text, double& value)
{
    std::string t = text;
    qetrim(t);
    if (t.empty())
        return false;
    char* end = nullptr;
    value = strtod(t.c_str(), &end);
    return end != nullptr && *end == '\0';
}

// Where one register or coil lives in the register map: the function code
// above the 16-bit address.
uint32_t RegisterKey(uint8_t functionCode, uint16_t address)
{
    return (static_cast<uint32_t>(functionCode) << 16) | address;
}

}  // namespace

MbsrvDataSource::MbsrvDataSource()
    : m_pSource(nullptr),
      m_strSourceHost(MBSRV_SOURCE_HOST),
      m_nSourcePort(MBSRV_SOURCE_PORT),
      m_bStop(false),
      m_bSimulated(false),
      m_bWholeFrames(false),
      m_bRTUFraming(false),
      m_nHeld(0),
      m_ullIdleMark(0),
      m_bHaveDroppedFrame(false)
{
    memset(m_szRequest, 0, sizeof(m_szRequest));
}

MbsrvDataSource::~MbsrvDataSource()
{
    for (auto& t : m_mapTags)
        delete t.second;
    m_mapTags.clear();
    delete m_pSource;
    m_pSource = nullptr;
}

void MbsrvDataSource::LogMsg()
{
    FlushLogStream(m_sstrLogMsg);
}

bool MbsrvDataSource::Init(const std::string& programName, const std::string& path)
{
    if (!DataSource::Init(programName, path)) {
        // A ".cfg"/".csv" base (Modbus over MQTT): a person at the terminal
        // needs the file that could not be used, not only the base.
        const std::string cfg = path + ".cfg", csv = path + ".csv";
        if (!FileExists(path))
            ReportStartupError(!FileExists(cfg)   ? "FATAL: Driver config file is missing"
                               : !FileExists(csv) ? "FATAL: Tags config file is missing"
                                                  : "FATAL: Driver config file is unusable",
                               !FileExists(cfg) || FileExists(csv) ? cfg : csv);
        return false;
    }
    // The driver type word leads the per-driver file name; a serial port has
    // no server mode to carry "simulated", so it is taken from the name.
    size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    m_bSimulated = m_pPort->m_nMode == PORT_MODE_TCP_SERVER_SIM || name.compare(0, 7, "mbsrvs_") == 0;
    return true;
}

void MbsrvDataSource::UpdateStats() {}

bool MbsrvDataSource::IsSimulatedServer() const
{
    return m_bSimulated || (m_pPort != nullptr && m_pPort->m_nMode == PORT_MODE_TCP_SERVER_SIM);
}

void MbsrvDataSource::Pause(int ms)
{
    // In slices, so Stop() is seen quickly.
    for (int waited = 0; waited < ms && !m_bStop.load(); waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms - waited < 10 ? ms - waited : 10));
}

bool MbsrvDataSource::LoadTags()
{
    std::vector<std::string> lines;
    ReadFileIntoVector(m_strTagFilePath.c_str(), lines, '#', true);
    for (const std::string& line : lines) {
        SimCommand* tag = new SimCommand();
        if (!tag->Init(line)) {
            delete tag;
            m_sstrLogMsg << "Invalid Command found. Command Line:";
            LogMsg();
            m_sstrLogMsg << "[" << line << "]";
            LogMsg();
            continue;
        }
        // A later line with the same tag id takes the place of the earlier one.
        auto it = m_mapTags.find(tag->m_nTagId);
        if (it != m_mapTags.end()) {
            m_sstrLogMsg << "Tag id " << tag->m_nTagId << " appears again: the later line replaces the earlier one";
            LogMsg();
            delete it->second;
            it->second = tag;
        } else {
            m_mapTags[tag->m_nTagId] = tag;
        }
    }
    m_sstrLogMsg << "No of Commands read from config file: " << m_mapTags.size();
    LogMsg();
    if (m_mapTags.empty()) {
        m_sstrLogMsg << "FATAL: Config file has 0 commands";
        LogMsg();
        Pause(1000);
        return false;
    }
    return true;
}

void MbsrvDataSource::DoCoreActivity()
{
    if (m_mapTags.empty() && !LoadTags())
        return;

    if (IsSimulatedServer()) {
        for (auto& t : m_mapTags) {
            SimCommand* tag = t.second;
            if (!tag->IsTimeToPollOrSimulate())
                continue;
            tag->SimulateData();
            UpdateSimulatedDataMap(tag);
        }
        return;
    }

    if (!ConnectToSourceMessageQueue())
        return;
    const std::string key = "data" + m_strJustDeviceId;
    std::vector<std::string> elements;
    bool empty = false;
    if (!m_pSource->LPopCountMessages(key.c_str(), MBSRV_SOURCE_POP_COUNT, elements, &empty)) {
        m_sstrLogMsg << "FATAL: Failed  LPopMessage(...) call in DoCoreActivity() function!";
        LogMsg();
        delete m_pSource;
        m_pSource = nullptr;
        return;
    }
    if (empty || elements.empty())
        return;

    m_sstrLogMsg << "New Data:[";
    for (size_t i = 0; i < elements.size(); ++i)
        m_sstrLogMsg << (i ? "," : "") << elements[i];
    m_sstrLogMsg << "]";
    LogMsg();
    // Each element on its own: a malformed one is skipped, never the batch.
    for (const std::string& e : elements)
        ApplySourceElement(e);
}

bool MbsrvDataSource::ApplySourceElement(const std::string& element)
{
    nlohmann::json j = nlohmann::json::parse(element, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        m_sstrLogMsg << "Source element skipped: not a JSON object: [" << element << "]";
        LogMsg();
        return false;
    }
    auto tid = j.find("tid");
    auto val = j.find("val");
    if (tid == j.end() || val == j.end() || !tid->is_string() || !val->is_string()) {
        m_sstrLogMsg << "Source element skipped: \"tid\" and \"val\" must be JSON strings: [" << element << "]";
        LogMsg();
        return false;
    }
    const std::string tidText = tid->get<std::string>();
    const std::string valText = val->get<std::string>();
    m_sstrLogMsg << "[" << valText << "] [" << tidText << "]";
    LogMsg();

    uint32_t id = 0;
    if (!ParseTagId(tidText, id)) {
        m_sstrLogMsg << "Source element skipped: bad tag id [" << tidText << "]";
        LogMsg();
        return false;
    }
    double value = 0;
    if (!ParseValue(valText, value)) {
        m_sstrLogMsg << "Source element skipped: tag id " << id << " value [" << valText << "] is not a number";
        LogMsg();
        return false;
    }
    if (!std::isfinite(value)) {
        m_sstrLogMsg << "Source element skipped: tag id " << id << " value [" << valText
                     << "] is not a finite number";
        LogMsg();
        return false;
    }
    auto it = m_mapTags.find(id);
    if (it == m_mapTags.end())
        return true;  // not one of ours
    it->second->m_dLastValue = value;
    return UpdateSimulatedDataMap(it->second);
}

bool MbsrvDataSource::ConnectToSourceMessageQueue()
{
    if (m_pSource != nullptr)
        return true;
    m_pSource = new CHiredis();
    if (!m_pSource->Connect(m_strSourceHost.c_str(), m_nSourcePort)) {
        m_sstrLogMsg << "FATAL: Unable to connect to redis source data db. Is [redis-server] running?!";
        LogMsg();
        delete m_pSource;
        m_pSource = nullptr;
        return false;
    }
    return true;
}

bool MbsrvDataSource::UpdateSimulatedDataMap(SimCommand* tag)
{
    std::stringstream text;
    if (!tag->ApplyScaling(tag->m_dLastValue, text)) {
        m_sstrLogMsg << "Tag [id = " << tag->m_nTagId << "] value " << tag->m_dLastValue
                     << " is not a finite number: registers left unchanged";
        LogMsg();
        return false;
    }
    double v = strtod(text.str().c_str(), nullptr);

    // What the register(s) can hold: 16 bits up to a data size of 16, else 32.
    // Negative values are served as their two's complement (an unsigned tag
    // takes the same bits a signed one would); anything further is clamped.
    const bool wide = tag->m_nDataSizeInBits > 16;
    const double lo = wide ? -2147483648.0 : -32768.0;
    const double hi = tag->m_bSigned ? (wide ? 2147483647.0 : 32767.0) : (wide ? 4294967295.0 : 65535.0);
    if (v < lo || v > hi) {
        double clamped = v < lo ? lo : hi;
        m_sstrLogMsg << "Tag [id = " << tag->m_nTagId << "] value " << std::fixed << v
                     << " is out of the range of its register(s) [" << lo << " through " << hi
                     << "]: serving " << clamped;
        LogMsg();
        m_sstrLogMsg << std::defaultfloat;
        v = clamped;
    }
    // Through a signed integer: the conversion to unsigned is then modular,
    // the same on every CPU.
    const uint32_t bits = static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(v)));

    const uint32_t key = RegisterKey(tag->m_nFunctionCode, tag->m_nRegisterAddress);
    if (!wide) {
        m_mapRegisters[key] = static_cast<uint16_t>(bits & 0xFFFFU);
    } else {
        m_mapRegisters[key] = static_cast<uint16_t>(bits >> 16);
        if (tag->m_nRegisterAddress != 65535)
            m_mapRegisters[key + 1] = static_cast<uint16_t>(bits & 0xFFFFU);
    }
    return true;
}

int MbsrvDataSource::GetData(uint8_t functionCode, uint16_t start, uint16_t count, unsigned char* buf,
                             int& exception)
{
    exception = 0;
    if (functionCode < 1 || functionCode > 4) {
        exception = 1;
        return 0;
    }
    const bool bits = functionCode <= 2;
    // The standard limits: larger counts cannot be answered in one frame and
    // would write past the reply buffer.
    const int maxCount = bits ? MBSRV_MAX_BIT_COUNT : MBSRV_MAX_REGISTER_COUNT;
    if (count == 0 || count > maxCount) {
        m_sstrLogMsg << "Illegal Data Value - count " << count << " outside [1 through " << maxCount
                     << "] for function code " << static_cast<int>(functionCode);
        LogMsg();
        exception = 3;
        return 0;
    }
    const int byteCount = bits ? (count + 7) / 8 : 2 * count;
    if (bits)
        memset(buf + 9, 0, static_cast<size_t>(byteCount));

    for (int i = 0; i < count; ++i) {
        const uint16_t address = static_cast<uint16_t>(start + i);
        const uint32_t key = RegisterKey(functionCode, address);
        auto it = m_mapRegisters.find(key);
        if (it == m_mapRegisters.end()) {
            m_sstrLogMsg << "Illegal Data Address - Unable to get msg from key = (" << key << ")";
            LogMsg();
            exception = 2;
            continue;
        }
        const uint16_t value = it->second;
        if (bits) {
            if (value > 1) {
                exception = 3;
                return 0;
            }
            if (exception == 0 && value == 1)
                buf[9 + i / 8] |= static_cast<unsigned char>(1U << (i % 8));
        } else if (exception == 0) {
            buf[9 + 2 * i] = static_cast<unsigned char>(value >> 8);
            buf[10 + 2 * i] = static_cast<unsigned char>(value & 0xFF);
        }
    }
    if (exception != 0)
        return 0;
    buf[7] = functionCode;
    buf[8] = static_cast<unsigned char>(byteCount);
    buf[5] = static_cast<unsigned char>(byteCount + 3);
    return byteCount + 9;
}

bool MbsrvDataSource::SendResponse(unsigned char* buf, int& received, int exception, int length)
{
    received = 0;
    if (exception > 0) {
        buf[7] |= 0x80;
        buf[8] = static_cast<unsigned char>(exception);
        length = 9;
    }
    buf[4] = 0;
    buf[5] = static_cast<unsigned char>(length - 6);
    int sent = m_pPort->SendData(buf, length);
    if (sent != length) {
        m_sstrLogMsg << "send() call failed!!!";
        LogMsg();
        return false;
    }
    if (m_pLog)
        m_pLog->TxRxLog(buf, length, 1, 0);
    ++m_nRecvCount;
    return true;
}

void MbsrvDataSource::Run()
{
    while (!m_bStop.load())
        RunPass();
}

void MbsrvDataSource::RunPass()
{
    if (!m_pPort->Connect()) {
        m_pPort->Disconnect();
        Pause(1000);
        return;
    }
    if (!m_pPort->IsConnected()) {
        DoCoreActivity();
        Pause(500);
        return;
    }
    std::string reason = ServeClient();
    m_sstrLogMsg << reason;
    LogMsg();
    auto* tcp = dynamic_cast<EthernetTCPPort*>(m_pPort);
    if (!m_bStop.load() && tcp != nullptr) {
        // Only the client's connection: a client already waiting in the
        // listen queue is accepted next instead of being reset with the
        // listening socket (and the port is never given up between clients).
        m_pPort->Port::Disconnect();
    } else {
        m_pPort->Disconnect();
    }
    m_sstrLogMsg << "restarting the loop...";
    LogMsg();
    // A serial line has no client to wait for: it is open again at once, so
    // a line that keeps failing (hung up) is reopened at the connect pace.
    if (!m_bStop.load() && tcp == nullptr && !m_pPort->DeliversWholeFrames())
        Pause(1000);
}

void MbsrvDataSource::DropHeldFrame(const char* why)
{
    m_sstrLogMsg << why;
    LogMsg();
    m_vecDroppedFrame.assign(m_szRequest, m_szRequest + m_nHeld);
    m_bHaveDroppedFrame = true;
    m_nHeld = 0;
}

void MbsrvDataSource::ConsumeHeld(int count)
{
    if (count >= m_nHeld) {
        m_nHeld = 0;
        return;
    }
    m_nHeld -= count;
    memmove(m_szRequest, m_szRequest + count, static_cast<size_t>(m_nHeld));
}

MbsrvDataSource::FrameResult MbsrvDataSource::TakeRTUFrame(unsigned char* frame, int& frameLength,
                                                           bool lineQuiet)
{
    int wire = 0;
    int skipped = 0;
    const bool got = lineQuiet ? m_rtu.EndOnQuiet(frame, wire, skipped) : m_rtu.Next(frame, wire, skipped);
    if (skipped > 0) {
        // Noise, a request with a bad CRC or another station's reply: the
        // request behind them is still answered.
        m_sstrLogMsg << "Modbus RTU: " << skipped << " byte(s) dropped: no request with a good CRC starts in them";
        LogMsg();
    }
    if (!got)
        return FrameResult::NeedMore;
    frameLength = wire;
    if (m_pPort->ConvertModbusRTUDataToTCPData(frame, frameLength) < 1)
        return FrameResult::Dropped;  // not reached: the cutter checked the CRC
    // The conversion leaves the header zero: its length is the frame's.
    frame[4] = 0;
    frame[5] = static_cast<unsigned char>(frameLength - 6);
    return FrameResult::Answered;
}

MbsrvDataSource::FrameResult MbsrvDataSource::EndRTUOnQuietLine(std::string& reason)
{
    FrameResult r;
    while ((r = HandleHeldFrame(true, reason)) == FrameResult::Answered) {
    }
    if (r == FrameResult::Close || m_rtu.Held() == 0)
        return r;
    // No more of these bytes are coming: they would only spoil the next
    // request, whose unit id would be read as a function code.
    const int held = m_rtu.Held();
    const int head = m_rtu.HeadLength();
    if (head > 0 && head <= held) {
        // Whole by its length rule: its CRC is what was wrong (logged here).
        unsigned char copy[RtuRequestCutter::kCapacity + 12];
        memcpy(copy, m_rtu.Data(), static_cast<size_t>(head));
        int n = head;
        m_pPort->ConvertModbusRTUDataToTCPData(copy, n);
        if (held > head) {
            m_sstrLogMsg << "Modbus RTU: " << held - head << " more byte(s) dropped on a quiet line";
            LogMsg();
        }
    } else {
        m_sstrLogMsg << "SerialPort: ReceiveData() - Insufficient data received. Received byte count [" << held
                     << "]";
        if (head > 0)
            m_sstrLogMsg << " of [" << head << "]";
        LogMsg();
    }
    m_rtu.Clear();
    return FrameResult::Dropped;
}

MbsrvDataSource::FrameResult MbsrvDataSource::HandleHeldFrame(bool lineQuiet, std::string& reason)
{
    // The reply is built over a copy of this frame alone: bytes that follow
    // it stay held for the next request, and a short frame never echoes
    // bytes that were not received (the rest of the copy is zero).
    unsigned char frame[MBSRV_REQUEST_BUFFER_SIZE + 12];
    memset(frame, 0, sizeof(frame));
    int frameLength = 0;

    if (m_bRTUFraming) {
        FrameResult r = TakeRTUFrame(frame, frameLength, lineQuiet);
        if (r != FrameResult::Answered)
            return r;
    } else {
        if (m_nHeld < 6) {
            if (!m_bWholeFrames)
                return FrameResult::NeedMore;
            DropHeldFrame("frame shorter than a Modbus TCP header dropped");
            return FrameResult::Dropped;
        }
        if (m_szRequest[2] != 0 || m_szRequest[3] != 0 || m_szRequest[4] != 0) {
            if (m_bWholeFrames) {
                // No connection of its own to close: drop the frame alone.
                DropHeldFrame("modbus header error (first 5 bytes error). frame dropped...");
                return FrameResult::Dropped;
            }
            reason = "modbus header error (first 5 bytes error). closing connection...";
            return FrameResult::Close;
        }
        frameLength = 6 + m_szRequest[5];
        if (m_nHeld < frameLength) {
            if (m_bWholeFrames) {
                DropHeldFrame("frame shorter than its header's length dropped");
                return FrameResult::Dropped;
            }
            return FrameResult::NeedMore;
        }
        memcpy(frame, m_szRequest, static_cast<size_t>(frameLength));
        if (m_bWholeFrames)
            m_nHeld = 0;
        else
            ConsumeHeld(frameLength);
    }

    int exception = 0;
    int length = 0;
    if (frameLength <= 7) {
        m_sstrLogMsg << "less than 8 bytes error - missing Slave Address / FC";
        LogMsg();
        exception = 3;
    } else if (frameLength <= 11) {
        m_sstrLogMsg << "less than 8 bytes error - missing Start Address / No of Registers";
        LogMsg();
        exception = 3;
    } else {
        const uint16_t start = static_cast<uint16_t>((frame[8] << 8) | frame[9]);
        const uint16_t count = static_cast<uint16_t>((frame[10] << 8) | frame[11]);
        length = GetData(frame[7], start, count, frame, exception);
    }

    m_bHaveDroppedFrame = false;
    int received = frameLength;
    bool sent = SendResponse(frame, received, exception, length);
    m_ullIdleMark = GetTickCount();
    if (!sent && !m_bWholeFrames) {
        // Part of the reply may be on the stream: the client could not tell
        // where the next reply starts.
        reason = "reply not sent whole. closing connection...";
        return FrameResult::Close;
    }
    return FrameResult::Answered;
}

int MbsrvDataSource::ReceiveInto(int* err)
{
    if (m_bWholeFrames) {
        // One whole frame per read, handed out again until it is answered.
        m_nHeld = 0;
        return m_pPort->ReceiveData(m_szRequest, MBSRV_REQUEST_BUFFER_SIZE, err);
    }
    if (m_bRTUFraming) {
        // The cutter keeps room for at least one byte.
        unsigned char bytes[RtuRequestCutter::kCapacity];
        int n = m_pPort->ReadRaw(bytes, m_rtu.Room(), err);
        if (n > 0)
            m_rtu.Append(bytes, n, SteadyMicrosecs());
        return n;
    }
    // A Modbus TCP byte stream: raw bytes are gathered behind those held and
    // cut into frames by their headers.
    return m_pPort->ReadRaw(m_szRequest + m_nHeld, MBSRV_REQUEST_BUFFER_SIZE - m_nHeld, err);
}

std::string MbsrvDataSource::ServeClient()
{
    m_bWholeFrames = m_pPort->DeliversWholeFrames();
    m_bRTUFraming = !m_bWholeFrames && m_pPort->IsRTUFraming();
    m_nHeld = 0;
    m_rtu.Clear();
    m_rtu.SetSilentIntervalUs(m_pPort->SilentIntervalUs());
    m_bHaveDroppedFrame = false;
    m_ullIdleMark = GetTickCount() + 10;
    long long nextSourceMs = 0;
    for (;;) {
        if (m_bStop.load())
            return "server stopping. closing connection...";
        // The source list at its own pace, not once per request.
        long long nowMs = SteadyMillisecs();
        if (nowMs >= nextSourceMs) {
            DoCoreActivity();
            nowMs = SteadyMillisecs();
            nextSourceMs = nowMs + MBSRV_SOURCE_PERIOD_MS;
        }

        if (m_nHeld > MBSRV_REQUEST_BUFFER_SIZE - 1)
            return "received bytes far exceeded max modbus bytes size. closing connection...";

        // Wait on the transport until a request comes or the source list is
        // due, or, with RTU bytes held, until the line has been quiet for its
        // quiet time (the silent interval, never under the cutter's floor: a
        // gap inside a request is no end of it).
        int waitMs = static_cast<int>(nextSourceMs - nowMs);
        const bool partial = m_bRTUFraming && m_rtu.Held() > 0;
        if (partial)
            waitMs = std::min<long long>(waitMs, (m_rtu.QuietInUs(SteadyMicrosecs()) + 999) / 1000);
        if (waitMs < 0)
            waitMs = 0;
        bool timedOut = false;
        if (!m_pPort->SlectBeforeReceive(waitMs, &timedOut) && !timedOut)
            return "Modbus Master disappeared 1. Closing the socket...";
        // Quiet only when nothing is waiting to be read: bytes that came
        // while this loop was busy elsewhere are no gap on the line.
        if (timedOut && partial && m_rtu.QuietInUs(SteadyMicrosecs()) == 0) {
            std::string reason;
            if (EndRTUOnQuietLine(reason) == FrameResult::Close)
                return reason;
            continue;
        }

        int err = 0;
        int n = timedOut ? -1 : ReceiveInto(&err);
        if (timedOut)
            err = EAGAIN;
        if (n == 0 && !m_bWholeFrames)
            return "Modbus Master disappeared. Closing the socket...";
        bool noData = n < 0;
        if (n < 0 && err != EAGAIN && err != EWOULDBLOCK && err != EINTR)
            return "Modbus Master disappeared 1. Closing the socket...";
        if (!noData && m_bWholeFrames && m_bHaveDroppedFrame &&
            m_vecDroppedFrame.size() == static_cast<size_t>(n) &&
            std::equal(m_vecDroppedFrame.begin(), m_vecDroppedFrame.end(), m_szRequest))
            noData = true;  // the frame dropped before, handed out again
        if (noData) {
            if (m_ullIdleMark + 60 < GetTickCount())
                return "Didn't receive data for the last 60s from Modbus Client. So, closing the socket...";
            continue;
        }

        if (m_bRTUFraming) {
            if (m_pLog)
                m_pLog->TxRxLog(const_cast<unsigned char*>(m_rtu.Data()), m_rtu.Held(), 2, 0);
        } else {
            m_nHeld += n;
            if (m_pLog)
                m_pLog->TxRxLog(m_szRequest, m_nHeld, 2, 0);
        }

        // Every complete request held is answered now, in order.
        for (;;) {
            std::string reason;
            FrameResult r = HandleHeldFrame(false, reason);
            if (r == FrameResult::Close)
                return reason;
            if (r == FrameResult::NeedMore || m_bWholeFrames || (m_bRTUFraming ? m_rtu.Held() : m_nHeld) == 0)
                break;
        }
    }
}
