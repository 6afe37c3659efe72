/*
 * Starts a child, waits up to 20 seconds for its port to accept connections, and then checks that
 * the listener is that very child.
 */
#include "ListeningChild.h"

#include <stdexcept>

namespace qelotest {

bool StartListeningChild(Process& proc, const std::vector<std::string>& argv, int port, const std::string& name,
                         std::string* why)
{
    proc = Process(argv);
    bool up = WaitFor([&] { return !proc.alive() || PortAcceptsConnections(port); }, 20s, 50ms);
    if (!up || !proc.alive()) {
        *why = name + " did not come up: " + proc.log();
        proc.stop();
        return false;
    }
    unsigned long inode = ListeningSocketInode(port);
    // Either failure here stops the child and throws, unlike a start failure above, which only
    // returns false with a reason.
    if (inode == 0 || !ProcessHoldsSocket(proc.pid(), inode)) {
        proc.stop();
        throw std::runtime_error(name + ": port " + std::to_string(port) + " belongs to another process");
    }
    return true;
}

}  // namespace qelotest
