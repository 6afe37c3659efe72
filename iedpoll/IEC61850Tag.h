#pragma once

#include "Command.h"

#include <libiec61850/mms_value.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class Driver61850;

// A printed device value that is wholly a finite number (trailing blanks
// allowed): true with the number.
bool ParseIecNumber(const std::string& text, double& number);
// Member key of a dataset member: "<dataset>|<index from 0>".
std::string MemberKey(const std::string& dataset, int index);
// Whether the list of plan entries or references holds item.
bool ListHas(const std::vector<std::string>& list, const std::string& item);

// The library's text of a value, whole, whatever its length.
std::string PrintMmsValue(const MmsValue* value);

// One simple value of a dataset member, in the member's depth-first order,
// which is the order discovery numbers the positions in.
struct MemberLeaf {
    std::string text;  // as the library prints it
    bool isString;     // a device text: carried as it is, never read as a number
};
using MemberLeaves = std::vector<MemberLeaf>;
// The simple values of a member's value tree. An array adds none, as
// discovery gives its elements no position either.
void FlattenMember(const MmsValue* member, MemberLeaves& out);

// Found flags of a tag's three references.
constexpr uint32_t IEC_FOUND_VALUE = 1u;
constexpr uint32_t IEC_FOUND_TIME = 2u;
constexpr uint32_t IEC_FOUND_QUALITY = 4u;

// One IEC 61850 tag: the framework tag plus the value, time and quality
// references, what discovery learnt about them and the rules that turn a
// printed device value into an IEC 61850 tag record.
class IEC61850Tag : public Command {
public:
    IEC61850Tag();
    ~IEC61850Tag() override;

    // Command::Init, then columns 21 (value), 22 (time), 23 (quality).
    bool Init(const std::string& line) override;
    // Builds the record from the last texts and sends it; the argument is
    // not used. A record that could not be handed over marks the tag unsent.
    bool SendDataToUpstream(const std::string& valueText) override;

    // Dataset poll and report path: the simple values of one member; true
    // when memberKey belongs to this tag.
    bool UpdateTagsData(const std::string& reason, const std::string& memberKey, const MemberLeaves& leaves);
    // Attribute poll path: stores the printed texts as they are and sends on
    // a change of value or quality.
    bool UpdateFromAttributes(const std::string* value, const std::string* quality,
                              const std::string* time);

    // Discovery side.
    bool DoYouBelongToThisDataset(const std::string& memberReference) const;
    bool DoYouHaveThisDataset(const std::string& datasetReference) const;
    void SetTagAttrubutesBasedOnDiscoveredLeafs(const std::map<std::string, std::string>& leafs);
    bool IsTagValid(std::string& text) const;
    // Leaves out of the plan the datasets where the tag has no position, and
    // the blocks that report them (rcbPairs: dataset, block, ...): nothing
    // there would ever serve it. Returns the datasets left out.
    std::vector<std::string> KeepServingDatasets(const std::vector<std::string>& rcbPairs);
    void SetupSubscribeOrPollOrder();
    void PrintVectors(const Driver61850& driver);

    // Cycle side: makes the current entry active; false when all failed.
    bool Run(Driver61850& driver);
    const std::string& CurrentEntry() const;

    // The record of the last texts, at sending time ts.
    std::string BuildRecord(const char* ts) const;

    std::string m_strValueRef;
    std::string m_strQualityRef;
    std::string m_strTimeRef;
    std::string m_strLastValue;
    std::string m_strLastQuality;
    std::string m_strLastTime;
    uint32_t m_nFoundFlags;
    std::vector<std::string> m_vecDatasets;
    std::vector<std::string> m_vecURCBs;
    std::vector<std::string> m_vecBRCBs;
    std::vector<std::string> m_vecOrder;
    int32_t m_nCurrentEntry;
    std::map<std::string, uint32_t> m_mapValuePos;
    std::map<std::string, uint32_t> m_mapQualityPos;
    std::map<std::string, uint32_t> m_mapTimePos;
    std::string m_strValueFC;
    // The value of the last record was a number: only then does the
    // deadband compare the next number with m_dLastValue.
    bool m_bLastIsNumber;

    // The last texts have not reached the destination yet (no destination,
    // a failed push or publish, or a failed pipeline flush); the cycle sends
    // them again once a destination is open.
    bool m_bUnsent;
    // A record was handed to the destination since the flag was last
    // cleared: the driver uses it to mark the tags of a failed flush.
    bool m_bSentInBatch;

private:
    void FlushLog();
};
