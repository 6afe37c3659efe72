#pragma once

// The fed Modbus device of the system tests: a Modbus server (device id 1,
// source list "data1" of the command store) holding raw integers, and the
// Modbus client (device id 2) polling it every 50 ms and scaling them (code
// 27 of the shipped table: 32-bit unsigned, two registers); and a
// feeder that counts three of its registers up at a steady pace.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

inline const char* kFedTemplate =
    "modbus_server:1:15020_1:feed-srv.csv\n"
    "modbus_client:2:127_0_0_1_15020_1:feed-poll.csv\n";
inline const char* kFedServerTags =
    "1001,TopOilTemp,0,3,16,0,0,0,0,1,1000,0,0,0,x,3600,0,0,0,0,x,x,x,0\n"
    "2001,CounterA,20,3,32,0,0,0,0,1,1000,0,0,0,x,3600,0,0,0,0,x,x,x,0\n"
    "2002,CounterB,22,3,32,0,0,0,0,1,1000,0,0,0,x,3600,0,0,0,0,x,x,x,0\n"
    "2003,CounterC,30,4,32,0,0,0,0,1,1000,0,0,0,x,3600,0,0,0,0,x,x,x,0\n";
inline const char* kFedClientTags =
    "1001,TopOilTemp,0,3,16,0,0,0,0,1,50,0,0,0,x,3600,11,0,0,0,x,x,x,0\n"
    "2001,CounterA,20,3,32,0,0,0,0,1,50,0,0,0,x,3600,27,0,0,0,x,x,x,0\n"
    "2002,CounterB,22,3,32,0,0,0,0,1,50,0,0,0,x,3600,27,0,0,0,x,x,x,0\n"
    "2003,CounterC,30,4,32,0,0,0,0,1,50,0,0,0,x,3600,27,0,0,0,x,x,x,0\n";

// Feeds the counters 2001, 2002 and 2003 from its own thread: at step n the
// value n * 10 + (tid - 2000), so every value names its tag and step.
class CounterFeeder {
public:
    using Feed = std::function<void(int tid, const std::string& val)>;
    struct Fed {
        int tid;
        long long value;
        std::chrono::steady_clock::time_point at;  // when the server had it
    };

    CounterFeeder(Feed feed, std::chrono::milliseconds pace) : m_feed(std::move(feed))
    {
        m_thread = std::thread([this, pace] {
            long long n = 0;
            while (!m_stop.load()) {
                ++n;
                for (int tid : {2001, 2002, 2003}) {
                    long long v = n * 10 + (tid - 2000);
                    try {
                        m_feed(tid, std::to_string(v));
                        std::lock_guard<std::mutex> lock(m_mutex);
                        m_fed.push_back({tid, v, std::chrono::steady_clock::now()});
                    } catch (...) {
                        ++m_failures;
                    }
                }
                std::this_thread::sleep_for(pace);
            }
        });
    }
    ~CounterFeeder() { Stop(); }
    CounterFeeder(const CounterFeeder&) = delete;
    CounterFeeder& operator=(const CounterFeeder&) = delete;

    void Stop()
    {
        m_stop.store(true);
        if (m_thread.joinable())
            m_thread.join();
    }
    int Failures() const { return m_failures.load(); }
    std::vector<Fed> Values() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_fed;
    }

private:
    Feed m_feed;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_failures{0};
    mutable std::mutex m_mutex;
    std::vector<Fed> m_fed;
    std::thread m_thread;
};
