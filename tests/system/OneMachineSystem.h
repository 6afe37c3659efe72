#pragma once

// The one-machine system inside the sandbox: a home installed as
// scripts/run installs it (scripts/install-home, the example's zeph files),
// a PostgreSQL of its own with the zeph tables, the fixed settings file, and
// watchdog-qelo, which starts everything else.

#include "PostgresServer.h"
#include "Process.h"

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

class ZephSettingsMount;

struct HistoryRow {
    long long id = 0;
    int tid = 0;
    std::string val;  // value_double as PostgreSQL prints it
    std::string ts;   // gateway_time in the records' form
};

class OneMachineSystem {
public:
    static constexpr int kModbusPort = 15020;

    // Database, settings file and installed home; nothing runs yet.
    OneMachineSystem();
    ~OneMachineSystem();

    // Editable files exactly as scripts/run copies them from examples/.
    void InstallExampleEditable();
    // One file of cfg/protcfg/editable/.
    void WriteEditable(const std::string& name, const std::string& content);
    // SQL run in the zeph database (as its owner).
    void Sql(const std::string& sql);
    void SqlFile(const std::string& path);

    // Asks for a regeneration and starts the supervisor.
    void Start();
    // "full-stop-qelo" and the supervisor's end; then nothing of the home
    // may run but the command store, which is stopped by pid.
    void Stop();

    // Live process of <bins>/<program> (first argument `arg` when given);
    // 0 when none.
    pid_t ProgramPid(const std::string& program) const;
    // Redis server of the home listening on that port; 0 when none.
    pid_t RedisPid(int port) const;
    // Waits for a live process of the program other than `notPid`.
    pid_t WaitProgram(const std::string& program, std::chrono::milliseconds timeout,
                      pid_t notPid = 0) const;
    pid_t WaitRedis(int port, std::chrono::milliseconds timeout, pid_t notPid = 0) const;
    // Every live process whose program lies in the home's bins folder.
    std::vector<pid_t> HomePids() const;

    // A value for the fed Modbus server (list data<device id> of the command store).
    void Feed(const std::string& deviceId, int tid, const std::string& val);

    std::vector<HistoryRow> History(const std::string& where = "") const;
    long long Count(const std::string& sql) const;
    std::string Value(const std::string& sql) const;

    qelotest::PostgresServer& Pg() { return m_pg; }
    const std::string& Home() const { return m_home; }
    std::string Gw() const { return m_home + "/gw-qelo"; }
    std::string Bins() const { return m_home + "/gw-qelo/bins/"; }
    std::string SupervisorLog() const;

    static const char* kDb;

private:
    std::string m_home;
    ZephSettingsMount* m_mount = nullptr;  // shared, never freed
    qelotest::PostgresServer m_pg;
    std::unique_ptr<qelotest::Process> m_watchdog;
};

// LLEN of a list on the loopback Redis at `port`; -1 when it cannot be read.
long long Llen(int port, const std::string& list);

// Multiset comparison of the records a driver pushed with the rows stored:
// every pushed value record must be found in history (same tag id, value and
// gateway time).
struct Accounting {
    size_t produced = 0;    // records pushed
    size_t matched = 0;     // of those found in history
    size_t duplicates = 0;  // history rows that repeat a pushed record already matched
    size_t unknown = 0;     // history rows of the watched tags that match no pushed record
    std::vector<std::string> lost;  // pushed records not in history (up to 20)
    std::string Describe() const;
};
Accounting Account(const std::vector<std::string>& pushed, const std::vector<HistoryRow>& rows);
