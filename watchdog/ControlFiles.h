#pragma once

#include "SupervisorPaths.h"

// The control files in <home>/gw-qelo/tmp/ sampled at the start of a cycle.
struct ControlState {
    bool stop = false;
    bool fullStop = false;
    bool restart = false;
    bool regen = false;
    bool publish = false;
};

// Reads and removes the supervisor's control files; only their existence
// counts.
class ControlFiles {
public:
    explicit ControlFiles(const SupervisorPaths& paths) : m_paths(paths) {}

    // Samples stop, full stop (which implies stop), restart, regen and
    // publish, in that order.
    ControlState Sample() const;

    void RemoveStop() const;
    void RemoveFullStop() const;
    void RemoveRestart() const;
    void RemoveRegen() const;
    void RemovePublish() const;

private:
    const SupervisorPaths& m_paths;
};
