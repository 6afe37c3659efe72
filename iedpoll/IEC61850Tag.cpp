#include "IEC61850Tag.h"

#include "Driver61850.h"
#include "DriverGlobals.h"
#include "LogStream.h"
#include "Utils.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Columns of the IEC 61850 references in a tag line (0 is the prefix).
constexpr size_t COL_VALUE_REF = 21;
constexpr size_t COL_TIME_REF = 22;
constexpr size_t COL_QUALITY_REF = 23;
// First buffer a value is printed into, and the most it may grow to.
constexpr size_t IEDPOLL_PRINT_SIZE = 500;
constexpr size_t IEDPOLL_PRINT_CAP = 64u << 20;

// Whether the library's text of value fits in buf: a text that fills it may
// have been cut there.
bool PrintFits(const MmsValue* value, char* buf, size_t size)
{
    buf[0] = '\0';
    MmsValue_printToBuffer(value, buf, static_cast<int>(size));
    buf[size - 1] = '\0';
    return strlen(buf) < size - 1;
}

void AddLeaves(const MmsValue* value, MemberLeaves& out)
{
    if (value == nullptr)
        return;
    const MmsType type = MmsValue_getType(value);
    if (type == MMS_ARRAY)
        return;
    if (type == MMS_STRUCTURE) {
        const int n = static_cast<int>(MmsValue_getArraySize(value));
        for (int i = 0; i < n; ++i) {
            const MmsValue* child = MmsValue_getElement(value, i);
            // A missing element still holds its place.
            if (child == nullptr)
                out.push_back({std::string(), false});
            else
                AddLeaves(child, out);
        }
        return;
    }
    const bool isString = type == MMS_VISIBLE_STRING || type == MMS_STRING || type == MMS_OCTET_STRING;
    out.push_back({PrintMmsValue(value), isString});
}

} // namespace

std::string PrintMmsValue(const MmsValue* value)
{
    if (value == nullptr)
        return std::string();
    const MmsType type = MmsValue_getType(value);
    // Texts as they are: printing would cut a long one, even inside a
    // character.
    if (type == MMS_VISIBLE_STRING || type == MMS_STRING) {
        const char* text = MmsValue_toString(const_cast<MmsValue*>(value));
        return text != nullptr ? text : "";
    }
    // Most values fit the first buffer; longer ones (octet and bit strings,
    // structures) are printed again into one twice the size. A value comes
    // in one message, so its text is bounded; the cap only guards against a
    // library that would always fill the buffer.
    char first[IEDPOLL_PRINT_SIZE];
    if (PrintFits(value, first, sizeof(first)))
        return first;
    std::vector<char> buf(sizeof(first));
    do
        buf.resize(buf.size() * 2);
    while (!PrintFits(value, buf.data(), buf.size()) && buf.size() < IEDPOLL_PRINT_CAP);
    return buf.data();
}

void FlattenMember(const MmsValue* member, MemberLeaves& out)
{
    out.clear();
    AddLeaves(member, out);
}

std::string MemberKey(const std::string& dataset, int index)
{
    return dataset + "|" + std::to_string(index);
}

bool ListHas(const std::vector<std::string>& list, const std::string& item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

bool ParseIecNumber(const std::string& text, double& number)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    double v = strtod(begin, &end);
    if (end == begin)
        return false;
    while (*end == ' ' || *end == '\t')
        ++end;
    if (*end != '\0' || !std::isfinite(v))
        return false;
    number = v;
    return true;
}

IEC61850Tag::IEC61850Tag()
    : m_nFoundFlags(0), m_nCurrentEntry(-1), m_bLastIsNumber(false), m_bUnsent(false), m_bSentInBatch(false)
{
}

IEC61850Tag::~IEC61850Tag() {}

void IEC61850Tag::FlushLog()
{
    FlushLogStream(m_sstrLogMsg);
}

bool IEC61850Tag::Init(const std::string& line)
{
    if (!Command::Init(line))
        return false;
    std::vector<std::string> f;
    Tokenize(line, f, ',', false, true, true);
    if (f.size() <= COL_QUALITY_REF)
        return false;
    m_strValueRef = f[COL_VALUE_REF];
    m_strTimeRef = f[COL_TIME_REF];
    m_strQualityRef = f[COL_QUALITY_REF];
    return true;
}

bool IEC61850Tag::UpdateTagsData(const std::string& /*reason*/, const std::string& memberKey,
                                 const MemberLeaves& leaves)
{
    auto v = m_mapValuePos.find(memberKey);
    if (v == m_mapValuePos.end())
        return false;
    // Looked up without inserting: the report thread reads these maps too.
    auto q = m_mapQualityPos.find(memberKey);
    auto t = m_mapTimePos.find(memberKey);
    if (q == m_mapQualityPos.end() || t == m_mapTimePos.end())
        return false;
    // A member of another shape than the device described at discovery has
    // no value, quality and time to take: a made-up record would be stored.
    if (v->second >= leaves.size() || q->second >= leaves.size() || t->second >= leaves.size())
        return true;
    const MemberLeaf& leaf = leaves[v->second];
    std::string value = leaf.text;
    const std::string& quality = leaves[q->second].text;
    const std::string& time = leaves[t->second].text;

    // A device string, empty or holding anything, goes as it is.
    double number = m_dLastValue;
    bool numeric = !leaf.isString;
    if (numeric) {
        if (!value.empty() && value[0] == 't') {
            number = 1;
        } else if (!value.empty() && value[0] == 'f') {
            number = 0;
        } else if (ParseIecNumber(value, number)) {
            char buf[64];
            snprintf(buf, sizeof(buf), "%.2f", number);
            value = buf;
        } else {
            // Not a number: the text stays as the device printed it, so no
            // consumer ever reads a 0 that the device never sent.
            numeric = false;
            number = m_dLastValue;
        }
    }

    // The deadband compares two numbers only: after a record that was not a
    // number, any number is new (else a return to the value held before a
    // NaN would never be sent).
    bool send = false;
    if (quality != m_strLastQuality) {
        send = true;
    } else if (value != m_strLastValue &&
               (!numeric || !m_bLastIsNumber || std::fabs(number - m_dLastValue) > m_dAbsoluteDeadband)) {
        send = true;
    }
    if (!send)
        return true;
    m_strLastQuality = quality;
    m_strLastValue = value;
    m_strLastTime = time;
    // Not a number: the last number stays, so a percent deadband stays one.
    m_dLastValue = number;
    m_bLastIsNumber = numeric;
    if (m_bDeadbandInPercent)
        ComputeAbsoluteDeadband();
    SendDataToUpstream(value);
    return true;
}

bool IEC61850Tag::UpdateFromAttributes(const std::string* value, const std::string* quality,
                                       const std::string* time)
{
    bool changed = false;
    if (value != nullptr && *value != m_strLastValue) {
        m_strLastValue = *value;
        changed = true;
    }
    if (quality != nullptr && *quality != m_strLastQuality) {
        m_strLastQuality = *quality;
        changed = true;
    }
    if (changed && time != nullptr)
        m_strLastTime = *time;
    if (!changed) {
        m_sstrLogMsg << "No change in the data";
        FlushLog();
        return false;
    }
    SendDataToUpstream(m_strLastValue);
    return true;
}

std::string IEC61850Tag::BuildRecord(const char* ts) const
{
    std::string r;
    r.reserve(160 + m_strTagName.size() + m_strLastValue.size() + m_strLastTime.size() +
              m_strLastQuality.size());
    r += "{\"tid\":\"";
    r += std::to_string(m_nTagId);
    r += "\",\"tt\":\"1\",\"tn\":\"";
    r += JsonEscape(m_strTagName);
    r += "\",\"val\":\"";
    r += JsonEscape(m_strLastValue);
    r += "\",\"dt\":\"";
    r += JsonEscape(m_strLastTime);
    r += "\",\"q\":\"";
    r += JsonEscape(m_strLastQuality);
    r += "\",\"fmt\":\"";
    r += std::to_string(m_nDataFormatCode);
    r += "\",\"drv\":\"";
    r += JsonEscape(g_strDeviceIdName);
    r += "\",\"ts\":\"";
    r += ts;
    r += "\"}";
    return r;
}

bool IEC61850Tag::SendDataToUpstream(const std::string& /*valueText*/)
{
    char ts[32];
    GetUTCReadableTimeInMillisecs(ts, false);
    std::string record = BuildRecord(ts);
    // The framework's sender counts "no destination" as sent; here the
    // record stays pending until one is open.
    bool sent = (g_pHiredis != nullptr || g_pMQTTPub != nullptr) && SendToDataMsgQ(record);
    if (sent) {
        m_bUnsent = false;
        m_bSentInBatch = true;
        m_sstrLogMsg << "-->" << record;
    } else {
        m_bUnsent = true;
        m_sstrLogMsg << "* Failed to send to msgq " << record;
    }
    FlushLog();
    return sent;
}

bool IEC61850Tag::DoYouBelongToThisDataset(const std::string& memberReference) const
{
    std::string ref = memberReference.substr(0, memberReference.find('['));
    // Whole names only: the member TotW must not take the tag of TotWh,
    // which would then wait for reports that never carry it.
    auto under = [&ref](const std::string& r) {
        return r.compare(0, ref.size(), ref) == 0 && (r.size() == ref.size() || r[ref.size()] == '.');
    };
    return !ref.empty() && under(m_strValueRef) && under(m_strTimeRef) && under(m_strQualityRef);
}

bool IEC61850Tag::DoYouHaveThisDataset(const std::string& datasetReference) const
{
    return ListHas(m_vecDatasets, datasetReference);
}

void IEC61850Tag::SetTagAttrubutesBasedOnDiscoveredLeafs(const std::map<std::string, std::string>& leafs)
{
    if (!(m_nFoundFlags & IEC_FOUND_VALUE)) {
        auto it = leafs.find(m_strValueRef);
        if (it != leafs.end()) {
            m_nFoundFlags |= IEC_FOUND_VALUE;
            m_strValueFC = it->second;
        }
    }
    if (!(m_nFoundFlags & IEC_FOUND_TIME) && leafs.count(m_strTimeRef))
        m_nFoundFlags |= IEC_FOUND_TIME;
    if (!(m_nFoundFlags & IEC_FOUND_QUALITY) && leafs.count(m_strQualityRef))
        m_nFoundFlags |= IEC_FOUND_QUALITY;
}

bool IEC61850Tag::IsTagValid(std::string& text) const
{
    text.clear();
    if (!(m_nFoundFlags & IEC_FOUND_VALUE))
        text += "[ERROR: data value attrib is absent] ";
    if (!(m_nFoundFlags & IEC_FOUND_TIME))
        text += "[ERROR: time attrib is absent] ";
    if (!(m_nFoundFlags & IEC_FOUND_QUALITY))
        text += "[ERROR: qual attrib is absent] ";
    if (!text.empty())
        return false;
    text = "[good]";
    return true;
}

std::vector<std::string> IEC61850Tag::KeepServingDatasets(const std::vector<std::string>& rcbPairs)
{
    auto positioned = [this](const std::string& dataset) {
        const std::string prefix = dataset + "|";
        auto it = m_mapValuePos.lower_bound(prefix);
        return it != m_mapValuePos.end() && it->first.compare(0, prefix.size(), prefix) == 0;
    };
    std::vector<std::string> kept, dropped;
    for (const std::string& d : m_vecDatasets) {
        if (positioned(d))
            kept.push_back(d);
        else if (!ListHas(dropped, d))
            dropped.push_back(d);
    }
    m_vecDatasets = kept;
    // A block serves the tag only through the dataset it reports.
    auto serving = [&](const std::string& block) {
        for (size_t i = 0; i + 1 < rcbPairs.size(); i += 2)
            if (rcbPairs[i + 1] == block)
                return ListHas(kept, rcbPairs[i]);
        return false;
    };
    for (std::vector<std::string>* blocks : {&m_vecURCBs, &m_vecBRCBs})
        blocks->erase(std::remove_if(blocks->begin(), blocks->end(),
                                     [&](const std::string& b) { return !serving(b); }),
                      blocks->end());
    return dropped;
}

void IEC61850Tag::SetupSubscribeOrPollOrder()
{
    m_vecOrder.clear();
    for (const std::string& b : m_vecBRCBs)
        m_vecOrder.push_back("1" + b);
    for (const std::string& u : m_vecURCBs)
        m_vecOrder.push_back("2" + u);
    for (const std::string& d : m_vecDatasets)
        m_vecOrder.push_back("3" + d);
    m_vecOrder.push_back("4" + m_strValueRef + "|" + m_strQualityRef + "|" + m_strTimeRef + "|" +
                         m_strValueFC);
    m_nCurrentEntry = 0;
}

void IEC61850Tag::PrintVectors(const Driver61850& driver)
{
    auto list = [this](const char* heading, const std::vector<std::string>& items,
                       const std::vector<std::string>* pairs) {
        m_sstrLogMsg << heading;
        if (items.empty()) {
            m_sstrLogMsg << " None";
            FlushLog();
            return;
        }
        FlushLog();
        int n = 1;
        for (const std::string& item : items) {
            m_sstrLogMsg << "        " << n++ << ". " << item;
            if (pairs != nullptr) {
                std::string ds;
                for (size_t i = 0; i + 1 < pairs->size(); i += 2)
                    if ((*pairs)[i + 1] == item)
                        ds = (*pairs)[i];
                m_sstrLogMsg << "(" << ds << ")";
            }
            FlushLog();
        }
    };
    list("    Datasets to which this tag belongs to:", m_vecDatasets, nullptr);
    list("    URCBs(and associated Dataset) to which this tag belongs to:", m_vecURCBs,
         &driver.m_vecRcbPairs);
    list("    BRCBs(and associated Dataset) to which this tag belongs to:", m_vecBRCBs,
         &driver.m_vecRcbPairs);
    m_sstrLogMsg << "    Dataset Array Index to Tag Data (data,qual and time) position map:";
    if (m_mapValuePos.empty()) {
        m_sstrLogMsg << " None";
        FlushLog();
        return;
    }
    FlushLog();
    int n = 1;
    for (const auto& kv : m_mapValuePos) {
        m_sstrLogMsg << "        " << n++ << ". " << kv.first << " (d,q,t): " << kv.second << ","
                     << m_mapQualityPos[kv.first] << "," << m_mapTimePos[kv.first];
        FlushLog();
    }
}

const std::string& IEC61850Tag::CurrentEntry() const
{
    static const std::string none;
    if (m_nCurrentEntry < 0 || static_cast<size_t>(m_nCurrentEntry) >= m_vecOrder.size())
        return none;
    return m_vecOrder[static_cast<size_t>(m_nCurrentEntry)];
}

bool IEC61850Tag::Run(Driver61850& driver)
{
    if (m_vecOrder.empty())
        return false;
    for (size_t tries = 0; tries <= m_vecOrder.size(); ++tries) {
        const std::string& entry = CurrentEntry();
        if (ListHas(driver.m_vecActive, entry)) {
            driver.SetPollInterval(entry, m_ullPollIntervalMs);
            return true;
        }
        if (!ListHas(driver.m_vecFailed, entry)) {
            driver.m_vecActive.push_back(entry);
            driver.SetPollInterval(entry, m_ullPollIntervalMs);
            return true;
        }
        m_nCurrentEntry = (m_nCurrentEntry + 1) % static_cast<int32_t>(m_vecOrder.size());
    }
    return false;
}
