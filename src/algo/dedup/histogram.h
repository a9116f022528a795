// Histogram: the binned count of values such as the optical duplicates per duplicate set.
#pragma once

#include <cstdint>
#include <vector>

namespace korva::dedup {

// Counts values in bins of width binsize starting at min; values above the clamp count in the
// clamp's bin. Bins grow as values arrive.
class Histogram {
public:
    explicit Histogram(double binsize = 1.0, double min = 1.0, double clamp = 2147483647.0)
        : binsize(binsize), min(min), clamp(clamp) {}

    // Bin ceil((min(clamp, x) - min) / binsize), 0 when negative.
    void add(double x);
    // Adds a's counts; a must have the same min and binsize.
    Histogram& operator+=(const Histogram& a);
    void clear() { bins.clear(); }
    // Sum of all bin counts.
    int64_t total() const;

    std::vector<int32_t> bins;
    double binsize;
    double min;
    double clamp;
};

}  // namespace korva::dedup
