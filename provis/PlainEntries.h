#pragma once

// Folder entries judged without following links: a link in a bundle or
// software folder never counts as the folder or file it points to.

#include <sys/stat.h>

#include <string>

inline bool IsPlainFolder(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

inline bool IsPlainFile(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
