#pragma once

// Every debug FIFO ("/tmp/<name>.fifo") of the machines of a system test,
// read from the moment it appears until Stop. One reader per FIFO: two would
// split its lines between them, and a FIFO nobody reads drops lines once
// full. Programs hold their FIFO open while they run, so what a program
// wrote before its FIFO was found still waits in it. A FIFO removed and made
// anew at the same path (a regeneration restarts the drivers) is followed.

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

class FifoWatch {
public:
    using Clock = std::chrono::steady_clock;
    struct Line {
        Clock::time_point at;  // when it was read (within about 20 ms of its writing)
        std::string text;
    };

    FifoWatch();
    ~FifoWatch();
    FifoWatch(const FifoWatch&) = delete;
    FifoWatch& operator=(const FifoWatch&) = delete;

    // Watches the FIFOs of a folder (a machine's /tmp seen from the test).
    void Add(const std::string& machine, const std::string& dir);
    // Reads what is waiting and stops watching; what was read stays.
    void Stop();

    // Lines of the machine's "/tmp/<fifo>.fifo" read so far.
    std::vector<Line> Lines(const std::string& machine, const std::string& fifo);
    // The read time of the first such line at or after `from` that holds `text`.
    std::optional<Clock::time_point> First(const std::string& machine, const std::string& fifo,
                                           const std::string& text, Clock::time_point from);
    // Every FIFO read so far: "<machine> <fifo>" and its whole text.
    std::vector<std::pair<std::string, std::string>> Texts();

private:
    struct Fifo {
        int fd = -1;
        dev_t dev = 0;  // of the FIFO fd reads: a new one at the path is opened instead
        ino_t ino = 0;
        std::string partial;
        std::vector<Line> lines;
    };

    void Poll();  // with m_mutex held
    void Drain(Fifo& f);  // reads what waits in f and splits off its whole lines

    std::mutex m_mutex;
    std::vector<std::pair<std::string, std::string>> m_dirs;  // machine, folder
    std::map<std::pair<std::string, std::string>, Fifo> m_fifos;  // (machine, fifo name)
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};
