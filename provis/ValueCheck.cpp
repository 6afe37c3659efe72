/*
 * Parses the checkdb argument, connects to the history database, and, for each tag with status 1
 * in the id range, prints every value that moved more than kLargestStep from the one before it.
 * Run validates the host and id fields, then Check runs one query for the ids and one query per id
 * for its time-ordered history through PgQuery. A failed query stops the whole check.
 */
#include "ValueCheck.h"

#include "PgQuery.h"
#include "Utils.h"
#include "ZephConnections.h"

#include <arpa/inet.h>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

// Stored doubles carry rounding noise: a step of 0.012 must not count as larger.
constexpr double kLargestStep = 0.012 + 1e-9;

// Digits only, at most ten, no sign: an empty field or "-5" is refused.
bool IsId(const std::string& s)
{
    if (s.empty() || s.size() > 10)
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// The host must be a literal IPv4 or IPv6 address; a host name is refused.
bool IsNumericAddress(const std::string& s)
{
    unsigned char buf[16];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

int ValueCheck::Run(const std::string& arg)
{
    std::vector<std::string> f;
    Tokenize(arg, f, '_', true, false, false);
    const std::string host = f.size() > 1 ? f[1] : "";
    const std::string first = f.size() > 2 ? f[2] : "";
    const std::string last = f.size() > 3 ? f[3] : "";
    const std::string low = f.size() > 4 ? f[4] : "1";
    const std::string high = f.size() > 5 ? f[5] : "100000";
    // Bad input prints the usage text and still returns 0.
    if (!IsNumericAddress(host) || !IsId(low) || !IsId(high)) {
        out_ << "Usage: checkdb_<numeric host address>_<first time>_<last time>_<lowest tag id>_<highest tag id>\n";
        return 0;
    }
    ZephDbParams params;
    params.hostaddr = host;
    params.port = port;
    params.dbname = "qedb4";
    params.user = "qetest";
    params.password = "pinecrater";
    out_ << "Connecting to PostgreSQL DB at port " << port << "...\n";
    out_.flush();
    PGconn* conn = ConnectToPGDb(params);
    if (conn == nullptr) {
        out_ << "Connection to database failed: \n";
        return 0;
    }
    Check(conn, first, last, low, high);
    PQfinish(conn);
    return 0;
}

void ValueCheck::Check(PGconn* conn, const std::string& first, const std::string& last, const std::string& lowId,
                       const std::string& highId)
{
    PgQuery q;
    PgQuery::Rows ids;
    // The ids are bound as parameters and cast in SQL; ordering by id makes the output follow id
    // order.
    if (!q.Run(conn, "SELECT id from asset_details where status_id = 1 and id >= $1::integer and id <= $2::integer "
                     "order by id",
               {lowId, highId}, ids, out_)) {
        out_ << "Unable to read the tag ids; nothing checked\n";
        return;
    }
    for (const auto& idRow : ids) {
        const std::string& id = idRow.at(0);
        // This printed query is only a log line; the query actually run binds the same three
        // values as parameters.
        out_ << "[SELECT value_double,gateway_time from history where gateway_time >= '" << first
             << "' and gateway_time <= '" << last << "' and asset_detail_id = " << id
             << " order by gateway_time asc;]\n";
        PgQuery::Rows rows;
        if (!q.Run(conn,
                   "SELECT value_double,gateway_time from history where gateway_time >= $1::timestamp and "
                   "gateway_time <= $2::timestamp and asset_detail_id = $3::integer order by gateway_time asc",
                   {first, last, id}, rows, out_)) {
            out_ << "Unable to read the history of [" << id << "]; nothing checked\n";
            return;
        }
        // previous starts over for each tag, so no step is measured across two tags, and each
        // tag's first row is never printed.
        bool havePrevious = false;
        double previous = 0;
        for (const auto& row : rows) {
            // An empty or non-numeric value reads as 0 and takes part in the comparison.
            const double value = strtod(row.at(0).c_str(), nullptr);
            // 10.000 then 10.012 stays within the tolerance and is not printed; 10.000 then 10.013
            // prints the later row's time and value.
            if (havePrevious && std::fabs(previous - value) > kLargestStep)
                out_ << "(time,id,val) = (" << row.at(1) << "," << id << "," << row.at(0) << ")\n";
            previous = value;
            havePrevious = true;
        }
        out_ << "[" << id << "] is done\n";
    }
}
