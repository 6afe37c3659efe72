/*
 * Helpers for the Modbus server tests: they write simulated-tag lines and per-driver file names,
 * run mbpoll once and parse what it prints, build Modbus TCP read requests, and wrap a loopback
 * socket in RawClient. RawClient's Connect must come before Send, Receive, ReceiveFrame or
 * WaitClosed, and it drops any earlier socket first.
 */
#include "MbsrvTestUtil.h"

#include "Process.h"
#include "PtyPair.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

namespace mbsrvtest {

// Columns in order: unit prefix 1, tid, name "tag<tid>", register, function code, size,
// signedness, fixed 0,0,0,1, poll, simulation min/max/step/type, fixed 3600, then fmt.
std::string SimTagLine(const SimTagSpec& s)
{
    return "1," + std::to_string(s.tid) + ",tag" + std::to_string(s.tid) + "," + std::to_string(s.reg) + "," +
           std::to_string(s.fc) + "," + std::to_string(s.size) + "," + std::to_string(s.isSigned) +
           ",0,0,0,1," + s.poll + "," + s.simMin + "," + s.simMax + "," + s.simStep + "," + s.simType +
           ",3600," + std::to_string(s.fmt);
}

// Example: ("mbsrvs", "3", 5020) gives "mbsrvs_drv_3_5020_1_x_x_x_x_x_x_x_x.csv"; ServeTest
// overwrites the "1" after the port with its framing word.
std::string PerDriverFileName(const std::string& type, const std::string& id, int port)
{
    return type + "_drv_" + id + "_" + std::to_string(port) + "_1_x_x_x_x_x_x_x_x.csv";
}

// Values mbpoll prints for one read ("[address]: value" lines).
static std::map<int, long> MbpollValues(const std::vector<std::string>& args, std::string* out)
{
    using namespace std::chrono_literals;
    qelotest::Process p(args);
    // The output is parsed however the process ended, so a failed run yields an empty or partial
    // map.
    p.wait(15s);
    *out = p.log();
    std::map<int, long> values;
    std::istringstream lines(*out);
    std::string line;
    while (std::getline(lines, line)) {
        int address = 0;
        long value = 0;
        // Only lines in the "[address]: value" form count; a repeated address keeps its last
        // value.
        if (sscanf(line.c_str(), "[%d]: %ld", &address, &value) == 2)
            values[address] = value;
    }
    return values;
}

std::map<int, long> MbpollRead(int port, const std::string& type, int start, int count, std::string* out)
{
    return MbpollValues({"mbpoll", "-m", "tcp", "-p", std::to_string(port), "-a", "1", "-0", "-r",
                         std::to_string(start), "-c", std::to_string(count), "-t", type, "-B", "-1", "-o", "2",
                         "127.0.0.1"},
                        out);
}

std::map<int, long> MbpollReadRtu(const std::string& device, const std::string& type, int start, int count,
                                  std::string* out, int baud)
{
    return MbpollValues({"mbpoll", "-m", "rtu", "-b", std::to_string(baud), "-P", "none", "-a", "1", "-0", "-r",
                         std::to_string(start), "-c", std::to_string(count), "-t", type, "-B", "-1", "-o", "2",
                         device},
                        out);
}

Bytes ReadRequest(uint16_t tid, uint8_t unit, uint8_t fc, uint16_t start, uint16_t count)
{
    // The header holds the big-endian tid, protocol id 0 and length 6 (unit, function code and
    // four bytes). For example, (1,1,3,1000,3) gives 00 01 00 00 00 06 01 03 03 E8 00 03.
    return Bytes{static_cast<unsigned char>(tid >> 8), static_cast<unsigned char>(tid & 0xFF), 0, 0, 0, 6,
                 unit, fc, static_cast<unsigned char>(start >> 8), static_cast<unsigned char>(start & 0xFF),
                 static_cast<unsigned char>(count >> 8), static_cast<unsigned char>(count & 0xFF)};
}

RawClient::~RawClient()
{
    Close();
}

void RawClient::Close()
{
    if (fd_ >= 0)
        close(fd_);
    // Resetting to -1 makes repeated Close calls and the destructor harmless.
    fd_ = -1;
}

bool RawClient::Connect(int port, int timeoutMs)
{
    Close();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
            int one = 1;
            // With Nagle off, the tests' deliberately split writes leave as separate segments. A
            // failure here is ignored.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            fd_ = fd;
            return true;
        }
        // A refused connect closes that socket and retries every 20 ms, because the server thread
        // may not be listening yet.
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool RawClient::Send(const Bytes& b)
{
    return qelotest::WriteAll(fd_, b);
}

Bytes RawClient::Receive(size_t n, int timeoutMs)
{
    return qelotest::ReadExactly(fd_, n, timeoutMs);
}

Bytes RawClient::ReceiveFrame(int timeoutMs)
{
    Bytes head = Receive(6, timeoutMs);
    // A short header is returned as-is, so a timeout or close shows up as an empty or short frame.
    if (head.size() < 6)
        return head;
    // Bytes 4 and 5 are the big-endian count of everything after the header. For example, 00 09
    // means 9 more bytes, 15 in all, as in kAnswer1000.
    size_t len = (static_cast<size_t>(head[4]) << 8) | head[5];
    Bytes rest = Receive(len, timeoutMs);
    head.insert(head.end(), rest.begin(), rest.end());
    return head;
}

bool RawClient::WaitClosed(int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            unsigned char buf[512];
            // Data that arrives is read and discarded. Only end-of-stream or a hard error such as
            // a reset counts as closed.
            ssize_t r = recv(fd_, buf, sizeof(buf), 0);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR))
                return true;
        }
    }
    return false;
}

}  // namespace mbsrvtest
