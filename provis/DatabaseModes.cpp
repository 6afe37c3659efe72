/*
 * Links the database modes to their workers: CheckDb's status comes from ValueCheck, Publish
 * builds a ZephPublisher with KeyMaker::GeneratePSK as its key source, and ZephStartupFiles writes
 * the start-up files.
 */
#include "DatabaseModes.h"

#include "KeyMaker.h"
#include "ValueCheck.h"
#include "ZephPublisher.h"
#include "ZephStartupFiles.h"

int DatabaseModes::CheckDb(const std::string& arg, ProvisContext& ctx)
{
    return ValueCheck(ctx.Out()).Run(arg);
}

bool DatabaseModes::Publish(const std::string& arg, bool& retry, StartupMap& startup, ProvisContext& ctx)
{
    ZephPublisher publisher(ctx.strHomeDir, ctx.Out(), KeyMaker::GeneratePSK);
    return publisher.DoConfig(arg, retry, startup);
}

void DatabaseModes::WriteStartupFiles(const StartupMap& startup, ProvisContext& ctx)
{
    ZephStartupFiles(ctx.strHomeDir, ctx.Out()).Create(startup);
}
