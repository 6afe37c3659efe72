#pragma once

// Small helpers shared by the common tests: splitting logger output into
// stamped lines, unique per-process names, a private scratch folder.

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace commontest {

// True when `s` has the shape `shape`: '#' stands for one decimal digit,
// every other character for itself. (std::regex draws false warnings from
// GCC 12 under the sanitizers.)
inline bool FitsShape(const std::string& s, const std::string& shape)
{
    if (s.size() != shape.size())
        return false;
    for (size_t i = 0; i < s.size(); ++i) {
        if (shape[i] == '#' ? (s[i] < '0' || s[i] > '9') : s[i] != shape[i])
            return false;
    }
    return true;
}

// The stamp at the start of every logger line: local time and a colon.
inline const std::string kStampShape = "##:##:##.###:";

inline bool HasStamp(const std::string& line)
{
    return line.size() >= kStampShape.size() &&
           FitsShape(line.substr(0, kStampShape.size()), kStampShape);
}

// Splits logger output into messages, failing the test on any line that
// lacks the stamp or the final line feed.
inline std::vector<std::string> Messages(const std::string& out)
{
    std::vector<std::string> msgs;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        EXPECT_NE(nl, std::string::npos) << "unterminated line in: " << out;
        if (nl == std::string::npos)
            break;
        std::string line = out.substr(pos, nl - pos);
        EXPECT_TRUE(HasStamp(line)) << "no stamp: [" << line << "]";
        msgs.push_back(HasStamp(line) ? line.substr(kStampShape.size()) : line);
        pos = nl + 1;
    }
    return msgs;
}

// A name no other test process uses at the same time.
inline std::string UniqueName(const std::string& what)
{
    static int counter = 0;
    return "qelotest-" + what + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

}  // namespace commontest
