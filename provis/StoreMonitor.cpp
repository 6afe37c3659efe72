/*
 * Watches a Redis store's command stream on a dedicated MONITOR connection. AddOwn records the
 * local addresses of this program's other connections, and Poll feeds each stream line to Handle.
 * Handle gives every readable line a sequence number and keeps this program's rpush and lrem
 * commands in m_ownCommands, and other clients' commands in m_foreign. SeeOwn waits until a given
 * own command shows up in the stream. ReadsBetween then tells whether another client named any of
 * the given keys between two own commands. Break drops the watch and keeps the first reason in
 * m_gap.
 */
#include "StoreMonitor.h"

#include "CHiredis.h"

#include <hiredis/hiredis.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

namespace {

// Commands of another client that name a list without reading its elements.
bool LeavesElementsUnread(const std::string& cmd)
{
    // Compared case-insensitively, so "LLEN" and "llen" are both skipped.
    for (const char* c : {"exists", "llen", "type", "rpush", "rpushx", "lpush", "lpushx"})
        if (strcasecmp(cmd.c_str(), c) == 0)
            return true;
    return false;
}

// Arguments as MONITOR prints them: each in double quotes, with \\, \",
// \n, \r, \t, \a, \b and \xHH escapes. False on anything else.
bool ParseArguments(const std::string& s, size_t pos, std::vector<std::string>& args)
{
    // Value of one hex digit in either case, or -1 for anything else.
    auto hex = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    while (pos < s.size()) {
        if (s[pos] == ' ') {
            ++pos;
            continue;
        }
        // Only spaces may lie between quoted arguments; any other character outside quotes fails
        // the whole line.
        if (s[pos] != '"')
            return false;
        std::string arg;
        for (++pos;; ++pos) {
            if (pos >= s.size())
                return false;
            char c = s[pos];
            if (c == '"')
                break;
            if (c != '\\') {
                arg += c;
                continue;
            }
            if (++pos >= s.size())
                return false;
            switch (s[pos]) {
            case 'n': arg += '\n'; break;
            case 'r': arg += '\r'; break;
            case 't': arg += '\t'; break;
            case 'a': arg += '\a'; break;
            case 'b': arg += '\b'; break;
            // Exactly two hex digits must follow: "\x0a" adds the byte 10, and "\x4" at the end of
            // the line fails.
            case 'x':
                if (pos + 2 >= s.size() || hex(s[pos + 1]) < 0 || hex(s[pos + 2]) < 0)
                    return false;
                arg += static_cast<char>(hex(s[pos + 1]) * 16 + hex(s[pos + 2]));
                pos += 2;
                break;
            // \\, \" and any other escaped character add that character as it is.
            default: arg += s[pos]; break;
            }
        }
        // Steps past the closing quote.
        ++pos;
        args.push_back(std::move(arg));
    }
    return true;
}

bool SameCommand(const std::vector<std::string>& a, const std::vector<std::string>& b)
{
    // The command name matches without regard to case; every argument must match exactly. Two
    // empty commands never match.
    if (a.size() != b.size() || a.empty() || strcasecmp(a[0].c_str(), b[0].c_str()) != 0)
        return false;
    for (size_t i = 1; i < a.size(); ++i)
        if (a[i] != b[i])
            return false;
    return true;
}

}  // namespace

StoreMonitor::StoreMonitor() = default;
StoreMonitor::~StoreMonitor() = default;

bool StoreMonitor::Start(const std::string& host, int port, int connectMs, int commandMs)
{
    // Any earlier watch connection is dropped here, before the new one is made.
    m_conn.reset(new CHiredis);
    m_conn->SetTimeouts(connectMs, commandMs);
    m_conn->SetPrintConnectError(false);
    if (!m_conn->Connect(host.c_str(), port)) {
        m_gap = "the store's command stream could not be watched: " + m_conn->ConnectError();
        m_conn.reset();
        return false;
    }
    // MONITOR answers with a status reply; after it the connection carries only stream lines.
    redisReply* r = static_cast<redisReply*>(redisCommand(m_conn->m_pRedisContext, "MONITOR"));
    const bool ok = r != nullptr && r->type == REDIS_REPLY_STATUS;
    // The reason is the context's error when there was no reply at all, the server's error text
    // for an error reply, and empty otherwise.
    std::string why = r == nullptr ? std::string(m_conn->m_pRedisContext->errstr)
                      : r->type == REDIS_REPLY_ERROR ? std::string(r->str, r->len)
                                                      : "";
    if (r != nullptr)
        freeReplyObject(r);
    if (!ok) {
        m_gap = "the store's command stream could not be watched: " + why;
        m_conn.reset();
        return false;
    }
    // A successful start clears any reason left from an earlier broken watch.
    m_gap.clear();
    return true;
}

void StoreMonitor::Break(const std::string& why)
{
    // Only the first reason is kept, because later ones follow from it.
    if (m_gap.empty())
        m_gap = why;
    m_conn.reset();
}

void StoreMonitor::AddOwn(const redisContext* connection)
{
    if (connection == nullptr || connection->fd < 0)
        return;
    // The local address of that connection is the address the stream shows for its commands. IPv4
    // is kept as "ip:port" and IPv6 as "[ip]:port".
    sockaddr_storage a{};
    socklen_t len = sizeof(a);
    if (getsockname(connection->fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return;
    char text[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET) {
        const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(&a);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
        m_own.insert(std::string(text) + ":" + std::to_string(ntohs(in->sin_port)));
    } else if (a.ss_family == AF_INET6) {
        const sockaddr_in6* in = reinterpret_cast<const sockaddr_in6*>(&a);
        inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof(text));
        m_own.insert("[" + std::string(text) + "]:" + std::to_string(ntohs(in->sin6_port)));
    }
}

void StoreMonitor::Handle(const std::string& line)
{
    // <time> [<db> <client address>] "<command>" "<argument>"...
    const size_t open = line.find(" [");
    const size_t space = open == std::string::npos ? open : line.find(' ', open + 2);
    const size_t close = space == std::string::npos ? space : line.find("] ", space);
    std::vector<std::string> args;
    if (close == std::string::npos || !ParseArguments(line, close + 2, args) || args.empty()) {
        Break("a line of the store's command stream could not be read");
        return;
    }
    // Own and foreign commands share one counter, so ReadsBetween can compare their positions in
    // the stream.
    const long seq = ++m_seq;
    const std::string client = line.substr(space + 1, close - space - 1);
    if (m_own.count(client) > 0) {
        // Of this program's own commands only rpush and lrem are kept; the rest of its traffic is
        // dropped.
        if (strcasecmp(args[0].c_str(), "rpush") == 0 || strcasecmp(args[0].c_str(), "lrem") == 0)
            m_ownCommands.emplace_back(seq, std::move(args));
        return;
    }
    if (LeavesElementsUnread(args[0]))
        return;
    // The values of another client's writes are not needed: only names.
    for (std::string& a : args)
        if (a.size() > 4096)
            a.clear();
    m_foreign.emplace_back(seq, std::move(args));
}

void StoreMonitor::Poll(int waitMs)
{
    while (m_conn) {
        redisContext* c = m_conn->m_pRedisContext;
        void* reply = nullptr;
        // Replies already buffered are handled before the socket is read again.
        if (redisGetReplyFromReader(c, &reply) != REDIS_OK) {
            Break("the watch of the store's command stream broke");
            return;
        }
        if (reply != nullptr) {
            redisReply* r = static_cast<redisReply*>(reply);
            if (r->type == REDIS_REPLY_STATUS)
                Handle(std::string(r->str, r->len));
            else
                Break("the store's command stream held an unexpected reply");
            freeReplyObject(r);
            continue;
        }
        pollfd p{c->fd, POLLIN, 0};
        int n = poll(&p, 1, waitMs);
        if (n < 0 && errno == EINTR)
            continue;
        // A timeout or a poll error ends this round and leaves the watch open.
        if (n <= 0)
            return;
        if (redisBufferRead(c) != REDIS_OK) {
            Break("the watch of the store's command stream was cut");
            return;
        }
        // After the first read the loop only drains what has already arrived, without waiting
        // again.
        waitMs = 0;
    }
}

bool StoreMonitor::SeeOwn(const std::vector<std::string>& command, int timeoutMs)
{
    // One fixed deadline across every Poll round, however many lines come in.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        for (const auto& own : m_ownCommands)
            if (SameCommand(own.second, command))
                return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        // A broken watch cannot show the command any more, so the wait gives up at once.
        if (!m_conn || left.count() <= 0)
            return false;
        Poll(static_cast<int>(left.count()));
    }
}

StoreMonitor::Reads StoreMonitor::ReadsBetween(const std::vector<std::string>& first,
                                               const std::vector<std::string>& last,
                                               const std::vector<std::string>& names) const
{
    // One connection carries the whole stream: with both commands seen,
    // nothing between them was missed.
    long to = -1;
    // `to` is the first own command equal to `last`. `from` is the latest own command equal to
    // `first` that comes before it.
    for (const auto& own : m_ownCommands)
        if (to < 0 && SameCommand(own.second, last))
            to = own.first;
    long from = -1;
    for (const auto& own : m_ownCommands)
        if (own.first < to && SameCommand(own.second, first))
            from = own.first;
    // Sequence numbers start at 1, so without `last` no command can be earlier than `to`, and the
    // answer is Unknown too.
    if (from < 0)
        return Reads::Unknown;
    for (const auto& other : m_foreign) {
        if (other.first <= from || other.first >= to)
            continue;
        // The command name itself is skipped; any argument equal to a non-empty name counts as a
        // read.
        for (size_t i = 1; i < other.second.size(); ++i)
            for (const std::string& n : names)
                if (!n.empty() && other.second[i] == n)
                    return Reads::Some;
    }
    return Reads::None;
}
