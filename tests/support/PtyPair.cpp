/*
 * Test serial lines built from socat relays whose pty ends appear as symlinks under /dev, plus
 * whole reads and writes with a deadline on any descriptor. PtyPair and PtyTcpLink each own one
 * Process running socat: the constructor starts it and waits until every link exists, and the
 * destructor stops it and unlinks the names. PtyPair's Start clears stale links first, so Restart
 * can reuse the same names after HangUp killed the relay.
 */
#include "PtyPair.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>
#include <stdexcept>

namespace qelotest {

namespace {

// Milliseconds left until deadline, 0 once it has passed.
int MsLeft(std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// A name for links under /dev, shared by every test on the machine,
// sandboxed or not (and pids repeat from one sandbox to the next): a random
// part and a count.
std::string TtyLinkName()
{
    // The counter keeps names apart within one process even if two random draws match, and the
    // random part keeps them apart across processes. Example: tag "0000abcd" on the third call
    // gives "ttyqt0000abcdn3".
    static std::atomic<int> counter{0};
    std::random_device rd;
    char tag[16];
    snprintf(tag, sizeof(tag), "%08x", static_cast<unsigned>(rd()));
    return "ttyqt" + std::string(tag) + "n" + std::to_string(++counter);
}

// Waits for the links a socat relay makes; throws when they do not come.
void WaitForLinks(const std::vector<std::string>& names, const Process& proc)
{
    // stat follows the link, so a link whose pty is gone still counts as missing. Checks every 5
    // ms for up to 5 s.
    bool up = WaitFor(
        [&] {
            struct stat st;
            for (const std::string& n : names)
                if (stat(("/dev/" + n).c_str(), &st) != 0)
                    return false;
            return true;
        },
        std::chrono::seconds(5), std::chrono::milliseconds(5));
    if (!up)
        throw std::runtime_error("socat pty link did not come up: " + proc.log());
}

}  // namespace

std::vector<unsigned char> ReadExactly(int fd, size_t n, int ms)
{
    std::vector<unsigned char> out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Each read asks only for the bytes still missing, so nothing past n is taken from the
    // descriptor.
    while (out.size() < n) {
        int left = MsLeft(deadline);
        if (left <= 0)
            break;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0)
            break;
        unsigned char buf[512];
        ssize_t r = read(fd, buf, std::min(sizeof(buf), n - out.size()));
        // Zero means the other side closed. EAGAIN can follow a wakeup on a non-blocking fd and
        // only leads to another poll.
        if (r <= 0) {
            if (r < 0 && errno == EAGAIN)
                continue;
            break;
        }
        out.insert(out.end(), buf, buf + r);
    }
    return out;
}

bool WriteAll(int fd, const std::vector<unsigned char>& b, int ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    size_t off = 0;
    while (off < b.size()) {
        // MSG_NOSIGNAL turns a closed socket peer into an error instead of SIGPIPE. On a tty, send
        // fails with ENOTSOCK and plain write is used instead.
        ssize_t n = send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK)
            n = write(fd, b.data() + off, b.size() - off);
        if (n > 0) {
            off += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{fd, POLLOUT, 0};
            int left = MsLeft(deadline);
            // Waits for room and then tries again. A zero-byte write or any other error returns
            // false.
            if (left > 0 && poll(&p, 1, left) >= 0)
                continue;
        }
        return false;
    }
    return true;
}

PtyPair::PtyPair()
{
    const std::string base = TtyLinkName();
    nameA = base + "a";
    nameB = base + "b";
    Start();
}

PtyPair::~PtyPair()
{
    proc_->stop();
    RemoveLinks();
}

void PtyPair::Start()
{
    // Links a killed relay left behind would pass for the new ones.
    RemoveLinks();
    // Both ends are raw with echo off, so bytes pass through unchanged. -d -d makes socat log
    // more, which ends up in the Process log quoted when the links do not appear.
    proc_ = std::make_unique<Process>(std::vector<std::string>{
        "socat", "-d", "-d", "pty,raw,echo=0,link=/dev/" + nameA, "pty,raw,echo=0,link=/dev/" + nameB});
    WaitForLinks({nameA, nameB}, *proc_);
}

void PtyPair::HangUp()
{
    // The links stay in place, pointing at ptys that are gone, until Restart or destruction.
    proc_->kill9();
}

void PtyPair::Restart()
{
    proc_->stop();
    Start();
}

void PtyPair::RemoveLinks() const
{
    unlink(("/dev/" + nameA).c_str());
    unlink(("/dev/" + nameB).c_str());
}

int PtyPair::OpenB() const
{
    int fd = open(("/dev/" + nameB).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        struct termios t;
        if (tcgetattr(fd, &t) == 0) {
            // The line discipline would otherwise translate or buffer bytes. A failing tcsetattr
            // is ignored and the fd is still returned.
            cfmakeraw(&t);
            tcsetattr(fd, TCSANOW, &t);
        }
    }
    return fd;
}

PtyTcpLink::PtyTcpLink(int port) : name(TtyLinkName())
{
    proc_ = std::make_unique<Process>(std::vector<std::string>{
        "socat", "pty,raw,echo=0,link=/dev/" + name, "tcp:127.0.0.1:" + std::to_string(port)});
    WaitForLinks({name}, *proc_);
}

PtyTcpLink::~PtyTcpLink()
{
    proc_->stop(std::chrono::seconds(3));
    // Only a link: a name reused by something else is not removed.
    struct stat st{};
    const std::string link = "/dev/" + name;
    if (lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        unlink(link.c_str());
}

}  // namespace qelotest
