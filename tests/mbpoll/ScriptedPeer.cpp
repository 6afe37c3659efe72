/*
 * Runs a loopback TCP listener that serves each connection on its own thread. Each thread cuts the
 * incoming byte stream into fixed-size requests and answers each one with the chunks the test's
 * handler returns. The constructor binds the socket, reads back the port the kernel chose and
 * starts the accept thread. The accept thread starts one serving thread per connection and keeps
 * it in threads_ under mtx_. stop_ is the only shutdown signal: every loop polls in 20 ms steps
 * and rechecks it, and the destructor sets it before joining anything.
 */
#include "ScriptedPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace {

// CRC-16/MODBUS, written here so the tests do not trust the driver's own.
uint16_t Crc16(const unsigned char* p, size_t n)
{
    // Starting from 0xFFFF and shifting right with the reflected polynomial 0xA001 gives
    // CRC-16/MODBUS; RtuReply appends the result low byte first.
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

// Waits for input up to ms; false on stop, time-out or error.
bool WaitReadable(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

} // namespace

ScriptedPeer::ScriptedPeer(bool rtu, Handler handler) : rtu_(rtu), handler_(std::move(handler))
{
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname then writes back into a so it can
    // be stored in port_.
    a.sin_port = 0;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(listenFd_, 8) != 0)
        throw std::runtime_error("scripted peer: cannot listen");
    socklen_t len = sizeof(a);
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, so AcceptLoop only ever sees a listening socket and port_ already set.
    acceptThread_ = std::thread([this] { AcceptLoop(); });
}

ScriptedPeer::~ScriptedPeer()
{
    // stop_ must be set before joining. The accept thread is joined before threads_ is swapped
    // out, so no serving thread can be added after the swap and missed by the joins below.
    stop_ = true;
    acceptThread_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mtx_);
        threads.swap(threads_);
    }
    for (auto& t : threads)
        t.join();
    ::close(listenFd_);
}

void ScriptedPeer::AcceptLoop()
{
    while (!stop_) {
        // Polling instead of a blocking accept lets the loop notice stop_ within about 20 ms.
        if (!WaitReadable(listenFd_, 20))
            continue;
        int fd = ::accept(listenFd_, nullptr, nullptr);
        if (fd < 0)
            continue;
        ++connections_;
        std::lock_guard<std::mutex> lock(mtx_);
        threads_.emplace_back([this, fd] { Serve(fd); });
    }
}

void ScriptedPeer::Serve(int fd)
{
    // An RTU read is 8 bytes (unit, function, start, count, CRC) and a TCP read is 12 (7-byte
    // header plus function, start, count). Bytes are buffered across recv calls, so split or
    // coalesced requests are cut apart in order.
    const size_t requestSize = rtu_ ? 8 : 12;
    std::vector<unsigned char> request;
    while (!stop_) {
        if (!WaitReadable(fd, 20))
            continue;
        unsigned char buf[256];
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            break;
        request.insert(request.end(), buf, buf + n);
        while (request.size() >= requestSize && !stop_) {
            std::vector<unsigned char> one(request.begin(), request.begin() + requestSize);
            request.erase(request.begin(), request.begin() + requestSize);
            // The counter is shared by all connections, so the first request seen anywhere gets 1.
            int no = ++requests_;
            for (const Chunk& c : handler_(no, one)) {
                // Each delay counts from when the previous chunk was sent and is slept in 5 ms
                // steps so shutdown is not held up. A chunk with no bytes is a pure pause.
                auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(c.delayMs);
                while (!stop_ && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                // MSG_NOSIGNAL keeps a send to a client that has already closed from raising
                // SIGPIPE.
                if (!c.bytes.empty())
                    ::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL);
            }
        }
    }
    ::close(fd);
}

std::vector<unsigned char> ScriptedPeer::TcpReply(const std::vector<unsigned char>& request, uint8_t unit,
                                                  uint8_t fc, const std::vector<unsigned char>& pdu)
{
    // The transaction id is copied from the request and the protocol id is 0. The length field
    // also counts the unit id and function code, so pdu {2,0,77} gives length 5.
    std::vector<unsigned char> r = {request.at(0), request.at(1), 0, 0};
    size_t len = pdu.size() + 2;
    r.push_back(static_cast<unsigned char>(len >> 8));
    r.push_back(static_cast<unsigned char>(len & 0xFF));
    r.push_back(unit);
    r.push_back(fc);
    r.insert(r.end(), pdu.begin(), pdu.end());
    return r;
}

std::vector<unsigned char> ScriptedPeer::RtuReply(uint8_t unit, uint8_t fc, const std::vector<unsigned char>& pdu)
{
    std::vector<unsigned char> r = {unit, fc};
    r.insert(r.end(), pdu.begin(), pdu.end());
    uint16_t crc = Crc16(r.data(), r.size());
    r.push_back(static_cast<unsigned char>(crc & 0xFF));
    r.push_back(static_cast<unsigned char>(crc >> 8));
    return r;
}

std::vector<unsigned char> ScriptedPeer::RegisterData(const std::vector<uint16_t>& values)
{
    // The byte count is two per value, kept in one byte. Values go high byte first, so {1, 4464}
    // gives 4, 0x00, 0x01, 0x11, 0x70.
    std::vector<unsigned char> d = {static_cast<unsigned char>(values.size() * 2)};
    for (uint16_t v : values) {
        d.push_back(static_cast<unsigned char>(v >> 8));
        d.push_back(static_cast<unsigned char>(v & 0xFF));
    }
    return d;
}
