// Tabix: the .tbi index of a BGZF-compressed, coordinate-sorted text file (bins of chunks plus a 16 KB linear index).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "readdata/genomeindex.h"

namespace korva::inline readdata {

class Tabix : public GenomeIndex {
public:
    struct Header {
        int32_t magic = 0, n_ref = 0, format = 0, col_seq = 0, col_beg = 0, col_end = 0, meta = 0, skip = 0,
                l_nm = 0;
    };

    // Positions from 2^29 on lie outside the binning scheme of a .tbi file.
    static constexpr uint32_t kMaxPosition = 1u << 29;
    static constexpr int kWindowShift = 14;  // 16 KB linear windows

    class Index : public ContigIndex {
    public:
        int32_t firstWindow = 0;            // window that linear[0] stands for
        std::vector<int64_t> linear;        // per window: offset of the first record reaching into it
        std::map<uint32_t, ChunkList> bins;
        int64_t lastBin = -1;               // bin of the last record added (-1 = none)

        explicit Index(std::string n) : ContigIndex(std::move(n)) {}
        bool query(uint32_t beg, uint32_t end, ChunkList* out) const override;
        bool add(uint32_t start, uint32_t end, int64_t offset) override;
        bool add(const ContigIndex& ci, const BlockMap& map) override;
        void trimFront(int n, int64_t offset) override;
        // The linear offset of the last window: the first record reaching into it.
        int64_t tailOffset() const override;
        // Folds bins whose chunks span less than minSpan into their parents.
        void compressBins(int64_t minSpan, bool compressed);
    };

    Header header;
    uint64_t nNoCoor = 0;
    int64_t minSpan;  // 65,536, or 0 for partial outputs (no folding)

    explicit Tabix(const Param& p) : GenomeIndex(p), minSpan(p.partial ? 0 : 0x10000) {}

    std::unique_ptr<GenomeIndex> cloneEmpty() const override;
    std::unique_ptr<ContigIndex> newContigIndex(const char* name) const override {
        return std::make_unique<Index>(name);
    }
    bool load(const char* dataPath) override;
    bool save(const char* dataPath, const char* recordedPath) override;
};

// Bin of the record [beg, end) in the standard BAI/TBI scheme.
uint32_t tabixReg2bin(uint32_t beg, uint32_t end);

// The header words of a type word ("vcf", "sam", "bed", "gff"; any case); zeros for others.
Tabix::Header tabixPreset(const std::string& type);

// The type word a .tbi is saved with: from param.type, else from the data file's name.
std::string tabixTypeWord(const std::string& paramType, const char* dataPath, bool* compressed);

}  // namespace korva::inline readdata
