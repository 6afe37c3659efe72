/*
 * Makes pre-shared keys from the kernel's random source. RandomBytes fills a byte buffer with
 * getrandom. GeneratePSK turns KEY_LENGTH / 2 of those bytes into KEY_LENGTH upper-case hex
 * digits. GenerateRandomHexStrings calls GeneratePSK once per element and adds an optional counted
 * prefix, and AddCIDKey turns such an element into identity:key form.
 */
#include "KeyMaker.h"

#include <cctype>
#include <cerrno>
#include <ostream>
#include <sys/random.h>

namespace {

// Fills `buf` from the kernel's random source, waiting out interruptions.
bool RandomBytes(unsigned char* buf, std::size_t len)
{
    std::size_t got = 0;
    while (got < len) {
        // getrandom may return fewer bytes than asked, so the loop keeps asking for the rest at
        // buf + got until all len bytes are in.
        ssize_t n = getrandom(buf + got, len - got, 0);
        if (n < 0) {
            // A signal that cut the call short is not a failure: ask again for the same remainder.
            if (errno == EINTR)
                continue;
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool KeyMaker::GeneratePSK(std::string& key)
{
    static const char kHex[] = "0123456789ABCDEF";
    // Each byte gives two hex digits, so 32 bytes make the 64-digit key.
    unsigned char bytes[KEY_LENGTH / 2];
    // Cleared before the random read, so a failure leaves `key` empty as the header promises.
    key.clear();
    if (!RandomBytes(bytes, sizeof(bytes)))
        return false;
    key.reserve(KEY_LENGTH);
    for (unsigned char b : bytes) {
        // High nibble first: byte 0xA7 adds "A" and then "7".
        key += kHex[b >> 4];
        key += kHex[b & 0x0F];
    }
    return true;
}

bool KeyMaker::GenerateRandomHexStrings(int count, std::vector<std::string>* list, const char* prefix,
                                        std::ostream& out)
{
    for (int i = 1; i <= count; ++i) {
        std::string key;
        if (!GeneratePSK(key))
            return false;
        std::string element;
        if (prefix != nullptr) {
            for (const char* p = prefix; *p; ++p)
                element += static_cast<char>(toupper(static_cast<unsigned char>(*p)));
            // Counting starts at 1: prefix "cid" with i = 7 gives "CID7^" before the key.
            element += std::to_string(i) + "^";
        }
        element += key;
        if (list != nullptr)
            list->push_back(element);
        else
            out << element << "\n";
    }
    return true;
}

void KeyMaker::AddCIDKey(std::vector<std::string>& list, const std::string& element)
{
    std::string line = element;
    for (char& c : line)
        if (c == '^')
            c = ':';
    list.push_back(line);
}
