/*
 * Runs the supervisor's main loop. Run builds the program list once, then repeats RunCycle. Each
 * cycle samples the control files, runs the provisioning tool when asked, and then either stops
 * the listed programs or starts them. A stopping cycle empties the list, so Reload rebuilds it on
 * a later cycle, after any pending regeneration. Between ordinary cycles, Wait reads the remote
 * command queues, which create the control files that the next cycle samples.
 */
#include "Supervisor.h"

#include "CLog.h"
#include "ProcessTable.h"

#include <fcntl.h>
#include <unistd.h>

Supervisor::Supervisor(const SupervisorPaths& paths, ProgramList& programs,
                       ConfigRegenerator& regenerator, RemoteCommands* remote)
    : m_paths(paths), m_controls(paths), m_programs(programs), m_regenerator(regenerator),
      m_pRemote(remote)
{
}

int Supervisor::Run()
{
    m_programs.ReadConfigFiles();
    for (;;) {
        CycleEnd end = RunCycle();
        if (end == CycleEnd::Exit)
            return 0;
        if (end == CycleEnd::Wait)
            Wait();
    }
}

void Supervisor::Reload()
{
    // Only an emptied list is rebuilt. A pending regeneration runs first, so ReadConfigFiles reads
    // the regenerated files.
    if (!m_programs.IsEmpty())
        return;
    if (m_bRegenPending) {
        m_regenerator.RegenerateConfigFiles();
        m_bRegenPending = false;
    }
    m_programs.ReadConfigFiles();
}

void Supervisor::RunProvisioningTool(const std::string& commandText)
{
    (void)commandText;
    // The tool's output is appended to its log, as the shell's ">>" did.
    int out = open(m_paths.provisLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    pid_t pid = ProcessTable::Spawn({m_paths.bins + "provis-qelo", "c"}, out);
    // The parent's copy of the log descriptor is closed after spawning; a failed open (-1) is not
    // closed.
    if (out >= 0)
        close(out);
    if (pid > 0)
        ProcessTable::WaitForChild(pid);
}

Supervisor::CycleEnd Supervisor::RunCycle()
{
    ControlState s = m_controls.Sample();
    if (s.fullStop)
        m_bExitAfterCycle = true;

    if (s.publish) {
        m_controls.RemovePublish();
        std::string c = m_paths.bins + "provis-qelo c >> " + m_paths.provisLog;
        m_sstrLog << "Found [" << m_paths.publishFile << "] file. So, running [" << c << "]...";
        m_pLog->Log(m_sstrLog);
        RunProvisioningTool(c);
        m_sstrLog << "Run [" << c << "]...completed!";
        m_pLog->Log(m_sstrLog);
    }

    if (s.stop) {
        if (m_bLogOnce) {
            m_bLogOnce = false;
            if (s.fullStop)
                m_pLog->Log("Found full-stop-qelo file. Stopping all the programs and finally exiting...");
            else
                m_pLog->Log("Found stop-qelo file. Stopping all the programs until the file is cleared...");
        }
        // A regeneration asked for during a stop is carried out by the next
        // reload, not dropped.
        if (s.regen)
            m_bRegenPending = true;
        // Each stop cycle ends with Clear, so this rebuilds the list that StopPrograms then works
        // through again.
        Reload();
    } else {
        m_bLogOnce = true;
        if (s.regen) {
            m_pLog->Log("Found regen-restart-qelo file. Stopping all the programs, regenerating "
                        "config files and restarting...");
            m_bRegenPending = true;
        } else if (s.restart) {
            m_pLog->Log("Found restart-qelo file. Stopping all the programs and restarting...");
        } else {
            Reload();
        }
    }

    // Example: restart alone calls StopPrograms(true), which spares the data stores; a stop file
    // calls StopPrograms(false), even together with restart.
    bool stopping = s.stop || s.restart || s.regen;
    if (stopping) {
        // Restart and regeneration keep the data stores and their queues;
        // a stop shuts them down with a save.
        m_programs.StopPrograms(!s.stop);
        m_programs.KillStrayPrograms();
    } else {
        m_programs.StartPrograms();
    }

    // Exit happens before Clear. Only the full-stop file is removed, so the next start is not
    // ended by the same file.
    if (m_bExitAfterCycle) {
        m_controls.RemoveFullStop();
        return CycleEnd::Exit;
    }
    if (stopping)
        m_programs.Clear();

    // NextAtOnce skips Wait. With the restart file gone, the next cycle reloads and starts the
    // programs at once.
    if (s.restart) {
        m_controls.RemoveStop();
        m_controls.RemoveRestart();
        return CycleEnd::NextAtOnce;
    }
    if (s.regen) {
        m_controls.RemoveRegen();
        return CycleEnd::NextAtOnce;
    }
    return CycleEnd::Wait;
}

void Supervisor::Wait()
{
    // Each pause lasts about one second (100 turns of 10 ms) plus the time the remote reads take.
    for (int turn = 0; turn < 100; ++turn) {
        ProcessTable::ReapChildren();
        if (m_pRemote != nullptr) {
            m_pRemote->CheckRemoteCommands();
            if (m_programs.IsZephServer())
                m_pRemote->CheckRemoteCommands2();
        }
        usleep(10000);
    }
}
