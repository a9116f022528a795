// Depth of coverage (CoverageMetrics): per-locus depth by read-group partition, per-partition summaries, interval and gene summaries.
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/metrics/coveragestats.h"
#include "algo/metrics/refseq.h"
#include "driver/algo.h"
#include "readdata/read.h"
#include "readdata/readgroup.h"

namespace korva::inline readdata {
struct Interval;
}

namespace korva::metrics {

// Partition field bits, in field order.
enum : int32_t {
    kPartSample = 1,
    kPartReadGroup = 2,
    kPartLibrary = 4,
    kPartPlatform = 8,
    kPartCenter = 16,
};

// The read-group name tables: one name-to-index table per partition field (sample, read group,
// library, platform, center), filled in read-group order, and the key of every read group.
// Read-group records with one ID (one group spread over several inputs) share one slot: the
// slot is the ID's index in the read-group table.
struct CoverageNames {
    std::vector<std::string> names[5];
    std::vector<PartitionKey> keys;  // per slot; flags 0
    std::vector<int32_t> slotOf;     // per ReadGroup::index

    void build(const std::vector<ReadGroup>& readGroups);
    int slots() const { return int(keys.size()); }
    // The slot's key under a partition flag word.
    PartitionKey keyOf(int slot, int32_t flags) const {
        PartitionKey k = keys[size_t(slot)];
        k.flags = flags;
        return k;
    }
    // The sample name ("null" without SM), then "_rg_<ID>", "_lb_<LB>", "_pl_<PL>", "_cn_<CN>" for
    // the fields the key's flag word holds.
    std::string label(const PartitionKey& key) const;
};

// Flag word of one partition value ("sample", "readgroup", "library,platform", ...): -1 for a
// piece that names no field (an empty piece too), -2 for readgroup with another field, 0 for "".
int32_t parsePartition(const std::string& text);
// The field words of the set bits joined by "_" ("library_platform"); "" for 0.
std::string partitionName(int32_t flags);

// Letter counts at one position of one read group: "ACGTND" (A, C, G, T, N, deletion).
struct BaseCount {
    int32_t count[6] = {0, 0, 0, 0, 0, 0};
};

// Letter index of a read base: A 0, C 1, G 2, T 3, D 5, any other byte 4 (counted as N).
const uint8_t* coverageBaseIndex();

// The counting rules, apart from the driver: reads and mate pairs of one window are counted into
// per-slot depth arrays (and letter counts), entry i belonging to position windowBegin + i.
struct CoverageCountRules {
    int32_t minMapQual = -1, maxMapQual = 2147483647;
    int32_t minBaseQual = -1, maxBaseQual = 127;
    int32_t countType = 0;
    bool ignoreDelSites = false, includeDel = false;
    // Whether letter counts are kept beside the depths (the per-locus base counts need them).
    bool baseCounts = true;
};

class CoverageCounter {
public:
    CoverageCounter(const CoverageCountRules& rules, const std::vector<int32_t>& slotOf)
        : rules_(rules), slotOf_(slotOf) {}

    // A new window [begin, end) of slots read-group slots, every depth zero. Only the slots
    // that count a base in the window get arrays (end - begin entries each): a run of many read
    // groups with few reads each pays for the read groups a window holds, not for all of them.
    void reset(int slots, uint32_t begin, uint32_t end);
    // Every read of the window: with count_type 0 each read on its own; otherwise overlapping
    // mates both in the list are counted as pairs.
    void count(const std::vector<Read*>& reads);

    // The slots that counted something in this window, in the order they first did.
    const std::vector<int>& activeSlots() const { return active_; }
    int32_t depth(int slot, uint32_t i) const {
        const int at = at_[size_t(slot)];
        return at < 0 ? 0 : depth_[size_t(at)][i];
    }
    // Letter counts; kept only with rules.baseCounts.
    const BaseCount& counts(int slot, uint32_t i) const {
        static const BaseCount kNone{};
        const int at = at_[size_t(slot)];
        return at < 0 ? kNone : counts_[size_t(at)][i];
    }
    // The depths of an active slot.
    const int32_t* depthData(int slot) const { return depth_[size_t(at_[size_t(slot)])].data(); }
    // The depths of a slot, which becomes active.
    std::vector<int32_t>& depths(int slot) { return depth_[size_t(activate(slot))]; }

private:
    struct Block {
        uint32_t cls, refBegin, refEnd, readBegin;
    };
    bool mapqPasses(const Read& r) const { return r.mapq >= rules_.minMapQual && r.mapq <= rules_.maxMapQual; }
    bool qualPasses(int q) const { return q >= rules_.minBaseQual && q <= rules_.maxBaseQual; }
    // The read's blocks (matches and deletions) inside the window, after the adapter clipping of
    // short-insert pairs; false when nothing is left.
    bool blocksOf(const Read& r, std::vector<Block>& out) const;
    void countRead(const Read& r);
    void countMatePairs(const std::list<Read*>& pairs);
    void applyDifferences();
    void countBlock(const Read& r, const Block& b, uint32_t from, uint32_t to);
    void countAgreeingOverlap(const Read& a, const Block& ba, const Read& b, const Block& bb, uint32_t from,
                              uint32_t to);
    int slotOf(const Read& r) const;
    // The arrays' index of a slot, which gets zeroed arrays the first time in a window.
    int activate(int slot);

    const CoverageCountRules& rules_;
    const std::vector<int32_t>& slotOf_;
    uint32_t begin_ = 0, end_ = 0;
    std::vector<int> at_;      // per slot: its arrays' index in this window, -1 without
    std::vector<int> active_;  // the slots with arrays, by arrays' index
    // By arrays' index; arrays past active_.size() are kept for later windows.
    std::vector<std::vector<int32_t>> depth_;
    std::vector<std::vector<BaseCount>> counts_;
    // Without letter counts: per slot, +1 where a counted run starts and -1 past its end, added
    // into the depths once the window's reads are counted.
    std::vector<std::vector<int32_t>> diff_;
    std::vector<Block> blocksA_, blocksB_;
    std::list<Read*> list_, pairs_;
};

class CoverageMetrics : public TypedAlgo<CoverageMetrics> {
public:
    class Engine;
    class Result;

    CoverageMetrics(DriverContext* context, int argc, char** argv);
    // Releases memory only; outputs not committed by finish are removed.
    ~CoverageMetrics() override;

    // The run-mode check (traversal only), then the per-locus report is opened under a pending name.
    void init() override;
    void mergeResult(const Step& step, std::unique_ptr<Result> result);
    std::unique_ptr<Algo::Engine> createEngine(DriverContext* walkerContext, int index) override;
    // Flushes the last region, writes every report and renames each into place.
    void finish() override;

    // outputPath + "." + partitionName(flags) + "_" + suffix.
    std::string reportPath(int32_t flags, const char* suffix) const;
    std::string partitionLabel(const PartitionKey& key) const { return names.label(key); }

    // Report writers; each opens its files under pending names committed by finish.
    void writeSummary();
    void writeStatistics();
    void writeCumulativeCoverage();
    void writeIntervalSummary(const Interval& region, const CoverageStats& stats);
    void writeIntervalStatistics();
    void writeGeneSummary();

    // Fixed after construction; read by the engines.
    CoverageCountRules rules;
    bool omitBaseOutput = false, printBaseCounts = false, omitLocusStat = false, omitIntervalStat = false;
    bool omitSampleStat = false, includeRefN = false;
    std::vector<int32_t> covThresh;
    std::vector<int32_t> partitions;  // ascending flag words
    DepthHistogram histogram;
    CoverageNames names;
    // Per partition (same order as partitions): its distinct keys in key order, and the column of
    // each slot among them.
    std::vector<std::vector<PartitionKey>> partitionKeys;
    std::vector<std::vector<int32_t>> slotColumn;
    std::string outputPath;

    const CoverageStats& total() const { return total_; }

    // Sets the name tables and columns from a read-group list (the constructor does it from the
    // merged header).
    void setReadGroups(const std::vector<ReadGroup>& readGroups);
    // The per-locus header line (with its newline); empty with omit_base_output.
    std::string locusHeader() const;

private:
    struct AtLeastRow {
        std::vector<int64_t> counts;
        int64_t regions = 0;
    };
    struct GeneCoverage {
        CoverageStats stats;
        std::string name;
    };
    struct Pending {
        std::string pending, path;
        FILE* f = nullptr;
    };

    FILE* openReport(const std::string& path);
    void closeReport(FILE* f);
    void flushRegion();

    std::unique_ptr<RefSeqTable> genes_;
    std::vector<GeneCoverage> geneCoverage_;
    CoverageStats total_, current_;
    const Interval* currentRegion_ = nullptr;
    bool haveRegion_ = false;
    FILE* out_ = nullptr;
    std::string outPending_;
    bool noReports_ = false;  // the output is a device or pipe: no report is named after it
    std::map<int32_t, FILE*> intervalStreams_;
    std::map<int32_t, std::vector<AtLeastRow>> atLeast_;
    std::vector<Pending> reports_;  // opened reports, committed in finish
    bool finished_ = false;
};

class CoverageMetrics::Result : public Algo::Result {
public:
    std::string tempPath;
    CoverageStats stats;
};

class CoverageMetrics::Engine : public Algo::Engine {
public:
    Engine(DriverContext* context, CoverageMetrics* algo);
    ~Engine() override;

    void beginShard() override;
    void process(Locus begin, Locus end) override;
    std::unique_ptr<Algo::Result> takeResult() override;

    // Counts every position of the window from windows of counts: the per-locus lines into text
    // (when wanted) and the observations into the step's statistics. ref holds the window's
    // reference bases; positions whose base is N are skipped unless include_ref_N.
    void addPositions(const char* contig, uint32_t begin, uint32_t end, const char* ref,
                      const CoverageCounter& counts, std::string* text);
    CoverageStats& stats() { return stats_; }

private:
    CoverageMetrics* cov_;
    CoverageCounter counter_;
    std::string ref_;
    std::vector<Read*> fetched_;
    std::string text_;
    std::string tempPath_;
    FILE* temp_ = nullptr;
    CoverageStats stats_;
    // Per partition, per key (in partitionKeys order): the step's statistics of the key (null
    // before the step's first counted position).
    std::vector<std::vector<PartitionStats*>> statOf_;
    std::vector<int64_t> keyDepth_;
    std::vector<BaseCount> keyCounts_;
    std::vector<const int32_t*> slotDepth_;
};

}  // namespace korva::metrics
