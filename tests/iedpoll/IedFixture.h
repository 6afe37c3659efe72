/*
 * Runs the in-process test server for every test and builds drivers already connected to it.
 * Connected writes a cfg naming device 17 at the server's loopback port, plus a csv of the given
 * tag lines, into one temp dir, then runs Init and Connect on a new Driver61850. SetUp must have
 * started the server first.
 */
#pragma once

#include "Driver61850.h"
#include "IedTestServer.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qelotest {

// The in-process test server and a driver connected to it.
class IedFixture : public ::testing::Test {
protected:
    void SetUp() override { server_.Start(); }

    // port 0: the server's own; requestTimeoutMs 0: the library's.
    std::unique_ptr<Driver61850> Connected(const std::vector<std::string>& tagLines, int port = 0,
                                           int requestTimeoutMs = 0)
    {
        std::string csv;
        for (const std::string& l : tagLines)
            csv += l + "\n";
        // Each call rewrites the same iedpoll_drv_17 pair in dir_, so a later call replaces the
        // files of an earlier one.
        dir_.write("iedpoll_drv_17.cfg", "iec61850_client\n17\n127_0_0_1_" +
                                             std::to_string(port != 0 ? port : server_.port()) + "\n");
        dir_.write("iedpoll_drv_17.csv", csv);
        auto d = std::make_unique<Driver61850>();
        EXPECT_TRUE(d->Init("iedpoll-qelo", dir_.file("iedpoll_drv_17")));
        d->m_nRequestTimeoutMs = requestTimeoutMs;
        EXPECT_TRUE(d->Connect());
        return d;
    }

    IedTestServer server_;
    TempDir dir_{"iedfix"};
};

}  // namespace qelotest
