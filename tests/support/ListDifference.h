#pragma once

#include <string>
#include <vector>

namespace qelotest {

// How a list of records differs from the one wanted, by position (records
// are often equal to each other): "" when it holds every wanted record once,
// in order; otherwise the sizes, the extra copies, the missing records and
// where the two lists first part.
std::string ListDifference(const std::vector<std::string>& got, const std::vector<std::string>& want);

}  // namespace qelotest
