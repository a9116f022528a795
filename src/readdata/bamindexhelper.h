// Builder of .bai contents while records are written: bins and chunks, linear windows, per-reference counts, shard merging.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "readdata/bamhandle.h"

namespace korva::inline readdata {

class BamIndex;
class BamIndexData;

// Set when the environment switch disable_bam_max_bin exists: no metadata pseudo-bin.
bool bamMaxBinDisabled();

// BAI bin of the 0-based half-open range [beg, end).
int32_t bamIndexBin(uint32_t beg, uint32_t end);

class BamIndexHelper : public BamIndexBaseHelper {
public:
    using BinMap = std::map<int32_t, std::vector<BamChunk>>;
    static constexpr int32_t kMetaBin = 37450;
    static constexpr int32_t kNoCoorBin = 4680;
    static constexpr int kWindowShift = 14;

    // Fills the arrays of an index being written; records begin at virtual offset start.
    BamIndexHelper(BamIndex* index, int64_t start);
    // One shard of one reference (tid), with its own arrays; windows are counted from
    // posBase (a multiple of 16,384), offsets from 0.
    BamIndexHelper(int32_t tid, int32_t posBase);
    // Frees owned arrays; hands the count of records without coordinates to the index.
    ~BamIndexHelper() override;
    BamIndexHelper(const BamIndexHelper&) = delete;
    BamIndexHelper& operator=(const BamIndexHelper&) = delete;

    // Folds in the single reference (or, with tid -1, only the records without
    // coordinates) of another builder, every offset increased by shift.
    void merge_one(BamIndexBaseHelper* other, int32_t tid, int64_t shift) override;
    // Folds in every reference of another builder.
    void merge(BamIndexBaseHelper* other, int64_t shift) override;
    // Closes the open chunk at endOffset; unless raw, also merges chunks within blocks and
    // fills the linear index so that the index can be written.
    virtual void finish(int64_t endOffset, bool raw);
    // Adds one record that begins at virtual offset offset. beg/end: 0-based, end exclusive;
    // a record without coordinates has tid -1. -1 for the first record without
    // coordinates, else 0. Out-of-order records raise std::runtime_error.
    virtual int bi_add(int32_t tid, uint32_t beg, uint32_t end, uint16_t flag, int64_t offset, const char* name);
    // Folds a shard's index data in: its builder when it has one, else its queued entries.
    void replay(BamIndexData* data, int64_t shift);

    int32_t refBase = 0;
    int32_t n_ref = 0;
    int32_t lastBin = -1;
    int32_t saveBin = -1;
    int32_t firstBin = -1;
    int32_t lastCoor = -1;
    int32_t lastTid = -1;
    int32_t saveTid = -1;
    int64_t saveOff = 0;
    int64_t n_mapped = 0;
    int64_t n_unmapped = 0;
    int64_t offBeg = 0;
    int64_t offEnd = 0;
    int64_t n_no_coor = 0;
    int64_t firstNoCoorOff = -1;
    int32_t posBase = 0;
    uint64_t* noCoorTarget = nullptr;
    std::vector<BinMap>* bins = nullptr;
    std::vector<std::vector<uint64_t>>* linear = nullptr;
    bool ownsArrays = false;

private:
    BamIndexHelper() = default;
    int32_t refIndex(int32_t tid, const char* name) const;

    std::vector<BinMap> ownBins_;
    std::vector<std::vector<uint64_t>> ownLinear_;
};

}  // namespace korva::inline readdata
