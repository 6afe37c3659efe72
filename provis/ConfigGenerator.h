#pragma once

#include "GeneratorSettings.h"

#include <map>
#include <string>
#include <vector>

// Mode gen's output: the server and client configuration templates, one tag
// file per generated driver and, for MQTT set-ups, the identities with keys,
// all in <home>/gw-qelo/cfg/protcfg/auto-generated/.
class ConfigGenerator {
public:
    ConfigGenerator(const std::string& home, const GeneratorSettings& settings,
                    std::map<unsigned int, unsigned long>& formatDetails);

    // MQTT keys (or the port range check), the output folder emptied, all
    // files written. False with "Insufficient port numbers" when the Modbus
    // ports would pass 65534, when the server address is needed and not set,
    // or when a file cannot be written or a key made.
    bool Generate(std::ostream& out);

    bool CreateCFGFile(bool server);
    bool CreateCSVFiles(bool server);

    // Whether lines that will be used name the server's address (client
    // lines, and MQTT server lines): without it they would not pass the
    // supervisor's regeneration, so Generate refuses an empty one.
    bool m_bServerAddressNeeded = true;

    std::string m_strWhereToCreateFiles;
    std::string m_strServerConfigTemplateFile;
    std::string m_strClientConfigTemplateFile;
    std::vector<std::string> m_vecServerFiles;
    std::vector<std::string> m_vecClientFiles;
    std::vector<std::string> m_vecServerPSKeys;
    std::vector<std::string> m_vecClientPSKeys;
    std::vector<std::string> m_vecServerIDsAndPSKeys;
    std::vector<std::string> m_vecClientIDsAndPSKeys;

private:
    bool EmptyOutputFolder();
    bool WritePskList();

    const GeneratorSettings& m_settings;
    std::map<unsigned int, unsigned long>& m_mapFormatDetails;
};
