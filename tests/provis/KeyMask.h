#pragma once

#include <cctype>
#include <string>
#include <vector>

// Replaces every run of exactly 64 upper-case hexadecimal digits (a
// pre-shared key) by "<KEY>" and collects the keys in order, so a text
// holding random keys can be compared with a fixed one.
inline std::string MaskKeys(const std::string& text, std::vector<std::string>* keys = nullptr)
{
    auto hex = [](char c) { return isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F'); };
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        size_t j = i;
        while (j < text.size() && hex(text[j]))
            ++j;
        if (j - i == 64) {
            out += "<KEY>";
            if (keys)
                keys->push_back(text.substr(i, 64));
        } else {
            out.append(text, i, j - i);
        }
        if (j < text.size())
            out += text[j];
        i = j + 1;
    }
    return out;
}
