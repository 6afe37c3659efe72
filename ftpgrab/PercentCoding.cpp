/*
 * Percent coding helpers. Encoding writes each chosen byte as '%' and two upper-case hex digits.
 * Decoding turns back only complete, valid %XX triples, so a stray '%' passes through. IsEscapeAt
 * is the shared test for such a triple: it leaves existing escapes untouched when encoding and
 * finds the ones to decode.
 */
#include "PercentCoding.h"

namespace {

// Accepts both letter cases, so %2c and %2C decode alike; -1 marks a non-hex character.
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool IsEscapeAt(const std::string& text, size_t i)
{
    // Requires two characters after the '%', so a '%' or "%4" at the very end stays literal. The
    // length test also keeps text[i + 2] in range.
    return text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0;
}

} // namespace

void AppendPercentByte(std::string& out, unsigned char c)
{
    static const char kHex[] = "0123456789ABCDEF";
    out += '%';
    // High nibble first: 0x2C gives "%2C".
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
}

std::string PercentEncodeKeepingEscapes(const std::string& text, bool (*keep)(unsigned char))
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // An existing escape is copied as it is and i skips its two digits, so "%20" is not coded
        // again into "%2520".
        if (IsEscapeAt(text, i)) {
            out.append(text, i, 3);
            i += 2;
        } else if (keep(c)) {
            out += static_cast<char>(c);
        } else {
            AppendPercentByte(out, c);
        }
    }
    return out;
}

std::string PercentDecode(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (IsEscapeAt(text, i)) {
            // Example: "%41" gives 4 * 16 + 1 = 65, the byte 'A'.
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}
