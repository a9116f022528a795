// GC bias metrics: reads starting in 100-base reference windows by the windows' GC percentage, with the detail table and the summary file (GCBias).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "algo/metrics/readmetrics.h"

namespace korva::inline readdata {
class Read;
}

namespace korva::metrics {

struct GcBiasParams {
    int32_t windowSize = 100;
    double minimumGenomeFraction = 0.00001;  // kept with the table; no computation reads it
    bool bisulfite = false;  // C read as T on forward reads (G as A on reverse reads) is no error
};

class GCBiasMetricMetricBuilder : public ReadMetricsFactory {
public:
    std::unique_ptr<ReadMetrics> create() const override;
    GcBiasParams params;
};

struct GcBiasRow {
    int32_t gc = 0;
    int32_t windows = 0;
    int64_t readStarts = 0;
    int32_t meanBaseQuality = 0;
    double normalizedCoverage = 0;
    double errorBarWidth = 0;
};

// Running GC and N counts of the last window computed.
struct GcWindowState {
    int32_t nCount = 0;
    int32_t gcCount = 0;
    char firstBase = 0;
    bool resetCounts = true;
};

// GC class of the window [begin, end) of ref (ref[0] is position refStart): -1 with more than
// 4 N, else the GC percentage (C and G only, upper case). Slides by one base unless the state
// asks for a full count; valid for consecutive window starts only.
int32_t gcOfWindow(const std::string& ref, Locus refStart, Locus begin, Locus end, GcWindowState& state);

// Errors of one read against ref (ref[0] is position refStart): inserted and deleted bases and
// aligned bases that differ (case-insensitive); a read without stored bases counts indels only.
int64_t countReadErrors(const Read* read, const std::string& ref, Locus refStart, bool bisulfite);

class GCBiasMetric : public ReadMetrics {
public:
    static constexpr int kClasses = 101;
    explicit GCBiasMetric(const GcBiasParams* params) : params_(params) {}

    // Reads reach this metric through GCBias::Engine only.
    void handleRead(const BAMRead*, const std::string&, Locus) override;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    void finish() override;
    int sectionCount() const override { return 1; }
    void titles(std::vector<std::string>& out) const override;
    void lines(std::vector<std::vector<std::string>>& out) const override;
    int64_t readCount() const override { return int64_t(alignedReads); }
    virtual void summaryTitles(std::string& out) const;
    virtual void summaryLines(std::vector<std::string>& out) const;

    const GcBiasParams* params() const { return params_; }

    uint64_t windowsByGc[kClasses] = {};
    uint64_t readStartsByGc[kClasses] = {};
    uint64_t basesByGc[kClasses] = {};
    uint64_t errorsByGc[kClasses] = {};
    uint64_t totalClusters = 0;
    uint64_t alignedReads = 0;
    std::vector<GcBiasRow> rows;
    double atDropout = 0, gcDropout = 0;

private:
    const GcBiasParams* params_;
};

class GCBias : public ReadMetricsAlgo {
public:
    class Engine;

    GCBias(DriverContext* context, int argc, char** argv);
    // Writes the summary file, then the base writes the detail table.
    ~GCBias() override;
    std::unique_ptr<Algo::Engine> createEngine(DriverContext* walkerContext, int index) override;

private:
    std::string summaryPath_;
    FILE* summary_ = nullptr;
    std::string summaryPending_;  // the summary's name until it is complete
};

// Counts every window of its steps and classifies each read by the window where it starts
// (forward reads: start + 1; reverse reads: end - window size).
class GCBias::Engine : public ReadMetricsAlgo::Engine {
public:
    Engine(DriverContext* context, GCBias* algo) : ReadMetricsAlgo::Engine(context, algo) {}
    void beginShard() override;
    void handleReads(const std::vector<Read*>& reads, Locus lo, Locus windowEnd, Locus hi) override;

private:
    std::vector<int32_t> gcByPosition_;  // class of the window starting at positionBase_ + i
    GcWindowState state_;
    Locus positionBase_ = 0;
    bool firstWindow_ = true;
};

}  // namespace korva::metrics
