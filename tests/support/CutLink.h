#pragma once

#include "TcpRelay.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace qelotest {

// A TCP link between Redis clients and a Redis server on loopback that
// passes requests command by command, so a test can place a fault between
// two commands of a pipeline:
// - a cut: once a chosen number of commands of a chosen name have passed,
//   the rest of that connection's commands never reach the server (they are
//   read and dropped), while the server's replies still flow. The server
//   carries out an exact prefix of the pipeline and the client waits in vain
//   for the other replies, as with a store that stalls in the middle of a
//   batch. The cut is made once; later connections pass everything.
// - a step run just before a chosen command passes (a key mended between
//   two commands of one pipeline);
// - held requests: nothing passes while they are held, and what a client
//   sent before it hung up still reaches the server when they are let go,
//   as a copy still buffered on a dead connection does.
class CutLink : public TcpRelay {
public:
    // Listens on listenPort (0: a free loopback port) and links each client
    // to serverPort.
    explicit CutLink(int serverPort, int listenPort = 0);
    ~CutLink() override;

    // The connection that carries the count-th command named `command`
    // (any case) from now on passes nothing after it.
    void CutAfter(const std::string& command, int count);
    // Commands dropped by the cut so far.
    int Dropped() const { return dropped_.load(); }
    // Runs step (on the relay's thread) just before the count-th command
    // named `command` from now on passes.
    void Before(const std::string& command, int count, std::function<void()> step);
    // While on, no request passes; off lets everything held go.
    void HoldRequests(bool on) { hold_ = on; }
    // Commands named `command` that have passed so far.
    int Passed(const std::string& command);

protected:
    // Passes the client's whole commands to the server, up to the cut.
    void FromClient(Link& link) override;
    bool PassesAfterHangUp(const Link& link) const override { return !link.cut; }

private:
    // Counts a command that passes; true when the cut comes after it.
    bool CutsAfter(const std::string& name);
    // The step due before a command of that name, if any.
    std::function<void()> StepBefore(const std::string& name);

    std::atomic<int> dropped_{0};
    std::atomic<bool> hold_{false};
    std::mutex mutex_;
    std::string command_;
    int left_ = 0;
    std::string stepCommand_;
    int stepLeft_ = 0;
    std::function<void()> step_;
    std::map<std::string, int> passed_;  // by lower-case name
};

}  // namespace qelotest
