#pragma once

#include <cstdint>
#include <sstream>
#include <string>

// One configured tag of a field driver: parses its tag line, decodes and
// scales raw values, simulates values and sends the tag record to the data
// destination (the Redis list "thedata" or the upstream publisher).
//
// Data members are public: the drivers' poll blocks, tag maps and sorting read
// a tag's addressing and poll rule directly.
class Command {
public:
    Command();
    virtual ~Command();

    // Parses and validates one tag line (the supervisor's prefix, then the 24
    // columns). False: the tag is refused and the caller deletes it.
    virtual bool Init(const std::string& line);
    // Produces one simulated value and sends it by the send rule.
    virtual bool SimulateData();
    // Builds the tag record around valueText and sends it.
    virtual bool SendDataToUpstream(const std::string& valueText);
    // Hands one record to the data destination; drops a destination that
    // fails. Into Redis the record joins the data queue's open batch
    // (DataQueue.h), or goes as a batch of its own when none is open.
    virtual bool SendToDataMsgQ(const std::string& record);
    // Next value of the ascending / descending simulation.
    virtual double DoSimAscend(bool& changed);
    virtual double DoSimDescend(bool& changed);

    // Takes the decoding fields from the data format table.
    bool MapDataFormatToScalingFields();
    // Writes the value text of raw into stream and returns the scaled value.
    double ApplyScaling(unsigned long long raw, std::stringstream& stream);
    // Percent deadband as value units, following the last sent value.
    void ComputeAbsoluteDeadband();
    // The tag's poll rule: whether it is due now.
    bool IsTimeToPollOrSimulate();

    // (raw >> startBit) masked to sizeInBits bits, in 64 bits so that sizes up
    // to 64 and start bits up to 63 stay defined.
    static unsigned long long ShiftAndMask(unsigned long long raw, unsigned int startBit,
                                           unsigned int sizeInBits);
    // Text as the body of a JSON string: quote, backslash and control
    // characters escaped, invalid UTF-8 replaced by U+FFFD; every other byte
    // is kept as it is.
    static std::string JsonEscape(const std::string& text);

    // Wall clock of the time simulations, in nanoseconds since the epoch.
    // Tests replace it; the default reads CLOCK_REALTIME.
    static unsigned long long (*s_pfnWallClockNs)();

    std::string m_strTagName;
    bool m_bSigned;
    double m_dScaling;
    bool m_bByteSwap;
    bool m_bRegisterSwap;
    uint8_t m_nStartBitPosition;
    double m_dSimMin;
    double m_dSimMax;
    double m_dSimStep;
    std::string m_strSimType;
    bool m_bSimAscending;
    int32_t m_nSimRandomLow;
    int32_t m_nSimStepCount;
    unsigned long long m_ullPollDeadline;
    uint32_t m_nRefreshIntervalSecs;
    unsigned long long m_ullRefreshDeadline;
    bool m_bSentOnce;
    uint32_t m_nDataFormatCode;
    std::stringstream m_sstrLogMsg;
    uint32_t m_nTagId;
    int32_t m_nSlaveId;
    int32_t m_nPollKind;
    unsigned long long m_ullPollIntervalMs;
    uint16_t m_nRegisterAddress;
    uint16_t m_nDataSizeInBits;
    uint8_t m_nFunctionCode;
    double m_dLastValue;
    double m_dDeadband;
    bool m_bDeadbandInPercent;
    double m_dAbsoluteDeadband;
    // Place in the data queue's open batch of the record this tag queued
    // last; -1 when its last send joined no batch.
    long m_nQueuedIndex;

protected:
    // Logs and empties m_sstrLogMsg.
    void LogMsg();
};

// Poll interval kinds.
constexpr int32_t POLL_KIND_NEVER = 1;
constexpr int32_t POLL_KIND_ONCE = 2;
constexpr int32_t POLL_KIND_FASTEST = 3;
constexpr int32_t POLL_KIND_INTERVAL = 4;

// Whether a tag or poll block of this poll kind is due now; advances *deadline
// when an interval has run out. Shared by tags and mbpoll's poll blocks.
bool IsPollDue(int32_t pollKind, bool doneOnce, unsigned long long* deadline,
               unsigned long long intervalMs);

// The local data list every record goes to when Redis is the destination.
constexpr const char* DATA_MSGQ_NAME = "thedata";
