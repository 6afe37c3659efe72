#pragma once

#include <sys/types.h>

namespace qelotest {

// Clock ticks a process has used, from /proc/<pid>/stat; zeros when it is
// gone or the file cannot be read.
struct CpuTicks {
    unsigned long long user = 0, sys = 0;
};
CpuTicks ReadCpuTicks(pid_t pid);
// user+sys seconds of a process (0 when it is gone).
double CpuSeconds(pid_t pid);
// Peak resident set ("VmHWM" of /proc/<pid>/status) in kB, 0 when unknown.
long PeakRssKb(pid_t pid);

}  // namespace qelotest
