#pragma once

#include "ProcessTable.h"
#include "SupervisorPaths.h"

#include <map>
#include <string>
#include <vector>

// One program the supervisor keeps running.
struct ProgramEntry {
    std::string commandLine;  // the text that names it in logs and in the pid map
    ProgramIdentity id;       // what is executed and how its process is recognised
    bool daemonizes = false;  // forks into the background itself (mosquitto -d, ...)
    bool isDataStore = false; // a Redis server: stopped with a save, spared by restarts
};

// The ordered program list of this machine and the table from command line
// to process id: builds the list, starts what is not alive, stops what runs.
class ProgramList {
public:
    explicit ProgramList(const SupervisorPaths& paths);
    virtual ~ProgramList() = default;

    // Rebuilds the list (and writes the broker configuration on a master
    // gateway); empties the pid map.
    virtual void ReadConfigFiles();
    // Starts every listed program that is not alive.
    virtual void StartPrograms();
    // Stops every listed program but the command store. With
    // `spareDataStores` the Redis data stores keep running (restart and
    // regeneration: their queues stay in memory); without it they are shut
    // down with a save so their queues come back at the next start.
    virtual void StopPrograms(bool spareDataStores);
    // Ends leftover drivers of this installation that are not in the list.
    virtual void KillStrayPrograms();
    virtual void Clear();
    virtual bool IsEmpty() const { return m_vecPrograms.empty(); }

    bool AmIMasterGateway() const;
    bool IsZephServer() const { return m_bIsThisZephServer; }
    // True while "stop-qelo", "regen-qelo", "full-stop-qelo" or
    // "restart-qelo" exists.
    bool DoWeNeedToStop() const;

    // The live process of a program, 0 when none. `child` is the pid just
    // forked for it: taken directly for a program that stays in the
    // foreground, never for one that daemonizes (its parent is about to end).
    pid_t GetPidOfProcess(const ProgramEntry& entry, pid_t child = 0) const;
    // Starts one program; returns the forked pid (-1 when it could not be
    // executed).
    pid_t StartProgram(const ProgramEntry& entry);
    // Stops one process after checking it still runs this program. True
    // when it was stopped.
    bool StopProgram(int pid, const ProgramEntry& entry);

    const std::vector<ProgramEntry>& Programs() const { return m_vecPrograms; }
    std::vector<std::string> CommandLines() const;
    const std::map<std::string, int>& Pids() const { return m_mapProgramToPID; }

    // Entry for an argv built here (text = the words joined by blanks).
    ProgramEntry MakeEntry(const std::vector<std::string>& argv) const;
    // Entry for a zeph start-up line; false when the line cannot be run
    // without a shell (quotes, operators, expansions).
    bool MakeEntryFromLine(const std::string& line, ProgramEntry& entry) const;

protected:
    bool WriteBrokerConfig() const;
    void AddDrivers();

    const SupervisorPaths& m_paths;
    std::vector<ProgramEntry> m_vecPrograms;
    std::map<std::string, int> m_mapProgramToPID;
    bool m_bIsThisZephServer = false;
};
