// What the pieces of SV detection share among themselves: base-count cuts of sequences and the mean MAPQ of a record.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "algo/sv/svdetect.h"

namespace korva::sv {

// s.substr(from) that is empty for a start past the end (or a negative count of bases).
inline std::string suffix(const std::string& s, int64_t from) {
    if (from < 0) from = 0;
    return size_t(from) >= s.size() ? std::string() : s.substr(size_t(from));
}
inline std::string prefix(const std::string& s, int64_t n) {
    if (n <= 0) return std::string();
    return s.substr(0, size_t(std::min<int64_t>(n, int64_t(s.size()))));
}

// Mean MAPQ of a record (its MAPQ sum over its support); 0 for none.
double meanMapq(const SvEvidence* e);

}  // namespace korva::sv
