// LinearIndex: the .idx index ("TIDX", version 3) of a plain-text variant file, one offset per fixed-width bin.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "readdata/genomeindex.h"

namespace korva::inline readdata {

class LinearIndex : public GenomeIndex {
public:
    static constexpr int32_t kBinWidth = 8000;
    static constexpr int32_t kGvcfBinWidth = 128000;

    class ChrIndex : public ContigIndex {
    public:
        uint32_t firstBin = 0;        // bin that offsets[0] stands for
        int32_t binWidth;
        int32_t longestFeature = 0;
        // Per bin from firstBin on: offset of the first record starting in the bin or later;
        // once finished, one more entry: the end of the contig's data.
        std::vector<int64_t> offsets;

        ChrIndex(std::string n, int32_t width) : ContigIndex(std::move(n)), binWidth(width) {}
        bool query(uint32_t beg, uint32_t end, ChunkList* out) const override;
        void finish() override { offsets.push_back(currentOffset); }
        bool add(uint32_t start, uint32_t end, int64_t offset) override;
        bool add(const ContigIndex& ci, const BlockMap& map) override;
        void trimFront(int n, int64_t offset) override;
        // The offset of the last bin: the first record starting in it.
        int64_t tailOffset() const override;
        // Widens the bins until each holds a useful share of the data (density 0: never).
        void mergeBins(double density);
        // Re-bins to a larger width; finished: offsets end with the end-of-data entry.
        void widen(int32_t width, bool finished);
    };

    uint32_t magic = 0;
    uint32_t type = 0;
    uint32_t version = 0;
    std::string dataPath;
    uint64_t dataSize = 0;
    uint64_t dataTime = 0;  // milliseconds (whole seconds x 1000)
    std::string text;
    uint32_t flags = 0;
    std::vector<std::pair<std::string, std::string>> properties;
    int32_t binWidth;
    double density;

    explicit LinearIndex(const Param& p)
        : GenomeIndex(p), binWidth(p.gvcf ? kGvcfBinWidth : kBinWidth), density(p.partial ? 0 : 100) {}

    std::unique_ptr<GenomeIndex> cloneEmpty() const override;
    std::unique_ptr<ContigIndex> newContigIndex(const char* name) const override {
        return std::make_unique<ChrIndex>(name, binWidth);
    }
    bool load(const char* dataPath) override;
    bool save(const char* dataPath, const char* recordedPath) override;
};

}  // namespace korva::inline readdata
