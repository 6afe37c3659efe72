#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// A Modbus slave that does what a test scripts, on 127.0.0.1 (free port): for
// every request it is told which bytes to send back, in which pieces and
// after which pauses - things a real slave will not do (short replies, wrong
// transaction ids, late replies, split frames). One thread per connection,
// so a late answer on an old connection does not hold up a new one.
class ScriptedPeer {
public:
    struct Chunk {
        int delayMs;
        std::vector<unsigned char> bytes;
    };
    // requestNo counts from 1 over all connections.
    using Handler = std::function<std::vector<Chunk>(int requestNo, const std::vector<unsigned char>& request)>;

    // rtu: requests arrive as 8-byte RTU frames, else as 12-byte TCP frames.
    ScriptedPeer(bool rtu, Handler handler);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    int port() const { return port_; }
    int connections() const { return connections_.load(); }
    int requests() const { return requests_.load(); }

    // Replies in the two framings, data from the byte count on.
    static std::vector<unsigned char> TcpReply(const std::vector<unsigned char>& request, uint8_t unit,
                                               uint8_t fc, const std::vector<unsigned char>& pdu);
    static std::vector<unsigned char> RtuReply(uint8_t unit, uint8_t fc, const std::vector<unsigned char>& pdu);
    // Register values as a read reply's data: byte count, then the values.
    static std::vector<unsigned char> RegisterData(const std::vector<uint16_t>& values);

private:
    void AcceptLoop();
    void Serve(int fd);

    bool rtu_;
    Handler handler_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> requests_{0};
    std::mutex mtx_;
    std::vector<std::thread> threads_;
    std::vector<int> fds_;
    std::thread acceptThread_;
};
