#pragma once

// Helpers shared by the transport and driver base tests.

#include "CLog.h"
#include "ModbusRtuBytes.h"
#include "Process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <termios.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace porttest {

using Bytes = std::vector<unsigned char>;

inline Bytes Hex(const std::string& text)
{
    Bytes out;
    std::string digits;
    for (char c : text)
        if (isxdigit(static_cast<unsigned char>(c)))
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string ToHex(const unsigned char* p, int n)
{
    std::string s;
    char b[4];
    for (int i = 0; i < n; ++i) {
        snprintf(b, sizeof(b), i ? " %02X" : "%02X", p[i]);
        s += b;
    }
    return s;
}

using qelotest::RefCRC;
using qelotest::WithCRC;

// The process logger writes to standard output until it is given a FIFO;
// tests read log lines from there.
inline void EnsureLogger()
{
    if (m_pLog == nullptr)
        m_pLog = new CLog;
}

// Every test binary that includes this header has its logger from the start.
struct LoggerSetup {
    LoggerSetup() { EnsureLogger(); }
};
inline LoggerSetup g_loggerSetup;

class LogCapture {
public:
    LogCapture() { testing::internal::CaptureStdout(); }
    ~LogCapture()
    {
        if (!done_)
            testing::internal::GetCapturedStdout();
    }
    std::string Take()
    {
        done_ = true;
        return testing::internal::GetCapturedStdout();
    }

private:
    bool done_ = false;
};

// Reads exactly n bytes from fd within ms; returns what it got.
inline Bytes ReadExactly(int fd, size_t n, int ms)
{
    Bytes out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < n) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now())
                                        .count());
        if (left <= 0)
            break;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0)
            break;
        unsigned char buf[512];
        ssize_t r = read(fd, buf, std::min(sizeof(buf), n - out.size()));
        if (r <= 0) {
            if (r < 0 && errno == EAGAIN)
                continue;
            break;
        }
        out.insert(out.end(), buf, buf + r);
    }
    return out;
}

// A socat pty pair linked under /dev: "/dev/<nameA>" and "/dev/<nameB>".
// Names are unique per test process, so parallel test processes never meet.
class PtyPair {
public:
    PtyPair()
    {
        static int counter = 0;
        std::string base = "ttyqt" + std::to_string(getpid()) + "n" + std::to_string(++counter);
        nameA = base + "a";
        nameB = base + "b";
        proc_ = std::make_unique<qelotest::Process>(std::vector<std::string>{
            "socat", "-d", "-d", "pty,raw,echo=0,link=/dev/" + nameA,
            "pty,raw,echo=0,link=/dev/" + nameB});
        bool up = qelotest::WaitFor(
            [&] {
                struct stat st;
                return stat(("/dev/" + nameA).c_str(), &st) == 0 &&
                       stat(("/dev/" + nameB).c_str(), &st) == 0;
            },
            std::chrono::seconds(5), std::chrono::milliseconds(5));
        if (!up)
            throw std::runtime_error("socat pty pair did not come up: " + proc_->log());
    }
    ~PtyPair()
    {
        proc_->stop();
        unlink(("/dev/" + nameA).c_str());
        unlink(("/dev/" + nameB).c_str());
    }
    // Opens the far end raw and non-blocking.
    int OpenB() const
    {
        int fd = open(("/dev/" + nameB).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            struct termios t;
            if (tcgetattr(fd, &t) == 0) {
                cfmakeraw(&t);
                tcsetattr(fd, TCSANOW, &t);
            }
        }
        return fd;
    }

    std::string nameA;
    std::string nameB;

private:
    std::unique_ptr<qelotest::Process> proc_;
};

// The libmodbus slave built beside the tests; ready once it says so.
inline std::unique_ptr<qelotest::Process> StartSlave(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{PORT_MODBUS_SLAVE};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = std::make_unique<qelotest::Process>(argv);
    bool ready = qelotest::WaitFor([&] { return p->log().find("READY") != std::string::npos || !p->alive(); },
                                   std::chrono::seconds(5), std::chrono::milliseconds(5));
    if (!ready || !p->alive())
        throw std::runtime_error("modbus slave did not start: " + p->log());
    return p;
}

}  // namespace porttest
