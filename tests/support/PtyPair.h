#pragma once

// A serial line for tests: a socat pty pair linked under /dev, and reads
// with a deadline on a descriptor.

#include "Process.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace qelotest {

// Exactly n bytes from fd within ms, or fewer when the time ran out or the
// other side closed. The fd may be non-blocking.
std::vector<unsigned char> ReadExactly(int fd, size_t n, int ms);

// "/dev/<nameA>" and "/dev/<nameB>", the two ends of one line. Links under
// /dev are shared by every test on the machine, sandboxed or not (and pids
// repeat from one sandbox to the next), so the names carry a random part.
class PtyPair {
public:
    // Up once both links exist; throws when they do not come within 5 s.
    PtyPair();
    // Stops the relay and removes the links.
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    // Opens the far end raw and non-blocking; -1 on failure. The caller closes it.
    int OpenB() const;

    std::string nameA;
    std::string nameB;

private:
    std::unique_ptr<Process> proc_;
};

}  // namespace qelotest
