// Insert size metrics per pair orientation (FR, TANDEM, RF): summary statistics and the trimmed histogram (InsertSizeMetricAlgo).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/metrics/readmetrics.h"

namespace korva::metrics {

enum PairOrientation : int { FR = 0, TANDEM = 1, RF = 2 };

struct InsertSizeStats {
    int64_t pairs = 0;
    int32_t maxInsertSize = 0;
    int32_t minInsertSize = 0;
    double median = 0;
    double medianAbsoluteDeviation = 0;
    double mean = 0;
    double standardDeviation = 0;
    int64_t widths[10] = {};  // 10, 20, ..., 90 and 99 percent
};

class InsertSizeMetricBuilder : public ReadMetricsFactory {
public:
    std::unique_ptr<ReadMetrics> create() const override;
};

// Median of a histogram (keys rising): the mean of the keys at the two middle ranks.
double histogramMedian(const std::map<int32_t, int64_t>& h);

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
