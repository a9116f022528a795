// Reference FASTA reader over a ".fai" index, with per-thread copies that share the parsed index.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/locus.h"

namespace korva::inline readdata {

// One line of a ".fai" index.
struct FaiEntry {
    int32_t index = 0;          // position of the contig in file order
    uint32_t length = 0;        // bases
    uint32_t lineBases = 0;     // bases per line
    uint32_t lineBytes = 0;     // bytes per line, bases plus line end
    uint64_t offset = 0;        // file offset of the contig's first base
};

// The parsed ".fai" index: contig names in file order and their entries.
struct FastaIndex {
    std::vector<std::string> names;
    std::map<std::string, FaiEntry> entries;

    // Loads the index file; returns 0, or -1 after printing one line naming the file.
    int load(const char* path);
    const FaiEntry* find(const char* name) const;
};

class FastaReference {
public:
    // Opens the FASTA file and its index (path + ".fai", else the path with its
    // extension replaced by ".fai"); throws InputError("Invalid input file").
    explicit FastaReference(const char* path);
    // Per-thread copy: same path and index, its own positioned-read stream over
    // the other reader's descriptor. Copies may outlive the reader they came from.
    FastaReference(const FastaReference& other);
    FastaReference& operator=(const FastaReference&) = delete;
    ~FastaReference();

    // Convenience for the walker threads: a heap-allocated per-thread copy.
    std::unique_ptr<FastaReference> copy() const;

    // Copies the upper-cased bases of [beg, end) of the contig into out (no NUL)
    // and returns their number; 0 for an empty request; -1 on failure.
    int fetch(const char* contig, Locus beg, Locus end, char* out);

    // Appends the contigs not yet in ids, in ".fai" order; names point into the index.
    void getContigs(std::vector<Contig>& contigs, std::map<std::string, int>& ids) const;

    const std::string& path() const { return path_; }
    // The .fai the layout comes from.
    const std::string& indexPath() const { return faiPath_; }
    const FastaIndex& index() const { return *index_; }
    bool isCopy() const { return copy_ != 0; }

private:
    std::string path_;
    std::string faiPath_;  // the .fai the layout comes from
    std::shared_ptr<const FastaIndex> index_;
    std::shared_ptr<FILE> base_;  // the owner's stream; keeps the shared descriptor open
    FILE* fp_ = nullptr;          // the stream this reader reads through
    int copy_ = 0;                // 0 for the reader that owns the index, 1 for a copy
    int64_t pos_ = -1;            // file offset of fp_, -1 when unknown
};

}  // namespace korva::inline readdata
