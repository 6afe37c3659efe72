#pragma once

#include <chrono>

// Milliseconds of the monotonic clock, for waits and deadlines that must not
// jump with the wall clock.
inline long long SteadyMillisecs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The same clock in microseconds, for the RTU silent interval (1.75 ms and up).
inline long long SteadyMicrosecs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
