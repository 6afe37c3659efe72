/*
 * Runs a password-only sshd on loopback with internal-sftp, for one test user. The first start
 * prepares, once per object, a host key, a password hash and the user's entries, which are
 * appended to copies of /etc/passwd and /etc/shadow and bind-mounted over them. Each start then
 * writes a config for the port and launches sshd through StartListeningChild.
 */
#include "SshServer.h"

#include "ListeningChild.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace qelotest {

namespace {

// Runs a helper with its output logged to a throwaway file and returns that output minus trailing
// newlines; a 30-second time-out or a nonzero status throws with the log.
std::string RunForOutput(const std::vector<std::string>& argv)
{
    TempDir dir;
    ProcessOptions opts;
    opts.logPath = dir.file("out");
    Process p(argv, opts);
    std::optional<int> status = p.wait(30s);
    if (!status || *status != 0)
        throw std::runtime_error("SshServer: " + argv[0] + " failed: " + p.log());
    std::string out = p.log();
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

void BindOver(const std::string& from, const std::string& to)
{
    if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0)
        throw std::runtime_error("SshServer: bind " + from + " over " + to + ": " + std::strerror(errno));
}

}  // namespace

SshServer::SshServer(std::string user, std::string password) : user_(std::move(user)), password_(std::move(password)) {}

SshServer::~SshServer()
{
    proc_.stop();
}

void SshServer::SetUpUser()
{
    if (userReady_)
        return;
    // One host key for the whole run: the client remembers it.
    RunForOutput({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir_.file("host_key")});
    // The fixed salt makes the hash depend on the password alone, so the same password always
    // yields the same shadow entry.
    std::string hash = RunForOutput({"/usr/bin/openssl", "passwd", "-6", "-salt", "qelotestsalt", password_});
    // The user is appended after the existing entries, so every account already present still
    // resolves through the mounted copy.
    std::string passwd = ReadFile("/etc/passwd") + user_ + ":x:4321:4321::" + home_.path() + ":/bin/sh\n";
    std::string shadow = ReadFile("/etc/shadow") + user_ + ":" + hash + ":19000:0:99999:7:::\n";
    dir_.write("passwd", passwd, 0644);
    dir_.write("shadow", shadow, 0640);
    BindOver(dir_.file("passwd"), "/etc/passwd");
    BindOver(dir_.file("shadow"), "/etc/shadow");
    // sshd's privilege separation folder, private to this mount namespace.
    if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
        throw std::runtime_error(std::string("SshServer: tmpfs on /run: ") + std::strerror(errno));
    ::mkdir("/run/sshd", 0755);
    userReady_ = true;
}

void SshServer::start(int port)
{
    // SetUpUser comes first so the host key, the user and /run/sshd exist before sshd starts.
    SetUpUser();
    StartServer("SshServer", proc_.alive(), port, [this](int p, std::string* why) { return startOnce(p, why); });
}

bool SshServer::startOnce(int port, std::string* why)
{
    std::string config = "Port " + std::to_string(port) +
                         "\n"
                         "ListenAddress 127.0.0.1\n"
                         "HostKey " + dir_.file("host_key") +
                         "\n"
                         "PidFile none\n"
                         "UsePAM no\n"
                         "PasswordAuthentication yes\n"
                         "KbdInteractiveAuthentication no\n"
                         "PubkeyAuthentication no\n"
                         "AuthorizedKeysFile none\n"
                         "PermitRootLogin no\n"
                         "StrictModes no\n"
                         "AllowUsers " + user_ +
                         "\n"
                         "Subsystem sftp internal-sftp\n"
                         "LogLevel VERBOSE\n";
    dir_.write("sshd_config", config);
    // -D keeps sshd in the foreground as the watched child; -e sends its log to stderr.
    if (!StartListeningChild(proc_, {"/usr/sbin/sshd", "-D", "-e", "-f", dir_.file("sshd_config")}, port, "sshd",
                             why))
        return false;
    // port_ changes only on success, so after a failed attempt it keeps its previous value, 0
    // before any start.
    port_ = port;
    return true;
}

}  // namespace qelotest
