#pragma once

#include "TcpRelay.h"

#include <atomic>
#include <mutex>
#include <string>

namespace qelotest {

// A TCP link between Redis clients and a Redis server on loopback that can
// stop a connection part-way through a pipeline: once a chosen number of
// commands of a chosen name have passed, the rest of that connection's
// commands never reach the server (they are read and dropped), while the
// server's replies still flow. The server carries out an exact prefix of
// the pipeline and the client waits in vain for the other replies, as with
// a store that stalls in the middle of a batch. The cut is made once; later
// connections pass everything.
class CutLink : public TcpRelay {
public:
    // Listens on a free loopback port and links each client to serverPort.
    explicit CutLink(int serverPort);
    ~CutLink() override;

    // The connection that carries the count-th command named `command`
    // (any case) from now on passes nothing after it.
    void CutAfter(const std::string& command, int count);
    // Commands dropped by the cut so far.
    int Dropped() const { return dropped_.load(); }

protected:
    // Passes the client's whole commands to the server, up to the cut.
    void FromClient(Link& link) override;

private:
    // Counts a command that passes; true when the cut comes after it.
    bool CutsAfter(const std::string& name);

    std::atomic<int> dropped_{0};
    std::mutex mutex_;
    std::string command_;
    int left_ = 0;
};

}  // namespace qelotest
