#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "Process.h"
#include "TempDir.h"

namespace qelotest {

struct PskIdentity {
    std::string identity;
    std::string key;  // 64 upper-case hex characters
};

// A random key in the form the system's PSK files use: 64 upper-case hex characters.
std::string RandomPskKey();

struct MosquittoOptions {
    bool bindLoopback = true;  // "listener <port> 127.0.0.1"; false: "listener <port>"
    std::vector<std::string> extraConfig;  // extra mosquitto.conf lines
};

// /usr/sbin/mosquitto with one TLS-PSK listener, configured the way the
// system's supervisor writes it.
class MosquittoServer {
public:
    explicit MosquittoServer(std::vector<PskIdentity> identities, MosquittoOptions opts = {});
    ~MosquittoServer();
    MosquittoServer(const MosquittoServer&) = delete;
    MosquittoServer& operator=(const MosquittoServer&) = delete;

    // port 0: a free port. Throws if it does not come up or the listening
    // socket does not belong to the child started here.
    void start(int port = 0);
    void stop();
    void kill9();
    void restart();  // same port
    // Rewrites the psk_file; a running broker reads it at its next start.
    // Dropping a client's identity and restarting makes the broker refuse
    // that client's reconnections until the identity is back.
    void setIdentities(std::vector<PskIdentity> identities);
    bool running();

    int port() const { return port_; }
    pid_t pid() const { return proc_.pid(); }
    const std::string& pskFile() const { return pskFile_; }
    const std::string& configFile() const { return confFile_; }
    const std::vector<PskIdentity>& identities() const { return ids_; }
    std::string log() const { return proc_.log(); }

private:
    bool startOnce(int port, std::string* why);

    std::vector<PskIdentity> ids_;
    MosquittoOptions opts_;
    TempDir dir_{"qelotest-mqtt"};
    std::string pskFile_;
    std::string confFile_;
    Process proc_;
    int port_ = 0;
};

// mosquitto_sub -v over TLS-PSK as a child process; every received message is
// one "topic payload" line. Payloads containing newlines span several lines.
class MqttSubscriber {
public:
    MqttSubscriber(int port, const PskIdentity& id, std::vector<std::string> topics, int qos = 0);
    ~MqttSubscriber();
    MqttSubscriber(const MqttSubscriber&) = delete;
    MqttSubscriber& operator=(const MqttSubscriber&) = delete;

    // Returns once the subscription is active (a probe message came back).
    // Throws on timeout. Call before publishing what the test must see.
    void waitReady(std::chrono::milliseconds timeout = 10s);
    std::vector<std::string> lines() const;  // received lines, probes left out
    bool waitForLine(const std::string& line, std::chrono::milliseconds timeout = 10s) const;
    bool waitForCount(size_t n, std::chrono::milliseconds timeout = 10s) const;
    void stop();
    Process& process() { return proc_; }

private:
    int port_;
    PskIdentity id_;
    std::string probeTopic_;
    Process proc_;
};

// One message through mosquitto_pub over TLS-PSK. Returns mosquitto_pub's exit status.
int MqttPublish(int port, const PskIdentity& id, const std::string& topic, const std::string& payload,
                int qos = 0, bool retain = false);

}  // namespace qelotest
