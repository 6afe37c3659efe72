#pragma once

#include "FileOps.h"
#include "Identity.h"
#include "Utils.h"

#include <string>

// Small helpers that several of the agent's source files share.

constexpr const char* kPushArchive = "push.tar.gz";

// The trimmed content of a file, empty when missing.
inline std::string ReadTrimmed(const std::string& path)
{
    std::string s;
    ReadFileIntoString(path.c_str(), s);
    return s;
}

inline std::string Id4Of(const std::string& identity)
{
    std::string id4 = identity;
    FirstFourParts(id4);
    return id4;
}
