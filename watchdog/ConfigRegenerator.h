#pragma once

#include "SupervisorPaths.h"

#include <string>
#include <vector>

// Turns the configuration template and its tag files (editable/) into the
// per-driver files (final/) that the program list is built from and each
// driver reads at start.
class ConfigRegenerator {
public:
    // fifoDir: where the drivers' old debug FIFOs are removed ("/tmp").
    explicit ConfigRegenerator(const SupervisorPaths& paths, std::string fifoDir = "/tmp");
    virtual ~ConfigRegenerator() = default;

    // True when every driver line was accepted and every file written; false
    // when it stopped at a bad line (files already written stay).
    virtual bool RegenerateConfigFiles();

    // Pads "a_b_c" with "_x" up to 10 '_'-separated fields; always true.
    static bool StandardizeDeviceParameters(std::string& params);

private:
    struct DriverLine {
        std::string text;
        std::vector<std::string> fields;
    };

    void BadLine(const std::string& what);
    bool CheckNames(const std::vector<std::string>& fields, const std::vector<size_t>& which);
    bool ReadTagLines(const std::string& tagFile, std::vector<std::string>& out) const;
    bool WriteLines(const std::string& name, const std::vector<std::string>& lines);
    bool WriteModbusClients(const std::vector<DriverLine>& lines);
    bool WriteModbusServers(const std::vector<DriverLine>& lines);
    void WriteFilesClients(const std::vector<DriverLine>& lines);
    void WritePairs(const std::vector<DriverLine>& lines, const char* prefix, const char* simPrefix);
    bool WriteSqlfeeds(const std::vector<DriverLine>& lines);

    const SupervisorPaths& m_paths;
    std::string m_strFifoDir;
    bool m_bWritesOk = true;
};
