/*
 * Runs a background thread that relays loopback TCP connections between Redis clients and a
 * server, and cuts one connection part-way through a pipeline. For each client accepted on the
 * listening socket, Serve opens a matching server connection and polls both sockets. Client bytes
 * are buffered until whole RESP commands are present, and Pass forwards them until the one that
 * CutsAfter marks as the cut. Commands after that are parsed, counted in dropped_ and discarded,
 * while server replies keep flowing. CutAfter (test thread) and CutsAfter (relay thread) share
 * command_ and left_ under mutex_; stop_ ends the loop.
 */
#include "CutLink.h"

#include "Process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace qelotest {

namespace {

// Loops because send may write only part of the buffer; MSG_NOSIGNAL makes a closed peer return an
// error instead of raising SIGPIPE, and an error or zero-byte send returns false.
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

// Reads "<kind><number>\r\n" at pos; false while the line is incomplete.
bool NumberLine(const std::string& b, size_t& pos, char kind, long long& n)
{
    // At pos == b.size() find returns npos, so b[pos] is never read; e.g. "*3\r\n" at 0 gives n =
    // 3 and moves pos to 4.
    size_t end = b.find("\r\n", pos);
    if (end == std::string::npos || b[pos] != kind)
        return false;
    n = atoll(b.c_str() + pos + 1);
    pos = end + 2;
    return true;
}

// Length of the whole command that begins at `start` of a request stream, 0
// while it is incomplete; `name` gets its first word. hiredis sends every
// command as an array of bulk strings; anything else counts as one inline
// line.
size_t CommandLength(const std::string& b, size_t start, std::string& name)
{
    // A result of 0 makes Pass keep the bytes and wait for the next recv.
    if (start >= b.size())
        return 0;
    // Inline command: the name runs up to the first blank or the line end, e.g. "PING\r\n" gives
    // name PING and length 6.
    if (b[start] != '*') {
        size_t end = b.find("\r\n", start);
        if (end == std::string::npos)
            return 0;
        size_t space = b.find(' ', start);
        name = b.substr(start, (space < end ? space : end) - start);
        return end + 2 - start;
    }
    size_t pos = start;
    long long count = 0;
    if (!NumberLine(b, pos, '*', count))
        return 0;
    // Example "*2\r\n$4\r\nEVAL\r\n$1\r\nx\r\n": 4 + 4 + 6 + 4 + 3 = 21 bytes, name EVAL.
    for (long long i = 0; i < count; ++i) {
        long long len = 0;
        if (pos >= b.size() || !NumberLine(b, pos, '$', len))
            return 0;
        // Waits until the bulk data and its trailing CRLF have both arrived.
        if (b.size() < pos + static_cast<size_t>(len) + 2)
            return 0;
        if (i == 0)
            name = b.substr(pos, static_cast<size_t>(len));
        pos += static_cast<size_t>(len) + 2;
    }
    return pos - start;
}

}  // namespace

CutLink::CutLink(int serverPort) : serverPort_(serverPort)
{
    // Port 0 lets the kernel choose a free port; getsockname then reads which one it chose.
    listenFd_ = ListenLoopback(0, 8);
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    if (listenFd_ < 0 || getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("cut link: cannot listen");
    port_ = ntohs(a.sin_port);
    // Started last, so Serve sees listenFd_ and port_ already set.
    thread_ = std::thread([this] { Serve(); });
}

CutLink::~CutLink()
{
    // Serve checks stop_ after each poll, which times out within 20 ms, so join returns soon
    // after.
    stop_ = true;
    thread_.join();
    close(listenFd_);
}

void CutLink::CutAfter(const std::string& command, int count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    command_ = command;
    left_ = count;
}

bool CutLink::CutsAfter(const std::string& name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Only matching names count down, and the call that reaches zero returns true once; left_ then
    // stays 0, so no later command cuts. With CutAfter("EVAL", 2), the first EVAL leaves 1 and the
    // second returns true.
    if (left_ <= 0 || strcasecmp(name.c_str(), command_.c_str()) != 0)
        return false;
    return --left_ == 0;
}

// A new client, linked to the server at once (dropped when it cannot be).
void CutLink::Accept(std::vector<Pair>& pairs)
{
    Pair p;
    p.client = accept(listenFd_, nullptr, nullptr);
    if (p.client < 0)
        return;
    p.server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(serverPort_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (p.server < 0 || connect(p.server, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(p.client);
        if (p.server >= 0)
            close(p.server);
        return;
    }
    pairs.push_back(p);
}

void CutLink::Pass(Pair& p)
{
    std::string name;
    size_t len = 0;
    size_t done = 0;
    // Consumes only whole commands; an incomplete tail stays in requests for the next recv.
    while (!p.closed && (len = CommandLength(p.requests, done, name)) > 0) {
        // After the cut, commands are still parsed so that each one is counted as dropped.
        if (p.cut) {
            ++dropped_;
        } else {
            p.closed = !SendAll(p.server, p.requests.data() + done, len);
            // Checked after sending, so the command that triggers the cut still reaches the
            // server.
            p.cut = CutsAfter(name);
        }
        done += len;
    }
    p.requests.erase(0, done);
}

void CutLink::Serve()
{
    std::vector<Pair> pairs;
    char buf[65536];
    while (!stop_) {
        // Rebuilt every loop: index 0 is the listener, and pair i uses 1 + 2i (client) and 2 + 2i
        // (server).
        std::vector<pollfd> fds{{listenFd_, POLLIN, 0}};
        for (Pair& p : pairs) {
            fds.push_back({p.client, POLLIN, 0});
            fds.push_back({p.server, POLLIN, 0});
        }
        poll(fds.data(), fds.size(), 20);
        if (fds[0].revents & POLLIN)
            Accept(pairs);
        // A pair that Accept just appended has no pollfd yet; the bound skips it until the next
        // loop.
        for (size_t i = 0; i < pairs.size() && 2 + 2 * i < fds.size(); ++i) {
            Pair& p = pairs[i];
            const pollfd& fc = fds[1 + 2 * i];
            const pollfd& fs = fds[2 + 2 * i];
            // POLLHUP and POLLERR also lead to recv, which then returns 0 or -1 and marks the pair
            // closed.
            if (fc.revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = recv(p.client, buf, sizeof(buf), 0);
                if (n <= 0) {
                    p.closed = true;
                } else {
                    p.requests.append(buf, static_cast<size_t>(n));
                    Pass(p);
                }
            }
            // Server replies are relayed even on a cut pair.
            if (!p.closed && (fs.revents & (POLLIN | POLLHUP | POLLERR))) {
                ssize_t n = recv(p.server, buf, sizeof(buf), 0);
                p.closed = n <= 0 || !SendAll(p.client, buf, static_cast<size_t>(n));
            }
        }
        // Closed pairs are removed only after the pass, so pair indices match fds throughout the
        // loop above.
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
