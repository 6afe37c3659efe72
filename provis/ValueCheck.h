#pragma once

// Mode checkdb: reads the stored history of a range of tags and prints every
// step between two consecutive values of one tag that is larger than 0.012
// (finds jumps in simulated ramps).

#include <libpq-fe.h>

#include <ostream>
#include <string>

class ValueCheck {
public:
    explicit ValueCheck(std::ostream& out) : out_(out) {}

    // The argument's fields after the mode word: host address, first and
    // last gateway time, lowest and highest tag id. Always 0 (exit status).
    int Run(const std::string& arg);
    // The check itself on an open connection.
    void Check(PGconn* conn, const std::string& first, const std::string& last, const std::string& lowId,
               const std::string& highId);

    unsigned port = 5432;

private:
    std::ostream& out_;
};
