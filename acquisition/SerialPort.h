#pragma once

#include "Port.h"

#include <string>
#include <termios.h>

// Modbus RTU on a serial line. Parameters: tty_baud_parity_databits_stopbits_flow,
// e.g. "tty0_9600_N_8_1_0"; the device is "/dev/" + tty.
class SerialPort : public Port {
public:
    SerialPort();
    ~SerialPort() override;

    bool Init(const std::string& params, const std::string& driverType) override;
    bool Connect() override;
    int ReceiveData(unsigned char* buf, int size, int* err) override;
    int SendData(unsigned char* buf, int len) override;
    void SleepBeforeSelectAndReceive() override;  // 100 ms

    std::string m_strDevicePath;
    std::string m_strBaudRate;
    std::string m_strParity;
    std::string m_strDataBits;
    std::string m_strStopBits;
    std::string m_strFlowControl;

    // The line parameters written into tty (the rest of tty kept); false,
    // logged, for an unsupported baud rate or data bit count.
    bool FillLineSettings(struct termios& tty);

    int ReadRaw(unsigned char* buf, int size, int* err) override;
    bool IsRTUFraming() const override { return true; }
    // 3.5 characters of this line's settings (start, data, parity and stop bits).
    long SilentIntervalUs() const override;

protected:
    void FlushInput() override;
    // Reads, fills and applies the settings, then flushes both directions.
    bool ConfigureLine();
};
