#pragma once

#include <string>

// %XX coding of the bytes a caller wants kept out of a text (URL path parts,
// offline record fields).
std::string PercentEncode(const std::string& text, bool (*keep)(unsigned char));
// Turns every valid %XX back into its byte; anything else stays as it is.
std::string PercentDecode(const std::string& text);
