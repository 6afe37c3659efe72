#pragma once

#include <string>
#include <vector>

// Runs a program by argument list (fork/exec, no shell) and waits for it.
// Up to maxOutput bytes of its standard output land in *output when given.
// True when it ran and ended with status 0.
bool RunProgram(const std::vector<std::string>& argv, std::string* output = nullptr,
                size_t maxOutput = 1998);
