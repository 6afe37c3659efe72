/*
 * Builds a ustar tar image of a folder in memory, gzips it, and writes it in one atomic step.
 * PackFolder walks the folder's top level sorted by name. It adds each regular file directly, and
 * each subfolder as a directory header followed by its sorted plain files, never going deeper.
 * Header writes each 512-byte member header, AddFile appends a file's bytes padded to a 512-byte
 * boundary, and Gzip compresses the finished image. Any refused name, entry type or failed read
 * stops the whole pack with *why set, so no partial archive is written.
 */
#include "TarGzWriter.h"

#include "ArchiveNames.h"
#include "FileOps.h"
#include "PlainEntries.h"
#include "Utils.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

// Zero-padded octal filling every byte but the last: width 8 with mode 0644 gives "0000644"
// followed by NUL.
void Octal(char* field, size_t width, unsigned long long value)
{
    // width includes the terminating NUL
    snprintf(field, width, "%0*llo", static_cast<int>(width - 1), value);
}

// A member's whole path must fit the header's name field: a longer one
// would be cut, and the receiver would unpack another name.
bool FitsNameField(const std::string& name, std::string* why)
{
    if (name.size() <= kArchiveNameField)
        return true;
    *why = "member name longer than " + std::to_string(kArchiveNameField) + " characters: " + name;
    return false;
}

void Header(std::string& tar, const std::string& name, char type, unsigned mode, unsigned long long size,
            long mtime)
{
    char h[512];
    memset(h, 0, sizeof(h));
    // Anything longer than the name field is cut here, which is why every caller runs
    // FitsNameField first.
    memcpy(h, name.data(), std::min(name.size(), kArchiveNameField));
    Octal(h + 100, 8, mode);
    // Owner and group ids are written as zero.
    Octal(h + 108, 8, 0);
    Octal(h + 116, 8, 0);
    Octal(h + 124, 12, size);
    Octal(h + 136, 12, static_cast<unsigned long long>(mtime));
    // The checksum is summed with its own field set to spaces, then written as six octal digits
    // and a NUL, which leaves the field's last byte a space.
    memset(h + 148, ' ', 8);
    h[156] = type;
    memcpy(h + 257, "ustar", 6);
    memcpy(h + 263, "00", 2);
    unsigned sum = 0;
    // Every one of the 512 bytes is added as an unsigned value.
    for (unsigned char c : h)
        sum += c;
    snprintf(h + 148, 8, "%06o", sum);
    tar.append(h, sizeof(h));
}

bool AddFile(std::string& tar, const std::string& path, const std::string& name, std::string* why)
{
    if (!FitsNameField(name, why))
        return false;
    std::string data;
    // The whole file is read into memory first, so its size is known before the header is
    // appended.
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        *why = "cannot read " + path;
        return false;
    }
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        data.append(buf, n);
    fclose(f);
    // Each member's mtime is the current time, so packing the same folder twice can differ in
    // header bytes.
    Header(tar, name, '0', 0644, data.size(), time(nullptr));
    tar += data;
    // Pads to the next multiple of 512: a 700-byte file gets 324 zero bytes, while a 1024-byte
    // file gets none because of the outer modulo.
    tar.append((512 - data.size() % 512) % 512, '\0');
    return true;
}

bool Sorted(const std::string& dir, std::vector<std::string>& names)
{
    if (!fileops::ListFolder(dir, names))
        return false;
    std::sort(names.begin(), names.end());
    return true;
}

}  // namespace

bool TarGzWriter::Gzip(const std::string& data, std::string& out)
{
    z_stream z;
    memset(&z, 0, sizeof(z));
    // windowBits 15 + 16 asks zlib for a gzip wrapper instead of a zlib one; memLevel 8 is the
    // usual default.
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    // The buffer is sized to deflateBound plus slack so a single Z_FINISH call can end the stream;
    // any other outcome returns false.
    out.resize(deflateBound(&z, data.size()) + 64);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return rc == Z_STREAM_END;
}

bool TarGzWriter::PackFolder(const std::string& dir, const std::string& archivePath, std::string* why)
{
    // Adds a trailing slash so base + name forms a path; dir must not be empty, since back() is
    // read.
    const std::string base = dir.back() == '/' ? dir : dir + "/";
    std::vector<std::string> top;
    if (!Sorted(base, top)) {
        *why = "cannot list " + base;
        return false;
    }
    std::string tar;
    size_t members = 0;
    for (const auto& name : top) {
        const std::string path = base + name;
        // Leaves out the archive when it is written into the folder being packed, compared as an
        // exact path string.
        if (path == archivePath)
            continue;
        if (!IsArchiveMemberName(name)) {
            *why = "name not allowed in an archive: " + name;
            return false;
        }
        struct stat st;
        // lstat does not follow links, so a symbolic link is neither a regular file nor a folder
        // and is refused below.
        if (lstat(path.c_str(), &st) != 0) {
            *why = "cannot stat " + path;
            return false;
        }
        // Only top-level entries are counted, so an empty subfolder still counts as a member.
        ++members;
        if (S_ISREG(st.st_mode)) {
            if (!AddFile(tar, path, name, why))
                return false;
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            *why = "neither file nor folder: " + path;
            return false;
        }
        if (!FitsNameField(name + "/", why))
            return false;
        Header(tar, name + "/", '5', 0755, 0, time(nullptr));
        std::vector<std::string> files;
        if (!Sorted(path, files)) {
            *why = "cannot list " + path;
            return false;
        }
        // A subfolder may hold only plain files with allowed names; a nested folder or other entry
        // fails the whole pack.
        for (const auto& f : files) {
            const std::string fp = path + "/" + f;
            if (!IsArchiveMemberName(f) || !IsPlainFile(fp)) {
                *why = "only plain files with plain names go into a device folder: " + fp;
                return false;
            }
            if (!AddFile(tar, fp, name + "/" + f, why))
                return false;
        }
    }
    // The receiver refuses an archive without members.
    if (members == 0) {
        *why = "nothing to pack in " + base;
        return false;
    }
    // Two zero-filled 512-byte blocks mark the end of the tar.
    tar.append(1024, '\0');
    std::string gz;
    if (!Gzip(tar, gz)) {
        *why = "gzip failed";
        return false;
    }
    if (!fileops::WriteFileAtomically(archivePath, gz)) {
        *why = "cannot write " + archivePath;
        return false;
    }
    return true;
}
