#pragma once

#include <chrono>
#include <string>

namespace qelotest {

// Reads what a program writes to its debug FIFO "/tmp/<name>.fifo": creates
// the FIFO when missing and keeps everything read so far.
class FifoReader {
public:
    explicit FifoReader(const std::string& path);
    ~FifoReader();
    FifoReader(const FifoReader&) = delete;
    FifoReader& operator=(const FifoReader&) = delete;

    // Everything read so far, after reading what is waiting.
    std::string Drain();
    // True once `text` has been read, false after `timeout`.
    bool WaitFor(const std::string& text, std::chrono::milliseconds timeout);

private:
    int fd_ = -1;
    std::string text_;
};

}  // namespace qelotest
