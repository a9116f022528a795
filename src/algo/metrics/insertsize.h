// Insert size metrics per pair orientation (FR, TANDEM, RF): which pairs count, the summary statistics and the trimmed histogram (InsertSizeMetricAlgo).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/metrics/readmetrics.h"

namespace korva::metrics {

// A pair's orientation, from the read that counts it: mates on one strand are TANDEM; otherwise
// FR when the forward mate starts before the reverse mate's end (for a reverse read: its mate's
// start is below its end; for a forward read: its TLEN is positive), else RF.
enum PairOrientation : int { FR = 0, TANDEM = 1, RF = 2 };

// One line of the first section, over the |TLEN| histogram of one orientation.
struct InsertSizeStats {
    int64_t pairs = 0;           // READ_PAIRS: the pairs of the orientation
    int32_t maxInsertSize = 0;   // MAX_INSERT_SIZE, MIN_INSERT_SIZE: the largest and smallest size
    int32_t minInsertSize = 0;
    double median = 0;           // MEDIAN_INSERT_SIZE: the mean of the sizes at the two middle ranks
    // MEDIAN_ABSOLUTE_DEVIATION: the median of |size - median|, the two middle deviations truncated
    // to integers before they are averaged
    double medianAbsoluteDeviation = 0;
    // MEAN_INSERT_SIZE, STANDARD_DEVIATION (n - 1 divisor, 0 for one pair): over the histogram
    // trimmed to sizes up to median + deviations * MAD (or up to histogramWidth when set)
    double mean = 0;
    double standardDeviation = 0;
    // WIDTH_OF_10_PERCENT .. _90_ and _99_: the smallest odd width of a window centred on the
    // truncated median that holds that share of the pairs
    int64_t widths[10] = {};
};

// Median of a histogram (keys rising): the mean of the keys at the two middle ranks.
double histogramMedian(const std::map<int32_t, int64_t>& h);

// The report: section 1 one InsertSizeStats line per orientation holding more than
// minimumFraction of all pairs (that share truncated to a whole count); section 2 the trimmed
// histograms of those orientations, one line per size of any of them: the size, then its count in
// each. A pair counts |TLEN| once, through the read not marked first: paired, primary, not a
// duplicate, both ends mapped, TLEN not 0.
class InsertSizeMetric : public ReadMetrics {
public:
    void handleRead(const BAMRead* read, const std::string& ref, Locus refStart) override;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    // Fills the statistics of the orientations above 5% of the pairs and trims their
    // histograms (runs once).
    void finish() override;
    int sectionCount() const override { return 2; }
    void titles(std::vector<std::string>& out) const override;
    void lines(std::vector<std::vector<std::string>>& out) const override;
    int64_t readCount() const override { return totalPairs; }

    static void computeStats(std::map<int32_t, int64_t>& h, int64_t pairs, double deviations, int32_t histogramWidth,
                             InsertSizeStats& out);

    std::map<int32_t, int64_t> histograms[3];
    int64_t pairs[3] = {};
    int64_t totalPairs = 0;
    InsertSizeStats stats[3];
    bool included[3] = {};
    double deviations = 10.0;
    double minimumFraction = 0.05;
    int32_t histogramWidth = 0;

private:
    bool finished_ = false;
};

class InsertSizeMetricAlgo : public ReadMetricsAlgo {
public:
    InsertSizeMetricAlgo(DriverContext* context, int argc, char** argv);
};

}  // namespace korva::metrics
