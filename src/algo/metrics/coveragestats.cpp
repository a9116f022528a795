// Depth statistics of CoverageMetrics: histogram bins on a log or linear scale, ordered partition keys, sums, quartiles and threshold percentages.
#include "algo/metrics/coveragestats.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace korva::metrics {

// Fields are compared in the order sample, read group, library, platform, center, and one whose
// bit is clear is skipped. Two keys with equal flags that differ only in an unselected field are
// therefore equivalent, and a map holds them as one entry. An absent tag (-1) sorts before any
// index.
bool PartitionKey::operator<(const PartitionKey& o) const {
    if (flags != o.flags) return flags < o.flags;
    const int32_t a[5] = {sample, readGroup, library, platform, center};
    const int32_t b[5] = {o.sample, o.readGroup, o.library, o.platform, o.center};
    for (int i = 0; i < 5; ++i)
        if ((flags & (1 << i)) && a[i] != b[i]) return a[i] < b[i];
    return false;
}

// The last bin is open-ended and takes every depth from high up; negative depths fall into bin 0.
int DepthHistogram::binOf(int depth) const {
    if (depth < 0) return 0;
    if (depth < high && size_t(depth) < binOfDepth.size()) return binOfDepth[size_t(depth)];
    return int(bounds.size()) - 1;
}

int DepthHistogram::bound(int i) const {
    if (i < 0) return 0;
    if (size_t(i) < bounds.size()) return bounds[size_t(i)];
    return high;
}

void coverageHistogramBins(DepthHistogram& h) {
    // The depth table has high + 1 entries: a high above 2^24 is refused rather than allocated.
    if (h.high <= h.low || h.binCount < 1 || h.low < 0 || h.high > (1 << 24))
        throw std::invalid_argument("CoverageMetrics: invalid histogram options");
    h.bounds.clear();
    if (h.scale == 1) {
        h.bounds.push_back(0);
        // Bound 0 is already in the list, so a low of 0 would enter it twice. Raising low can
        // close the gap to high, hence the second check before the logarithm.
        if (h.low == 0) h.low = 1;
        if (h.high <= h.low) throw std::invalid_argument("CoverageMetrics: invalid histogram options");
        h.bounds.push_back(h.low);
        const double step = std::log10(double(h.high - h.low)) / h.binCount;
        for (int i = 1; i <= h.binCount - 1; ++i) {
            // Early powers truncate to the same integer, so each bound is forced at least one
            // above the previous. With low 1, high 1001 and 3 bins the step is 1, giving bounds 0,
            // 1, 2, 11, 1001.
            const int v = std::max(h.low + int(std::trunc(std::pow(10.0, (i - 1) * step))), h.bounds.back() + 1);
            if (v >= h.high) break;  // more bins than depths: the bounds stay below high
            h.bounds.push_back(v);
        }
        h.bounds.push_back(h.high);
    } else {
        double step = double(h.high - h.low) / h.binCount;
        // Steps under one depth would round to repeated bounds, so the bin count drops to one bin
        // per depth.
        if (step < 1.0) {
            h.binCount = h.high - h.low;
            step = 1.0;
        }
        // Halves round to even in the default rounding mode: low 0, high 10 and 4 bins give 0, 2,
        // 5, 8, 10.
        for (int i = 0; i <= h.binCount; ++i) h.bounds.push_back(h.low + int(std::rint(i * step)));
        if (h.low > 0) h.bounds.insert(h.bounds.begin(), 0);
    }
    if (h.bounds.size() > size_t(std::numeric_limits<int16_t>::max()))
        throw std::invalid_argument("CoverageMetrics: invalid histogram options");
    h.binOfDepth.clear();
    // Bounds start at 0 and ascend, so each entry's position in the table is its depth.
    for (size_t i = 0; i + 1 < h.bounds.size(); ++i)
        for (int d = h.bounds[i]; d < h.bounds[i + 1]; ++d) h.binOfDepth.push_back(int16_t(i));
    h.binOfDepth.push_back(int16_t(h.bounds.size() - 1));
}

CoverageStats& CoverageStats::operator+=(const CoverageStats& other) {
    loci += other.loci;
    depthSum += other.depthSum;
    for (const auto& [flags, keys] : other.partitions) {
        auto& mine = partitions[flags];
        for (const auto& [key, stats] : keys) {
            auto it = mine.find(key);
            if (it == mine.end()) {
                it = mine.emplace(key, PartitionStats{}).first;
                it->second.key = key;
            }
            PartitionStats& e = it->second;
            // Copying also takes over the histogram pointer, which is not owned; the histogram
            // must outlive the sums. The other branch adds bin by bin, so both sides need the same
            // bounds.
            if (e.counts.empty()) {
                e.counts = stats.counts;
                e.loci = stats.loci;
                e.histogram = stats.histogram;
            } else {
                if (e.counts.size() < stats.counts.size()) e.counts.resize(stats.counts.size(), 0);
                for (size_t i = 0; i < stats.counts.size(); ++i) e.counts[i] += stats.counts[i];
                e.loci += stats.loci;
            }
            e.depthSum += stats.depthSum;
        }
    }
    return *this;
}

std::string granularQuantile(const PartitionStats& s, double q) {
    if (!s.histogram) return "1";
    const double target = double(s.loci) * q;
    size_t idx = 1;
    if (target > 0) {
        double run = 0;
        size_t i = 0;
        for (; i < s.counts.size(); ++i) {
            run += double(s.counts[i]);
            if (run >= target) break;
        }
        // With bounds 0, 1, 2, 11, 1001, counts 1, 1, 6, 2, 0 and q 0.5, the target 5 is reached
        // in bin 2, so the result is "11".
        idx = i + 1;
    }
    char buf[32];
    if (idx >= s.counts.size()) snprintf(buf, sizeof buf, ">%d", s.histogram->high);
    else snprintf(buf, sizeof buf, "%d", s.histogram->bound(int(idx)));
    return buf;
}

double percentAtOrAbove(const PartitionStats& s, int t) {
    if (s.loci == 0 || !s.histogram) return 1e-12;
    int64_t n = 0;
    // Whole bins are summed, starting with the one that holds t, so depths below t in that bin
    // count too.
    for (size_t i = size_t(s.histogram->binOf(t)); i < s.counts.size(); ++i) n += s.counts[i];
    return 100.0 * double(n) / double(s.loci) + 1e-12;
}

}  // namespace korva::metrics
