#pragma once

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
    void TxRxLog(unsigned char* data, int len, int direction, int wrap);

    int m_nFifoFd;
    timespec m_tsTimerOn;
    timespec m_tsTimerOff;
    char m_szElapsedTime[32];

private:
    void WriteLine(const char* msg, size_t len);
};

// The process-wide logger and the stream lines are composed in.
extern CLog* m_pLog;
extern std::stringstream m_sstrLog;

// Version every program reports at start.
constexpr int QELO_VERSION_MAJOR = 0;
constexpr int QELO_VERSION_MINOR = 55;
constexpr const char* QELO_VERSION_DATE = "2021-10-13";
