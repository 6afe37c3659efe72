#pragma once

// Commands sent on a hiredis connection in one round trip, their replies
// read in order. Arguments are binary-safe and not copied: what they point
// at must outlive Send.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

struct redisContext;
struct redisReply;

class RedisPipeline {
public:
    // Starts a command with its name.
    RedisPipeline& Command(const char* name);
    RedisPipeline& Arg(const char* text);
    RedisPipeline& Arg(const std::string& text);
    size_t Size() const { return m_commands.size(); }

    // Sends every command and reads their replies in order, stopping at the
    // first that does not come (a broken connection or a time-out). True
    // when every reply came.
    bool Send(redisContext* ctx);
    // Replies read by the last Send, in the commands' order.
    size_t Replies() const { return m_replies.size(); }
    const redisReply* Reply(size_t i) const { return m_replies[i].get(); }
    // Text of a string, status or error reply ("" for others).
    static std::string Text(const redisReply* r);

private:
    struct Args {
        std::vector<const char*> argv;
        std::vector<size_t> lens;
    };
    struct FreeReply {
        void operator()(redisReply* r) const;
    };
    RedisPipeline& Add(const char* data, size_t len);

    std::vector<Args> m_commands;
    std::vector<std::unique_ptr<redisReply, FreeReply>> m_replies;
};
