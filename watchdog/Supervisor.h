#pragma once

#include "ConfigRegenerator.h"
#include "ControlFiles.h"
#include "ProgramList.h"
#include "RemoteCommands.h"
#include "SupervisorPaths.h"

// The supervisor's main loop: obeys the control files, keeps the program
// list running and, between cycles, reads the remote command queues.
class Supervisor {
public:
    enum class CycleEnd { Wait, NextAtOnce, Exit };

    Supervisor(const SupervisorPaths& paths, ProgramList& programs, ConfigRegenerator& regenerator,
               RemoteCommands* remote);
    virtual ~Supervisor() = default;

    // Builds the program list and cycles until a full stop; returns the
    // exit status.
    int Run();
    // One cycle of the loop.
    CycleEnd RunCycle();
    // The pause between cycles: 100 turns of 10 ms, each reading rcmdsq
    // (and cmdq on the zeph host) and collecting finished children.
    void Wait();

    bool RegenerationPending() const { return m_bRegenPending; }

protected:
    // Runs the provisioning tool in mode c and waits for it.
    virtual void RunProvisioningTool(const std::string& commandText);

private:
    void Reload();

    const SupervisorPaths& m_paths;
    ControlFiles m_controls;
    ProgramList& m_programs;
    ConfigRegenerator& m_regenerator;
    RemoteCommands* m_pRemote;
    bool m_bLogOnce = true;
    bool m_bRegenPending = false;
    bool m_bExitAfterCycle = false;
};
