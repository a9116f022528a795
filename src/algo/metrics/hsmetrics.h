// Hybrid-selection metrics: bait and target territories, on/near/off-bait bases, per-target depth, library size and coverage penalties (HsMetricAlgo).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/metrics/readmetrics.h"
#include "readdata/interval.h"

namespace korva::inline readdata {
class Read;
}

namespace korva::metrics {

// Shared read-only description of the two lists, built once by the algo.
struct HsTerritory {
    std::string baitSetName;
    int64_t baitTerritory = 0;
    int64_t targetTerritory = 0;
    int64_t genomeSize = 0;
    std::vector<std::vector<double>> targetGc;  // per target-list contig, per merged target
};

struct HsCounters {
    int64_t totalReads = 0, pfReads = 0, pfBases = 0, pfUniqueReads = 0, pfSelectedPairs = 0;
    int64_t pfSelectedUniquePairs = 0, pfUniqueReadsAligned = 0, pfUniqueBasesAligned = 0;
    int64_t onBaitBases = 0, nearBaitBases = 0, offBaitBases = 0, onTargetBases = 0, onTargetFromPairBases = 0;
};

// The interval lists and what the accumulators share: the near distance, the territory, and for
// each contig of the run's merged contig list the index of its interval vector in each list
// (-1 when the list has none), found by name.
class HsMetricBuilder : public ReadMetricsFactory {
public:
    HsMetricBuilder(std::unique_ptr<IntervalSet> targets, std::unique_ptr<IntervalSet> baits, HsTerritory territory,
                    const std::vector<Contig>& runContigs);
    std::unique_ptr<ReadMetrics> create() const override;

    int32_t nearDistance = 250;
    std::unique_ptr<IntervalSet> targets;
    std::unique_ptr<IntervalSet> baits;
    HsTerritory territory;
    std::vector<int32_t> targetIndex;  // by merged contig id
    std::vector<int32_t> baitIndex;
};

// Intervals of list within margin p of [a, b) from the cursor on; the cursor moves past
// intervals that end before a - p.
void findNearIntervals(int64_t a, int64_t b, const std::vector<TargetInterval>& list, int32_t& cursor, int64_t p,
                       std::vector<const TargetInterval*>& out);

// Counting and per-target coverage common to target-based metrics.
class TargetMetric : public ReadMetrics {
public:
    static constexpr uint16_t kMaxDepth = 32767;
    explicit TargetMetric(const HsMetricBuilder* builder) : builder_(builder) {}

    void handleRead(const BAMRead* read, const std::string& ref, Locus refStart) override;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    // Read and base ratios, target coverage, fold-80 penalty and GC dropout.
    void finish() override;

    HsCounters c;
    double pctPfReads = 0, pctPfUniqueReads = 0, pctPfUniqueReadsAligned = 0, pctSelectedBases = 0, pctOffBait = 0;
    double onBaitVsSelected = 0, meanBaitCoverage = 0, foldEnrichment = 0, meanTargetCoverage = 0;
    double zeroCoverageTargetsPct = 0, fold80BasePenalty = 0, pctTargetBases[7] = {}, atDropout = 0, gcDropout = 0;
    std::map<const TargetInterval*, std::vector<uint16_t>> targetDepth;

protected:
    const HsMetricBuilder* builder_;
    int32_t targetCursor_ = 0, baitCursor_ = 0;
    int32_t cursorContig_ = -1;
    std::vector<const TargetInterval*> targetsHit_, baitsNear_;
    std::vector<std::pair<Locus, Locus>> blocks_;
};

class HsMetric : public TargetMetric {
public:
    using TargetMetric::TargetMetric;
    void finish() override;
    int sectionCount() const override { return 1; }
    void titles(std::vector<std::string>& out) const override;
    void lines(std::vector<std::vector<std::string>>& out) const override;
    int64_t readCount() const override { return c.totalReads; }
    // Library size from selected pairs and unique selected pairs (0 without duplicates): 40 halvings
    // of the bracket of L in L (1 - exp(-pairs / L)) = unique pairs.
    static int64_t estimateLibrarySize(int64_t pairs, int64_t uniquePairs);
    // HS_PENALTY for one coverage goal.
    double hsPenalty(int64_t librarySize, double goal) const;

    double baitDesignEfficiency = 0, pctUsableBasesOnBait = 0, pctUsableBasesOnTarget = 0;
    int64_t hsLibrarySize = 0;
    double hsPenalties[6] = {};

private:
    bool finished_ = false;
};

class HsMetricAlgo : public ReadMetricsAlgo {
public:
    HsMetricAlgo(DriverContext* context, int argc, char** argv);
};

}  // namespace korva::metrics
