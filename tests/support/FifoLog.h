#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace qelotest {

// A program's debug FIFO "/tmp/<name>.fifo", read all the time by a thread of
// its own, so the program never finds it full and no line is dropped.
class FifoLog {
public:
    explicit FifoLog(const std::string& name);
    ~FifoLog();
    FifoLog(const FifoLog&) = delete;
    FifoLog& operator=(const FifoLog&) = delete;

    // Everything read so far.
    std::string text();
    // True once `line` has been read, false after `timeout`.
    bool WaitFor(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // The log without the frame dumps ("Send: " and "Recv: " lines).
    std::string Lines();

private:
    std::string path_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mtx_;
    std::string text_;
    std::thread reader_;
};

}  // namespace qelotest
