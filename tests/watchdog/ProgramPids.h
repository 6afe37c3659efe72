#pragma once

// Processes found by their command line in the process table, for the tests
// that run the supervisor or the run scripts.

#include "ProcessTable.h"

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// Live (non-zombie) processes whose command line is exactly `argv`; with
// `uid`, only those running as that user (look-alikes of other users are
// not counted).
inline std::vector<pid_t> PidsOf(const std::vector<std::string>& argv, std::optional<uid_t> uid = std::nullopt)
{
    std::vector<pid_t> out;
    for (const ProcessInfo& p : ProcessTable::Snapshot())
        if (!p.Gone() && p.argv == argv && (!uid || ProcessTable::RunsAs(p.pid, *uid)))
            out.push_back(p.pid);
    return out;
}
