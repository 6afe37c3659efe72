/*
 * Wraps a redis-server child and blocking hiredis connections to it, for tests. RedisServer writes
 * a config into its TempDir, starts the server as a Process and polls PING until it answers. It
 * then checks through INFO that whoever answered is that child. Command goes through one lazily
 * opened RedisClient, which is dropped on any failure and on stop, kill9 and every start attempt,
 * so the next call reconnects to port_. Convert deep-copies each reply into a RedisReply so the
 * hiredis object can be freed at once.
 */
#include "RedisServer.h"

#include <hiredis/hiredis.h>

#include <sstream>
#include <stdexcept>

namespace qelotest {

namespace {

// Recursive for arrays. Any type not listed here, nil included, becomes Nil with an empty str and
// integer 0.
RedisReply Convert(const redisReply* r) {
    RedisReply out;
    switch (r->type) {
    case REDIS_REPLY_STRING:
        out.type = RedisReply::Type::String;
        out.str.assign(r->str, r->len);
        break;
    case REDIS_REPLY_STATUS:
        out.type = RedisReply::Type::Status;
        out.str.assign(r->str, r->len);
        break;
    case REDIS_REPLY_ERROR:
        out.type = RedisReply::Type::Error;
        out.str.assign(r->str, r->len);
        break;
    case REDIS_REPLY_INTEGER:
        out.type = RedisReply::Type::Integer;
        out.integer = r->integer;
        break;
    case REDIS_REPLY_ARRAY:
        out.type = RedisReply::Type::Array;
        for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
        break;
    default:
        out.type = RedisReply::Type::Nil;
    }
    return out;
}

}  // namespace

std::string RedisReply::describe() const {
    switch (type) {
    case Type::Nil: return "(nil)";
    case Type::String: return "\"" + str + "\"";
    case Type::Status: return str;
    case Type::Error: return "(error) " + str;
    case Type::Integer: return "(integer) " + std::to_string(integer);
    case Type::Array: {
        std::string s = "[";
        // Elements are described recursively. Example: an array of the string a and the integer 2
        // gives ["a", (integer) 2].
        for (size_t i = 0; i < elements.size(); ++i) s += (i ? ", " : "") + elements[i].describe();
        return s + "]";
    }
    }
    return "?";
}

RedisClient::RedisClient(int port, std::chrono::milliseconds timeout, const std::string& host) : port_(port) {
    timeval tv{};
    // Splits the timeout into seconds and microseconds: 1500 ms gives tv_sec 1 and tv_usec 500000.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ctx_ = redisConnectWithTimeout(host.c_str(), port, tv);
    if (!ctx_ || ctx_->err) {
        // The failed context is freed and nulled before the throw, so the destructor never frees
        // it.
        std::string why = ctx_ ? ctx_->errstr : "out of memory";
        if (ctx_) redisFree(ctx_);
        ctx_ = nullptr;
        throw std::runtime_error("redis connect " + host + ":" + std::to_string(port) + ": " + why);
    }
    // The same timeout then bounds each command's reads and writes, so a server that stops
    // answering fails the command instead of blocking the test.
    redisSetTimeout(ctx_, tv);
}

RedisClient::~RedisClient() {
    if (ctx_) redisFree(ctx_);
}

RedisReply RedisClient::Command(const std::vector<std::string>& args) {
    if (args.empty()) throw std::runtime_error("redis: empty command");
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : args) {
        // Explicit lengths keep arguments binary-safe, embedded NUL bytes included. The pointers
        // point into args, which outlives the call.
        argv.push_back(a.data());
        lens.push_back(a.size());
    }
    auto* r = static_cast<redisReply*>(
        redisCommandArgv(ctx_, static_cast<int>(argv.size()), argv.data(), lens.data()));
    // A null reply means the connection failed; ctx_->errstr holds the reason.
    if (!r) throw std::runtime_error("redis 127.0.0.1:" + std::to_string(port_) + " " + args[0] + ": " + ctx_->errstr);
    RedisReply out = Convert(r);
    freeReplyObject(r);
    return out;
}

// The data folder must exist before redis-server starts with it as its dir.
RedisServer::RedisServer(RedisOptions opts) : opts_(std::move(opts)) { MakeDirs(dataDir()); }

RedisServer::~RedisServer() {
    // Dropping the client first closes our connection before the server is signalled.
    client_.reset();
    proc_.stop();
}

bool RedisServer::running() { return proc_.alive(); }

void RedisServer::start(int port) {
    // StartServer chooses the port or ports and retries startOnce. proc_.alive() also reaps a
    // child that has exited.
    StartServer("RedisServer", proc_.alive(), port, [this](int p, std::string* why) { return startOnce(p, why); });
}

bool RedisServer::startOnce(int port, std::string* why) {
    client_.reset();
    std::ostringstream conf;
    // Listens on loopback only and stays in the foreground, so the Process pid is the server's
    // own. The empty logfile sends the log to stdout, where the Process log captures it, and save
    // "" turns snapshots off.
    conf << "port " << port << "\n"
         << "bind 127.0.0.1\n"
         << "protected-mode yes\n"
         << "daemonize no\n"
         << "supervised no\n"
         << "pidfile \"\"\n"
         << "logfile \"\"\n"
         << "dir " << dataDir() << "\n"
         << "save \"\"\n"
         << "appendonly " << (opts_.appendOnly ? "yes" : "no") << "\n"
         << "appendfsync " << opts_.appendFsync << "\n";
    for (const auto& l : opts_.extraConfig) conf << l << "\n";
    WriteFile(configFile(), conf.str());

    proc_ = Process({"/usr/bin/redis-server", configFile()});
    port_ = port;
    // Returning true once the child has died ends the wait early; the alive check below tells the
    // two outcomes apart. Each attempt opens a new client with a 500 ms timeout, so one stuck
    // connect cannot use up the 15 s.
    bool up = WaitFor(
        [&] {
            if (!proc_.alive()) return true;
            try {
                RedisClient c(port, 500ms);
                return c.Command({"PING"}).str == "PONG";
            } catch (...) {
                return false;
            }
        },
        15s, 20ms);
    if (!proc_.alive()) {
        *why = "redis-server exited on port " + std::to_string(port) + ":\n" + proc_.log();
        return false;
    }
    if (!up) {
        proc_.stop();
        *why = "redis-server did not answer PING on port " + std::to_string(port) + ":\n" + proc_.log();
        return false;
    }
    // Whoever answered must be our child, not a server someone else left on the port.
    RedisClient c(port);
    RedisReply info = c.Command({"INFO", "server"});
    std::string needle = "process_id:" + std::to_string(proc_.pid()) + "\r\n";
    if (info.str.find(needle) == std::string::npos) {
        proc_.stop();
        throw std::runtime_error("RedisServer: port " + std::to_string(port) +
                                 " is served by another redis-server (not pid " +
                                 std::to_string(proc_.pid()) + "); refusing to use it");
    }
    return true;
}

void RedisServer::stop() {
    client_.reset();
    proc_.stop(10s);
}

void RedisServer::kill9() {
    client_.reset();
    proc_.kill9();
}

void RedisServer::restart() {
    // The old socket can linger after stop, so startOnce on the same port_ is retried every 200 ms
    // for up to 10 s.
    RestartServer("RedisServer", port_, [this] { stop(); },
                  [this](int p, std::string* why) { return startOnce(p, why); }, 10s, 200ms);
}

RedisReply RedisServer::Command(const std::vector<std::string>& args) {
    // Opened on first use and again after any reset.
    if (!client_) client_ = std::make_unique<RedisClient>(port_);
    try {
        return client_->Command(args);
    } catch (...) {
        client_.reset();  // a broken connection is not reused
        throw;
    }
}

std::optional<std::string> RedisServer::CommandString(const std::vector<std::string>& args) {
    RedisReply r = Command(args);
    if (r.isNil()) return std::nullopt;
    if (r.type == RedisReply::Type::String || r.type == RedisReply::Type::Status) return r.str;
    throw std::runtime_error("redis " + args[0] + ": expected a string, got " + r.describe());
}

long long RedisServer::CommandInt(const std::vector<std::string>& args) {
    RedisReply r = Command(args);
    if (r.type == RedisReply::Type::Integer) return r.integer;
    throw std::runtime_error("redis " + args[0] + ": expected an integer, got " + r.describe());
}

std::vector<std::string> RedisServer::CommandArray(const std::vector<std::string>& args) {
    RedisReply r = Command(args);
    std::vector<std::string> out;
    if (r.isNil()) return out;
    if (r.type != RedisReply::Type::Array)
        throw std::runtime_error("redis " + args[0] + ": expected an array, got " + r.describe());
    // Elements other than strings keep an empty str, so nil or integer elements come out as "".
    for (const auto& e : r.elements) out.push_back(e.str);
    return out;
}

}  // namespace qelotest
