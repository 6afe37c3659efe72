// Driver61850: model discovery and the acquisition plan.
#include "Driver61850.h"

#include "IEC61850Tag.h"
#include "Utils.h"

#include <algorithm>
#include <cstdio>

namespace {

// FC texts of 19 characters or more are refused (as the shared helper's buffer).
constexpr int FC_TEXT_SIZE = 19;

// Converts the '$' separators of a report control block's dataset reference into dots, so that
// "LD0/LLN0$DS1" becomes "LD0/LLN0.DS1" and matches the dot form built for datasets in
// DiscoverLogicalNode; a null text gives an empty string.
std::string Dollars2Dots(const char* text)
{
    std::string s = text != nullptr ? text : "";
    std::replace(s.begin(), s.end(), '$', '.');
    return s;
}

// First element of a library list; a service may return no list at all,
// which counts as an empty one.
LinkedList First(LinkedList list)
{
    // The list head holds no element itself, so the first element is the one after the head.
    return list != nullptr ? LinkedList_getNext(list) : nullptr;
}

// Each text of a library name list (owned by the list).
template <typename F>
void ForEachName(LinkedList list, F f)
{
    // Elements whose data is null are skipped, so the callback never sees a null text.
    for (LinkedList e = First(list); e != nullptr; e = LinkedList_getNext(e))
        if (e->data != nullptr)
            f(static_cast<const char*>(e->data));
}

} // namespace

// Walks logical devices, then their logical nodes, gathering every attribute reference with its FC
// into leafs and one member description per dataset. It then builds the tags' report positions and
// finishes the tags. Returns false on a failed directory service or a halt; otherwise returns
// whether every tag found its value, quality and time.
bool Driver61850::Read()
{
    IedClientError error = IED_ERROR_OK;
    std::map<std::string, std::string> leafs;
    std::vector<std::string> descriptions;

    LinkedList devices = IedConnection_getLogicalDeviceList(m_pConnection, &error);
    NoteServiceResult(error);
    if (error != IED_ERROR_OK)
        return ShowError("Failed to get the LD List", error);
    bool ok = true;
    // Once the association is gone nothing more can be learnt.
    for (LinkedList d = First(devices); ok && !Halted() && d != nullptr; d = LinkedList_getNext(d)) {
        const char* ld = static_cast<const char*>(d->data);
        if (ld == nullptr)
            continue;
        // When this service fails, ok turns false, so the node loop below does not run and the
        // outer loop stops, yet the list is still destroyed.
        LinkedList nodes = IedConnection_getLogicalDeviceDirectory(m_pConnection, &error, ld);
        NoteServiceResult(error);
        if (error != IED_ERROR_OK)
            ok = ShowError("Failed to get the LN List", error);
        for (LinkedList n = First(nodes); ok && !Halted() && n != nullptr; n = LinkedList_getNext(n))
            if (n->data != nullptr)
                ok = DiscoverLogicalNode(std::string(ld) + "/" + static_cast<const char*>(n->data), leafs,
                                         descriptions);
        if (nodes != nullptr)
            LinkedList_destroy(nodes);
    }
    if (devices != nullptr)
        LinkedList_destroy(devices);
    // Both lists are already freed here, so stopping early leaks nothing.
    if (!ok || Halted())
        return false;

    // Positions need every dataset description first, and FinishTags relies on those positions
    // when it prunes each tag's datasets and blocks.
    BuildPositionMaps(descriptions);
    return FinishTags(leafs);
}

// Runs in a fixed order: data objects into leafs, then datasets (descriptions and tag membership),
// then report control blocks. The block step matches tags through the datasets recorded in the
// dataset step, so that step must come first.
bool Driver61850::DiscoverLogicalNode(const std::string& node, std::map<std::string, std::string>& leafs,
                                      std::vector<std::string>& descriptions)
{
    IedClientError error = IED_ERROR_OK;
    LinkedList objects = IedConnection_getLogicalNodeDirectory(m_pConnection, &error, node.c_str(),
                                                               ACSI_CLASS_DATA_OBJECT);
    NoteServiceResult(error);
    if (error != IED_ERROR_OK)
        return ShowError("Failed to get the DO List", error);
    ForEachName(objects, [&](const char* obj) { AddLeafs(node + "." + obj, leafs); });
    if (objects != nullptr)
        LinkedList_destroy(objects);
    if (Halted())
        return false;

    LinkedList sets = IedConnection_getLogicalNodeDirectory(m_pConnection, &error, node.c_str(),
                                                            ACSI_CLASS_DATA_SET);
    NoteServiceResult(error);
    if (error != IED_ERROR_OK)
        return ShowError("Failed to get the Dataset List", error);
    bool ok = true;
    for (LinkedList s = First(sets); ok && !Halted() && s != nullptr; s = LinkedList_getNext(s)) {
        if (s->data == nullptr)
            continue;
        // For node "LD0/LLN0" and dataset "DS1", r is "LD0/LLN0.DS1".
        std::string r = node + "." + static_cast<const char*>(s->data);
        bool deletable = false;
        LinkedList members = IedConnection_getDataSetDirectory(m_pConnection, &error, r.c_str(), &deletable);
        NoteServiceResult(error);
        if (error != IED_ERROR_OK) {
            ok = ShowError("Failed to get the Dataset directory", error);
            break;
        }
        // A dataset some client created at run time can vanish at any time.
        if (!deletable) {
            // Starts as the dataset reference; each member then appends "|@FC" and its leaf names,
            // the format BuildPositionMaps parses.
            std::string description = r;
            ForEachName(members, [&](const char* m) {
                SaveDatasetDetails(m, description);
                for (IEC61850Tag* tag : m_vecTags)
                    if (tag->DoYouBelongToThisDataset(m))
                        tag->m_vecDatasets.push_back(r);
            });
            descriptions.push_back(description);
        }
        // The map owns each dataset's member list, so the list is kept here rather than destroyed,
        // and an earlier list stored under the same reference is freed before it is replaced.
        auto old = m_mapDatasetDirs.find(r);
        if (old != m_mapDatasetDirs.end() && old->second != nullptr)
            LinkedList_destroy(old->second);
        m_mapDatasetDirs[r] = members;
        // A deletable dataset is still entered here with a zeroed schedule, although it got no
        // description and no tag membership.
        m_mapNextPoll[r] = 0;
        m_mapPollInterval[r] = 0;
    }
    if (sets != nullptr)
        LinkedList_destroy(sets);
    if (!ok || Halted())
        return false;

    // Unbuffered blocks sit under ".RP." and buffered ones under ".BR."; buffered blocks are only
    // read if the unbuffered pass succeeded and no halt came in between.
    return DiscoverRcbs(node, ACSI_CLASS_URCB, ".RP.") && !Halted() &&
           DiscoverRcbs(node, ACSI_CLASS_BRCB, ".BR.");
}

// Each block whose values cannot be read is skipped without failing discovery. For each block that
// reports a dataset, the block's reference is added to the matching tags, and the pair is appended
// to m_vecRcbPairs as dataset then block, for example "LD0/LLN0.DS1" then "LD0/LLN0.RP.urcb01".
// Readers step through that list two entries at a time.
bool Driver61850::DiscoverRcbs(const std::string& node, ACSIClass cls, const char* infix)
{
    IedClientError error = IED_ERROR_OK;
    LinkedList names = IedConnection_getLogicalNodeDirectory(m_pConnection, &error, node.c_str(), cls);
    NoteServiceResult(error);
    if (error != IED_ERROR_OK)
        return ShowError(cls == ACSI_CLASS_URCB ? "Failed to get the URCB List" : "Failed to get the BRCB List",
                         error);
    ForEachName(names, [&](const char* name) {
        // Returning only ends this name; later names also return at once, and the list is still
        // freed.
        if (Halted())
            return;
        std::string ref = node + infix + name;
        IedClientError e = IED_ERROR_OK;
        ClientReportControlBlock rcb = IedConnection_getRCBValues(m_pConnection, &e, ref.c_str(), nullptr);
        NoteServiceResult(e);
        if (e != IED_ERROR_OK || rcb == nullptr) {
            if (rcb != nullptr)
                ClientReportControlBlock_destroy(rcb);
            return;
        }
        const char* ds = ClientReportControlBlock_getDataSetReference(rcb);
        // A block with no dataset reference is recorded nowhere.
        if (ds != nullptr && *ds != '\0') {
            std::string d = Dollars2Dots(ds);
            for (IEC61850Tag* tag : m_vecTags) {
                if (tag->DoYouHaveThisDataset(d))
                    (cls == ACSI_CLASS_URCB ? tag->m_vecURCBs : tag->m_vecBRCBs).push_back(ref);
            }
            m_vecRcbPairs.push_back(d);
            m_vecRcbPairs.push_back(ref);
        }
        ClientReportControlBlock_destroy(rcb);
    });
    if (names != nullptr)
        LinkedList_destroy(names);
    return true;
}

// Recursively adds every attribute under reference to leafs. Returns false when reference has no
// children, meaning it is a leaf, or when the service fails, and true once its children are added.
// For "LD0/MMXU1.TotW", the child "mag[MX]" gives the key "LD0/MMXU1.TotW.mag" with "MX", and its
// child "f[MX]" gives "LD0/MMXU1.TotW.mag.f" with "MX".
bool Driver61850::AddLeafs(const std::string& reference, std::map<std::string, std::string>& leafs)
{
    if (Halted())
        return false;
    IedClientError error = IED_ERROR_OK;
    LinkedList children = IedConnection_getDataDirectoryFC(m_pConnection, &error, reference.c_str());
    NoteServiceResult(error);
    if (error != IED_ERROR_OK) {
        // The caller takes the reference as a leaf and discovery goes on.
        ShowError("Failed to get the DA List [" + reference + "]", error);
        if (children != nullptr)
            LinkedList_destroy(children);
        return false;
    }
    // A missing list and an empty list both mean no children.
    if (children == nullptr)
        return false;
    if (LinkedList_size(children) == 0) {
        LinkedList_destroy(children);
        return false;
    }
    ForEachName(children, [&](const char* child) {
        // A child comes with its FC in brackets ("mag[MX]"). The bracket
        // must not go into the child's own reference: the device names no
        // children under "mag[MX]", and every leaf below would collapse into
        // "mag", so that any name under it would pass for an attribute.
        const std::string name = child;
        const size_t open = name.find('[');
        // Without a bracket, substr(0, npos) keeps the whole name and fc stays empty; with an
        // unclosed bracket, the FC runs to the end of the name.
        const std::string ref = reference + "." + name.substr(0, open);
        std::string fc;
        if (open != std::string::npos) {
            const size_t close = name.find(']', open);
            fc = name.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
        }
        // Structured attributes are kept too: a tag may read one whole.
        leafs[ref] = fc;
        AddLeafs(ref, leafs);
    });
    LinkedList_destroy(children);
    return true;
}

// Turns a member like "LD0/MMXU1.TotW[MX]" into "|@MX" plus one "|name" per primitive leaf. A
// member whose FC cannot be taken from brackets appends nothing and returns false, so
// BuildPositionMaps does not count it as a member.
bool Driver61850::SaveDatasetDetails(const std::string& memberReference, std::string& description)
{
    if (Halted())
        return false;
    char fc[FC_TEXT_SIZE];
    if (!GetStringBetweenTwoStrings(memberReference.c_str(), "[", "]", fc, sizeof(fc)))
        return false;
    std::string object = memberReference.substr(0, memberReference.find('['));
    IedClientError error = IED_ERROR_OK;
    MmsVariableSpecification* spec = IedConnection_getVariableSpecification(
        m_pConnection, &error, object.c_str(), FunctionalConstraint_fromString(fc));
    NoteServiceResult(error);
    description += "|@";
    description += fc;
    // Without a type description the member still counts (its index stays),
    // it only offers no leaf to any tag.
    if (error != IED_ERROR_OK || spec == nullptr) {
        m_sstrLog << "Unable to get the variable type of [" << memberReference << "]. Error ["
                  << error << "]";
        FlushLog();
        if (spec != nullptr)
            MmsVariableSpecification_destroy(spec);
        return true;
    }
    MmsType type = MmsVariableSpecification_getType(spec);
    // A primitive member is its own single leaf, named by the object reference.
    if (type != MMS_STRUCTURE && type != MMS_ARRAY)
        description += "|" + object;
    else
        GetVariableSpecification(spec, 0, object, description);
    MmsVariableSpecification_destroy(spec);
    return true;
}

// Depth-first, in element order, appends the dotted full name of every primitive element, for
// example "LD0/MMXU1.TotW.mag.f", "LD0/MMXU1.TotW.q", "LD0/MMXU1.TotW.t".
void Driver61850::GetVariableSpecification(MmsVariableSpecification* spec, int depth, const std::string& prefix,
                                           std::string& description)
{
    int size = MmsVariableSpecification_getSize(spec);
    for (int i = 0; i < size; ++i) {
        MmsVariableSpecification* child = MmsVariableSpecification_getChildSpecificationByIndex(spec, i);
        if (child == nullptr)
            continue;
        const char* childName = MmsVariableSpecification_getName(child);
        std::string name = childName != nullptr ? childName : "";
        if (!prefix.empty())
            name = prefix + "." + name;
        MmsType type = MmsVariableSpecification_getType(child);
        if (type != MMS_STRUCTURE && type != MMS_ARRAY)
            description += "|" + name;
        else
            GetVariableSpecification(child, depth + 1, name, description);
    }
}

// Each "@" token opens a new member, keyed MemberKey(dataset, index), and each later token is that
// member's next leaf, counting from 0. Given
// "LD0/LLN0.DS1|@MX|LD0/MMXU1.TotW.mag.f|LD0/MMXU1.TotW.q|LD0/MMXU1.TotW.t", a tag with value
// reference "LD0/MMXU1.TotW.mag.f" gets key "LD0/LLN0.DS1|0" with value 0, quality 1 and time 2.
void Driver61850::BuildPositionMaps(const std::vector<std::string>& descriptions)
{
    for (const std::string& description : descriptions) {
        std::vector<std::string> parts;
        Tokenize(description, parts, '|', false, false, false);
        // A description with no member that has a leaf yields no positions.
        if (parts.size() <= 2)
            continue;
        const std::string& r = parts[0];
        int member = 0;
        int leaf = -1;
        int timePos = -1;
        int qualityPos = -1;
        std::string key;
        std::vector<std::pair<IEC61850Tag*, int>> matched;
        // A member's positions are stored only when it has a time leaf, a quality leaf and at
        // least one matched tag. When a member holds several, the last ".t" and ".q" win, and they
        // are not compared with the tag's own quality and time references.
        auto close = [&]() {
            if (timePos < 0 || qualityPos < 0 || matched.empty())
                return;
            for (auto& m : matched) {
                m.first->m_mapValuePos[key] = static_cast<uint32_t>(m.second);
                m.first->m_mapQualityPos[key] = static_cast<uint32_t>(qualityPos);
                m.first->m_mapTimePos[key] = static_cast<uint32_t>(timePos);
            }
        };
        for (size_t i = 1; i < parts.size(); ++i) {
            const std::string& p = parts[i];
            if (!p.empty() && p[0] == '@') {
                close();
                leaf = timePos = qualityPos = -1;
                matched.clear();
                key = MemberKey(r, member++);
                continue;
            }
            ++leaf;
            // Short tokens still take a leaf index, so later positions stay aligned, but they can
            // match nothing.
            if (p.size() <= 2)
                continue;
            std::string tail = p.substr(p.size() - 2);
            if (tail == ".t") {
                timePos = leaf;
            } else if (tail == ".q") {
                qualityPos = leaf;
            } else {
                for (IEC61850Tag* tag : m_vecTags)
                    if (tag->m_strValueRef == p)
                        matched.emplace_back(tag, leaf);
            }
        }
        close();
    }
}

// Every tag is processed even after one proves invalid. Pruning keeps only datasets that have
// positions and blocks that report a kept dataset, and it must run before the order is built, so
// the order never lists a dropped source.
bool Driver61850::FinishTags(const std::map<std::string, std::string>& leafs)
{
    bool allValid = true;
    for (IEC61850Tag* tag : m_vecTags) {
        tag->SetTagAttrubutesBasedOnDiscoveredLeafs(leafs);
        std::string text;
        if (!tag->IsTagValid(text))
            allValid = false;
        const std::vector<std::string> unused = tag->KeepServingDatasets(m_vecRcbPairs);
        tag->SetupSubscribeOrPollOrder();
        m_sstrLog << "Tag: " << tag->m_strValueRef << ": " << text;
        FlushLog();
        for (const std::string& d : unused) {
            m_sstrLog << "    Dataset " << d << " holds no value, quality and time of this tag: not used";
            FlushLog();
        }
        tag->PrintVectors(*this);
    }
    return allValid;
}
