#pragma once

#include "ProvisContext.h"

#include <map>
#include <string>

// The modes that work on the zeph database. provis-qelo builds them from
// DatabaseModes.cpp; provlite-qelo, which has no PostgreSQL client, from
// DatabaseModesLite.cpp, where they do nothing.
class DatabaseModes {
public:
    // Master gateway address to the command line that runs its queue link.
    using StartupMap = std::map<std::string, std::string>;

    // Mode checkdb. Returns the exit status.
    static int CheckDb(const std::string& arg, ProvisContext& ctx);

    // One publishing run of mode c: clears and refills `startup`, sets `retry`
    // when a master gateway did not take its bundle. False on a failure that
    // ends the mode (no retry, no start-up files).
    static bool Publish(const std::string& arg, bool& retry, StartupMap& startup, ProvisContext& ctx);

    // The zeph start-up files from the map of the last publishing run.
    static void WriteStartupFiles(const StartupMap& startup, ProvisContext& ctx);
};
