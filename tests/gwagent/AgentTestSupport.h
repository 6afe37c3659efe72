#pragma once

// Stand-ins for the machine and the MQTT client, a handler whose process end
// is an exception, a home folder with the agent's layout and a tar writer
// that can also write what GNU tar would refuse to.

#include "AgentLink.h"
#include "MQTTHandler.h"
#include "SystemProbe.h"
#include "TempDir.h"

#include <mutex>
#include <string>
#include <vector>

namespace agenttest {

struct FakeProbe : SystemProbe {
    bool routeRuns = true;
    std::string route = "192.0.2.1 via 10.77.0.1 dev eth0 src 10.77.0.2 uid 0 \n    cache \n";
    std::string mac = "AABBCCDDEEFF";
    bool addrRuns = true;
    std::string addr = "2: eth0    inet 10.77.0.2/24 brd 10.77.0.255 scope global eth0\\       valid_lft forever\n";
    bool cmdlineReads = true;
    std::string cmdline = "BOOT_IMAGE=/vmlinuz root=/dev/sda1 ro quiet\n";
    bool unameRuns = true;
    std::string machine = "x86_64";

    bool RouteTo(const std::string&, std::string& out) override { out = route; return routeRuns; }
    bool MacOf(const std::string&, std::string& m) override { m = mac; return !mac.empty(); }
    bool AddressesOf(const std::string&, std::string& out) override { out = addrRuns ? addr : ""; return addrRuns; }
    bool KernelCommandLine(std::string& out) override { out = cmdline; return cmdlineReads; }
    bool MachineName(std::string& out) override { out = machine; return unameRuns; }
};

struct Published {
    std::string topic;
    std::string payload;
};

struct FakeLink : AgentLink {
    std::mutex mutex;
    std::string identity, key, host;
    int port = 0;
    bool failPublish = false;
    bool failSubscribe = false;
    int disconnects = 0;
    std::vector<std::string> subscriptions;
    std::vector<Published> published;
    AgentLinkListener* listener = nullptr;

    bool Setup(const std::string& id, const std::string& k, AgentLinkListener* l, std::string*) override
    {
        identity = id;
        key = k;
        listener = l;
        return true;
    }
    bool Connect(const std::string& h, int p, int, std::string*) override { host = h; port = p; return true; }
    bool StartLoop(std::string*) override { return true; }
    bool Subscribe(const std::string& topic, std::string* error) override
    {
        std::lock_guard<std::mutex> l(mutex);
        subscriptions.push_back(topic);
        if (failSubscribe)
            *error = "The client is not currently connected.";
        return !failSubscribe;
    }
    bool Publish(const std::string& topic, const std::string& payload, std::string* error) override
    {
        if (failPublish) {
            *error = "The client is not currently connected.";
            return false;
        }
        std::lock_guard<std::mutex> l(mutex);
        published.push_back({topic, payload});
        return true;
    }
    void Disconnect() override { ++disconnects; }
    void Stop() override {}
    std::string ConnackText(int rc) const override { return rc == 0 ? "Connection Accepted." : "refused"; }
};

struct AgentExit {
    int status;
};

class TestHandler : public MQTTHandler {
public:
    using MQTTHandler::MQTTHandler;

protected:
    void EndProcess(int status) override { throw AgentExit{status}; }
};

// A home folder with the folders the installer creates.
class AgentHome {
public:
    AgentHome();
    const std::string& home() const { return dir_.path(); }
    std::string path(const std::string& rel) const { return dir_.path() + "/gw-qelo/" + rel; }
    void write(const std::string& rel, const std::string& content, unsigned mode = 0644) const;
    std::string read(const std::string& rel) const;
    bool exists(const std::string& rel) const;

private:
    qelotest::TempDir dir_{"qelotest-agent"};
};

// A tar archive written member by member (ustar headers), gzip-compressed on request.
class TarBuilder {
public:
    TarBuilder& file(const std::string& name, const std::string& data, unsigned mode = 0644);
    TarBuilder& folder(const std::string& name, unsigned mode = 0755);
    // Any type flag with a link name (symbolic and hard links, devices, FIFOs).
    TarBuilder& special(const std::string& name, char type, const std::string& linkName = "");
    // A member whose size field claims `size` bytes of zeros.
    TarBuilder& zeros(const std::string& name, unsigned long long size);
    std::string tar() const;
    std::string gzip() const;

private:
    void header(const std::string& name, char type, unsigned mode, unsigned long long size,
                const std::string& linkName);
    std::string data_;
};

std::string Gzip(const std::string& data);
// gzip of a tar with one member of `size` zero bytes, built without holding it whole.
std::string GzipBomb(const std::string& name, unsigned long long size);
std::string Key(char c);  // 64 hex digits of one character

}  // namespace agenttest
