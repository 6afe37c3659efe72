/*
 * Runs a mosquitto broker with TLS-PSK logins for tests, and wraps mosquitto_sub and
 * mosquitto_pub. The broker's PSK file is written whenever identities are set, and its config is
 * written on each start attempt. startOnce counts the broker as up only when the listening socket
 * on the port belongs to its own process. MqttSubscriber subscribes to the given topics plus a
 * private probe topic. waitReady publishes to the probe until the subscriber prints it back, which
 * shows the subscription is live, and lines hides the probe output.
 */
#include "MosquittoServer.h"

#include <algorithm>
#include <random>
#include <sstream>
#include <stdexcept>

namespace qelotest {

std::string RandomPskKey() {
    static const char hex[] = "0123456789ABCDEF";
    std::random_device rd;
    std::string key;
    // Each of the 64 hex digits comes from the low 4 bits of one random_device value.
    for (int i = 0; i < 64; ++i) key += hex[rd() & 0xF];
    return key;
}

MosquittoServer::MosquittoServer(std::vector<PskIdentity> identities, MosquittoOptions opts)
    : opts_(std::move(opts)) {
    setIdentities(std::move(identities));
    // Only the path is set here; startOnce writes the file on each attempt.
    confFile_ = dir_.file("mosquitto.conf");
}

void MosquittoServer::setIdentities(std::vector<PskIdentity> identities) {
    ids_ = std::move(identities);
    std::string psk;
    // The file holds one "identity:key" line per identity.
    for (const auto& id : ids_) psk += id.identity + ":" + id.key + "\n";
    // 0644 in a 0755 folder: mosquitto drops root for user "mosquitto" before
    // it reads psk_file, so the file must be world-readable (as the
    // supervisor's own files are). This needs $TMPDIR to be reachable by
    // others too, which /tmp and the sandbox's /tmp are.
    pskFile_ = dir_.write("psk.txt", psk, 0644);
}

MosquittoServer::~MosquittoServer() { proc_.stop(); }

bool MosquittoServer::running() { return proc_.alive(); }

void MosquittoServer::start(int port) {
    // Every start attempt goes through startOnce, which explains a failure on that port in why.
    StartServer("MosquittoServer", proc_.alive(), port, [this](int p, std::string* why) { return startOnce(p, why); });
}

bool MosquittoServer::startOnce(int port, std::string* why) {
    std::ostringstream conf;
    // No allow_anonymous line: with use_identity_as_username every PSK client
    // has a user name, and 2.0.11 accepts them without it (tried).
    conf << "listener " << port << (opts_.bindLoopback ? " 127.0.0.1" : "") << "\n"
         << "psk_file " << pskFile_ << "\n"
         << "psk_hint qelo-broker\n"
         << "use_identity_as_username true\n";
    // Extra lines are appended as given, after the base settings.
    for (const auto& l : opts_.extraConfig) conf << l << "\n";
    WriteFile(confFile_, conf.str(), 0644);

    proc_ = Process({"/usr/sbin/mosquitto", "-c", confFile_});
    // port_ is kept so that restart uses the same port again.
    port_ = port;
    unsigned long inode = 0;
    bool up = WaitFor(
        [&] {
            // A dead process ends the wait early, and the checks below tell that case apart from a
            // timeout.
            if (!proc_.alive()) return true;
            inode = ListeningSocketInode(port);
            // The socket must be held by this broker's pid, so another listener on the same port
            // is not taken for it.
            return inode != 0 && ProcessHoldsSocket(proc_.pid(), inode);
        },
        15s, 20ms);
    if (!proc_.alive()) {
        *why = "mosquitto exited on port " + std::to_string(port) + ":\n" + proc_.log();
        return false;
    }
    if (!up) {
        proc_.stop();
        // A listener that exists but belongs to another process is a hard error, not a reason to
        // retry.
        if (inode != 0)
            throw std::runtime_error("MosquittoServer: port " + std::to_string(port) +
                                     " is held by another process; refusing to use it");
        *why = "mosquitto did not listen on port " + std::to_string(port) + ":\n" + proc_.log();
        return false;
    }
    return true;
}

void MosquittoServer::stop() { proc_.stop(10s); }

void MosquittoServer::kill9() { proc_.kill9(); }

void MosquittoServer::restart() {
    // Restart stops the broker and then starts it again through startOnce on port_, with 10 s and
    // 200 ms passed to RestartServer.
    RestartServer("MosquittoServer", port_, [this] { stop(); },
                  [this](int p, std::string* why) { return startOnce(p, why); }, 10s, 200ms);
}

namespace {

std::vector<std::string> PskArgs(int port, const PskIdentity& id) {
    return {"-h", "127.0.0.1", "-p", std::to_string(port), "--psk", id.key, "--psk-identity", id.identity};
}

}  // namespace

MqttSubscriber::MqttSubscriber(int port, const PskIdentity& id, std::vector<std::string> topics, int qos)
    : port_(port), id_(id) {
    std::random_device rd;
    // The random topic keeps each subscriber's probe messages apart from the others'.
    probeTopic_ = "qelotest/probe/" + std::to_string(rd()) + std::to_string(rd());
    std::vector<std::string> argv = {"/usr/bin/mosquitto_sub"};
    for (auto& a : PskArgs(port, id)) argv.push_back(a);
    // With -v each message prints as "<topic> <payload>", which is the form that lines and
    // waitForLine match.
    argv.insert(argv.end(), {"-q", std::to_string(qos), "-v", "-t", probeTopic_});
    for (const auto& t : topics) argv.insert(argv.end(), {"-t", t});
    proc_ = Process(argv);
}

MqttSubscriber::~MqttSubscriber() { stop(); }

void MqttSubscriber::stop() { proc_.stop(); }

void MqttSubscriber::waitReady(std::chrono::milliseconds timeout) {
    std::string probeLine = probeTopic_ + " ready";
    bool ok = WaitFor(
        [&] {
            if (!proc_.alive()) return true;
            // A message sent before the subscription is active is not received, so each round
            // publishes again and waits up to 300 ms for the echo.
            MqttPublish(port_, id_, probeTopic_, "ready");
            return WaitFor(
                [&] { return proc_.log().find(probeLine) != std::string::npos; }, 300ms, 10ms);
        },
        timeout, 10ms);
    if (!proc_.alive())
        throw std::runtime_error("MqttSubscriber: mosquitto_sub exited: " + proc_.log());
    if (!ok) throw std::runtime_error("MqttSubscriber: subscription not active: " + proc_.log());
}

std::vector<std::string> MqttSubscriber::lines() const {
    std::vector<std::string> out;
    std::istringstream in(proc_.log());
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(probeTopic_ + " ", 0) != 0) out.push_back(line);
    return out;
}

bool MqttSubscriber::waitForLine(const std::string& line, std::chrono::milliseconds timeout) const {
    return WaitFor(
        [&] {
            auto l = lines();
            return std::find(l.begin(), l.end(), line) != l.end();
        },
        timeout);
}

bool MqttSubscriber::waitForCount(size_t n, std::chrono::milliseconds timeout) const {
    return WaitFor([&] { return lines().size() >= n; }, timeout);
}

int MqttPublish(int port, const PskIdentity& id, const std::string& topic, const std::string& payload, int qos,
                bool retain) {
    std::vector<std::string> argv = {"/usr/bin/mosquitto_pub"};
    for (auto& a : PskArgs(port, id)) argv.push_back(a);
    argv.insert(argv.end(), {"-q", std::to_string(qos), "-t", topic, "-m", payload});
    if (retain) argv.push_back("-r");
    Process p(argv);
    auto st = p.wait(15s);
    if (!st) {
        // A publisher that times out is killed and returns -1, so no process is left behind.
        p.kill9();
        return -1;
    }
    return *st;
}

}  // namespace qelotest
