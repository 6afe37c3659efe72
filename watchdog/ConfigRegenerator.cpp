/*
 * Rebuilds the folder of driver files from the config template. RegenerateConfigFiles removes
 * driver fifos and empties finalDir, then splits each template line with a separator and token
 * count chosen by its prefix, checks its names and sorts it by driver type; the Write methods turn
 * each group into .csv files, and for most types .cfg files, under finalDir, taking tag lines from
 * the editable folder. A format error is logged through BadLine and ends the run with false at
 * once, leaving the files already written; a failed write only clears m_bWritesOk, returned after
 * every group.
 */
#include "ConfigRegenerator.h"

#include "CLog.h"
#include "FileOps.h"
#include "Utils.h"

#include <cstdlib>
#include <map>
#include <set>
#include <utility>

namespace {

// A shorter s cannot match, since compare then sets all of s against the longer prefix.
bool StartsWith(const std::string& s, const char* prefix)
{
    return s.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

std::vector<std::string> Split(const std::string& s, char sep)
{
    std::vector<std::string> out;
    Tokenize(s, out, sep, true, false, false);
    return out;
}

// Joins parts[from, to), clamped to parts.size(): Join({"a","b","c"}, 0, 2, '_') is "a_b".
std::string Join(const std::vector<std::string>& parts, size_t from, size_t to, char sep)
{
    std::string out;
    for (size_t i = from; i < to && i < parts.size(); ++i) {
        if (i > from)
            out += sep;
        out += parts[i];
    }
    return out;
}

// The leading decimal number as atoi reads it (no digits: 0), without
// atoi's undefined overflow.
long long LeadingNumber(const std::string& s)
{
    // On overflow strtoll clamps to the long long limits, so a huge address still falls outside
    // 1-247.
    return strtoll(s.c_str(), nullptr, 10);
}

bool IsValidSlaveAddress(const std::string& part)
{
    // "5x" passes as 5; "0", "248" and text without leading digits, read as 0, fail.
    long long v = LeadingNumber(part);
    return v >= 1 && v <= 247;
}

// A serial device by the template's rule: at least 4 characters, "tty" first.
bool IsSerialPart(const std::string& first)
{
    return first.size() >= 4 && StartsWith(first, "tty");
}

}  // namespace

ConfigRegenerator::ConfigRegenerator(const SupervisorPaths& paths, std::string fifoDir)
    : m_paths(paths), m_strFifoDir(std::move(fifoDir))
{
}

// Appends "_x" until Split counts at least 10 fields: a 6-field key gains four, a key of 10 or
// more fields stays as it is.
bool ConfigRegenerator::StandardizeDeviceParameters(std::string& params)
{
    size_t n = Split(params, '_').size();
    while (n <= 9) {
        params += "_x";
        ++n;
    }
    return true;
}

void ConfigRegenerator::BadLine(const std::string& what)
{
    m_sstrLog << "Bad Config Line found in [" << m_paths.configTemplate << "] file. " << what;
    m_pLog->Log(m_sstrLog);
}

// Template text becomes file names here and command lines later: only
// [A-Za-z0-9._-] without "..".
bool ConfigRegenerator::CheckNames(const std::vector<std::string>& fields,
                                   const std::vector<size_t>& which)
{
    // Indexes past the end of fields are skipped; the first unsafe name is logged and ends the
    // check.
    for (size_t i : which) {
        if (i < fields.size() && !IsSafeName(fields[i])) {
            BadLine("Invalid name [" + fields[i] +
                    "]. Only letters, digits, '.', '_' and '-' are allowed");
            return false;
        }
    }
    return true;
}

bool ConfigRegenerator::ReadTagLines(const std::string& tagFile, std::vector<std::string>& out) const
{
    // Cleared first so out holds only this tag file, whose name is relative to m_paths.editable;
    // callers ignore the result, so an unreadable tag file adds no lines.
    out.clear();
    return ReadFileIntoVector((m_paths.editable + tagFile).c_str(), out, '#', true);
}

bool ConfigRegenerator::WriteLines(const std::string& name, const std::vector<std::string>& lines)
{
    std::string content;
    for (const std::string& l : lines)
        content += l + "\n";
    std::string path = m_paths.finalDir + name;
    if (!fileops::WriteWholeFile(path, content)) {
        m_sstrLog << "Unable to write [" << path << "]!";
        m_pLog->Log(m_sstrLog);
        // Callers here ignore the return value, so this flag is the only failure report that
        // reaches RegenerateConfigFiles.
        m_bWritesOk = false;
        return false;
    }
    return true;
}

bool ConfigRegenerator::RegenerateConfigFiles()
{
    // Reset each run, so a failed write of an earlier run does not fail this one.
    m_bWritesOk = true;
    m_pLog->Log("\n\n");

    static const char* const kFifoParts[] = {"sim",    "mbpoll", "mbsrv", "ftpgrab", "iedpoll",
                                             "iedsrv", "mqcli",  "mqsrv", "sqlfeed"};
    for (const char* part : kFifoParts)
        fileops::RemoveFifosMatching(m_strFifoDir, part);

    fileops::MakeDirs(m_paths.finalDir);
    // MakeDirs first so EmptyFolder has a folder to empty; afterwards finalDir holds only this
    // run's files.
    fileops::EmptyFolder(m_paths.finalDir);

    std::vector<std::string> lines;
    // Unchecked: a template giving no lines leaves every group empty, and the run returns true
    // with finalDir empty.
    ReadFileIntoVector(m_paths.configTemplate.c_str(), lines, '#', true);

    std::vector<DriverLine> modbusClients, modbusServers, filesClients, pdxs, mqttClients,
        mqttServers, iecClients, iecServers, sqlfeeds;

    for (const std::string& line : lines) {
        // The default ':' with 4 tokens is type, id, params, tag file; a files_client line, for
        // example, needs 12 '^' tokens with its tag file at index 11.
        char sep = ':';
        size_t expected = 4;
        if (StartsWith(line, "files_client")) {
            sep = '^';
            expected = 12;
        } else if (StartsWith(line, "iec61850_client") || StartsWith(line, "iec61850_server")) {
            sep = '^';
            expected = 4;
        } else if (StartsWith(line, "mqtt_client") || StartsWith(line, "mqtt_server")) {
            sep = '^';
            expected = 7;
        } else if (StartsWith(line, "pdx")) {
            sep = '^';
            expected = 6;
        }
        DriverLine dl{line, Split(line, sep)};
        // sqlfeed lines, split on ':', skip the count and name checks here; WriteSqlfeeds makes
        // its own.
        if (!dl.fields.empty() && dl.fields[0] == "sqlfeed") {
            sqlfeeds.push_back(dl);
            continue;
        }
        // Every other line, also one of unknown type, must have exactly the expected count or the
        // whole run stops.
        if (dl.fields.size() != expected) {
            BadLine("Driver parameter Token counts must be exactly " + std::to_string(expected));
            return false;
        }
        const std::string& type = dl.fields[0];
        std::vector<DriverLine>* list = nullptr;
        if (type == "modbus_client")
            list = &modbusClients;
        else if (type == "modbus_server" || type == "modbus_server_sim")
            list = &modbusServers;
        else if (type == "files_client")
            list = &filesClients;
        else if (type == "pdx")
            list = &pdxs;
        else if (type == "mqtt_client")
            list = &mqttClients;
        else if (type == "mqtt_server" || type == "mqtt_server_sim")
            list = &mqttServers;
        else if (type == "iec61850_client")
            list = &iecClients;
        else if (type == "iec61850_server")
            list = &iecServers;
        // A line of the right count but of no known type is dropped without a log.
        if (list == nullptr)
            continue;
        // Driver id and tag file always; the Modbus port parameters become
        // part of the file name too.
        std::vector<size_t> names = {1, expected - 1};
        if (list == &modbusClients || list == &modbusServers)
            names.push_back(2);
        if (!CheckNames(dl.fields, names))
            return false;
        list->push_back(dl);
    }

    if (!WriteModbusClients(modbusClients))
        return false;
    if (!WriteModbusServers(modbusServers))
        return false;
    // The files-client and pair writers never stop the run; they fail it only through m_bWritesOk.
    WriteFilesClients(filesClients);
    WritePairs(pdxs, "pdx_drv_", nullptr);
    WritePairs(mqttClients, "mqcli_drv_", nullptr);
    WritePairs(mqttServers, "mqsrv_drv_", "mqsrvs_drv_");
    WritePairs(iecClients, "iedpoll_drv_", nullptr);
    WritePairs(iecServers, "iedsrv_drv_", nullptr);
    if (!WriteSqlfeeds(sqlfeeds))
        return false;
    return m_bWritesOk;
}

// Groups client lines into chains, one file per chain: serial lines chain by their device
// (parts[0]), so the slaves on one device share a file, TCP lines by their whole parameter key.
// Format and address range are checked for every line before writing; duplicate addresses are
// found while writing, after earlier chains' files exist.
bool ConfigRegenerator::WriteModbusClients(const std::vector<DriverLine>& lines)
{
    struct ClientLine {
        const DriverLine* line;
        std::string address;
        std::string paramKey;
    };
    std::map<std::string, std::vector<ClientLine>> chains;
    for (const DriverLine& dl : lines) {
        const std::string& tagFile = dl.fields[3];
        if (!FileExists(m_paths.editable + tagFile)) {
            BadLine("Missing Tag Config File [" + m_paths.editable + tagFile + "]");
            return false;
        }
        std::vector<std::string> parts = Split(dl.fields[2], '_');
        bool serial = !parts.empty() && IsSerialPart(parts[0]);
        ClientLine cl{&dl, "", ""};
        std::string chainKey;
        if (serial) {
            // "ttyS0_a_b_c_d_e_5" gives address "5", key "ttyS0_a_b_c_d_e" and chain "ttyS0";
            // parts past the seventh are ignored.
            if (parts.size() < 7) {
                BadLine("Serial communications parameters format error");
                return false;
            }
            cl.address = parts[6];
            cl.paramKey = Join(parts, 0, 6, '_');
            chainKey = parts[0];
        } else {
            if (parts.size() < 6) {
                BadLine("TCP/IP communications parameters format error");
                return false;
            }
            cl.address = parts[5];
            // "h_p_a_b_c_3_r" gives address "3" and key "h_p_a_b_c_r"; a missing or different
            // seventh part gives "_t".
            std::string marker = (parts.size() >= 7 && parts[6] == "r") ? "r" : "t";
            cl.paramKey = Join(parts, 0, 5, '_') + "_" + marker;
            chainKey = cl.paramKey;
        }
        if (!IsValidSlaveAddress(cl.address)) {
            BadLine("Modbus driver invalid slave address Valid range [1-247]");
            return false;
        }
        chains[chainKey].push_back(cl);
    }

    for (auto& [key, chain] : chains) {
        (void)key;
        const ClientLine& first = chain.front();
        bool multiDrop = IsSerialPart(first.paramKey);
        std::set<long long> used;
        std::vector<std::string> out;
        for (const ClientLine& cl : chain) {
            long long addr = LeadingNumber(cl.address);
            // Compared as numbers, so "5" and "05" clash.
            if (multiDrop && !used.insert(addr).second) {
                BadLine("Multi-drop Modbus device slave addresses MUST be unique. [" + cl.address +
                        "] is already in use!");
                return false;
            }
            std::vector<std::string> tags;
            // Each tag line is prefixed with its slave's address, as in "5,<tag line>".
            ReadTagLines(cl.line->fields[3], tags);
            for (const std::string& t : tags)
                out.push_back(cl.address + "," + t);
        }
        // The file takes the chain's first id; the ids of the chain's other lines appear in no
        // file name.
        const std::string& id = first.line->fields[1];
        if (out.empty()) {
            m_sstrLog << "No tags configured for [" << id
                      << "] device. So, modbus client driver will not run";
            m_pLog->Log(m_sstrLog);
            continue;
        }
        std::string params = first.paramKey;
        StandardizeDeviceParameters(params);
        // For id "m1" and the serial key above: "mbpoll_drv_m1_ttyS0_a_b_c_d_e_x_x_x_x.csv".
        WriteLines("mbpoll_drv_" + id + "_" + params + ".csv", out);
    }
    return true;
}

// Checks every server line before writing any, so one bad line leaves no server file; parts[0]
// must differ between all servers, serial and TCP alike.
bool ConfigRegenerator::WriteModbusServers(const std::vector<DriverLine>& lines)
{
    std::set<std::string> ports;
    std::vector<std::string> addresses;
    for (const DriverLine& dl : lines) {
        if (!FileExists(m_paths.editable + dl.fields[3])) {
            BadLine("Missing Tag Config File");
            return false;
        }
        std::vector<std::string> parts = Split(dl.fields[2], '_');
        bool serial = !parts.empty() && IsSerialPart(parts[0]);
        if (serial && parts.size() < 7) {
            BadLine("modbus server serial communications parameters format error");
            return false;
        }
        if (!serial && parts.size() < 2) {
            BadLine("TCP/IP communications parameters format error");
            return false;
        }
        if (!ports.insert(parts[0]).second) {
            BadLine("Modbus servers port conflict. [" + parts[0] + "] is already in use!");
            return false;
        }
        // The address is part 7 for serial and part 2 for TCP; addresses stays index-aligned with
        // lines for the writing loop.
        std::string address = serial ? parts[6] : parts[1];
        if (!IsValidSlaveAddress(address)) {
            BadLine("Modbus driver invalid slave address Valid range [1-247]");
            return false;
        }
        addresses.push_back(address);
    }
    for (size_t i = 0; i < lines.size(); ++i) {
        const DriverLine& dl = lines[i];
        std::vector<std::string> tags, out;
        ReadTagLines(dl.fields[3], tags);
        for (const std::string& t : tags)
            out.push_back(addresses[i] + "," + t);
        // Unlike clients, the whole field, address included, is padded and used in the name.
        std::string params = dl.fields[2];
        StandardizeDeviceParameters(params);
        const char* prefix = dl.fields[0] == "modbus_server_sim" ? "mbsrvs_drv_" : "mbsrv_drv_";
        WriteLines(prefix + dl.fields[1] + "_" + params + ".csv", out);
    }
    return true;
}

// Puts all files_client lines into one pair named after the first line's id: the .cfg lists every
// field of every line, one per line, and the .csv prefixes each tag line with its line's 1-based
// position, "2," for the second.
void ConfigRegenerator::WriteFilesClients(const std::vector<DriverLine>& lines)
{
    if (lines.empty())
        return;
    std::vector<std::string> cfg, csv;
    for (size_t k = 0; k < lines.size(); ++k) {
        for (const std::string& f : lines[k].fields)
            cfg.push_back(f);
        std::vector<std::string> tags;
        ReadTagLines(lines[k].fields[11], tags);
        for (const std::string& t : tags)
            csv.push_back(std::to_string(k + 1) + "," + t);
    }
    std::string base = "ftpgrab_drv_" + lines.front().fields[1];
    WriteLines(base + ".cfg", cfg);
    WriteLines(base + ".csv", csv);
}

void ConfigRegenerator::WritePairs(const std::vector<DriverLine>& lines, const char* prefix,
                                   const char* simPrefix)
{
    for (const DriverLine& dl : lines) {
        const char* p = prefix;
        // The size test keeps the suffix compare inside the string: "mqtt_server_sim" takes
        // simPrefix, "mqtt_server" keeps prefix.
        if (simPrefix != nullptr && dl.fields[0].size() > 4 &&
            dl.fields[0].compare(dl.fields[0].size() - 4, 4, "_sim") == 0)
            p = simPrefix;
        std::vector<std::string> tags, csv;
        // The tag file is the last field, and every tag line gets "1,".
        ReadTagLines(dl.fields.back(), tags);
        for (const std::string& t : tags)
            csv.push_back("1," + t);
        std::string base = p + dl.fields[1];
        WriteLines(base + ".cfg", dl.fields);
        WriteLines(base + ".csv", csv);
    }
}

bool ConfigRegenerator::WriteSqlfeeds(const std::vector<DriverLine>& lines)
{
    // "sqlfeed:s1:5432:100x" gives "sqlfeed_s1_5432_100.csv"; fields past the fourth are ignored,
    // and a fourth field without leading digits gives "_0".
    for (const DriverLine& dl : lines) {
        if (dl.fields.size() < 4) {
            BadLine("sqlfeed configuration line must be like - "
                    "sqlfeed:<id>:<PostgreSQLDBPort>:<oneshot insert count>. Instead, found [" +
                    dl.text + "]!!");
            return false;
        }
        // The id and the port go into the file name, so both must be safe names.
        if (!CheckNames(dl.fields, {1, 2}))
            return false;
        // An empty file: its name alone carries the settings.
        WriteLines("sqlfeed_" + dl.fields[1] + "_" + dl.fields[2] + "_" +
                       std::to_string(LeadingNumber(dl.fields[3])) + ".csv",
                   {});
    }
    return true;
}
