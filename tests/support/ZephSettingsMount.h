#pragma once

// Gives the programs under test their fixed settings file
// "/var/www/zeph.api/appsettings.json" inside the sandbox's private mount
// namespace; the real /var/www is never written. Only for use inside
// qelo-sandbox (checked).

#include "TempDir.h"

#include <string>

class ZephSettingsMount {
public:
    ZephSettingsMount(); // throws std::runtime_error
    // Takes the folder off /var/www again, so a later instance can mount its own.
    ~ZephSettingsMount();
    ZephSettingsMount(const ZephSettingsMount&) = delete;
    ZephSettingsMount& operator=(const ZephSettingsMount&) = delete;
    void Write(const std::string& content) const;

private:
    qelotest::TempDir dir_{"qelo-varwww"};
};
