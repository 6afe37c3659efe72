/*
 * Reads the supervisor's control files into one ControlState snapshot and deletes each of them on
 * request; only whether a file exists matters. Removal ignores failure, including a file that is
 * already gone.
 */
#include "ControlFiles.h"

#include "Utils.h"

#include <unistd.h>

ControlState ControlFiles::Sample() const
{
    ControlState s;
    s.stop = FileExists(m_paths.stopFile);
    s.fullStop = FileExists(m_paths.fullStopFile);
    // Full stop also sets stop, so code that checks only stop halts for either file.
    if (s.fullStop)
        s.stop = true;
    s.restart = FileExists(m_paths.restartFile);
    s.regen = FileExists(m_paths.regenFile);
    s.publish = FileExists(m_paths.publishFile);
    return s;
}

void ControlFiles::RemoveStop() const { unlink(m_paths.stopFile.c_str()); }
void ControlFiles::RemoveFullStop() const { unlink(m_paths.fullStopFile.c_str()); }
void ControlFiles::RemoveRestart() const { unlink(m_paths.restartFile.c_str()); }
void ControlFiles::RemoveRegen() const { unlink(m_paths.regenFile.c_str()); }
void ControlFiles::RemovePublish() const { unlink(m_paths.publishFile.c_str()); }
