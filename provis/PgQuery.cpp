/*
 * Runs one parameterised statement with libpq, retrying up to `attempts` times. On success every
 * row is copied into `rows` as text. On each failure the error is printed, and the next attempt
 * waits `pauseMs` and resets the connection if it dropped.
 */
#include "PgQuery.h"

#include <unistd.h>

bool PgQuery::Run(PGconn* conn, const std::string& sql, const std::vector<std::string>& params, Rows& rows,
                  std::ostream& out) const
{
    // The pointers refer into `params`, which outlives every attempt, so one array serves all
    // retries.
    std::vector<const char*> values;
    for (const auto& p : params)
        values.push_back(p.c_str());
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        // Cleared on every attempt, so the caller gets an empty `rows` after total failure.
        rows.clear();
        // Null types let the server infer each parameter's type; null lengths and formats send
        // every parameter as text, and result format 0 returns text.
        PGresult* res = PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                     values.empty() ? nullptr : values.data(), nullptr, nullptr, 0);
        if (PQresultStatus(res) == PGRES_TUPLES_OK) {
            const int n = PQntuples(res), f = PQnfields(res);
            for (int r = 0; r < n; ++r) {
                rows.emplace_back();
                for (int c = 0; c < f; ++c)
                    rows.back().emplace_back(PQgetvalue(res, r, c));
            }
            PQclear(res);
            return true;
        }
        out << "Query failed (attempt " << attempt << " of " << attempts << "): " << PQerrorMessage(conn);
        PQclear(res);
        // No pause after the last attempt: with 3 attempts and 1000 ms the call waits at most
        // twice, 2 s in all.
        if (attempt < attempts) {
            usleep(pauseMs * 1000);
            if (PQstatus(conn) != CONNECTION_OK)
                PQreset(conn);
        }
    }
    return false;
}
