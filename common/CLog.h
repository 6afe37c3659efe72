#pragma once

#include <atomic>
#include <ctime>
#include <sstream>
#include <string>

// Per-process logger: standard output until Init, then the debug FIFO
// "/tmp/<name>.fifo". Never blocks and never fails the program.
class CLog {
public:
    CLog();
    virtual ~CLog();

    void Init(const char* name);

    void Log(const char* msg);
    void Log(char* msg) { Log(static_cast<const char*>(msg)); }
    void Log(std::stringstream& s);
    void Log(std::string& s);

    void TimerOn();
    const char* TimerOff();

    void PrintVersionInfo(const char* module, int major, int minor, const char* date);
    // Frame dump; not even composed while nobody reads the FIFO.
    void TxRxLog(unsigned char* data, int len, int direction, int wrap);

    // False while the FIFO is full because nobody reads it: bulky lines
    // (frame dumps, per-record lines) need not be composed then. Cheap: the
    // pipe is looked at again at most every READER_CHECK_MS after a write
    // found it full, so a reader that comes is seen within that time, and a
    // reader that keeps up never loses a line. Always true on standard output.
    bool HasReader();
    static constexpr unsigned READER_CHECK_MS = 100;

    int m_nFifoFd;
    timespec m_tsTimerOn;
    timespec m_tsTimerOff;
    char m_szElapsedTime[32];

private:
    void WriteLine(const char* msg, size_t len);
    void MarkFull();

    // Set when a write found the pipe full; cleared once it has drained.
    std::atomic<bool> m_bFull{false};
    std::atomic<long long> m_llFullCheckMs{0};
};

// The process-wide logger and the stream lines are composed in.
extern CLog* m_pLog;
extern std::stringstream m_sstrLog;

// Version every program reports at start.
constexpr int QELO_VERSION_MAJOR = 0;
constexpr int QELO_VERSION_MINOR = 55;
constexpr const char* QELO_VERSION_DATE = "2021-10-13";
