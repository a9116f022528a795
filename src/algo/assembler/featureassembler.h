// Feature-graph assembler: candidate haplotypes of an active region from the alleles reads show at single
// positions (features), the reads' combinations of them (scaffolds) merged greedily into colors, and soft-clipped
// runs aligned beside their anchors; no assembly graph.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "algo/assembler/assemblyresult.h"
#include "algo/assembler/haplotype.h"
#include "readdata/interval.h"
#include "readdata/readclip.h"

namespace korva::assembler {

// Parameters of the feature-graph assembler. A plain record: its owners (the haplotype caller, the somatic
// callers) fill their own copy; the assembler only reads it. The initial values are the haplotype caller's.
struct FeatureAssemblerParams {
    int minReadLength = 10;            // a clip is used only with at least this many usable bases
    int minMappingQuality = 20;        // and a read only with at least this MAPQ
    int fg_min_base_qual = 15;         // a base is evidence only when its quality is greater than this
    int fg_min_depth = 0;              // a position is looked at only with at least this depth
    int fg_min_indel_support = 2;      // minimum count of an allele that is not one base long
    double fg_min_indel_ratio = 0.01;  // ... and as a fraction of the depth
    int fg_min_snp_support = 2;        // minimum count of a one-base allele (the reference base included)
    double fg_min_snp_ratio = 0.01;    // ... and as a fraction of the depth
    int fg_min_scaffold_support = 0;   // scaffolds seen in fewer reads are dropped
    int fg_max_haplotype = 128;        // at most this many colors become haplotypes (below 0 acts as 0)
    bool alignHaplotypeCigar = true;   // each haplotype's cigar comes from aligning it to the reference
    bool fg_extend_softclip = true;    // soft-clipped runs are recorded and aligned beside their anchors
    int fg_extend_softclip_thresh = -10;  // per-base score an accepted soft-clip alignment reaches
};

struct FeatureAllele {
    std::string seq;  // "" deletes the reference base; one base; longer: an insertion with its anchoring base
    int count = 0;    // summed weights of its observations
};

// One reference position of a region and the alleles the reads show there.
struct Feature {
    uint32_t position = 0;
    char refBase = 'N';
    int depth = 0;                         // observations added, 1 each whatever their weight
    std::vector<FeatureAllele> alleles;    // in first-seen order
    std::map<std::string, int> alleleIndex;

    // Adds weight to the allele (appending it when new) and 1 to the depth.
    void addAllele(const std::string& text, int weight);
};

// Longer text first; equal lengths by bytes.
struct SoftclipLengthOrder {
    bool operator()(const std::string& a, const std::string& b) const;
};

// The soft-clipped runs next to the aligned part of reads anchored at one position, by their bases (leading runs
// nearest the anchor first), with the reads that showed them in scan order.
struct SoftclipSite {
    std::map<std::string, std::vector<const Read*>, SoftclipLengthOrder> leading;
    std::map<std::string, std::vector<const Read*>, SoftclipLengthOrder> trailing;
};

// A cluster of soft-clipped runs at one anchor and the alleles its alignment to the reference produced.
struct SoftclipExtension {
    std::string sequence;                          // leading: reversed, nearest the anchor first
    std::vector<const Read*> reads;                // sorted by address
    std::vector<std::pair<int, std::string>> path; // (position, allele) in reference order; empty when rejected
};

struct SoftclipExtensions {
    std::vector<SoftclipExtension> leading;
    std::vector<SoftclipExtension> trailing;
};

// One entry per selected feature: the index of the read's allele there, or -1.
typedef std::vector<int> Scaffold;

// Entry by entry; at the first difference -1 sorts after any allele index, so scaffolds come ordered by their
// first set entry.
struct ScaffoldOrder {
    bool operator()(const Scaffold& x, const Scaffold& y) const;
};
typedef std::map<Scaffold, int, ScaffoldOrder> ScaffoldMap;

struct ScaffoldRecord {
    Scaffold alleles;
    int support = 0;
    int first = 0;  // first set entry (the feature count when none)
    int last = 1;   // one past the last set entry (1 when none)
};

struct Color {
    std::vector<int> alleles;
    double weight = 0;
};

class FeatureGraphAssembler {
public:
    const FeatureAssemblerParams* params;
    int debugLevel;  // bit mask; 4 turns on the detailed prints on standard error

    FeatureGraphAssembler(const FeatureAssemblerParams* p, int debug) : params(p), debugLevel(debug) {}
    virtual ~FeatureGraphAssembler() = default;

    // Adds to out the region's haplotypes built from read features, reference first, then by score (best
    // first), length and bases. ref spans the region and carries its contig name. Throws std::runtime_error on
    // internal inconsistencies only, with out unchanged.
    void assemble(const Haplotype& ref, const std::vector<ReadClip>& reads, AssemblyResultSet& out);

    // Diagnostic of one region: five counters each of regions, bases and depth (examined, no features, a feature
    // of more than two alleles, conflicting scaffolds, passed); failed regions are appended to `failed`.
    void checkRegion(const Haplotype& ref, const std::vector<ReadClip>& reads, std::vector<uint64_t>& regions,
                     std::vector<uint64_t>& bases, std::vector<uint64_t>& depth, std::list<Interval>& failed);

    // The read scan: one Feature per position of [start, end) and one SoftclipSite per position.
    static void collectFeatures(unsigned start, unsigned end, const std::vector<ReadClip>& reads,
                                const char* refBases, std::vector<Feature>& table,
                                std::vector<SoftclipSite>& softclips, int minBaseQual, bool extendSoftclip,
                                int minReadLength, int minMappingQuality);
    // Aligns the clusters of soft-clipped runs beside their anchors, adds the alleles accepted alignments imply
    // and fills the extension table (one entry per position).
    static void extendSoftclips(unsigned start, unsigned end, const char* refBases,
                                const std::vector<SoftclipSite>& softclips, std::vector<Feature>& table,
                                std::vector<SoftclipExtensions>& extensions, int threshold);
    // Positions with two or more passing alleles (features) and with one non-reference one (single features).
    static void selectFeatures(const std::vector<Feature>& table, std::vector<Feature>& features,
                               std::vector<Feature>& singleFeatures, const FeatureAssemblerParams& p);
    // Counts each read's alleles at the features.
    static void buildScaffolds(unsigned start, unsigned end, const std::vector<ReadClip>& reads, int minBaseQual,
                               const std::vector<Feature>& features,
                               const std::vector<SoftclipExtensions>& extensions, ScaffoldMap& scaffolds,
                               int minScaffoldSupport, bool extendSoftclip, int minReadLength,
                               int minMappingQuality);
    // The greedy coloring of the scaffolds: colors by weight, at most maxColors, unset entries filled.
    static std::vector<Color> buildColors(const ScaffoldMap& scaffolds, const std::vector<Feature>& features,
                                          int maxColors, int debugLevel, const char* contig);
    // The haplotype of an allele vector with every single feature; null when its cigar cannot be computed.
    static Haplotype* buildHaplotype(const std::vector<Feature>& features, const std::vector<int>& alleles,
                                     const std::vector<Feature>& singleFeatures, unsigned start, unsigned end,
                                     const char* refBases, bool alignCigar);
    static void appendAlleleCigar(const std::string& allele, std::string& text, Cigar& cigar);
    static std::string scaffoldName(const std::vector<int>& alleles, const std::vector<Feature>& features);
    static void setScaffoldAllele(const std::vector<Feature>& features, Scaffold& scaffold, uint32_t p,
                                  const std::string& text, int k);
};

}  // namespace korva::assembler
