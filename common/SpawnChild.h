#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// fork + exec of an argv, no shell. The child gets its own session,
// /dev/null as standard input, default signal handling and none of our
// descriptors; `stdoutFd` >= 0 becomes its standard output. Returns the pid
// once the program is in place, or -1 when it could not be executed. The
// caller collects the child.
pid_t SpawnChild(const std::vector<std::string>& argv, int stdoutFd = -1);
