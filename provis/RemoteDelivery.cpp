/*
 * Sends mode gen's generated files to the client, server and sqlfeed machines. DeliverAll picks
 * the plan from which machine addresses are valid and equal. SqlfeedLines and AppendLines add
 * sqlfeed lines to the template of the machine that runs the sqlfeed. DealwithFiles and Deliver
 * send one template and its tag files through a CommandStoreHandOver: erase-regen-qelo, the files,
 * then regen-qelo. Every failure is reported to m_out.
 */
#include "RemoteDelivery.h"

#include "CommandStoreHandOver.h"
#include "Utils.h"

#include <fstream>
#include <ostream>

namespace {

// Seconds each SendContent is given to see its file taken.
constexpr int kFileWaitSeconds = 10;
const char* const kEraseRegen = "erase-regen-qelo";
const char* const kRegen = "regen-qelo";

}  // namespace

RemoteDelivery::RemoteDelivery(const GeneratorSettings& settings, ConfigGenerator& files, std::ostream& out)
    : m_settings(settings), m_files(files), m_out(out)
{
}

// One line per sqlfeed. Two feeds, port 5432 and count 100 give "sqlfeed:sqlfeedid1:5432:100" and
// "sqlfeed:sqlfeedid2:5432:100". A count of 0 feeds gives no lines.
std::vector<std::string> RemoteDelivery::SqlfeedLines() const
{
    std::vector<std::string> lines;
    for (int k = 1; k <= m_settings.m_nNumberOfSqlfeeds; ++k)
        lines.push_back("sqlfeed:sqlfeedid" + std::to_string(k) + ":" + std::to_string(m_settings.m_nDBPort) + ":" +
                        std::to_string(m_settings.m_ullSqlfeedOneshotInsertsCount));
    return lines;
}

// Lines go to the end of what the file already holds. The stream is checked after close, so a
// failed open, write or flush is reported.
bool RemoteDelivery::AppendLines(const std::string& path, const std::vector<std::string>& lines)
{
    std::ofstream f(path, std::ios::app);
    for (const std::string& line : lines)
        f << line << "\n";
    f.close();
    if (!f) {
        m_out << "FATAL: Unable to write [" << path << "]\n";
        return false;
    }
    return true;
}

bool RemoteDelivery::Deliver(const std::string& host, const std::string& templatePath,
                             const std::vector<std::string>& tagFiles)
{
    // Every file is read before the first command: a file that cannot be
    // read fails the delivery before the receiver has erased anything.
    std::string templateText;
    // One text per tag file, in the order of `tagFiles`, so tagTexts[i] is sent as tagFiles[i].
    std::vector<std::string> tagTexts(tagFiles.size());
    std::string unreadable, why;
    if (!ReadWholeFile(templatePath, templateText, &why))
        unreadable = templatePath;
    for (std::size_t i = 0; unreadable.empty() && i < tagFiles.size(); ++i)
        if (!ReadWholeFile(tagFiles[i], tagTexts[i], &why))
            unreadable = tagFiles[i];
    if (!unreadable.empty()) {
        m_out << "FATAL: Unable to read [" << unreadable << "]: " << why << "; nothing was sent to [" << host
              << "]\n"
              << "Delivery to [" << host << "] FAILED!\n";
        return false;
    }
    // The store is not flushed: hand-overs that other senders left pending
    // there belong to them.
    CommandStoreHandOver handOver(m_out);
    if (!handOver.Connect(host))
        return false;
    const std::string list = CommandStoreHandOver::REMOTE_COMMAND_LIST;
    // Each step runs only after the one before it succeeded, so regen-qelo is sent only when every
    // file went through.
    bool ok = handOver.DoRemoteQELOCmd(kEraseRegen) &&
              handOver.SendContent(list, m_files.m_strServerConfigTemplateFile, templateText, kFileWaitSeconds);
    for (std::size_t i = 0; ok && i < tagFiles.size(); ++i)
        ok = handOver.SendContent(list, tagFiles[i], tagTexts[i], kFileWaitSeconds);
    if (ok)
        ok = handOver.DoRemoteQELOCmd(kRegen);
    if (!ok) {
        // Left queued, a command could be taken by the next supervisor to
        // read the store (erase-regen-qelo with no files after it).
        m_out << "Withdrawing what [" << host << "] did not take...\n";
        handOver.WithdrawPending();
    }
    m_out << "Delivery to [" << host << "] " << (ok ? "done" : "FAILED!") << "\n";
    return ok;
}

bool RemoteDelivery::DealwithFiles(bool server)
{
    const std::string& mode =
        server ? m_settings.m_strServerFilesMergeOrOverwrite : m_settings.m_strClientFilesMergeOrOverwrite;
    // Any value other than exactly "overwrite" leaves that side's files where they are and counts
    // as success.
    if (mode != "overwrite")
        return true;
    const std::vector<std::string>& files = server ? m_files.m_vecServerFiles : m_files.m_vecClientFiles;
    if (files.empty())
        return true;
    // The first file of each side is its template; the rest are its tag files.
    std::vector<std::string> tagFiles(files.begin() + 1, files.end());
    return Deliver(server ? m_settings.m_strServerMachine : m_settings.m_strClientMachine, files[0], tagFiles);
}

// Client and server on one machine need the address whatever their merge settings.
bool RemoteDelivery::NeedsServerAddress(const GeneratorSettings& s)
{
    const bool c = ValidateIPAddress(s.m_strClientMachine, true);
    const bool srv = ValidateIPAddress(s.m_strServerMachine, true);
    if (c && srv && s.m_strClientMachine == s.m_strServerMachine)
        return true;
    const bool clientOut = c && s.m_strClientFilesMergeOrOverwrite == "overwrite";
    const bool serverOut = srv && s.m_strServerFilesMergeOrOverwrite == "overwrite";
    return clientOut || (serverOut && s.m_bGenerateMQTTFiles);
}

bool RemoteDelivery::DeliverAll()
{
    const GeneratorSettings& s = m_settings;
    const bool c = ValidateIPAddress(s.m_strClientMachine, true);
    const bool srv = ValidateIPAddress(s.m_strServerMachine, true);
    const bool q = ValidateIPAddress(s.m_strSqlfeedMachine, true);
    const std::vector<std::string> sqlfeed = SqlfeedLines();

    // The combined template holds the server template's text followed by the client's. It goes to
    // that one machine with both sides' tag files, server first, and the merge settings are not
    // consulted.
    if (c && srv && s.m_strClientMachine == s.m_strServerMachine) {
        // One machine runs both sides: one template, server lines first.
        std::string combined = m_files.m_strWhereToCreateFiles + "combined.cfg";
        std::string text, part, why;
        const std::string& server = m_files.m_strServerConfigTemplateFile;
        const std::string& client = m_files.m_strClientConfigTemplateFile;
        const std::string* unreadable = !ReadWholeFile(server, text, &why)   ? &server
                                        : !ReadWholeFile(client, part, &why) ? &client
                                                                             : nullptr;
        if (unreadable != nullptr) {
            m_out << "FATAL: Unable to read [" << *unreadable << "]: " << why << "\n";
            return false;
        }
        // The combined file is truncated first, so text from an earlier run is not sent again.
        std::ofstream f(combined, std::ios::trunc);
        f << text << part;
        f.close();
        if (!f) {
            m_out << "FATAL: Unable to write [" << combined << "]\n";
            return false;
        }
        // The sqlfeed lines join the combined template only when the sqlfeed runs on the same
        // machine.
        if (q && s.m_strSqlfeedMachine == s.m_strServerMachine && !AppendLines(combined, sqlfeed))
            return false;
        // The first file of each list is that side's template, replaced here by the combined one.
        std::vector<std::string> tagFiles(m_files.m_vecServerFiles.begin() + 1, m_files.m_vecServerFiles.end());
        tagFiles.insert(tagFiles.end(), m_files.m_vecClientFiles.begin() + 1, m_files.m_vecClientFiles.end());
        return Deliver(s.m_strServerMachine, combined, tagFiles);
    }

    // `X && ok` calls X first, so a failure on the client side still lets the server side be
    // tried.
    bool ok = true;
    bool sqlfeedPlaced = false;
    if (c) {
        if (q && s.m_strSqlfeedMachine == s.m_strClientMachine) {
            ok = AppendLines(m_files.m_strClientConfigTemplateFile, sqlfeed) && ok;
            sqlfeedPlaced = true;
        }
        ok = DealwithFiles(false) && ok;
    }
    if (srv) {
        if (q && s.m_strSqlfeedMachine == s.m_strServerMachine) {
            ok = AppendLines(m_files.m_strServerConfigTemplateFile, sqlfeed) && ok;
            sqlfeedPlaced = true;
        }
        ok = DealwithFiles(true) && ok;
    }
    // Reached only when the sqlfeed machine is valid, matches neither delivered side and has
    // inserts to do.
    if (!sqlfeedPlaced && q && s.m_ullSqlfeedOneshotInsertsCount != 0) {
        // The sqlfeed machine of its own gets a template of sqlfeed lines only.
        std::ofstream(m_files.m_strServerConfigTemplateFile, std::ios::trunc).close();
        if (!AppendLines(m_files.m_strServerConfigTemplateFile, sqlfeed))
            return false;
        // Followed by a regeneration like every other delivery: the one that
        // erase-regen-qelo asks for may run before the template is in.
        ok = Deliver(s.m_strSqlfeedMachine, m_files.m_strServerConfigTemplateFile, {}) && ok;
    }
    return ok;
}
