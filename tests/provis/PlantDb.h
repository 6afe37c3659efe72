#pragma once

// A private PostgreSQL with the zeph schema and the plant fixture, one fresh
// database per test, and a key maker whose keys are numbered (K(1), K(2), ...).

#include "CLog.h"
#include "PostgresServer.h"
#include "TempDir.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdio>
#include <string>

inline std::string K(int n)
{
    char buf[65];
    snprintf(buf, sizeof(buf), "%064X", n);
    return buf;
}

class PlantDbTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The tool's logger is never initialised: its lines go to standard output.
        if (m_pLog == nullptr)
            m_pLog = new CLog;
        pg_ = new qelotest::PostgresServer;
        pg_->start();
    }
    static void TearDownTestSuite()
    {
        delete pg_;
        pg_ = nullptr;
    }
    void SetUp() override
    {
        static int n = 0;
        db = "plant" + std::to_string(++n);
        pg_->createDatabase(db);
        pg_->loadSchemaFile(QELO_ZEPH_SCHEMA, db);
        pg_->loadSchemaFile(QELO_PLANT_FIXTURE, db);
        conn = PQconnectdb(pg_->conninfo(db).c_str());
        ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
    }
    void TearDown() override
    {
        if (conn)
            PQfinish(conn);
    }
    void Exec(const std::string& sql) { pg_->exec(sql, db); }
    std::string File(const std::string& rel) const
    {
        try {
            return qelotest::ReadFile(home.path() + "/gw-qelo/bundles/zephcfg/" + rel);
        } catch (...) {
            return "<missing>";
        }
    }
    bool NextKey(std::string& key)
    {
        key = K(++keys);
        return true;
    }

    static qelotest::PostgresServer* pg_;
    std::string db;
    PGconn* conn = nullptr;
    qelotest::TempDir home{"qelotest-provis"};
    int keys = 0;
};

inline qelotest::PostgresServer* PlantDbTest::pg_ = nullptr;
