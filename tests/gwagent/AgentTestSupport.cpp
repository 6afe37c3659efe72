/*
 * Test helpers for the agent: a home folder with the installer's layout, a ustar writer that fills
 * each header by hand, and two gzip encoders. TarBuilder appends headers and padded data to one
 * buffer, and tar() adds two zero end blocks. GzipBomb streams a one-member tar whose size field
 * names the requested size.
 */
#include "AgentTestSupport.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace agenttest {

AgentHome::AgentHome()
{
    for (const char* d : {"bins", "bundles/cfg", "bundles/data", "tmp", "cfg/mqtt", "cfg/protcfg/editable",
                          "cfg/protcfg/templates", "cfg/protcfg/final"})
        dir_.mkdir(std::string("gw-qelo/") + d);
}

void AgentHome::write(const std::string& rel, const std::string& content, unsigned mode) const
{
    dir_.write("gw-qelo/" + rel, content, mode);
}

std::string AgentHome::read(const std::string& rel) const { return dir_.read("gw-qelo/" + rel); }

bool AgentHome::exists(const std::string& rel) const
{
    struct stat st;
    // lstat, not stat, so a symbolic link counts as existing even when its target is missing.
    return lstat(path(rel).c_str(), &st) == 0;
}

void TarBuilder::header(const std::string& name, char type, unsigned mode, unsigned long long size,
                        const std::string& linkName)
{
    // ustar layout: name at 0, mode 100, uid 108, gid 116, size 124, mtime 136, checksum 148, type
    // 156, link name 157, magic 257, version 263.
    char h[512];
    memset(h, 0, sizeof(h));
    // Longer names would overrun their fields; exactly 100 bytes fill the field with no NUL.
    if (name.size() > 100 || linkName.size() > 100)
        throw std::runtime_error("TarBuilder: name too long");
    memcpy(h, name.data(), name.size());
    snprintf(h + 100, 8, "%07o", mode);
    snprintf(h + 108, 8, "%07o", 0u);
    snprintf(h + 116, 8, "%07o", 0u);
    snprintf(h + 124, 12, "%011llo", size);
    snprintf(h + 136, 12, "%011o", 1600000000u);
    h[156] = type;
    memcpy(h + 157, linkName.data(), linkName.size());
    memcpy(h + 257, "ustar", 6);
    memcpy(h + 263, "00", 2);
    // The checksum is summed over the header with its own field as eight spaces, then written as
    // six octal digits, a NUL and a space.
    memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h)
        sum += c;
    snprintf(h + 148, 8, "%06o", sum);
    h[155] = ' ';
    data_.append(h, sizeof(h));
}

TarBuilder& TarBuilder::file(const std::string& name, const std::string& data, unsigned mode)
{
    header(name, '0', mode, data.size(), "");
    data_ += data;
    // Pads data to a whole block: 700 bytes get 324 zeros to reach 1024; 512 bytes get none thanks
    // to the outer modulo.
    data_.append((512 - data.size() % 512) % 512, '\0');
    return *this;
}

TarBuilder& TarBuilder::folder(const std::string& name, unsigned mode)
{
    header(name, '5', mode, 0, "");
    return *this;
}

TarBuilder& TarBuilder::special(const std::string& name, char type, const std::string& linkName)
{
    header(name, type, 0644, 0, linkName);
    return *this;
}

TarBuilder& TarBuilder::zeros(const std::string& name, unsigned long long size)
{
    header(name, '0', 0644, size, "");
    // Writes the claimed size rounded up to blocks in zeros, e.g. 1000 becomes 1024.
    data_.append(static_cast<size_t>((size + 511) / 512 * 512), '\0');
    return *this;
}

std::string TarBuilder::tar() const { return data_ + std::string(1024, '\0'); }

std::string TarBuilder::gzip() const { return Gzip(tar()); }

std::string Gzip(const std::string& data)
{
    z_stream z;
    memset(&z, 0, sizeof(z));
    // 16 + MAX_WBITS makes zlib write a gzip wrapper rather than a zlib one.
    if (deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // The buffer is sized from deflateBound plus a margin so one Z_FINISH call can finish the
    // stream; anything short of Z_STREAM_END throws after deflateEnd.
    std::string out(deflateBound(&z, data.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END)
        throw std::runtime_error("deflate");
    return out;
}

std::string GzipBomb(const std::string& name, unsigned long long size)
{
    TarBuilder head;
    head.special(name, '0');
    std::string header = head.tar().substr(0, 512);
    char sizeField[12];
    snprintf(sizeField, sizeof(sizeField), "%011llo", size);
    // Size and checksum again for the claimed size.
    memcpy(&header[124], sizeField, 12);
    memset(&header[148], ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : header)
        sum += c;
    char chk[8];
    snprintf(chk, sizeof(chk), "%06o", sum);
    memcpy(&header[148], chk, 7);

    z_stream z;
    memset(&z, 0, sizeof(z));
    deflateInit2(&z, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out;
    std::string zeros(1 << 20, '\0');
    char buf[1 << 16];
    auto feed = [&](const std::string& in, int flush) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z.avail_in = static_cast<uInt>(in.size());
        // Deflate runs again while it fills the whole 64 KiB buffer, since a full buffer may leave
        // output pending.
        do {
            z.next_out = reinterpret_cast<Bytef*>(buf);
            z.avail_out = sizeof(buf);
            deflate(&z, flush);
            out.append(buf, sizeof(buf) - z.avail_out);
        } while (z.avail_out == 0);
    };
    feed(header, Z_NO_FLUSH);
    // Zeros go in whole 1 MiB chunks and one shorter final chunk, so memory stays bounded whatever
    // size is asked for.
    unsigned long long padded = (size + 511) / 512 * 512;
    for (unsigned long long done = 0; done < padded; done += zeros.size())
        feed(padded - done >= zeros.size() ? zeros : zeros.substr(0, padded - done), Z_NO_FLUSH);
    feed(std::string(1024, '\0'), Z_FINISH);
    deflateEnd(&z);
    return out;
}

std::string Key(char c) { return std::string(64, c); }

}  // namespace agenttest
