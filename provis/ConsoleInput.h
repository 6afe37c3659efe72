#pragma once

#include <iosfwd>

// Answers typed at the console. A line that holds no number, and the end of
// input, read as 0, so a run without a terminal (CI, a pipe) never waits.
class ConsoleInput {
public:
    explicit ConsoleInput(std::istream& in) : m_in(in) {}

    // Reads one line and returns the number it begins with (as atoi reads it).
    long ReadNumber();

private:
    std::istream& m_in;
};
