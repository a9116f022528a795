// Alignment summary metrics: per-category accumulators (AlignmentSummaryMetric, MultiCategroyReadMetric) and the AlignmentStat algo.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "algo/metrics/readmetrics.h"
#include "readdata/read.h"

namespace korva::metrics {

// Parameter block shared by the accumulators: adapter k-mers and the chimera insert-size limit.
class AlignmentSummaryMetricBuilder : public ReadMetricsFactory {
public:
    static constexpr int kKmer = 16;
    // The six default adapters (the first three times).
    static std::vector<std::string> defaultAdapters();

    explicit AlignmentSummaryMetricBuilder(const std::vector<std::string>& adapters);
    ReadMetrics* create() const override;

    // Distinct 16-base windows of the adapters with at most one 'N'; the window ending at an
    // adapter's last base is not taken.
    std::vector<std::string> kmers;
    int maxInsertSize = 100000;
};

// Counts of one read category. handleRead records the read's cycle and mismatch entries as
// pending deltas, which merge and finish fold into the tables: routing a read into two
// categories then costs a few additions per entry instead of a pass over whole tables.
class AlignmentSummaryMetric : public ReadMetrics {
public:
    explicit AlignmentSummaryMetric(const AlignmentSummaryMetricBuilder* builder) : builder_(builder) {}

    void handleRead(const BAMRead* read, const std::string& ref, Locus refStart) override;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    void finish() override;
    int sectionCount() const override { return 1; }
    void titles(std::vector<std::string>& out) const override;
    void lines(std::vector<std::vector<std::string>>& out) const override;
    int64_t readCount() const override { return totalReads; }

    // One data line of the 21 columns (after finish).
    std::string dataLine() const;
    static const char* title();

    // Counters.
    int64_t totalReads = 0, pfReads = 0, pfNoiseReads = 0, pfReadsAligned = 0, pfAlignedBases = 0;
    int64_t pfHqAlignedReads = 0, pfHqAlignedBases = 0, pfHqAlignedQ20Bases = 0;
    int64_t readsAlignedInPairs = 0, adapterReads = 0, forwardReads = 0, chimeraCandidates = 0;
    int64_t chimericPairs = 0, readBases = 0, indelOps = 0, mismatchedBases = 0;
    // Derived columns.
    double pctPfReads = 0, pctPfReadsAligned = 0, hqMedianMismatches = 0, mismatchRate = 0, hqErrorRate = 0;
    double indelRate = 0, meanReadLength = 0, pctReadsAlignedInPairs = 0, strandBalance = 0, pctChimeras = 0;
    double pctAdapter = 0;
    int64_t badCycles = 0;

    // Suspicious bases per cycle (index = cycle, from 1).
    const std::vector<int64_t>& cycleCounts() { fold(); return cycles_; }

private:
    void fold();
    static void add(std::vector<int64_t>& table, size_t index, int64_t n);

    const AlignmentSummaryMetricBuilder* builder_;
    std::vector<int64_t> cycles_;
    std::vector<int64_t> mismatchHist_;
    std::vector<int32_t> pendingCycles_;     // one +1 per entry
    std::vector<int64_t> pendingMismatches_; // one read per entry
};

// Routes every read to the UNPAIRED, FIRST_OF_PAIR, SECOND_OF_PAIR and PAIR accumulators.
template <class M, class B>
class MultiCategroyReadMetric : public ReadMetrics {
public:
    enum { UNPAIRED, FIRST_OF_PAIR, SECOND_OF_PAIR, PAIR, kCategories };

    explicit MultiCategroyReadMetric(const B* builder) {
        for (int i = 0; i < kCategories; ++i) categories_.emplace_back(static_cast<M*>(builder->create()));
        scratch_.reset(static_cast<M*>(builder->create()));
    }

    void handleRead(const BAMRead* read, const std::string& ref, Locus refStart) override;
    void merge(const ReadMetrics& other) override {
        auto& o = dynamic_cast<const MultiCategroyReadMetric&>(other);
        for (int i = 0; i < kCategories; ++i) categories_[i]->merge(*o.categories_[i]);
    }
    void reset() override {
        for (auto& c : categories_) c->reset();
    }
    void finish() override {
        for (auto& c : categories_) c->finish();
    }
    int sectionCount() const override { return categories_[UNPAIRED]->sectionCount(); }
    void titles(std::vector<std::string>& out) const override {
        const size_t n = size_t(sectionCount());
        std::vector<std::string> inner;
        categories_[UNPAIRED]->titles(inner);
        if (inner.size() != n) throw std::runtime_error("inTitles.size() != nType");
        out.resize(n);
        for (size_t s = 0; s < n; ++s) out[s] = "CATEGORY\t" + inner[s];
    }
    void lines(std::vector<std::vector<std::string>>& out) const override {
        static const char* const names[kCategories] = {"UNPAIRED", "FIRST_OF_PAIR", "SECOND_OF_PAIR", "PAIR"};
        const size_t n = size_t(sectionCount());
        std::vector<std::vector<std::string>> inner[kCategories];
        for (int i = 0; i < kCategories; ++i) {
            categories_[i]->lines(inner[i]);
            if (inner[i].size() != n) throw std::runtime_error("inTextOutput[i].size() != nType");
        }
        out.assign(n, {});
        auto emit = [&](int cat) {
            for (size_t s = 0; s < n; ++s)
                for (const std::string& l : inner[cat][s]) out[s].push_back(std::string(names[cat]) + "\t" + l);
        };
        const bool paired = categories_[FIRST_OF_PAIR]->readCount() > 0;
        if (paired) {
            emit(FIRST_OF_PAIR);
            emit(SECOND_OF_PAIR);
            emit(PAIR);
        }
        if (categories_[UNPAIRED]->readCount() > 0 || !paired) emit(UNPAIRED);
    }
    int64_t readCount() const override {
        return categories_[UNPAIRED]->readCount() + categories_[PAIR]->readCount();
    }

    M& category(int i) { return *categories_[i]; }

private:
    std::vector<std::unique_ptr<M>> categories_;
    std::unique_ptr<M> scratch_;
};

template <class M, class B>
void MultiCategroyReadMetric<M, B>::handleRead(const BAMRead* read, const std::string& ref, Locus refStart) {
    scratch_->reset();
    scratch_->handleRead(read, ref, refStart);
    if (!read) return;
    if (read->isPaired()) {
        categories_[read->isFirstOfPair() ? FIRST_OF_PAIR : SECOND_OF_PAIR]->merge(*scratch_);

        categories_[PAIR]->merge(*scratch_);
    } else {
        categories_[UNPAIRED]->merge(*scratch_);
    }
}

// Makes the per-category accumulator of AlignmentStat.
class MultiCategroyAlignmentSummaryMetricBuilder : public ReadMetricsFactory {
public:
    explicit MultiCategroyAlignmentSummaryMetricBuilder(const std::vector<std::string>& adapters) : inner_(adapters) {}
    ReadMetrics* create() const override;
    const AlignmentSummaryMetricBuilder& inner() const { return inner_; }

private:
    AlignmentSummaryMetricBuilder inner_;
};

using MultiCategoryAlignmentSummary = MultiCategroyReadMetric<AlignmentSummaryMetric, AlignmentSummaryMetricBuilder>;

class AlignmentStat : public ReadMetricsAlgo {
public:
    AlignmentStat(DriverContext* context, int argc, char** argv);
};

}  // namespace korva::metrics
