#include "SlowLink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <vector>

namespace qelotest {

namespace {

long long NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool SendAll(int fd, const char* data, size_t len)
{
    while (len > 0) {
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// One client and its connection to the server.
struct Pair {
    int client = -1;
    int server = -1;
    std::string toClient;  // held answers
    long long holdUntil = 0;
    bool closed = false;
};

}  // namespace

SlowLink::SlowLink(int serverPort) : serverPort_(serverPort)
{
    listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        listen(listenFd_, 8) != 0 || getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (listenFd_ >= 0)
            close(listenFd_);
        throw std::runtime_error("slow link: cannot listen");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
}

SlowLink::~SlowLink()
{
    stop_ = true;
    thread_.join();
    close(listenFd_);
}

void SlowLink::Delay(const std::string& text, int delayMs, int count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    text_ = text;
    delayMs_ = delayMs;
    count_ = count;
}

void SlowLink::Serve()
{
    std::vector<Pair> pairs;
    char buf[65536];
    while (!stop_) {
        std::vector<pollfd> fds{{listenFd_, POLLIN, 0}};
        const long long now = NowMs();
        int timeout = 20;
        for (Pair& p : pairs) {
            fds.push_back({p.client, POLLIN, 0});
            fds.push_back({p.server, POLLIN, 0});
            if (!p.toClient.empty() && !hold_ && p.holdUntil > now)
                timeout = std::min<int>(timeout, static_cast<int>(p.holdUntil - now));
        }
        poll(fds.data(), fds.size(), timeout);
        if (fds[0].revents & POLLIN) {
            int c = accept(listenFd_, nullptr, nullptr);
            if (c >= 0) {
                int s = socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(static_cast<uint16_t>(serverPort_));
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
                    int one = 1;
                    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                    pairs.push_back({c, s, {}, 0, false});
                } else {
                    close(c);
                    if (s >= 0)
                        close(s);
                }
            }
        }
        for (size_t i = 0; i < pairs.size() && 1 + 2 * i + 1 < fds.size(); ++i) {
            Pair& p = pairs[i];
            const pollfd& fc = fds[1 + 2 * i];
            const pollfd& fs = fds[2 + 2 * i];
            if (fc.revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = recv(p.client, buf, sizeof(buf), 0);
                if (n <= 0) {
                    p.closed = true;
                } else {
                    std::string chunk(buf, static_cast<size_t>(n));
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        if (count_ != 0 && !text_.empty() && chunk.find(text_) != std::string::npos) {
                            p.holdUntil = std::max(p.holdUntil, NowMs() + delayMs_);
                            if (count_ > 0)
                                --count_;
                            ++delayed_;
                        }
                    }
                    p.closed = !SendAll(p.server, chunk.data(), chunk.size());
                }
            }
            if (!p.closed && (fs.revents & (POLLIN | POLLHUP | POLLERR))) {
                ssize_t n = recv(p.server, buf, sizeof(buf), 0);
                if (n <= 0)
                    p.closed = true;
                else
                    p.toClient.append(buf, static_cast<size_t>(n));
            }
            if (!p.closed && !p.toClient.empty() && !hold_ && NowMs() >= p.holdUntil) {
                p.closed = !SendAll(p.client, p.toClient.data(), p.toClient.size());
                p.toClient.clear();
            }
        }
        for (auto it = pairs.begin(); it != pairs.end();) {
            if (it->closed) {
                close(it->client);
                close(it->server);
                it = pairs.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (Pair& p : pairs) {
        close(p.client);
        close(p.server);
    }
}

}  // namespace qelotest
