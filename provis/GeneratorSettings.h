#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

// The generator settings file <home>/gw-qelo/cfg/protcfg/autogen.cfg and its
// values, each with its default until the file sets it.
class GeneratorSettings {
public:
    static std::string DefaultPath(const std::string& home);

    // Reads key=value lines up to the end or a "done" line. False when the
    // file cannot be opened (no message) or at the first bad line (after its
    // message to `out`); the lines before it stay applied.
    bool ReadConfig(const std::string& path, std::ostream& out);

    bool m_bGenerateMQTTFiles = false;
    int32_t m_nModbusClientCount = 100;
    int32_t m_nModbusServerCount = 100;
    int32_t m_nTCPPOrtStartNumber = 50000;
    std::string m_strServerIPAddress;
    std::string m_strModbusClientDeviceIdPrefix = "umc";
    std::string m_strModbusServerDeviceIdPrefix = "ums";
    int32_t m_nTagsPerDevice = 1000;
    int32_t m_nTagsDataFormatCode = 3;
    int32_t m_nSimulatorTagsDataFormatCode = 3;
    std::string m_strTagsDeadband = "0";
    uint32_t m_nStartTagId = 10000;
    int32_t m_nStartRegisterAddress = 1000;
    int32_t m_nStartFCInEachTagFile = 3;
    bool m_bDistributeFCs03And04 = true;
    int32_t m_nTagsPerPollBlock = 100;
    uint32_t m_nModbusServerSimulationInterval = 1000;
    // The default simulation interval less 100; setting the simulation
    // interval does not move it.
    uint32_t m_nModbusClientPollInterval = 900;
    std::string m_strSimulationType = "ascend";
    int32_t m_nSimulationMin = 1;
    int32_t m_nSimulationMax = 10;
    int32_t m_nSimulationStep = 1;
    uint64_t m_ullSqlfeedOneshotInsertsCount = 50000;
    uint32_t m_nDBPort = 5432;
    int32_t m_nNumberOfSqlfeeds = 1;
    std::string m_strClientFilesMergeOrOverwrite = "none";
    std::string m_strServerFilesMergeOrOverwrite = "none";
    std::string m_strClientMachine;
    std::string m_strServerMachine;
    std::string m_strSqlfeedMachine;

private:
    bool ApplyLine(const std::string& key, const std::string& value, std::ostream& out);
};
