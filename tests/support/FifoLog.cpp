/*
 * Creates the FIFO under /tmp and opens it non-blocking, so the constructor does not wait for a
 * writer. A background thread polls the FIFO every 20 ms and appends what it reads to text_ under
 * mtx_, while text, WaitFor and Lines read copies of that text from other threads. The destructor
 * sets stop_ and joins the thread before closing fd_, so the thread never reads a closed
 * descriptor.
 */
#include "FifoLog.h"

#include "Process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

namespace qelotest {

FifoLog::FifoLog(const std::string& name) : path_("/tmp/" + name + ".fifo")
{
    mkfifo(path_.c_str(), 0666);
    fd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    reader_ = std::thread([this] {
        char buf[65536];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 20 ms timeout bounds how long the thread takes to notice stop_.
            if (poll(&p, 1, 20) <= 0)
                continue;
            ssize_t n = read(fd_, buf, sizeof(buf));
            if (n > 0) {
                std::lock_guard<std::mutex> lock(mtx_);
                text_.append(buf, static_cast<size_t>(n));
            } else {
                // A read that returns nothing, such as end of file with no writer present, is
                // followed by a short pause so the loop does not spin.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    });
}

FifoLog::~FifoLog()
{
    stop_ = true;
    reader_.join();
    close(fd_);
}

std::string FifoLog::text()
{
    std::lock_guard<std::mutex> lock(mtx_);
    return text_;
}

bool FifoLog::WaitFor(const std::string& line, std::chrono::milliseconds timeout)
{
    return qelotest::WaitFor([&] { return text().find(line) != std::string::npos; }, timeout);
}

std::string FifoLog::Lines()
{
    // A line is dropped when "Send: " or "Recv: " appears anywhere in it. A last line with no
    // newline is still kept.
    std::istringstream in(text());
    std::string out, l;
    while (std::getline(in, l))
        if (l.find("Send: ") == std::string::npos && l.find("Recv: ") == std::string::npos)
            out += l + "\n";
    return out;
}

}  // namespace qelotest
