/*
 * Checks and unpacks tar archives, plain or gzip-compressed, that are held wholly in memory.
 * TarStream yields the tar bytes under a size limit. NextMember reads one 512-byte header and
 * refuses anything but regular files and, when the rules allow it, folders one level deep with
 * valid names; SkipData or WriteMember then consume the member's data. Check walks every member
 * once without writing, counting them and rejecting duplicates and file/folder clashes. Extract
 * runs Check first and only then walks a fresh TarStream, writing files relative to folder
 * descriptors under temporary names.
 */
#include "ArchiveReader.h"

#include "ArchiveNames.h"

#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Tar headers and data come in 512-byte blocks, and data is padded up to a multiple of this size.
const size_t kBlock = 512;

// The tar stream of an archive: inflated when it starts with the gzip magic,
// the bytes as they are otherwise. Never yields more than `limit` bytes.
class TarStream {
public:
    TarStream(const std::string& archive, unsigned long long limit) : m_archive(archive), m_limit(limit)
    {
        // The gzip magic bytes 0x1f 0x8b decide the mode; anything else is read as an uncompressed
        // tar.
        m_gzip = archive.size() >= 2 && static_cast<unsigned char>(archive[0]) == 0x1f &&
                 static_cast<unsigned char>(archive[1]) == 0x8b;
        if (m_gzip) {
            memset(&m_z, 0, sizeof(m_z));
            // 16 + MAX_WBITS makes zlib expect a gzip header and trailer. A failed init leaves
            // m_zOk false, and Inflate then reports an error.
            m_zOk = inflateInit2(&m_z, 16 + MAX_WBITS) == Z_OK;
            // The whole archive is handed to zlib as input at once, so no further input is ever
            // fed.
            m_z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(archive.data()));
            m_z.avail_in = static_cast<uInt>(archive.size());
        }
    }
    ~TarStream()
    {
        // inflateEnd runs only when the init succeeded.
        if (m_gzip && m_zOk)
            inflateEnd(&m_z);
    }
    TarStream(const TarStream&) = delete;
    TarStream& operator=(const TarStream&) = delete;

    // Exactly n bytes into out (out may be null to skip); false at the end of
    // the data, on a corrupt stream or beyond the limit (see error()). *got:
    // how many bytes this call produced before it stopped.
    bool Read(char* out, size_t n, size_t* got = nullptr)
    {
        size_t done = 0;
        bool ok = true;
        while (done < n) {
            // The limit counts produced tar bytes across all Reads, so an archive that inflates
            // beyond maxUnpackedBytes is stopped, even in the middle of a request.
            if (m_produced >= m_limit) {
                m_error = "unpacked size over the limit of " + std::to_string(m_limit) + " bytes";
                ok = false;
                break;
            }
            // Never asks for more than the remaining allowance. Example: with limit 1000, produced
            // 900 and n 512 it asks for 100, and the next turn of the loop reports the limit.
            size_t want = static_cast<size_t>(std::min<unsigned long long>(n - done, m_limit - m_produced));
            char* dst = out ? out + done : nullptr;
            size_t chunk = m_gzip ? Inflate(dst, want) : Copy(dst, want);
            if (chunk == 0) {
                // A zero chunk with no recorded error means the data simply ran out, which error()
                // reports as a truncated member.
                m_ended = m_error.empty();
                ok = false;
                break;
            }
            m_produced += chunk;
            done += chunk;
        }
        // got lets NextMember tell a clean end between members (0 bytes) from a header cut
        // part-way.
        if (got)
            *got = done;
        return ok;
    }
    // Why the last Read stopped short.
    std::string error() const { return m_ended ? "archive ends in the middle of a member" : m_error; }
    // The data ran out (no other fault).
    bool ended() const { return m_ended; }

    // After the last member: a gzip archive must also end its compressed
    // stream whole, or it was cut (the tar end may lie before the cut).
    bool CheckComplete(std::string* why)
    {
        // A plain tar has nothing more to verify beyond the blocks already read.
        if (!m_gzip)
            return true;
        char buf[8192];
        // Inflates and discards whatever follows the tar end, still under the limit, until zlib
        // gives nothing more.
        for (;;) {
            if (m_produced >= m_limit) {
                *why = "unpacked size over the limit of " + std::to_string(m_limit) + " bytes";
                return false;
            }
            size_t want = static_cast<size_t>(std::min<unsigned long long>(sizeof(buf), m_limit - m_produced));
            size_t got = Inflate(buf, want);
            if (got == 0)
                break;
            m_produced += got;
        }
        if (!m_error.empty()) {
            *why = m_error;
            return false;
        }
        // Only a Z_STREAM_END on the last member shows that the gzip trailer arrived.
        if (!m_streamEnd) {
            *why = "gzip data cut short";
            return false;
        }
        return true;
    }

private:
    // Padding after the last member, as gzip and tar accept it: consumed.
    bool AtTrailingZeros()
    {
        // Zero bytes after the gzip trailer are accepted and skipped, so no further member is
        // sought.
        for (uInt i = 0; i < m_z.avail_in; ++i)
            if (m_z.next_in[i] != 0)
                return false;
        m_z.next_in += m_z.avail_in;
        m_z.avail_in = 0;
        return true;
    }
    bool AtGzipMagic() const { return m_z.avail_in >= 2 && m_z.next_in[0] == 0x1f && m_z.next_in[1] == 0x8b; }

    size_t Copy(char* out, size_t n)
    {
        // m_pos never passes the archive size, so got is 0 once everything is copied, which Read
        // treats as the end of data.
        size_t got = std::min(n, m_archive.size() - m_pos);
        if (out)
            memcpy(out, m_archive.data() + m_pos, got);
        m_pos += got;
        return got;
    }

    size_t Inflate(char* out, size_t n)
    {
        if (!m_zOk) {
            m_error = "gzip stream cannot be read";
            return 0;
        }
        // Skipped bytes (out null) are inflated into scratch in pieces of at most its size and
        // then discarded.
        char scratch[16384];
        size_t total = 0;
        while (total < n) {
            if (m_streamEnd) {
                // When input ends after a finished member, or only zero padding is left, the call
                // ends cleanly with what it produced.
                if (m_z.avail_in == 0 || AtTrailingZeros())
                    break;
                // Another gzip member may follow (concatenated archives);
                // anything else is not gzip data at all.
                if (!AtGzipMagic()) {
                    m_error = std::to_string(m_z.avail_in) +
                              " byte(s) after the gzip data that are neither zero padding nor another gzip member";
                    break;
                }
                // inflateReset keeps the input position, so decoding resumes at the next member's
                // header.
                if (inflateReset(&m_z) != Z_OK)
                    break;
                m_streamEnd = false;
            }
            char* dst = out ? out + total : scratch;
            size_t room = out ? n - total : std::min(n - total, sizeof(scratch));
            m_z.next_out = reinterpret_cast<Bytef*>(dst);
            m_z.avail_out = static_cast<uInt>(room);
            int rc = inflate(&m_z, Z_NO_FLUSH);
            // Counts what inflate produced even when it then reports an end or an error, so those
            // bytes still reach the caller.
            total += room - m_z.avail_out;
            if (rc == Z_STREAM_END) {
                m_streamEnd = true;
                // Goes back to the top of the loop to look for a following member or the end of
                // input.
                continue;
            }
            if (rc != Z_OK) {
                // Z_BUF_ERROR with no input left means the compressed data just ran out. m_error
                // stays empty, so Read reports truncation, not corruption.
                if (!(rc == Z_BUF_ERROR && m_z.avail_in == 0))
                    m_error = "corrupt gzip data";
                break;
            }
        }
        return total;
    }

    // A reference: the archive string must outlive the TarStream.
    const std::string& m_archive;
    unsigned long long m_limit;
    unsigned long long m_produced = 0;
    size_t m_pos = 0;
    bool m_gzip = false;
    bool m_zOk = false;
    bool m_streamEnd = false;
    bool m_ended = false;
    z_stream m_z;
    std::string m_error;
};

// Accepts leading blanks, then octal digits, then only blanks or NULs up to len. A field without
// digits, or with a value above 2^40, fails. Example: "0000644\0" gives 420.
bool ParseOctal(const char* field, size_t len, unsigned long long& value)
{
    value = 0;
    size_t i = 0;
    while (i < len && field[i] == ' ')
        ++i;
    bool digits = false;
    for (; i < len && field[i] >= '0' && field[i] <= '7'; ++i) {
        value = value * 8 + static_cast<unsigned long long>(field[i] - '0');
        digits = true;
        // Checked after each digit, so the value cannot overflow before the test. The same bound
        // caps member sizes at about 1 TiB.
        if (value > (1ULL << 40))
            return false;
    }
    for (; i < len; ++i)
        if (field[i] != ' ' && field[i] != '\0')
            return false;
    return digits;
}

// Header text fields may fill their whole width without a NUL, so the length is capped at len.
std::string Field(const char* p, size_t len)
{
    size_t n = 0;
    while (n < len && p[n] != '\0')
        ++n;
    return std::string(p, n);
}

struct Member {
    std::string name;    // without a trailing '/'
    bool folder = false;
    unsigned long long size = 0;
};

// Reads and checks the next header; false at the end marker (*why empty) or on a refusal.
bool NextMember(TarStream& in, const ArchiveRules& rules, Member& m, std::string* why)
{
    char h[kBlock];
    size_t got = 0;
    // A failed Read with got > 0 means the archive ended inside a header. A clean end at 0 bytes
    // is accepted as a finished archive without zero blocks, provided the gzip stream is complete.
    if (!in.Read(h, kBlock, &got)) {
        if (got > 0 || !in.ended())
            *why = got > 0 ? "archive ends part-way through a header" : in.error();
        // An archive without its end marker is still complete at a member
        // boundary, once its compressed stream is whole.
        else if (in.CheckComplete(why))
            why->clear();
        return false;
    }
    bool zero = true;
    for (char c : h)
        if (c != 0) {
            zero = false;
            break;
        }
    // The first zero block is taken as the end marker. What follows it is not parsed as tar, only
    // checked by CheckComplete.
    if (zero) {
        if (in.CheckComplete(why))
            why->clear();
        return false;
    }
    // Unsigned as POSIX says; some old writers summed signed bytes.
    unsigned long long sum = 0, stored = 0;
    long long signedSum = 0;
    // The checksum field itself counts as eight blanks. Example: if the other bytes sum to 1000,
    // the stored value must be 1000 + 8 * 32 = 1256.
    for (size_t i = 0; i < kBlock; ++i) {
        bool field = i >= 148 && i < 156;
        sum += field ? ' ' : static_cast<unsigned char>(h[i]);
        signedSum += field ? ' ' : static_cast<signed char>(h[i]);
    }
    // Either sum is accepted, so headers from writers that summed signed bytes still pass.
    if (!ParseOctal(h + 148, 8, stored) || (stored != sum && static_cast<long long>(stored) != signedSum)) {
        *why = "header checksum mismatch";
        return false;
    }
    std::string name = Field(h, 100);
    const bool posix = memcmp(h + 257, "ustar\0", 6) == 0;
    // A ustar prefix would place the member under further folders, so any prefix is refused.
    if (posix && h[345] != '\0') {
        *why = "member name with a prefix: " + PrintableText(Field(h + 345, 155) + "/" + name);
        return false;
    }
    unsigned long long mode = 0;
    if (!ParseOctal(h + 100, 8, mode)) {
        *why = "bad mode field of " + PrintableText(name);
        return false;
    }
    // 07000 covers the setuid, setgid and sticky bits. Other permission bits are not used, because
    // WriteMember sets 0644 itself.
    if (mode & 07000) {
        *why = "set-id or sticky bit on " + PrintableText(name);
        return false;
    }
    if (!ParseOctal(h + 124, 12, m.size)) {
        *why = "bad size field of " + PrintableText(name);
        return false;
    }
    // '0' and NUL are regular files and '5' is a folder. Every other type, links and devices
    // included, is refused with a named kind.
    const char type = h[156];
    if (type == '5') {
        if (!rules.allowFolders) {
            *why = "folder member " + PrintableText(name);
            return false;
        }
        m.folder = true;
    } else if (type == '0' || type == '\0') {
        m.folder = false;
    } else {
        const char* kind = type == '1' ? "hard link" : type == '2' ? "symbolic link" : type == '3' ? "character device"
                           : type == '4' ? "block device" : type == '6' ? "FIFO"
                           : (type == 'L' || type == 'K' || type == 'x' || type == 'g') ? "extended header"
                           : "unknown member type";
        *why = std::string(kind) + " " + PrintableText(name);
        return false;
    }
    // A folder's trailing '/' is dropped before splitting, so "conf/" counts as one part.
    if (m.folder && !name.empty() && name.back() == '/')
        name.pop_back();
    // Split into folder and file; only the configuration archive has folders.
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t slash = name.find('/', start);
        parts.push_back(name.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    // A file may sit one folder deep only when folders are allowed; a folder itself must be top
    // level. Example: "a/b" passes with allowFolders, while "a/b/c" never does.
    size_t maxDepth = (rules.allowFolders && !m.folder) ? 2 : 1;
    if (parts.size() > maxDepth) {
        *why = "member below a folder level that is not allowed: " + PrintableText(name);
        return false;
    }
    // Each part goes through IsArchiveMemberName, including an empty part left by a leading,
    // doubled or trailing slash.
    for (const std::string& p : parts) {
        if (!ArchiveReader::IsMemberName(p)) {
            *why = "member name not allowed: " + PrintableText(name);
            return false;
        }
    }
    if (m.folder && m.size != 0) {
        *why = "folder with data: " + PrintableText(name);
        return false;
    }
    m.name = name;
    return true;
}

bool SkipData(TarStream& in, unsigned long long size, std::string* why)
{
    // Rounds up to whole blocks: size 1 and size 512 both skip 512 bytes, and size 0 skips
    // nothing.
    unsigned long long padded = (size + kBlock - 1) / kBlock * kBlock;
    char buf[8192];
    while (padded > 0) {
        size_t n = static_cast<size_t>(std::min<unsigned long long>(padded, sizeof(buf)));
        if (!in.Read(buf, n)) {
            *why = in.error();
            return false;
        }
        padded -= n;
    }
    return true;
}

// Loops until all n bytes are written and retries after EINTR; a zero-byte write or any other
// error returns false.
bool WriteAllFd(int fd, const char* p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Copies one member's data into parentFd/name through a temporary name.
bool WriteMember(TarStream& in, int parentFd, const std::string& name, unsigned long long size, std::string* why)
{
    // The leading dot and the .part suffix keep a half-written file apart from the final name.
    // unlinkat clears one left by an earlier failed run.
    const std::string part = "." + name + ".part";
    unlinkat(parentFd, part.c_str(), 0);
    // O_EXCL with O_NOFOLLOW refuses to open through a symbolic link found at the temporary name.
    int fd = openat(parentFd, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        *why = "cannot create " + name + ": " + strerror(errno);
        return false;
    }
    bool ok = true;
    char buf[65536];
    unsigned long long left = size;
    while (ok && left > 0) {
        size_t n = static_cast<size_t>(std::min<unsigned long long>(left, sizeof(buf)));
        if (!in.Read(buf, n)) {
            *why = in.error();
            ok = false;
        } else if (!WriteAllFd(fd, buf, n)) {
            *why = "cannot write " + name + ": " + strerror(errno);
            ok = false;
        }
        // On failure, left drops to 0, which ends the loop.
        left -= ok ? n : left;
    }
    if (ok)
        fchmod(fd, 0644);
    // A failing close also fails the member, since write errors can surface there.
    ok = close(fd) == 0 && ok;
    // renameat replaces any existing file of that name in one step.
    if (ok && renameat(parentFd, part.c_str(), parentFd, name.c_str()) != 0) {
        *why = "cannot rename " + name + ": " + strerror(errno);
        ok = false;
    }
    if (!ok) {
        unlinkat(parentFd, part.c_str(), 0);
        return false;
    }
    // After the data, the stream moves on to the next block boundary. Example: size 700 leaves 324
    // bytes of padding.
    size_t pad = static_cast<size_t>((size + kBlock - 1) / kBlock * kBlock - size);
    if (pad > 0 && !in.Read(nullptr, pad)) {
        *why = in.error();
        return false;
    }
    return true;
}

int OpenFolderAt(int parentFd, const std::string& name, bool create)
{
    // An existing folder is reused. O_DIRECTORY with O_NOFOLLOW makes the open fail if the name is
    // a symbolic link or not a folder.
    if (create && mkdirat(parentFd, name.c_str(), 0755) != 0 && errno != EEXIST)
        return -1;
    return openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

} // namespace

std::string PrintableText(const std::string& text)
{
    std::string out;
    for (unsigned char c : text)
        out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
    return out;
}

bool ArchiveReader::IsMemberName(const std::string& name)
{
    return IsArchiveMemberName(name);
}

bool ArchiveReader::Check(const std::string& archive, const ArchiveRules& rules, std::vector<std::string>* members,
                          std::string* why)
{
    std::string reason;
    // why may be null; a local string then collects the reason, because the end-of-archive test
    // depends on it being empty.
    if (!why)
        why = &reason;
    if (members)
        members->clear();
    TarStream in(archive, rules.maxUnpackedBytes);
    // Folders named by a member of their own, and folders holding files.
    std::set<std::string> files, declared, folders;
    size_t count = 0;
    Member m;
    while (NextMember(in, rules, m, why)) {
        // The count is checked before the data is skipped, so a long member list stops early.
        if (++count > rules.maxMembers) {
            *why = "more than " + std::to_string(rules.maxMembers) + " members";
            return false;
        }
        size_t slash = m.name.find('/');
        if (slash != std::string::npos)
            folders.insert(m.name.substr(0, slash));
        // A folder clashes with a file of the same name or with a second folder member. A file
        // clashes with any folder, declared or implied, or with a repeat of itself. Example: "x"
        // followed by "x/y" is refused by the next test, because "x" is already a file.
        bool clash = m.folder ? (files.count(m.name) > 0 || !declared.insert(m.name).second)
                              : (folders.count(m.name) > 0 || declared.count(m.name) > 0 ||
                                 !files.insert(m.name).second);
        if (clash || (slash != std::string::npos && files.count(m.name.substr(0, slash)) > 0)) {
            *why = "member twice or both file and folder: " + PrintableText(m.name);
            return false;
        }
        if (members)
            members->push_back(m.folder ? m.name + "/" : m.name);
        if (!SkipData(in, m.size, why))
            return false;
        // Each header starts from a fresh Member.
        m = Member();
    }
    // NextMember returns false both at a clean end (why empty) and on a refusal, so the reason
    // decides which it was.
    if (!why->empty())
        return false;
    if (count == 0) {
        *why = "no members";
        return false;
    }
    return true;
}

bool ArchiveReader::Extract(const std::string& archive, const ArchiveRules& rules, const std::string& destDir,
                            std::string* why)
{
    std::string reason;
    if (!why)
        why = &reason;
    // The full Check pass means a refused archive writes nothing; only I/O failures can leave it
    // partly unpacked.
    if (!Check(archive, rules, nullptr, why))
        return false;
    int destFd = open(destDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (destFd < 0) {
        *why = "cannot open " + destDir + ": " + strerror(errno);
        return false;
    }
    // A second stream starts again from the first byte, since Check consumed the first stream.
    TarStream in(archive, rules.maxUnpackedBytes);
    Member m;
    bool ok = true;
    while (ok && NextMember(in, rules, m, why)) {
        size_t slash = m.name.find('/');
        if (m.folder) {
            // A folder member only creates the folder; its files arrive as separate members.
            int fd = OpenFolderAt(destFd, m.name, true);
            ok = fd >= 0;
            if (fd >= 0)
                close(fd);
            else
                *why = "cannot create folder " + m.name + ": " + strerror(errno);
        } else if (slash == std::string::npos) {
            ok = WriteMember(in, destFd, m.name, m.size, why);
        } else {
            // A file's folder is created even without its own folder member. It is opened without
            // following links, so the file lands inside it.
            int fd = OpenFolderAt(destFd, m.name.substr(0, slash), true);
            if (fd < 0) {
                *why = "cannot create folder " + m.name.substr(0, slash) + ": " + strerror(errno);
                ok = false;
            } else {
                ok = WriteMember(in, fd, m.name.substr(slash + 1), m.size, why);
                close(fd);
            }
        }
        m = Member();
    }
    close(destFd);
    // Files already written stay in place after a late failure.
    return ok && why->empty();
}
