#pragma once

#include "ProvisContext.h"

#include <string>

// The tool's modes and the choice of one from the first argument.
class ModeTable {
public:
    using ModeFn = int (*)(const std::string& arg, ProvisContext& ctx);
    struct Mode {
        const char* szWord;
        ModeFn fn;
    };

    // Index of the mode the argument selects, or -1. The first "_"-separated
    // field is compared exactly with every word; only when it names none is
    // the argument searched for a word as a substring, in table order (so
    // "checkdb" wins over "c"). A password holding "u" or a host holding
    // "sim" in a later field thus never changes the mode.
    static int Select(const std::string& arg);
    static const Mode* Modes(int& count);

    // Runs the selected mode; 0 when none is selected.
    static int Run(const std::string& arg, ProvisContext& ctx);
};
