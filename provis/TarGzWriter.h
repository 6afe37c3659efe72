#pragma once

// Writes a gzip-compressed tar archive (ustar) of a folder's content by
// itself: no shell, no tar program. Only regular files and folders go in,
// and every member name must be one the receiving agent accepts.

#include <string>

class TarGzWriter {
public:
    // Packs everything below dir (folders and their files, sorted by name,
    // paths relative to dir) into the gzip tar at archivePath, which is
    // written under a temporary name and renamed into place. The archive
    // itself is left out when it lies inside dir. False with *why when a
    // name or an entry cannot go into the archive (a path longer than the
    // header's 100 characters included), when dir holds nothing to pack (the
    // receiver refuses an archive without members) or when a write fails.
    static bool PackFolder(const std::string& dir, const std::string& archivePath, std::string* why);
    // gzip (RFC 1952) of data.
    static bool Gzip(const std::string& data, std::string& out);
};
