#pragma once

#include "RedisServer.h"

#include <gtest/gtest.h>

namespace qelotest {

// A fixture base with one redis-server for the whole suite, started again
// before a test when an earlier test stopped it. A fixture that needs more
// set-up calls these from its own SetUpTestSuite/SetUp first.
class RedisSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        server_ = new RedisServer;
        server_->start();
    }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override
    {
        if (!server_->running())
            server_->restart();
    }

    inline static RedisServer* server_ = nullptr;
};

}  // namespace qelotest
