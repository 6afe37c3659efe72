/*
 * Console modes that feed and drain Redis lists directly. Params splits the mode argument on "_",
 * and Param reads a field or gets empty text when it is missing. PushMsgQ ramps a value into a
 * command store list. PopTheDataMsgQ prints batches popped from "thedata". SimulateMsgQData fills
 * "thedata" with one pipelined batch of tag records per loop. Each mode opens its own connection
 * through ConnectTo and deletes it before returning.
 */
#include "QueueModes.h"

#include "CHiredis.h"
#include "CLog.h"
#include "Utils.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <thread>
#include <vector>

namespace {

constexpr const char* kLocalHost = "127.0.0.1";
constexpr const char* kDataList = "thedata";
// Upper limits keep a typed count from asking the store, or the simulator, for more than these.
constexpr unsigned kMaxPopCount = 100000;
constexpr unsigned kDefaultPopCount = 10;
constexpr uint32_t kMaxSimTags = 100000;
constexpr uint32_t kMaxSimTotal = 100000000;
constexpr std::size_t kMaxPrinted = 200;

std::vector<std::string> Params(const std::string& arg)
{
    std::vector<std::string> p;
    Tokenize(arg, p, '_', true, false, false);
    return p;
}

// A missing field reads as empty text, so atoi, strtod and Number turn it into 0.
const std::string& Param(const std::vector<std::string>& p, std::size_t i)
{
    static const std::string kNone;
    return i < p.size() ? p[i] : kNone;
}

// atoi's reading (blanks, sign, digits) without its undefined overflow.
long long Number(const std::string& text)
{
    // Text that does not start with a number gives 0; a value beyond long long range is clamped by
    // strtoll.
    return strtoll(text.c_str(), nullptr, 10);
}

// An interval of 0 or less, including a missing one, means no pause at all.
void PauseMs(long long ms)
{
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The caller owns the returned connection and must delete it; nullptr means the failure was
// already printed.
CHiredis* ConnectTo(const std::string& host, int port, std::ostream& out)
{
    CHiredis* conn = new CHiredis;
    if (!conn->Connect(host.c_str(), port)) {
        out << "FATAL: Unable to connect to redis cmd db on " << host << "!\n";
        delete conn;
        return nullptr;
    }
    return conn;
}

}  // namespace

std::string QueueModes::ValueText(double value)
{
    char buf[64];
    // %g keeps six significant digits: 2.5 prints "2.5" and 1234567 prints "1.23457e+06".
    snprintf(buf, sizeof(buf), "%g", value);
    return buf;
}

std::string QueueModes::SourceElement(uint32_t tagId, double value)
{
    return "{\"tid\":\"" + std::to_string(tagId) + "\",\"val\":\"" + ValueText(value) + "\"}";
}

bool QueueModes::PushMsgQ(const std::string& arg, std::ostream& out, unsigned long long maxPushes)
{
    std::vector<std::string> p = Params(arg);
    const std::string& list = Param(p, 1);
    // For "pushq_data12_7_0_10_2.5_500": list "data12", tag 7, values 0 to 10 in steps of 2.5, one
    // push every 500 ms.
    const uint32_t tagId = static_cast<uint32_t>(atoi(Param(p, 2).c_str()));
    const double minimum = strtod(Param(p, 3).c_str(), nullptr);
    const double maximum = strtod(Param(p, 4).c_str(), nullptr);
    const double step = strtod(Param(p, 5).c_str(), nullptr);
    const long long interval = Number(Param(p, 6));

    CHiredis* conn = ConnectTo(kLocalHost, COMMAND_STORE_PORT, out);
    if (conn == nullptr)
        return false;
    if (list.empty()) {
        out << "Param Format: pushq_data12_<asset_detail_id>_<value_min>_<value_max>_<value_step>_"
               "<value_change_interval_in_Millisecs>\n";
        delete conn;
        return false;
    }
    bool ok = true;
    double value = minimum;
    // maxPushes 0 means no limit: the loop ends only when a push fails.
    for (unsigned long long n = 0; maxPushes == 0 || n < maxPushes; ++n) {
        std::string element = SourceElement(tagId, value);
        if (!conn->RPushMessage(list.c_str(), element)) {
            out << "FATAL: Unable to push data to msgQ!\n";
            ok = false;
            break;
        }
        out << "Pushed: " << element << " to " << list << "\n" << std::flush;
        PauseMs(interval);
        // The ramp wraps once it passes the maximum. With 0, 10 and step 2.5 it pushes 0, 2.5, 5,
        // 7.5, 10, then 12.5 > 10 resets it to 0.
        value += step;
        if (value > maximum)
            value = minimum;
    }
    delete conn;
    return ok;
}

bool QueueModes::PopTheDataMsgQ(const std::string& arg, std::ostream& out, unsigned long long maxPops)
{
    std::vector<std::string> p = Params(arg);
    unsigned count = kDefaultPopCount;
    if (p.size() > 1) {
        // Only 1 to kMaxPopCount is accepted: "popq_0", "popq_x" and "popq_200000" all keep the
        // default of 10.
        unsigned asked = static_cast<unsigned>(atoi(p[1].c_str()));
        if (asked >= 1 && asked <= kMaxPopCount)
            count = asked;
    }
    CHiredis* conn = ConnectTo(kLocalHost, MAIN_STORE_PORT, out);
    if (conn == nullptr)
        return false;
    bool ok = true;
    for (unsigned long long n = 0; maxPops == 0 || n < maxPops; ++n) {
        std::string text;
        bool empty = false;
        if (!conn->LPopCountMessage(kDataList, static_cast<int>(count), text, &empty)) {
            out << std::flush;
            m_pLog->Log("FATAL: Failed  LPopMessage(...) call in PopDataFromDataSource() function!");
            ok = false;
            break;
        }
        // Long batches are cut to their first 200 characters plus "..." before printing.
        if (text.size() > kMaxPrinted)
            text = text.substr(0, kMaxPrinted) + "...";
        if (!text.empty()) {
            out << text << "\n" << std::flush;
            // Data is read again after 10 ms; an empty list waits 2 s before the next pop.
            PauseMs(10);
        } else {
            out << "No data\n" << std::flush;
            PauseMs(2000);
        }
        // Nobody reads any more (a pager that quit): popping on would only
        // throw records away.
        if (!out)
            break;
    }
    delete conn;
    return ok;
}

bool QueueModes::SimulateMsgQData(const std::string& arg, std::ostream& out)
{
    std::vector<std::string> p = Params(arg);
    // Defaults: 10000 tags, 1000000 records, tags from id 1, the local store, no pause.
    uint32_t tags = p.size() > 1 ? static_cast<uint32_t>(Number(p[1])) : 10000;
    uint32_t total = p.size() > 2 ? static_cast<uint32_t>(Number(p[2])) : 1000000;
    const uint32_t firstTagId = p.size() > 3 ? static_cast<uint32_t>(Number(p[3])) : 1;
    const std::string host = p.size() > 4 ? p[4] : kLocalHost;
    const long long interval = Number(Param(p, 5));
    // Over-large counts are clamped rather than refused; only a tag count of 0 is refused.
    if (tags > kMaxSimTags)
        tags = kMaxSimTags;
    if (total > kMaxSimTotal)
        total = kMaxSimTotal;
    if (tags == 0) {
        out << "Tag count must be at least 1\n";
        return false;
    }
    // Summed in 64 bits so the check cannot wrap: first id 4294967290 with 10 tags gives
    // 4294967299, which is refused.
    if (static_cast<uint64_t>(firstTagId) + tags - 1 > UINT32_MAX) {
        out << "Tag ids from " << firstTagId << " for " << tags << " tags would pass " << UINT32_MAX << "\n";
        return false;
    }
    const uint32_t lastTagId = firstTagId + tags - 1;
    // Whole loops only: 25 records over 10 tags gives 2 loops (20 records), and fewer records than
    // tags gives 0 loops and nothing sent.
    uint32_t loops = total / tags;

    out << "\nTag Count   = " << tags << "\n"
        << "Recs per Loop = " << tags << "\n"
        << "Total Recs    = " << total << "\n"
        << "Start TagId   = " << firstTagId << "\n"
        << "End TagId     = " << lastTagId << "\n"
        << "Redis IP      = " << host << "\n"
        << "Loops         = " << loops << "\n\n";

    CHiredis* conn = ConnectTo(host, MAIN_STORE_PORT, out);
    if (conn == nullptr)
        return false;
    bool ok = true;
    // Each loop's value, cycling 0 to 9.
    int digit = 0;
    while (loops > 0) {
        char ts[64];
        GetUTCReadableTimeInMillisecs(ts, false);
        out << ts << " : Remaining loops = " << loops << "\n";
        // Everything but the tag id is the same for the whole loop.
        const std::string tail = "\",\"tt\":\"1\",\"tn\":\"xyz\",\"val\":\"" + std::to_string(digit) +
                                 "\",\"fmt\":\"3\",\"did\":\"provlite_sim\",\"ts\":\"" + ts + "\"}";
        conn->StartBufferingMsgQData();
        bool queued = true;
        // A 64-bit id lets the loop end even when lastTagId is UINT32_MAX. Queuing stops at the
        // first element that was not accepted.
        for (uint64_t id = firstTagId; queued && id <= lastTagId; ++id)
            queued = conn->PushMsgQData(kDataList, "{\"tid\":\"" + std::to_string(id) + tail);
        // A broken connection would otherwise pile every later loop into
        // the client's buffer: stop at the first batch not delivered.
        if (!conn->FlushMsgQData() || !queued) {
            out << "FATAL: Unable to push data to msgQ on " << host << "! " << loops
                << " loops not sent\n";
            ok = false;
            break;
        }
        digit = (digit + 1) % 10;
        --loops;
        PauseMs(interval);
    }
    delete conn;
    return ok;
}
