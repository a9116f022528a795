// Insert size metrics: per-orientation histograms of |TLEN| counted once per pair, median, MAD, percent widths, trimmed mean and deviation.
#include "algo/metrics/insertsize.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "readdata/read.h"

namespace korva::metrics {

namespace {
// Both arrays are indexed by PairOrientation, so their order must stay FR, TANDEM, RF as in the
// enum. The column names carry their own leading tab because titles() appends them straight after
// "insert_size".
const char* const kOrientationNames[3] = {"FR", "TANDEM", "RF"};
const char* const kCountColumns[3] = {"\tAll_Reads.fr_count", "\tAll_Reads.tandem_count", "\tAll_Reads.rf_count"};

// The keys at the two middle ranks of a histogram of total count t > 1.
template <class K, class C>
void middleKeys(const std::map<K, C>& h, int64_t t, K& low, K& high) {
    // Ranks count from 1. With t = 5 both ranks are 3, so low and high are the same key; with t =
    // 4 they are 2 and 3, so {100: 2, 200: 2} gives low 100 and high 200.
    const int64_t lowRank = (t % 2) ? t / 2 + 1 : t / 2, highRank = t / 2 + 1;
    int64_t run = 0;
    bool haveLow = false;
    low = high = K();
    for (const auto& [k, c] : h) {
        run += int64_t(c);
        if (!haveLow && run >= lowRank) {
            low = k;
            haveLow = true;
        }
        if (run >= highRank) {
            high = k;
            return;
        }
    }
}

// The builder holds no settings: each accumulator starts from the defaults in the class, 10
// deviations, a 5% share and no fixed histogram width.
class InsertSizeMetricBuilder : public ReadMetricsFactory {
public:
    std::unique_ptr<ReadMetrics> create() const override { return std::make_unique<InsertSizeMetric>(); }
};
}  // namespace

// Returns 0 for an empty histogram. The two middle keys are added as integers and halved as a
// double, so 100 and 201 give 150.5 rather than a truncated 150.
double histogramMedian(const std::map<int32_t, int64_t>& h) {
    int64_t t = 0;
    for (const auto& [k, c] : h) t += c;
    if (t == 0) return 0;
    if (t == 1) return h.begin()->first;
    int32_t low, high;
    middleKeys(h, t, low, high);
    return double(int32_t(low + high)) * 0.5;
}

void InsertSizeMetric::handleRead(const BAMRead* read, const std::string&, Locus) {
    if (!read) return;
    // Counted: paired primary non-duplicate reads with both ends mapped, and of a pair only the
    // second read, so that each pair counts once (0xD4C).
    constexpr uint32_t kNotCounted = kFlagUnmapped | kFlagMateUnmapped | kFlagFirst | kFlagSecondary | kFlagDuplicate |
                                     kFlagSupplementary;
    // Leaving out reads marked first is what makes a pair count once; counting both ends would
    // double every histogram entry.
    if (!read->isPaired() || (read->flag & kNotCounted)) return;
    if (read->tlen == 0) return;
    const int32_t size = read->tlen < 0 ? -read->tlen : read->tlen;
    int o;
    // Orientation is judged from this one read. A reverse read ending at 300 whose mate starts at
    // 100 is FR; a forward read at 1000 with TLEN -200 reaches back to 800, which is not past its
    // start, so it is RF.
    if (!read->matesOnOppositeStrands()) o = TANDEM;
    else if (read->isReverse()) o = Locus(read->mateStart) < read->end ? FR : RF;

    else o = Locus(read->start + uint32_t(read->tlen)) > read->start ? FR : RF;
    ++histograms[o][size];
}

// Adds the raw histograms only; pair totals and statistics are derived later in finish(). Merging
// therefore has to come before finish(), which cuts the tails off the histograms. The reference
// cast throws std::bad_cast if other is a different kind of metric.
void InsertSizeMetric::merge(const ReadMetrics& other) {
    auto& o = dynamic_cast<const InsertSizeMetric&>(other);
    for (int i = 0; i < 3; ++i)
        for (const auto& [k, c] : o.histograms[i]) histograms[i][k] += c;
}

void InsertSizeMetric::reset() {
    for (auto& h : histograms) h.clear();
}

// Works in two stages: minimum, maximum, median, deviation and widths come from the full
// histogram, then h itself is trimmed and the mean and standard deviation come from what is left.
// The caller's h stays trimmed, and lines() prints it that way. pairs must be the total count in
// h, since the width fractions divide by it.
void InsertSizeMetric::computeStats(std::map<int32_t, int64_t>& h, int64_t pairs, double deviations,
                                    int32_t histogramWidth, InsertSizeStats& s) {
    s = InsertSizeStats{};
    if (h.empty()) return;
    s.pairs = pairs;
    s.minInsertSize = h.begin()->first;
    s.maxInsertSize = h.rbegin()->first;
    s.median = histogramMedian(h);

    // Median absolute deviation; for more than one pair the two middle deviations are
    // truncated to integers before they are averaged.
    std::map<double, int32_t> dev;
    int64_t t = 0;
    for (const auto& [k, c] : h) {
        // Sizes equally far below and above the median share one key. One pair each at 100 and 103
        // has median 101.5 and a single key 1.5 with count 2, which truncates to a deviation of 1.
        dev[std::fabs(k - s.median)] += int32_t(c);
        t += int32_t(c);
    }
    if (t == 1) {
        s.medianAbsoluteDeviation = dev.begin()->first;
    } else if (t > 1) {
        double low, high;
        middleKeys(dev, t, low, high);
        s.medianAbsoluteDeviation = (std::trunc(low) + std::trunc(high)) * 0.5;
    }

    // Widths of the central 10% .. 99% around the median.
    static const double kFractions[10] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 0.99};
    int32_t low = int32_t(s.median), high = low;
    int64_t covered = 0, width = 1;
    auto countAt = [&](int32_t k) {
        auto it = h.find(k);
        return it == h.end() ? int64_t(0) : it->second;
    };
    // The window starts as the one size at the truncated median and gains one size on each side
    // per round, until it holds 99% or has passed both extremes. For {99: 1, 100: 2, 101: 1},
    // width 1 covers 2 of 4 pairs and sets the 10% to 50% widths; width 3 covers all four and sets
    // the rest.
    while (low >= s.minInsertSize || high <= s.maxInsertSize) {
        covered += countAt(low);
        // In the first round both ends are the same size, which must not be counted twice.
        if (low != high) covered += countAt(high);
        const double fraction = double(covered) / double(pairs);
        for (int i = 0; i < 10; ++i)
            if (s.widths[i] == 0 && fraction >= kFractions[i]) s.widths[i] = width;
        // The last slot has the highest share, so once it is filled the others are too. Zero can
        // mark an unset slot because a width is at least 1.
        if (s.widths[9] != 0) break;
        --low;
        ++high;
        width += 2;
    }

    // A nonzero histogramWidth replaces the computed limit. With median 300, deviation 40 and 10
    // deviations the limit is 700: size 700 stays and 701 is dropped.
    const int32_t limit = histogramWidth ? histogramWidth : int32_t(s.medianAbsoluteDeviation * deviations + s.median);
    h.erase(h.upper_bound(limit), h.end());
    double sum = 0, n = 0;
    for (const auto& [k, c] : h) {
        sum += double(k) * double(c);
        n += double(c);
    }
    // A histogramWidth below the smallest size leaves the histogram empty, hence the guard against
    // dividing by zero.
    s.mean = n > 0 ? sum / n : 0;
    double sq = 0;
    for (const auto& [k, c] : h) sq += double(c) * (k - s.mean) * (k - s.mean);
    // A single pair has no spread: its deviation is 0 (as its median absolute deviation is),
    // where dividing by n - 1 would write "nan".
    s.standardDeviation = n > 1 ? std::sqrt(sq / (n - 1)) : 0;
}

void InsertSizeMetric::finish() {
    if (finished_) return;
    // A second pass would recount the pairs from trimmed histograms and shift every figure, so the
    // work is done once.
    finished_ = true;
    totalPairs = 0;
    for (int o = 0; o < 3; ++o) {
        pairs[o] = 0;
        for (const auto& [k, c] : histograms[o]) pairs[o] += c;
        totalPairs += pairs[o];
    }
    // Needs the total over all orientations, hence the separate loop above. Of 1000 pairs the
    // threshold is 50, so an orientation needs 51; of 19 pairs it truncates to 0 and a single pair
    // is enough. An orientation without pairs is never included.
    const int32_t threshold = int32_t(double(totalPairs) * minimumFraction);
    for (int o = 0; o < 3; ++o) {
        included[o] = pairs[o] > threshold;
        if (included[o]) computeStats(histograms[o], pairs[o], deviations, histogramWidth, stats[o]);
    }
}

// Reads included[], so finish() has to run first. The count columns appear in the same orientation
// order as the values lines() writes.
void InsertSizeMetric::titles(std::vector<std::string>& out) const {
    out.assign(2, "");
    out[0] =
        "MEDIAN_INSERT_SIZE\tMEDIAN_ABSOLUTE_DEVIATION\tMIN_INSERT_SIZE\tMAX_INSERT_SIZE\tMEAN_INSERT_SIZE\t"
        "STANDARD_DEVIATION\tREAD_PAIRS\tPAIR_ORIENTATION\tWIDTH_OF_10_PERCENT\tWIDTH_OF_20_PERCENT\t"
        "WIDTH_OF_30_PERCENT\tWIDTH_OF_40_PERCENT\tWIDTH_OF_50_PERCENT\tWIDTH_OF_60_PERCENT\tWIDTH_OF_70_PERCENT\t"
        "WIDTH_OF_80_PERCENT\tWIDTH_OF_90_PERCENT\tWIDTH_OF_99_PERCENT";
    out[1] = "insert_size";
    for (int o = 0; o < 3; ++o)
        if (included[o]) out[1] += kCountColumns[o];
}

void InsertSizeMetric::lines(std::vector<std::vector<std::string>>& out) const {
    out.assign(2, {});
    char buf[4096];
    for (int o = 0; o < 3; ++o) {
        if (!included[o]) continue;
        const InsertSizeStats& s = stats[o];
        int n = snprintf(buf, sizeof buf,
                         "%lf\t%lf\t%d\t%d\t%lf\t%lf\t%ld\t%s\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld",
                         s.median, s.medianAbsoluteDeviation, s.minInsertSize, s.maxInsertSize, s.mean,
                         s.standardDeviation, long(s.pairs), kOrientationNames[o], long(s.widths[0]),
                         long(s.widths[1]), long(s.widths[2]), long(s.widths[3]), long(s.widths[4]),
                         long(s.widths[5]), long(s.widths[6]), long(s.widths[7]), long(s.widths[8]),
                         long(s.widths[9]));
        // snprintf returns the length it wanted to write, or a negative value on error; the clamp
        // keeps the copied length inside the buffer in both cases.
        out[0].emplace_back(buf, size_t(std::clamp(n, 0, int(sizeof buf) - 1)));
    }
    // Serves as a sorted set of the sizes found in any included orientation, so rows come out in
    // rising order; an orientation lacking a size prints 0 there.
    std::map<int32_t, bool> sizes;
    for (int o = 0; o < 3; ++o)
        if (included[o])
            for (const auto& kv : histograms[o]) sizes[kv.first] = true;
    for (const auto& kv : sizes) {
        std::string line = std::to_string(kv.first);
        for (int o = 0; o < 3; ++o) {
            if (!included[o]) continue;
            auto it = histograms[o].find(kv.first);
            line += "\t" + std::to_string(it == histograms[o].end() ? 0 : int32_t(it->second));
        }
        out[1].push_back(std::move(line));
    }
}

InsertSizeMetricAlgo::InsertSizeMetricAlgo(DriverContext* context, int argc, char** argv)
    : ReadMetricsAlgo(context, argv[0]) {
    // Help mode returns before the argument checks and registers no factory, so usage can be shown
    // without an output file.
    if (helpMode()) {
        fprintf(stderr,
                "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                "         --algo %s is_metrics\n\n",
                name_.c_str(), name_.c_str());
        return;
    }
    if (argc < 2) throw std::invalid_argument(name_ + ": missing output file");
    if (argc > 2) throw std::invalid_argument(name_ + ": extra argument after output");
    requireInputs();
    openOutput(argv[1]);
    addFactory(std::make_unique<InsertSizeMetricBuilder>());
}

namespace {
TemplateAlgoBuilder<InsertSizeMetricAlgo> insertSizeBuilder("InsertSizeMetricAlgo", "Metrics");
}

}  // namespace korva::metrics
