#include "FilesDriver.h"

#include "CHiredis.h"
#include "CLog.h"
#include "DataQueue.h"
#include "DriverGlobals.h"
#include "FilesProt.h"
#include "LogStream.h"
#include "Utils.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool MakeFolders(const std::string& path)
{
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/')
            continue;
        std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

} // namespace

FilesDriver::FilesDriver(int redisPort) : m_nRedisPort(redisPort) {}

FilesDriver::~FilesDriver()
{
    // A held round is still settled, but its ports are gone.
    DataQueuePusher().ForgetOutcome();
    for (FilesProt* p : m_vecpFilesProt)
        delete p;
}

bool FilesDriver::Init(const char* program, const char* base)
{
    bool ok = true;
    for (const char* dir : {"/gw-qelo/tmp", "/gw-qelo/db/offlinedata"}) {
        if (!MakeFolders(g_strHomeDir + dir)) {
            m_sstrLog << "FATAL: Unable to create the folder [" << g_strHomeDir << dir << "]";
            FlushLogStream(m_sstrLog);
            ok = false;
        }
    }
    // The driver idles without ports, as the supervisor expects; a person
    // who started it by hand sees why on standard error.
    const std::string cfg = std::string(base) + ".cfg";
    if (!FilesProt::CreateFileProtObjects(program, base, m_vecpFilesProt)) {
        if (!FileExists(cfg))
            LogFatalStartup("FATAL: Driver Config file [" + cfg + "] is missing", cfg);
        else
            ReportStartupError("FATAL: Not every port of the driver file is set up; " +
                                   std::to_string(m_vecpFilesProt.size()) + " run",
                               cfg);
        ok = false;
    }
    m_pOffline.reset(new OfflineRecordFile(FilesProt::OfflineRecordPath()));
    return ok;
}

bool FilesDriver::ConnectToMessageQueue()
{
    if (g_pHiredis != nullptr)
        return true;
    g_pHiredis = new CHiredis;
    g_pHiredis->SetLocalTimeouts();
    g_pHiredis->SetPrintConnectError(false);
    if (!g_pHiredis->Connect("127.0.0.1", m_nRedisPort)) {
        if (m_storePace.Failed()) {
            m_sstrLog << "FATAL: Unable to connect to redis message db. Is [redis-server] running?! ("
                      << g_pHiredis->ConnectError() << ")" << m_storePace.CountText();
            FlushLogStream(m_sstrLog);
        }
        delete g_pHiredis;
        g_pHiredis = nullptr;
        return false;
    }
    return true;
}

bool FilesDriver::RunRound()
{
    if (!ConnectToMessageQueue())
        return false;
    // A round the store did not answer is settled first: its rows are
    // recorded as sent or offered again only once the store has told what
    // it kept, and nothing new goes before that.
    if (!SettleDataQueue()) {
        if (m_storePace.Failed()) {
            m_sstrLog << "FATAL: The message queue has not told yet what it kept of the last records ("
                      << DataQueuePusher().Refusal() << "); nothing more is sent until it does"
                      << m_storePace.CountText();
            FlushLogStream(m_sstrLog);
        }
        return false;
    }
    bool more = false;
    OfflineRecordFile* offline = m_pOffline.get();
    for (size_t i = 0; i < m_vecpFilesProt.size(); ++i) {
        // A port that lost the connection leaves the others to the next round.
        if (g_pHiredis == nullptr)
            break;
        FilesProt* port = m_vecpFilesProt[i];
        DataQueuePusher().BeginBatch();
        port->Run(static_cast<int>(i) + 1);
        // The rows the store did not keep are offered again; those it kept
        // after a refused one are not pushed twice.
        // Shared: a round the store did not answer is settled later.
        auto count = std::make_shared<std::pair<size_t, size_t>>(0, 0);
        std::string why;
        const ListPusher::Result r = EndDataQueueBatch(
            [port, offline, count](const std::vector<bool>& carried) {
                *count = {static_cast<size_t>(std::count(carried.begin(), carried.end(), true)), carried.size()};
                port->SettleRound(carried, *offline);
            },
            &why);
        if (r == ListPusher::Result::Stored) {
            if (m_storePace.Count() > 0) {
                m_sstrLog << "Storing records in the message queue again" << m_storePace.CountText();
                FlushLogStream(m_sstrLog);
            }
            m_storePace.Succeeded();
        } else if (m_storePace.Failed()) {
            m_sstrLog << "FATAL: Unable to flush the records of port [" << port->PortName() << "] to the message queue (";
            if (r == ListPusher::Result::NoAnswer)
                m_sstrLog << "no answer; what it kept is found out before anything more goes";
            else
                m_sstrLog << why << "; " << count->first << " of " << count->second
                          << " stored; the others go again after reconnecting";
            m_sstrLog << ")" << m_storePace.CountText();
            FlushLogStream(m_sstrLog);
        }
        more = more || port->HasMoreRows();
    }
    return more && g_pHiredis != nullptr;
}

void FilesDriver::RunForever()
{
    for (;;) {
        if (!RunRound())
            sleep(1);
    }
}
