/*
 * Records what a Redis server executes on one list by opening its own connection in MONITOR mode
 * and reading the echoed commands on a background thread. The constructor connects, switches the
 * connection to MONITOR and starts Loop(). Loop parses each status line with ParseLine and appends
 * the values of RPUSH/LPUSH commands on the watched list to a vector shared with Pushed() under a
 * mutex. The destructor sets the stop flag, joins the thread and only then frees the context the
 * thread reads from.
 */
#include "RedisMonitor.h"

#include <hiredis/hiredis.h>

#include <cerrno>
#include <strings.h>
#include <sys/socket.h>

#include <stdexcept>

RedisMonitor::RedisMonitor(int port, std::string list, const std::string& host) : m_strList(std::move(list))
{
    timeval tv{5, 0};
    m_pCtx = redisConnectWithTimeout(host.c_str(), port, tv);
    if (m_pCtx == nullptr || m_pCtx->err) {
        // errstr is copied before redisFree, which releases it.
        std::string why = m_pCtx ? m_pCtx->errstr : "no context";
        if (m_pCtx)
            redisFree(m_pCtx);
        throw std::runtime_error("RedisMonitor: cannot connect to " + host + ":" + std::to_string(port) +
                                 ": " + why);
    }
    redisReply* r = static_cast<redisReply*>(redisCommand(m_pCtx, "MONITOR"));
    // In MONITOR mode the server answers the command itself with a status reply; any other reply
    // means monitoring did not start.
    bool ok = r != nullptr && r->type == REDIS_REPLY_STATUS;
    if (r)
        freeReplyObject(r);
    if (!ok) {
        redisFree(m_pCtx);
        throw std::runtime_error("RedisMonitor: MONITOR refused");
    }
    // A short read time-out, so that the loop sees Stop().
    timeval rt{0, 200000};
    // Without this read timeout, redisGetReply would block until the next command and the loop
    // would never notice the stop flag.
    redisSetTimeout(m_pCtx, rt);
    m_thread = std::thread([this] { Loop(); });
}

RedisMonitor::~RedisMonitor()
{
    m_bStop.store(true);
    if (m_thread.joinable())
        m_thread.join();
    redisFree(m_pCtx);
}

std::vector<std::string> RedisMonitor::Pushed() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vecPushed;
}

void RedisMonitor::Loop()
{
    while (!m_bStop.load()) {
        void* raw = nullptr;
        // A read timeout surfaces as an I/O error with EAGAIN or EWOULDBLOCK; any other error
        // marks the monitor broken and ends the thread.
        if (redisGetReply(m_pCtx, &raw) != REDIS_OK) {
            if (m_pCtx->err == REDIS_ERR_IO && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // Time-out: hiredis marks the context failed; clear it and go on.
                m_pCtx->err = 0;
                m_pCtx->errstr[0] = '\0';
                continue;
            }
            m_bBroken.store(true);
            return;
        }
        redisReply* r = static_cast<redisReply*>(raw);
        if (r->type == REDIS_REPLY_STATUS && r->str != nullptr) {
            std::vector<std::string> w = ParseLine(std::string(r->str, r->len));
            // w[0] is the command name, w[1] the key and w[2] onward the pushed values; the name
            // is compared regardless of case, since Lua scripts may send it in lower case.
            if (w.size() >= 3 && w[1] == m_strList &&
                (strcasecmp(w[0].c_str(), "rpush") == 0 || strcasecmp(w[0].c_str(), "lpush") == 0)) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_vecPushed.insert(m_vecPushed.end(), w.begin() + 2, w.end());
            }
        }
        freeReplyObject(r);
    }
}

namespace {
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
}  // namespace

std::vector<std::string> RedisMonitor::ParseLine(const std::string& line)
{
    // <time> [<db> <client>] "word" "word" ...; words escaped as Redis'
    // sdscatrepr writes them.
    std::vector<std::string> words;
    // Words start after the "] " that closes the database and client part; a line without it (such
    // as "OK") gives no words.
    size_t i = line.find("] ");
    if (i == std::string::npos)
        return words;
    i += 2;
    while (i < line.size()) {
        if (line[i] == ' ') {
            ++i;
            continue;
        }
        // A bare word outside quotes means this is not a command line, so the whole result is
        // dropped.
        if (line[i] != '"')
            return {};
        ++i;
        std::string w;
        bool closed = false;
        while (i < line.size()) {
            char c = line[i++];
            if (c == '"') {
                closed = true;
                break;
            }
            // A backslash at the very end of the line is kept literally.
            if (c != '\\' || i >= line.size()) {
                w += c;
                continue;
            }
            char e = line[i++];
            switch (e) {
            case 'n': w += '\n'; break;
            case 'r': w += '\r'; break;
            case 't': w += '\t'; break;
            case 'a': w += '\a'; break;
            case 'b': w += '\b'; break;
            case 'x':
                if (i + 1 < line.size() && HexValue(line[i]) >= 0 && HexValue(line[i + 1]) >= 0) {
                    // Example: "\x01" becomes the byte 1; "\x" without two hex digits leaves a
                    // literal 'x'.
                    w += static_cast<char>(HexValue(line[i]) * 16 + HexValue(line[i + 1]));
                    i += 2;
                } else {
                    w += 'x';
                }
                break;
            default: w += e; break;
            }
        }
        // An unterminated quote gives an empty result rather than a partial word.
        if (!closed)
            return {};
        words.push_back(w);
    }
    return words;
}
