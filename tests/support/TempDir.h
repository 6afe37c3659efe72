#pragma once

#include <sys/types.h>

#include <string>

namespace qelotest {

// A fresh folder (mode 0755) under $TMPDIR or /tmp, removed with everything
// in it when the object goes away. 0755 so that servers which drop root
// (mosquitto, postgres) can still reach files placed inside.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "qelotest");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&& other) noexcept;

    const std::string& path() const { return path_; }

    // `rel` joined to path(); an absolute `rel` is returned unchanged.
    std::string file(const std::string& rel) const;

    // Writes `content`, creating missing parent folders (0755). Returns the full path.
    std::string write(const std::string& rel, const std::string& content, mode_t mode = 0644) const;
    std::string read(const std::string& rel) const;
    // Creates the folder and its missing parents. Returns the full path.
    std::string mkdir(const std::string& rel, mode_t mode = 0755) const;

private:
    std::string path_;
};

// Whole-file helpers; throw std::runtime_error on failure.
std::string ReadFile(const std::string& path);
// The file's content, or empty text when it cannot be read (a file another
// process is still to write).
std::string ReadFileOr(const std::string& path);
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);
void MakeDirs(const std::string& path, mode_t mode = 0755);
// Recursive removal that never follows symbolic links and never runs a shell.
void RemoveTree(const std::string& path);
bool PathExists(const std::string& path);

}  // namespace qelotest
