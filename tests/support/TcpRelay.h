#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace qelotest {

// A TCP relay between clients and a server on loopback, one thread, one
// server connection per client. What a client sends and what the server
// answers pass through two hooks, so a test peer can hold answers back or
// cut a connection part-way. A derived class calls Start() at the end of its
// constructor and Stop() at the start of its destructor (the thread calls
// the hooks).
class TcpRelay {
public:
    // listenPort 0: a free loopback port.
    explicit TcpRelay(int serverPort, int listenPort = 0);
    virtual ~TcpRelay();
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    int port() const { return port_; }

protected:
    // One client and its connection to the server.
    struct Link {
        int client = -1;
        int server = -1;
        std::string fromClient;  // bytes not yet passed on
        std::string toClient;    // answers held back
        long long holdUntilMs = 0;
        bool cut = false;
        bool closed = false;
        // The client hung up; what it sent before still goes to the server
        // when the hook passes it (see PassesAfterHangUp).
        bool clientGone = false;
    };

    void Start();
    void Stop();

    // The client sent bytes (appended to link.fromClient): pass on what may
    // go with PassToServer and leave the rest. Default: everything. What is
    // left is offered again at every turn of the relay.
    virtual void FromClient(Link& link);
    // Whether bytes a client sent before it hung up, and that the hook held
    // back, still go to the server (as the kernel delivers what was sent
    // before a close). Default: no, the link closes with the client.
    virtual bool PassesAfterHangUp(const Link&) const { return false; }
    // Whether the answers waiting for the client are held now (nowMs on the
    // steady clock). Default: never.
    virtual bool HoldsAnswers(const Link& link, long long nowMs) const;

    // Sends n bytes of link.fromClient's head to the server and drops them
    // from it; false (link closed) when the server is gone.
    bool PassToServer(Link& link, size_t n);
    static long long NowMs();

private:
    void Serve();
    void Accept(std::vector<Link>& links);

    int serverPort_;
    int port_ = 0;
    int listenFd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace qelotest
