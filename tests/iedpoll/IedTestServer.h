#pragma once

#include <libiec61850/iec61850_server.h>

#include <mutex>
#include <string>
#include <vector>

namespace qelotest {

// A real IEC 61850 server (the library's server API, dynamic model) for the
// driver's tests. Model of IED "TEST", logical device "TESTLD0":
//   MMXU1: TotW, Hz, A, VAr, PF, TotWh (MV: mag.f, q, t; FC MX; PF and
//          TotWh in no dataset)
//   GGIO1: Ind1 (SPS: stVal, q, t; FC ST), Txt (stVal visible string, q, t;
//          FC ST), AnNoQ (mag.f and t, no quality; FC MX), Note and Memo
//          (stVal a unicode string that may exceed its declared 255, q, t;
//          FC ST)
//   GGIO2: AnIn1..AnIn<n> (MV) when built with bench members
//   LLN0 datasets: DS1 = TotW, Ind1 (BRCB brcbA, URCB urcbA); DS2 = Hz
//   (URCB urcbB); DSP = A, Txt (no report control block); DSN = VAr (URCB
//   urcbN, whose reports leave the dataset name out); DSQ = AnNoQ; DSU =
//   Note (no report control block; Memo is in no dataset);
//   DSB = AnIn1..n (URCB urcbBench).
class IedTestServer {
public:
    explicit IedTestServer(int benchMembers = 0);
    ~IedTestServer();
    IedTestServer(const IedTestServer&) = delete;
    IedTestServer& operator=(const IedTestServer&) = delete;

    // port 0: a free port. Throws when the server does not come up.
    void Start(int port = 0);
    // Drops every association and refuses new ones until Start.
    void Stop();
    int port() const { return port_; }
    int Connections();

    // Value, quality and time stamp change together, as a device does.
    void SetMv(const std::string& name, float value, Quality q = QUALITY_VALIDITY_GOOD);
    void SetInd1(bool value, Quality q = QUALITY_VALIDITY_GOOD);
    void SetText(const std::string& text);
    // Note's and Memo's stVal (UTF-8, any length).
    void SetNote(const std::string& text);
    void SetBench(int index, float value);
    // While on, every read of the named MV (a dataset member or one of its
    // attributes) is answered with a data-access error; reports still carry
    // its values.
    void DenyReads(const std::string& name, bool on);
    // One step of the timeline: every MV and the bench members take a new
    // value derived from step, Ind1 toggles.
    void Tick(int step);

private:
    DataObject* Mv(const std::string& name);
    static MmsDataAccessError ReadAccess(LogicalDevice* ld, LogicalNode* ln, DataObject* object,
                                         FunctionalConstraint fc, ClientConnection connection, void* self);
    void UpdateMv(DataObject* mv, float value, Quality q, uint64_t now);

    IedModel* model_ = nullptr;
    IedServer server_ = nullptr;
    int port_ = 0;
    std::vector<DataObject*> mvs_;
    std::vector<std::string> mvNames_;
    DataObject* ind1_ = nullptr;
    DataObject* txt_ = nullptr;
    DataObject* noq_ = nullptr;
    DataObject* note_ = nullptr;
    DataObject* memo_ = nullptr;
    std::vector<DataObject*> bench_;
    std::mutex deniedLock_;
    std::vector<DataObject*> denied_;
};

}  // namespace qelotest
