// Genotyper: the pileup caller (options, per-window flow) and its SNP model: the precomputed per-base genotype likelihood table, the window accumulation over single reads and overlapping mate pairs, and the per-position SNP call.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/pairhmm/pairhmm.h"
#include "algo/vcall/allelecount.h"
#include "algo/vcall/variantcall.h"

namespace korva::inline readdata {
class Read;
}

namespace korva::vcall {

// Per-observation genotype log10 likelihoods for every genotype of one ploidy over A, C, G, T
// (VCF order), looked up by effective quality and base code; for diploids also by the two
// qualities and bases of an overlapping mate pair (one fragment, one observation).
class SnpLikelihoodTable {
public:
    struct Param {
        int ploidy = 2;
        int minBaseQual = 17;
    };

    SnpLikelihoodTable() = default;
    ~SnpLikelihoodTable();
    SnpLikelihoodTable(const SnpLikelihoodTable&) = delete;
    SnpLikelihoodTable& operator=(const SnpLikelihoodTable&) = delete;

    void init(const Param& param);

    // A, C, G, T (upper case) -> 0..3, anything else 4.
    static const uint8_t* baseCodes();

    int ploidy() const { return ploidy_; }
    int genotypes() const { return genotypes_; }  // G = C(P + 3, 3)
    int stride() const { return stride_; }        // G rounded up to even
    int minBaseQual() const { return minBaseQual_; }
    const double* single(int q, int base) const { return single_[q * 4 + base]; }
    // Null unless the ploidy is 2. Entries are filled on first use (real data meets a few thousand of
    // the 2^20 quality and base combinations); threads may look up at once.
    const double* pair(int qa, int qb, int ba, int bb) const {
        if (!pairStorage_) return nullptr;
        const size_t i = size_t(qa) * 4096 + size_t(qb) * 16 + size_t(ba) * 4 + size_t(bb);
        if (pairState_[i].load(std::memory_order_acquire) != kFilled) fillPair(i);
        return pairStorage_ + i * size_t(stride_);
    }
    // Copy counts of A, C, G, T for each genotype in VCF order.
    const std::vector<std::array<int, 4>>& genotypeCounts() const { return counts_; }

private:
    enum : uint8_t { kEmpty = 0, kFilling = 1, kFilled = 2 };
    // Genotype likelihoods from the probabilities l[j] that the observation comes from base j.
    void fill(double* v, const double* l) const;
    void fillPair(size_t i) const;

    int ploidy_ = 0, genotypes_ = 0, stride_ = 0, minBaseQual_ = 0;
    double log10Ploidy_ = 0;
    double* storage_ = nullptr;
    double* pairStorage_ = nullptr;  // in its own allocation: pages never looked up stay untouched
    std::unique_ptr<std::atomic<uint8_t>[]> pairState_;
    std::vector<const double*> single_;
    std::vector<std::array<int, 4>> counts_;
    // m[j][k]: probability that true base j is read from the fragment as base k (linear space).
    double m_[4][4] = {};
    // obs[q][b][k]: probability of reading b at quality q when the base is k.
    std::vector<std::array<std::array<double, 4>, 4>> obs_;
};

class Genotyper : public VariantCallAlgo {
public:
    enum VarType { SNP = 1, INDEL = 2, BOTH = 3 };

    struct Param {
        int varType = SNP;
        int minBaseQual = 17;
        int ploidy = 2;
        int readFilter = kFilterMateOtherContig | kFilterMapqUnavailable;

        const pairhmm::PairHMM* pairHMM = nullptr;
        const SnpLikelihoodTable* snpTable = nullptr;
    };

    class Engine;

    Genotyper(DriverContext* context, int argc, char** argv);
    ~Genotyper() override;

    std::unique_ptr<Algo::Engine> createEngine(DriverContext* walkerContext, int index) override;

    const Param& param() const { return param_; }
    const SnpLikelihoodTable& snpTable() const { return snpTable_; }

private:
    Param param_;
    std::unique_ptr<pairhmm::PairHMM> pairHMM_;
    SnpLikelihoodTable snpTable_;
};

class Genotyper::Engine : public VariantCallAlgo::Engine, public Genotyper::Param {
public:
    struct PileupCount {
        int depth = 0;
        int deletions = 0;
    };

    // One candidate event after an anchor base: the reference bases it deletes (none for an
    // insertion) or the read bases it inserts (none for a deletion), and its supporting reads.
    struct IndelCandidateAllele {
        Allele deleted;
        Allele inserted;
        mutable int count = 0;
    };
    // Deleted bases, then inserted bases, each as byte strings: insertions first by sequence,
    // then deletions shortest first.
    struct IndelCandidateLess {
        bool operator()(const IndelCandidateAllele& a, const IndelCandidateAllele& b) const;
    };
    using IndelCandidateSet = std::set<IndelCandidateAllele, IndelCandidateLess>;

    Engine(DriverContext* context, Genotyper* algo);
    ~Engine() override;

    void beginShard() override;
    void process(Locus start, Locus end) override;

    // Room for n window positions, sums and counters zeroed.
    void prepareWindow(int n);
    void addReads(std::list<Read*>& reads, Locus start, Locus end);
    void addMatePairs(std::list<Read*>& pairs, Locus start, Locus end);
    void calcSnp(Locus p, Locus start, Locus end, std::list<Read*>& reads);
    // Candidate insertions and deletions of the window [start, end), by anchor position.
    void collectPileup(std::list<Read*>& reads, Locus start, Locus end);
    // Scores the reads over p against a haplotype per candidate and writes the site.
    void calcIndel(Locus p, Locus start, Locus end, std::list<Read*>& reads);

    const std::map<Locus, IndelCandidateSet>& candidates() const { return indelCandidates; }

    const PileupCount& countAt(Locus offset) const { return pileupCounts[offset]; }
    const double* sumsAt(int sample, Locus offset) const {
        return likelihoodSums + (size_t(sample) * windowCapacity + offset) * size_t(snpTable->stride());
    }

private:
    // Reference base at p (upper case), 'N' outside the fetched window.
    char refAt(Locus p) const {
        return p >= refStart && p < refEnd ? refWindow[p - refStart] : 'N';
    }
    void addVector(int sample, Locus offset, const double* v);
    void addBlockBases(const Read* read, int sample, uint32_t refBegin, uint32_t refEnd, uint32_t readBegin,
                       Locus start);

    Genotyper* gtAlgo;
    GenotypeIndex genotypeIndex;
    double* likelihoodSums = nullptr;
    int windowCapacity = 0;
    PileupCount* pileupCounts = nullptr;
    Locus refStart = 0, refEnd = 0;
    std::vector<char> refWindow;
    // Contig and start of the bases in refWindow; null contig when they are not kept for the next window.
    const Contig* fetchedContig_ = nullptr;
    Locus fetchedStart_ = 0;
    std::vector<Allele> alleles;
    std::vector<GenotypeLikelihoods> sampleLikelihoods;
    std::vector<double> bestSums;
    std::vector<Read*> fetched_;
    std::map<Locus, IndelCandidateSet> indelCandidates;
    std::vector<char> haplotypeBases;
    std::vector<int> alleleNet_;          // net length change of each entry of `alleles`
    std::vector<double> readLikelihoods;  // per scored read: reference, then `alleles`
    std::vector<ReadClip> readClips_;
    // Scratch of calcIndel kept between candidates: haplotypes (offset into haplotypeBases, length,
    // net change), the one-read clip list and the haplotype windows of a read.
    struct Hap {
        size_t offset;
        int length, net;
    };
    std::vector<Hap> haps_;
    // Reads of a candidate to score: working clip, row in readLikelihoods, offset of the haplotype
    // stretch in every haplotype, its length.
    struct ScoredRead {
        ReadClip clip;
        size_t row;
        size_t offset;
        int length;
    };
    std::vector<ScoredRead> scored_;
    std::vector<ReadClip> oneClip_;
    std::vector<Allele> windows_;
    std::vector<int> sampleDepth_, sampleEvents_, windowIns_, windowDel_;
    std::vector<Read*> eventReads_;  // collectPileup: a sample's reads with an insertion or deletion event
    int nSamples_ = 0;
};

}  // namespace korva::vcall
