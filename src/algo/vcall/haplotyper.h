// Haplotyper: the local-assembly caller (options, per-base likelihood table, debug regions) and its per-walker engine: activity, active regions, assembly, read likelihoods, realignment and site calling.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/assembler/featureassembler.h"
#include "algo/assembler/haplotype.h"
#include "algo/assembler/realignedread.h"
#include "algo/pairhmm/pairhmm.h"
#include "algo/vcall/activityprofile.h"
#include "algo/vcall/allelecount.h"
#include "algo/vcall/phaser.h"
#include "algo/vcall/refconfidence.h"
#include "algo/vcall/variantcall.h"
#include "readdata/interval.h"
#include "readdata/read.h"
#include "readdata/readclip.h"

namespace korva::assembler {
class AssemblyResultSet;
}

namespace korva::vcall {

// log10 P(one observed base | g non-reference copies), per base quality. Rows 0..255 are for the
// sample ploidy P (P + 1 entries: a base agreeing with the reference; read from the far end for one
// that disagrees); row 256 is quality 45 with the error term not split over three bases; rows
// 257..512 are for at least two chromosomes (the first set again unless P = 1, then built for P = 2).
class BaseLikelihoodTable {
public:
    static constexpr int kRows = 513;

    void build(int ploidy);
    const double* row(int i) const { return rows_[i]; }
    int ploidy() const { return ploidy_; }

private:
    const double* rows_[kRows] = {};
    std::vector<double> block_;
    int ploidy_ = 0;
};

// Debug level of the `dbgloc` regions overlapping the interval (a region on contig "*" matches any), else 0.
int isDebugLocation(const Interval& interval);
// Whether any `dbgloc` region is set.
bool anyDebugLocation();
// Serialises the per-region debug listings of all walkers.
std::mutex& haplotyperDebugLock();
// Sets the debug regions and level from a `dbgloc` text (a copy is kept; the text is not written).
void setDebugLocations(const char* text);
// Each element as its length and the operator's letter ("10M2I").
std::string cigarToString(const assembler::Cigar& cigar);

class Haplotyper : public VariantCallAlgo {
public:
    struct Param {
        int prune_factor = 2;
        int min_base_qual = 10;
        int min_map_qual = 20;
        int max_alt_alleles = 0;
        int ploidy = 2;
        int phasing = -1;
        int phmm_chunk_size = 12800;
        int pcr_indel_model = 3;
        std::string phmm_param;
        int trim_soft_clip = 0;
        std::vector<int> kmer_sizes{10, 25};
        int assemble_mode = 1;
        int resample_depth = 10000;
        int resample_read_len = 100;
        assembler::FeatureAssemblerParams fg;
    };

    class Engine;

    Haplotyper(DriverContext* context, int argc, char** argv);
    ~Haplotyper() override;

    std::unique_ptr<Algo::Engine> createEngine(DriverContext* walkerContext, int index) override;
    void addHeaderLines(VCFHeader& header) override;

    const Param& param() const { return param_; }
    const pairhmm::PairHMM* pairHMM() const { return pairHMM_.get(); }
    const BaseLikelihoodTable& likelihoodTable() const { return table_; }

    // Parses a kmer size list into sizes (a leading "+" appends); false on a malformed list.
    static bool parseKmerSizes(const char* text, std::vector<int>& sizes);
    // Parses "name=value,..." into params; false on a malformed item.
    static bool parsePhmmParams(const std::string& text, std::map<std::string, double>& params);
    // The automatic max_alt_alleles of a ploidy: the largest n whose genotype count stays within 1,000,000.
    static int autoMaxAltAlleles(int ploidy);

private:
    Param param_;
    std::unique_ptr<pairhmm::PairHMM> pairHMM_;
    BaseLikelihoodTable table_;
};

class Haplotyper::Engine : public VariantCallAlgo::Engine, public Haplotyper::Param {
public:
    Engine(DriverContext* context, Haplotyper* algo);
    ~Engine() override;

    void beginShard() override;
    void process(Locus begin, Locus end) override;
    std::unique_ptr<Algo::Result> takeResult() override;

    // Activity of [start, end) into the profile and the depth tracker.
    void trackActivity(Locus start, Locus end);
    // Takes every finished active region from the profile through the region pipeline.
    void popRegions();
    // One active region part of at most 300 bases. A discarded part is called only for the state
    // its records leave behind (where the reference blocks after them may resume); nothing of it
    // is written.
    void processRegion(const Interval& region, bool discard = false);
    // Reference of the extended interval into the reference buffer, its reads (MAPQ filtered) into out.
    // False (out untouched, buffer emptied) when no reference base could be read.
    bool fetchRegion(const Interval& extended, std::list<Read*>& out);
    void assembleRegion(const Interval& extended, const assembler::Haplotype& ref, const std::vector<ReadClip>& clips,
                        assembler::AssemblyResultSet& out, int depth);
    void trimRegion(const Interval& region, assembler::AssemblyResultSet& set, Interval& variantRegion,
                    Interval& paddedRegion, std::list<assembler::Haplotype*>& haplotypes);
    // An active region between the walker, which fetches its reads and later calls its sites in genome order,
    // and whichever pool thread assembles it and scores its reads.
    struct RegionJob;
    // Assembly, trimming, read likelihoods against the haplotypes and realignment: touches nothing of the
    // engine but its options, so it may run on any thread.
    void computeRegion(RegionJob& job);
    // dbSNP, genotyping and writing of the region's sites (and its reference blocks in gVCF mode).
    void callRegion(RegionJob& job);
    // Calls the regions whose computation has ended, in order, then waits for the oldest until at most keep
    // are left.
    void finishRegions(size_t keep);
    // Where the walker's window may start when the engine itself needs reads from p on: not after the oldest
    // region not yet called (or, when p lies before the window, p once every region is called).
    Locus keptFrom(Locus p);
    // computeRegion's events, read likelihoods and realigned reads of a region with haplotypes.
    void scoreRegion(RegionJob& job);
    // callRegion's sites from them.
    void callSites(RegionJob& job);
    // Reference confidence of an inactive span between regions (gVCF mode).
    void callInactive(const Interval& span);
    // callInactive now, or in turn after the regions before it when regions go through the pool.
    void inactiveInTurn(const Interval& span);
    // While a region is phased its records are held back, in output order, until its last site.
    void output(VariantContext& record) override;
    bool blocksGoStraightOut() const override { return !discard_ && (!phasingActive_ || pending_.empty()); }

    // Depth tracker: per-position read counts from a base position onwards.
    void storeDepth(Locus start, Locus end, const int* counts);
    int minimumDepth(Locus a, Locus e) const;
    void trimDepth(Locus p);

    // Cuts an interval against the run's pieces up to the step's piece, in parts of at most partLength.
    void splitAgainstPieces(const Interval& interval, std::vector<Interval>& out, Locus partLength = 300) const;

    // Every contig is cut the same way whatever the steps: into the active regions of one chain
    // and, between them, inactive units that end at multiples of kCellLength. A step writes the
    // units that start inside it, to their ends. It finds the chain from a cell before its start:
    // the cell's first inactive position, or its end when the cell is active throughout, is a
    // position one whole pass over the contig restarts its chain at too.
    static constexpr Locus kCellLength = kActivityCellLength;

    // The activity profile of the window last processed.
    const ActivityProfile& profile() const { return profile_; }

private:
    void sizeScratch(size_t n);
    void activityPileup(const std::vector<Read*>& reads, Locus start, Locus end);
    void activity(Locus start, Locus end);
    bool positionCounts(Locus p) const;
    // Reference-confidence likelihoods of [from, to) from clips built for a window ending at clipBound.
    void refConfidence(Locus from, Locus to, Locus clipBound, const std::vector<ReadClip>& clips);
    // Reference blocks of [a, b) from the likelihoods of the last refConfidence calls.
    void emitRefConfidence(Locus a, Locus b);
    // The chain of regions from the first cell of the step's lookback, once that cell is settled.
    void synchronize();
    // A region part cut from the chain: the inactive units before it, then the part itself when
    // the step owns it (or, in gVCF mode, discarded when its records may reach the step).
    void takeRegion(const Interval& part);
    // Inactive units of [a, b), cut at multiples of the cell length; those the step owns are called.
    void inactiveBetween(Locus a, Locus b);
    // Before the first unit the step writes: the blocks start at cs, or after the END of the last
    // record a discarded region left when that lies further.
    void enterOwned(Locus cs);
    void scorePairHMM(const std::vector<ReadClip>& clips, const std::vector<Allele>& haplotypes, double* matrix,
                      const Interval& variantRegion, int debug);

    Haplotyper* hcAlgo;
    ActivityProfile profile_;
    std::deque<int> depth_;
    Locus depthBase_ = 0;
    int depthWindow_ = 100;
    const pairhmm::PairHMM* pairHMM_;
    const BaseLikelihoodTable* table_;
    int G_ = 3;  // genotypes of the activity call: max(ploidy, 2) + 1
    int nSamples_ = 0;

    // Activity scratch (grows only).
    size_t capacity_ = 0;
    std::vector<double> likelihoods_;  // per sample capacity x G
    std::vector<int> depthCount_;      // top bit: evidence flag
    std::vector<int> softCount_;
    std::vector<double> softMean_;
    std::vector<double> probability_;
    std::vector<int> extent_;

    std::vector<char> refBuf_;
    Locus refStart_ = 0, refEnd_ = 0;
    Locus lastEnd_ = 0;  // end of the last unit cut from the chain
    Locus neededStart_ = 0, neededEnd_ = 0;
    Locus syncCell_ = 0;   // start of the cell the chain is found from
    bool synced_ = true;   // the chain is known (else it is found once the cell is settled)
    bool ownedStarted_ = false;
    bool discard_ = false;  // a discarded region is being called

    std::vector<Allele> activityAlleles_;
    std::vector<GenotypeLikelihoods> sampleLikelihoods_;
    std::vector<Read*> fetched_;
    std::vector<char> alleleBuffer_;
    bool phasingActive_ = false;
    std::vector<VariantContext> pending_;  // records held back while phasing
    RefConfidencePileup refConf_;
    // Regions computed on the pool (and inactive spans between them) not yet called, oldest first; not with the
    // debug listings, whose output follows each region as it is made.
    std::deque<std::shared_ptr<RegionJob>> jobs_;
    bool pipeline_ = false;
};

}  // namespace korva::vcall
