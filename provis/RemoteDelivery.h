#pragma once

#include "ConfigGenerator.h"
#include "GeneratorSettings.h"

#include <iosfwd>
#include <string>
#include <vector>

// Mode gen's delivery plan: which generated files go to the client, server
// and sqlfeed machines, through each machine's command store.
class RemoteDelivery {
public:
    RemoteDelivery(const GeneratorSettings& settings, ConfigGenerator& files, std::ostream& out);

    // Runs the plan. False when any delivery failed (each failure reported).
    bool DeliverAll();

    // One side's files when its setting is "overwrite"; true when nothing is
    // to be sent.
    bool DealwithFiles(bool server);

    std::vector<std::string> SqlfeedLines() const;

    // True when the plan delivers lines that name the server's address: the
    // client side (on its own or with the server on one machine), or the
    // server side of an MQTT set-up (its lines name the broker).
    static bool NeedsServerAddress(const GeneratorSettings& settings);

private:
    // erase-regen-qelo, the template, the tag files, then regen-qelo.
    bool Deliver(const std::string& host, const std::string& templatePath,
                 const std::vector<std::string>& tagFiles);
    bool AppendLines(const std::string& path, const std::vector<std::string>& lines);

    const GeneratorSettings& m_settings;
    ConfigGenerator& m_files;
    std::ostream& m_out;
};
