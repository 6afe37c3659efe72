#include "GeneratorSettings.h"

std::string GeneratorSettings::DefaultPath(const std::string& home)
{
    return home + "/gw-qelo/cfg/protcfg/autogen.cfg";
}

bool GeneratorSettings::ReadConfig(const std::string&, std::ostream&)
{
    return false;
}

bool GeneratorSettings::ApplyLine(const std::string&, const std::string&, std::ostream&)
{
    return false;
}
