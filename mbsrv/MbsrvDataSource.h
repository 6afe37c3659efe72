#pragma once

#include "DataSource.h"
#include "RtuRequestCutter.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

class CHiredis;
class SimCommand;

// Command store that feeders push tag values to ("data<device id>").
constexpr const char* MBSRV_SOURCE_HOST = "127.0.0.1";
constexpr int MBSRV_SOURCE_PORT = 19739;
constexpr int MBSRV_SOURCE_POP_COUNT = 5000;
// How often the source list is taken while a client is served: a fed value
// is readable well within 50 ms, and requests do not each pay a round trip.
constexpr int MBSRV_SOURCE_PERIOD_MS = 10;

// Request buffer of a client connection and the largest counts a reply can
// carry (the standard Modbus limits; 125 registers or 2000 bits fit both the
// one-byte length and the buffer).
constexpr int MBSRV_REQUEST_BUFFER_SIZE = 300;
constexpr int MBSRV_MAX_REGISTER_COUNT = 125;
constexpr int MBSRV_MAX_BIT_COUNT = 2000;

// Modbus TCP server (function codes 1 to 4) over an in-memory register map,
// filled from the source list "data<device id>" or, for the simulated server
// types, by simulating every tag. One client at a time.
class MbsrvDataSource : public DataSource {
public:
    MbsrvDataSource();
    ~MbsrvDataSource() override;

    bool Init(const std::string& programName, const std::string& path) override;
    // The server loop; returns only once Stop() was called (tests).
    void Run() override;
    void UpdateStats() override;  // nothing: the server keeps no rate line

    // Loads the tags once, then refreshes the register map.
    void DoCoreActivity();
    bool ConnectToSourceMessageQueue();
    // Builds a normal reply in buf (at least 9 + 250 bytes) and returns its
    // length; 0 with exception set (1, 2 or 3) when there is none.
    int GetData(uint8_t functionCode, uint16_t start, uint16_t count, unsigned char* buf,
                int& exception);
    // Finishes (exception reply when exception > 0) and sends a reply;
    // received is set to 0. False when the transport did not take it whole.
    bool SendResponse(unsigned char* buf, int& received, int exception, int length);
    // Stores the tag's current value into its register(s). False when the
    // value is refused (not finite); out-of-range values are clamped.
    bool UpdateSimulatedDataMap(SimCommand* tag);
    // One element of the source list: a JSON object with the string members
    // "tid" and "val". False when it is malformed (logged, nothing changed).
    bool ApplySourceElement(const std::string& element);

    // Ends Run() and a client being served (tests; the program never calls it).
    void Stop() { m_bStop.store(true); }

    std::stringstream m_sstrLogMsg;
    std::map<uint32_t, SimCommand*> m_mapTags;
    std::map<uint32_t, uint16_t> m_mapRegisters;
    CHiredis* m_pSource;

    // Where the source list lives; tests point it elsewhere.
    std::string m_strSourceHost;
    int m_nSourcePort;

private:
    enum class FrameResult { NeedMore, Answered, Close, Dropped };

    bool LoadTags();
    bool IsSimulatedServer() const;
    // One pass of the outer loop: connect, then serve one client to its end.
    void RunPass();
    // Serves the connected client; returns the reason the connection ends.
    std::string ServeClient();
    // Takes the next frame from the held bytes, answers it and removes it.
    // lineQuiet: the line has been quiet for its quiet time since the
    // last byte (ends an RTU frame that has no length rule).
    FrameResult HandleHeldFrame(bool lineQuiet, std::string& reason);
    // The next RTU request held, in TCP form in frame (Answered), or NeedMore.
    FrameResult TakeRTUFrame(unsigned char* frame, int& frameLength, bool lineQuiet);
    // The line went quiet: answers what the held bytes still hold, then
    // drops the rest (incomplete), with a log line.
    FrameResult EndRTUOnQuietLine(std::string& reason);
    // Reads what the transport has behind the bytes held (a whole frame on
    // a whole-frame transport).
    int ReceiveInto(int* err);
    void ConsumeHeld(int count);
    void DropHeldFrame(const char* why);
    void Pause(int ms);
    void LogMsg();

    std::atomic<bool> m_bStop;
    bool m_bSimulated;
    // Taken from the transport when a client is served.
    bool m_bWholeFrames;
    bool m_bRTUFraming;
    // Held bytes of a Modbus TCP stream or the whole frame of a whole-frame
    // transport; an RTU stream is held by the cutter.
    unsigned char m_szRequest[MBSRV_REQUEST_BUFFER_SIZE + 12];
    int m_nHeld;
    RtuRequestCutter m_rtu;
    unsigned long long m_ullIdleMark;
    // A whole-frame transport hands the same unanswered frame out again until
    // a reply goes; a frame dropped without a reply is remembered so it is
    // not taken (and logged) again.
    bool m_bHaveDroppedFrame;
    std::vector<unsigned char> m_vecDroppedFrame;
};
