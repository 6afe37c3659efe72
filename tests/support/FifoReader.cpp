/*
 * Creates the FIFO when it is missing and opens it non-blocking. There is no thread: Drain reads
 * whatever is waiting each time it is called and adds it to text_, and WaitFor calls Drain every
 * 50 ms.
 */
#include "FifoReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Process.h"

namespace qelotest {

FifoReader::FifoReader(const std::string& path)
{
    mkfifo(path.c_str(), 0666);
    fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

FifoReader::~FifoReader()
{
    if (fd_ >= 0)
        close(fd_);
}

std::string FifoReader::Drain()
{
    char buf[4096];
    ssize_t n;
    // The loop ends when read finds no data or no writer, and it does nothing when open failed.
    while (fd_ >= 0 && (n = read(fd_, buf, sizeof(buf))) > 0)
        text_.append(buf, static_cast<size_t>(n));
    return text_;
}

bool FifoReader::WaitFor(const std::string& text, std::chrono::milliseconds timeout)
{
    return qelotest::WaitFor([&] { return Drain().find(text) != std::string::npos; }, timeout, 50ms);
}

}  // namespace qelotest
