// Base-quality metrics: mean quality by sequencing cycle and the distribution of quality values (MeanQualityByCycle, QualDistribution).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/metrics/readmetrics.h"

namespace korva::metrics {

struct QualityMetricFlags {
    bool skipUnmapped = false;  // FLAG 0x4
    bool skipQcFail = true;     // FLAG 0x200
    bool everyBase = false;     // count no-call bases too (quality distribution only)
    bool oq = false;            // the original-quality variant
};

class MeanQualityByCycleMetricBuilder : public ReadMetricsFactory {
public:
    explicit MeanQualityByCycleMetricBuilder(const QualityMetricFlags& flags) : flags(flags) {}
    std::unique_ptr<ReadMetrics> create() const override;
    QualityMetricFlags flags;
};

// Quality sums and base counts per cycle; group B holds second-of-pair reads (0x1 and 0x80),
// group A every other read.
class MeanQualityByCycleMetric : public ReadMetrics {
public:
    explicit MeanQualityByCycleMetric(const QualityMetricFlags* flags) : flags_(flags) {}
    void handleRead(const BAMRead* read, const std::string& ref, Locus refStart) override;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    void finish() override {}
    int sectionCount() const override { return 1; }
    void titles(std::vector<std::string>& out) const override;
    void lines(std::vector<std::vector<std::string>>& out) const override;
    int64_t readCount() const override { return reads_; }

    size_t cycles() const { return sumA_.size(); }

private:
    void grow(size_t n);

    const QualityMetricFlags* flags_;
    std::vector<double> sumA_, sumB_;
    std::vector<int64_t> countA_, countB_;
    int64_t reads_ = 0;
};

class QualityDistributionMetricBuilder : public ReadMetricsFactory {
public:
    explicit QualityDistributionMetricBuilder(const QualityMetricFlags& flags) : flags(flags) {}
    std::unique_ptr<ReadMetrics> create() const override;
    QualityMetricFlags flags;
};

// Bases per quality value 0-127 (values of 128 and above, such as 255 for a read stored
// without qualities, are not counted).
class QualityDistributionMetric : public ReadMetrics {
public:
    static constexpr int kQualities = 128;
    explicit QualityDistributionMetric(const QualityMetricFlags* flags) : flags_(flags) {}
    void handleRead(const BAMRead* read, const std::string& ref, Locus refStart) override;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    void finish() override {}
    int sectionCount() const override { return 1; }
    void titles(std::vector<std::string>& out) const override;
    void lines(std::vector<std::vector<std::string>>& out) const override;
    int64_t readCount() const override { return reads_; }

    int64_t count(int q) const { return counts_[q]; }

private:
    const QualityMetricFlags* flags_;
    int64_t counts_[kQualities] = {};
    int64_t reads_ = 0;
};

class MeanQualityByCycle : public ReadMetricsAlgo {
public:
    MeanQualityByCycle(DriverContext* context, int argc, char** argv);
};

class QualDistribution : public ReadMetricsAlgo {
public:
    QualDistribution(DriverContext* context, int argc, char** argv);
};

}  // namespace korva::metrics
