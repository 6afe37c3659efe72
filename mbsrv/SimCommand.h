#pragma once

#include "Command.h"

#include <sstream>
#include <string>

// A tag of the Modbus server driver: its current value (m_dLastValue) is what
// the register map serves at its function code and register address.
class SimCommand : public Command {
public:
    SimCommand();
    ~SimCommand() override;

    // Command::Init; the current value then starts at the simulation minimum.
    bool Init(const std::string& line) override;
    // Writes value as a decimal integer, truncated toward zero: signed 64 bits
    // for a signed tag or a negative value, unsigned 64 bits otherwise, with
    // values past those ranges saturated. False (nothing written) when the
    // value is not finite.
    virtual bool ApplyScaling(double value, std::stringstream& stream);
};
