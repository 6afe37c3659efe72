#pragma once

#include <cstdint>
#include <sstream>
#include <string>

class Port;

// Base of a Modbus driver's data source: identity and transport from the
// per-driver file name (or a ".cfg"/".csv" pair for Modbus over MQTT), the
// data destination (Redis "thedata" or the upstream publisher) and the
// reception statistics. Subclasses supply the loop.
class DataSource {
public:
    DataSource();
    virtual ~DataSource();

    virtual bool Init(const std::string& programName, const std::string& path);
    virtual bool Init2(const std::string& programName, const std::string& base);
    // Needs g_strHomeDir; always true.
    virtual bool SetDataDestination();
    virtual void Run() = 0;
    virtual void UpdateStats();
    // Opens g_pHiredis or g_pMQTTPub when the chosen one is missing.
    virtual bool ConnectToMessageQueue();

    std::stringstream m_sstrLog;
    std::string m_strTagFilePath;
    unsigned long long m_ullStatsDeadline;
    int32_t m_nRecvCount;
    bool m_bToRedis;
    bool m_bToMQTT;
    std::string m_strJustDeviceId;
    std::string m_strPSKIdentity;
    std::string m_strPSKKey;
    Port* m_pPort;

    // Redis data store of the destination; tests point it elsewhere.
    std::string m_strRedisHost;
    int m_nRedisPort;

protected:
    void FlushLog();

    // Identity and key the publisher refused: not rebuilt (nor logged again)
    // every pass with the same settings.
    bool m_bPubSettingsRefused = false;
    std::string m_strRefusedPSKIdentity;
    std::string m_strRefusedPSKKey;
};

// Whether PSK file identity names the driver with this just device id:
// "<MAC>_<type>_<program word>_<device id>", never an agent's or a bridge's.
bool PSKIdentityMatchesDevice(const std::string& identity, const std::string& justDeviceId);
