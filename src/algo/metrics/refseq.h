// RefSeq-style gene table: protein-coding transcripts with their exons, grouped per contig, and the genes they belong to.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace korva::metrics {

struct RefSeqGene;

// One kept line of the table. Coordinates as the file gives them, compared as half-open ranges.
struct RefSeqTranscript {
    enum CdsStat : int32_t { kNone = 0, kUnknown = 1, kIncomplete = 2, kComplete = 3 };

    int32_t bin = 0;
    int32_t txStart = 0, txEnd = 0;
    int32_t cdsStart = 0, cdsEnd = 0;
    int32_t exonCount = 0;
    std::vector<int32_t> exonStarts, exonEnds, exonFrames;
    int32_t score = 0;
    int32_t cdsStartStat = kNone, cdsEndStat = kNone;
    std::string name;
    const char* contig = nullptr;  // held by the table
    RefSeqGene* gene = nullptr;

    // True when [start, end) meets one of the exons (within the transcript's span).
    bool overlaps(int32_t start, int32_t end) const;
};

struct RefSeqGene {
    int32_t index = -1;  // order of the gene's first kept transcript in the file
    std::string name;
    std::vector<RefSeqTranscript*> transcripts;  // file order
};

class RefSeqTable {
public:
    // Fills the empty table from a RefSeq gene table file. On failure prints one line on standard
    // error and returns false; what was read before the failing line stays in the table. With
    // contig lengths (the reference's), a coordinate past its contig's end and a file that names
    // no contig of them fail too.
    bool load(const char* path, const std::map<std::string, uint32_t>* contigLengths = nullptr);
    // Transcripts of the contig whose exons meet [start, end), in file order.
    bool findTranscripts(const char* contig, int32_t start, int32_t end, std::vector<RefSeqTranscript*>& out) const;
    // Their genes, each once, in the order of their first transcript found.
    bool findGenes(const char* contig, int32_t start, int32_t end, std::vector<RefSeqGene*>& out) const;

    const std::vector<RefSeqGene*>& genesByIndex() const { return genesByIndex_; }
    int32_t transcriptCount() const { return transcriptCount_; }
    int32_t exonCount() const { return exonCount_; }

private:
    std::map<std::string, std::vector<RefSeqTranscript*>> byContig_;
    std::map<std::string, RefSeqGene> genes_;
    std::vector<RefSeqGene*> genesByIndex_;
    std::vector<std::unique_ptr<RefSeqTranscript>> owned_;
    int32_t transcriptCount_ = 0;
    int32_t exonCount_ = 0;
};

// Parses a comma list with strtol per piece (the piece after the last comma too, so a trailing
// comma adds a 0); returns the entry count.
int parseIntList(const char* text, std::vector<int32_t>& out);

}  // namespace korva::metrics
