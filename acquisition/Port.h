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

    std::stringstream m_sstrLog;
    int m_nSocketFd;  // connection descriptor, -1 when closed
    int m_nMode;      // PortMode

protected:
    // Gathering primitives: one raw read without conversion (0 = peer closed,
    // -1 with *err), whether replies come in RTU form, and dropping input
    // that is waiting before a request goes out.
    virtual int ReadRaw(unsigned char* buf, int size, int* err);
    virtual bool IsRTUFraming() const;
    virtual void FlushInput();
    // Log helper: m_sstrLog to m_pLog, then cleared.
    void FlushLog();
};
