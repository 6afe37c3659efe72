/*
 * Pushes software or configuration to a remote device through its outgoing agent folder, in a
 * console dialogue. Dialogue::Run checks the broker and lists the configuration folders named with
 * a MAC. It then finds the matching outgoing folder in bundles/data and maps its name to a
 * DeviceKind. It removes the old marker and empties the folder, fills it with config files or with
 * files from an unpacked archive, and creates the marker last. Every failure after emptying goes
 * through Abandon, which empties the folder again. Archives are checked through their tar listings
 * before they are unpacked.
 */
#include "DevicePush.h"

#include "CommandStoreHandOver.h"
#include "ConsoleInput.h"
#include "FileOps.h"
#include "PlainEntries.h"
#include "RunProgram.h"
#include "Utils.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>

namespace {

// Suffix of an outgoing agent folder's name in bundles/data; it is 12 characters long.
constexpr const char* kOutgoingEnd = "_gwagent_0_d";
// Length of the MAC at the end of a configuration folder's name and at the start of an outgoing
// folder's name.
constexpr size_t kMacLength = 12;
// Cap in bytes (4 MiB) on each tar listing read by CheckSoftwareArchive.
constexpr size_t kListingLimit = 4 << 20;
// A push that could not be prepared whole; refusals and "0" answers end with 0.
constexpr int kPushFailed = 1;

bool EndsWith(const std::string& s, const std::string& end)
{
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// Plain files directly in dir, in listing order (or sorted).
std::vector<std::string> PlainFiles(const std::string& dir)
{
    std::vector<std::string> names, files;
    fileops::ListFolder(dir, names);
    for (const auto& n : names)
        if (IsPlainFile(dir + n))
            files.push_back(n);
    return files;
}

// Maps a device type, recognised from its outgoing folder's name, to its software folder and to
// the archive subfolders that are pushed.
struct DeviceKind {
    const char* marker;  // text in the outgoing folder's path
    const char* type;
    const char* swFolder;
    const char* programs;   // below the unpacked archive
    const char* templates;
};

// Searched in order, and the first marker found wins. The mgw entry has no subfolders, so
// SoftwareUpdate stops for it after unpacking.
const DeviceKind kKinds[] = {
    {"_mgw_gwagent_0_d", "mgw", "gw/", nullptr, nullptr},
    {"_gw_gwagent_0_d", "gw", "gw/", "builds/build-target/bins/", "builds/build-target/cfg/protcfg/templates/"},
    {"_k730_gwagent_0_d", "k730", "k730/", "builds/arm-build-target/bins/",
     "builds/arm-build-target/cfg/protcfg/templates/"},
    {"_pd_gwagent_0_d", "pd", "pd/", "gw-qelo/bins/", "gw-qelo/cfg/protcfg/templates/"},
};

// Holds one console session. Steps return 0 when the user ends them or a device or file is
// missing, and kPushFailed when a step of the push itself fails.
class Dialogue {
public:
    explicit Dialogue(ProvisContext& ctx) : ctx_(ctx), out_(ctx.Out()) {}

    int Run(const std::function<bool()>& brokerRuns);

private:
    // Numbered list, then the answer; 0 (refused) when out of range.
    size_t Pick(const std::vector<std::string>& items)
    {
        for (size_t i = 0; i < items.size(); ++i)
            out_ << "    " << i + 1 << ". " << items[i] << "\n";
        out_.flush();
        // ReadNumber gives 0 at end of input or for a non-number. That is refused like any
        // out-of-range answer, so a run without a terminal ends here.
        long n = ctx_.pConsole->ReadNumber();
        if (n < 1 || static_cast<size_t>(n) > items.size()) {
            out_ << "Bad selection!\n";
            return 0;
        }
        return static_cast<size_t>(n);
    }
    bool Confirmed()
    {
        out_.flush();
        // Only an answer of exactly 1 confirms.
        return ctx_.pConsole->ReadNumber() == 1;
    }
    bool Copy(const std::string& from, const std::string& to, std::string* failure)
    {
        std::string content, why;
        // The content is read whole and written with mode 0644; the failure text says whether the
        // read or the write failed.
        if (!::ReadWholeFile(from, content, &why))
            why = "cannot read it: " + why;
        else if (fileops::WriteFileAtomically(to, content, 0644, &why))
            return true;
        *failure = "Unable to copy [" + from + "] to [" + to + "]: " + why;
        return false;
    }
    bool Arm(const std::string& marker, std::string* failure)
    {
        out_ << "[touch " << marker << "]\n";
        // An empty file is enough: its existence is what arms the push.
        if (fileops::CreateEmptyFile(marker))
            return true;
        *failure = "Unable to create [" + marker + "]: " + strerror(errno);
        return false;
    }
    // After a failed step: what was copied goes and nothing is armed, so the
    // agent never sends part of a push.
    int Abandon(const std::string& failure, const std::string& outgoing, const std::string& scratch = "");
    enum class Outcome { Armed, Ended, Failed };
    Outcome SoftwareUpdate(const DeviceKind& kind, const std::string& swFolder, const std::string& outgoing,
                           const std::string& marker);

    ProvisContext& ctx_;
    std::ostream& out_;
};

int Dialogue::Run(const std::function<bool()>& brokerRuns)
{
    // The broker is checked first, so nothing is listed or changed while it is down.
    if (!brokerRuns()) {
        out_ << "mosquitto broker is not running! Quitting...\n";
        return 0;
    }
    const std::string cfgRoot = ctx_.GwPath("bundles/cfg/");
    std::vector<std::string> names, devices;
    if (!fileops::ListFolder(cfgRoot, names)) {
        out_ << "Unable to open [" << cfgRoot << "] folder\n";
        return 0;
    }
    // Only folders whose last 12 characters pass ValidateMAC count, such as "site_001122334455".
    for (const auto& n : names)
        if (n.size() >= kMacLength && ValidateMAC(n.substr(n.size() - kMacLength)) && IsPlainFolder(cfgRoot + n))
            devices.push_back(n);
    if (devices.empty()) {
        out_ << "There are no remote devices currently configured!\n";
        return 0;
    }
    // Sorted, so the numbering does not depend on listing order.
    std::sort(devices.begin(), devices.end());
    out_ << "\nPick a remote device:\n";
    size_t pick = Pick(devices);
    if (pick == 0)
        return 0;
    const std::string device = devices[pick - 1];
    // The MAC ties the config folder to the outgoing folder. "001122334455_gw_gwagent_0_d" in
    // bundles/data matches it and marks a gw device.
    const std::string mac = device.substr(device.size() - kMacLength);
    const std::string cfgFolder = cfgRoot + device + "/";

    const std::string dataRoot = ctx_.GwPath("bundles/data/");
    std::string outName;
    if (fileops::ListFolder(dataRoot, names)) {
        for (const auto& n : names) {
            // The name must be longer than the MAC plus the suffix (24 characters), so a type sits
            // between them; the first match in listing order is taken.
            if (n.size() > kMacLength + strlen(kOutgoingEnd) && n.compare(0, kMacLength, mac) == 0 &&
                EndsWith(n, kOutgoingEnd) && IsSafeName(n) && IsPlainFolder(dataRoot + n)) {
                outName = n;
                break;
            }
        }
    }
    const DeviceKind* kind = nullptr;
    // The marker is looked for in the full path with a trailing slash, and kind stays at the first
    // entry found.
    for (const auto& k : kKinds)
        if (!kind && (dataRoot + outName + "/").find(k.marker) != std::string::npos)
            kind = &k;
    // A missing outgoing folder leaves outName empty and also ends here.
    if (outName.empty() || kind == nullptr) {
        out_ << "Unknown device type!\n";
        return 0;
    }
    const std::string outgoing = dataRoot + outName + "/";
    const std::string swFolder = ctx_.GwPath("bundles/sw/") + kind->swFolder;

    out_ << "\nWhat do you want to do?\n";
    const std::vector<std::string> actions = {"update s/w", "update config"};
    size_t action = Pick(actions);
    if (action == 0)
        return 0;
    out_ << "\nConfirm (1=confirm, 0=exit) to [" << actions[action - 1] << "] via the folder [" << outgoing << "]\n"
         << (action == 1 ? "from the s/w found at [" + swFolder : "from the config found at [" + cfgFolder)
         << "]...\n[1/0]:";
    if (!Confirmed())
        return 0;

    // The marker first: while it exists the agent may pack the folder, and
    // it must never send a half-emptied one. Then the folder is emptied
    // whole (links are removed, never followed): the agent packs only a
    // folder of regular files.
    const std::string marker = ctx_.GwPath("tmp/") + outName + "_push";
    // An old marker that cannot be removed stops the push before the folder is touched; a missing
    // one (ENOENT) is accepted.
    if (unlink(marker.c_str()) != 0 && errno != ENOENT) {
        out_ << "Unable to remove the old marker [" << marker << "]: " << strerror(errno)
             << "\nNothing was changed. Push FAILED! Quitting...\n";
        return kPushFailed;
    }
    out_ << "[rm -rf " << outgoing << "*]\n";
    // From here on, failures go through Abandon, which empties the folder again.
    if (!fileops::EmptyFolder(outgoing))
        return Abandon("Unable to empty [" + outgoing + "]", outgoing);

    if (action == 1) {
        Outcome o = SoftwareUpdate(*kind, swFolder, outgoing, marker);
        // Ended (no archive, no pick, unknown type, declined) returns 0 with the outgoing folder
        // emptied and unarmed; Abandon has already reported a Failed one.
        if (o != Outcome::Armed)
            return o == Outcome::Failed ? kPushFailed : 0;
    } else {
        std::vector<std::string> files = PlainFiles(cfgFolder);
        // The folder has already been emptied, so it stays empty.
        if (files.empty()) {
            out_ << "No config files are found under " << cfgFolder << " folder\n";
            return 0;
        }
        out_ << "\nFollowing config files will be sent to the selected device:\n";
        for (size_t i = 0; i < files.size(); ++i)
            out_ << "    " << i + 1 << ". " << files[i] << "\n";
        out_ << "\nConfirm (1=confirm, 0=exit) [1/0]:";
        if (!Confirmed())
            return 0;
        std::string failure;
        // The first file that cannot be copied stops the push; the marker is made only after every
        // copy has succeeded.
        for (const auto& f : files) {
            out_ << "[cp " << cfgFolder << f << " " << outgoing << "]\n";
            if (!Copy(cfgFolder + f, outgoing + f, &failure))
                return Abandon(failure, outgoing);
        }
        if (!Arm(marker, &failure))
            return Abandon(failure, outgoing);
    }
    out_ << "Good bye :)\n";
    return 0;
}

int Dialogue::Abandon(const std::string& failure, const std::string& outgoing, const std::string& scratch)
{
    out_ << failure << "\n";
    // The marker was removed before the folder was emptied and is created
    // only after the last copy: none exists here.
    if (fileops::EmptyFolder(outgoing))
        out_ << "Removed what was copied into [" << outgoing << "]; nothing is armed\n";
    else
        out_ << "Unable to empty [" << outgoing << "]: nothing is armed, but it holds part of the push\n";
    // The scratch folder is emptied too, and its result is not reported.
    if (!scratch.empty())
        fileops::EmptyFolder(scratch);
    out_ << "Push FAILED! Quitting...\n";
    return kPushFailed;
}

Dialogue::Outcome Dialogue::SoftwareUpdate(const DeviceKind& kind, const std::string& swFolder,
                                           const std::string& outgoing, const std::string& marker)
{
    std::vector<std::string> archives;
    // Only plain files longer than the extension itself, such as "fw.tar.gz", are offered.
    for (const auto& f : PlainFiles(swFolder))
        if (f.size() > 7 && EndsWith(f, ".tar.gz"))
            archives.push_back(f);
    if (archives.empty()) {
        out_ << "No s/w with .tar.gz extension found under " << swFolder << " folder\n";
        return Outcome::Ended;
    }
    out_ << "\nPick the s/w to use:\n";
    size_t pick = Pick(archives);
    if (pick == 0)
        return Outcome::Ended;
    const std::string archive = archives[pick - 1];
    const std::string scratch = ctx_.GwPath("bundles/swtmp/");
    auto fail = [&](const std::string& failure) {
        Abandon(failure, outgoing, scratch);
        return Outcome::Failed;
    };
    // The scratch folder is emptied first, so files left by an earlier unpack are not sent with
    // this one.
    if (!fileops::MakeDirs(scratch) || !fileops::EmptyFolder(scratch))
        return fail("Unable to prepare [" + scratch + "]: " + strerror(errno));
    out_ << "[cp " << swFolder << archive << " " << scratch << "]\n";
    std::string failure;
    // The archive is checked and unpacked from this copy, so both read the same bytes.
    if (!Copy(swFolder + archive, scratch + archive, &failure))
        return fail(failure);
    std::string why;
    if (!DevicePush::CheckSoftwareArchive(scratch + archive, &why))
        return fail("Refusing to unpack [" + scratch + archive + "]: " + why);
    out_ << "[tar -xzf " << scratch << archive << " -C " << scratch << "]\n";
    // tar runs without a shell. The two flags keep unpacked files owned by the running user and
    // under its umask rather than the archive's.
    if (!RunProgram({"/usr/bin/tar", "-xzf", scratch + archive, "-C", scratch, "--no-same-owner",
                     "--no-same-permissions"}))
        return fail("Unable to unpack [" + scratch + archive + "]: tar failed (its own message is above)");
    // Reached for the mgw kind after unpacking; the outgoing folder stays empty and nothing is
    // armed.
    if (kind.programs == nullptr) {
        out_ << "Do not know how to update to [" << kind.type << "] device type!\n";
        return Outcome::Ended;
    }
    size_t copied = 0;
    // Program files, then templates, go flat into the outgoing folder.
    for (const char* sub : {kind.programs, kind.templates}) {
        const std::string from = scratch + sub;
        // The trailing slash is cut for the check, since a path ending in '/' resolves through a
        // link.
        out_ << "[cp " << from << "* " << outgoing << "]\n";
        // Only plain files of the unpacked folder itself (a link would lead out).
        if (!IsPlainFolder(from.substr(0, from.size() - 1)))
            return fail("The archive [" + archive + "] holds no folder [" + sub + "]");
        for (const auto& f : PlainFiles(from)) {
            // Names that IsSafeName rejects are skipped silently and not counted.
            if (!IsSafeName(f))
                continue;
            if (!Copy(from + f, outgoing + f, &failure))
                return fail(failure);
            ++copied;
        }
    }
    // A push with no files would arm an empty folder, so it fails instead.
    if (copied == 0)
        return fail("The archive [" + archive + "] holds no files to send");
    out_ << "\nConfirm (1=confirm, 0=exit) to touch[" << marker << "]...\n[1/0]:";
    // Declining leaves the copied files in the outgoing folder, unarmed.
    if (!Confirmed())
        return Outcome::Ended;
    if (!Arm(marker, &failure))
        return fail(failure);
    return Outcome::Armed;
}

}  // namespace

bool DevicePush::BrokerRuns()
{
    std::string output;
    // pgrep -x matches the process name exactly. Its output starts with a pid, so a value above 0
    // means at least one broker is running.
    return RunProgram({"/usr/bin/pgrep", "-x", "mosquitto"}, &output) && atoi(output.c_str()) > 0;
}

bool DevicePush::CheckSoftwareArchive(const std::string& path, std::string* why)
{
    std::string names, long_;
    // Two listings are read: names only, and the verbose form, whose first character on each line
    // gives the member's type.
    if (!RunProgram({"/usr/bin/tar", "-tzf", path}, &names, kListingLimit) ||
        !RunProgram({"/usr/bin/tar", "-tvzf", path}, &long_, kListingLimit)) {
        *why = "not a readable gzip tar archive";
        return false;
    }
    // A listing that reaches the cap is refused rather than checked.
    if (names.size() >= kListingLimit) {
        *why = "too many members";
        return false;
    }
    size_t a = 0, b = 0;
    while (a < names.size()) {
        // The n-th line of each listing describes the same member; a missing newline in either one
        // ends the check as unexpected.
        size_t ea = names.find('\n', a), eb = long_.find('\n', b);
        if (ea == std::string::npos || eb == std::string::npos) {
            *why = "unexpected listing";
            return false;
        }
        const std::string name = names.substr(a, ea - a);
        // '-' is a plain file and 'd' a folder; links and every other type are refused.
        const char type = b < long_.size() ? long_[b] : '?';
        a = ea + 1;
        b = eb + 1;
        if (type != '-' && type != 'd') {
            *why = "member is not a plain file or folder: " + name;
            return false;
        }
        // Absolute names and any ".." step are refused: "a/../../etc" holds "/../", and "x/.."
        // ends with "/..". "a..b" passes, since its ".." is not a step.
        if (name.empty() || name[0] == '/' || name == ".." || name.compare(0, 3, "../") == 0 ||
            name.find("/../") != std::string::npos || EndsWith(name, "/..")) {
            *why = "member leaves the folder: " + name;
            return false;
        }
    }
    return true;
}

// Uses the pgrep check; the other form takes the broker check as a function.
int DevicePush::UpdateDevices(ProvisContext& ctx)
{
    return UpdateDevices(ctx, BrokerRuns);
}

int DevicePush::UpdateDevices(ProvisContext& ctx, const std::function<bool()>& brokerRuns)
{
    return Dialogue(ctx).Run(brokerRuns);
}
