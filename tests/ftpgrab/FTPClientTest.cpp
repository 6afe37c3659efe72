// The FTP client against a real FTP server (pyftpdlib): URLs, downloads,
// failures that must leave no local file, and a stalled server.
#include "FTPClient.h"
#include "FtpServer.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>

using namespace qelotest;

// Shown: the host is followed by "//", each '/' in the remote path is doubled, blank, '#', '?',
// ';' and '=' are percent-coded, a valid %XX is kept, and any other '%' becomes %25. For "a%2g%4",
// "%2g" is not hex, so it becomes "%252g", and "%4" is too short, so it becomes "%254".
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
        // A configured path written for a URL keeps its valid %XX; a '%' that
        // starts none is coded.
        {"h", "a%20b/c%2fd%41.csv", CFTPClient::FTP, "ftp://h//a%20b//c%2fd%41.csv"},
        {"h", "100%.csv", CFTPClient::FTP, "ftp://h//100%25.csv"},
        {"h", "a%2g%4", CFTPClient::FTP, "ftp://h//a%252g%254"},
        {"h", "x.csv", CFTPClient::SFTP, "sftp://h//x.csv"},
        {"h", "x.csv", CFTPClient::FTPS, "ftps://h//x.csv"},
    };
    for (const Case& c : cases) {
        CFTPClient client;
        // ParseURL is called inside a session, and CleanupSession returns true for the session it
        // ends.
        ASSERT_TRUE(client.InitSession(c.host, 21, "u", "p", c.protocol, CFTPClient::NO_FLAGS)) << c.host;
        EXPECT_EQ(client.ParseURL(c.remote), c.url) << c.host << " " << c.remote;
        EXPECT_TRUE(client.CleanupSession());
    }
}

TEST(FTPClientSession, RefusesBadHostsAndSecondSessions)
{
    std::vector<std::string> messages;
    // Omitting protocol and flags still delivers the empty-host error to the callback, so the
    // defaults include logging.
    CFTPClient client([&](const std::string& m) { messages.push_back(m); });
    EXPECT_FALSE(client.InitSession("", 21, "u", "p"));
    EXPECT_EQ(messages.back(), "[FTPClient][Error] Empty hostname.");
    // Refused: a scheme, user info, a path, a blank, a leading dash, and a query.
    for (const char* bad : {"http://evil", "user@host", "host/path", "host name", "-oProxy", "host?x"})
        EXPECT_FALSE(client.InitSession(bad, 21, "u", "p")) << bad;
    // A port above 65535 is refused.
    EXPECT_FALSE(client.InitSession("h", 70000, "u", "p"));
    // DownloadFile fails when no session is open.
    EXPECT_FALSE(client.DownloadFile("/tmp/x", "y"));
    EXPECT_TRUE(client.InitSession("h", 21, "u", "p"));
    // A second InitSession fails while one is open, and CleanupSession succeeds only once per
    // session.
    EXPECT_FALSE(client.InitSession("h", 21, "u", "p"));
    EXPECT_TRUE(client.CleanupSession());
    EXPECT_FALSE(client.CleanupSession());
    // Construction with an empty callback throws.
    EXPECT_THROW(CFTPClient(CFTPClient::LogFnCallback()), std::logic_error);

    // Messages reach the callback only with the log flag; the files client passes none.
    messages.clear();
    CFTPClient quiet([&](const std::string& m) { messages.push_back(m); });
    EXPECT_FALSE(quiet.InitSession("", 21, "u", "p", CFTPClient::FTP, CFTPClient::NO_FLAGS));
    EXPECT_TRUE(messages.empty());
}

class FTPClientServer : public ::testing::Test {
protected:
    // One server serves the whole suite; SetUp restarts it on its old port whenever its process is
    // no longer alive.
    static void SetUpTestSuite()
    {
        // The blank in the user name and the colon, blank and '#' in the password check that
        // credentials are passed as they are.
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

    // Uses a fresh client per call with a 20-second time-out; a failed InitSession counts as a
    // failed download.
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
    struct Case {
        const char* file;    // on the server
        const char* remote;  // as configured
    };
    const Case cases[] = {
        {"in dir #1/data;1 % 100%.csv", "in dir #1/data;1 % 100%.csv"},
        // A path that was written with %XX for the URL reaches the same file.
        {"in dir #1/data;1 % 100%.csv", "in%20dir%20%231/data%3B1%20%25%20100%25.csv"},
        {"a b/c d.csv", "a%20b/c%20d.csv"},
        {"plain.csv", "/plain.csv"},
    };
    std::string content = "2026/01/01 10:00,1.5\r\n2026/01/01 10:01,2.5\r\n";
    for (const Case& c : cases) {
        // Appending the file name makes each case's content different, so a stale local file from
        // an earlier case cannot match.
        server_->root().write(c.file, content + c.file);
        local_.write("got.csv", "");
        EXPECT_TRUE(Download(c.remote, local_.file("got.csv"), server_->password())) << c.remote;
        EXPECT_EQ(ReadFileOr(local_.file("got.csv")), content + c.file) << c.remote;
    }
}

TEST_F(FTPClientServer, FailuresLeaveNoLocalFile)
{
    server_->root().write("there.csv", "x\n");
    local_.write("old.csv", "old content");
    // The local file that existed before the failed download is expected to be gone, not left with
    // its old content.
    EXPECT_FALSE(Download("missing.csv", local_.file("old.csv"), server_->password()));
    EXPECT_FALSE(PathExists(local_.file("old.csv")));
    // The wrong password must also leave no local file.
    EXPECT_FALSE(Download("there.csv", local_.file("wrong.csv"), "wrong"));
    EXPECT_FALSE(PathExists(local_.file("wrong.csv")));
    // A local folder that does not exist fails before any transfer.
    EXPECT_FALSE(Download("there.csv", local_.file("no/such/dir/x.csv"), server_->password()));
}

TEST_F(FTPClientServer, StalledServerTimesOut)
{
    server_->root().write("slow.csv", "x\n");
    // SIGSTOP freezes the server: the kernel still accepts connections, but no FTP reply ever
    // comes, so the client's 2-second time-out has to end the download.
    ASSERT_TRUE(server_->process().signal(SIGSTOP));
    CFTPClient client;
    client.SetTimeout(2);
    ASSERT_TRUE(client.InitSession("127.0.0.1", static_cast<unsigned>(server_->port()), server_->user(),
                                   server_->password(), CFTPClient::FTP, CFTPClient::NO_FLAGS));
    bool ok = client.DownloadFile(local_.file("slow.csv"), "slow.csv");
    // The server is resumed before the expectations, so a failed check still leaves it running for
    // later tests.
    server_->process().signal(SIGCONT);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(PathExists(local_.file("slow.csv")));
}
