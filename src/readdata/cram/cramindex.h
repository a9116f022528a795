// The index of a CRAM input: its .crai table, or the .bai converted from it, answering region queries for the CRAM handle.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bamhandle.h"

typedef struct cram_crai_table cram_crai_table;

namespace korva::inline readdata {

class BamIndex;
class FastaReference;

class CramIndex : public BamIndexBase {
public:
    // One query's answer: a .crai entry (container offset and landmark of the slice at which
    // reading starts), or .bai chunks whose offsets are container offset << 16 | slice number.
    class IndexQueryResult : public BamIndexBase::IndexQueryResult {
    public:
        const void* entry = nullptr;  // the codec's entry, not owned; null when none
        int64_t containerOffset = -1;
        int32_t landmark = -1;
        std::vector<BamChunk> chunks;
    };

    // Loads the index of the CRAM file at path: path + ".crai" or path + ".bai", in the order
    // set by the environment switch cram_index_crai_first (default: .crai first). nRefs is the
    // number of references of the file's header (-1: read it from the file); a .crai line
    // naming another reference is malformed. Raises InputError when no index can
    // be loaded.
    CramIndex(const std::string& path, const FastaReference* reader, const char* mode, int32_t nRefs = -1);
    ~CramIndex() override;

    // result must be a CramIndex::IndexQueryResult. 0 when it holds a place to read from.
    int query(int32_t tid, int32_t beg, int32_t end, BamIndexBase::IndexQueryResult* result) override;

    cram_crai_table* craiTable() const { return crai_; }
    bool usesBai() const { return bai_ != nullptr; }

private:
    void loadCrai(const std::string& craiPath, int32_t nRefs);

    cram_crai_table* crai_ = nullptr;
    std::unique_ptr<BamIndex> bai_;
};

// The value of cram_index_crai_first, read once per process (1 when unset). An invalid value
// prints "Invalid cram_index_crai_first <text>" and raises std::invalid_argument.
int cramIndexCraiFirst();

}  // namespace korva::inline readdata
