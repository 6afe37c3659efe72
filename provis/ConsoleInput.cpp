#include "ConsoleInput.h"

#include <cstdlib>
#include <istream>
#include <string>


long ConsoleInput::ReadNumber()
{
    std::string line;
    if (!std::getline(m_in, line))
        return 0;
    // The rest of the line is discarded with it, so "2 please" is 2 and the
    // next question reads the next line.
    return std::strtol(line.c_str(), nullptr, 10);
}
