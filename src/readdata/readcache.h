// One thread's read source: a window of reads of one contig merged in coordinate order from all inputs, and the reads without coordinates in batches.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "readdata/bamhandle.h"
#include "readdata/locus.h"
#include "readdata/mergedheader.h"
#include "readdata/qualcaltable.h"
#include "readdata/read.h"

namespace korva::inline readdata {

// Reads enter the window only at its end, in merge order (start position; ties by strand, name,
// FLAG, MAPQ, mate fields, then the lower input), so the window stays sorted by start. Every read
// gets its ReadGroup, its contig ids in the merged numbering and, when a table is bound to its
// read group, recalibrated qualities. A cache belongs to one thread; nothing in it is locked.
//
// Calling order: construction, setQualCalTables (with tables), header.checkReference, then per
// step setContig and per window advance followed by fetches; for the reads without coordinates
// fetchNoCoor repeatedly until it returns 0, taking each batch with fetchAll.
class ReadCache {
public:
    // Builds the merged header (may throw InputError "Invalid input BAM files") and one
    // cursor per input. The handles are not owned and must outlive the cache.
    explicit ReadCache(const std::vector<BAMHandle*>& inputs);
    virtual ~ReadCache();
    ReadCache(const ReadCache&) = delete;
    ReadCache& operator=(const ReadCache&) = delete;

    // Selects the contig of the window; its merged Contig, or null (window emptied) for a null
    // name or one no input has. Selecting the current contig again keeps the window.
    const Contig* setContig(const char* name);
    // Moves the window to cover [begin, end) and loads what is missing, at least 16384 bases at
    // a time. A begin before the window start empties the window and loads again.
    void advance(Locus begin, Locus end);
    // Appends the window's reads overlapping [begin, end) whose filter word shares no bit with
    // mask; returns the size of out afterwards, or 0 (out untouched) for a range outside the
    // window. Reads ending at or before the window start met on the way are dropped.
    int fetch(Locus begin, Locus end, int mask, std::vector<Read*>& out);
    // Appends every window read that passes mask, in window order; returns the size of out.
    int fetchAll(int mask, std::vector<Read*>& out);
    // Replaces the window by the next batch of up to n reads without coordinates; the number
    // loaded, 0 at the end.
    int fetchNoCoor(int n);
    // Binds each read group with ID and PL to the table that knows it. Prints every conflict,
    // then throws std::invalid_argument "Conflicting QualCal tables"; unknown platforms and
    // the case of no bound read group are warnings, left out when quiet (the copies of a run's
    // cache bind the same tables to the same read groups). The tables stay owned by the caller.
    void setQualCalTables(const std::vector<QualCalTable*>& tables, bool quiet = false);
    // Sum of the inputs' indexed read counts.
    uint64_t countIndexedReads() const;
    // Deletes every read of the window; window start and end become 0.
    void clear();

    const std::vector<QualCalBinding>& bindings() const { return bindings_; }
    Locus windowStart() const { return windowStart_; }
    Locus windowEnd() const { return windowEnd_; }

    MergedHeader header;
    uint64_t readCount = 0;  // reads added since construction

private:
    void fill(Locus from, Locus to, Locus minStart);
    // rec is cursor's current record, read from input.
    void addRecord(const BamRecord* rec, int input, const BAMHandle::FetchState* cursor);
    template <class Done>
    void mergeInputs(Done done);

    int32_t currentContig_ = -1;
    Locus windowStart_ = 0;
    Locus windowEnd_ = 0;
    // Window reads in order. Reads dropped behind the window leave null holes, skipped by every
    // walk; first_ indexes the first live slot and the vector is compacted once holes dominate.
    std::vector<std::unique_ptr<Read>> window_;
    size_t first_ = 0;
    size_t holes_ = 0;
    void compactWindow();
    std::vector<QualCalTable*> tables_;
    std::vector<std::unique_ptr<BAMHandle::FetchState>> cursors_;
    std::vector<QualCalBinding> bindings_;
    // Per input, the read group of the last read and its ID: runs of reads share one group.
    std::vector<std::pair<std::string, ReadGroup*>> lastGroup_;
};

}  // namespace korva::inline readdata
