// Histogram binning and addition.
#include "algo/dedup/histogram.h"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace korva::dedup {

// With the default bins, 1 falls in bin 0, 2.5 and 3 in bin 2.
void Histogram::add(double x) {
    double v = std::ceil((std::min(clamp, x) - min) / binsize);
    // The upper cap keeps the conversion to int in range.
    int bin = v > 0 ? static_cast<int>(std::min(v, 2147483646.0)) : 0;
    if (bins.size() < static_cast<size_t>(bin) + 1) bins.resize(static_cast<size_t>(bin) + 1, 0);
    ++bins[bin];
}

Histogram& Histogram::operator+=(const Histogram& a) {
    assert(a.min == min && a.binsize == binsize);
    // Only growth is needed; extra bins on this side stay as they are.
    if (bins.size() < a.bins.size()) bins.resize(a.bins.size(), 0);
    for (size_t i = 0; i < a.bins.size(); ++i) bins[i] += a.bins[i];
    return *this;
}

int64_t Histogram::total() const {
    // Summed in 64 bits because the 32-bit bins together may exceed their own range.
    int64_t t = 0;
    for (int32_t b : bins) t += b;
    return t;
}

}  // namespace korva::dedup
