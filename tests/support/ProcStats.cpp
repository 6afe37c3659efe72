/*
 * Reads per-process CPU time and peak memory from /proc for a pid. Each function returns zeros
 * when the file is missing or cannot be parsed.
 */
#include "ProcStats.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace qelotest {

CpuTicks ReadCpuTicks(pid_t pid)
{
    CpuTicks t;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold blanks: count from the last ')'.
    size_t paren = s.rfind(')');
    // Nothing after ')' means the stat line is truncated or missing: zeros.
    if (paren == std::string::npos || paren + 2 > s.size())
        return t;
    // Fields after ")": 3 state ... 14 utime, 15 stime.
    const char* p = s.c_str() + paren + 2;
    // p starts at field 3; eleven steps past a blank land on field 14.
    for (int field = 3; field < 14; ++field) {
        p = strchr(p, ' ');
        if (p == nullptr)
            return t;
        ++p;
    }
    char* end = nullptr;
    // strtoull stops at the blank after utime; the next call skips it and reads stime.
    t.user = strtoull(p, &end, 10);
    t.sys = strtoull(end, nullptr, 10);
    return t;
}

double CpuSeconds(pid_t pid)
{
    CpuTicks t = ReadCpuTicks(pid);
    // Ticks are turned into seconds with the kernel's ticks-per-second, e.g. 250 ticks at 100 per
    // second give 2.5.
    return static_cast<double>(t.user + t.sys) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long PeakRssKb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // For "VmHWM:    1234 kB", atol skips the blanks and stops at the space, giving 1234.
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return atol(line.c_str() + 6);
    return 0;
}

}  // namespace qelotest
