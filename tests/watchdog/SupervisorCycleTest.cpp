// The control-file state table of the main loop, with the program list and
// the regeneration replaced by recorders.
#include "ConfigRegenerator.h"
#include "LogCapture.h"
#include "ProgramList.h"
#include "Supervisor.h"
#include "SupervisorPaths.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Events = std::vector<std::string>;

// The program list is replaced by a recorder: each override appends an event name instead of
// touching processes.
class RecordingPrograms : public ProgramList {
public:
    RecordingPrograms(const SupervisorPaths& p, Events& ev) : ProgramList(p), ev_(ev) {}
    // Rebuilds a fixed two-entry list (a redis-server with its config, and the agent), so the list
    // is non-empty after every "read".
    void ReadConfigFiles() override
    {
        ev_.push_back("read");
        m_vecPrograms.clear();
        m_vecPrograms.push_back(MakeEntry({"/x/redis-server", "/x/redis-cmds-qelo.conf"}));
        m_vecPrograms.push_back(MakeEntry({"/x/gwagent-qelo"}));
    }
    void StartPrograms() override { ev_.push_back("start"); }
    // The tests expect "stop-spare" for restart and regeneration, and plain "stop" for stop and
    // full stop.
    void StopPrograms(bool spare) override { ev_.push_back(spare ? "stop-spare" : "stop"); }
    void KillStrayPrograms() override { ev_.push_back("kill"); }
    // The base Clear is called after recording, so the list really empties. In the traced cycles,
    // a cycle that follows a "clear" begins with "read".
    void Clear() override
    {
        ev_.push_back("clear");
        ProgramList::Clear();
    }

private:
    Events& ev_;
};

class RecordingRegenerator : public ConfigRegenerator {
public:
    RecordingRegenerator(const SupervisorPaths& p, Events& ev) : ConfigRegenerator(p), ev_(ev) {}
    // Records "regen" and reports success without touching any file.
    bool RegenerateConfigFiles() override
    {
        ev_.push_back("regen");
        return true;
    }

private:
    Events& ev_;
};

// The provisioning tool is replaced: the override records "provis", keeps the command string and
// can create the file the tool would leave.
class RecordingSupervisor : public Supervisor {
public:
    using Supervisor::Supervisor;
    Events* ev = nullptr;
    std::string regenFileToCreate;  // the tool asks for a regeneration
    // Holds the last command string, compared with the expected shell line.
    std::string commandSeen;

protected:
    void RunProvisioningTool(const std::string& c) override
    {
        ev->push_back("provis");
        commandSeen = c;
        // When regenFileToCreate is empty, the tool requests nothing.
        if (!regenFileToCreate.empty())
            qelotest::WriteFile(regenFileToCreate, "");
    }
};

// Expected log lines, compared whole against the captured lines.
const char* kStopMsg = "Found stop-qelo file. Stopping all the programs until the file is cleared...";
const char* kFullStopMsg = "Found full-stop-qelo file. Stopping all the programs and finally exiting...";
const char* kRestartMsg = "Found restart-qelo file. Stopping all the programs and restarting...";
const char* kRegenMsg =
    "Found regen-restart-qelo file. Stopping all the programs, regenerating config files and restarting...";

using End = Supervisor::CycleEnd;

class SupervisorCycleTest : public ::testing::Test {
protected:
    // programs_ and regen_ hold references to ev_, and sup_ refers to both of them. Declaration
    // order, and so construction order, is ev_, programs_, regen_, sup_.
    SupervisorCycleTest()
        : paths_(home_.path()), programs_(paths_, ev_), regen_(paths_, ev_),
          sup_(paths_, programs_, regen_, nullptr)
    {
        home_.mkdir("gw-qelo/tmp");
        sup_.ev = &ev_;
        // Builds the start-up list, then empties the events and the log. A first Cycle therefore
        // shows no "read" and only its own events.
        programs_.ReadConfigFiles();  // start-up builds the list
        ev_.clear();
        log_.Take();
    }

    void Touch(const std::string& path) { qelotest::WriteFile(path, ""); }
    bool Exists(const std::string& path) { return qelotest::PathExists(path); }

    // Runs one cycle; checks its events, its end and its log lines.
    void Cycle(const Events& events, End end, const std::vector<std::string>& messages)
    {
        // Clearing first means only this cycle's events are compared.
        ev_.clear();
        End got = sup_.RunCycle();
        EXPECT_EQ(ev_, events);
        EXPECT_EQ(static_cast<int>(got), static_cast<int>(end));
        EXPECT_EQ(log_.Take(), messages);
    }

    qelotest::TempDir home_{"wd-cycle"};
    SupervisorPaths paths_;
    Events ev_;
    wdtest::LogCapture log_;
    RecordingPrograms programs_;
    RecordingRegenerator regen_;
    RecordingSupervisor sup_;
};

TEST_F(SupervisorCycleTest, NoControlFilesKeepsProgramsRunningSilently)
{
    // With no control files, each cycle only starts, ends with Wait and logs nothing.
    Cycle({"start"}, End::Wait, {});
    Cycle({"start"}, End::Wait, {});
}

TEST_F(SupervisorCycleTest, StopEpisode)
{
    Touch(paths_.stopFile);
    // The first stop cycle logs the message. Later cycles re-read, stop and clear silently, and
    // the stop file stays in place.
    Cycle({"stop", "kill", "clear"}, End::Wait, {kStopMsg});
    // The list is rebuilt and emptied every cycle; the message comes once.
    Cycle({"read", "stop", "kill", "clear"}, End::Wait, {});
    Cycle({"read", "stop", "kill", "clear"}, End::Wait, {});
    EXPECT_TRUE(Exists(paths_.stopFile));
    unlink(paths_.stopFile.c_str());
    // Once the stop file is removed, the next cycle rebuilds the list and starts the programs,
    // ending the episode.
    Cycle({"read", "start"}, End::Wait, {});
    // A new episode logs again.
    Touch(paths_.stopFile);
    Cycle({"stop", "kill", "clear"}, End::Wait, {kStopMsg});
}

TEST_F(SupervisorCycleTest, FullStopStopsAndEnds)
{
    Touch(paths_.fullStopFile);
    // A full stop stops and kills, deletes its file and ends with Exit without clearing, so the
    // list keeps its entries.
    Cycle({"stop", "kill"}, End::Exit, {kFullStopMsg});
    EXPECT_FALSE(Exists(paths_.fullStopFile));
    EXPECT_FALSE(programs_.IsEmpty());  // no list emptied afterwards
}

TEST_F(SupervisorCycleTest, FullStopDuringStopKeepsStopFile)
{
    Touch(paths_.stopFile);
    Cycle({"stop", "kill", "clear"}, End::Wait, {kStopMsg});
    Touch(paths_.fullStopFile);
    // Inside a stop episode, a full stop logs nothing and leaves stopFile in place.
    Cycle({"read", "stop", "kill"}, End::Exit, {});
    EXPECT_FALSE(Exists(paths_.fullStopFile));
    EXPECT_TRUE(Exists(paths_.stopFile));
}

TEST_F(SupervisorCycleTest, RestartSparesDataStoresAndStartsAtOnce)
{
    Touch(paths_.restartFile);
    // Restart uses the sparing stop, deletes its file and ends with NextAtOnce, so the next cycle
    // starts the programs without waiting.
    Cycle({"stop-spare", "kill", "clear"}, End::NextAtOnce, {kRestartMsg});
    EXPECT_FALSE(Exists(paths_.restartFile));
    Cycle({"read", "start"}, End::Wait, {});
}

TEST_F(SupervisorCycleTest, RestartEndsAStopEpisode)
{
    Touch(paths_.stopFile);
    Cycle({"stop", "kill", "clear"}, End::Wait, {kStopMsg});
    Touch(paths_.restartFile);
    // A restart during a stop episode uses the plain stop, deletes both files and ends with
    // NextAtOnce.
    Cycle({"read", "stop", "kill", "clear"}, End::NextAtOnce, {});
    EXPECT_FALSE(Exists(paths_.stopFile));
    EXPECT_FALSE(Exists(paths_.restartFile));
    Cycle({"read", "start"}, End::Wait, {});
}

TEST_F(SupervisorCycleTest, RegenerationStopsRegeneratesAndStarts)
{
    Touch(paths_.regenFile);
    // The regen file is deleted at once. RegenerationPending carries the request until the next
    // cycle runs "regen" before "read" and "start".
    Cycle({"stop-spare", "kill", "clear"}, End::NextAtOnce, {kRegenMsg});
    EXPECT_FALSE(Exists(paths_.regenFile));
    EXPECT_TRUE(sup_.RegenerationPending());
    Cycle({"regen", "read", "start"}, End::Wait, {});
    EXPECT_FALSE(sup_.RegenerationPending());
}

TEST_F(SupervisorCycleTest, RestartAndRegenTogether)
{
    Touch(paths_.restartFile);
    Touch(paths_.regenFile);
    // With both files present, the regen message is logged, but only the restart file is deleted.
    // The regen file is handled alone in the second cycle, and regeneration runs in the third.
    Cycle({"stop-spare", "kill", "clear"}, End::NextAtOnce, {kRegenMsg});
    EXPECT_FALSE(Exists(paths_.restartFile));
    EXPECT_TRUE(Exists(paths_.regenFile));
    Cycle({"stop-spare", "kill", "clear"}, End::NextAtOnce, {kRegenMsg});
    EXPECT_FALSE(Exists(paths_.regenFile));
    Cycle({"regen", "read", "start"}, End::Wait, {});
}

TEST_F(SupervisorCycleTest, RegenDuringStopIsCarriedOut)
{
    Touch(paths_.stopFile);
    Cycle({"stop", "kill", "clear"}, End::Wait, {kStopMsg});
    Touch(paths_.regenFile);
    // Performed by the reload of the stop episode, not dropped.
    Cycle({"regen", "read", "stop", "kill", "clear"}, End::NextAtOnce, {});
    EXPECT_FALSE(Exists(paths_.regenFile));
    EXPECT_FALSE(sup_.RegenerationPending());
    Cycle({"read", "stop", "kill", "clear"}, End::Wait, {});
    unlink(paths_.stopFile.c_str());
    Cycle({"read", "start"}, End::Wait, {});
}

TEST_F(SupervisorCycleTest, RegenBeforeStopIsDoneInTheStopEpisode)
{
    Touch(paths_.regenFile);
    Cycle({"stop-spare", "kill", "clear"}, End::NextAtOnce, {kRegenMsg});
    Touch(paths_.stopFile);
    // The pending regeneration runs first. Then the stop episode begins with its message and ends
    // with Wait.
    Cycle({"regen", "read", "stop", "kill", "clear"}, End::Wait, {kStopMsg});
}

TEST_F(SupervisorCycleTest, PublishRunsTheToolAndTheRegenerationFollows)
{
    Touch(paths_.publishFile);
    sup_.regenFileToCreate = paths_.regenFile;
    // For a home "/h" the expected line is "/h/gw-qelo/bins/provis-qelo c >>
    // /h/gw-qelo/tmp/provisqelo.log".
    std::string c = home_.path() + "/gw-qelo/bins/provis-qelo c >> " + home_.path() +
                    "/gw-qelo/tmp/provisqelo.log";
    // The publish cycle runs the tool, logging before and after it, then starts the programs and
    // deletes the publish file.
    Cycle({"provis", "start"}, End::Wait,
          {"Found [" + paths_.publishFile + "] file. So, running [" + c + "]...",
           "Run [" + c + "]...completed!"});
    EXPECT_EQ(sup_.commandSeen, c);
    EXPECT_FALSE(Exists(paths_.publishFile));
    // The file the tool left is seen by the next cycle.
    Cycle({"stop-spare", "kill", "clear"}, End::NextAtOnce, {kRegenMsg});
    Cycle({"regen", "read", "start"}, End::Wait, {});
}

// DoWeNeedToStop is true for each of the four control files on its own, and false with none of
// them or with only the publish file.
TEST(ProgramListStopFiles, DoWeNeedToStop)
{
    qelotest::TempDir home("wd-stopfiles");
    home.mkdir("gw-qelo/tmp");
    SupervisorPaths paths(home.path());
    ProgramList list(paths);
    EXPECT_FALSE(list.DoWeNeedToStop());
    for (const std::string& f : {paths.stopFile, paths.regenFile, paths.fullStopFile, paths.restartFile}) {
        qelotest::WriteFile(f, "");
        EXPECT_TRUE(list.DoWeNeedToStop()) << f;
        unlink(f.c_str());
    }
    qelotest::WriteFile(paths.publishFile, "");
    EXPECT_FALSE(list.DoWeNeedToStop());
}

}  // namespace
