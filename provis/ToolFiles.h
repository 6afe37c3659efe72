#pragma once

#include <string>

// Reading and copying the files the tool hands on, telling why when it
// cannot: a message must name the file and the reason.
class ToolFiles {
public:
    // The whole file; false with *why ("No such file or directory", ...).
    static bool Read(const std::string& path, std::string& content, std::string* why);
    // Writes `from`'s content to `to` under a temporary name, flushed, then
    // renamed into place: `to` is the whole copy or is left as it was.
    static bool Copy(const std::string& from, const std::string& to, std::string* why);
};
