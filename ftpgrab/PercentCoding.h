#pragma once

#include <string>

// %XX coding of the bytes a caller wants kept out of a text (URL path parts,
// offline record fields).
std::string PercentEncode(const std::string& text, bool (*keep)(unsigned char));
// The same, but a valid %XX already in the text is taken as written, not
// coded again (a path written for a URL stays the path it was).
std::string PercentEncodeKeepingEscapes(const std::string& text, bool (*keep)(unsigned char));
void AppendPercentByte(std::string& out, unsigned char c);
// Turns every valid %XX back into its byte; anything else stays as it is.
std::string PercentDecode(const std::string& text);
