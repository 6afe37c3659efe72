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

    // False while a line of lineBytes would be lost: a write has found the
    // FIFO full and it still has no room for such a line. Bulky lines (frame
    // dumps, per-record lines) need not be composed then. Costs nothing until
    // a write finds the FIFO full; from then on the pipe is looked at on each
    // call until a line lands again, so a reader that empties it is seen at
    // once. Always true on standard output.
    bool HasReader(size_t lineBytes = 512);

    int m_nFifoFd;
    timespec m_tsTimerOn;
    timespec m_tsTimerOff;
    char m_szElapsedTime[32];

private:
    void WriteLine(const char* msg, size_t len);
    // Free bytes in the FIFO's pipe; -1 when it cannot be told.
    long PipeRoom() const;

    // Set when a write found the pipe full; cleared when a line lands again
    // or HasReader finds room.
    std::atomic<bool> m_bFull{false};
};

// The process-wide logger and the stream lines are composed in.
extern CLog* m_pLog;
extern std::stringstream m_sstrLog;

// Version every program reports at start.
constexpr int QELO_VERSION_MAJOR = 0;
constexpr int QELO_VERSION_MINOR = 55;
constexpr const char* QELO_VERSION_DATE = "2021-10-13";
