/*
 * Sets up a driver's data source, in one of two ways. From a config file name it derives the
 * device names and opens a serial or TCP port; from a base path it opens an MQTT port using the
 * .cfg file, provided both the .cfg and the .csv exist. SetDataDestination then picks Redis or the
 * MQTT publisher by looking for the device's identity in the PSK file. ConnectToMessageQueue opens
 * the chosen destination into the globals g_pHiredis and g_pMQTTPub. Calls must come in this
 * order: the search needs m_strJustDeviceId from Init, and connecting needs the flags the search
 * sets, which start false.
 */
#include "DataSource.h"

#include "CHiredis.h"
#include "CLog.h"
#include "DriverGlobals.h"
#include "EthernetTCPPort.h"
#include "LogStream.h"
#include "MQTTPort.h"
#include "MQTTPub.h"
#include "Port.h"
#include "SerialPort.h"
#include "Utils.h"

#include <vector>

namespace {

std::string Join(const std::vector<std::string>& parts, size_t from, size_t to)
{
    // Joins parts from and to inclusive with underscores, clipped to the vector: ["a","b","c"]
    // from 1 to 5 gives "b_c".
    std::string out;
    for (size_t i = from; i <= to && i < parts.size(); ++i) {
        if (i > from)
            out += "_";
        out += parts[i];
    }
    return out;
}

}  // namespace

bool PSKIdentityMatchesDevice(const std::string& identity, const std::string& justDeviceId)
{
    // Whole identities only: "<MAC>_<type>_<program word>_<device id>". A
    // plain substring search would let device id 0 take "..._gwagent_0" and
    // id 7 take "..._a_7".
    std::vector<std::string> id;
    std::vector<std::string> tok;
    Tokenize(justDeviceId, id, '_', true, false, false);
    Tokenize(identity, tok, '_', true, false, false);
    // The identity must have exactly three tokens before the device id's tokens. For id "12_3" it
    // needs five, such as "M_T_P_12_3".
    if (id.empty() || tok.size() != 3 + id.size())
        return false;
    // Identities whose third token is gwagent or bridge never match a device.
    if (tok[2] == "gwagent" || tok[2] == "bridge")
        return false;
    for (size_t i = 0; i < id.size(); ++i)
        if (tok[3 + i] != id[i])
            return false;
    return true;
}

DataSource::DataSource()
    : m_ullStatsDeadline(0),
      m_nRecvCount(0),
      m_bToRedis(false),
      m_bToMQTT(false),
      m_pPort(nullptr),
      m_strRedisHost("127.0.0.1"),
      m_nRedisPort(19737)
{
}

DataSource::~DataSource()
{
    delete m_pPort;
    m_pPort = nullptr;
}

void DataSource::FlushLog()
{
    FlushLogStream(m_sstrLog);
}

bool DataSource::Init(const std::string& programName, const std::string& path)
{
    // A path that is not an existing file is taken as the base name of a .cfg/.csv pair.
    if (!FileExists(path))
        return Init2(programName, path);

    size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::vector<std::string> t;
    Tokenize(name, t, '_', true, false, false);
    const size_t n = t.size();
    // The last ten tokens are port parameters. With n = 14 the device name is tokens 0 to 3, the
    // bare device id tokens 2 to 3, and the parameters tokens 4 to 13.
    if (n < 13) {
        m_sstrLog << "FATAL: Config file name is invalid - Unable to extract device id token from file name";
        FlushLog();
        return false;
    }
    // The device id names the log FIFO and the tty name a device path: only
    // plain names get that far.
    if (!IsSafeName(name)) {
        m_sstrLog << "FATAL: Config file name is invalid - only [A-Za-z0-9._-] without \"..\" is accepted";
        FlushLog();
        return false;
    }
    std::string deviceIdName = Join(t, 0, n - 11);
    m_strJustDeviceId = Join(t, 2, n - 11);
    g_strDeviceIdName = deviceIdName;

    if (m_pLog) {
        m_pLog->Init(deviceIdName.c_str());
        m_pLog->PrintVersionInfo(programName.c_str(), QELO_VERSION_MAJOR, QELO_VERSION_MINOR,
                                 QELO_VERSION_DATE);
    }
    m_sstrLog << "Just Device Id [" << m_strJustDeviceId << "]";
    FlushLog();

    std::string params = Join(t, n - 10, n - 1);
    const std::string& first = t[n - 10];
    // Any earlier port is freed, so Init can run again. The first parameter decides the port type:
    // "tty" followed by more characters means serial.
    delete m_pPort;
    if (first.size() > 3 && first.compare(0, 3, "tty") == 0)
        m_pPort = new SerialPort();
    else
        m_pPort = new EthernetTCPPort();
    // On failure the new port stays in m_pPort and the destructor frees it.
    if (!m_pPort->Init(params, t[0]))
        return false;

    m_strTagFilePath = path;
    m_ullStatsDeadline = 0;
    m_nRecvCount = 0;
    return true;
}

bool DataSource::Init2(const std::string& programName, const std::string& base)
{
    // The .cfg file holds the driver settings and the .csv file the tags; both must exist.
    std::string cfg = base + ".cfg";
    std::string csv = base + ".csv";
    if (!FileExists(cfg)) {
        m_sstrLog << "FATAL: Driver config file [" << cfg << "] is missing";
        FlushLog();
        return false;
    }
    if (!FileExists(csv)) {
        m_sstrLog << "FATAL: Tags config file [" << csv << "] is missing";
        FlushLog();
        return false;
    }
    std::vector<std::string> lines;
    if (!ReadFileIntoVector(cfg.c_str(), lines, '#', true)) {
        m_sstrLog << "FATAL: Driver config file [" << cfg << "] is corrupt 1";
        FlushLog();
        return false;
    }
    if (lines.size() < 7) {
        m_sstrLog << "FATAL: Driver config file [" << cfg << "] is corrupt. Insufficient params: " << 7
                  << " != " << lines.size();
        FlushLog();
        return false;
    }
    // Line 1 names the log FIFO and the topics.
    if (!IsSafeName(lines[1])) {
        m_sstrLog << "FATAL: Driver config file [" << cfg
                  << "] is corrupt. Device id must be [A-Za-z0-9._-] without \"..\"";
        FlushLog();
        return false;
    }
    // The mode picks the name prefix: mqtt_server_sim, mqtt_server, or any other value for the
    // client prefix.
    std::string prefix = "mqcli_drv_";
    if (lines[0] == "mqtt_server_sim")
        prefix = "mqsrvs_drv_";
    else if (lines[0] == "mqtt_server")
        prefix = "mqsrv_drv_";
    g_strDeviceIdName = prefix + lines[1];
    m_strJustDeviceId = lines[1];

    if (m_pLog) {
        m_pLog->Init(g_strDeviceIdName.c_str());
        m_pLog->PrintVersionInfo(programName.c_str(), QELO_VERSION_MAJOR, QELO_VERSION_MINOR,
                                 QELO_VERSION_DATE);
    }

    delete m_pPort;
    m_pPort = new MQTTPort();
    // The MQTT port reads its settings from the .cfg file itself, given the mode line.
    if (!m_pPort->Init(cfg, lines[0]))
        return false;
    m_strTagFilePath = csv;
    m_ullStatsDeadline = 0;
    m_nRecvCount = 0;
    return true;
}

bool DataSource::SetDataDestination()
{
    // Redis is the default. A missing or unreadable PSK file keeps it, and true is still returned.
    m_bToRedis = true;
    m_bToMQTT = false;
    // key appears only in the log text; the actual matching is done by PSKIdentityMatchesDevice.
    std::string key = "_" + m_strJustDeviceId + ":";
    std::string home = g_strHomeDir;
    if (!home.empty() && home.back() != '/')
        home += "/";
    std::string pskFile = home + "gw-qelo/cfg/mqtt/psk_file";
    std::vector<std::string> lines;
    if (!ReadFileIntoVector(pskFile.c_str(), lines, '#', true))
        return true;
    for (const std::string& line : lines) {
        std::vector<std::string> parts;
        Tokenize(line, parts, ':', true, false, false);
        // The FIFO is world-readable: show the identity, never the key. The
        // identity is the text before the first ':' of the line itself (the
        // first token of ":<key>" would be the key).
        const size_t colon = line.find(':');
        m_sstrLog << "Looking for [" << key << "] in ["
                  << (colon == std::string::npos ? std::string() : line.substr(0, colon)) << ":********]";
        FlushLog();
        // The first line whose identity matches switches to MQTT and takes that identity and key;
        // later lines are not read.
        if (parts.size() >= 2 && PSKIdentityMatchesDevice(parts[0], m_strJustDeviceId)) {
            m_bToRedis = false;
            m_bToMQTT = true;
            m_strPSKIdentity = parts[0];
            m_strPSKKey = parts[1];
            break;
        }
    }
    return true;
}

void DataSource::UpdateStats()
{
    if (CheckIfTimerExpired(&m_ullStatsDeadline, 1000, false)) {
        m_sstrLog << m_nRecvCount << " Recv(s) per second";
        FlushLog();
        // The count is reset after each report, so each line gives the receives since the previous
        // one.
        m_nRecvCount = 0;
    }
}

bool DataSource::ConnectToMessageQueue()
{
    if (m_bToRedis) {
        // An existing Redis connection is reused. A failed one is deleted, so the next call tries
        // afresh.
        if (g_pHiredis != nullptr)
            return true;
        g_pHiredis = new CHiredis();
        if (!g_pHiredis->Connect(m_strRedisHost.c_str(), m_nRedisPort)) {
            m_sstrLog << "FATAL: Unable to connect to redis message db. Is [redis-server] running?!";
            FlushLog();
            delete g_pHiredis;
            g_pHiredis = nullptr;
            return false;
        }
    }
    if (m_bToMQTT && g_pMQTTPub == nullptr) {
        // Settings refused once are remembered and not tried again until the identity or the key
        // differs.
        if (m_bPubSettingsRefused && m_strRefusedPSKIdentity == m_strPSKIdentity &&
            m_strRefusedPSKKey == m_strPSKKey)
            return false;  // logged when it was refused; only new settings can help
        g_pMQTTPub = new MQTTPub();
        if (!g_pMQTTPub->Init(m_strPSKIdentity, m_strPSKKey)) {
            m_sstrLog << "FATAL: Unable to connect to MQTT broker!";
            if (g_pMQTTPub->SettingsRefused()) {
                m_bPubSettingsRefused = true;
                m_strRefusedPSKIdentity = m_strPSKIdentity;
                m_strRefusedPSKKey = m_strPSKKey;
                m_sstrLog << " The PSK identity or key is refused; not retried until they change";
            }
            FlushLog();
            delete g_pMQTTPub;
            g_pMQTTPub = nullptr;
            return false;
        }
    }
    return true;
}
