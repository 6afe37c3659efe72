#include "CHiredis.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <hiredis/hiredis.h>
#include <strings.h>
#include <sys/time.h>

namespace {

// Replies are freed on every path.
struct Reply {
    redisReply* r;
    explicit Reply(void* p) : r(static_cast<redisReply*>(p)) {}
    ~Reply()
    {
        if (r)
            freeReplyObject(r);
    }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
};

bool IsStatus(const redisReply* r, const char* text)
{
    return r && r->type == REDIS_REPLY_STATUS && r->str && strcasecmp(r->str, text) == 0;
}

// The string elements of an array reply, in order; others as empty texts.
void CopyElements(const redisReply* array, std::vector<std::string>& out)
{
    out.reserve(array->elements);
    for (size_t i = 0; i < array->elements; ++i) {
        const redisReply* e = array->element[i];
        if (e && e->type == REDIS_REPLY_STRING)
            out.emplace_back(e->str, e->len);
        else
            out.emplace_back();
    }
}

bool IsLoopback(const char* host)
{
    return strcmp(host, "localhost") == 0 || strncmp(host, "127.", 4) == 0 ||
           strcmp(host, "::1") == 0;
}

struct timeval Millis(int ms)
{
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

} // namespace

CHiredis::CHiredis() : m_bBufferingMsgQData(false), m_nBufferedMsgQDataCount(0), m_pRedisContext(nullptr) {}

CHiredis::~CHiredis()
{
    Disconnect();
}

void CHiredis::SetTimeouts(int connectMs, int commandMs)
{
    m_nConnectTimeoutMs = connectMs > 0 ? connectMs : 0;
    m_nCommandTimeoutMs = commandMs > 0 ? commandMs : 0;
}

bool CHiredis::Connect(const char* host, int port)
{
    Disconnect();
    if (host == nullptr) {
        m_strConnectError = "no host";
        return false;
    }
    // A remote store may vanish behind a dead route: bound the connect and
    // every command, and let keep-alive find half-open sockets.
    bool remote = !IsLoopback(host);
    // Bounds set for a local store never cut a remote one shorter: a batch
    // over a slow link may need the time.
    int connectMs = remote ? std::max(m_nConnectTimeoutMs, 5000) : m_nConnectTimeoutMs;
    int commandMs = remote ? std::max(m_nCommandTimeoutMs, 10000) : m_nCommandTimeoutMs;
    if (connectMs > 0)
        m_pRedisContext = redisConnectWithTimeout(host, port, Millis(connectMs));
    else
        m_pRedisContext = redisConnect(host, port);
    if (m_pRedisContext == nullptr) {
        m_strConnectError = "out of memory";
        return false;
    }
    if (m_pRedisContext->err) {
        m_strConnectError = m_pRedisContext->errstr;
        if (m_bPrintConnectError) {
            printf("Connection error: %s\n", m_pRedisContext->errstr);
            fflush(stdout);
        }
        return false;
    }
    m_strConnectError.clear();
    if (commandMs > 0)
        redisSetTimeout(m_pRedisContext, Millis(commandMs));
    if (remote)
        redisEnableKeepAlive(m_pRedisContext);
    return true;
}

bool CHiredis::Disconnect()
{
    if (m_pRedisContext != nullptr)
        redisFree(m_pRedisContext);
    m_pRedisContext = nullptr;
    m_bBufferingMsgQData = false;
    m_nBufferedMsgQDataCount = 0;
    return true;
}

// Commands on a broken context are refused before they are formatted:
// hiredis would append each one to the context's output buffer, which then
// grows for as long as a caller keeps using the object.
bool CHiredis::IsHealthy() const
{
    return m_pRedisContext != nullptr && m_pRedisContext->err == 0;
}

bool CHiredis::FlushDb()
{
    if (!IsHealthy())
        return false;
    Reply r(redisCommand(m_pRedisContext, "FLUSHALL"));
    return IsStatus(r.r, "OK");
}

bool CHiredis::RPushMessage(const char* key, const std::string& value)
{
    if (!IsHealthy() || key == nullptr)
        return false;
    Reply r(redisCommand(m_pRedisContext, "RPUSH %s %b", key, value.data(), value.size()));
    return r.r && r.r->type == REDIS_REPLY_INTEGER;
}

bool CHiredis::CheckIfKeyExists(const char* key, bool* absent)
{
    if (absent)
        *absent = false;
    if (!IsHealthy() || key == nullptr)
        return false;
    Reply r(redisCommand(m_pRedisContext, "EXISTS %s", key));
    if (!r.r || r.r->type != REDIS_REPLY_INTEGER)
        return false;
    if (absent)
        *absent = (r.r->integer == 0);
    return true;
}

bool CHiredis::LPopMessage(const char* key, std::string& value, bool* empty)
{
    if (empty)
        *empty = false;
    if (!IsHealthy() || key == nullptr)
        return false;
    Reply r(redisCommand(m_pRedisContext, "LPOP %s", key));
    if (!r.r)
        return false;
    if (r.r->type == REDIS_REPLY_STRING) {
        value.assign(r.r->str, r.r->len);
        return true;
    }
    if (r.r->type == REDIS_REPLY_NIL) {
        value.clear();
        if (empty)
            *empty = true;
        return true;
    }
    return false;
}

bool CHiredis::LPopCountMessages(const char* key, int count, std::vector<std::string>& out,
                                 bool* empty)
{
    if (empty)
        *empty = false;
    out.clear();
    // A negative count would go out as a huge unsigned count and empty the
    // whole list in one reply.
    if (!IsHealthy() || key == nullptr || count < 0)
        return false;
    // Nothing asked for: nothing taken, whatever the server version says.
    if (count == 0)
        return true;
    Reply r(redisCommand(m_pRedisContext, "LPOP %s %u", key, static_cast<unsigned>(count)));
    if (!r.r)
        return false;
    if (r.r->type == REDIS_REPLY_NIL) {
        if (empty)
            *empty = true;
        return true;
    }
    if (r.r->type != REDIS_REPLY_ARRAY)
        return false;
    CopyElements(r.r, out);
    return true;
}

bool CHiredis::LPopCountMessage(const char* key, int count, std::string& out, bool* empty)
{
    std::vector<std::string> elems;
    if (!LPopCountMessages(key, count, elems, empty))
        return false;
    out.clear();
    if (empty && *empty)
        return true;
    // Elements of two bytes or fewer cannot be JSON objects: they add
    // neither text nor a separator, so the result stays one valid array.
    out += "[";
    bool first = true;
    for (const std::string& e : elems) {
        if (e.size() <= 2)
            continue;
        if (!first)
            out += ",";
        out += e;
        first = false;
    }
    out += "]";
    return true;
}

bool CHiredis::ReadHeadMessages(const char* key, int count, std::vector<std::string>& out)
{
    out.clear();
    if (!IsHealthy() || key == nullptr || count <= 0)
        return false;
    Reply r(redisCommand(m_pRedisContext, "LRANGE %s 0 %d", key, count - 1));
    if (!r.r || r.r->type != REDIS_REPLY_ARRAY)
        return false;
    CopyElements(r.r, out);
    return true;
}

bool CHiredis::TrimHeadMessages(const char* key, int count)
{
    if (!IsHealthy() || key == nullptr || count < 0)
        return false;
    if (count == 0)
        return true;
    Reply r(redisCommand(m_pRedisContext, "LTRIM %s %d -1", key, count));
    return IsStatus(r.r, "OK");
}

bool CHiredis::SetMessage(const char* key, const std::string& value)
{
    if (!IsHealthy() || key == nullptr)
        return false;
    Reply r(redisCommand(m_pRedisContext, "SET %s %b", key, value.data(), value.size()));
    return IsStatus(r.r, "OK") || IsStatus(r.r, "QUEUED");
}

bool CHiredis::GetMessage(const char* key, std::string& value)
{
    if (!IsHealthy() || key == nullptr)
        return false;
    Reply r(redisCommand(m_pRedisContext, "GET %s", key));
    if (!r.r || r.r->type != REDIS_REPLY_STRING)
        return false;
    value.assign(r.r->str, r.r->len);
    return true;
}

bool CHiredis::DeleteMessage(const char* key)
{
    if (!IsHealthy() || key == nullptr)
        return false;
    Reply r(redisCommand(m_pRedisContext, "DEL %s", key));
    return r.r && r.r->type == REDIS_REPLY_INTEGER && r.r->integer > 0;
}

bool CHiredis::StartBufferingMsgQData()
{
    if (m_bBufferingMsgQData)
        return false;
    m_bBufferingMsgQData = true;
    m_nBufferedMsgQDataCount = 0;
    return true;
}

bool CHiredis::PushMsgQData(const char* key, const std::string& value)
{
    if (!m_bBufferingMsgQData)
        return RPushMessage(key, value);
    // A broken context would only grow its output buffer: report the
    // failure so the caller drops the connection.
    if (!IsHealthy() || key == nullptr)
        return false;
    if (redisAppendCommand(m_pRedisContext, "RPUSH %s %b", key, value.data(), value.size()) != REDIS_OK)
        return false;
    ++m_nBufferedMsgQDataCount;
    return true;
}

bool CHiredis::FlushMsgQData(std::vector<bool>* carried)
{
    std::vector<bool> each;
    bool result = true;
    if (m_bBufferingMsgQData)
        result = ReadPipelineReplies(static_cast<size_t>(m_nBufferedMsgQDataCount), each);
    m_nBufferedMsgQDataCount = 0;
    m_bBufferingMsgQData = false;
    if (carried != nullptr)
        *carried = std::move(each);
    return result;
}
bool CHiredis::ReadPipelineReplies(size_t count, std::vector<bool>& carried, std::string* firstError)
{
    carried.assign(count, false);
    if (firstError != nullptr)
        firstError->clear();
    bool all = true;
    bool errorSeen = false;
    for (size_t i = 0; i < count; ++i) {
        void* raw = nullptr;
        if (m_pRedisContext == nullptr || redisGetReply(m_pRedisContext, &raw) != REDIS_OK || raw == nullptr) {
            // Broken or timed out: no later reply can arrive, the rest stay
            // unconfirmed.
            if (raw)
                freeReplyObject(raw);
            return false;
        }
        Reply reply(raw);
        // An error reply (OOM, WRONGTYPE, NOPERM) stored nothing: reporting it
        // as delivered would lose the record silently.
        if (reply.r->type == REDIS_REPLY_ERROR) {
            all = false;
            if (!errorSeen && firstError != nullptr)
                *firstError = reply.r->str ? std::string(reply.r->str, reply.r->len) : std::string();
            errorSeen = true;
        } else {
            carried[i] = true;
        }
    }
    return all;
}

bool CHiredis::DoMulti()
{
    if (!IsHealthy())
        return false;
    Reply r(redisCommand(m_pRedisContext, "MULTI"));
    return IsStatus(r.r, "OK");
}

bool CHiredis::DoExec()
{
    if (!IsHealthy())
        return false;
    Reply r(redisCommand(m_pRedisContext, "EXEC"));
    return r.r && r.r->type == REDIS_REPLY_ARRAY;
}

bool CHiredis::DoDiscard()
{
    if (!IsHealthy())
        return false;
    Reply r(redisCommand(m_pRedisContext, "DISCARD"));
    return IsStatus(r.r, "OK");
}

bool CHiredis::SetTwoMessages(const char* key1, const char* key2, const std::string& value1,
                              const std::string& value2)
{
    if (DoMulti() && SetMessage(key1, value1) && SetMessage(key2, value2) && DoExec())
        return true;
    DoDiscard();
    return false;
}
