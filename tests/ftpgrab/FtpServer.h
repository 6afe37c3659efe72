#pragma once

#include "Process.h"
#include "TempDir.h"

#include <string>

namespace qelotest {

// pyftpdlib serving a temporary folder to one user on 127.0.0.1 (or on
// `address`: "0.0.0.0" serves the other machines of a multi-machine test too).
class FtpServer {
public:
    FtpServer(std::string user = "grab", std::string password = "s3cret pass", std::string address = "127.0.0.1");
    void start(int port = 0);
    void stop() { proc_.stop(); }
    Process& process() { return proc_; }
    int port() const { return port_; }
    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }
    // The served folder: files written here are visible to clients.
    const TempDir& root() const { return root_; }

private:
    bool startOnce(int port, std::string* why);

    std::string user_;
    std::string password_;
    std::string address_;
    TempDir root_{"qelotest-ftproot"};
    Process proc_;
    int port_ = 0;
};

}  // namespace qelotest
