/*
 * Drives Modbus RTU over a local serial device. Init splits the parameter string and keeps each
 * field as text. Connect opens the device non-blocking and applies those fields as raw line
 * settings. SendData and ReceiveData convert between the drivers' TCP form and the wire's RTU
 * form. The base class's SendAndReceiveData uses the other overrides here: ReadRaw reports a
 * hung-up line, SilentIntervalUs ends frames that carry no length, and FlushInput drops stale
 * bytes before each request. Fields are checked only when Connect runs, so Init accepts an
 * unsupported baud rate.
 */
#include "SerialPort.h"

#include "CLog.h"
#include "Utils.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <strings.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

SerialPort::SerialPort() = default;

SerialPort::~SerialPort() = default;

bool SerialPort::Init(const std::string& params, const std::string&)
{
    std::vector<std::string> f;
    // Fields past the sixth are ignored; fewer than six fail.
    Tokenize(params, f, '_', true, false, false);
    if (f.size() < 6) {
        m_sstrLog << "SerialPort: Invalid port parameters. Need tty_baud_parity_databits_stopbits_flow";
        FlushLog();
        return false;
    }
    // The tty name becomes a device path: keep it inside /dev.
    if (!IsSafeName(f[0])) {
        m_sstrLog << "SerialPort: Invalid serial device name";
        FlushLog();
        return false;
    }
    m_nMode = PORT_MODE_SERIAL;
    m_strDevicePath = "/dev/" + f[0];
    m_strBaudRate = f[1];
    m_strParity = f[2];
    m_strDataBits = f[3];
    m_strStopBits = f[4];
    m_strFlowControl = f[5];
    return true;
}

bool SerialPort::Connect()
{
    // An open port is kept as it is, and its settings are not applied again.
    if (m_nSocketFd >= 0)
        return true;
    // Non-blocking, so reads give EAGAIN instead of waiting, and the base class waits with poll.
    // O_NOCTTY keeps the device from becoming the process's controlling terminal.
    m_nSocketFd = open(m_strDevicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m_nSocketFd < 0) {
        m_sstrLog << "Unable to open serial port [" << m_strDevicePath << "]";
        FlushLog();
        return false;
    }
    // A line that cannot be configured is closed again, so IsConnected stays false.
    if (!ConfigureLine()) {
        Disconnect();
        return false;
    }
    return true;
}

bool SerialPort::ConfigureLine()
{
    struct termios tty;
    if (tcgetattr(m_nSocketFd, &tty) != 0) {
        m_sstrLog << "SerialPort: tcgetattr() call failed. errno = [" << errno << "]";
        FlushLog();
        return false;
    }
    if (!FillLineSettings(tty))
        return false;
    if (tcsetattr(m_nSocketFd, TCSANOW, &tty) != 0) {
        m_sstrLog << "SerialPort: tcsetattr() call failed. errno = [" << errno << "]";
        FlushLog();
        return false;
    }
    // Bytes held from before the settings took effect are dropped in both directions.
    tcflush(m_nSocketFd, TCIOFLUSH);
    return true;
}

bool SerialPort::FillLineSettings(struct termios& tty)
{
    static const struct {
        const char* text;
        speed_t speed;
    } bauds[] = {{"230400", B230400}, {"115200", B115200}, {"57600", B57600}, {"38400", B38400},
                 {"19200", B19200},   {"9600", B9600},     {"4800", B4800},   {"2400", B2400},
                 {"1800", B1800},     {"1200", B1200},     {"600", B600},     {"300", B300}};
    bool found = false;
    // The match is on exact text: "9600" selects B9600, while "09600" is unsupported.
    for (const auto& b : bauds) {
        if (m_strBaudRate == b.text) {
            cfsetispeed(&tty, b.speed);
            cfsetospeed(&tty, b.speed);
            found = true;
            break;
        }
    }
    if (!found) {
        m_sstrLog << "Unsupported Serial Port Baudrate [" << m_strBaudRate
                  << "]. Valid [230400,115200,57600,38400,19200,9600,4800,2400,600,300]";
        FlushLog();
        return false;
    }

    // Any parity other than N or O, for example "E", selects even parity.
    if (strcasecmp(m_strParity.c_str(), "N") == 0) {
        tty.c_cflag &= ~static_cast<tcflag_t>(PARENB);
    } else if (strcasecmp(m_strParity.c_str(), "O") == 0) {
        tty.c_cflag |= PARENB | PARODD;
    } else {
        tty.c_cflag |= PARENB;
        tty.c_cflag &= ~static_cast<tcflag_t>(PARODD);
    }

    tty.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
    if (m_strDataBits == "8") {
        tty.c_cflag |= CS8;
    } else if (m_strDataBits == "7") {
        tty.c_cflag |= CS7;
    } else {
        m_sstrLog << "Unsupported Serial Port Databits [" << m_strDataBits << "]. Valid 8 and 7";
        FlushLog();
        return false;
    }

    // Any stop bit text other than "1" selects two stop bits. Likewise, flow control is on only
    // for "1".
    if (m_strStopBits == "1")
        tty.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
    else
        tty.c_cflag |= CSTOPB;

    if (m_strFlowControl == "1")
        tty.c_cflag |= CRTSCTS;
    else
        tty.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);

    // CLOCAL ignores the modem control lines. The clearing below makes the line raw: no line
    // editing, echo, signals, flow control characters or byte translation that would change binary
    // frames.
    tty.c_cflag |= CREAD | CLOCAL;
    tty.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG | IEXTEN);
    tty.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | IGNBRK | BRKINT | PARMRK | ISTRIP |
                                          INLCR | IGNCR | ICRNL);
    tty.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tty.c_cc[VMIN] = 20;
    tty.c_cc[VTIME] = 25;
    return true;
}

int SerialPort::ReceiveData(unsigned char* buf, int size, int* err)
{
    int n = ReadRaw(buf, size, err);
    if (n <= 0)
        return n;
    // Each read is converted on its own, so it must hold a whole RTU frame with its CRC; a partial
    // frame fails the CRC check.
    return ConvertModbusRTUDataToTCPData(buf, n);
}

int SerialPort::SendData(unsigned char* buf, int len)
{
    int rtuLen = len;
    // The conversion writes the CRC just past the TCP frame in buf and returns a pointer 6 bytes
    // in; a frame that is only a header gives null.
    unsigned char* rtu = ConvertModbusTCPDataToRTUData(buf, rtuLen);
    if (rtu == nullptr)
        return -1;
    int sent = 0;
    int waits = 0;
    while (sent < rtuLen) {
        ssize_t n = write(m_nSocketFd, rtu + sent, static_cast<size_t>(rtuLen - sent));
        if (n > 0) {
            sent += static_cast<int>(n);
            waits = 0;
            continue;
        }
        // A write of 0 bytes counts as EIO, so it fails instead of looping.
        int e = n < 0 ? errno : EIO;
        if (n < 0 && e == EINTR)
            continue;
        // A full output buffer is waited out in 10 ms steps, at most 6000 in a row (60 s); any
        // progress resets the count.
        if (n < 0 && (e == EAGAIN || e == EWOULDBLOCK) && waits < 6000) {
            ++waits;
            usleep(10 * 1000);
            continue;
        }
        m_sstrLog << "SerialPort: write() call failed. errno = [" << e << "]";
        FlushLog();
        return -1;
    }
    // Returns the TCP-form length, as Port::SendData promises, not the count of RTU bytes written.
    return len;
}

void SerialPort::SleepBeforeSelectAndReceive()
{
    // Gives the line time to deliver more of the reply before the first read.
    usleep(100 * 1000);
}

int SerialPort::ReadRaw(unsigned char* buf, int size, int* err)
{
    int n = static_cast<int>(read(m_nSocketFd, buf, static_cast<size_t>(size)));
    if (err)
        *err = n < 0 ? errno : 0;
    if (n == 0) {
        // Non-blocking raw reads give EAGAIN when nothing is there; 0 only
        // comes from a line that hung up (adapter pulled, pty peer closed),
        // and it comes for ever while the line keeps polling readable.
        m_sstrLog << "SerialPort: line [" << m_strDevicePath << "] hung up";
        FlushLog();
    }
    return n;
}

long SerialPort::SilentIntervalUs() const
{
    // Bits per character are 1 start, 7 or 8 data, 1 parity unless N, and 1 or 2 stop. For 9600
    // 8N1 that is 10 bits, and ModbusRTUSilentIntervalUs gives 3646 us.
    int bits = 1 + (m_strDataBits == "7" ? 7 : 8);
    if (strcasecmp(m_strParity.c_str(), "N") != 0)
        ++bits;
    bits += m_strStopBits == "1" ? 1 : 2;
    // atol of a non-numeric baud gives 0, which ModbusRTUSilentIntervalUs turns into 1750 us.
    return ModbusRTUSilentIntervalUs(atol(m_strBaudRate.c_str()), bits);
}

void SerialPort::FlushInput()
{
    // Only bytes received and not yet read are dropped; output is untouched.
    if (m_nSocketFd >= 0)
        tcflush(m_nSocketFd, TCIFLUSH);
}
