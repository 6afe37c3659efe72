// Driver61850: the acquisition cycle, subscriptions, polls and reports.
#include "Driver61850.h"

#include "CHiredis.h"
#include "DataQueue.h"
#include "DriverGlobals.h"
#include "IEC61850Tag.h"
#include "MQTTPub.h"
#include "Utils.h"

#include <libiec61850/hal_thread.h>

#include <algorithm>

namespace {

// Library thread: every report of every subscribed block.
void reportCallbackFunction(void* parameter, ClientReport report)
{
    // Runs on the library's connection thread. The reason function is called only inside
    // HandleReport, while the report handle the library passed in is still current.
    Driver61850* driver = static_cast<Driver61850*>(parameter);
    driver->HandleReport(ClientReport_getRcbReference(report), ClientReport_getDataSetName(report),
                         ClientReport_getDataSetValues(report),
                         [report](int i) { return static_cast<int>(ClientReport_getReasonForInclusion(report, i)); });
}

} // namespace

bool Driver61850::Run()
{
    // Ends on a stop or when a pass finds the association gone; the result is true in both cases,
    // so the caller cannot tell them apart from it.
    while (!m_bStop.load() && RunOnce()) {
    }
    return true;
}

bool Driver61850::RunOnce()
{
    // The destination is served before the pause and the tags, so records left unsent by the last
    // pass are tried again first.
    ServeDestination();
    Thread_sleep(m_nCyclePauseMs);
    if (m_bAssociationLost || m_pConnection == nullptr ||
        IedConnection_getState(m_pConnection) != IED_STATE_CONNECTED) {
        m_sstrLog << "Connection closed by server!";
        FlushLog();
        return false;
    }
    for (IEC61850Tag* tag : m_vecTags)
        tag->Run(*this);
    // Entries are handled in order. A failed subscription ends the pass and leaves the rest for
    // the next one; a halt ends it between requests.
    for (size_t i = 0; i < m_vecActive.size() && !Halted(); ++i)
        if (!HandleEntry(m_vecActive[i]))
            break;
    GiveUpUnreadBlocks();
    // Runs after GiveUpUnreadBlocks, so entries it has just marked failed leave the active list in
    // this same pass.
    m_vecActive.erase(std::remove_if(m_vecActive.begin(), m_vecActive.end(),
                                     [this](const std::string& e) { return ListHas(m_vecFailed, e); }),
                      m_vecActive.end());
    return true;
}

bool Driver61850::SetPollInterval(const std::string& entry, unsigned long long ms)
{
    // Only poll entries ('3' followed by the dataset name) are accepted. Example: with no interval
    // yet, 1000 is set; a later 500 replaces it and a later 2000 is ignored, so the fastest
    // requested interval wins. Each change resets the next-poll mark to 1.
    if (entry.empty() || entry[0] != '3')
        return false;
    std::string d = entry.substr(1);
    unsigned long long& interval = m_mapPollInterval[d];
    // 0 is "not yet set": a tag polled fastest keeps it, quietly.
    if (interval == ms || (interval != 0 && interval < ms))
        return false;
    m_sstrLog << "Setting dataset [" << d << "]'s poll interval to " << ms;
    FlushLog();
    interval = ms;
    m_mapNextPoll[d] = 1;
    return true;
}

bool Driver61850::AfterSubscribe(const std::string& entry, bool success)
{
    // Subscribe checks m_vecSubscribed before it gets here, so it does not list a success twice; a
    // failed entry is listed once, however often it fails.
    if (success)
        m_vecSubscribed.push_back(entry);
    else if (!ListHas(m_vecFailed, entry))
        m_vecFailed.push_back(entry);
    return true;
}

bool Driver61850::UpdateTagsData(const std::string& reason, const std::string& memberKey,
                                 const MemberLeaves& leaves)
{
    for (IEC61850Tag* tag : m_vecTags)
        tag->UpdateTagsData(reason, memberKey, leaves);
    return true;
}

bool Driver61850::HandleEntry(const std::string& entry)
{
    if (entry.empty())
        return true;
    // The first character chooses the kind: '1' and '2' subscribe a BRCB or URCB, '3' polls a
    // dataset and '4' polls one tag's attributes; other characters are skipped. Only a
    // subscription can return false and end the pass.
    switch (entry[0]) {
    case '1':
    case '2':
        return Subscribe(entry);
    case '3':
        PollDataset(entry.substr(1));
        return true;
    case '4':
        PollAttributes(entry);
        return true;
    default:
        return true;
    }
}

bool Driver61850::Subscribe(const std::string& entry)
{
    if (ListHas(m_vecSubscribed, entry))
        return true;
    const bool urcb = entry[0] == '2';
    const std::string obj = entry.substr(1);
    m_sstrLog << "Subscribing to " << obj << (urcb ? "URCB - " : "BRCB - ") << obj << "...";
    FlushLog();
    auto fail = [&](const char* why) {
        m_sstrLog << "Unable to subscribe to = " << obj;
        FlushLog();
        m_sstrLog << why;
        FlushLog();
        AfterSubscribe(entry, false);
        return false;
    };

    // m_vecRcbPairs holds dataset and block references in turn, with the dataset at the even
    // index. The block's dataset must also have a directory from discovery, or its reports could
    // not be placed.
    const std::string* dataset = nullptr;
    for (size_t i = 0; i + 1 < m_vecRcbPairs.size(); i += 2) {
        if (m_vecRcbPairs[i + 1] == obj) {
            dataset = &m_vecRcbPairs[i];
            break;
        }
    }
    if (dataset == nullptr)
        return fail("Couldn't find the Dataset corresponding to the rcb!");
    if (m_mapDatasetDirs.find(*dataset) == m_mapDatasetDirs.end())
        return fail("Couldn't find the Dataset directory corresponding to the rcb's dataset!");

    IedClientError error = IED_ERROR_OK;
    ClientReportControlBlock rcb = IedConnection_getRCBValues(m_pConnection, &error, obj.c_str(), nullptr);
    NoteServiceResult(error);
    if (error != IED_ERROR_OK || rcb == nullptr) {
        if (rcb != nullptr)
            ClientReportControlBlock_destroy(rcb);
        return fail("getRCBValues service error!");
    }
    // A stop asked for during the read ends things here, before the block is enabled.
    if (m_bStop.load()) {
        ClientReportControlBlock_destroy(rcb);
        return false;
    }
    // An unbuffered block is reserved so that it stays ours; the URCB mask below writes Resv
    // together with the trigger options, the enable and GI.
    if (urcb)
        ClientReportControlBlock_setResv(rcb, true);
    ClientReportControlBlock_setTrgOps(rcb, IEDPOLL_TRGOPS);
    ClientReportControlBlock_setRptEna(rcb, true);
    ClientReportControlBlock_setGI(rcb, true);
    // The handler is installed before the write, so that a report sent as soon as the block is
    // enabled, such as the one GI asks for, already finds it.
    IedConnection_installReportHandler(m_pConnection, obj.c_str(), ClientReportControlBlock_getRptId(rcb),
                                       reportCallbackFunction, this);
    IedConnection_setRCBValues(m_pConnection, &error, rcb, urcb ? IEDPOLL_URCB_MASK : IEDPOLL_BRCB_MASK, true);
    NoteServiceResult(error);
    ClientReportControlBlock_destroy(rcb);
    if (error != IED_ERROR_OK) {
        // No handler stays behind for a block that does not report to us.
        IedConnection_uninstallReportHandler(m_pConnection, obj.c_str());
        // A late answer may still have enabled it: it must not stay taken.
        if (error == IED_ERROR_TIMEOUT && !m_bAssociationLost)
            DisableReporting(entry);
        return fail("setRCBValues service error!");
    }
    m_sstrLog << "...Successful";
    FlushLog();
    AfterSubscribe(entry, true);
    return true;
}

void Driver61850::PollDataset(const std::string& dataset)
{
    // A dataset without a map entry starts with interval 0 and next-poll mark 0, because
    // operator[] inserts both.
    if (!CheckIfTimerExpired(&m_mapNextPoll[dataset], m_mapPollInterval[dataset], false))
        return;
    m_sstrLog << "Polling the dataset = " << dataset;
    FlushLog();
    IedClientError error = IED_ERROR_OK;
    // The read waits for the device: never under the tag lock, which the
    // library's thread needs to deliver a report.
    ClientDataSet ds = IedConnection_readDataSetValues(m_pConnection, &error, dataset.c_str(), nullptr);
    NoteServiceResult(error);
    if (error != IED_ERROR_OK || ds == nullptr) {
        if (ds != nullptr)
            ClientDataSet_destroy(ds);
        m_sstrLog << "Unable to get data of the dataset = " << dataset;
        FlushLog();
        // Marks the '3' entry failed, so RunOnce drops it from the active list at the end of the
        // pass.
        AfterSubscribe("3" + dataset, false);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_tagLock);
        FeedMembers(dataset, ClientDataSet_getValues(ds), nullptr);
    }
    ClientDataSet_destroy(ds);
}

void Driver61850::PollAttributes(const std::string& entry)
{
    IEC61850Tag* tag = nullptr;
    for (IEC61850Tag* t : m_vecTags) {
        if (t->CurrentEntry() == entry) {
            tag = t;
            break;
        }
    }
    if (tag == nullptr || !tag->IsTimeToPollOrSimulate())
        return;
    const std::string obj = entry.substr(1);
    m_sstrLog << "Polling the tag = " << obj;
    FlushLog();
    std::vector<std::string> refs;
    Tokenize(obj, refs, '|', false, false, false);
    // The entry is '4' followed by four '|'-separated fields: three object references and a
    // functional constraint name used for all three reads. Any other field count skips the poll.
    if (refs.size() != 4)
        return;
    FunctionalConstraint fc = FunctionalConstraint_fromString(refs[3].c_str());
    std::string texts[3];
    bool got[3] = {false, false, false};
    // A read that fails or returns nothing leaves its slot null for UpdateFromAttributes; a halt
    // stops further reads.
    for (int i = 0; i < 3 && !Halted(); ++i) {
        IedClientError error = IED_ERROR_OK;
        MmsValue* v = IedConnection_readObject(m_pConnection, &error, refs[static_cast<size_t>(i)].c_str(), fc);
        NoteServiceResult(error);
        if (error != IED_ERROR_OK || v == nullptr) {
            if (v != nullptr)
                MmsValue_delete(v);
            continue;
        }
        texts[i] = PrintMmsValue(v);
        got[i] = true;
        MmsValue_delete(v);
    }
    // A poll cut short by a stop would send a value with the time and
    // quality of an earlier one.
    if (m_bStop.load())
        return;
    std::lock_guard<std::mutex> lock(m_tagLock);
    // m_bSentOnce is set only when the first reference was read.
    if (got[0])
        tag->m_bSentOnce = true;
    BeginBatch();
    tag->UpdateFromAttributes(got[0] ? &texts[0] : nullptr, got[1] ? &texts[1] : nullptr,
                              got[2] ? &texts[2] : nullptr);
    EndBatch();
}

void Driver61850::HandleReport(const char* rcbReference, const char* datasetName, MmsValue* values,
                               const std::function<int(int)>& reason)
{
    const std::string block = rcbReference != nullptr ? rcbReference : "";
    // The lock is taken before the dataset lookup and held through FeedMembers, so a report's
    // updates never interleave with the main thread's tag updates and batches.
    std::lock_guard<std::mutex> lock(m_tagLock);
    const std::string dataset = ReportDataset(block, datasetName);
    if (!dataset.empty()) {
        FeedMembers(dataset, values, &reason);
        return;
    }
    // Values whose dataset is unknown cannot be placed: the block's tags
    // must be served another way.
    if (!ListHas(m_vecUnreadBlocks, block)) {
        // m_vecUnreadBlocks remembers every such block, so each one is queued for giving up only
        // once.
        m_vecUnreadBlocks.push_back(block);
        m_vecBlocksToGiveUp.push_back(block);
    }
}

std::string Driver61850::ReportDataset(const std::string& block, const char* datasetName) const
{
    std::string dataset;
    if (datasetName != nullptr && *datasetName != '\0') {
        dataset = datasetName;
        // Example: "LD0/LLN0$DS1" becomes "LD0/LLN0.DS1" before it is looked up in the directory
        // map.
        std::replace(dataset.begin(), dataset.end(), '$', '.');
    } else {
        // Devices often leave the name out of their reports.
        for (size_t i = 0; i + 1 < m_vecRcbPairs.size(); i += 2) {
            if (m_vecRcbPairs[i + 1] == block) {
                dataset = m_vecRcbPairs[i];
                break;
            }
        }
    }
    return m_mapDatasetDirs.count(dataset) != 0 ? dataset : std::string();
}

void Driver61850::GiveUpUnreadBlocks()
{
    // After a stop the shutdown ends reporting on every block.
    if (Halted())
        return;
    std::vector<std::string> blocks;
    {
        std::lock_guard<std::mutex> lock(m_tagLock);
        // The list is swapped out under the lock and the device requests below run without it, so
        // the report thread can queue new blocks in the meantime.
        blocks.swap(m_vecBlocksToGiveUp);
    }
    for (const std::string& block : blocks) {
        m_sstrLog << "Reports of [" << block << "] name no dataset known from discovery: they are dropped";
        FlushLog();
        // Both the buffered ('1') and the unbuffered ('2') entry of the block are checked. Each
        // one found is unsubscribed and has its reporting disabled on the device. It is then
        // marked failed, so RunOnce drops it from the active list.
        for (const char* kind : {"1", "2"}) {
            const std::string entry = kind + block;
            auto it = std::find(m_vecSubscribed.begin(), m_vecSubscribed.end(), entry);
            if (it == m_vecSubscribed.end())
                continue;
            m_vecSubscribed.erase(it);
            IedConnection_uninstallReportHandler(m_pConnection, block.c_str());
            DisableReporting(entry);
            AfterSubscribe(entry, false);
        }
    }
}

void Driver61850::FeedMembers(const std::string& dataset, MmsValue* values, const std::function<int(int)>* reason)
{
    auto dir = m_mapDatasetDirs.find(dataset);
    if (dir == m_mapDatasetDirs.end())
        return;
    // Example: a directory of 5 members and a report carrying 3 values feed members 0 to 2; a
    // value that is neither an array nor a structure feeds none.
    const int count = dir->second != nullptr ? LinkedList_size(dir->second) : 0;
    int present = 0;
    if (values != nullptr && (MmsValue_getType(values) == MMS_ARRAY || MmsValue_getType(values) == MMS_STRUCTURE))
        present = static_cast<int>(MmsValue_getArraySize(values));
    BeginBatch();
    // Members the device did not send, or did not include, are left out: a
    // made-up value would overwrite a real one.
    MemberLeaves leaves;
    for (int i = 0; i < count && i < present; ++i) {
        // A reason of 0 means the member was not included in this report.
        if (reason != nullptr && (*reason)(i) == 0)
            continue;
        MmsValue* element = MmsValue_getElement(values, i);
        if (element == nullptr)
            continue;
        // The pieces come from the value tree, never from its printed text,
        // which the device's own strings could shift.
        FlattenMember(element, leaves);
        UpdateTagsData("", MemberKey(dataset, i), leaves);
    }
    EndBatch();
}

void Driver61850::BeginBatch()
{
    for (IEC61850Tag* tag : m_vecTags)
        tag->m_bSentInBatch = false;
    // m_pBatchRedis is set only when Redis is open, pending records have been settled and a batch
    // has begun; otherwise EndBatch does nothing.
    m_pBatchRedis = nullptr;
    // Records of unknown outcome are settled first; until the store has told
    // what it kept, the tags keep their values unsent.
    if (g_pHiredis != nullptr && SettleDataQueue() && DataQueuePusher().BeginBatch())
        m_pBatchRedis = g_pHiredis;
}

void Driver61850::EndBatch()
{
    if (m_pBatchRedis == nullptr)
        return;
    m_pBatchRedis = nullptr;
    // Each tag that sent in the batch, with the place of its last record
    // (the ones before it are stored when it is).
    std::vector<std::pair<IEC61850Tag*, long>> sent;
    for (IEC61850Tag* tag : m_vecTags)
        if (tag->m_bSentInBatch)
            sent.emplace_back(tag, tag->m_nQueuedIndex);
    std::string why;
    // The tag list is copied into the callback. Example: a tag whose last record sat at index 2 is
    // marked unsent when stored has only two entries or when entry 2 is false; a tag with a
    // negative index is always marked unsent.
    const ListPusher::Result r = EndDataQueueBatch(
        [sent](const std::vector<bool>& stored) {
            for (const auto& [tag, at] : sent)
                if (at < 0 || static_cast<size_t>(at) >= stored.size() || !stored[static_cast<size_t>(at)])
                    tag->m_bUnsent = true;
        },
        &why);
    // Only a result other than Stored is logged; the tags' unsent flags are set by the callback
    // above.
    if (r != ListPusher::Result::Stored) {
        m_sstrLog << "DataSource: Unable to log the data to Data Sink Queue " << DATA_MSGQ_NAME << " (" << why << ")";
        FlushLog();
    }
}

void Driver61850::ServeDestination()
{
    // The report thread drops a failed destination: test and reopen it
    // under the tag lock.
    std::lock_guard<std::mutex> lock(m_tagLock);
    unsigned long long now = GetTimeMillisecs();
    // While a paced retry time still lies ahead, nothing is tried.
    if (now < m_ullDestRetryMs)
        return;
    bool ok = true;
    // A destination is opened only when neither Redis nor MQTT is open.
    if (g_pHiredis == nullptr && g_pMQTTPub == nullptr)
        ok = ConnectToMessageQueue();
    if (ok)
        ok = ResendUnsent();
    if (ok) {
        m_destPace.Succeeded();
        m_ullDestRetryMs = 0;
        return;
    }
    // Each failure sets the next try PauseMs after now; a success clears the retry time.
    m_destPace.Failed(now);
    m_ullDestRetryMs = now + m_destPace.PauseMs();
}

bool Driver61850::ResendUnsent()
{
    size_t n = 0;
    for (IEC61850Tag* tag : m_vecTags)
        n += tag->m_bUnsent ? 1 : 0;
    if (n == 0)
        return true;
    if (g_pHiredis == nullptr && g_pMQTTPub == nullptr)
        return false;
    m_sstrLog << "Sending again " << n << " record(s) not delivered";
    FlushLog();
    BeginBatch();
    // Each unsent tag sends its last value again inside one batch, whose outcome can mark it
    // unsent again.
    for (IEC61850Tag* tag : m_vecTags)
        if (tag->m_bUnsent)
            tag->SendDataToUpstream(tag->m_strLastValue);
    EndBatch();
    for (IEC61850Tag* tag : m_vecTags)
        if (tag->m_bUnsent)
            return false;
    // Also false when neither destination is open after the batch.
    return g_pHiredis != nullptr || g_pMQTTPub != nullptr;
}

void Driver61850::NoteServiceResult(IedClientError error)
{
    // Trace: a first timeout while the library still reports connected sets m_bTimedOut, logs and
    // returns. A second timeout in a row, or a timeout after the library reports the link down,
    // marks the association lost. Any other result except a lost or missing connection,
    // IED_ERROR_OK included, clears m_bTimedOut.
    if (error == IED_ERROR_TIMEOUT) {
        // One late answer costs that request only. The association is gone
        // when the library says so, or when the next request is not
        // answered either.
        const bool gone =
            m_bTimedOut || m_pConnection == nullptr || IedConnection_getState(m_pConnection) != IED_STATE_CONNECTED;
        m_bTimedOut = true;
        if (!gone) {
            m_sstrLog << "The device did not answer in time. Error [" << error << "]";
            FlushLog();
            return;
        }
    } else if (error != IED_ERROR_CONNECTION_LOST && error != IED_ERROR_NOT_CONNECTED) {
        // Answered, even if with a refusal.
        m_bTimedOut = false;
        return;
    }
    // The loss is logged only the first time.
    if (!m_bAssociationLost) {
        m_sstrLog << "The device does not answer. Error [" << error << "]";
        FlushLog();
    }
    m_bAssociationLost = true;
}

void Driver61850::DisableReporting(const std::string& entry)
{
    const bool urcb = entry[0] == '2';
    const std::string obj = entry.substr(1);
    IedClientError error = IED_ERROR_OK;
    ClientReportControlBlock rcb = IedConnection_getRCBValues(m_pConnection, &error, obj.c_str(), nullptr);
    NoteServiceResult(error);
    if (error != IED_ERROR_OK || rcb == nullptr) {
        if (rcb != nullptr)
            ClientReportControlBlock_destroy(rcb);
        return;
    }
    ClientReportControlBlock_setRptEna(rcb, false);
    // Only the enable flag, and Resv for an unbuffered block, are written, so the block's other
    // settings stay as they are.
    uint32_t mask = RCB_ELEMENT_RPT_ENA;
    if (urcb) {
        ClientReportControlBlock_setResv(rcb, false);
        mask |= RCB_ELEMENT_RESV;
    }
    IedConnection_setRCBValues(m_pConnection, &error, rcb, mask, true);
    NoteServiceResult(error);
    ClientReportControlBlock_destroy(rcb);
    m_sstrLog << "Reporting of " << obj << (error == IED_ERROR_OK ? " disabled" : " could not be disabled");
    FlushLog();
}

void Driver61850::Shutdown()
{
    if (m_pConnection == nullptr)
        return;
    // Blocks are disabled only while connected, and the loop ends as soon as a request finds the
    // association lost.
    if (IedConnection_getState(m_pConnection) == IED_STATE_CONNECTED)
        for (size_t i = 0; i < m_vecSubscribed.size() && !m_bAssociationLost; ++i)
            DisableReporting(m_vecSubscribed[i]);
    // Stops the library's thread: no report reaches the tags after this.
    IedConnection_destroy(m_pConnection);
    // Clearing the handle makes a repeated call return at once.
    m_pConnection = nullptr;
}
