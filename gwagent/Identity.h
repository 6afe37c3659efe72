#pragma once

#include <string>
#include <vector>

// How the agent reads the answers of the machine. Pure text work, so that
// every case can be tested from fixed outputs.

// The interface named after the last "dev" of "ip route get" output, or
// empty. Names that could not be an interface are refused.
std::string RouteInterface(const std::string& ipRouteOutput);
// The first IPv4 address of "ip -4 -o addr show" output (4th field, before
// the '/'), or empty.
std::string FirstIpv4Address(const std::string& ipAddrOutput);
// "k730" when a "boardrev" token is followed by a "k730" token (any case);
// otherwise, when uname ran, "pd" for a machine name holding "arm", else
// "gw"; "unknown" when the command line could not be read, or boardrev names
// another board and uname did not run.
std::string DeviceType(bool cmdlineRead, const std::string& cmdline, bool unameRan,
                       const std::string& machine);

// Identity and key from the PSK file lines, in file order: a line of this
// MAC's master identity makes the type "mgw"; a line that begins with the
// identity found so far takes over (a provisioned identity adds "_<time>").
void TakeIdentityFromPskLines(const std::vector<std::string>& lines, const std::string& mac,
                              std::string& type, std::string& identity, std::string& key);

// "<MAC>_<type>_gwagent_0"
std::string DefaultIdentity(const std::string& mac, const std::string& type);

// The first four '_'-separated parts joined by '_' (empty parts skipped);
// false and id unchanged when there are fewer.
bool FirstFourParts(std::string& id);
