#pragma once

#include <gtest/gtest.h>

#include <string>

namespace qelotest {

// True when running under qelo-sandbox with its namespaces in place (QELO_SANDBOX=1
// and PID 1 of this pid namespace is qelo-sandbox). Otherwise false and `why`
// says what is missing.
bool InSandbox(std::string* why = nullptr);

// $HOME inside the sandbox (a fresh 0755 folder in the sandbox's private /tmp).
std::string SandboxHome();

// Path of the qelo-sandbox program built with this library.
std::string SandboxProgram();

// For commands (benchmarks) that must run in the sandbox: returns when
// already inside; otherwise runs this program again under qelo-sandbox
// (never returns), or, when the sandbox cannot be had, prints why and exits 1.
void RunInSandbox(int argc, char** argv);

}  // namespace qelotest

// First statement of every whole-program test: such tests use fixed ports,
// /tmp FIFOs, killall and $HOME, so they never run on the host.
#define QELO_REQUIRE_SANDBOX()                          \
    do {                                                \
        std::string qelo_sandbox_why_;                  \
        if (!::qelotest::InSandbox(&qelo_sandbox_why_)) \
            GTEST_SKIP() << qelo_sandbox_why_;          \
    } while (0)
