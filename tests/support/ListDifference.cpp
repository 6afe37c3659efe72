/*
 * Compares two record lists. Equal lists give "". Otherwise the result gives the first index where
 * the lists part, and counts of each record's text give how many copies are extra or missing,
 * whatever their order.
 */
#include "ListDifference.h"

#include <algorithm>
#include <map>

namespace qelotest {

std::string ListDifference(const std::vector<std::string>& got, const std::vector<std::string>& want)
{
    if (got == want)
        return "";
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i])
        ++i;
    std::map<std::string, long> have, wanted;
    for (const std::string& g : got)
        ++have[g];
    for (const std::string& w : want)
        ++wanted[w];
    long extra = 0, missing = 0;
    for (const auto& [text, n] : have) {
        auto w = wanted.find(text);
        // For example, got [a, a, b] and want [a, b, c] give 1 extra (a), 1 missing (c), and
        // "record 1 is [a], wanted [b]".
        extra += n - (w == wanted.end() ? 0 : std::min(n, w->second));
    }
    for (const auto& [text, n] : wanted) {
        auto h = have.find(text);
        missing += n - (h == have.end() ? 0 : std::min(n, h->second));
    }
    // Each record shown is cut to 60 characters, and "(none)" appears when a list ends at that
    // index.
    auto at = [&](const std::vector<std::string>& v) { return i < v.size() ? v[i].substr(0, 60) : "(none)"; };
    return std::to_string(got.size()) + " records, " + std::to_string(want.size()) + " wanted: " +
           std::to_string(extra) + " extra, " + std::to_string(missing) + " missing; record " + std::to_string(i) +
           " is [" + at(got) + "], wanted [" + at(want) + "]";
}

}  // namespace qelotest
