#pragma once

// Helpers shared by the Modbus server driver tests: tag lines, per-driver
// file names and a raw Modbus TCP client socket.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace mbsrvtest {

// One per-driver file line: the supervisor's unit prefix and the 18 columns
// the server reads (no initial value, no deadband).
struct SimTagSpec {
    unsigned tid = 1;
    int reg = 0;
    int fc = 3;
    int size = 16;
    int isSigned = 0;
    std::string poll = "fastest";
    std::string simMin = "0";
    std::string simMax = "100";
    std::string simStep = "0";
    std::string simType = "ascend";
    int fmt = 0;
};

std::string SimTagLine(const SimTagSpec& s);

// "<type>_drv_<id>_<port>_1_x_x_x_x_x_x_x_x.csv": the name the supervisor
// gives a Modbus server's per-driver file (type "mbsrv" or "mbsrvs").
std::string PerDriverFileName(const std::string& type, const std::string& id, int port);

// Debian's mbpoll reading once from 127.0.0.1:port (0-based addresses, data
// type `type`): the values it prints, by address; its whole output in `out`.
std::map<int, long> MbpollRead(int port, const std::string& type, int start, int count, std::string* out);
// The same read as a Modbus RTU master on a serial line (8N1 at baud).
std::map<int, long> MbpollReadRtu(const std::string& device, const std::string& type, int start, int count,
                                  std::string* out, int baud = 9600);

using Bytes = std::vector<unsigned char>;

// Read request (function code, start, count) in Modbus TCP form.
Bytes ReadRequest(uint16_t tid, uint8_t unit, uint8_t fc, uint16_t start, uint16_t count);

// A blocking loopback TCP client with deadlines on every wait.
class RawClient {
public:
    RawClient() = default;
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // Retries until the server listens and takes the connection, up to timeoutMs.
    bool Connect(int port, int timeoutMs = 5000);
    bool Send(const Bytes& b);
    // Exactly n bytes, or fewer when the peer closed or the time ran out.
    Bytes Receive(size_t n, int timeoutMs = 3000);
    // A whole Modbus TCP reply (header, then the length it announces).
    Bytes ReceiveFrame(int timeoutMs = 3000);
    // True when the peer closes the connection within timeoutMs.
    bool WaitClosed(int timeoutMs = 3000);
    void Close();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

}  // namespace mbsrvtest
