/*
 * Start-up side of the IEC 61850 driver: construction and teardown, reading the driver's .cfg and
 * .csv files, choosing and opening the data destination, and opening the MMS association. The
 * expected order is Init (fills m_vecConfig and the tags), SetDataDestination (takes the device id
 * from the second kept config line), ConnectToMessageQueue, then Connect (takes the address from
 * the third). Choosing and opening the destination is left to a DestinationRules object. The
 * driver copies the rules' results out and its own settings back in.
 */
#include "Driver61850.h"

#include "CLog.h"
#include "DataQueue.h"
#include "DataSource.h"
#include "DriverGlobals.h"
#include "IEC61850Tag.h"
#include "LogStream.h"
#include "Utils.h"

#include <cstdlib>

namespace {

// The framework's destination rules (PSK file match, Redis or publisher),
// without a transport or a loop of its own.
class DestinationRules : public DataSource {
public:
    void Run() override {}
};

} // namespace

// A request timeout of 0 keeps the library's own; the destination rules object is created here and
// owned through m_pDestination for the driver's lifetime.
Driver61850::Driver61850()
    : m_bStop(false),
      m_bToRedis(false),
      m_bToMQTT(false),
      m_pConnection(nullptr),
      m_strRedisHost(IEDPOLL_REDIS_HOST),
      m_nRedisPort(IEDPOLL_REDIS_PORT),
      m_nCyclePauseMs(IEDPOLL_CYCLE_PAUSE_MS),
      m_nRequestTimeoutMs(0),
      m_bAssociationLost(false),
      m_bTimedOut(false),
      m_pBatchRedis(nullptr),
      m_destPace(IEDPOLL_CYCLE_PAUSE_MS),
      m_ullDestRetryMs(0),
      m_pDestination(new DestinationRules())
{
}

Driver61850::~Driver61850()
{
    // The connection (and with it the report thread) goes before the tags
    // that reports write to.
    Shutdown();
    // A held batch is still settled, but its tags are gone.
    DataQueuePusher().ForgetOutcome();
    for (IEC61850Tag* tag : m_vecTags)
        delete tag;
    m_vecTags.clear();
    // The dataset directories are library lists owned by this map and destroyed with it.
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
    // Example: basePath "/opt/drv/ied1" gives the name "ied1" and the files "/opt/drv/ied1.cfg"
    // and "/opt/drv/ied1.csv".
    size_t slash = basePath.find_last_of('/');
    std::string name = slash == std::string::npos ? basePath : basePath.substr(slash + 1);
    // The name becomes the log FIFO's path and the records' "drv".
    if (!IsSafeName(name)) {
        LogFatalStartup("FATAL: Driver name [" + name + "] is invalid - only [A-Za-z0-9._-] without \"..\" is accepted",
                        basePath);
        return false;
    }
    g_strDeviceIdName = name;
    // The log object may not exist; the name is still stored in the global device id.
    if (m_pLog) {
        m_pLog->Init(name.c_str());
        m_pLog->PrintVersionInfo(programPath.c_str(), QELO_VERSION_MAJOR, QELO_VERSION_MINOR,
                                 QELO_VERSION_DATE);
    }

    std::string cfg = basePath + ".cfg";
    std::string csv = basePath + ".csv";
    m_vecConfig.clear();
    if (!ReadFileIntoVector(cfg.c_str(), m_vecConfig, '#', true)) {
        LogFatalStartup("FATAL: Driver Config file [" + cfg + "] is missing", cfg);
        return false;
    }
    // Lines 2 (device id) and 3 (address) are read by number.
    if (m_vecConfig.size() < 3) {
        LogFatalStartup("FATAL: Driver Config file [" + cfg + "] is corrupt. Insufficient params: 3 > " +
                            std::to_string(m_vecConfig.size()),
                        cfg);
        return false;
    }
    std::vector<std::string> lines;
    if (!ReadFileIntoVector(csv.c_str(), lines, '#', true)) {
        LogFatalStartup("FATAL: Tag Config file [" + csv + "] is missing", csv);
        return false;
    }
    // Each accepted tag is owned by m_vecTags and deleted in the destructor. A line whose Init
    // fails is freed at once and only logged, so bad lines do not stop start-up.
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
    // The size check keeps a short config from being indexed past its end; an empty id is passed
    // on instead.
    m_pDestination->m_strJustDeviceId = m_vecConfig.size() > 1 ? m_vecConfig[1] : std::string();
    m_pDestination->SetDataDestination();
    m_bToRedis = m_pDestination->m_bToRedis;
    m_bToMQTT = m_pDestination->m_bToMQTT;
    m_strPSKIdentity = m_pDestination->m_strPSKIdentity;
    m_strPSKKey = m_pDestination->m_strPSKKey;
    return true;
}

bool Driver61850::ConnectToMessageQueue()
{
    if (m_bToRedis && g_pHiredis == nullptr) {
        m_sstrLog << "Connecting to Redis MsqQ [" << m_nRedisPort << "]...";
        FlushLog();
    }
    if (m_bToMQTT && g_pMQTTPub == nullptr) {
        m_sstrLog << "Connecting to MQTT broker [" << m_strPSKIdentity << "]...";
        FlushLog();
    }
    // The driver's settings are copied into the rules before each attempt, also when
    // ServeDestination calls this with no destination open. Changes to these fields therefore take
    // effect on the next connect.
    m_pDestination->m_bToRedis = m_bToRedis;
    m_pDestination->m_bToMQTT = m_bToMQTT;
    m_pDestination->m_strPSKIdentity = m_strPSKIdentity;
    m_pDestination->m_strPSKKey = m_strPSKKey;
    m_pDestination->m_strRedisHost = m_strRedisHost;
    m_pDestination->m_nRedisPort = m_nRedisPort;
    return m_pDestination->ConnectToMessageQueue();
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
        LogFatalStartup("FATAL: Bad communications parameters [" + line + "]!", "line 3 of the driver file");
        return false;
    }
    // The connection object is created once and reused by later calls; Shutdown destroys it.
    if (m_pConnection == nullptr)
        m_pConnection = IedConnection_create();
    if (m_nRequestTimeoutMs > 0)
        IedConnection_setRequestTimeout(m_pConnection, static_cast<uint32_t>(m_nRequestTimeoutMs));
    IedClientError error = IED_ERROR_OK;
    IedConnection_connect(m_pConnection, &error, host.c_str(), port);
    if (error != IED_ERROR_OK) {
        ShowError("Connect", error);
        // Start-up ends here: say which device refused.
        ReportStartupError("FATAL: Falied to connect to the device. Error [" + std::to_string(error) + "]",
                           host + ":" + std::to_string(port));
        return false;
    }
    m_sstrLog << "Connected to the device [" << host << ":" << port << "]";
    FlushLog();
    return true;
}

// Closes the association but keeps the connection object, unlike Shutdown.
bool Driver61850::Disconnect()
{
    if (m_pConnection != nullptr)
        IedConnection_close(m_pConnection);
    return true;
}

// Always returns false, so a caller can return its result directly.
bool Driver61850::ShowError(const std::string& text, int code)
{
    m_sstrLog << "FATAL: Falied to connect to the device. Error [" << code << "] (" << text << ")";
    FlushLog();
    return false;
}
