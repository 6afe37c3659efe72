#pragma once

#include <iosfwd>
#include <string>
#include <vector>

// Pre-shared keys for the MQTT identities: 64 upper-case hexadecimal digits
// drawn from the kernel's secure random source.
class KeyMaker {
public:
    static constexpr std::size_t KEY_LENGTH = 64;

    // One key. False (and `key` empty) only when the random source fails.
    static bool GeneratePSK(std::string& key);

    // For i = 1..count one element: with a prefix, the prefix upper-cased,
    // i and "^" before the key ("CID7^<key>"). Appended to `list`, or written
    // to `out` one per line when there is no list. False when a key could
    // not be made (the elements made before it stay).
    static bool GenerateRandomHexStrings(int count, std::vector<std::string>* list, const char* prefix,
                                         std::ostream& out);

    // Appends `element` with every '^' replaced by ':' (identity:key).
    static void AddCIDKey(std::vector<std::string>& list, const std::string& element);
};
