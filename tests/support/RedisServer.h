#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Process.h"
#include "TempDir.h"

struct redisContext;

namespace qelotest {

// A Redis reply, copied out of hiredis.
struct RedisReply {
    enum class Type { Nil, String, Status, Error, Integer, Array };
    Type type = Type::Nil;
    std::string str;  // String, Status, Error
    long long integer = 0;
    std::vector<RedisReply> elements;

    bool isNil() const { return type == Type::Nil; }
    bool isError() const { return type == Type::Error; }
    std::string describe() const;  // for failure messages
};

// A blocking hiredis connection to 127.0.0.1:port.
class RedisClient {
public:
    // host: a dotted IPv4 address (another machine of a multi-machine test).
    explicit RedisClient(int port, std::chrono::milliseconds timeout = 5s, const std::string& host = "127.0.0.1");
    ~RedisClient();
    RedisClient(const RedisClient&) = delete;
    RedisClient& operator=(const RedisClient&) = delete;

    // Throws std::runtime_error on connection or protocol failure; a Redis
    // error reply comes back as Type::Error.
    RedisReply Command(const std::vector<std::string>& args);

private:
    redisContext* ctx_ = nullptr;
    int port_;
};

struct RedisOptions {
    bool appendOnly = false;
    std::string appendFsync = "always";  // so kill9() + restart() keeps every write
    std::vector<std::string> extraConfig;  // extra redis.conf lines
};

// redis-server on 127.0.0.1, its own config and data folder in a TempDir.
class RedisServer {
public:
    explicit RedisServer(RedisOptions opts = {});
    ~RedisServer();
    RedisServer(const RedisServer&) = delete;
    RedisServer& operator=(const RedisServer&) = delete;

    // port 0: a free port. Throws if the server does not come up or the
    // listener on the port is not the child started here.
    void start(int port = 0);
    void stop();
    void kill9();
    void restart();  // same port, same data folder
    bool running();

    int port() const { return port_; }
    pid_t pid() const { return proc_.pid(); }
    std::string dataDir() const { return dir_.file("data"); }
    std::string configFile() const { return dir_.file("redis.conf"); }
    std::string log() const { return proc_.log(); }

    // One shared connection, reopened after restarts.
    RedisReply Command(const std::vector<std::string>& args);
    // Bulk/status string; nullopt for nil; throws on error replies.
    std::optional<std::string> CommandString(const std::vector<std::string>& args);
    // Integer reply; throws otherwise.
    long long CommandInt(const std::vector<std::string>& args);
    // Array of strings (nil array: empty; nil element: ""); throws otherwise.
    std::vector<std::string> CommandArray(const std::vector<std::string>& args);

private:
    bool startOnce(int port, std::string* why);

    RedisOptions opts_;
    TempDir dir_{"qelotest-redis"};
    Process proc_;
    int port_ = 0;
    std::unique_ptr<RedisClient> client_;
};

}  // namespace qelotest
