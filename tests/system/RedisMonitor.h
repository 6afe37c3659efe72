#pragma once

// Every element pushed into one list of a Redis server, as the server itself
// executed the pushes (MONITOR), whoever pushed them. The ground truth of
// what a driver handed to its data queue.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct redisContext;

class RedisMonitor {
public:
    // Starts watching at once; throws std::runtime_error when the server
    // cannot be reached. host: dotted IPv4 (another machine's store).
    RedisMonitor(int port, std::string list, const std::string& host = "127.0.0.1");
    ~RedisMonitor();
    RedisMonitor(const RedisMonitor&) = delete;
    RedisMonitor& operator=(const RedisMonitor&) = delete;

    // Elements pushed so far (RPUSH/LPUSH into the list), in order.
    std::vector<std::string> Pushed() const;
    // False once the connection broke (the server went away): what follows
    // is no longer seen.
    bool Healthy() const { return !m_bBroken.load(); }

    // One MONITOR line split into its command words (quotes and escapes
    // removed). Empty when the line is not a command line.
    static std::vector<std::string> ParseLine(const std::string& line);

private:
    void Loop();

    std::string m_strList;
    redisContext* m_pCtx = nullptr;
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bBroken{false};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_vecPushed;
    std::thread m_thread;
};
