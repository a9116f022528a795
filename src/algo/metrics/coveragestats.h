// Depth statistics of CoverageMetrics: partition keys, per-key depth histograms, their sums, quartiles and threshold percentages.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace korva::metrics {

// The partition a read group falls into: the fields whose bit the flag word holds (sample 1, read
// group 2, library 4, platform 8, center 16) decide equality and order; -1 where the tag is absent.
struct PartitionKey {
    int32_t sample = -1, readGroup = -1, library = -1, platform = -1, center = -1;
    int32_t flags = 0;

    bool operator<(const PartitionKey& o) const;
};

// Depth bins built from histogram_low/high/bin_count/scale.
struct DepthHistogram {
    int32_t low = 1, high = 500, binCount = 499, scale = 1;  // scale 1 log, 0 linear
    std::vector<int32_t> bounds;     // lower bound of each bin, ascending
    std::vector<int16_t> binOfDepth; // bin of each depth from 0 to the last bound

    int binOf(int depth) const;
    int bound(int i) const;
};

// Builds bounds and binOfDepth; throws std::invalid_argument "CoverageMetrics: invalid histogram
// options" unless high > low >= 0 and binCount >= 1 (and the bins fit the 16-bit table).
void coverageHistogramBins(DepthHistogram& h);

struct PartitionStats {
    PartitionKey key;
    std::vector<int64_t> counts;  // per bin; empty before the first observation
    int64_t loci = 0;
    const DepthHistogram* histogram = nullptr;
    int64_t depthSum = 0;

    void observe(const DepthHistogram& h, int depth) {
        if (!histogram) {
            histogram = &h;
            counts.assign(h.bounds.size(), 0);
            loci = 0;
        }
        ++counts[size_t(h.binOf(depth))];
        ++loci;
        depthSum += depth;
    }
};

// Counted positions and depth sums are 64-bit: a whole genome has more than 2^31 positions.
struct CoverageStats {
    int64_t loci = 0;
    int64_t depthSum = 0;
    std::map<int32_t, std::map<PartitionKey, PartitionStats>> partitions;

    CoverageStats& operator+=(const CoverageStats& other);
};

// "%d" with the lower bound of the bin after the one where the running count reaches loci x q,
// ">%d" with high past the last bin, "1" without observations.
std::string granularQuantile(const PartitionStats& s, double q);
// Percentage of observations at depth t or more (plus 1e-12; 1e-12 without observations).
double percentAtOrAbove(const PartitionStats& s, int t);

}  // namespace korva::metrics
