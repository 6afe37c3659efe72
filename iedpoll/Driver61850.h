#pragma once

#include "FailurePace.h"
#include "IEC61850Tag.h"

#include <libiec61850/iec61850_client.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

class CHiredis;
class DataSource;

// Redis data store of the destination.
constexpr const char* IEDPOLL_REDIS_HOST = "127.0.0.1";
constexpr int IEDPOLL_REDIS_PORT = 19737;
// Pause of the acquisition cycle.
constexpr int IEDPOLL_CYCLE_PAUSE_MS = 10;
// Before the process ends after talking to the device (association refused
// or lost, discovery failed): the supervisor restarts it at once, and the
// device must not be asked again and again in a tight loop.
constexpr int IEDPOLL_RETRY_PAUSE_MS = 3000;
// Report control block settings written on subscription.
constexpr int IEDPOLL_TRGOPS = TRG_OPT_DATA_CHANGED | TRG_OPT_QUALITY_CHANGED | TRG_OPT_GI;
constexpr uint32_t IEDPOLL_BRCB_MASK = RCB_ELEMENT_RPT_ENA | RCB_ELEMENT_TRG_OPS | RCB_ELEMENT_GI;
constexpr uint32_t IEDPOLL_URCB_MASK = IEDPOLL_BRCB_MASK | RCB_ELEMENT_RESV;

// The IEC 61850 client driver: one device over MMS, its tags, the plan that
// discovery builds from the device's own model, and the acquisition cycle.
// Two threads meet here: the main thread (start-up, discovery, cycle) and
// the library's connection thread (reports). m_tagLock guards the tags, the
// destination objects and the push buffer; it is never held across a call
// into the library that waits for the device.
class Driver61850 {
public:
    Driver61850();
    virtual ~Driver61850();

    // Start-up, configuration and destination.
    bool Init(const std::string& programPath, const std::string& basePath);
    bool SetDataDestination();
    bool ConnectToMessageQueue();
    bool Connect();
    bool Disconnect();
    bool ShowError(const std::string& text, int code);

    // Discovery.
    bool Read();
    bool AddLeafs(const std::string& reference, std::map<std::string, std::string>& leafs);
    bool SaveDatasetDetails(const std::string& memberReference, std::string& description);
    void GetVariableSpecification(MmsVariableSpecification* spec, int depth, const std::string& prefix,
                                  std::string& description);
    // Position maps of the tags from the dataset descriptions.
    void BuildPositionMaps(const std::vector<std::string>& descriptions);
    // Leaf flags, validity, order and plan log of every tag; false when a
    // tag lacks one of its attributes.
    bool FinishTags(const std::map<std::string, std::string>& leafs);

    // Acquisition cycle.
    bool Run();
    // One pass of the cycle after the pause; false when the association is gone.
    bool RunOnce();
    bool SetPollInterval(const std::string& entry, unsigned long long ms);
    bool AfterSubscribe(const std::string& entry, bool success);
    bool UpdateTagsData(const std::string& reason, const std::string& memberKey, const MemberLeaves& leaves);
    // One report, already taken apart: the reference of the block it came
    // from and the dataset name as the device sent them (either may be
    // null), its values and the reason for inclusion of member i.
    void HandleReport(const char* rcbReference, const char* datasetName, MmsValue* values,
                      const std::function<int(int)>& reason);
    // Ends reporting on the subscribed blocks and destroys the connection, so
    // no report reaches the tags afterwards. Safe to call more than once.
    void Shutdown();

    // Set by a signal: the cycle ends and the process shuts down.
    std::atomic<bool> m_bStop;

    std::stringstream m_sstrLog;
    std::vector<std::string> m_vecConfig;
    std::vector<IEC61850Tag*> m_vecTags;
    std::vector<std::string> m_vecRcbPairs;
    std::vector<std::string> m_vecActive;
    std::vector<std::string> m_vecFailed;
    std::vector<std::string> m_vecSubscribed;
    std::map<std::string, LinkedList> m_mapDatasetDirs;
    std::map<std::string, unsigned long long> m_mapNextPoll;
    std::map<std::string, unsigned long long> m_mapPollInterval;
    bool m_bToRedis;
    bool m_bToMQTT;
    std::string m_strPSKIdentity;
    std::string m_strPSKKey;
    IedConnection m_pConnection;

    std::string m_strRedisHost;
    int m_nRedisPort;
    // The pause of each cycle (IEDPOLL_CYCLE_PAUSE_MS).
    int m_nCyclePauseMs;
    // Time allowed for each answer of the device; 0: the library's own.
    int m_nRequestTimeoutMs;
    // Set when the association is gone: the library says so, or two
    // requests in a row were not answered in time.
    bool m_bAssociationLost;
    // The last request was not answered in time.
    bool m_bTimedOut;
    // No further request to the device: the association is gone or a stop
    // was asked for. Tested before every request of discovery and of the
    // cycle, so that a stop waits for one answer at most.
    bool Halted() const { return m_bAssociationLost || m_bStop.load(); }
    std::mutex m_tagLock;

private:
    void FlushLog();
    bool HandleEntry(const std::string& entry);
    bool Subscribe(const std::string& entry);
    void PollDataset(const std::string& dataset);
    void PollAttributes(const std::string& entry);
    // Every member value of one dataset read or report to the tags, as one
    // batch (tag lock held); reason null: every member is included.
    void FeedMembers(const std::string& dataset, MmsValue* values, const std::function<int(int)>* reason);
    // The dataset of a report: the one it names, or when it names none, the
    // one discovery paired with its block; empty when no directory is known.
    std::string ReportDataset(const std::string& block, const char* datasetName) const;
    // Blocks whose reports could not be read give up reporting: their tags
    // fall back to the next way of acquisition.
    void GiveUpUnreadBlocks();
    // Records of one report or poll as one pipelined batch (tag lock held).
    void BeginBatch();
    void EndBatch();
    // Sends again the tags whose last record did not reach a destination;
    // false when some are still undelivered.
    bool ResendUnsent();
    // Reopens the destination and sends what is pending, paced after
    // failures so a refusing data store is not asked every 10 ms.
    void ServeDestination();
    // The outcome of every request to the device: notes when the
    // association is gone.
    void NoteServiceResult(IedClientError error);
    void DisableReporting(const std::string& entry);
    bool DiscoverLogicalNode(const std::string& node, std::map<std::string, std::string>& leafs,
                             std::vector<std::string>& descriptions);
    bool DiscoverRcbs(const std::string& node, ACSIClass cls, const char* infix);

    // Blocks whose reports named no known dataset (tag lock): every one
    // seen, and those still to be given up by the cycle.
    std::vector<std::string> m_vecUnreadBlocks;
    std::vector<std::string> m_vecBlocksToGiveUp;
    CHiredis* m_pBatchRedis;
    FailurePace m_destPace;
    unsigned long long m_ullDestRetryMs;
    // Chooses and opens the destination by the framework's rules.
    std::unique_ptr<DataSource> m_pDestination;
};
