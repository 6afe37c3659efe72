#pragma once

// A TCP proxy in front of a real server that can hold back the server's
// answers: the commands still reach the server and are carried out, only
// their replies stay behind, so a client's time-out takes a command that was
// carried out for one that failed. Held replies are dropped with the client
// connection that waited for them.

#include "Process.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <list>
#include <stdexcept>
#include <thread>

namespace qelotest {

class ReplyHoldingProxy {
public:
    explicit ReplyHoldingProxy(int serverPort) : m_serverPort(serverPort)
    {
        m_listen = ListenLoopback(0, 16);
        if (m_listen < 0)
            throw std::runtime_error("proxy: cannot listen");
        sockaddr_in a{};
        socklen_t len = sizeof(a);
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_acceptor = std::thread([this] { Accept(); });
    }
    ~ReplyHoldingProxy()
    {
        m_stop = true;
        m_acceptor.join();
        for (std::thread& t : m_pumps)
            t.join();
        close(m_listen);
    }
    ReplyHoldingProxy(const ReplyHoldingProxy&) = delete;
    ReplyHoldingProxy& operator=(const ReplyHoldingProxy&) = delete;

    int port() const { return m_port; }
    // While on, nothing the server sends reaches the clients.
    void HoldReplies(bool on) { m_hold = on; }

private:
    void Accept()
    {
        while (!m_stop) {
            pollfd p{m_listen, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            int client = accept(m_listen, nullptr, nullptr);
            if (client < 0)
                continue;
            int server = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(m_serverPort));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
                close(server);
                close(client);
                continue;
            }
            m_pumps.emplace_back([this, client, server] { Pump(client, server); });
        }
    }

    // Copies both ways until either side closes; the server's bytes wait
    // unread in its socket while replies are held, and go with it.
    void Pump(int client, int server)
    {
        char buf[65536];
        while (!m_stop) {
            pollfd p[2] = {{client, POLLIN, 0}, {server, static_cast<short>(m_hold ? 0 : POLLIN), 0}};
            if (poll(p, 2, 20) < 0)
                break;
            if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = read(client, buf, sizeof(buf));
                if (n <= 0 || !WriteAll(server, buf, static_cast<size_t>(n)))
                    break;
            }
            if (p[1].revents & (POLLHUP | POLLERR))
                break;
            if (!m_hold && (p[1].revents & POLLIN)) {
                ssize_t n = read(server, buf, sizeof(buf));
                if (n <= 0 || !WriteAll(client, buf, static_cast<size_t>(n)))
                    break;
            }
        }
        close(client);
        close(server);
    }

    static bool WriteAll(int fd, const char* p, size_t n)
    {
        while (n > 0) {
            ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
            if (w <= 0)
                return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }

    int m_serverPort;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_hold{false};
    std::atomic<bool> m_stop{false};
    std::thread m_acceptor;
    std::list<std::thread> m_pumps;
};

} // namespace qelotest
