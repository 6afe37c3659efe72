#pragma once

#include <iosfwd>
#include <string>

class ConsoleInput;

// What every mode of the tool needs from its start-up: the home directory,
// where its messages go and where console answers come from.
struct ProvisContext {
    std::string strHomeDir;
    std::ostream* pOut = nullptr;
    ConsoleInput* pConsole = nullptr;

    std::ostream& Out() const { return *pOut; }
    // <home>/gw-qelo/ followed by `rest`.
    std::string GwPath(const std::string& rest) const { return strHomeDir + "/gw-qelo/" + rest; }
};
