#pragma once

#include "ModbusFrame.h"

#include <cstdint>
#include <sstream>
#include <string>

// Transport modes.
enum PortMode {
    PORT_MODE_SERIAL = 0,
    PORT_MODE_TCP_CLIENT = 1,
    PORT_MODE_TCP_SERVER = 2,
    PORT_MODE_TCP_SERVER_SIM = 3,
    PORT_MODE_TCP_SERVER_PDX = 4,
};

// The transport of a Modbus driver. Drivers always hand over and get back
// frames in Modbus TCP form; transports that speak RTU convert at the wire.
// Frame buffers passed in must hold MODBUS_FRAME_BUFFER_SIZE bytes.
class Port {
public:
    Port();
    virtual ~Port();

    // Port parameters are the '_'-joined tail of the per-driver file name.
    virtual bool Init(const std::string& params, const std::string& driverType) = 0;
    virtual bool Connect() = 0;
    // Waits up to ms for input on the connection descriptor.
    virtual bool SlectBeforeReceive(int ms, bool* timedOut);
    // One request, one reply: the reply length, 0 when no reply came within
    // the seconds given, -1 on a transport error (the caller disconnects).
    // The reply is gathered until its frame is complete, not read once.
    virtual int SendAndReceiveData(int seconds, unsigned char* buf, int len);
    // One read of what is there, converted to TCP form where the line is RTU.
    virtual int ReceiveData(unsigned char* buf, int size, int* err) = 0;
    // Returns len when the whole frame went out, else -1.
    virtual int SendData(unsigned char* buf, int len) = 0;
    virtual void Disconnect();
    virtual bool IsConnected();
    virtual void SleepBeforeSelectAndReceive() = 0;
    // Whether a reply belongs to request tsn (transaction id).
    virtual bool CheckTSN(uint16_t tsn, unsigned char* buf, int len);

    uint16_t ComputeCRC(const unsigned char* buf, int len);
    // Both log their failures; see ModbusFrame.h for the layout.
    int ConvertModbusRTUDataToTCPData(unsigned char* buf, int& len);
    unsigned char* ConvertModbusTCPDataToRTUData(unsigned char* buf, int& len);

    // Whether this transport speaks Modbus RTU on the wire (serial line, RTU
    // over TCP). The one place that decides it: client and server ask here.
    virtual bool IsRTUFraming() const;
    // Whether each read hands over one whole frame (Modbus over MQTT) rather
    // than a byte stream that has to be cut into frames.
    virtual bool DeliversWholeFrames() const { return false; }
    // Length on the wire of the reply that starts buf (got bytes held), by
    // the rules of this transport's framing: > 0 once known, 0 when more
    // bytes are needed to tell, -1 when the form gives no length (the frame
    // then ends on a quiet line). A server cuts RTU requests with
    // RtuRequestCutter.
    int WireFrameLength(const unsigned char* buf, int got) const;
    // How long the line must be quiet for an RTU frame to end (meaningful
    // where IsRTUFraming): the baud rate's on a serial line, a fixed gap for
    // RTU over TCP.
    virtual long SilentIntervalUs() const;
    // One raw read without conversion: the count, 0 when the peer closed or
    // the line hung up, -1 with *err (EAGAIN: nothing there yet).
    virtual int ReadRaw(unsigned char* buf, int size, int* err);

    // Quiet: failure lines and frame dumps of this transport are dropped
    // (a caller that logs a failure burst once with its count sets it).
    void SetQuiet(bool quiet) { m_bQuiet = quiet; }
    bool IsQuiet() const { return m_bQuiet; }

    std::stringstream m_sstrLog;
    int m_nSocketFd;  // connection descriptor, -1 when closed
    int m_nMode;      // PortMode

protected:
    // Drops input that is waiting before a request goes out.
    virtual void FlushInput();
    // Whether a reply in Modbus TCP form can answer a request to unitId
    // (ModbusTCPReplyMismatch); logs why not.
    bool AnswersRequest(const unsigned char* reply, int len, unsigned char unitId);
    // Log helper: m_sstrLog to m_pLog (unless quiet), then cleared.
    void FlushLog();
    // Frame dump through m_pLog unless quiet.
    void LogFrame(unsigned char* buf, int len, int direction);

    bool m_bQuiet = false;
};
