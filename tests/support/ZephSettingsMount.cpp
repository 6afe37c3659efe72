#include "ZephSettingsMount.h"

#include "Sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void Check(bool ok, const std::string& what)
{
    if (!ok)
        throw std::runtime_error("ZephSettingsMount: " + what + ": " + strerror(errno));
}

// Puts a tmpfs over /var (private to this namespace) and brings every
// original entry but www back into it, so /var/www is our own folder. A bind
// straight over the host's /var/www would not hold: when the host removes
// that folder (scripts/run does at its stop) the kernel detaches the bind,
// and the programs then read the host's settings file, or none.
void MakeVarWww()
{
    // A plain folder, never a TempDir: its removal must never walk into the
    // real /var bound below it. It is detached and removed empty at the end.
    char tmpl[] = "/tmp/qelo-origvar-XXXXXX";
    Check(mkdtemp(tmpl) != nullptr, "mkdtemp");
    const std::string origVar = tmpl;
    Check(mount("/var", origVar.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0, "bind /var");
    Check(mount("tmpfs", "/var", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0, "tmpfs /var");
    DIR* d = opendir(origVar.c_str());
    Check(d != nullptr, "open old /var");
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == ".." || name == "www")
            continue;
        const std::string from = origVar + "/" + name;
        const std::string to = "/var/" + name;
        struct stat st;
        if (lstat(from.c_str(), &st) != 0)
            continue;
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = readlink(from.c_str(), target, sizeof(target) - 1);
            if (n > 0) {
                target[n] = '\0';
                symlink(target, to.c_str());
            }
        } else if (S_ISDIR(st.st_mode)) {
            mkdir(to.c_str(), st.st_mode & 07777);
            mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr);
        } else if (S_ISREG(st.st_mode)) {
            int fd = open(to.c_str(), O_CREAT | O_WRONLY, st.st_mode & 07777);
            if (fd >= 0)
                close(fd);
            mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr);
        }
    }
    closedir(d);
    Check(umount2(origVar.c_str(), MNT_DETACH) == 0, "detach old /var");
    rmdir(origVar.c_str());
    Check(mkdir("/var/www", 0755) == 0, "mkdir /var/www");
}

} // namespace

ZephSettingsMount::ZephSettingsMount()
{
    std::string why;
    if (!qelotest::InSandbox(&why))
        throw std::runtime_error("ZephSettingsMount outside the sandbox: " + why);
    // Once per process: a later instance finds the private /var in place.
    static bool privateVar = false;
    if (!privateVar) {
        MakeVarWww();
        privateVar = true;
    }
    dir_.mkdir("zeph.api");
    Check(mount(dir_.path().c_str(), "/var/www", nullptr, MS_BIND, nullptr) == 0, "bind /var/www");
}

ZephSettingsMount::~ZephSettingsMount()
{
    umount2("/var/www", MNT_DETACH);
}

void ZephSettingsMount::Write(const std::string& content) const
{
    qelotest::WriteFile("/var/www/zeph.api/appsettings.json", content);
}
