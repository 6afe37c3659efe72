#pragma once

#include <string>
#include <vector>

// Runs a program by fork/exec with an argument list (no shell), extra
// environment entries ("NAME=value", so a secret never shows on a command
// line), standard input from /dev/null, and a time-out after which its
// process group is killed. Standard output and error are collected (at most
// a few KiB) for the log.
struct ChildResult {
    bool started = false;
    bool timedOut = false;
    int exitStatus = -1;  // exit code, or 128 + signal
    std::string output;
};

ChildResult RunChildProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                            int timeoutSecs);
