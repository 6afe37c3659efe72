/*
 * Builds an IEC 61850 server model in memory and lets tests drive its values. The constructor
 * creates the logical nodes, data objects, datasets and report control blocks. It then creates the
 * server on that model, installs the read-access hook and gives every MV a first value. Start
 * serves the model. Each setter locks the data model so that a value, its quality and its time
 * stamp change in one step. Reads of objects listed in denied_ are refused through ReadAccess, and
 * denied_ is shared under deniedLock_ with DenyReads.
 */
#include "IedTestServer.h"

#include "Process.h"

#include <libiec61850/hal_time.h>
#include <libiec61850/iec61850_cdc.h>
#include <libiec61850/iec61850_dynamic_model.h>

#include <algorithm>
#include <stdexcept>

namespace qelotest {

namespace {

// Looks up a named child of a data object and casts it to an attribute; no type or null check is
// made.
DataAttribute* Attr(DataObject* obj, const char* name)
{
    return reinterpret_cast<DataAttribute*>(ModelNode_getChild(reinterpret_cast<ModelNode*>(obj), name));
}

}  // namespace

IedTestServer::IedTestServer(int benchMembers)
{
    model_ = IedModel_create("TEST");
    LogicalDevice* ld = LogicalDevice_create("LD0", model_);
    LogicalNode* lln0 = LogicalNode_create("LLN0", ld);
    LogicalNode* mmxu = LogicalNode_create("MMXU1", ld);
    LogicalNode* ggio = LogicalNode_create("GGIO1", ld);

    // mvs_ and mvNames_ are filled in step, so index i of one names the object at index i of the
    // other, which is what Mv relies on.
    for (const char* n : {"TotW", "Hz", "A", "VAr", "PF", "TotWh"}) {
        mvs_.push_back(CDC_MV_create(n, reinterpret_cast<ModelNode*>(mmxu), 0, false));
        mvNames_.push_back(n);
    }
    ind1_ = CDC_SPS_create("Ind1", reinterpret_cast<ModelNode*>(ggio), 0);

    txt_ = DataObject_create("Txt", reinterpret_cast<ModelNode*>(ggio), 0);
    DataAttribute_create("stVal", reinterpret_cast<ModelNode*>(txt_), IEC61850_VISIBLE_STRING_64, IEC61850_FC_ST,
                         TRG_OPT_DATA_CHANGED, 0, 0);
    DataAttribute_create("q", reinterpret_cast<ModelNode*>(txt_), IEC61850_QUALITY, IEC61850_FC_ST,
                         TRG_OPT_QUALITY_CHANGED, 0, 0);
    DataAttribute_create("t", reinterpret_cast<ModelNode*>(txt_), IEC61850_TIMESTAMP, IEC61850_FC_ST, 0, 0, 0);

    // The loop runs twice, once for each pointer, and the pointer's address chooses whether the
    // object is named Note or Memo.
    for (DataObject** text : {&note_, &memo_}) {
        *text = DataObject_create(text == &note_ ? "Note" : "Memo", reinterpret_cast<ModelNode*>(ggio), 0);
        DataAttribute_create("stVal", reinterpret_cast<ModelNode*>(*text), IEC61850_UNICODE_STRING_255,
                             IEC61850_FC_ST, TRG_OPT_DATA_CHANGED, 0, 0);
        DataAttribute_create("q", reinterpret_cast<ModelNode*>(*text), IEC61850_QUALITY, IEC61850_FC_ST,
                             TRG_OPT_QUALITY_CHANGED, 0, 0);
        DataAttribute_create("t", reinterpret_cast<ModelNode*>(*text), IEC61850_TIMESTAMP, IEC61850_FC_ST, 0, 0, 0);
    }

    noq_ = DataObject_create("AnNoQ", reinterpret_cast<ModelNode*>(ggio), 0);
    // AnNoQ is built by hand with mag.f and t but no q attribute, which UpdateMv would look up, so
    // it is left unset.
    DataAttribute* mag = DataAttribute_create("mag", reinterpret_cast<ModelNode*>(noq_), IEC61850_CONSTRUCTED,
                                              IEC61850_FC_MX, TRG_OPT_DATA_CHANGED, 0, 0);
    DataAttribute_create("f", reinterpret_cast<ModelNode*>(mag), IEC61850_FLOAT32, IEC61850_FC_MX,
                         TRG_OPT_DATA_CHANGED, 0, 0);
    DataAttribute_create("t", reinterpret_cast<ModelNode*>(noq_), IEC61850_TIMESTAMP, IEC61850_FC_MX, 0, 0, 0);

    DataSet* ds1 = DataSet_create("DS1", lln0);
    // Dataset members are written as logical node, functional constraint and data object joined by
    // '$'; -1 adds the member as a whole rather than one array element.
    DataSetEntry_create(ds1, "MMXU1$MX$TotW", -1, nullptr);
    DataSetEntry_create(ds1, "GGIO1$ST$Ind1", -1, nullptr);
    DataSet* ds2 = DataSet_create("DS2", lln0);
    DataSetEntry_create(ds2, "MMXU1$MX$Hz", -1, nullptr);
    DataSet* dsp = DataSet_create("DSP", lln0);
    DataSetEntry_create(dsp, "MMXU1$MX$A", -1, nullptr);
    DataSetEntry_create(dsp, "GGIO1$ST$Txt", -1, nullptr);
    DataSet* dsn = DataSet_create("DSN", lln0);
    DataSetEntry_create(dsn, "MMXU1$MX$VAr", -1, nullptr);
    DataSet* dsq = DataSet_create("DSQ", lln0);
    DataSetEntry_create(dsq, "GGIO1$MX$AnNoQ", -1, nullptr);
    DataSet* dsu = DataSet_create("DSU", lln0);
    DataSetEntry_create(dsu, "GGIO1$ST$Note", -1, nullptr);

    const uint8_t trg = TRG_OPT_DATA_CHANGED | TRG_OPT_QUALITY_CHANGED | TRG_OPT_GI;
    const uint8_t opt = RPT_OPT_SEQ_NUM | RPT_OPT_TIME_STAMP | RPT_OPT_REASON_FOR_INCLUSION | RPT_OPT_DATA_SET;
    ReportControlBlock_create("brcbA", lln0, "brcbA", true, "DS1", 1, trg, opt, 0, 0);
    ReportControlBlock_create("urcbA", lln0, "urcbA", false, "DS1", 1, trg, opt, 0, 0);
    ReportControlBlock_create("urcbB", lln0, "urcbB", false, "DS2", 1, trg, opt, 0, 0);
    // urcbN takes the same options as the others except RPT_OPT_DATA_SET, so its reports carry no
    // dataset name.
    ReportControlBlock_create("urcbN", lln0, "urcbN", false, "DSN", 1, trg, opt & ~RPT_OPT_DATA_SET, 0, 0);

    // With benchMembers 3, GGIO2 gets AnIn1, AnIn2 and AnIn3, each also entered in DSB, and
    // urcbBench reports on DSB.
    if (benchMembers > 0) {
        LogicalNode* ggio2 = LogicalNode_create("GGIO2", ld);
        DataSet* dsb = DataSet_create("DSB", lln0);
        for (int i = 1; i <= benchMembers; ++i) {
            std::string n = "AnIn" + std::to_string(i);
            bench_.push_back(CDC_MV_create(n.c_str(), reinterpret_cast<ModelNode*>(ggio2), 0, false));
            DataSetEntry_create(dsb, ("GGIO2$MX$" + n).c_str(), -1, nullptr);
        }
        ReportControlBlock_create("urcbBench", lln0, "urcbBench", false, "DSB", 1, trg, opt, 0, 0);
    }

    server_ = IedServer_create(model_);
    IedServer_setReadAccessHandler(server_, ReadAccess, this);
    // Every MV and bench member gets value 0, good quality and one shared time stamp before the
    // server can be started, so a first read finds valid data.
    uint64_t now = Hal_getTimeInMs();
    for (size_t i = 0; i < mvs_.size(); ++i)
        UpdateMv(mvs_[i], 0.0f, QUALITY_VALIDITY_GOOD, now);
    for (DataObject* b : bench_)
        UpdateMv(b, 0.0f, QUALITY_VALIDITY_GOOD, now);
    SetText("idle");
    SetNote("idle");
}

IedTestServer::~IedTestServer()
{
    // The server is stopped and destroyed before the model it was created on.
    if (server_ != nullptr) {
        IedServer_stop(server_);
        IedServer_destroy(server_);
    }
    if (model_ != nullptr)
        IedModel_destroy(model_);
}

void IedTestServer::Start(int port)
{
    // The lambda tries the given port and explains a failure through why. port_ is recorded only
    // once the server is running.
    StartServer("ied test server", IedServer_isRunning(server_), port, [this](int p, std::string* why) {
        IedServer_start(server_, p);
        if (!IedServer_isRunning(server_)) {
            *why = "IedServer_start failed on port " + std::to_string(p);
            return false;
        }
        port_ = p;
        return true;
    });
}

void IedTestServer::Stop()
{
    IedServer_stop(server_);
}

int IedTestServer::Connections()
{
    return IedServer_getNumberOfOpenConnections(server_);
}

DataObject* IedTestServer::Mv(const std::string& name)
{
    // Linear search by name; "PF", for example, matches index 4. Any name not among the six MVs
    // throws.
    for (size_t i = 0; i < mvNames_.size(); ++i)
        if (mvNames_[i] == name)
            return mvs_[i];
    throw std::runtime_error("no MV " + name);
}

void IedTestServer::UpdateMv(DataObject* mv, float value, Quality q, uint64_t now)
{
    DataAttribute* mag = Attr(mv, "mag");
    // The attribute lookups happen before the lock, which then covers only the three updates.
    DataAttribute* f = reinterpret_cast<DataAttribute*>(ModelNode_getChild(reinterpret_cast<ModelNode*>(mag), "f"));
    IedServer_lockDataModel(server_);
    IedServer_updateUTCTimeAttributeValue(server_, Attr(mv, "t"), now);
    IedServer_updateQuality(server_, Attr(mv, "q"), q);
    IedServer_updateFloatAttributeValue(server_, f, value);
    IedServer_unlockDataModel(server_);
}

void IedTestServer::SetMv(const std::string& name, float value, Quality q)
{
    UpdateMv(Mv(name), value, q, Hal_getTimeInMs());
}

void IedTestServer::SetInd1(bool value, Quality q)
{
    IedServer_lockDataModel(server_);
    IedServer_updateUTCTimeAttributeValue(server_, Attr(ind1_, "t"), Hal_getTimeInMs());
    IedServer_updateQuality(server_, Attr(ind1_, "q"), q);
    IedServer_updateBooleanAttributeValue(server_, Attr(ind1_, "stVal"), value);
    IedServer_unlockDataModel(server_);
}

void IedTestServer::SetText(const std::string& text)
{
    // The text is copied because the visible-string update takes a non-const char pointer, which
    // the caller's string cannot supply.
    std::string copy = text;
    IedServer_lockDataModel(server_);
    IedServer_updateUTCTimeAttributeValue(server_, Attr(txt_, "t"), Hal_getTimeInMs());
    IedServer_updateVisibleStringAttributeValue(server_, Attr(txt_, "stVal"), &copy[0]);
    IedServer_unlockDataModel(server_);
}

void IedTestServer::SetNote(const std::string& text)
{
    // The generic update takes a text of any length.
    MmsValue* value = MmsValue_newMmsString(text.c_str());
    // Both objects get the same value object, which is freed only after the lock is released, once
    // both updates are done.
    IedServer_lockDataModel(server_);
    for (DataObject* o : {note_, memo_}) {
        IedServer_updateUTCTimeAttributeValue(server_, Attr(o, "t"), Hal_getTimeInMs());
        IedServer_updateAttributeValue(server_, Attr(o, "stVal"), value);
    }
    IedServer_unlockDataModel(server_);
    MmsValue_delete(value);
}

void IedTestServer::SetBench(int index, float value)
{
    // at() throws std::out_of_range for an index outside bench_; index 0 is AnIn1.
    UpdateMv(bench_.at(static_cast<size_t>(index)), value, QUALITY_VALIDITY_GOOD, Hal_getTimeInMs());
}

MmsDataAccessError IedTestServer::ReadAccess(LogicalDevice*, LogicalNode*, DataObject* object, FunctionalConstraint,
                                             ClientConnection, void* self)
{
    IedTestServer* server = static_cast<IedTestServer*>(self);
    // The library calls this hook while DenyReads may change denied_ from the test's thread, so
    // both take deniedLock_.
    std::lock_guard<std::mutex> lock(server->deniedLock_);
    const bool denied = std::find(server->denied_.begin(), server->denied_.end(), object) != server->denied_.end();
    // A denied object is answered as if it did not exist; any object not in the list reads
    // normally.
    return denied ? DATA_ACCESS_ERROR_OBJECT_NONE_EXISTENT : DATA_ACCESS_ERROR_SUCCESS;
}

void IedTestServer::DenyReads(const std::string& name, bool on)
{
    DataObject* mv = Mv(name);
    std::lock_guard<std::mutex> lock(deniedLock_);
    // Any earlier entry is removed first, so turning a name on twice leaves one entry and turning
    // it off removes it entirely.
    denied_.erase(std::remove(denied_.begin(), denied_.end(), mv), denied_.end());
    if (on)
        denied_.push_back(mv);
}

void IedTestServer::Tick(int step)
{
    uint64_t now = Hal_getTimeInMs();
    // At step 2, Hz (i = 1) gets 2 × 1.25 + 1 = 3.5, and bench member i = 3 gets 2 + 0.5 × 3 =
    // 3.5. All of these updates share one time stamp.
    for (size_t i = 0; i < mvs_.size(); ++i)
        UpdateMv(mvs_[i], static_cast<float>(step) * 1.25f + static_cast<float>(i), QUALITY_VALIDITY_GOOD, now);
    for (size_t i = 0; i < bench_.size(); ++i)
        UpdateMv(bench_[i], static_cast<float>(step) + 0.5f * static_cast<float>(i), QUALITY_VALIDITY_GOOD, now);
    // Ind1 is true on odd steps and false on even ones.
    SetInd1(step % 2 == 1);
}

}  // namespace qelotest
