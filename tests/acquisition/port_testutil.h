#pragma once

// Helpers shared by the transport and driver base tests.

#include "CLog.h"
#include "ModbusRtuBytes.h"
#include "Process.h"
#include "PtyPair.h"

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

using qelotest::PtyPair;
using qelotest::ReadExactly;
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
