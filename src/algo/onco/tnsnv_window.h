// What the pieces of the TNsnv engine share: the window a walker fills and any thread computes, the flags of pileup elements and the records of a candidate site.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "algo/onco/tnsnv.h"

namespace korva::onco {

namespace tnsnv {

// Pileup element flags: a tumour read, its strand, kept by the overlapping-mate resolution, quality at least
// min_base_qual, MAPQ above 0, the read passes the tumour read filter (always set for normal reads), an aligned
// base (clear for a deletion), within five bases of a deletion or an insertion of the read. The masks the
// evaluation selects elements by: quality-filtered (kept, quality, base), final (and MAPQ), t2 (and the read
// filter), and the t2 strand masks, which do not ask for the mate resolution.
constexpr uint32_t P_TUMOR = 0x1, P_FWD = 0x2, P_REV = 0x4, P_KEPT = 0x8, P_QUAL = 0x10, P_MAPQ = 0x20,
                   P_FILTER = 0x40, P_BASE = 0x80, P_NEAR_DEL = 0x100, P_NEAR_INS = 0x200;
constexpr uint32_t M_QUAL_FILTERED = 0x98, M_FINAL = 0xb8, M_T2 = 0xf8, M_T2_FWD = 0xf2, M_T2_REV = 0xf4;

// An element matches a mask when it carries every bit of it.
inline bool has(uint32_t flags, uint32_t mask) { return (flags & mask) == mask; }

}  // namespace tnsnv

// One window's reads, per-position state and output text. The walker fills it (reads, reference, known
// sites), any thread computes it, and the walker writes its text in genome order. Reads are only read here:
// a read overlapping two windows may be in two computations at once.
class TNsnv::Engine::Window {
public:
    Window(const TNsnv* algo, const std::string& contig);
    // Sizes the per-position state for [s, e) and forgets the last window's reads and text.
    void reset(Locus s, Locus e);
    // The three stages and the evaluation of the remaining candidates.
    void compute();
    char refAt(int64_t pos) const;

    const TNsnv* a_;
    const std::string& contig_;
    bool want_[kOutputs] = {};  // outputs the run writes
    Locus ws_ = 0, we_ = 0;
    int windowLevel_ = 0;  // dbgloc level of the window
    Locus refStart_ = 0;
    std::string ref_;
    std::vector<PositionRecord> pos_;
    std::vector<int> mask_;
    std::vector<Read*> reads_;
    std::string idText_;  // dbSNP IDs of the window's sites, each NUL-terminated
    // The window's text: call_stats lines, VCF records (each with its position and end in vcf_) and track
    // lines; the track text of the first position written leaves its block header to the walker.
    std::string callStats_, vcf_;
    std::vector<std::pair<uint32_t, size_t>> vcfRecords_;
    std::string track_[kOutputs];
    int64_t trackFirst_ = -1, trackLast_ = -1;  // first and last position written to the tracks, -1 none

private:
    struct MateBase {
        uint8_t base = 4;  // 4: no A/C/G/T letter here
        uint8_t qual = 0;
        bool del = false;
    };
    bool isTumor(const Read& r) const;
    void usableSpan(const Read& r, Locus& b, Locus& e) const;
    void stageOneRead(const Read& r);
    void stageOnePair(const Read& m1, const Read& m2, bool lodPass);
    void countBase(bool tumor, uint32_t pos, uint8_t base, uint8_t qual);
    template <bool Tumor>
    void tallyRead(const Read& r, Locus lo, Locus hi);
    void addInitLod(uint32_t pos, uint8_t base, uint8_t qual);
    void prepareStageTwo();
    void finishStageTwo();
    void coverageDecision();
    void writeWiggle(const PositionRecord& rec);
    void stageTwoRead(const Read& r);
    void selectCandidates();
    bool passesTumorFilter(const Read& r) const;
    void buildPileups(const Read& r);
    // Evaluates the stage-two candidates, one Site at a time, and writes their calls.
    void evaluateLocus();
    class Site;
    double strandPower(int n, double x);
    void formatCallStats(const LocusRecord& L, int k);
    void writeCallStats(const LocusRecord& L, int k);
    void dumpReads(const char* title, const std::vector<Read*>& reads) const;
    void pairMates();
    void writeVcfRecord(const LocusRecord& L, int k);

    std::vector<int> prefix1_, prefix2_;
    std::vector<uint32_t> cand2_;
    std::vector<int> candIndex_;  // window offset -> index into the pileups, -1 elsewhere
    std::vector<std::vector<PileupElement>> tumorPile_, normalPile_;
    std::vector<Read*> singles_, pairs_;  // the window's reads without a mate in it, and mate pairs
    std::vector<uint8_t> paired_;
    tnsnv::ReadNameIndex names_;
    std::vector<MateBase> mate1_, mate2_;
    // Stage one's counts per window position; compact, so that a window's stay close at hand.
    struct Tally {
        int32_t tumor[4];
        int32_t tumorQ20, normal, normalQ20;
        int32_t touched;
    };
    std::vector<Tally> tally_;
    uint8_t passMinBaseQual_[256], passQ20_[256];
    // Stage two's LOD sums per window position, with the cached terms of each live alternative.
    struct LiveSite {
        int ref, count;     // reference base index, number of live alternatives
        int alt[3];         // the live alternatives
        const tnsnv::LodTermCache::Terms* terms[3];
        double lod[3];
    };
    std::vector<LiveSite> live_;
    std::vector<uint8_t> marks_;
    std::string line_;
    struct Memo;
    Memo* memo_ = nullptr;  // the computing thread's
};

// Values that recur from window to window: LOD terms per alternative fraction and strand powers. Kept per
// thread (a window is computed wholly on one) and per TNsnv instance (each has its own quality tables), so
// that every window a thread computes finds them, whichever walker's it is.
struct TNsnv::Engine::Window::Memo {
    explicit Memo(const tnsnv::QualTables& tables) : lodTerms(tables) {}
    tnsnv::LodTermCache lodTerms;
    std::map<std::pair<int, double>, double> strandPowers;
};

// One alternative base at a candidate site.
struct TNsnv::Engine::AltCandidate {
    int status = 0;
    int reasons = 0;
    double tumorFraction = 0, tumorLod = 0, fstarLod = 0, contaminantLod = 0;
    int64_t t2Depth = 0, altCount = 0, refCount = 0, altSum = 0, refSum = 0;
    double fpirMedian = -1, fpirMad = -1, rpirMedian = -1, rpirMad = -1;
    uint8_t refMaxMapq = 0, altMaxMapq = 0;
    char altLetter = 'N';
    double forwardFraction = 0, forwardLod = 0, reverseFraction = 0, reverseLod = 0;
    double powerPositiveArtifact = 0, powerNegativeArtifact = 0;
    int64_t strandCounts[4] = {};
    int64_t normalAlt = 0, normalRef = 0, normalAltSum = 0, normalRefSum = 0;
    double normalFraction = 0, normalLod = 0;
    int64_t bestNormalGenotype = 0;
};

struct TNsnv::Engine::LocusRecord {
    TNsnv::Engine::PositionRecord pos;
    AltCandidate alt[4];
    int64_t totalReads = 0, mapq0Reads = 0;
    double normalPower = 0, normalPowerNsp = 0, normalPowerWsp = 0, tumorPower = 0, power = 0;
};

}  // namespace korva::onco
