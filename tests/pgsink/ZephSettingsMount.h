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
    void Write(const std::string& content) const;

private:
    qelotest::TempDir dir_{"qelo-varwww"};
};
