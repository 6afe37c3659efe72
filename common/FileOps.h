#pragma once

#include <string>
#include <vector>

// File work done with system calls instead of shell commands, so that names
// taken from templates, Redis or the network never reach a shell.
namespace fileops {

// "touch": creates the file when missing, leaves an existing one alone.
bool CreateEmptyFile(const std::string& path);
// Writes the whole content to a temporary name beside `path`, flushes it to
// disk and renames it over `path`: readers see the old or the new file, never
// half of one. The reason of a failure goes to *why.
bool WriteFileAtomically(const std::string& path, const std::string& content, int mode = 0644,
                         std::string* why = nullptr);
// Writes the whole content (created or truncated).
bool WriteWholeFile(const std::string& path, const std::string& content);
// Removes everything inside `dir` (recursively, never following links);
// the folder itself stays.
bool EmptyFolder(const std::string& dir);
// Removes the regular files and links directly inside `dir` ("rm dir/*").
void RemoveFilesIn(const std::string& dir);
// Removes FIFOs of our own user directly inside `dir` whose name ends with
// ".fifo" and holds `part` before that ending ("rm -f dir/*part*.fifo",
// our FIFOs only).
void RemoveFifosMatching(const std::string& dir, const std::string& part);
// mkdir -p
bool MakeDirs(const std::string& path, int mode = 0755);
// Entry names of a folder in listing order ("." and ".." left out).
bool ListFolder(const std::string& dir, std::vector<std::string>& names);
bool IsRegularFile(const std::string& path);

}  // namespace fileops
