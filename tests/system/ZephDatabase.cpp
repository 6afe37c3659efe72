/*
 * Sets up and queries a private PostgreSQL server holding the zeph database for system tests. The
 * constructor refuses to run outside the sandbox and attaches the one settings mount shared by the
 * whole process. Start must come next: it brings the server up, creates the database and schema as
 * the test role, and fills the settings template with the live port and password. Sql, History,
 * Count and Value then run statements against that database.
 */
#include "ZephDatabase.h"

#include "Sandbox.h"
#include "TempDir.h"
#include "ZephSettingsMount.h"

#include <stdexcept>

using namespace qelotest;

const char* ZephDatabase::kDb = "nzejhcs";

namespace {

const char* kPgUser = "qetest";
// Blank-free, since the settings text is split at '=' and ';'.
const char* kPgPassword = "Zeph0neMachineTest";

std::string Replace(std::string s, const std::string& from, const std::string& to)
{
    // The search resumes after the inserted text, so a replacement that contains `from` is not
    // rescanned; Replace("@P@:@P@", "@P@", "5") gives "5:5".
    for (size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size()))
        s.replace(i, from.size(), to);
    return s;
}

std::string Source(const std::string& rel) { return std::string(QELO_SOURCE_DIR) + "/" + rel; }

}  // namespace

ZephDatabase::ZephDatabase()
{
    std::string why;
    if (!InSandbox(&why))
        throw std::runtime_error("ZephDatabase outside the sandbox: " + why);
    // One mount for the life of the process: a second one over the first
    // would find its folder gone.
    static ZephSettingsMount* mount = new ZephSettingsMount();
    m_mount = mount;
}

void ZephDatabase::Start(const std::string& netns)
{
    m_pg.setNetworkNamespace(netns);
    m_pg.start();
    m_pg.setPassword(kPgUser, kPgPassword);
    m_pg.exec(std::string("CREATE DATABASE ") + kDb + " OWNER " + kPgUser);
    // SET ROLE comes first so the schema's tables belong to the owning role rather than to the
    // role exec connects as.
    m_pg.exec(std::string("SET ROLE ") + kPgUser + ";\n" + ReadFile(Source("db/zeph-schema.sql")), kDb);
    m_pg.requirePasswordOverTcp(true);
    // This is written last because the port is read from the server only after it has started.
    m_mount->Write(Replace(Replace(ReadFile(Source("examples/zeph/appsettings.json")), "@PG_PORT@",
                                   std::to_string(m_pg.port())),
                           "@PG_PASSWORD@", kPgPassword));
}

void ZephDatabase::Sql(const std::string& sql)
{
    m_pg.exec(std::string("SET ROLE ") + kPgUser + ";\n" + sql, kDb);
}

void ZephDatabase::SqlFile(const std::string& path) { Sql(ReadFile(path)); }

std::vector<HistoryRow> ZephDatabase::History(const std::string& where) const
{
    std::vector<HistoryRow> out;
    auto rows = m_pg.query(
        "SELECT id, asset_detail_id, value_double, "
        "to_char(gateway_time, 'YYYY/MM/DD HH24:MI:SS.MS') FROM history " +
            (where.empty() ? "" : "WHERE " + where) + " ORDER BY id",
        kDb);
    for (const PgRow& r : rows) {
        HistoryRow h;
        // NULL columns fall back to "0" or "" instead of making stoll/stoi throw.
        h.id = std::stoll(r[0].value_or("0"));
        h.tid = std::stoi(r[1].value_or("0"));
        h.val = r[2].value_or("");
        h.ts = r[3].value_or("");
        out.push_back(h);
    }
    return out;
}

// A NULL result arrives as "<null>", which stoll rejects by throwing std::invalid_argument.
long long ZephDatabase::Count(const std::string& sql) const { return std::stoll(Value(sql)); }

std::string ZephDatabase::Value(const std::string& sql) const
{
    return m_pg.queryValue(sql, kDb).value_or("<null>");
}
