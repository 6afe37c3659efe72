#pragma once

// The zeph host's database as the alarm engine and the history logger find
// it: a PostgreSQL of its own with the zeph tables, owned by the role the
// programs log in with, and the fixed settings file naming it. Only inside
// the sandbox (the settings file is a private mount there).

#include "PostgresServer.h"

#include <string>
#include <vector>

class ZephSettingsMount;

struct HistoryRow {
    long long id = 0;
    int tid = 0;
    std::string val;  // value_double as PostgreSQL prints it
    std::string ts;   // gateway_time in the records' form
};

class ZephDatabase {
public:
    static const char* kDb;

    // Mounts the settings file (machines started later see it too) and
    // prepares the cluster; nothing runs yet.
    ZephDatabase();
    ZephDatabase(const ZephDatabase&) = delete;
    ZephDatabase& operator=(const ZephDatabase&) = delete;

    // Starts the server, listening in the network namespace `netns` (empty:
    // ours), creates the database and its tables, and writes the settings file.
    void Start(const std::string& netns = "");

    // SQL run in the zeph database (as its owner).
    void Sql(const std::string& sql);
    void SqlFile(const std::string& path);
    std::vector<HistoryRow> History(const std::string& where = "") const;
    long long Count(const std::string& sql) const;
    std::string Value(const std::string& sql) const;

    qelotest::PostgresServer& Pg() { return m_pg; }

private:
    ZephSettingsMount* m_mount = nullptr;  // shared, never freed
    qelotest::PostgresServer m_pg;
};
