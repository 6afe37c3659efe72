#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace qelotest {

// A TCP link between a client and an IEC 61850 server that makes the device
// answer chosen requests late, as a busy device does: once a request whose
// bytes hold a given text has passed, everything the server sends is held
// back for the delay (the answer to it and whatever follows). Every other
// byte passes at once.
class SlowLink {
public:
    // Listens on a free loopback port and links each client to serverPort.
    explicit SlowLink(int serverPort);
    ~SlowLink();
    SlowLink(const SlowLink&) = delete;
    SlowLink& operator=(const SlowLink&) = delete;

    int port() const { return port_; }
    // The next `count` requests holding `text` (every one when count < 0)
    // are answered `delayMs` late.
    void Delay(const std::string& text, int delayMs, int count = 1);
    // Requests delayed so far.
    int Delayed() const { return delayed_.load(); }

private:
    void Serve();

    int serverPort_;
    int port_ = 0;
    int listenFd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> delayed_{0};
    std::mutex mutex_;
    std::string text_;
    int delayMs_ = 0;
    int count_ = 0;
    std::thread thread_;
};

}  // namespace qelotest
