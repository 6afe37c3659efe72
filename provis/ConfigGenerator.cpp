/*
 * Writes mode gen's output from the settings. Generate first checks that the ports and register
 * addresses fit, then empties the output folder and writes the server and client configuration
 * templates, one tag CSV file per device and, in MQTT set-ups, a key list. CreateCFGFile fills the
 * identity lists that WritePskList writes afterwards, so the templates must be written before the
 * key list. Each written path is recorded in m_vecServerFiles or m_vecClientFiles: the template
 * first, then the tag files, and on the client side the key list last.
 */
#include "ConfigGenerator.h"

#include "DataFormats.h"
#include "KeyMaker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Highest port a generated Modbus driver may reach; Generate refuses a start port plus device
// count above it.
constexpr long kLastPort = 65534;
// Highest Modbus register address; each device's block of tags must end at or below it.
constexpr long kLastRegister = 65535;

}  // namespace

ConfigGenerator::ConfigGenerator(const std::string& home, const GeneratorSettings& settings,
                                 std::map<unsigned int, unsigned long>& formatDetails)
    : m_strWhereToCreateFiles(home + "/gw-qelo/cfg/protcfg/auto-generated/"),
      m_strServerConfigTemplateFile(m_strWhereToCreateFiles + "config_template.cfg"),
      m_strClientConfigTemplateFile(m_strWhereToCreateFiles + "client_config_template.cfg"),
      m_settings(settings),
      m_mapFormatDetails(formatDetails)
{
}

bool ConfigGenerator::Generate(std::ostream& out)
{
    const GeneratorSettings& s = m_settings;
    // MQTT lines all use the one start port, so only the Modbus branch checks the port range. MQTT
    // instead needs one fresh key per device, made here before any file is touched.
    if (s.m_bGenerateMQTTFiles) {
        m_vecClientPSKeys.clear();
        m_vecServerPSKeys.clear();
        if (!KeyMaker::GenerateRandomHexStrings(s.m_nModbusClientCount, &m_vecClientPSKeys, "cid", out) ||
            !KeyMaker::GenerateRandomHexStrings(s.m_nModbusServerCount, &m_vecServerPSKeys, "sid", out)) {
            out << "FATAL: Unable to make random keys!\n";
            return false;
        }
    } else if (s.m_nModbusServerCount + static_cast<long>(s.m_nTCPPOrtStartNumber) > kLastPort ||
               s.m_nModbusClientCount + static_cast<long>(s.m_nTCPPOrtStartNumber) > kLastPort) {
        // Reached when count plus start port passes 65534: start 65530 with 5 servers gives 65535
        // and is refused.
        out << "Insufficient port numbers\n";
        return false;
    }
    // An empty address is fatal only while m_bServerAddressNeeded holds; otherwise the files are
    // still written and the warning names the client template.
    if (s.m_strServerIPAddress.empty()) {
        if (m_bServerAddressNeeded) {
            out << "Modbus Server IP Address is not set\n";
            return false;
        }
        out << "WARN: Modbus Server IP Address is not set: the client lines of [" << m_strClientConfigTemplateFile
            << "] name no server\n";
    }
    // Tag lines past the last register would be refused by the drivers.
    for (int code : {s.m_nSimulatorTagsDataFormatCode, s.m_nTagsDataFormatCode}) {
        // A tag takes two registers when its format's size bits exceed 16, one otherwise. A code
        // missing from the table is entered by operator[] with width 0, so it counts as one
        // register. Start 65000 with 300 tags of a 32-bit format ends at 65000 + 600 - 1 = 65599
        // and is refused.
        long width = (m_mapFormatDetails[static_cast<unsigned int>(code)] & FMT_SIZE_MASK) > 16 ? 2 : 1;
        if (s.m_nStartRegisterAddress + width * s.m_nTagsPerDevice - 1 > kLastRegister) {
            out << "Insufficient register addresses\n";
            return false;
        }
    }
    // The folder is emptied only after every check has passed, so a refused run leaves the
    // previous output in place.
    if (!EmptyOutputFolder()) {
        out << "FATAL: Unable to empty [" << m_strWhereToCreateFiles << "]\n";
        return false;
    }
    // The lists are cleared before the writers append to them, so a second Generate on the same
    // object does not repeat paths or identities.
    m_vecServerFiles.clear();
    m_vecClientFiles.clear();
    m_vecServerIDsAndPSKeys.clear();
    m_vecClientIDsAndPSKeys.clear();
    // WritePskList comes last because it reads the identity lists CreateCFGFile filled. The first
    // failing writer stops the chain, and the folder may then be partly written.
    if (!CreateCFGFile(true) || !CreateCFGFile(false) || !CreateCSVFiles(true) || !CreateCSVFiles(false) ||
        !WritePskList()) {
        out << "FATAL: Unable to write the files in [" << m_strWhereToCreateFiles << "]\n";
        return false;
    }
    return true;
}

bool ConfigGenerator::EmptyOutputFolder()
{
    std::error_code ec;
    // No error is reported when the folder already exists.
    fs::create_directories(m_strWhereToCreateFiles, ec);
    if (ec)
        return false;
    // A folder that cannot be listed sets ec and yields no entries; the final return reports that.
    // remove_all takes subfolders whole.
    for (const fs::directory_entry& e : fs::directory_iterator(m_strWhereToCreateFiles, ec)) {
        fs::remove_all(e.path(), ec);
        if (ec)
            return false;
    }
    return !ec;
}

bool ConfigGenerator::CreateCFGFile(bool server)
{
    const GeneratorSettings& s = m_settings;
    const std::string& path = server ? m_strServerConfigTemplateFile : m_strClientConfigTemplateFile;
    // Errors are not checked line by line. They stay set on the stream and are caught by the check
    // after close.
    std::ofstream f(path, std::ios::trunc);
    const bool mqtt = s.m_bGenerateMQTTFiles;
    const int count = server ? s.m_nModbusServerCount : s.m_nModbusClientCount;
    const std::vector<std::string>& keys = server ? m_vecServerPSKeys : m_vecClientPSKeys;
    std::vector<std::string>& ids = server ? m_vecServerIDsAndPSKeys : m_vecClientIDsAndPSKeys;
    long port = s.m_nTCPPOrtStartNumber;
    // The address was stored with the separator of the set-up known when its
    // line was read; the lines need the one of the set-up now in force.
    std::string address = s.m_strServerIPAddress;
    for (char& c : address)
        if (c == '.' || c == '_')
            c = mqtt ? '.' : '_';
    // Devices are numbered from 1, so with prefix "S" the names run S1, S2 and so on.
    for (int i = 1; i <= count; ++i) {
        std::string S = s.m_strModbusServerDeviceIdPrefix + std::to_string(i);
        std::string C = s.m_strModbusClientDeviceIdPrefix + std::to_string(i);
        if (mqtt) {
            // at() needs one key per device; Generate makes them from the same counts.
            const std::string& key = keys.at(static_cast<std::size_t>(i - 1));
            // Each MQTT line carries the start port unchanged and names the device with the server
            // prefix. Only the CSV name differs between server and client lines.
            f << (server ? "mqtt_server_sim^" : "mqtt_client^") << S << "^" << address << "^"
              << s.m_nTCPPOrtStartNumber << "^" << key << "^" << (server ? S : C) << ".csv\n";
            // The key goes to KeyMaker::AddCIDKey together with the identity list that
            // WritePskList writes later.
            KeyMaker::AddCIDKey(ids, key);
        } else if (server) {
            // Each Modbus line takes its own port counting up from the start, so server i and
            // client i both name port start + i - 1.
            f << "modbus_server_sim:" << S << ":" << port << "_1:" << S << ".csv\n";
            ++port;
        } else {
            f << "modbus_client:" << C << ":" << address << "_" << port << "_1:" << C << ".csv\n";
            ++port;
        }
    }
    f.close();
    // A failed open or write leaves the stream failed, and close also flushes; on failure the path
    // is not recorded.
    if (!f)
        return false;
    (server ? m_vecServerFiles : m_vecClientFiles).push_back(path);
    return true;
}

bool ConfigGenerator::CreateCSVFiles(bool server)
{
    const GeneratorSettings& s = m_settings;
    const int count = server ? s.m_nModbusServerCount : s.m_nModbusClientCount;
    const std::string& prefix = server ? s.m_strModbusServerDeviceIdPrefix : s.m_strModbusClientDeviceIdPrefix;
    // Server files carry the simulation interval and client files the poll interval; server files
    // always get deadband "0".
    const uint32_t interval = server ? s.m_nModbusServerSimulationInterval : s.m_nModbusClientPollInterval;
    const int format = server ? s.m_nSimulatorTagsDataFormatCode : s.m_nTagsDataFormatCode;
    const std::string deadband = server ? "0" : s.m_strTagsDeadband;
    // A code missing from the table counts as width 0 (and is added to it).
    const unsigned long width = m_mapFormatDetails[static_cast<unsigned int>(format)] & FMT_SIZE_MASK;
    std::vector<std::string>& files = server ? m_vecServerFiles : m_vecClientFiles;

    // Tag IDs run on across devices, while registers restart in each file. Start ID 1000 with 3
    // tags per device gives IDs 1000-1002 in file 1 and 1003-1005 in file 2.
    uint32_t tagId = s.m_nStartTagId;
    for (int i = 1; i <= count; ++i) {
        std::string path = m_strWhereToCreateFiles + prefix + std::to_string(i) + ".csv";
        // The path is recorded before the file is written.
        files.push_back(path);
        std::ofstream f(path, std::ios::trunc);
        int fc = s.m_nStartFCInEachTagFile;
        long reg = s.m_nStartRegisterAddress;
        for (int j = 0; j < s.m_nTagsPerDevice; ++j) {
            f << tagId << ",tag," << reg << "," << fc << ",16,0,0,0,0,1," << interval << "," << s.m_nSimulationMin
              << "," << s.m_nSimulationMax << "," << s.m_nSimulationStep << "," << s.m_strSimulationType
              << ",2592000," << format << ",0,0,0,x,x,x," << deadband << "\n";
            ++tagId;
            // With a 32-bit format starting at register 100, the tags take 100, 102, 104.
            reg += width > 16 ? 2 : 1;
            // The code switches after tag 0 and then after every m_nTagsPerPollBlock-th tag. With
            // start code 3 and a block of 10, tag 0 uses 3, tags 1-10 use 4 and tags 11-20 use 3.
            if (s.m_bDistributeFCs03And04 && j % s.m_nTagsPerPollBlock == 0)
                fc = fc == 3 ? 4 : 3;
        }
        f.close();
        if (!f)
            return false;
    }
    return true;
}

bool ConfigGenerator::WritePskList()
{
    // There is nothing to write for Modbus set-ups, or when no identities were made; both count as
    // success.
    if (!m_settings.m_bGenerateMQTTFiles ||
        (m_vecClientIDsAndPSKeys.empty() && m_vecServerIDsAndPSKeys.empty()))
        return true;
    std::string path = m_strWhereToCreateFiles + "psk_file.csv";
    std::string text;
    // Client identities come first, then server ones, one per line.
    for (const std::string& line : m_vecClientIDsAndPSKeys)
        text += line + "\n";
    for (const std::string& line : m_vecServerIDsAndPSKeys)
        text += line + "\n";
    // Keys: readable by the owner only, from the moment the file exists.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // The creation mode applies only when the file is new; fchmod also narrows a file left over
    // with wider rights. A short write counts as a failure.
    bool ok = fchmod(fd, 0600) == 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close runs even after a failed write, so the descriptor is released, and a failing close
    // also fails the call.
    ok = close(fd) == 0 && ok;
    if (!ok)
        return false;
    // The key list is recorded with the client files.
    m_vecClientFiles.push_back(path);
    return true;
}
