#pragma once

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

class CHiredis;
struct redisContext;

// The command stream of a store (MONITOR), read on a connection of its own.
// A reader that reads the head of a list and removes it only after acting
// on it (the supervisor) leaves no other trace of having read it: the
// stream is how the tool learns whether anyone read what it pushed before
// it took it back.
class StoreMonitor {
public:
    StoreMonitor();
    ~StoreMonitor();
    StoreMonitor(const StoreMonitor&) = delete;
    StoreMonitor& operator=(const StoreMonitor&) = delete;

    // Watches the store from now on (the store has registered the watch
    // when this returns true). False when it cannot: refused, unreachable.
    bool Start(const std::string& host, int port, int connectMs, int commandMs);
    // Commands sent on this connection are the tool's own.
    void AddOwn(const redisContext* connection);
    // Reads what the store has sent so far, waiting up to waitMs for it.
    void Poll(int waitMs);
    // Reads until the tool's own `command` (name and arguments) shows as
    // carried out; false after timeoutMs or when the watch breaks.
    bool SeeOwn(const std::vector<std::string>& command, int timeoutMs);

    enum class Reads { None, Some, Unknown };
    // Whether another client used one of `names` between the tool's own
    // commands `first` and `last` (the first `last` seen, the latest `first`
    // before it). Unknown when either was not seen (see Gap).
    Reads ReadsBetween(const std::vector<std::string>& first, const std::vector<std::string>& last,
                       const std::vector<std::string>& names) const;
    // Why the stream stopped being watched ("" while it is).
    const std::string& Gap() const { return m_gap; }

private:
    void Handle(const std::string& line);
    void Break(const std::string& why);

    std::unique_ptr<CHiredis> m_conn;
    std::string m_gap = "the store's command stream was not watched";
    long m_seq = 0;
    std::set<std::string> m_own;  // "address:port" of the tool's connections
    // The tool's own pushes and removals, in stream order.
    std::vector<std::pair<long, std::vector<std::string>>> m_ownCommands;
    // Another client's command: its place and every argument (names only
    // need comparing; values of writes are not kept).
    std::vector<std::pair<long, std::vector<std::string>>> m_foreign;
};
