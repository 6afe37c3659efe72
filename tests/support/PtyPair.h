#pragma once

// A serial line for tests: a socat pty pair linked under /dev, a pty linked
// under /dev to a TCP port, and whole reads and writes with a deadline on a
// descriptor.

#include "Process.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace qelotest {

// Exactly n bytes from fd within ms, or fewer when the time ran out or the
// other side closed. The fd may be non-blocking.
std::vector<unsigned char> ReadExactly(int fd, size_t n, int ms);

// All of b to fd (a socket or a tty, blocking or not) within ms; false on an
// error or when the time ran out. A closed socket peer is an error, not SIGPIPE.
bool WriteAll(int fd, const std::vector<unsigned char>& b, int ms = 5000);

// "/dev/<nameA>" and "/dev/<nameB>", the two ends of one line. Links under
// /dev are shared by every test on the machine, sandboxed or not (and pids
// repeat from one sandbox to the next), so the names carry a random part.
class PtyPair {
public:
    // Up once both links exist; throws when they do not come within 5 s.
    PtyPair();
    // Stops the relay and removes the links.
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    // Kills the relay at once: both lines hang up under whoever holds them.
    void HangUp();
    // The pair anew under the same names (after HangUp, say). Throws as the
    // constructor does.
    void Restart();

    // Opens the far end raw and non-blocking; -1 on failure. The caller closes it.
    int OpenB() const;

    std::string nameA;
    std::string nameB;

private:
    void Start();
    void RemoveLinks() const;

    std::unique_ptr<Process> proc_;
};

// "/dev/<name>", a pty whose other end is a TCP connection to
// 127.0.0.1:port (socat): a serial line to an RTU-over-TCP peer.
class PtyTcpLink {
public:
    // Up once the link exists; throws when it does not come within 5 s.
    explicit PtyTcpLink(int port);
    // Stops the relay (which closes the connection) and removes the link.
    ~PtyTcpLink();
    PtyTcpLink(const PtyTcpLink&) = delete;
    PtyTcpLink& operator=(const PtyTcpLink&) = delete;

    std::string name;

private:
    std::unique_ptr<Process> proc_;
};

}  // namespace qelotest
