// The acquisition cycle against the in-process test server: reports,
// dataset polls, attribute polls, fall-back, destination faults, the
// association dropped, and reports the handler must survive.
#include "CHiredis.h"
#include "DataQueue.h"
#include "DriverGlobals.h"
#include "IEC61850Tag.h"
#include "IedFixture.h"
#include "IedTestUtil.h"
#include "RedisServer.h"
#include "SlowLink.h"

#include <libiec61850/mms_value.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <thread>

using namespace qelotest;

namespace {

using Strings = std::vector<std::string>;
const std::string kLn0 = "TESTLD0/LLN0";

// Another client of the same device that holds report control blocks, so
// that the driver's own subscription is refused by the device.
class Occupier {
public:
    explicit Occupier(int port)
    {
        con_ = IedConnection_create();
        IedClientError e;
        IedConnection_connect(con_, &e, "127.0.0.1", port);
        EXPECT_EQ(e, IED_ERROR_OK);
    }
    ~Occupier() { IedConnection_destroy(con_); }
    void Hold(const std::string& rcbRef, bool buffered)
    {
        IedClientError e;
        ClientReportControlBlock rcb = IedConnection_getRCBValues(con_, &e, rcbRef.c_str(), nullptr);
        ASSERT_EQ(e, IED_ERROR_OK);
        uint32_t mask = RCB_ELEMENT_RPT_ENA;
        if (!buffered) {
            ClientReportControlBlock_setResv(rcb, true);
            mask |= RCB_ELEMENT_RESV;
        }
        ClientReportControlBlock_setRptEna(rcb, true);
        IedConnection_setRCBValues(con_, &e, rcb, mask, true);
        ClientReportControlBlock_destroy(rcb);
        ASSERT_EQ(e, IED_ERROR_OK);
    }

private:
    IedConnection con_;
};

class IedCycleTest : public IedFixture {
protected:
    void SetUp() override
    {
        IedFixture::SetUp();
        redis_.start();
        g_strHomeDir = home_.path();
        g_pHiredis = nullptr;
        g_pMQTTPub = nullptr;
    }
    void TearDown() override
    {
        driver_.reset();
        delete g_pHiredis;
        g_pHiredis = nullptr;
        ResetDataQueue();
    }

    Driver61850& Start(const Strings& lines, int port = 0, int requestTimeoutMs = 0)
    {
        driver_ = Connected(lines, port, requestTimeoutMs);
        driver_->m_nRedisPort = redis_.port();
        driver_->SetDataDestination();
        EXPECT_TRUE(driver_->Read());
        return *driver_;
    }

    // Runs cycles until cond holds; false when the time ran out or the cycle ended.
    bool RunUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 10s)
    {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (!driver_->RunOnce())
                return cond();
            if (cond())
                return true;
        }
        return false;
    }

    // Records of thedata so far (kept across calls).
    const Strings& Records()
    {
        PopRecords(redis_, records_);
        return records_;
    }
    // The first record of tag tid with value val so far ("" when none).
    std::string RecordWith(const std::string& tid, const std::string& val)
    {
        const Strings& r = Records();
        auto it = std::find_if(r.begin(), r.end(), [&](const std::string& s) {
            return s.find("{\"tid\":\"" + tid + "\",") == 0 && s.find("\"val\":\"" + val + "\"") != std::string::npos;
        });
        return it == r.end() ? std::string() : *it;
    }
    std::function<bool()> HasRecord(const std::string& tid, const std::string& val)
    {
        return [this, tid, val] { return !RecordWith(tid, val).empty(); };
    }
    size_t CountOf(const std::string& tid)
    {
        const Strings& r = Records();
        return static_cast<size_t>(std::count_if(r.begin(), r.end(), [&](const std::string& s) {
            return s.find("{\"tid\":\"" + tid + "\",") == 0;
        }));
    }
    bool Has(const Strings& list, const std::string& item)
    {
        return std::find(list.begin(), list.end(), item) != list.end();
    }

    RedisServer redis_;
    TempDir home_{"iedhome"};
    std::unique_ptr<Driver61850> driver_;
    Strings records_;
};

// A whole record of the test server's device: the device's time stamp
// (printed as yyyymmddhhmmss.mmmZ) in "dt", its quality in "q".
::testing::AssertionResult IsRecord(const std::string& record, const std::string& tid, const std::string& tn,
                                    const std::string& val, const std::string& q = "0000000000000")
{
    const std::string head = "{\"tid\":\"" + tid + "\",\"tt\":\"1\",\"tn\":\"" + tn + "\",\"val\":\"" + val +
                             "\",\"dt\":\"";
    const std::string tail = "Z\",\"q\":\"" + q + "\",\"fmt\":\"0\",\"drv\":\"iedpoll_drv_17\",\"ts\":\"";
    const size_t stamp = 18;
    if (record.compare(0, head.size(), head) != 0 || record.size() < head.size() + stamp + tail.size() + 25 ||
        record.compare(head.size() + stamp, tail.size(), tail) != 0 || record.back() != '}')
        return ::testing::AssertionFailure() << record;
    for (size_t i = 0; i < stamp; ++i)
        if (!isdigit(static_cast<unsigned char>(record[head.size() + i])) && i != 14)
            return ::testing::AssertionFailure() << "dt: " << record;
    return ::testing::AssertionSuccess();
}

std::string IndLine(const std::string& tid)
{
    return IedTagLine(tid, "Ind1", "100", "TESTLD0/GGIO1.Ind1.stVal", "TESTLD0/GGIO1.Ind1.t", "TESTLD0/GGIO1.Ind1.q");
}

}  // namespace

TEST_F(IedCycleTest, ReportsFeedTheTags)
{
    server_.SetMv("TotW", 23.456f);
    Driver61850& d = Start({MvLine("1", "TESTLD0/MMXU1.TotW"), IndLine("2")});
    // The general interrogation delivers both members at once.
    ASSERT_TRUE(RunUntil([&] { return HasRecord("1", "23.46")() && HasRecord("2", "false")(); })) << Records().size();
    EXPECT_TRUE(Has(d.m_vecSubscribed, "1" + kLn0 + ".BR.brcbA"));
    EXPECT_EQ(d.m_vecActive, Strings{"1" + kLn0 + ".BR.brcbA"});
    const std::string first = Records()[0];
    EXPECT_TRUE(IsRecord(first, "1", "TotW", "23.46"));

    // A change of one member: a report with only that member included.
    size_t ind = CountOf("2");
    server_.SetMv("TotW", 7.0f);
    ASSERT_TRUE(RunUntil(HasRecord("1", "7.00")));
    for (int i = 0; i < 20; ++i)
        d.RunOnce();
    EXPECT_EQ(CountOf("2"), ind);
    server_.SetInd1(true);
    ASSERT_TRUE(RunUntil(HasRecord("2", "true")));
    // A quality change alone is reported and sent.
    server_.SetMv("TotW", 7.0f, QUALITY_VALIDITY_QUESTIONABLE);
    ASSERT_TRUE(RunUntil([&] {
        const Strings& r = Records();
        return r.back().find("{\"tid\":\"1\"") == 0 && r.back().find("\"q\":\"0000000000000\"") == std::string::npos;
    }));
}

TEST_F(IedCycleTest, RefusedBlocksFallBackToPollsInOrder)
{
    Occupier other(server_.port());
    other.Hold(kLn0 + ".BR.brcbA", true);
    other.Hold(kLn0 + ".RP.urcbA", false);
    server_.SetMv("TotW", 5.0f);
    server_.SetMv("PF", 0.5f);
    Driver61850& d = Start({MvLine("1", "TESTLD0/MMXU1.TotW"), MvLine("9", "TESTLD0/MMXU1.PF", "50")});
    ASSERT_EQ(d.m_vecTags[1]->m_vecOrder.size(), 1u);

    // First cycle: the BRCB is refused, and the failure ends the cycle before
    // the PF tag's attribute poll.
    ASSERT_TRUE(d.RunOnce());
    EXPECT_TRUE(Has(d.m_vecFailed, "1" + kLn0 + ".BR.brcbA"));
    EXPECT_TRUE(d.m_vecTags[1]->m_strLastValue.empty());
    // Next cycle: the URCB, refused too; then the dataset poll.
    ASSERT_TRUE(d.RunOnce());
    EXPECT_TRUE(Has(d.m_vecFailed, "2" + kLn0 + ".RP.urcbA"));
    ASSERT_TRUE(RunUntil(HasRecord("1", "5.00")));
    EXPECT_EQ(d.m_vecTags[0]->CurrentEntry(), "3" + kLn0 + ".DS1");
    EXPECT_TRUE(d.m_vecSubscribed.empty());
    // The attribute poll keeps the value as the library prints it.
    ASSERT_TRUE(RunUntil(HasRecord("9", "0.500000")));
    server_.SetMv("TotW", 6.0f);
    server_.SetMv("PF", 0.75f);
    EXPECT_TRUE(RunUntil(HasRecord("1", "6.00")));
    EXPECT_TRUE(RunUntil(HasRecord("9", "0.750000")));
}

TEST_F(IedCycleTest, EveryGoodTagIsServed)
{
    // A structured attribute as the value: no dataset places it, so its
    // attributes are polled; the tag of the leaf is served by the report.
    server_.SetMv("TotW", 5.0f);
    Driver61850& d = Start({IedTagLine("1", "TotW", "100", "TESTLD0/MMXU1.TotW.mag", "TESTLD0/MMXU1.TotW.t",
                                       "TESTLD0/MMXU1.TotW.q"),
                            MvLine("2", "TESTLD0/MMXU1.TotW")});
    ASSERT_TRUE(RunUntil([&] { return HasRecord("1", "{5.000000}")() && HasRecord("2", "5.00")(); }))
        << Records().size();
    EXPECT_EQ(d.m_vecTags[0]->CurrentEntry()[0], '4');
    EXPECT_EQ(d.m_vecTags[1]->CurrentEntry(), "1" + kLn0 + ".BR.brcbA");
    server_.SetMv("TotW", 6.0f);
    EXPECT_TRUE(RunUntil([&] { return HasRecord("1", "{6.000000}")() && HasRecord("2", "6.00")(); }));
}

TEST_F(IedCycleTest, DatasetPolledAtTheSmallestInterval)
{
    server_.SetText("a \"quoted\" text");
    Driver61850& d = Start({MvLine("4", "TESTLD0/MMXU1.A", "5000"),
                            IedTagLine("7", "Txt", "1000", "TESTLD0/GGIO1.Txt.stVal", "TESTLD0/GGIO1.Txt.t",
                                       "TESTLD0/GGIO1.Txt.q")});
    ASSERT_TRUE(d.RunOnce());
    EXPECT_EQ(d.m_mapPollInterval[kLn0 + ".DSP"], 1000u);
    EXPECT_EQ(d.m_vecActive, Strings{"3" + kLn0 + ".DSP"});
    // A text member stays text, escaped in the record.
    ASSERT_TRUE(RunUntil(HasRecord("7", "a \\\"quoted\\\" text")));
    EXPECT_TRUE(HasRecord("4", "0.00")());
}

TEST_F(IedCycleTest, TextMembersKeepValueQualityAndTimeApart)
{
    Driver61850& d = Start({IedTagLine("7", "Txt", "50", "TESTLD0/GGIO1.Txt.stVal", "TESTLD0/GGIO1.Txt.t",
                                       "TESTLD0/GGIO1.Txt.q")});
    ASSERT_TRUE(RunUntil(HasRecord("7", "idle")));
    EXPECT_EQ(d.m_vecTags[0]->CurrentEntry(), "3" + kLn0 + ".DSP");
    // What the record carries for each text the device holds (JSON-escaped).
    const std::pair<std::string, std::string> texts[] = {
        {"", ""}, {"a,b", "a,b"}, {"x{y}", "x{y}"}, {"\"q\"", "\\\"q\\\""}, {"{,}", "{,}"}, {"12", "12"},
    };
    for (const auto& [text, val] : texts) {
        SCOPED_TRACE("text [" + text + "]");
        server_.SetText(text);
        const std::string head = "{\"tid\":\"7\",\"tt\":\"1\",\"tn\":\"Txt\",\"val\":\"" + val + "\",";
        ASSERT_TRUE(RunUntil([&] { return !Records().empty() && Records().back().rfind(head, 0) == 0; }))
            << (Records().empty() ? "" : Records().back());
        // The device's time stamp and quality in their own members.
        EXPECT_TRUE(IsRecord(Records().back(), "7", "Txt", val));
    }
}

// The device answers one request later than the driver waits: only that
// request fails, as the plan says for it; a device that does not answer the
// next request either has lost the association.
TEST_F(IedCycleTest, OneLateAnswerCostsOnlyItsRequest)
{
    // Each late answer comes a second after the driver's wait ends and a
    // second before a second wait would, so load does not move it across
    // either bound.
    const int timeoutMs = 2000;
    const int delayMs = 3000;
    struct Case {
        const char* what;
        std::string request;  // text of the request answered late
        bool duringDiscovery;
        Strings lines;
        std::string tid, val;  // a record that still comes
        std::string entry;     // the tag's way of acquisition then
        std::string failed;    // entry given up, if any
    };
    const std::string pf = "4TESTLD0/MMXU1.PF.mag.f|TESTLD0/MMXU1.PF.q|TESTLD0/MMXU1.PF.t|MX";
    const Case cases[] = {
        {"dataset read", "LLN0$DSP", false, {MvLine("4", "TESTLD0/MMXU1.A")}, "4", "2.000000",
         "4TESTLD0/MMXU1.A.mag.f|TESTLD0/MMXU1.A.q|TESTLD0/MMXU1.A.t|MX", "3" + kLn0 + ".DSP"},
        {"attribute read", "PF$mag$f", false, {MvLine("9", "TESTLD0/MMXU1.PF")}, "9", "2.000000", pf, ""},
        {"control block read", "LLN0$RP$urcbB", false, {MvLine("3", "TESTLD0/MMXU1.Hz")}, "3", "2.00",
         "3" + kLn0 + ".DS2", "2" + kLn0 + ".RP.urcbB"},
        // A late answer may still have enabled the block: it is freed.
        {"control block write", "urcbB$RptEna", false, {MvLine("3", "TESTLD0/MMXU1.Hz")}, "3", "2.00",
         "3" + kLn0 + ".DS2", "2" + kLn0 + ".RP.urcbB"},
        {"control block read in discovery", "LLN0$RP$urcbB", true, {MvLine("3", "TESTLD0/MMXU1.Hz")}, "3",
         "2.00", "3" + kLn0 + ".DS2", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SlowLink link(server_.port());
        for (const char* mv : {"A", "PF", "Hz"})
            server_.SetMv(mv, 1.0f);
        if (c.duringDiscovery)
            link.Delay(c.request, delayMs);
        Driver61850& d = Start(c.lines, link.port(), timeoutMs);
        if (!c.duringDiscovery)
            link.Delay(c.request, delayMs);
        ASSERT_TRUE(RunUntil([&] { return link.Delayed() == 1 && d.m_vecTags[0]->CurrentEntry() == c.entry; }))
            << d.m_vecTags[0]->CurrentEntry();
        for (const char* mv : {"A", "PF", "Hz"})
            server_.SetMv(mv, 2.0f);
        ASSERT_TRUE(RunUntil(HasRecord(c.tid, c.val)));
        EXPECT_FALSE(d.m_bAssociationLost);
        EXPECT_EQ(d.m_vecFailed, c.failed.empty() ? Strings{} : Strings{c.failed});
        if (!c.failed.empty() && c.failed[0] == '2') {
            Occupier other(server_.port());
            other.Hold(c.failed.substr(1), false);
        }
        driver_.reset();
        records_.clear();
        redis_.Command({"DEL", "thedata"});
    }

    // Two requests in a row not answered: the association is gone.
    SlowLink link(server_.port());
    Driver61850& d = Start({MvLine("4", "TESTLD0/MMXU1.A")}, link.port(), timeoutMs);
    // Held until well after the next request's wait has ended too.
    link.Delay("LLN0$DSP", 3 * timeoutMs);
    auto end = std::chrono::steady_clock::now() + 20s;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < end)
        ended = !d.RunOnce();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(d.m_bAssociationLost);
}

TEST_F(IedCycleTest, FailedFlushKeepsTheValuesForTheNextConnection)
{
    server_.SetMv("TotW", 1.0f);
    Driver61850& d = Start({MvLine("1", "TESTLD0/MMXU1.TotW")});
    ASSERT_TRUE(RunUntil(HasRecord("1", "1.00")));
    // The list turns into a string: every push of the next batch is refused.
    redis_.Command({"DEL", "thedata"});
    records_.clear();
    redis_.Command({"SET", "thedata", "blocked"});
    server_.SetMv("TotW", 2.0f);
    // The report thread writes these: read them under the tag lock.
    auto unsent = [&] {
        std::lock_guard<std::mutex> lock(d.m_tagLock);
        return d.m_vecTags[0]->m_bUnsent && d.m_vecTags[0]->m_strLastValue == "2.00";
    };
    ASSERT_TRUE(RunUntil([&] {
        std::lock_guard<std::mutex> lock(d.m_tagLock);
        return g_pHiredis == nullptr;
    }));
    EXPECT_TRUE(unsent());
    redis_.Command({"DEL", "thedata"});
    // Reconnected, the value that was not delivered is sent again.
    ASSERT_TRUE(RunUntil(HasRecord("1", "2.00")));
    EXPECT_FALSE(unsent());
}

// The data store is killed (-9) while the answers to a report's pushes are
// held back: it has carried them out and kept them (append-only, fsync
// always). The driver finds that out on its next connection and sends none
// of them again.
TEST_F(IedCycleTest, PushesWhoseAnswersNeverCameAreNotSentAgain)
{
    RedisOptions durable;
    durable.appendOnly = true;
    RedisServer store(durable);
    store.start();
    SlowLink link(store.port());
    // The answer to the first request that carries tag 1's record is held.
    link.Delay("{\"tid\":\"1\",", 60000, 1);
    server_.SetMv("TotW", 23.456f);
    Driver61850& d = Start({MvLine("1", "TESTLD0/MMXU1.TotW"), IndLine("2")});
    // Connected to the store behind the link from here on.
    d.m_nRedisPort = link.port();
    delete g_pHiredis;
    g_pHiredis = nullptr;
    std::atomic<bool> stop{false};
    std::thread cycles([&] {
        while (!stop && d.RunOnce()) {
        }
    });
    const bool carried = WaitFor([&] { return store.CommandInt({"LLEN", "thedata"}) > 0; }, 10s);
    std::this_thread::sleep_for(200ms);
    store.kill9();
    store.restart();
    std::this_thread::sleep_for(3s); // time to reconnect and to send again
    stop = true;
    cycles.join();
    ASSERT_TRUE(carried);
    std::map<std::string, int> count;
    for (const std::string& r : store.CommandArray({"LRANGE", "thedata", "0", "-1"}))
        ++count[r.substr(0, r.find(','))];
    EXPECT_EQ(count, (std::map<std::string, int>{{"{\"tid\":\"1\"", 1}, {"{\"tid\":\"2\"", 1}}));
}

TEST_F(IedCycleTest, AssociationDroppedMidReportsEndsTheCycle)
{
    Driver61850& d = Start({MvLine("1", "TESTLD0/MMXU1.TotW"), IndLine("2")});
    ASSERT_TRUE(RunUntil(HasRecord("2", "false")));
    std::atomic<bool> stop{false};
    std::thread changer([&] {
        for (int i = 1; !stop; ++i) {
            server_.Tick(i);
            std::this_thread::sleep_for(2ms);
        }
    });
    ASSERT_TRUE(RunUntil([&] { return CountOf("1") > 5; }));
    server_.Stop();
    auto end = std::chrono::steady_clock::now() + 15s;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < end)
        ended = !d.RunOnce();
    stop = true;
    changer.join();
    EXPECT_TRUE(ended);
    d.Shutdown();
    EXPECT_EQ(d.m_pConnection, nullptr);
}

TEST_F(IedCycleTest, ShutdownDisablesReporting)
{
    Driver61850& d = Start({MvLine("3", "TESTLD0/MMXU1.Hz")});
    ASSERT_TRUE(RunUntil([&] { return !d.m_vecSubscribed.empty(); }));
    d.Shutdown();
    // The block is free again: another client can reserve and enable it.
    Occupier other(server_.port());
    other.Hold(kLn0 + ".RP.urcbB", false);
}

TEST_F(IedCycleTest, ReportsWithoutDatasetNameAreServed)
{
    // urcbN's reports leave the dataset name out: the block's dataset is
    // the one discovery paired it with.
    Driver61850& d = Start({MvLine("6", "TESTLD0/MMXU1.VAr"), MvLine("3", "TESTLD0/MMXU1.Hz")});
    ASSERT_TRUE(RunUntil([&] { return d.m_vecSubscribed.size() == 2; }));
    server_.SetMv("VAr", 3.0f);
    server_.SetMv("Hz", 50.0f);
    ASSERT_TRUE(RunUntil(HasRecord("6", "3.00")));
    ASSERT_TRUE(RunUntil(HasRecord("3", "50.00")));
    // Each value in a whole record of its own tag.
    EXPECT_TRUE(IsRecord(RecordWith("6", "3.00"), "6", "VAr", "3.00"));
    EXPECT_TRUE(IsRecord(RecordWith("3", "50.00"), "3", "Hz", "50.00"));
    server_.SetMv("VAr", 4.5f);
    ASSERT_TRUE(RunUntil(HasRecord("6", "4.50")));
    // By reports, never by a poll.
    EXPECT_EQ(d.m_vecTags[0]->CurrentEntry(), "2" + kLn0 + ".RP.urcbN");
    EXPECT_TRUE(d.m_vecFailed.empty());
}

TEST_F(IedCycleTest, ReportsOfNoKnownDatasetFallBackToPolling)
{
    Driver61850& d = Start({MvLine("6", "TESTLD0/MMXU1.VAr")});
    LogCapture log;
    ASSERT_TRUE(RunUntil([&] { return d.m_vecSubscribed.size() == 1; }));
    const std::string urcb = kLn0 + ".RP.urcbN";
    {
        // Injected: the pairing of blocks and datasets that discovery made
        // is cleared, so neither urcbN's reports (which leave the dataset
        // name out) nor discovery name the block's dataset now. A device
        // whose blocks discovery cannot pair is never subscribed at all.
        std::lock_guard<std::mutex> lock(d.m_tagLock);
        d.m_vecRcbPairs.clear();
    }
    server_.SetMv("VAr", 3.0f);
    // The block is given up (once) and the tag is served by the dataset poll.
    ASSERT_TRUE(RunUntil(HasRecord("6", "3.00")));
    EXPECT_TRUE(Has(d.m_vecFailed, "2" + urcb));
    EXPECT_TRUE(d.m_vecSubscribed.empty());
    EXPECT_EQ(d.m_vecTags[0]->CurrentEntry(), "3" + kLn0 + ".DSN");
    server_.SetMv("VAr", 4.0f);
    ASSERT_TRUE(RunUntil(HasRecord("6", "4.00")));
    // Its reporting was ended: another client can take the block.
    Occupier other(server_.port());
    other.Hold(urcb, false);
    // Said once for the block.
    driver_.reset();
    const std::string text = log.Text();
    EXPECT_EQ(Occurrences(text, "Reports of [" + urcb + "] name no dataset known from discovery"), 1u) << text;
}

TEST_F(IedCycleTest, MalformedReportsNeverCrash)
{
    Driver61850& d = Start({MvLine("1", "TESTLD0/MMXU1.TotW"), IndLine("2")});
    ASSERT_TRUE(d.ConnectToMessageQueue());
    auto all = [](int) { return 1; };
    const char* ds = "TESTLD0/LLN0$DS1";
    auto member = [](float v) {
        MmsValue* s = MmsValue_createEmptyStructure(3);
        MmsValue_setElement(s, 0, MmsValue_newFloat(v));
        MmsValue_setElement(s, 1, MmsValue_newBitString(13));
        MmsValue_setElement(s, 2, MmsValue_newVisibleString("T"));
        return s;
    };
    // No dataset name, an unknown dataset, values that are no array.
    MmsValue* one = MmsValue_newFloat(1.0f);
    d.HandleReport(nullptr, nullptr, one, all);
    d.HandleReport(nullptr, "TESTLD0/LLN0$NOPE", one, all);
    d.HandleReport(nullptr, ds, one, all);
    d.HandleReport(nullptr, ds, nullptr, all);
    MmsValue_delete(one);
    EXPECT_EQ(CountOf("1") + CountOf("2"), 0u);

    // Fewer values than the dataset has members, and an empty element.
    MmsValue* shorter = MmsValue_createEmptyArray(1);
    MmsValue_setElement(shorter, 0, member(4.0f));
    d.HandleReport(nullptr, ds, shorter, all);
    MmsValue_delete(shorter);
    EXPECT_EQ(CountOf("1"), 1u);
    EXPECT_EQ(CountOf("2"), 0u);
    MmsValue* holes = MmsValue_createEmptyArray(2);
    d.HandleReport(nullptr, ds, holes, all);
    MmsValue_delete(holes);

    // Members of another type than the plan expects: no value, quality and
    // time where discovery found them, so nothing is taken.
    MmsValue* odd = MmsValue_createEmptyArray(2);
    MmsValue_setElement(odd, 0, MmsValue_newVisibleString("{,,}"));
    MmsValue_setElement(odd, 1, MmsValue_newIntegerFromInt32(5));
    d.HandleReport(nullptr, ds, odd, all);
    EXPECT_EQ(d.m_vecTags[0]->m_strLastValue, "4.00");
    EXPECT_EQ(d.m_vecTags[1]->m_strLastValue, "");
    // Not included: untouched.
    MmsValue_delete(MmsValue_getElement(odd, 0));
    MmsValue_setElement(odd, 0, member(9.0f));
    MmsValue_delete(MmsValue_getElement(odd, 1));
    MmsValue_setElement(odd, 1, member(5.0f));
    d.HandleReport(nullptr, ds, odd, [](int i) { return i == 0 ? 0 : 1; });
    MmsValue_delete(odd);
    EXPECT_EQ(d.m_vecTags[0]->m_strLastValue, "4.00");
    EXPECT_EQ(d.m_vecTags[1]->m_strLastValue, "5.00");
}

namespace {

// The text of one member of a record (records here hold no escaped quote).
std::string MemberOf(const std::string& record, const std::string& name)
{
    const std::string head = "\"" + name + "\":\"";
    const size_t p = record.find(head);
    if (p == std::string::npos)
        return "<none>";
    const size_t b = p + head.size();
    return record.substr(b, record.find('"', b) - b);
}

}  // namespace

// A value that is not a number, then the number the device held before it:
// the return is sent, with its own time stamp, on every path and with every
// kind of deadband, and the deadband still holds after it.
TEST_F(IedCycleTest, NumberAfterANonNumberIsSent)
{
    struct Kind {
        const char* what;
        float value;  // played by the device (unused for a denied read)
        bool denied;  // every read of the value answered with a data-access error
        const char* member;  // text of the member's value on the report and dataset paths
        const char* attribute;  // as the attribute poll prints it
    };
    const Kind kinds[] = {
        {"NaN", NAN, false, "nan", "nan"},
        {"inf", INFINITY, false, "inf", "inf"},
        // A member that cannot be read is left out; reports still carry it.
        {"data-access error", 0, true, nullptr, "error 10"},
    };
    const char* deadbands[] = {"", "0.1", "10%"};
    const std::string good = "0000000000000";
    for (const Kind& k : kinds) {
        for (const char* db : deadbands) {
            SCOPED_TRACE(std::string(k.what) + ", deadband [" + db + "]");
            for (const char* mv : {"Hz", "A", "PF"})
                server_.SetMv(mv, 1.5f);
            server_.SetText("s0");
            // Hz by the reports of an unbuffered block (a buffered one would
            // replay the earlier cases), A by dataset polls (Txt, in the same
            // dataset, tells when a poll has seen a step), PF by attribute
            // polls.
            Driver61850& d = Start({MvLine("3", "TESTLD0/MMXU1.Hz", "50", db),
                                    MvLine("4", "TESTLD0/MMXU1.A", "50", db),
                                    IedTagLine("7", "Txt", "50", "TESTLD0/GGIO1.Txt.stVal", "TESTLD0/GGIO1.Txt.t",
                                               "TESTLD0/GGIO1.Txt.q"),
                                    MvLine("9", "TESTLD0/MMXU1.PF", "50", db)});
            struct Want {
                std::string tid;
                Strings vals;
            };
            std::vector<Want> want = {{"3", {"1.50"}}, {"4", {"1.50"}}, {"9", {"1.500000"}}};
            auto seen = [&](int step) {
                for (const Want& w : want)
                    if (CountOf(w.tid) < w.vals.size())
                        return false;
                return !RecordWith("7", "s" + std::to_string(step)).empty();
            };
            ASSERT_TRUE(RunUntil([&] { return seen(0); })) << Records().size();
            ASSERT_EQ(d.m_vecTags[0]->CurrentEntry(), "2" + kLn0 + ".RP.urcbB");
            ASSERT_EQ(d.m_vecTags[1]->CurrentEntry(), "3" + kLn0 + ".DSP");
            ASSERT_EQ(d.m_vecTags[3]->CurrentEntry()[0], '4');

            // Steps: the non-number, 1.5 again, 1.55 (within both
            // deadbands), 2.
            for (int step = 1; step <= 4; ++step) {
                float v = step == 1 ? k.value : step == 2 ? 1.5f : step == 3 ? 1.55f : 2.0f;
                if (step == 1 && k.denied) {
                    server_.DenyReads("A", true);
                    server_.DenyReads("PF", true);
                } else {
                    server_.DenyReads("A", false);
                    server_.DenyReads("PF", false);
                    for (const char* mv : {"Hz", "A", "PF"})
                        server_.SetMv(mv, v);
                }
                char text[16];
                snprintf(text, sizeof(text), "%.2f", v);
                const bool beyond = step != 3 || *db == '\0';
                for (Want& w : want) {
                    if (w.tid == "9")
                        w.vals.push_back(step == 1 ? k.attribute : step == 2 ? "1.500000" : step == 3 ? "1.550000"
                                                                                                     : "2.000000");
                    else if (step == 1 && k.member != nullptr)
                        w.vals.push_back(k.member);
                    else if (step != 1 && beyond && !(step == 2 && k.denied))
                        w.vals.push_back(text);
                }
                server_.SetText("s" + std::to_string(step));
                ASSERT_TRUE(RunUntil([&] { return seen(step); })) << "step " << step << ":\n" << [&] {
                    std::string all;
                    for (const std::string& r : Records())
                        all += r + "\n";
                    return all;
                }();
            }
            // A few more polls send nothing.
            for (int i = 0; i < 20; ++i)
                d.RunOnce();
            for (const Want& w : want) {
                SCOPED_TRACE("tag " + w.tid);
                Strings vals;
                std::string lastStamp;
                for (const std::string& r : Records()) {
                    if (r.rfind("{\"tid\":\"" + w.tid + "\",", 0) != 0)
                        continue;
                    const std::string val = MemberOf(r, "val");
                    vals.push_back(val);
                    if (val == "error 10") {
                        EXPECT_EQ(MemberOf(r, "q"), "error 10") << r;
                        EXPECT_EQ(MemberOf(r, "dt"), "error 10") << r;
                        continue;
                    }
                    EXPECT_TRUE(IsRecord(r, w.tid, w.tid == "3" ? "Hz" : w.tid == "4" ? "A" : "PF", val, good));
                    // Each record carries the time stamp of its own value.
                    EXPECT_LT(lastStamp, MemberOf(r, "dt")) << r;
                    lastStamp = MemberOf(r, "dt");
                }
                EXPECT_EQ(vals, w.vals);
            }
            server_.DenyReads("A", false);
            server_.DenyReads("PF", false);
            driver_.reset();
            records_.clear();
            redis_.Command({"DEL", "thedata"});
        }
    }
}

// Device texts of any length reach the record whole, by dataset polls and by
// attribute polls, and no multi-byte character is ever cut in two.
TEST_F(IedCycleTest, DeviceTextsOfAnyLengthGoWhole)
{
    auto line = [](const std::string& tid, const std::string& object) {
        const std::string o = "TESTLD0/GGIO1." + object;
        return IedTagLine(tid, object, "50", o + ".stVal", o + ".t", o + ".q");
    };
    Driver61850& d = Start({line("11", "Note"), line("12", "Memo")});
    ASSERT_TRUE(RunUntil([&] { return HasRecord("11", "idle")() && HasRecord("12", "idle")(); }));
    EXPECT_EQ(d.m_vecTags[0]->CurrentEntry(), "3" + kLn0 + ".DSU");
    EXPECT_EQ(d.m_vecTags[1]->CurrentEntry()[0], '4');
    auto times = [](const std::string& piece, size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i)
            s += piece;
        return s;
    };
    const std::string texts[] = {
        std::string(120, 'm'),                 // beyond 99 bytes
        times("\xc3\xa9", 300),                // 600 bytes of two-byte characters
        "x" + times("\xe2\x82\xac", 200),      // three-byte characters, 601 bytes
        std::string(498, 'a') + "\xf0\x9d\x84\x9e" + "z",  // a four-byte character across byte 499
        std::string(4000, 'b'),
        "ok",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(std::to_string(text.size()) + " bytes");
        server_.SetNote(text);
        ASSERT_TRUE(RunUntil([&] { return HasRecord("11", text)() && HasRecord("12", text)(); }))
            << Records().back().substr(0, 200);
        EXPECT_TRUE(IsRecord(RecordWith("11", text), "11", "Note", text));
        EXPECT_TRUE(IsRecord(RecordWith("12", text), "12", "Memo", text));
    }
}

// A stop is acted on before the next request to the device: during
// discovery and during a cycle, at most the request under way is answered.
TEST_F(IedCycleTest, StopIsActedOnBeforeTheNextRequest)
{
    {
        SlowLink link(server_.port());
        // Every request that names the logical device (nearly all of
        // discovery) answered late.
        link.Delay("TESTLD0", 100, -1);
        driver_ = Connected({MvLine("1", "TESTLD0/MMXU1.TotW")}, link.port());
        LogCapture log;
        int asked = -1;
        std::thread stopper([&] {
            WaitFor([&] { return link.Delayed() >= 3; }, 30s);
            asked = link.Delayed();
            driver_->m_bStop.store(true);
        });
        EXPECT_FALSE(driver_->Read());
        stopper.join();
        EXPECT_EQ(asked, 3);
        EXPECT_LE(link.Delayed(), asked + 1);
        // Cut short, not judged: no tag is said to lack its attributes.
        const std::string text = log.Text();
        EXPECT_EQ(text.find("Tag: "), std::string::npos) << text;
        driver_.reset();
    }
    {
        // Two tags read by attributes; the reads of PF (the first tag) are
        // answered late. Stopped while the first read waits: its answer
        // alone is taken, and no record is made of a part of a poll.
        SlowLink link(server_.port());
        link.Delay("$MX$PF$", 300, -1);
        Driver61850& d = Start({MvLine("9", "TESTLD0/MMXU1.PF"), MvLine("10", "TESTLD0/MMXU1.TotWh")}, link.port());
        std::thread stopper([&] {
            WaitFor([&] { return link.Delayed() >= 1; }, 30s);
            d.m_bStop.store(true);
        });
        d.Run();
        stopper.join();
        EXPECT_EQ(link.Delayed(), 1);
        EXPECT_EQ(CountOf("9") + CountOf("10"), 0u);
    }
}
