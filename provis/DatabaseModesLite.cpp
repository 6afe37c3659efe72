#include "DatabaseModes.h"

#include "ZephStartupFiles.h"

// Built without a PostgreSQL client: checking and publishing do nothing, so
// the start-up step only reports that no master gateway is configured.

int DatabaseModes::CheckDb(const std::string&, ProvisContext&)
{
    return 0;
}

bool DatabaseModes::Publish(const std::string&, bool& retry, StartupMap& startup, ProvisContext&)
{
    retry = false;
    startup.clear();
    return true;
}

void DatabaseModes::WriteStartupFiles(const StartupMap& startup, ProvisContext& ctx)
{
    ZephStartupFiles(ctx.strHomeDir, ctx.Out()).Create(startup);
}
