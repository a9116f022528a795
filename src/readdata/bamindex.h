// The .bai index of a coordinate-sorted BAM file: loading, region queries, counts, writing and dump.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "readdata/bamhandle.h"

namespace korva::inline readdata {

class BamIndex : public BamIndexBase {
public:
    class IndexQueryResult : public BamIndexBase::IndexQueryResult {
    public:
        std::vector<BamChunk> chunks;
    };

    // Bin 37450 holds per reference {first record, end of records} and {mapped, unmapped} counts.
    static constexpr int32_t kMetaBin = 37450;
    // Each linear-index entry covers 16,384 bases.
    static constexpr int kLinearShift = 14;

    // An index for reading the data file at dataPath; load it with bam_index_build.
    BamIndex(const std::string& dataPath, const char* mode);
    // An index for writing: written to baiPath when destroyed.
    BamIndex(const std::string& baiPath, int32_t nRef);
    ~BamIndex() override;

    // Loads the index of the data file dataPath (dataPath + ".bai", else the name with ".bam"
    // replaced by ".bai"). 0; raises InputError on failure.
    // The name is parenthesised where it is declared and called because htslib's sam.h
    // defines a function-like macro of the same name: write (idx->bam_index_build)(path).
    int(bam_index_build)(const std::string& dataPath);
    int query(int32_t tid, int32_t beg, int32_t end, BamIndexBase::IndexQueryResult* result) override;
    // Appends the merged chunks holding the records overlapping [beg, end) of tid.
    // 0 on success, 1 when end < beg or tid < 0. A tid the index does not cover gives nothing.
    int query(int32_t tid, uint32_t beg, uint32_t end, std::vector<BamChunk>& out) const;
    // Where the records without coordinates begin: {virtual offset, exact}. scan selects
    // the rule for data files without metadata bins (0) or for CRAM indexes (1).
    std::pair<int64_t, bool> unmappedOffset(int scan) const;
    // Records without coordinates plus the counts of every reference's metadata bin.
    uint64_t countReads() const;
    // Writes the index; raises InputError "Failed to create index file ...".
    void bamIndexWrite(const std::string& file) const;

    int32_t n_ref = 0;
    uint64_t n_no_coor = 0;
    std::vector<std::map<int32_t, std::vector<BamChunk>>> bins;
    std::vector<std::vector<uint64_t>> linear;

private:
    // What makes the bins of reference ref impossible against its linear index (a chunk ending
    // before it begins, a bin past the linear index or with a chunk before its first window's
    // entry, a window whose first record no bin covering it holds); "" when none. Reads the
    // index only, never the data file.
    std::string binFault(int32_t ref) const;
};

// The index file name of a BAM data file: path + ".bai" when that exists, else the name
// with a final ".bam" (any case) replaced by ".bai", else path + ".bai".
std::string bamIndexPath(const std::string& dataPath);
// Dumps the index on f when the environment switch bam_index_print is set.
void bamIndexPrint(const BamIndex* idx, FILE* f);

}  // namespace korva::inline readdata
