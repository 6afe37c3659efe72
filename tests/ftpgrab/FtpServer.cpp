#include "FtpServer.h"

#include <stdexcept>

namespace qelotest {

FtpServer::FtpServer(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password))
{
}

void FtpServer::start(int port)
{
    StartServer("FtpServer", proc_.alive(), port, [this](int p, std::string* why) { return startOnce(p, why); });
}

bool FtpServer::startOnce(int port, std::string* why)
{
    proc_ = Process({"/usr/bin/python3", FTP_SERVER_SCRIPT, std::to_string(port), root_.path(), user_, password_});
    bool up = WaitFor([&] { return !proc_.alive() || PortAcceptsConnections(port); }, 20s, 50ms);
    if (!up || !proc_.alive()) {
        *why = "pyftpdlib did not come up: " + proc_.log();
        proc_.stop();
        return false;
    }
    unsigned long inode = ListeningSocketInode(port);
    if (inode == 0 || !ProcessHoldsSocket(proc_.pid(), inode)) {
        proc_.stop();
        throw std::runtime_error("FtpServer: port " + std::to_string(port) + " belongs to another process");
    }
    port_ = port;
    return true;
}

}  // namespace qelotest
