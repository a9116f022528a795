// Recalibration statistics: the argument block, the counts of each read-group slot (only the records observed), the empirical quality estimator and the text table writer.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/readproc/qualcal_covariates.h"

namespace korva::readproc {

// The arguments of a recalibration run; the lower_snake_case ones are the rows of a table's
// Arguments section.
struct QualCalArgs {
    int32_t maxQuality = kQualCalMaxQuality;
    std::string binary_tag_name;
    std::vector<std::string> covariate;
    std::string default_platform;
    int8_t deletions_default_quality = 45;
    std::string force_platform;
    int32_t indels_context_size = 3;
    int8_t insertions_default_quality = 45;
    int8_t low_quality_tail = 2;
    int32_t maximum_cycle_value = 500;
    int32_t mismatches_context_size = 2;
    int8_t mismatches_default_quality = -1;
    bool no_standard_covs = false;
    int32_t quantizing_levels = 16;
    double globalQualityPrior = -1.0;
    bool run_without_dbsnp = false;
    int32_t preserveQualityBelow = 6;
    int32_t quantizeQuals = 0;
    int8_t lowQualityTailThreshold = 2;

    // Parses one "key<TAB>value" row of the Arguments section; false (after a message, except
    // for a bad boolean) when the row is malformed.
    bool parseArgumentRow(const std::string& line);
};

// One table cell: observed bases and their summed error count in units of 2^-24.
struct QualCalRecord {
    double reportedQuality = 0.0;
    double empiricalQuality = -1.0;
    uint64_t observations = 0;
    uint64_t errors = 0;

    double errorCount() const { return static_cast<double>(errors) * kQualCalErrorScale; }
    // Adds one observation with a fractional error amount (rounded to the fixed-point unit).
    void add(double error);
    // Stores and returns the estimate of this cell for the prior.
    double calcEmpiricalQuality(int maxQuality, double priorQuality);
    static QualCalRecord fromText(const std::string& reported, const std::string& observations,
                                  const std::string& errors);
};
static_assert(sizeof(QualCalRecord) == 32);

// The integer quality 0..60 (at most maxQuality) that best explains errors out of observations
// under a binomial model with a narrow Gaussian prior around priorQuality.
double empiricalQuality(int64_t observations, int maxQuality, double priorQuality, double errors);
// The map's entry for the quality rounded half away from zero and limited to 1..maxQuality.
uint8_t quantizedQuality(const uint8_t* map, int maxQuality, double quality);
// "null" for an empty string.
std::string stringOrNull(const std::string& s);
// 0 for "M", 1 for "I", 2 for "D"; 3 after a message otherwise.
int parseEventType(const std::string& s);
// The quantized score of every quality 0..histogram.size()-1 for the given number of levels
// (clamped to 1..93): greedy merging of neighbouring qualities by the smallest penalty.
std::vector<int> quantizeQualities(const std::vector<int64_t>& histogram, int levels, int minQualityToUse,
                                   int maxQuality);

// The counts of one record: observed bases and their summed error count in units of 2^-24.
struct QualCalCount {
    uint64_t observations = 0;
    uint64_t errors = 0;

    double errorCount() const { return static_cast<double>(errors) * kQualCalErrorScale; }
};

// The counts of one read group, holding only the records it observed. The read-group and
// quality records of the three events (95 each, the first records of each event's table) sit
// in a fixed block; the context and cycle records, most of a table's 296,667 records and
// mostly unobserved, sit in an open-addressing hash table keyed by record index that grows
// with the records observed.
class QualCalSlot {
public:
    static constexpr int kHeadRecords = 95;

    QualCalSlot() = default;
    QualCalSlot(const QualCalSlot&) = delete;
    QualCalSlot& operator=(const QualCalSlot&) = delete;

    // The read-group record ([0]) and the quality records ([1 + q]) of event e.
    QualCalCount* head(int e) { return head_.data() + e * kHeadRecords; }
    const QualCalCount* head(int e) const { return head_.data() + e * kHeadRecords; }

    // The context or cycle record of the index, added (zero) when absent. A later call may move
    // the records: use the reference before asking for the next one.
    QualCalCount& cell(uint32_t index) {
        if (used_ >= limit_) grow();
        for (uint32_t at = (index * 0x9E3779B1u) >> shift_;; at = (at + 1) & mask_) {
            const uint32_t k = keys_[at];
            if (k == index + 1) return values_[at];
            if (k == 0) {
                keys_[at] = index + 1;
                ++used_;
                return values_[at];
            }
        }
    }
    // The context or cycle record of the index; null when it was never added.
    const QualCalCount* find(uint32_t index) const;
    // Context and cycle records held.
    size_t cells() const { return used_; }
    // The memory the slot holds.
    size_t bytes() const {
        return sizeof(*this) + keys_.capacity() * sizeof(uint32_t) + values_.capacity() * sizeof(QualCalCount);
    }
    // Every context and cycle record held, by increasing index.
    std::vector<std::pair<uint32_t, QualCalCount>> sortedCells() const;
    // Adds the other slot's counts, record by record.
    void add(const QualCalSlot& other);

private:
    void grow();

    std::array<QualCalCount, 3 * kHeadRecords> head_{};
    std::vector<uint32_t> keys_;  // index + 1; 0 marks a free entry
    std::vector<QualCalCount> values_;
    uint32_t used_ = 0;
    uint32_t limit_ = 0;  // entries held before the table grows (3/4 of its size)
    uint32_t mask_ = 0;
    uint32_t shift_ = 32;
};

using QualCalSlots = std::vector<std::unique_ptr<QualCalSlot>>;

class QualCalStats {
public:
    QualCalArgs args;
    std::vector<int32_t> cycleTable;
    // Base alignment quality parameters and the emission table built from them.
    double baqGapOpen = 1e-4;
    double baqGapExtension = 0.1;
    int32_t baqBandWidth = 7;
    uint8_t baqMinBaseQuality = 4;
    std::vector<double> baqEmission;  // 94 x 2: [q][0] mismatch, [q][1] match
    int32_t minCycle = -500;
    int32_t maxCycle = 500;
    std::map<std::string, int> readGroupSlots;
    std::vector<std::string> slotNames;
    int32_t qualityCount = kQualCalQualityCount;
    int32_t contextRecordsM = 0;
    int32_t contextRecordsID = 0;
    int32_t cycleRecords = 0;
    int32_t recordsM = 0;
    int32_t recordsI = 0;
    int32_t recordsD = 0;
    int32_t recordsPerSlot = 0;
    // One entry per slot, null until the slot's first read is counted.
    QualCalSlots slots;
    int32_t minQualityToUse = 6;

    QualCalStats() = default;
    QualCalStats(const QualCalStats&) = delete;
    QualCalStats& operator=(const QualCalStats&) = delete;

    // Defaults, tables and dimensions; nSlots empty slots.
    void init(int nSlots);
    // Recomputes the dimensions and the cycle table from args (after args changed).
    void setDimensions();
    // Re-initialises the alignment-quality parameters from a gap-open penalty in Phred.
    void setBaqGapOpen(double phred);
    int addReadGroup(const std::string& name);
    // The collector's platform code: -1 after a warning for SOLiD and for unknown platforms.
    static int platformCode(const std::string& pl);
    // Adds (or adopts) the slots of parts, slot by slot.
    void add(QualCalSlots parts);
    void addStats(QualCalStats& other);
    // The counts of a slot, allocated on first use.
    QualCalSlot& slot(int i);
    // The record of a slot by its index in the table layout (qualityIndex, contextIndex, ...),
    // added when absent; the reference holds until the slot's next record is added.
    QualCalCount& count(int slot, int index);
    // The same record's counts; zero when the slot or the record was never added.
    QualCalCount countAt(int slot, int index) const;

    int eventOffset(int e) const { return e == 0 ? 0 : e == 1 ? recordsM : recordsM + recordsI; }
    int contextSize(int e) const { return e == 0 ? args.mismatches_context_size : args.indels_context_size; }
    int contextRecords(int e) const { return e == 0 ? contextRecordsM : contextRecordsID; }
    int cycleSlots() const { return maxCycle - minCycle + 2; }
    int noCycle() const { return maxCycle - minCycle + 1; }
    // Record indexes in the table layout of a slot (the layout of a part file's slot block).
    int qualityIndex(int e, int q) const { return eventOffset(e) + 1 + q; }
    int contextIndex(int e, int q, int ctx) const {
        return eventOffset(e) + 95 + q * ((1 << (2 * contextSize(e))) + 1) + ctx;
    }
    int cycleIndex(int e, int q, int cyc) const {
        return eventOffset(e) + 95 + contextRecords(e) + q * cycleSlots() + cyc;
    }

    // The largest error count of any record, as a whole number of errors.
    int64_t maxErrorCount() const;
    // Writes the text table, or the part file when partial, to path (nothing for an empty
    // path); the file is written beside it and renamed into place when complete. An output that
    // cannot be opened prints "Error: failed to open table file <path>" and returns false; a
    // failed write or close marks the run failed with "Error: failed to write table file <path>"
    // and the reason (": No space left on device").
    bool write(const std::string& path, bool partial = false);
    // The part file (argument block, dimensions, every slot's records) into an open stream.
    bool writePart(std::FILE* f) const;
    // Reads one part file into this object (arguments, dimensions, slot names) and returns its
    // slots (one entry per slot, null for empty slots) for add; a slot keeps only the records
    // the part observed. With known, the part must have the same shape, and the same read group
    // in every slot both name; throws InputError "Error: ..." naming the part
    // otherwise, or when it cannot be read.
    QualCalSlots readPart(const std::string& path, const std::vector<std::string>* known);
    // The text table into an open stream; false when a write failed.
    bool writeText(std::FILE* f) const;

private:
    // The event of a record index and the index's offset inside that event's table.
    std::pair<int, int> eventOf(int index) const;
};

}  // namespace korva::readproc
