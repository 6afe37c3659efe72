/*
 * Relays client bytes to the server one whole Redis command at a time. FromClient parses complete
 * commands from the front of link.fromClient with CommandLength, runs any step that is due through
 * StepBefore, passes the command with PassToServer and then asks CutsAfter whether the link is cut
 * after it. Once a link is cut, each further complete command is erased and counted in dropped_.
 * The cut, the step and the per-name counters sit under mutex_, because the test thread sets and
 * reads them while the relay handles links. Names are matched in any case, and passed_ is keyed by
 * the lower-case name.
 */
#include "CutLink.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>

namespace qelotest {

namespace {

// Reads "<kind><number>\r\n" at pos; false while the line is incomplete.
bool NumberLine(const std::string& b, size_t& pos, char kind, long long& n)
{
    // A missing CRLF or a wrong kind byte both return false, and callers read that as input that
    // is not yet complete. For example, "*3\r\n" at pos 0 with kind '*' gives n = 3 and pos = 4.
    size_t end = b.find("\r\n", pos);
    if (end == std::string::npos || b[pos] != kind)
        return false;
    // atoll stops at the '\r', so only the digits after the kind byte count.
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
    if (start >= b.size())
        return 0;
    // An inline command takes the text up to the first space on its line as its name, so
    // "PING\r\n" gives the name "PING" and a length of 6.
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
    // For example, "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n" takes 4 + 4 + 5 + 4 + 3 = 20 bytes and gets
    // the name "GET".
    for (long long i = 0; i < count; ++i) {
        long long len = 0;
        if (pos >= b.size() || !NumberLine(b, pos, '$', len))
            return 0;
        // The payload and its CRLF must both be buffered; until then the result is 0 and the bytes
        // wait for more input.
        if (b.size() < pos + static_cast<size_t>(len) + 2)
            return 0;
        if (i == 0)
            name = b.substr(pos, static_cast<size_t>(len));
        pos += static_cast<size_t>(len) + 2;
    }
    return pos - start;
}

std::string Lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// The relay starts as soon as it is built, and it stops in the destructor while CutLink's members,
// which FromClient uses, still exist.
CutLink::CutLink(int serverPort, int listenPort) : TcpRelay(serverPort, listenPort)
{
    Start();
}

CutLink::~CutLink()
{
    Stop();
}

// This replaces any earlier cut setting. A count of 0 or less arms nothing, because CutsAfter
// needs left_ above 0.
void CutLink::CutAfter(const std::string& command, int count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    command_ = command;
    left_ = count;
}

// A step set earlier that has not run yet is replaced and never runs.
void CutLink::Before(const std::string& command, int count, std::function<void()> step)
{
    std::lock_guard<std::mutex> lock(mutex_);
    stepCommand_ = command;
    stepLeft_ = count;
    step_ = std::move(step);
}

int CutLink::Passed(const std::string& command)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = passed_.find(Lower(command));
    return it == passed_.end() ? 0 : it->second;
}

bool CutLink::CutsAfter(const std::string& name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Every command that passes is counted, whether or not it matches the cut. With
    // CutAfter("SET", 2), the first SET leaves left_ at 1 and the second brings it to 0 and
    // returns true. Later SETs find left_ at 0, so the cut happens once.
    ++passed_[Lower(name)];
    if (left_ <= 0 || strcasecmp(name.c_str(), command_.c_str()) != 0)
        return false;
    return --left_ == 0;
}

std::function<void()> CutLink::StepBefore(const std::string& name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The step is moved out and returned so that it fires once. The caller runs it after the lock
    // is released, so the step may call Passed or CutAfter without deadlocking on mutex_.
    if (stepLeft_ <= 0 || strcasecmp(name.c_str(), stepCommand_.c_str()) != 0)
        return nullptr;
    if (--stepLeft_ > 0)
        return nullptr;
    std::function<void()> step = std::move(step_);
    step_ = nullptr;
    return step;
}

void CutLink::FromClient(Link& link)
{
    // While requests are held, the buffered bytes stay in link.fromClient untouched.
    if (hold_)
        return;
    std::string name;
    size_t len = 0;
    // Only whole commands are handled; a partial command at the end stays buffered until the rest
    // of it arrives.
    while (!link.closed && (len = CommandLength(link.fromClient, 0, name)) > 0) {
        if (link.cut) {
            // Dropped commands are still parsed, so each one is removed whole.
            ++dropped_;
            link.fromClient.erase(0, len);
            continue;
        }
        // The step runs before PassToServer, so whatever it changes takes effect on the server
        // before this command arrives.
        if (std::function<void()> step = StepBefore(name))
            step();
        // The cut is decided only for a command that actually passed.
        if (PassToServer(link, len))
            link.cut = CutsAfter(name);
    }
    // A client that hung up never completes a partial command.
    if (link.clientGone)
        link.fromClient.clear();
}

}  // namespace qelotest
