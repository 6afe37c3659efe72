/*
 * Starts each simulated tag at its simulation minimum once the base parse succeeds, and turns a
 * tag's double value into a saturated decimal integer for a stream.
 */
#include "SimCommand.h"

#include <climits>
#include <cmath>

SimCommand::SimCommand() = default;

SimCommand::~SimCommand() = default;

bool SimCommand::Init(const std::string& line)
{
    if (!Command::Init(line))
        return false;
    m_dLastValue = m_dSimMin;
    return true;
}

bool SimCommand::ApplyScaling(double value, std::stringstream& stream)
{
    if (!std::isfinite(value))
        return false;
    const double t = std::trunc(value);
    // Saturate before converting: a double outside the target range converts
    // with undefined behaviour (and differently on each CPU).
    if (m_bSigned || t < 0) {
        long long v;
        // 2^63 and 2^64 are exact doubles, so testing against them before the cast keeps every
        // conversion in range. For example, 1e19 on an unsigned tag prints as
        // 10000000000000000000, while 2e19 saturates to ULLONG_MAX.
        if (t >= 9223372036854775808.0)
            v = LLONG_MAX;
        else if (t < -9223372036854775808.0)
            v = LLONG_MIN;
        else
            v = static_cast<long long>(t);
        stream << v;
    } else {
        unsigned long long v;
        if (t >= 18446744073709551616.0)
            v = ULLONG_MAX;
        else
            v = static_cast<unsigned long long>(t);
        stream << v;
    }
    return true;
}
