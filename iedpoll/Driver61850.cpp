#include "Driver61850.h"

#include "CHiredis.h"
#include "CLog.h"
#include "DataSource.h"
#include "DriverGlobals.h"
#include "IEC61850Tag.h"
#include "LogStream.h"
#include "MQTTPub.h"
#include "Utils.h"

#include <cstdlib>

Driver61850::Driver61850()
    : m_bStop(false),
      m_bToRedis(false),
      m_bToMQTT(false),
      m_pConnection(nullptr),
      m_strRedisHost(IEDPOLL_REDIS_HOST),
      m_nRedisPort(IEDPOLL_REDIS_PORT),
      m_nCyclePauseMs(IEDPOLL_CYCLE_PAUSE_MS),
      m_bAssociationLost(false),
      m_pBatchRedis(nullptr)
{
}

Driver61850::~Driver61850()
{
    // The connection (and with it the report thread) goes before the tags
    // that reports write to.
    Shutdown();
    for (IEC61850Tag* tag : m_vecTags)
        delete tag;
    m_vecTags.clear();
    for (auto& kv : m_mapDatasetDirs)
        LinkedList_destroy(kv.second);
    m_mapDatasetDirs.clear();
}

void Driver61850::FlushLog()
{
    FlushLogStream(m_sstrLog);
}

bool Driver61850::Init(const std::string& programPath, const std::string& basePath)
{
    size_t slash = basePath.find_last_of('/');
    std::string name = slash == std::string::npos ? basePath : basePath.substr(slash + 1);
    // The name becomes the log FIFO's path and the records' "drv".
    if (!IsSafeName(name)) {
        m_sstrLog << "FATAL: Driver name [" << name << "] is invalid - only [A-Za-z0-9._-] without \"..\" is accepted";
        FlushLog();
        return false;
    }
    g_strDeviceIdName = name;
    if (m_pLog) {
        m_pLog->Init(name.c_str());
        m_pLog->PrintVersionInfo(programPath.c_str(), QELO_VERSION_MAJOR, QELO_VERSION_MINOR,
                                 QELO_VERSION_DATE);
    }

    std::string cfg = basePath + ".cfg";
    std::string csv = basePath + ".csv";
    m_vecConfig.clear();
    if (!ReadFileIntoVector(cfg.c_str(), m_vecConfig, '#', true)) {
        m_sstrLog << "FATAL: Driver Config file [" << cfg << "] is missing";
        FlushLog();
        return false;
    }
    // Lines 2 (device id) and 3 (address) are read by number.
    if (m_vecConfig.size() < 3) {
        m_sstrLog << "FATAL: Driver Config file [" << cfg << "] is corrupt. Insufficient params: 3 > "
                  << m_vecConfig.size();
        FlushLog();
        return false;
    }
    std::vector<std::string> lines;
    if (!ReadFileIntoVector(csv.c_str(), lines, '#', true)) {
        m_sstrLog << "FATAL: Tag Config file [" << csv << "] is missing";
        FlushLog();
        return false;
    }
    for (const std::string& line : lines) {
        IEC61850Tag* tag = new IEC61850Tag();
        if (tag->Init(line)) {
            m_vecTags.push_back(tag);
        } else {
            delete tag;
            m_sstrLog << "Invalid/Disabled Tag found";
            FlushLog();
        }
    }
    return true;
}

bool Driver61850::SetDataDestination()
{
    m_bToRedis = true;
    m_bToMQTT = false;
    const std::string& deviceId = m_vecConfig.size() > 1 ? m_vecConfig[1] : std::string();
    std::string needle = "_" + deviceId + ":";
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
        // The FIFO is world-readable: the identity is shown, never the key.
        m_sstrLog << "Looking for [" << needle << "] in [" << (parts.empty() ? std::string() : parts[0])
                  << ":********]";
        FlushLog();
        // Whole identities only, as the framework matches them: a bare
        // substring would let another program's identity with this id win.
        if (parts.size() >= 2 && PSKIdentityMatchesDevice(parts[0], deviceId)) {
            m_bToRedis = false;
            m_bToMQTT = true;
            m_strPSKIdentity = parts[0];
            m_strPSKKey = parts[1];
            break;
        }
    }
    return true;
}

bool Driver61850::ConnectToMessageQueue()
{
    if (m_bToRedis) {
        if (g_pHiredis != nullptr)
            return true;
        m_sstrLog << "Connecting to Redis MsqQ [" << m_nRedisPort << "]...";
        FlushLog();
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
        g_pMQTTPub = new MQTTPub();
        m_sstrLog << "Connecting to MQTT broker [" << m_strPSKIdentity << "]...";
        FlushLog();
        if (!g_pMQTTPub->Init(m_strPSKIdentity, m_strPSKKey)) {
            m_sstrLog << "FATAL: Unable to connect to MQTT broker!";
            FlushLog();
            delete g_pMQTTPub;
            g_pMQTTPub = nullptr;
            return false;
        }
    }
    return true;
}

bool Driver61850::Connect()
{
    const std::string line = m_vecConfig.size() > 2 ? m_vecConfig[2] : std::string();
    std::vector<std::string> p;
    Tokenize(line, p, '_', true, false, false);
    bool ok = p.size() > 4;
    std::string host;
    int port = 0;
    if (ok) {
        host = p[0] + "." + p[1] + "." + p[2] + "." + p[3];
        port = atoi(p[4].c_str());
        // A bad octet or port would only show as an unexplained refusal.
        ok = ValidateIPAddress(host, true) && port > 0 && port <= 65535;
    }
    if (!ok) {
        m_sstrLog << "FATAL: Bad communications parameters [" << line << "]!";
        FlushLog();
        return false;
    }
    if (m_pConnection == nullptr)
        m_pConnection = IedConnection_create();
    IedClientError error = IED_ERROR_OK;
    IedConnection_connect(m_pConnection, &error, host.c_str(), port);
    if (error != IED_ERROR_OK)
        return ShowError("Connect", error);
    m_sstrLog << "Connected to the device [" << host << ":" << port << "]";
    FlushLog();
    return true;
}

bool Driver61850::Disconnect()
{
    if (m_pConnection != nullptr)
        IedConnection_close(m_pConnection);
    return true;
}

bool Driver61850::ShowError(const std::string& text, int code)
{
    m_sstrLog << "FATAL: Falied to connect to the device. Error [" << code << "] (" << text << ")";
    FlushLog();
    return false;
}
