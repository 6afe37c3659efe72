#include "SystemProbe.h"

#include "RunProgram.h"
#include "Utils.h"

#include <cstdio>
#include <sys/utsname.h>

namespace {

const char* const kIp = "/usr/sbin/ip";

} // namespace

bool HostProbe::RouteTo(const std::string& destination, std::string& out)
{
    // The status is not asked: "ip" reports an unreachable route on standard
    // error, which leaves no interface in the output anyway.
    out.clear();
    RunProgram({kIp, "route", "get", destination}, &out);
    return true;
}

bool HostProbe::MacOf(const std::string& iface, std::string& mac)
{
    mac.clear();
    return GetMacAddr(mac, iface.c_str());
}

bool HostProbe::AddressesOf(const std::string& iface, std::string& out)
{
    out.clear();
    return RunProgram({kIp, "-4", "-o", "addr", "show", "dev", iface}, &out);
}

bool HostProbe::KernelCommandLine(std::string& out)
{
    out.clear();
    FILE* f = fopen("/proc/cmdline", "r");
    if (f == nullptr)
        return false;
    char buf[2000];
    size_t n = fread(buf, 1, 1998, f);
    fclose(f);
    out.assign(buf, n);
    return true;
}

bool HostProbe::MachineName(std::string& out)
{
    struct utsname u;
    if (uname(&u) != 0)
        return false;
    out = u.machine;
    return true;
}
