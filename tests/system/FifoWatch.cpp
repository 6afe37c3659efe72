/*
 * Follows the named pipes ending in ".fifo" in registered folders, keeping one non-blocking read
 * end per (machine, name) and collecting their text as timed lines. A background thread polls
 * every 20 ms under m_mutex, and Add, Lines, Texts and Stop each poll again under the same lock,
 * so callers see everything written up to their call. Poll opens FIFOs as they appear and reopens
 * any replaced at the same path, and Drain moves waiting bytes into partial and splits off whole
 * lines; an unfinished tail waits in partial for its newline.
 */
#include "FifoWatch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

FifoWatch::FifoWatch()
{
    // Only Poll runs under the lock and the sleep does not, so the other methods can take the lock
    // between rounds.
    m_thread = std::thread([this] {
        while (!m_stop.load()) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                Poll();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
}

FifoWatch::~FifoWatch()
{
    Stop();
    // The FIFOs stay open after Stop so their lines remain readable; their descriptors are closed
    // only here.
    for (auto& [key, f] : m_fifos)
        if (f.fd >= 0)
            close(f.fd);
}

void FifoWatch::Add(const std::string& machine, const std::string& dir)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Folders are stored with a trailing slash so that entry names can be appended directly:
    // "/m/tmp" becomes "/m/tmp/".
    m_dirs.emplace_back(machine, dir.empty() || dir.back() == '/' ? dir : dir + "/");
    Poll();
}

void FifoWatch::Stop()
{
    m_stop.store(true);
    if (m_thread.joinable())
        m_thread.join();
    std::lock_guard<std::mutex> lock(m_mutex);
    // A last poll after the thread has ended catches what was written since its final round;
    // clearing m_dirs stops later calls from finding new FIFOs.
    Poll();
    m_dirs.clear();
}

void FifoWatch::Poll()
{
    static const std::string kEnding = ".fifo";
    for (const auto& [machine, dir] : m_dirs) {
        DIR* d = opendir(dir.c_str());
        if (d == nullptr)
            continue;
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() <= kEnding.size() || name.compare(name.size() - kEnding.size(), kEnding.size(), kEnding) != 0)
                continue;
            // Keyed by the name without ".fifo", e.g. "driver.fifo" gives "driver"; operator[]
            // creates the entry the first time it is seen.
            Fifo& f = m_fifos[{machine, name.substr(0, name.size() - kEnding.size())}];
            struct stat st;
            if (stat((dir + name).c_str(), &st) != 0 || !S_ISFIFO(st.st_mode))
                continue;
            // The same device and inode mean that the FIFO already held is still the one at this
            // path.
            if (f.fd >= 0 && st.st_ino == f.ino && st.st_dev == f.dev)
                continue;
            // A FIFO made anew (a restarted program's, after its folder was
            // cleared): what is left in the old one is read before it goes.
            if (f.fd >= 0) {
                Drain(f);
                close(f.fd);
                if (!f.partial.empty())
                    f.lines.push_back({Clock::now(), f.partial});
                f.partial.clear();
            }
            // O_NONBLOCK lets the read end open without a writer, and lets read return at once
            // when nothing waits.
            f.fd = open((dir + name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            struct stat held;
            if (f.fd >= 0 && fstat(f.fd, &held) == 0) {
                f.ino = held.st_ino;
                f.dev = held.st_dev;
            }
        }
        closedir(d);
    }
    for (auto& [key, f] : m_fifos)
        Drain(f);
}

void FifoWatch::Drain(Fifo& f)
{
    const Clock::time_point now = Clock::now();
    char buf[8192];
    ssize_t n;
    // Stops at 0 (no writer left) or at -1 (nothing waiting, or an error).
    while (f.fd >= 0 && (n = read(f.fd, buf, sizeof buf)) > 0)
        f.partial.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = f.partial.find('\n', start)) != std::string::npos; start = nl + 1)
        f.lines.push_back({now, f.partial.substr(start, nl - start)});
    f.partial.erase(0, start);
}

std::vector<FifoWatch::Line> FifoWatch::Lines(const std::string& machine, const std::string& fifo)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Poll();
    auto it = m_fifos.find({machine, fifo});
    return it != m_fifos.end() ? it->second.lines : std::vector<Line>{};
}

std::optional<FifoWatch::Clock::time_point> FifoWatch::First(const std::string& machine, const std::string& fifo,
                                                             const std::string& text, Clock::time_point from)
{
    for (const Line& l : Lines(machine, fifo))
        if (l.at >= from && l.text.find(text) != std::string::npos)
            return l.at;
    return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> FifoWatch::Texts()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Poll();
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [key, f] : m_fifos) {
        std::string text;
        for (const Line& l : f.lines)
            text += l.text + "\n";
        // The unfinished tail is appended so that output without a final newline is shown as well.
        out.emplace_back(key.first + " " + key.second, text + f.partial);
    }
    return out;
}
