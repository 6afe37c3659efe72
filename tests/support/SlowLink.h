#pragma once

#include "TcpRelay.h"

#include <atomic>
#include <mutex>
#include <string>

namespace qelotest {

// A TCP link between clients and a server on loopback that makes the server
// answer late, as a busy device or a stalled store does. Requests always
// reach the server at once and are carried out; only what the server sends
// back is held: after a request whose bytes hold a chosen text, for a delay
// (the answer to it and whatever follows), or for as long as replies are
// held. Held replies go with a client connection that closes.
class SlowLink : public TcpRelay {
public:
    // Listens on listenPort (0: a free loopback port) and links each client
    // to serverPort.
    explicit SlowLink(int serverPort, int listenPort = 0);
    ~SlowLink() override;

    // The next `count` requests holding `text` (every one when count < 0)
    // are answered `delayMs` late.
    void Delay(const std::string& text, int delayMs, int count = 1);
    // Requests delayed so far.
    int Delayed() const { return delayed_.load(); }
    // While on, nothing the server sends reaches the clients.
    void HoldReplies(bool on) { hold_ = on; }

protected:
    void FromClient(Link& link) override;
    bool HoldsAnswers(const Link& link, long long nowMs) const override;

private:
    std::atomic<bool> hold_{false};
    std::atomic<int> delayed_{0};
    std::mutex mutex_;
    std::string text_;
    int delayMs_ = 0;
    int count_ = 0;
};

}  // namespace qelotest
