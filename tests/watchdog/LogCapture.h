#pragma once

// Reads what the code under test logs through m_pLog: the logger writes to
// its FIFO, the test reads the other end.

#include "CLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace wdtest {

class LogCapture {
public:
    LogCapture()
    {
        static int counter = 0;
        name_ = "qelotest-wd-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
        delete m_pLog;
        m_pLog = new CLog;
        m_pLog->Init(name_.c_str());
        fd_ = open(("/tmp/" + name_ + ".fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    ~LogCapture()
    {
        delete m_pLog;
        m_pLog = nullptr;
        if (fd_ >= 0)
            close(fd_);
        unlink(("/tmp/" + name_ + ".fifo").c_str());
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Messages logged since the last call, time stamps removed.
    std::vector<std::string> Take()
    {
        char buf[4096];
        ssize_t n;
        while (fd_ >= 0 && (n = read(fd_, buf, sizeof(buf))) > 0)
            raw_.append(buf, static_cast<size_t>(n));
        std::vector<std::string> out;
        size_t pos = 0;
        while (pos < raw_.size()) {
            size_t nl = raw_.find('\n', pos);
            if (nl == std::string::npos)
                break;
            std::string line = raw_.substr(pos, nl - pos);
            // "HH:MM:SS.mmm:" in front of every message.
            if (line.size() >= 13 && line[2] == ':' && line[5] == ':' && line[12] == ':')
                line = line.substr(13);
            out.push_back(line);
            pos = nl + 1;
        }
        raw_.erase(0, pos);
        return out;
    }

    static bool Has(const std::vector<std::string>& lines, const std::string& msg)
    {
        for (const std::string& l : lines)
            if (l == msg)
                return true;
        return false;
    }

private:
    std::string name_;
    std::string raw_;
    int fd_ = -1;
};

}  // namespace wdtest
