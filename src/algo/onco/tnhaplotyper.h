// TNhaplotyper: somatic short-variant caller of a tumour against its normal by local assembly — settings, algo object, per-walker engine and the helpers of its sample fields.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/assembler/assemblyresult.h"
#include "algo/assembler/featureassembler.h"
#include "algo/assembler/haplotype.h"
#include "algo/assembler/realignedread.h"
#include "algo/common/debugregions.h"
#include "algo/pairhmm/pairhmm.h"
#include "algo/vcall/activityprofile.h"
#include "algo/vcall/variantcall.h"
#include "readdata/readclip.h"
#include "readdata/vcfcache.h"

namespace korva::inline readdata {
class Read;
}

namespace korva::onco {

// Per base quality q = 0..256 with e = 10^(-q/10): [0] log10(1 - e); [1] log10((1 - e)/2 + e/6);
// [2] log10(e/3); [3] 1 - e; [4] (1 - e)/3; [5] e/3; [6] log10(2(1 - e)/3).
extern const std::array<std::array<double, 7>, 257> qualErrorTable;

// Status bits of one read clip of a region.
enum ClipStatus : int {
    CLIP_PASS_BASE_FILTER = 1,
    CLIP_PASS_MODEL_FILTER = 2,
    CLIP_NEAR_LOCUS = 4,
    CLIP_PASS_DOWNSAMPLE = 8,
    CLIP_ALLELE_PASS_OVERLAP_LOWMQ = 16,
    CLIP_ALLELE_PASS_OVERLAP = 64,
    CLIP_ANNOTATE = 128,
};

// One event of one haplotype: ref bases point into the reference haplotype, alt bases into the
// event's haplotype (or, once a locus normalised it, into the region's allele buffer). The alt's
// flag marks an insertion or deletion (kIndelMark) until normalisation stores its padding there.
struct Variant {
    Allele ref;
    Allele alt;
};
constexpr int kIndelMark = int(0x80000000u);
// Reference position -> (haplotype index, event) of the events starting there, in haplotype order.
typedef std::map<unsigned, std::vector<std::pair<int, Variant>>> VariantMap;

// Tandem-repeat data of a call: the unit and the repeat counts of the reference and the alternative.
struct RepeatInfo {
    int unitLength = 0;
    std::string unit;
    int refCount = 0;
    int altCount = 0;
};

// The values of one call that the region-level filters read after the last locus.
struct CallInfo {
    int normalAltCount = 0;
    double normalF = 0;
    int normalAltQualSum = 0;
    RepeatInfo repeat;
    std::set<std::string> filters;
};

// min(total - largest, total - 2 x second largest) of the counts.
int contaminationScore(std::vector<int> counts, int total);

// Writes ALT_F1R2, ALT_F2R1, REF_F1R2, REF_F2R1 and FOXOG of one sample: reads whose best
// allele beats the second by more than 0.2, split by pair orientation. Each likelihood row has
// altCount + 1 columns, the reference first.
void addOxoGCounts(VariantContext& record, const std::vector<ReadClip>& reads, const std::vector<int>& clipstatus,
                   const double* likelihoods, int altCount, int calledAlt, int sampleIndex, const char* sampleName,
                   bool normal);
// The best and second-best columns of a row (-1 when absent); values within 1e-6 keep the earlier.
void bestTwoAlleles(const double* row, int count, int& best, int& second);
// Length of the shortest unit the bases are a whole repeat of (the length itself when none; 0 when empty).
int tandemRepeatUnit(const char* bases, int length);
// Deterministic draw: ((a * 32719 + 32722) mod 32749) mod b.
int sampleHash(int a, int b);

class TNhaplotyper : public vcall::VariantCallAlgo {
public:
    class Engine;

    struct Param {
        assembler::FeatureAssemblerParams fg{};  // first member: handed by address to the feature assembler
        bool detect_pon = false;
        float min_tumor_allele_frac = 0.001f;
        float min_init_tumor_lod = 4.0f;
        float min_tumor_lod = 6.3f;
        float min_dbsnp_normal_lod = 5.5f;
        double min_normal_lod = static_cast<double>(2.2f);
        int max_normal_alt_cnt = 2;
        double max_normal_alt_frac = 0.03;
        int max_normal_alt_qsum = 20;
        double min_init_normal_lod = 0.5;
        double tumor_contamination_frac = 0.0;
        double normal_contamination_frac = 0.0;
        int contamination_downsample_mode = 1;
        uint8_t flags = 0;  // bit 0 no_mapq_cap, bit 1 ignore_normal_lod_loc
        int prune_factor = 2;
        int min_base_qual = 10;
        int min_mapq_filter = 20;  // read filter of the engine and the clip filter of regions
        int min_mapq_locus = 20;   // active-locus detection
        int phmm_chunk_size = 12800;
        int pcr_indel_model = 1;
        std::list<int> kmer_sizes{10, 25};
        int assemble_mode = 1;
        int resample_depth = 10000;
        int resample_read_len = 100;

        bool noMapqCap() const { return flags & 1; }
        bool ignoreNormalLodLoc() const { return flags & 2; }
    };

    // Regions padding of small-variant trims; the trimmer's own default is 20.
    static constexpr int kSnpPadding = 50;

    // Command-line path: argv is the algo's argument group, argv[0] its name.
    TNhaplotyper(DriverContext* context, int argc, char** argv);
    // Option-map path (name to argument text, null for a flag); args are the positional arguments.
    TNhaplotyper(DriverContext* context, const char* name, const std::map<std::string, const char*>& options, int argc,
                 char** args, bool strict);
    // The same with repeated names (a repeated --cosmic or --pon adds a file).
    TNhaplotyper(DriverContext* context, const char* name, const std::multimap<std::string, const char*>& options,
                 int argc, char** args, bool strict);
    ~TNhaplotyper() override;

    void init() override;
    std::unique_ptr<Algo::Engine> createEngine(DriverContext* walkerContext, int index) override;
    void addHeaderLines(VCFHeader& header) override;

    // Applies the options (in key order; repeated keys accumulate where lists are kept) and the positional arguments.
    void parseOptions(const std::multimap<std::string, const char*>& options, int argc, char** args, bool strict);

    const Param& param() const { return param_; }
    const pairhmm::PairHMM* pairHMM() const { return pairhmm_.get(); }
    const std::string& tumorName() const { return tumorName_; }
    const std::string& normalName() const { return normalName_; }
    int tumorIndex() const { return tumorIndex_; }
    int normalIndex() const { return normalIndex_; }
    const std::vector<std::string>& cosmicPaths() const { return cosmicPaths_; }
    const std::vector<std::string>& ponPaths() const { return ponPaths_; }
    size_t openedKnownSites() const { return cosmic_.size() + pon_.size() + (dbsnpReader ? 1 : 0); }

    // The debug regions of this algo (rebuilt from `dbgloc` by every option parse).
    static DebugRegions& debugRegions();

protected:
    pairhmm::PairHMM* mutablePairHMM() { return pairhmm_.get(); }

private:
    friend class Engine;
    void setDefaults();
    // The option rows, filling the settings; with strict, phasing and output_original_names
    // end the run (they are rows with nothing to set), else they are passed over.
    void addOptions(AlgoOptions& options, bool strict);

    Param param_;
    std::unique_ptr<pairhmm::PairHMM> pairhmm_;
    std::string tumorName_, normalName_;
    int tumorIndex_ = -1, normalIndex_ = -1;
    // Always set (no option clears it): the sample columns carry the samples' own names.
    [[maybe_unused]] bool useRealSampleName_ = true;
    std::vector<std::string> cosmicPaths_, ponPaths_;
    std::vector<std::unique_ptr<VCFCache>> cosmic_, pon_;
};

// Per-position depths over a sliding stretch of a contig; value k belongs to position base + k.
class CoverageWindow {
public:
    void reset(Locus start, int length);
    // Sets the depths of [begin, end), growing or cutting the stretch to end.
    void add(Locus begin, Locus end, const int* values);
    // The smallest mean depth of a window of `length` positions centred on a position of
    // [begin, last] (last inclusive), rounded up; 0 when no such window is held.
    unsigned minMeanDepth(Locus begin, Locus end) const;
    // Drops the depths more than half a window behind position.
    void advance(Locus position);

    Locus base() const { return base_; }
    size_t size() const { return values_.size(); }
    int length() const { return length_; }

private:
    std::deque<int> values_;
    Locus base_ = 0;
    int length_ = 0;
};

// Pileup evidence of one position for active-locus detection.
struct LocusEvidence {
    int refCount;
    int altCount;
    double tumorF;
    double tumorRefLL;
    double tumorAltLL;
    double tumorLOD;
    double normalRefLL;
    double normalHetLL;
    double normalLOD;
    int nonRefInNormal;
    int depth;
    uint32_t flags;  // bit 0 a normal read covered it; bits 1-16 its own debug level
};

class TNhaplotyper::Engine : public vcall::VariantCallAlgo::Engine, public TNhaplotyper::Param {
public:
    // Status of a position after active-locus detection.
    enum LocusStatus : int {
        LOCUS_ACTIVE = 0,
        LOCUS_BAD_REF = 1,
        LOCUS_LOW_FRACTION = 2,
        LOCUS_LOW_LOD = 4,
        LOCUS_NO_TUMOR = 8,
        LOCUS_NORMAL = 16,
    };

    Engine(DriverContext* context, TNhaplotyper* algo);
    ~Engine() override;

    void beginShard() override;
    void process(Locus begin, Locus end) override;
    std::unique_ptr<Algo::Result> takeResult() override;

    virtual void filterReads(const std::vector<Allele>& alleles, const std::vector<ReadClip>& reads,
                             std::vector<int>& clipstatus, std::vector<double>& likelihoods);
    virtual bool isPoorlyModeled(const ReadClip& clip, const double* row, int count);

    // Active-locus detection over [start, end) of the step's contig: activity into the profile,
    // depths into the depth window.
    void findActiveLoci(Locus start, Locus end);
    // Takes the ready active regions out of the profile and processes each.
    void popRegions();
    void processRegion(const Interval& region);

    // Region processing: reads and reference of the padded region, assembly, trimming, calling.
    void fetchRegion(const Interval& padded, std::list<Read*>& reads);
    void assemble(const Interval& padded, const assembler::Haplotype& ref, const std::vector<ReadClip>& clips,
                  assembler::AssemblyResultSet& out, int minMeanDepth);
    void trimRegion(const Interval& region, const assembler::Haplotype& ref, assembler::AssemblyResultSet& set,
                    Interval& trimmed, Interval& trimmedPadded, std::list<assembler::Haplotype*>& haplotypes);
    // Scores every clip against every haplotype (read-major table), in chunks on the task pool.
    void pairhmm(const Interval& region, const Interval& padded, const std::vector<Allele>& alleles,
                 const std::vector<ReadClip>& clips, int level, std::vector<int>& clipstatus,
                 std::vector<double>& likelihoods);
    // Lists the haplotypes in out (index k is allele k) and realigns each scored clip through its best haplotype
    // (a RealignedRead, kept in owned, takes the clip's place).
    void realign(const assembler::Haplotype& ref, const std::list<const assembler::Haplotype*>& haplotypes,
                 const std::vector<Allele>& alleles, const std::vector<double>& likelihoods, int level,
                 std::vector<const assembler::Haplotype*>& out, std::vector<ReadClip>& clips,
                 std::vector<std::unique_ptr<assembler::RealignedRead>>& owned);
    virtual void calcRegion(const Interval& region, const Interval& window, const assembler::Haplotype& ref,
                            const std::list<const assembler::Haplotype*>& haplotypes, std::list<Read*>& reads);
    // calcRegion's debug listing of the scored reads after the region's haplotypes (tumour reads first).
    virtual void listScoredReads(const std::vector<ReadClip>& clips, const std::vector<int>& clipstatus,
                                 const std::vector<double>& likelihoods, size_t nHaps);
    void build_variants(const assembler::Haplotype& ref, const std::list<const assembler::Haplotype*>& haplotypes,
                        VariantMap& variants, std::vector<Allele>& alleles);
    virtual void call_region(const Interval& region, const assembler::Haplotype& ref, std::list<Read*>& reads,
                             std::vector<ReadClip>& clips, const std::vector<Allele>& alleles, int level,
                             std::vector<int>& mate, std::vector<double>& likelihoods, VariantMap& variants,
                             std::vector<int>& clipstatus);
    // Removes confident reads of one sample at the locus as its contamination fraction asks.
    void contaminationDownsample(const std::vector<ReadClip>& clips, std::vector<int>& clipstatus, int mask,
                                 bool tumour, double fraction, bool debug,
                                 const std::vector<std::pair<std::string, int>>& alleleTexts);
    // Per-sample FORMAT values, the repeat annotation and the annotators of one call.
    void addSampleFields(int pos, const assembler::Haplotype& ref, const Allele& refAllele, std::list<Read*>& reads,
                         const std::vector<ReadClip>& clips, const std::vector<int>& clipstatus, int calledAlt,
                         const Variant& anchor,
                         VariantContext& record, RepeatInfo& repeat, int& normalAltQualSum, int& normalAltCount);

    // Pieces of call_region that derived engines share: the region's read samples and allele room;
    // one locus's alleles, near-locus bits, read-by-allele likelihoods and contamination downsampling
    // (returns the locus's reference length); the known sites starting at a position; the REF and
    // ALT of a call; the annotation reads of a call; and the output of a region's calls.
    void startRegionCalls(const Interval& region, const std::vector<ReadClip>& clips, VariantMap& variants,
                          size_t nHaps);
    int prepareLocus(unsigned p, std::vector<std::pair<int, Variant>>& entries, const std::vector<ReadClip>& clips,
                     const std::vector<double>& likelihoods, size_t nHaps, std::vector<int>& clipstatus, bool trace,
                     Variant*& anchor);
    void knownSites(unsigned p, bool& dbsnp, bool& cosmic);
    void fillCallRecord(VariantContext& rec, const Interval& region, const assembler::Haplotype& ref, unsigned p, int L,
                        int called) const;
    void markAnnotationReads(const VariantContext& rec, const std::vector<ReadClip>& clips,
                             std::vector<int>& clipstatus) const;
    void emitCalls(std::vector<std::unique_ptr<VariantContext>>& calls);

    // Cuts [s, e) at the pieces it meets into consecutive regions of at most 300 bases.
    static void cutRegion(Locus s, Locus e, const std::vector<Interval>& pieces, std::vector<Interval>& out);
    // Reads per pair-HMM task: the chunk's cells over the haplotype count, rounded up.
    static size_t chunkReads(int chunkSize, size_t alleles);
    // ECNT, MIN_ED, MAX_ED and the filters that look at all calls of a region.
    static void finishRegion(std::vector<std::unique_ptr<VariantContext>>& calls, std::vector<CallInfo>& infos,
                             bool detectPon);
    // Test hook: every pair-HMM task throws.
    static bool failChunkForTest;

    // The locus data of call_region, for tests.
    std::vector<Allele>& locusAlleles() { return locusAlts_; }
    std::vector<double>& readLikelihoods() { return readLikelihoods_; }
    std::vector<char>& tumourReads() { return tumourRead_; }

    // Inspection for tests.
    const std::vector<LocusEvidence>& evidence() const { return evidence_; }
    const std::vector<int>& status() const { return status_; }
    const vcall::ActivityProfile& profile() const { return profile_; }
    const CoverageWindow& coverage() const { return coverage_; }
    uint64_t regionsPopped() const { return regionsPopped_; }

protected:
    // The piece regions of the step's contig that a span starting at `from` may reach, in genome
    // order: earlier pieces of the same contig ending after from, then the step's own.
    void stepPieces(Locus from, std::vector<Interval>& out) const;

    TNhaplotyper* tnAlgo;
    vcall::ActivityProfile profile_;
    CoverageWindow coverage_;
    const pairhmm::PairHMM* pairhmm_;
    std::vector<char> refBuffer_;
    Locus refStart_ = 0, refEnd_ = 0;
    Locus syncCell_ = 0;  // the cell the step finds its chain of regions in
    bool synced_ = true;  // the chain is known (else it is found once that cell is ready)
    std::vector<std::unique_ptr<VCFCache>> cosmic_, pon_;
    int tumorIndex_, normalIndex_;
    bool hasNormalName_;
    const char* tumorName_;
    uint64_t regionsPopped_ = 0;

    // Arrays of active-locus detection.
    std::vector<LocusEvidence> evidence_;
    std::vector<int> status_;
    std::vector<int> prefixA_;
    std::vector<unsigned> listA_;
    std::vector<int> prefixB_;
    std::vector<unsigned> listB_;
    std::vector<Read*> lociReads_;
    std::vector<double> probabilities_;
    std::vector<int> extents_;
    std::vector<int> depths_;
    std::vector<Interval> pieceScratch_;
    std::vector<Interval> regionScratch_;
    std::vector<char> mask_;
    // Region and locus scratch of the calling steps.
    std::vector<int> kmerSizes_;
    std::vector<char> regionRef_;
    std::vector<Allele> locusAlts_;
    std::vector<Variant*> altVariants_;
    std::vector<std::vector<int>> hapLists_;
    std::vector<double> readLikelihoods_;
    std::vector<char> altBuffer_;
    size_t altUsed_ = 0;
    std::vector<char> tumourRead_;
    std::vector<char> hapUsed_;
    std::vector<double> termScratch_[2];

private:
    void lociCalcSingleRead1(Locus start, Locus end, int level);
    void selectByAlleleFraction(Locus start, Locus end);
    void lociCalcSingleRead2(Locus start, Locus end, int level);
    void selectByTumorLod();
    void lociCalcSingleRead3(Locus start, Locus end, int level);
    void checkNormalEvidence();
};

// Debug listings of reads on a stream: 'N' marks reads of the normal sample.
void dumpRead(FILE* out, int index, const Read& read, int normalIndex);
void dumpReadClip(FILE* out, int index, const Read& read, unsigned refBegin, int readBegin, int readEnd,
                  const char* quals, int normalIndex);
void dumpReads(FILE* out, const std::list<Read*>& reads, int normalIndex);
void dumpReadClips(FILE* out, const std::vector<ReadClip>& clips, int normalIndex, bool withQuals);
// One clip as name, reference start + 1, clipped length, CIGAR and 'T' or 'N', without the line end.
void printReadLine(const ReadClip& clip, bool tumour);

}  // namespace korva::onco
