#pragma once

#include <string>

// What the agent asks of the machine to find out who it is. The host's
// answers come from HostProbe; tests give fixed texts.
class SystemProbe {
public:
    virtual ~SystemProbe() = default;
    // Output of "ip route get <destination>"; false when it could not be run.
    virtual bool RouteTo(const std::string& destination, std::string& out) = 0;
    // 12 upper-case hexadecimal digits of the interface's MAC address.
    virtual bool MacOf(const std::string& iface, std::string& mac) = 0;
    // Output of "ip -4 -o addr show <iface>".
    virtual bool AddressesOf(const std::string& iface, std::string& out) = 0;
    // Content of /proc/cmdline.
    virtual bool KernelCommandLine(std::string& out) = 0;
    // Output of "uname -m".
    virtual bool MachineName(std::string& out) = 0;
};

class HostProbe : public SystemProbe {
public:
    bool RouteTo(const std::string& destination, std::string& out) override;
    bool MacOf(const std::string& iface, std::string& mac) override;
    bool AddressesOf(const std::string& iface, std::string& out) override;
    bool KernelCommandLine(std::string& out) override;
    bool MachineName(std::string& out) override;
};
