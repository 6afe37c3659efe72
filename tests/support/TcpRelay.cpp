/*
 * Forwards TCP from one background thread between loopback clients and a server on serverPort.
 * Each accepted client gets its own server connection, kept as a Link with a byte buffer for each
 * direction. Serve polls every link, reads, and calls the virtual hooks FromClient, HoldsAnswers
 * and PassesAfterHangUp to decide what goes on and when. Derived classes call Start once they are
 * built and Stop in their destructor. Stop only sets a flag, which Serve sees within one poll
 * timeout of at most 20 ms.
 */
#include "TcpRelay.h"

#include "Process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace qelotest {

namespace {

bool SendAll(int fd, const char* data, size_t len)
{
    while (len > 0) {
        // Blocking send. MSG_NOSIGNAL turns a closed peer into a false return instead of SIGPIPE.
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

TcpRelay::TcpRelay(int serverPort, int listenPort) : serverPort_(serverPort)
{
    listenFd_ = ListenLoopback(listenPort, 8);
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    // getsockname recovers the port the kernel chose when listenPort is 0.
    if (listenFd_ < 0 || getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (listenFd_ >= 0)
            close(listenFd_);
        throw std::runtime_error("relay: cannot listen");
    }
    port_ = ntohs(a.sin_port);
}

TcpRelay::~TcpRelay()
{
    Stop();
    close(listenFd_);
}

void TcpRelay::Start()
{
    thread_ = std::thread([this] { Serve(); });
}

void TcpRelay::Stop()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

long long TcpRelay::NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void TcpRelay::FromClient(Link& link)
{
    PassToServer(link, link.fromClient.size());
}

bool TcpRelay::HoldsAnswers(const Link&, long long) const
{
    return false;
}

bool TcpRelay::PassToServer(Link& link, size_t n)
{
    // The bytes leave fromClient even when sending fails; the link is then marked closed and the
    // return is false.
    n = std::min(n, link.fromClient.size());
    if (!SendAll(link.server, link.fromClient.data(), n))
        link.closed = true;
    link.fromClient.erase(0, n);
    return !link.closed;
}

// A new client, linked to the server at once (dropped when it cannot be).
void TcpRelay::Accept(std::vector<Link>& links)
{
    Link l;
    l.client = accept(listenFd_, nullptr, nullptr);
    if (l.client < 0)
        return;
    l.server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(serverPort_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A client whose server cannot be reached is closed at once, and sees that as a hang-up.
    if (l.server < 0 || connect(l.server, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(l.client);
        if (l.server >= 0)
            close(l.server);
        return;
    }
    int one = 1;
    // Small requests and replies go out at once instead of waiting on Nagle's algorithm.
    setsockopt(l.client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    setsockopt(l.server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    links.push_back(l);
}

void TcpRelay::Serve()
{
    std::vector<Link> links;
    char buf[65536];
    while (!stop_) {
        // fds[0] is the listener; link i uses fds[1+2i] for its client and fds[2+2i] for its
        // server.
        std::vector<pollfd> fds{{listenFd_, POLLIN, 0}};
        const long long now = NowMs();
        int timeout = 20;
        for (Link& l : links) {
            // A client that hung up is not polled any more.
            fds.push_back({l.clientGone ? -1 : l.client, POLLIN, 0});
            fds.push_back({l.server, POLLIN, 0});
            // Wakes no later than the earliest hold expiry among links with replies waiting: a
            // hold until now+7 ms gives a 7 ms poll.
            if (!l.toClient.empty() && l.holdUntilMs > now)
                timeout = std::min<int>(timeout, static_cast<int>(l.holdUntilMs - now));
        }
        poll(fds.data(), fds.size(), timeout);
        if (fds[0].revents & POLLIN)
            Accept(links);
        // Links that Accept added in this round have no fds yet and wait for the next round.
        for (size_t i = 0; i < links.size() && 2 + 2 * i < fds.size(); ++i) {
            Link& l = links[i];
            const pollfd& fc = fds[1 + 2 * i];
            const pollfd& fs = fds[2 + 2 * i];
            if (!l.clientGone && (fc.revents & (POLLIN | POLLHUP | POLLERR))) {
                ssize_t n = recv(l.client, buf, sizeof(buf), 0);
                if (n <= 0) {
                    // A client that hung up with bytes still buffered keeps its link while they
                    // drain, if PassesAfterHangUp allows it; otherwise the link closes.
                    if (!l.fromClient.empty() && PassesAfterHangUp(l))
                        l.clientGone = true;
                    else
                        l.closed = true;
                } else {
                    l.fromClient.append(buf, static_cast<size_t>(n));
                    FromClient(l);
                }
            } else if (!l.closed && !l.fromClient.empty()) {
                // Called again with no new bytes, so an override can release bytes it kept back.
                FromClient(l);
            }
            if (l.clientGone && l.fromClient.empty()) {
                l.closed = true;
                continue;
            }
            if (!l.closed && (fs.revents & (POLLIN | POLLHUP | POLLERR))) {
                ssize_t n = recv(l.server, buf, sizeof(buf), 0);
                if (n <= 0)
                    l.closed = true;
                else
                    l.toClient.append(buf, static_cast<size_t>(n));
            }
            // Replies for a client that has gone are thrown away.
            if (l.clientGone)
                l.toClient.clear();
            else if (!l.closed && !l.toClient.empty() && !HoldsAnswers(l, NowMs())) {
                l.closed = !SendAll(l.client, l.toClient.data(), l.toClient.size());
                l.toClient.clear();
            }
        }
        // Sockets are closed only here, after the whole round, so the fds indices above stay
        // valid.
        for (auto it = links.begin(); it != links.end();) {
            if (it->closed) {
                close(it->client);
                close(it->server);
                it = links.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (Link& l : links) {
        close(l.client);
        close(l.server);
    }
}

}  // namespace qelotest
