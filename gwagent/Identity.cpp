/*
 * Turns the text that the machine's commands and files give back into the parts of the agent's
 * identity: the route interface, its IPv4 address, the device type, and the PSK identity and key.
 * Each function takes plain strings and returns its result from them alone.
 */
#include "Identity.h"

#include "PskFile.h"
#include "Utils.h"

std::string RouteInterface(const std::string& ipRouteOutput)
{
    std::vector<std::string> tokens;
    Tokenize2(ipRouteOutput, tokens, " \t\r\n");
    std::string iface;
    for (size_t i = 0; i + 1 < tokens.size(); ++i)
        if (tokens[i] == "dev")
            iface = tokens[i + 1];
    // An interface name goes into a /sys path: nothing but a plain name.
    if (!IsSafeName(iface) || iface.size() > 15)
        return "";
    return iface;
}

std::string FirstIpv4Address(const std::string& ipAddrOutput)
{
    std::string firstLine = ipAddrOutput.substr(0, ipAddrOutput.find('\n'));
    std::vector<std::string> fields;
    Tokenize2(firstLine, fields, " \t\r");
    if (fields.size() < 4)
        return "";
    std::string ip = fields[3].substr(0, fields[3].find('/'));
    qetrim(ip);
    return ValidateIPAddress(ip, false) ? ip : "";
}

std::string DeviceType(bool cmdlineRead, const std::string& cmdline, bool unameRan,
                       const std::string& machine)
{
    if (!cmdlineRead)
        return "unknown";
    std::vector<std::string> tokens;
    Tokenize2(cmdline, tokens, " ,=");
    // Only the first "boardrev" token decides; when its next token is not k730, the loop breaks
    // and the uname test follows.
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (!CompareIgnoringCase(tokens[i], "boardrev"))
            continue;
        if (i + 1 < tokens.size() && CompareIgnoringCase(tokens[i + 1], "k730"))
            return "k730";
        break;
    }
    if (!unameRan)
        return "unknown";
    return machine.find("arm") != std::string::npos ? "pd" : "gw";
}

void TakeIdentityFromPskLines(const std::vector<std::string>& lines, const std::string& mac,
                              std::string& type, std::string& identity, std::string& key)
{
    // A line whose identity starts with "<mac>_mgw_gwagent_0" sets the type to mgw. Any other line
    // whose identity starts with the identity found so far replaces it, so a later line can extend
    // an earlier one.
    const std::string master = mac + "_mgw_gwagent_0";
    for (const std::string& line : lines) {
        PskEntry e;
        // An identity becomes our TLS identity and topic base: never a
        // wildcard or text the broker would refuse.
        if (!SplitPskLine(line, e) || !IsValidPskIdentity(e.identity) || !IsValidPskKey(e.key))
            continue;
        if (e.identity.rfind(master, 0) == 0) {
            type = "mgw";
            identity = e.identity;
            key = e.key;
        } else if (e.identity.rfind(identity, 0) == 0) {
            identity = e.identity;
            key = e.key;
        }
    }
}

std::string DefaultIdentity(const std::string& mac, const std::string& type)
{
    return mac + "_" + type + "_gwagent_0";
}

// "AABBCCDDEEFF_gw_gwagent_0_17" becomes "AABBCCDDEEFF_gw_gwagent_0"; "a_b_c" has three parts, so
// it returns false and stays as it is.
bool FirstFourParts(std::string& id)
{
    std::vector<std::string> parts;
    Tokenize(id, parts, '_', true, false, false);
    if (parts.size() < 4)
        return false;
    id = parts[0] + "_" + parts[1] + "_" + parts[2] + "_" + parts[3];
    return true;
}
