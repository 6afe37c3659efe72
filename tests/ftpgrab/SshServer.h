#pragma once

#include "Process.h"
#include "TempDir.h"

#include <string>

namespace qelotest {

// OpenSSH's sshd on 127.0.0.1 with its own configuration and host key, and
// one test user with a password, whose entries live in private copies of
// /etc/passwd and /etc/shadow bind-mounted over the real ones. Only inside
// qelo-sandbox (the mounts stay in its mount namespace).
class SshServer {
public:
    SshServer(std::string user = "qelosftp", std::string password = "sftp 'pass' $1");
    ~SshServer();
    void start(int port = 0);
    void stop() { proc_.stop(); }
    Process& process() { return proc_; }
    int port() const { return port_; }
    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }
    // The user's home: remote paths count from here.
    const TempDir& home() const { return home_; }

private:
    void SetUpUser();
    bool startOnce(int port, std::string* why);

    std::string user_;
    std::string password_;
    TempDir dir_{"qelotest-sshd"};
    TempDir home_{"qelotest-sftphome"};
    Process proc_;
    int port_ = 0;
    bool userReady_ = false;
};

}  // namespace qelotest
