/*
 * Decides whether the code runs inside qelo-sandbox's namespaces and, for standalone programs,
 * runs them again under it. InSandbox is the one gate that SandboxHome and RunInSandbox rely on.
 * Its environment checks come before the /proc check.
 */
#include "Sandbox.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>
#include <cstring>
#include <stdexcept>

#include "TempDir.h"

namespace qelotest {

bool InSandbox(std::string* why) {
    auto fail = [&](const std::string& w) {
        if (why) *why = w;
        return false;
    };
    // Any non-empty value wins over QELO_SANDBOX, so the reason names the unavailable sandbox.
    const char* unavailable = std::getenv("QELO_SANDBOX_UNAVAILABLE");
    if (unavailable && *unavailable)
        return fail("sandbox unavailable (see qelo-sandbox's message); whole-program tests skipped");
    const char* flag = std::getenv("QELO_SANDBOX");
    if (!flag || std::strcmp(flag, "1") != 0)
        return fail("not inside qelo-sandbox; whole-program tests skipped (run them through ctest)");
    std::string comm;
    try {
        // An unreadable file leaves comm empty, which fails the check below.
        comm = ReadFile("/proc/1/comm");
    } catch (...) {
    }
    // Inside the sandbox's pid namespace, pid 1 is qelo-sandbox and this process has some other
    // pid.
    if (::getpid() == 1 || comm != "qelo-sandbox\n")
        return fail("QELO_SANDBOX=1 but this is not qelo-sandbox's pid namespace; whole-program tests skipped");
    return true;
}

std::string SandboxHome() {
    std::string why;
    if (!InSandbox(&why)) throw std::runtime_error("SandboxHome: " + why);
    const char* home = std::getenv("HOME");
    if (!home || !*home) throw std::runtime_error("SandboxHome: HOME not set");
    return home;
}

std::string SandboxProgram() { return QELO_SANDBOX_PROGRAM; }

void RunInSandbox(int argc, char** argv) {
    std::string why;
    if (InSandbox(&why)) return;
    // Unlike InSandbox, this test counts the variable as set even when its value is empty, and
    // ends with exit 1.
    if (std::getenv("QELO_SANDBOX_UNAVAILABLE") != nullptr) {
        std::fprintf(stderr, "%s: %s\n", argc > 0 ? argv[0] : "", why.c_str());
        std::exit(1);
    }
    std::string program = SandboxProgram();
    // The sandbox gets its own path as argv[0], followed by this program's whole argv with its
    // name first. execv returns only on failure.
    std::vector<char*> args = {program.data()};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(program.c_str(), args.data());
    std::perror("exec qelo-sandbox");
    std::exit(1);
}

}  // namespace qelotest
