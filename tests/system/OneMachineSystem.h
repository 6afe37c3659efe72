#pragma once

// The one-machine system inside the sandbox: a home installed as
// scripts/run installs it (scripts/install-home, the example's zeph files),
// a PostgreSQL of its own with the zeph tables, the fixed settings file, and
// watchdog-qelo, which starts everything else.

#include "Process.h"
#include "ZephDatabase.h"

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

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
    void Sql(const std::string& sql) { m_db.Sql(sql); }
    void SqlFile(const std::string& path) { m_db.SqlFile(path); }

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

    std::vector<HistoryRow> History(const std::string& where = "") const { return m_db.History(where); }
    long long Count(const std::string& sql) const { return m_db.Count(sql); }
    std::string Value(const std::string& sql) const { return m_db.Value(sql); }

    qelotest::PostgresServer& Pg() { return m_db.Pg(); }
    const std::string& Home() const { return m_home; }
    std::string Gw() const { return m_home + "/gw-qelo"; }
    std::string Bins() const { return m_home + "/gw-qelo/bins/"; }
    std::string SupervisorLog() const;

private:
    std::string m_home;
    ZephDatabase m_db;
    std::unique_ptr<qelotest::Process> m_watchdog;
};

// A value for a fed Modbus server of the machine at `host` (list
// data<device id> of its command store); throws when refused.
void FeedModbusServer(const std::string& host, const std::string& deviceId, int tid, const std::string& val);

// LLEN of a list on the Redis at `port` (of `host`); -1 when it cannot be read.
long long Llen(int port, const std::string& list, const std::string& host = "127.0.0.1");

// Live processes whose program lies in a home's bins folder `bins` (ending
// in '/'), seen from the test, whichever machine of the sandbox runs them.
std::vector<pid_t> ProgramPidsIn(const std::string& bins);
// Live processes of a home's bins folder by command line (the program
// without the folder, then its arguments: two drivers of one program differ
// by their files, a Redis server's names its address and port).
std::map<std::string, std::vector<pid_t>> ProgramPidsByCommandIn(const std::string& bins);
// Live process of <bins><program>; 0 when none.
pid_t ProgramPidIn(const std::string& bins, const std::string& program);
// The Redis server of that bins folder listening on `port`; 0 when none.
pid_t RedisPidIn(const std::string& bins, int port);
// Waits for a live process of the program other than `notPid`; 0 on timeout.
pid_t WaitProgramIn(const std::string& bins, const std::string& program, std::chrono::milliseconds timeout,
                    pid_t notPid = 0);

// The first sanitizer report (AddressSanitizer, UndefinedBehaviorSanitizer,
// LeakSanitizer) in a program output, with what follows it; "" when none.
std::string SanitizerReport(const std::string& output);

// Multiset comparison of the records a driver pushed with the rows stored:
// every pushed value record must be found in history (same tag id, value and
// gateway time).
struct Accounting {
    size_t produced = 0;    // records pushed
    size_t matched = 0;     // of those found in history
    size_t duplicates = 0;  // history rows that repeat a pushed record already matched
    size_t unknown = 0;     // history rows of the watched tags that match no pushed record
    std::vector<std::string> lost;  // pushed records not in history (up to 20)
    std::vector<std::string> strays;  // "tid val ts" of rows counted as unknown (up to 20)
    std::string Describe() const;
};
Accounting Account(const std::vector<std::string>& pushed, const std::vector<HistoryRow>& rows);
