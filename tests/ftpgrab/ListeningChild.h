#pragma once

#include "Process.h"

#include <string>
#include <vector>

namespace qelotest {

// Starts argv as `proc` and waits until it listens on 127.0.0.1:port. False
// with the reason in `why` when it did not come up; throws when the listener
// on the port is not that child.
bool StartListeningChild(Process& proc, const std::vector<std::string>& argv, int port, const std::string& name,
                         std::string* why);

}  // namespace qelotest
