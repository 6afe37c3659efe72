#include "DatabaseModes.h"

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

void DatabaseModes::WriteStartupFiles(const StartupMap&, ProvisContext&)
{
}
