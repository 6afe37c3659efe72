/*
 * Runs a pyftpdlib child serving the temporary root folder: start hands startOnce to StartServer,
 * and startOnce launches python3 with the port, folder, credentials and address.
 */
#include "FtpServer.h"

#include "ListeningChild.h"

namespace qelotest {

FtpServer::FtpServer(std::string user, std::string password, std::string address)
    : user_(std::move(user)), password_(std::move(password)), address_(std::move(address))
{
}

void FtpServer::start(int port)
{
    StartServer("FtpServer", proc_.alive(), port, [this](int p, std::string* why) { return startOnce(p, why); });
}

bool FtpServer::startOnce(int port, std::string* why)
{
    if (!StartListeningChild(proc_,
                             {"/usr/bin/python3", FTP_SERVER_SCRIPT, std::to_string(port), root_.path(), user_, password_, address_},
                             port, "pyftpdlib", why))
        return false;
    // Set only after StartListeningChild succeeds, so a failed try leaves port() unchanged.
    port_ = port;
    return true;
}

}  // namespace qelotest
