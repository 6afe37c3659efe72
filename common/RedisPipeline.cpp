/*
 * Queues commands as lists of argument pointers and lengths, then Send appends them all to the
 * hiredis output buffer and reads one reply per command in the same order. Each reply is held in a
 * unique_ptr whose deleter calls freeReplyObject. Arg must follow a Command, because Add writes
 * into the last queued command.
 */
#include "RedisPipeline.h"

#include <hiredis/hiredis.h>

#include <cstring>

void RedisPipeline::FreeReply::operator()(redisReply* r) const
{
    freeReplyObject(r);
}

RedisPipeline& RedisPipeline::Command(const char* name)
{
    m_commands.emplace_back();
    return Add(name, strlen(name));
}

RedisPipeline& RedisPipeline::Arg(const char* text)
{
    return Add(text, strlen(text));
}

RedisPipeline& RedisPipeline::Arg(const std::string& text)
{
    return Add(text.data(), text.size());
}

RedisPipeline& RedisPipeline::Add(const char* data, size_t len)
{
    m_commands.back().argv.push_back(data);
    m_commands.back().lens.push_back(len);
    return *this;
}

bool RedisPipeline::Send(redisContext* ctx)
{
    // Replies from an earlier Send are freed first, so after a failure Replies() counts only the
    // replies read by this call.
    m_replies.clear();
    if (ctx == nullptr)
        return false;
    for (Args& c : m_commands)
        if (redisAppendCommandArgv(ctx, static_cast<int>(c.argv.size()), c.argv.data(), c.lens.data()) != REDIS_OK)
            return false;
    for (size_t i = 0; i < m_commands.size(); ++i) {
        void* raw = nullptr;
        if (redisGetReply(ctx, &raw) != REDIS_OK || raw == nullptr) {
            if (raw != nullptr)
                freeReplyObject(raw);
            return false;
        }
        m_replies.emplace_back(static_cast<redisReply*>(raw));
    }
    return true;
}

std::string RedisPipeline::Text(const redisReply* r)
{
    return r != nullptr && r->str != nullptr ? std::string(r->str, r->len) : std::string();
}
