// GenomeIndex: the per-contig index of a coordinate-sorted variant file, base of the .tbi and .idx indexes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/iohandle.h"
#include "readdata/locus.h"

namespace korva::inline readdata {

class GenomeIndex {
public:
    struct Param {
        std::string type;      // "vcf", "sam", "bed", "gff" or "" (the data file's name decides)
        bool partial = false;  // output of a sharded run: keep empty contigs, never compact bins
        bool gvcf = false;     // gVCF data: coarser linear bins
    };

    // A file range {begin, end}: BGZF virtual offsets, or byte offsets of a plain file.
    struct Chunk {
        int64_t begin = 0;
        int64_t end = 0;
        bool operator==(const Chunk& o) const { return begin == o.begin && end == o.end; }
    };
    using ChunkList = std::vector<Chunk>;

    // The index of one contig, grown record by record while its data is written.
    class ContigIndex {
    public:
        std::string name;
        int64_t beginOffset = 0;    // where the contig's indexed data begins
        int64_t currentOffset = 0;  // after the last indexed data (the end once finished)
        uint32_t pos = 0;           // start of the last record added
        int32_t count = 0;          // records indexed (a loaded .tbi counts chunks)
        // The first problem met while adding (unsorted records, positions the format cannot
        // hold, merges of mismatched indexes); empty when none. Saving refuses such an index.
        std::string error;

        explicit ContigIndex(std::string n) : name(std::move(n)) {}
        virtual ~ContigIndex() = default;
        ContigIndex(const ContigIndex&) = delete;
        ContigIndex& operator=(const ContigIndex&) = delete;

        // Appends the file ranges that may hold records overlapping [beg, end); false when none.
        virtual bool query(uint32_t beg, uint32_t end, ChunkList* out) const = 0;
        virtual void init(int64_t offset) { beginOffset = currentOffset = offset; }
        virtual void finish() {}
        // Indexes one record [start, end) whose data runs from the current offset to `offset`.
        // False (with `error` set) when the record cannot be indexed.
        virtual bool add(uint32_t start, uint32_t end, int64_t offset) = 0;
        // Appends another contig index of the same kind, its offsets translated through map
        // (the step merge). False (with `error` set) when the two cannot be merged.
        virtual bool add(const ContigIndex& ci, const BlockMap& map) = 0;
        // Forgets the first n records; the data now begins at offset.
        virtual void trimFront(int n, int64_t offset) = 0;
        // An offset at or before the start of the contig's last record, near its end: reading
        // from it up to currentOffset meets that record.
        virtual int64_t tailOffset() const { return beginOffset; }

    protected:
        bool fail(const std::string& msg) {
            if (error.empty()) error = msg;
            return false;
        }
    };

    Param param;

    explicit GenomeIndex(const Param& p) : param(p) {}
    virtual ~GenomeIndex();
    GenomeIndex(const GenomeIndex&) = delete;
    GenomeIndex& operator=(const GenomeIndex&) = delete;

    // An empty index of the same kind and settings with the same contig list (default param).
    virtual std::unique_ptr<GenomeIndex> cloneEmpty() const = 0;
    // A new empty contig index of the matching kind; touches nothing shared.
    virtual std::unique_ptr<ContigIndex> newContigIndex(const char* name) const = 0;
    // Reads the index next to the data file; false after one line on standard error.
    virtual bool load(const char* dataPath) = 0;
    // Writes the index next to the data file; false after one line on standard error. A data file
    // written under a pending name gives the name it is renamed to as recordedPath: an index that
    // names its data file (.idx) names that one.
    virtual bool save(const char* dataPath, const char* recordedPath) = 0;

    // Takes a finished contig index. A contig handed over twice is an error (false after a line
    // on standard error naming it; the contig index is dropped).
    bool addContigIndex(std::unique_ptr<ContigIndex> ci);
    // The contig list (names and lengths) before any contig index arrives.
    void setContigs(const std::vector<Contig>& list);

    const std::vector<Contig>& contigs() const { return contigs_; }
    // The contig's index, or null when the contig is unknown or has none.
    ContigIndex* find(const std::string& name) const;
    uint64_t total() const { return total_; }

protected:
    // Lists a contig read from an index file, with its contig index when it has one; false when
    // the name is already listed (ci is dropped then).
    bool listContig(const std::string& name, uint32_t length, std::unique_ptr<ContigIndex> ci);
    // The first contig index that carries an error, printed as "<what> <file>: <error>".
    bool reportContigErrors(const char* what, const std::string& file) const;

    std::vector<Contig> contigs_;                 // names point at the keys of map_
    std::map<std::string, std::unique_ptr<ContigIndex>> map_;  // null while listed without index
    uint64_t total_ = 0;
};

// Translates offsets of a merged step file into the output through a BlockMap.
class OffsetTranslator {
public:
    // shiftWhenEmpty applies when the map is empty (a plain-file copy).
    OffsetTranslator(const BlockMap& map, int64_t shiftWhenEmpty) : map_(map), shift_(shiftWhenEmpty) {}
    int64_t operator()(int64_t v) const;

private:
    const BlockMap& map_;
    int64_t shift_;
};

// The index kind a data file is read with: an existing ".idx" gives a LinearIndex, else an
// existing ".tbi" a Tabix, else a name ending in ".gz" a Tabix and any other a LinearIndex.
// Constructed with param, not loaded.
std::unique_ptr<GenomeIndex> openVariantIndex(const char* dataPath, const GenomeIndex::Param& param);

// Why a VCF file could not be read with an index, and what to do: which endings and indexes are
// read, what stands beside this file (a .csi index, a BGZF file not named .gz) and the command
// that makes an index ("tabix -p vcf ..."). Empty when the file does not exist.
std::string vcfIndexAdvice(const std::string& dataPath);
// Whether the file begins as gzip or BGZF data does while its name does not end in ".gz", so
// that it would be read as plain text.
bool compressedUnderPlainName(const std::string& dataPath);

// The index kind of a new output, chosen by its name alone (".gz" means Tabix, else
// LinearIndex). Index files of either kind left beside the path are removed, so that no
// reader ever pairs the new data with a stale index, unless keepBeside is set (a device or
// pipe, which has no index: the names beside it are somebody else's).
std::unique_ptr<GenomeIndex> openVariantIndexForOutput(const char* dataPath, const GenomeIndex::Param& param,
                                                       bool keepBeside = false);

}  // namespace korva::inline readdata
