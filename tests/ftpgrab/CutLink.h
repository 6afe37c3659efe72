#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qelotest {

// A TCP link between Redis clients and a Redis server on loopback that can
// stop a connection part-way through a pipeline: once a chosen number of
// commands of a chosen name have passed, the rest of that connection's
// commands never reach the server (they are read and dropped), while the
// server's replies still flow. The server carries out an exact prefix of
// the pipeline and the client waits in vain for the other replies, as with
// a store that stalls in the middle of a batch. The cut is made once; later
// connections pass everything.
class CutLink {
public:
    // Listens on a free loopback port and links each client to serverPort.
    explicit CutLink(int serverPort);
    ~CutLink();
    CutLink(const CutLink&) = delete;
    CutLink& operator=(const CutLink&) = delete;

    int port() const { return port_; }
    // The connection that carries the count-th command named `command`
    // (any case) from now on passes nothing after it.
    void CutAfter(const std::string& command, int count);
    // Commands dropped by the cut so far.
    int Dropped() const { return dropped_.load(); }

private:
    // One client and its connection to the server.
    struct Pair {
        int client = -1;
        int server = -1;
        std::string requests;  // not yet a whole command
        bool cut = false;
        bool closed = false;
    };

    void Serve();
    void Accept(std::vector<Pair>& pairs);
    // Passes the client's whole commands to the server, up to the cut.
    void Pass(Pair& p);
    // Counts a command that passes; true when the cut comes after it.
    bool CutsAfter(const std::string& name);

    int serverPort_;
    int port_ = 0;
    int listenFd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> dropped_{0};
    std::mutex mutex_;
    std::string command_;
    int left_ = 0;
    std::thread thread_;
};

}  // namespace qelotest
