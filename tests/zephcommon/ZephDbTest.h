#pragma once

// Fixture of the zeph host's classes: a fresh "zeph" database with the schema
// loaded on a private PostgreSQL, and a private redis-server.

#include "PostgresServer.h"
#include "RedisServer.h"
#include "ZephConnections.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

class ZephDbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        pg.start();
        pg.createDatabase("zeph");
        pg.loadSchemaFile(QELO_ZEPH_SCHEMA, "zeph");
        redis.start();
        params.port = static_cast<unsigned>(pg.port());
        params.dbname = "zeph";
        params.user = "postgres";
        params.password = "";
    }

    std::optional<std::string> Value(const std::string& sql) { return pg.queryValue(sql, "zeph"); }

    qelotest::PostgresServer pg;
    qelotest::RedisServer redis;
    ZephDbParams params;
};
