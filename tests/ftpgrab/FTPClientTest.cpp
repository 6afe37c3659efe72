// The FTP client against a real FTP server (pyftpdlib): URLs, downloads,
// failures that must leave no local file, and a stalled server.
#include "FTPClient.h"
#include "FtpServer.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>

using namespace qelotest;

TEST(FTPClientUrl, AlwaysCarriesTheSchemeAndEncodesThePath)
{
    struct Case {
        const char* host;
        const char* remote;
        CFTPClient::FTP_PROTOCOL protocol;
        const char* url;
    };
    const Case cases[] = {
        {"10.1.2.3", "data/today.csv", CFTPClient::FTP, "ftp://10.1.2.3//data//today.csv"},
        // Names that look like a scheme still get one: libcurl must never guess.
        {"ftpserver", "a.csv", CFTPClient::FTP, "ftp://ftpserver//a.csv"},
        {"SFTPbox", "a.csv", CFTPClient::FTP, "ftp://SFTPbox//a.csv"},
        {"www.example", "a.csv", CFTPClient::FTP, "ftp://www.example//a.csv"},
        {"h", "dir name/f#1?;type=a.csv", CFTPClient::FTP, "ftp://h//dir%20name//f%231%3F%3Btype%3Da.csv"},
        {"h", "a%20b.csv", CFTPClient::FTP, "ftp://h//a%2520b.csv"},
        {"h", "x.csv", CFTPClient::SFTP, "sftp://h//x.csv"},
        {"h", "x.csv", CFTPClient::FTPS, "ftps://h//x.csv"},
    };
    for (const Case& c : cases) {
        CFTPClient client;
        ASSERT_TRUE(client.InitSession(c.host, 21, "u", "p", c.protocol, CFTPClient::NO_FLAGS)) << c.host;
        EXPECT_EQ(client.ParseURL(c.remote), c.url) << c.host << " " << c.remote;
        EXPECT_TRUE(client.CleanupSession());
    }
}

TEST(FTPClientSession, RefusesBadHostsAndSecondSessions)
{
    std::vector<std::string> messages;
    CFTPClient client([&](const std::string& m) { messages.push_back(m); });
    EXPECT_FALSE(client.InitSession("", 21, "u", "p"));
    EXPECT_EQ(messages.back(), "[FTPClient][Error] Empty hostname.");
    for (const char* bad : {"http://evil", "user@host", "host/path", "host name", "-oProxy", "host?x"})
        EXPECT_FALSE(client.InitSession(bad, 21, "u", "p")) << bad;
    EXPECT_FALSE(client.InitSession("h", 70000, "u", "p"));
    EXPECT_FALSE(client.DownloadFile("/tmp/x", "y"));
    EXPECT_TRUE(client.InitSession("h", 21, "u", "p"));
    EXPECT_FALSE(client.InitSession("h", 21, "u", "p"));
    EXPECT_TRUE(client.CleanupSession());
    EXPECT_FALSE(client.CleanupSession());
    EXPECT_THROW(CFTPClient(CFTPClient::LogFnCallback()), std::logic_error);

    // Messages reach the callback only with the log flag; the files client passes none.
    messages.clear();
    CFTPClient quiet([&](const std::string& m) { messages.push_back(m); });
    EXPECT_FALSE(quiet.InitSession("", 21, "u", "p", CFTPClient::FTP, CFTPClient::NO_FLAGS));
    EXPECT_TRUE(messages.empty());
}

class FTPClientServer : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        server_ = new FtpServer("grab user", "pa:ss word#1");
        server_->start();
    }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override
    {
        if (!server_->process().alive())
            server_->start(server_->port());
    }

    bool Download(const std::string& remote, const std::string& local, const std::string& password)
    {
        CFTPClient client;
        client.SetTimeout(20);
        if (!client.InitSession("127.0.0.1", static_cast<unsigned>(server_->port()), server_->user(), password,
                                CFTPClient::FTP, CFTPClient::NO_FLAGS))
            return false;
        return client.DownloadFile(local, remote);
    }

    static FtpServer* server_;
    TempDir local_{"qelotest-ftplocal"};
};

FtpServer* FTPClientServer::server_ = nullptr;

TEST_F(FTPClientServer, DownloadsPathsWithSpecialCharacters)
{
    std::string content = "2026/01/01 10:00,1.5\r\n2026/01/01 10:01,2.5\r\n";
    server_->root().write("in dir #1/data;1 %41.csv", content);
    server_->root().write("plain.csv", "a,b\n");
    EXPECT_TRUE(Download("in dir #1/data;1 %41.csv", local_.file("got.csv"), server_->password()));
    EXPECT_EQ(ReadFile(local_.file("got.csv")), content);
    EXPECT_TRUE(Download("/plain.csv", local_.file("abs.csv"), server_->password()));
    EXPECT_EQ(ReadFile(local_.file("abs.csv")), "a,b\n");
}

TEST_F(FTPClientServer, FailuresLeaveNoLocalFile)
{
    server_->root().write("there.csv", "x\n");
    local_.write("old.csv", "old content");
    EXPECT_FALSE(Download("missing.csv", local_.file("old.csv"), server_->password()));
    EXPECT_FALSE(PathExists(local_.file("old.csv")));
    EXPECT_FALSE(Download("there.csv", local_.file("wrong.csv"), "wrong"));
    EXPECT_FALSE(PathExists(local_.file("wrong.csv")));
    // A local folder that does not exist fails before any transfer.
    EXPECT_FALSE(Download("there.csv", local_.file("no/such/dir/x.csv"), server_->password()));
}

TEST_F(FTPClientServer, StalledServerTimesOut)
{
    server_->root().write("slow.csv", "x\n");
    ASSERT_TRUE(server_->process().signal(SIGSTOP));
    CFTPClient client;
    client.SetTimeout(2);
    ASSERT_TRUE(client.InitSession("127.0.0.1", static_cast<unsigned>(server_->port()), server_->user(),
                                   server_->password(), CFTPClient::FTP, CFTPClient::NO_FLAGS));
    bool ok = client.DownloadFile(local_.file("slow.csv"), "slow.csv");
    server_->process().signal(SIGCONT);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(PathExists(local_.file("slow.csv")));
}
