#include "CLog.h"

#include "Utils.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <climits>
#include <fcntl.h>
#include <sys/ioctl.h>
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
    // The FIFO stays in /tmp: a name with a '/' (or one so long that the path
    // would be cut) is refused and the lines stay on standard output.
    int n = snprintf(path, sizeof(path), "%s/%s.fifo", "/tmp", name ? name : "");
    if (name == nullptr || name[0] == '\0' || strchr(name, '/') != nullptr || n < 0 ||
        static_cast<size_t>(n) >= sizeof(path)) {
        Log("Failed to create FIFO debug file...");
        return;
    }
    if (mkfifo(path, 0666) != 0 && errno != EEXIST)
        Log("Failed to create FIFO debug file...");
    // O_NOFOLLOW and the type check: a symlink or file planted at the path
    // must not receive our lines.
    int fd = open(path, O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
            close(fd);
            fd = -1;
        }
        // The mode stays what mkfifo and the umask gave it: widening it would
        // let any local user write fake lines into our log.
    }
    if (m_nFifoFd != -1)
        close(m_nFifoFd);
    m_nFifoFd = fd;
    m_bFull.store(false);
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
        // Up to PIPE_BUF bytes the pipe takes all or nothing. A longer line
        // could be cut where the room ends and run into the next line, so it
        // is only written when the pipe has room for all of it.
        if (line.size() > PIPE_BUF && PipeRoom() < static_cast<long>(line.size())) {
            m_bFull.store(true, std::memory_order_relaxed);
            return;
        }
        ssize_t rc = write(m_nFifoFd, line.data(), line.size());
        if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            m_bFull.store(true, std::memory_order_relaxed);
        else if (rc > 0 && m_bFull.load(std::memory_order_relaxed))
            m_bFull.store(false, std::memory_order_relaxed);
        // Another writer took the room first: end the cut line so the
        // following ones stay whole.
        if (rc > 0 && static_cast<size_t>(rc) < line.size())
            rc = write(m_nFifoFd, "\n", 1);
        (void)rc;
    }
}

long CLog::PipeRoom() const
{
    int queued = 0;
    int capacity = fcntl(m_nFifoFd, F_GETPIPE_SZ);
    if (capacity <= 0 || ioctl(m_nFifoFd, FIONREAD, &queued) != 0)
        return -1;
    return static_cast<long>(capacity) - queued;
}

bool CLog::HasReader(size_t lineBytes)
{
    if (m_nFifoFd == -1 || !m_bFull.load(std::memory_order_relaxed))
        return true;
    // Skipped only while the line would really be lost: a reader that has
    // emptied the pipe meanwhile gets it.
    if (PipeRoom() >= static_cast<long>(lineBytes)) {
        m_bFull.store(false, std::memory_order_relaxed);
        return true;
    }
    return false;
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
    // Stamp, colon, "Send: ", three characters a byte, a continuation
    // indent per wrapped row and the line end.
    const size_t rows = wrap > 0 && len > 0 ? static_cast<size_t>((len - 1) / wrap) : 0;
    if (!HasReader(32 + 3 * static_cast<size_t>(len > 0 ? len : 0) + 20 * rows))
        return;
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
