/*
 * Implements Modbus TCP transport over a plain socket, either as a client of one device or as a
 * server that listens and accepts one client at a time. Init parses the underscore-separated
 * parameters into address, port and framing; Connect then opens or accepts the socket, and later
 * calls return at once while a socket is held. Reads and writes do not block; with RTU framing,
 * ReceiveData and SendData convert each frame between the TCP and RTU forms on the way through.
 * The listening socket outlives client connections and is closed only by Disconnect or the
 * destructor.
 */
#include "EthernetTCPPort.h"

#include "CLog.h"
#include "Utils.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Decimal TCP port 1..65535, digits only.
bool ParseTCPPort(const std::string& text, int& port)
{
    // The five-digit cap keeps atoi in range; "0502" parses as 502, while "0" and "65536" fail the
    // range check.
    if (text.empty() || text.size() > 5)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    int v = atoi(text.c_str());
    if (v < 1 || v > 65535)
        return false;
    port = v;
    return true;
}

// Sets O_NONBLOCK; null when done, else the fcntl() step that failed.
const char* SetNonBlockingStep(int fd)
{
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0)
        return "fcntl() to get flags call failed";
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return "fcntl() to set flags call failed";
    return nullptr;
}

bool SetNonBlocking(int fd)
{
    return SetNonBlockingStep(fd) == nullptr;
}

}  // namespace

EthernetTCPPort::EthernetTCPPort()
    : m_nTCPPort(0),
      m_bRTUOverTCP(false),
      m_nListenFd(-1),
      m_nConnectTimeoutMs(3000),
      m_lSilentIntervalUs(MODBUS_RTU_OVER_TCP_SILENT_US)
{
}

EthernetTCPPort::~EthernetTCPPort()
{
    if (m_nListenFd >= 0)
        close(m_nListenFd);
    m_nListenFd = -1;
}

bool EthernetTCPPort::Init(const std::string& params, const std::string& driverType)
{
    std::vector<std::string> f;
    Tokenize(params, f, '_', true, false, false);
    size_t framing = 0;
    if (driverType == "mbpoll") {
        m_nMode = PORT_MODE_TCP_CLIENT;
        if (f.size() < 5)
            return false;
        m_strServerIP = f[0] + "." + f[1] + "." + f[2] + "." + f[3];
        if (!ValidateIPAddress(m_strServerIP, false)) {
            m_sstrLog << "EthernetTCPPort: Invalid server IP address";
            FlushLog();
            return false;
        }
        if (!ParseTCPPort(f[4], m_nTCPPort)) {
            m_sstrLog << "EthernetTCPPort: Invalid server TCP port";
            FlushLog();
            return false;
        }
        framing = 5;
    } else if (driverType == "mbsrv" || driverType == "mbsrvs" || driverType == "pdx") {
        m_nMode = driverType == "mbsrv"    ? PORT_MODE_TCP_SERVER
                  : driverType == "mbsrvs" ? PORT_MODE_TCP_SERVER_SIM
                                           : PORT_MODE_TCP_SERVER_PDX;
        if (f.empty())
            return false;
        m_strServerIP.clear();
        if (!ParseTCPPort(f[0], m_nTCPPort)) {
            m_sstrLog << "EthernetTCPPort: Invalid TCP port";
            FlushLog();
            return false;
        }
        // pdx gets framing 0, which the check below treats as having no framing word, so a pdx
        // port is always plain TCP.
        framing = driverType == "pdx" ? 0 : 1;
    } else {
        return false;
    }
    m_bRTUOverTCP = framing > 0 && f.size() > framing && f[framing] == "r";
    return true;
}

// In server mode true can also mean no client has connected yet, with m_nSocketFd left at -1; the
// next call tries accept again.
bool EthernetTCPPort::Connect()
{
    if (m_nSocketFd >= 0)
        return true;
    if (m_nMode == PORT_MODE_TCP_CLIENT)
        return ConnectAsClient();
    return ConnectAsServer();
}

bool EthernetTCPPort::ConnectAsClient()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        m_sstrLog << "FATAL: MbpollDataSource: socket() call failed";
        FlushLog();
        return false;
    }
    m_sstrLog << "Connecting to Server - " << m_strServerIP << ":" << m_nTCPPort << "...";
    FlushLog();

    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(m_nTCPPort));
    // If the address does not parse or the socket cannot be made non-blocking, ok stays false and
    // the socket is closed below.
    bool ok = inet_pton(AF_INET, m_strServerIP.c_str(), &addr.sin_addr) == 1 && SetNonBlocking(fd);
    if (ok) {
        // Non-blocking connect with a bound: a dead device must not hold the
        // poll loop for the kernel's two minutes.
        int r = connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr));
        // A poll timeout (pr 0) fails the connect; otherwise SO_ERROR carries the outcome of the
        // pending connect.
        if (r != 0 && errno == EINPROGRESS) {
            struct pollfd p = {fd, POLLOUT, 0};
            int pr;
            do {
                pr = poll(&p, 1, m_nConnectTimeoutMs);
            } while (pr < 0 && errno == EINTR);
            int soerr = 0;
            socklen_t slen = sizeof(soerr);
            ok = pr == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &slen) == 0 && soerr == 0;
        } else {
            ok = r == 0;
        }
    }
    if (!ok) {
        m_sstrLog << "EthernetTCPPort: connect() call failed. Unable to connect to Server at IP = "
                  << m_strServerIP << ":" << m_nTCPPort << "...";
        FlushLog();
        close(fd);
        m_nSocketFd = -1;
        return false;
    }
    m_nSocketFd = fd;
    return true;
}

bool EthernetTCPPort::ConnectAsServer()
{
    // The listening socket is made once and kept, so later calls only retry accept on it.
    if (m_nListenFd < 0) {
        m_sstrLog << "Server Starting...";
        FlushLog();
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            m_sstrLog << "socket() call failed...exiting";
            FlushLog();
            return false;
        }
        if (const char* failed = SetNonBlockingStep(fd)) {
            m_sstrLog << failed << "...exiting";
            FlushLog();
            close(fd);
            return false;
        }
        int on = 1;
        // SO_REUSEADDR lets a restarted driver bind the port while old connections still linger in
        // TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        struct sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(static_cast<uint16_t>(m_nTCPPort));
        if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
            m_sstrLog << "bind() call failed! - errno " << errno << "...";
            FlushLog();
            close(fd);
            // The supervisor starts the driver again; the port may be free then.
            exit(0);
        }
        // A backlog of one: a single client is served at a time.
        if (listen(fd, 1) != 0) {
            m_sstrLog << "bind() call failed!";
            FlushLog();
            close(fd);
            return false;
        }
        m_nListenFd = fd;
    }
    int c = accept(m_nListenFd, nullptr, nullptr);
    if (c < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
            return true;  // no client waiting
        m_sstrLog << "accept() call failed...exiting";
        FlushLog();
        return false;
    }
    // On Linux an accepted socket does not inherit O_NONBLOCK or close-on-exec from the listener,
    // so both are set here.
    fcntl(c, F_SETFD, FD_CLOEXEC);
    if (const char* failed = SetNonBlockingStep(c)) {
        m_sstrLog << failed << " 2...exiting";
        FlushLog();
        close(c);
        return false;
    }
    m_nSocketFd = c;
    m_sstrLog << "host connected. host socket = " << c;
    FlushLog();
    return true;
}

// With RTU framing the raw bytes go through ConvertModbusRTUDataToTCPData and its length is
// returned; a result below 1 becomes -1 while *err keeps the read's 0.
int EthernetTCPPort::ReceiveData(unsigned char* buf, int size, int* err)
{
    int n = EthernetTCPPort::ReadRaw(buf, size, err);
    if (n <= 0 || !m_bRTUOverTCP)
        return n;
    int r = ConvertModbusRTUDataToTCPData(buf, n);
    return r < 1 ? -1 : r;
}

// Returns the caller's len, not the converted length, so callers can compare it with what they
// passed; a partial send counts as a failure and is not retried.
int EthernetTCPPort::SendData(unsigned char* buf, int len)
{
    unsigned char* out = buf;
    int outLen = len;
    if (m_bRTUOverTCP) {
        out = ConvertModbusTCPDataToRTUData(buf, outLen);
        if (out == nullptr)
            return -1;
    }
    // MSG_NOSIGNAL: a peer that went away is a failed send, not a dead process.
    ssize_t n = send(m_nSocketFd, out, static_cast<size_t>(outLen), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n != outLen)
        return -1;
    return len;
}

// Closing the listener as well means the next server-mode Connect binds the port afresh.
void EthernetTCPPort::Disconnect()
{
    Port::Disconnect();
    if (m_nListenFd >= 0)
        close(m_nListenFd);
    m_nListenFd = -1;
}

bool EthernetTCPPort::IsConnected()
{
    return m_nSocketFd >= 0 && m_nListenFd >= 0;
}

void EthernetTCPPort::SleepBeforeSelectAndReceive() {}

// With RTU framing the transaction number check is skipped; otherwise the first two bytes must
// hold tsn big-endian, e.g. 0x0102 as 01 02.
bool EthernetTCPPort::CheckTSN(uint16_t tsn, unsigned char* buf, int len)
{
    if (m_bRTUOverTCP)
        return true;
    return len > 1 && buf[0] == (tsn >> 8) && buf[1] == (tsn & 0xFF);
}

int EthernetTCPPort::ReadRaw(unsigned char* buf, int size, int* err)
{
    // A result of 0 means the peer closed; *err carries errno only when the read fails.
    int n = static_cast<int>(recv(m_nSocketFd, buf, static_cast<size_t>(size), MSG_DONTWAIT));
    if (err)
        *err = n < 0 ? errno : 0;
    return n;
}

void EthernetTCPPort::FlushInput()
{
    if (m_nSocketFd < 0)
        return;
    unsigned char junk[512];
    // Bounded: a peer streaming garbage must not keep us here.
    for (int i = 0; i < 64; ++i) {
        ssize_t n = recv(m_nSocketFd, junk, sizeof(junk), MSG_DONTWAIT);
        if (n <= 0)
            break;
    }
}
