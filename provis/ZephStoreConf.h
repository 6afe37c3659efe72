#pragma once

// The zeph data store's Redis configuration as shipped in
// config/redis/redis-zeph-qelo.conf (compiled in at build time): the one
// source of the content that scripts/install-home and the tool write.

#include <string>

namespace zephstore {

// The shipped text, with its data folder line "dir @QELO_DB_DIR@".
const char* ShippedConf();

// The configuration for a home: the data folder line names
// "<home>/gw-qelo/db" in double quotes, as install-home writes it. False
// (nothing in *conf) for a home whose path the quoted line cannot hold.
bool ConfForHome(const std::string& home, std::string* conf);

}  // namespace zephstore
