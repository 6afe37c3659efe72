#pragma once

#include <string>

// Paces retries after failures and keeps a failure burst to a few log lines.
// The pause starts at the caller's normal pause, doubles with each further
// consecutive failure up to a ceiling (about 1 s), and a success resets it.
// A burst is logged at its first failure, then at most once per interval with
// its count. The rule every caller follows: a burst that was logged is closed
// by exactly one line when a success ends it, whatever its length (one
// failure included); Succeeded() says when that line is due.
class FailurePace {
public:
    explicit FailurePace(unsigned normalPauseMs, unsigned maxPauseMs = 1000,
                         unsigned logIntervalMs = 60000);

    // Records one failure at time nowMs. True when this failure should be logged
    // (the first of a burst, or the first after the log interval).
    bool Failed(unsigned long long nowMs);
    bool Failed();
    // Records a success. Returns how many failures the burst it ends had (0:
    // none). Every burst was logged at its first failure, so non-zero means
    // "write the one closing line now".
    unsigned long long Succeeded();
    // " after N <unit>" with the unit's plural "s" when N is not 1: the count
    // part of a closing line ("... again after 1 refused record").
    static std::string AfterText(unsigned long long n, const std::string& unit);

    // Pause before the next attempt: 0 until the first failure.
    unsigned PauseMs() const;
    // Failures in the current burst.
    unsigned long long Count() const { return m_ullFailures; }
    // Failures since the burst was last logged (the count a periodic line reports).
    unsigned long long CountSinceLog() const { return m_ullFailures - m_ullLoggedAt; }
    // "<what> failed N times in a row" style suffix: " (N failures)" or "".
    std::string CountText() const;

private:
    unsigned m_nNormalPauseMs;
    unsigned m_nMaxPauseMs;
    unsigned m_nLogIntervalMs;
    unsigned long long m_ullFailures = 0;
    unsigned long long m_ullLoggedAt = 0;
    unsigned long long m_ullLastLogMs = 0;
};
