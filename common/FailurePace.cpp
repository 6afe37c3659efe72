/*
 * Counts consecutive failures, decides which of them to log, and derives the retry pause from that
 * count. Failed and Succeeded change the state; PauseMs, CountText and the inline counters only
 * read it.
 */
#include "FailurePace.h"

#include "Utils.h"

// The ceiling is raised to the normal pause when it is smaller, so PauseMs never drops below
// normalPauseMs because of a low maximum.
FailurePace::FailurePace(unsigned normalPauseMs, unsigned maxPauseMs, unsigned logIntervalMs)
    : m_nNormalPauseMs(normalPauseMs),
      m_nMaxPauseMs(maxPauseMs < normalPauseMs ? normalPauseMs : maxPauseMs),
      m_nLogIntervalMs(logIntervalMs) {}

bool FailurePace::Failed(unsigned long long nowMs) {
    ++m_ullFailures;
    // nowMs below the last log time means the clock went back, and this also logs. Otherwise a
    // burst logs its first failure, then one failure per elapsed interval.
    if (m_ullFailures == 1 || nowMs < m_ullLastLogMs ||
        nowMs - m_ullLastLogMs >= m_nLogIntervalMs) {
        m_ullLastLogMs = nowMs;
        m_ullLoggedAt = m_ullFailures;
        return true;
    }
    return false;
}

bool FailurePace::Failed() { return Failed(GetTimeMillisecs()); }

unsigned long long FailurePace::Succeeded() {
    unsigned long long burst = m_ullFailures;
    m_ullFailures = 0;
    m_ullLoggedAt = 0;
    return burst;
}

std::string FailurePace::AfterText(unsigned long long n, const std::string& unit) {
    return " after " + std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
}

unsigned FailurePace::PauseMs() const {
    if (m_ullFailures == 0)
        return 0;
    // Doubling stops once the ceiling is reached, so a long burst cannot overflow. With normal 100
    // and max 1000, failures 1 to 4 give 100, 200, 400 and 800. The fifth doubles 800 to 1600,
    // which is cut to 1000. A normal of 0 starts at 1 so that doubling still grows.
    unsigned long long pause = m_nNormalPauseMs ? m_nNormalPauseMs : 1;
    for (unsigned long long i = 1; i < m_ullFailures && pause < m_nMaxPauseMs; ++i)
        pause *= 2;
    return pause > m_nMaxPauseMs ? m_nMaxPauseMs : static_cast<unsigned>(pause);
}

std::string FailurePace::CountText() const {
    if (m_ullFailures <= 1)
        return "";
    return " (" + std::to_string(m_ullFailures) + " failures in a row)";
}
