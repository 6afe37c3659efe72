#include "CLog.h"

#include "Utils.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

CLog* m_pLog = nullptr;
std::stringstream m_sstrLog;

CLog::CLog() : m_nFifoFd(-1), m_tsTimerOn{0, 0}, m_tsTimerOff{0, 0}, m_szElapsedTime{0} {}

CLog::~CLog()
{
    if (m_nFifoFd != -1)
        close(m_nFifoFd);
}

void CLog::Init(const char* name)
{
    Log("Creating FIFO debug file...");
    char path[256];
    snprintf(path, sizeof(path), "%s/%s.fifo", "/tmp", name ? name : "");
    if (mkfifo(path, 0666) != 0 && errno != EEXIST)
        Log("Failed to create FIFO debug file...");
    // mkfifo obeys the umask; readers of other users need 0666.
    chmod(path, 0666);
    // O_NOFOLLOW and the type check: a symlink or file planted at the path
    // must not receive our lines.
    int fd = open(path, O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
            close(fd);
            fd = -1;
        }
    }
    if (m_nFifoFd != -1)
        close(m_nFifoFd);
    m_nFifoFd = fd;
}

void CLog::WriteLine(const char* msg, size_t len)
{
    char stamp[32];
    GetReadableTimeInMillisecs(stamp, true);
    // One buffer, one write: a line lands whole or not at all, and lines of
    // two threads never interleave.
    std::string line;
    line.reserve(strlen(stamp) + 2 + len);
    line.append(stamp).append(":").append(msg, len).append("\n");
    if (m_nFifoFd == -1) {
        fwrite(line.data(), 1, line.size(), stdout);
        fflush(stdout);
    } else {
        ssize_t rc = write(m_nFifoFd, line.data(), line.size());
        (void)rc;
    }
}

void CLog::Log(const char* msg)
{
    if (msg == nullptr)
        return;
    WriteLine(msg, strlen(msg));
}

void CLog::Log(std::stringstream& s)
{
    std::string text = s.str();
    WriteLine(text.data(), text.size());
    s.str(std::string());
}

void CLog::Log(std::string& s)
{
    WriteLine(s.data(), s.size());
    s.clear();
}

void CLog::TimerOn()
{
    clock_gettime(CLOCK_REALTIME, &m_tsTimerOn);
}

const char* CLog::TimerOff()
{
    clock_gettime(CLOCK_REALTIME, &m_tsTimerOff);
    if (m_tsTimerOff.tv_nsec < m_tsTimerOn.tv_nsec) {
        m_tsTimerOff.tv_nsec += 1000000000L;
        m_tsTimerOff.tv_sec -= 1;
    }
    snprintf(m_szElapsedTime, sizeof(m_szElapsedTime), "%ld.%06ld",
             static_cast<long>(m_tsTimerOff.tv_sec - m_tsTimerOn.tv_sec),
             static_cast<long>((m_tsTimerOff.tv_nsec - m_tsTimerOn.tv_nsec) / 1000));
    return m_szElapsedTime;
}

void CLog::PrintVersionInfo(const char* module, int major, int minor, const char* date)
{
    std::stringstream s;
    s << "Module: " << (module ? module : "") << ", Version: v" << major << "." << minor
      << ", Date: " << (date ? date : "");
    Log(s);
}

void CLog::TxRxLog(unsigned char* data, int len, int direction, int wrap)
{
    std::stringstream s;
    if (len > 0 && data != nullptr) {
        s << (direction == 1 ? "Send: " : "Recv: ");
        char hex[4];
        for (int i = 0; i < len; ++i) {
            if (wrap > 0 && i > 0 && i % wrap == 0)
                s << "\n" << std::string(19, ' ');
            snprintf(hex, sizeof(hex), "%02X ", data[i]);
            s << hex;
        }
    }
    Log(s);
}
