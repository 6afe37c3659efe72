#pragma once

// A query of the provisioning tool: values travel as parameters, never in
// the statement text; a failure is reported and the query tried again (the
// connection reset when it broke) before the caller is told.

#include <libpq-fe.h>

#include <ostream>
#include <string>
#include <vector>

struct PgQuery {
    int attempts = 3;
    unsigned pauseMs = 1000;

    using Rows = std::vector<std::vector<std::string>>;
    // NULL values read as empty text. False when every attempt failed.
    bool Run(PGconn* conn, const std::string& sql, const std::vector<std::string>& params, Rows& rows,
             std::ostream& out) const;
};
