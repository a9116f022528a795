// Dedup metrics file: the final per-library table with the library-size estimate, the partial form of sharded runs and their merge.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace korva::dedup {

using CounterMap = std::map<std::string, int64_t>;

struct DupMetricsInput {
    std::vector<CounterMap> counters;         // per library index
    const std::vector<std::string>* names = nullptr;
};

// Final bracket of the bisection of f(x) = r / x - 1 + exp(-1 / x), r = unique / total.
std::pair<double, double> solveLibrarySize(double r);
// The estimated number of distinct molecules: 0 unless 0 < unique < pairs.
int64_t estimateLibrarySize(int64_t pairs, int64_t uniquePairs);

// Writes the partial form for run mode 1 (sharded traversal), the final form otherwise.
// Throws InputError "Failed to open file <path> for write, <error>" or on a write error.
void writeDupMetrics(const DupMetricsInput& in, const char* path, int runMode);

// Adds the counters of one partial file into counters (growing it to the indexes met) and
// returns its "#LIBRARY" names. Throws InputError on an unreadable or malformed file.
std::vector<std::string> readPartialMetrics(const char* path, std::vector<CounterMap>& counters);

}  // namespace korva::dedup
