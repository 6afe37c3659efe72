#pragma once

#include <string>

// %XX coding of the bytes a caller wants kept out of a text (URL path
// parts). A valid %XX already in the text is taken as written, not coded
// again (a path written for a URL stays the path it was).
std::string PercentEncodeKeepingEscapes(const std::string& text, bool (*keep)(unsigned char));
// Appends c as %XX (offline record fields code their bytes one by one).
void AppendPercentByte(std::string& out, unsigned char c);
// Turns every valid %XX back into its byte; anything else stays as it is.
std::string PercentDecode(const std::string& text);
