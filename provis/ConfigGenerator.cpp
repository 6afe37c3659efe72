#include "ConfigGenerator.h"

ConfigGenerator::ConfigGenerator(const std::string& home, const GeneratorSettings& settings,
                                 std::map<unsigned int, unsigned long>& formatDetails)
    : m_strWhereToCreateFiles(home + "/gw-qelo/cfg/protcfg/auto-generated/"),
      m_strServerConfigTemplateFile(m_strWhereToCreateFiles + "config_template.cfg"),
      m_strClientConfigTemplateFile(m_strWhereToCreateFiles + "client_config_template.cfg"),
      m_settings(settings),
      m_mapFormatDetails(formatDetails)
{
}

bool ConfigGenerator::Generate(std::ostream&)
{
    return false;
}

bool ConfigGenerator::CreateCFGFile(bool)
{
    return false;
}

bool ConfigGenerator::CreateCSVFiles(bool)
{
    return false;
}
