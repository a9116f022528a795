// Pair hidden Markov model front end: log10 likelihoods of read clips against haplotypes, with per-thread engines.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/readclip.h"
#include "readdata/vcfrecord.h"  // Allele: haplotypes are alleles (bases, length, reference flag)

namespace korva::pairhmm {

class PairHMM {
public:
    class Engine;
    class Model;

    // Selects the tumour/normal model among the two-int constructors.
    struct TumorNormalTag {};
    static constexpr TumorNormalTag tumorNormal{};

    // Indel model of the pileup caller (45 and 10 there).
    PairHMM(int gapOpenPenalty, int gapContinuationPenalty);
    // Haplotype model; pcrIndelModel 0 NONE, 1 HOSTILE, 2 AGGRESSIVE, 3 CONSERVATIVE.
    explicit PairHMM(int pcrIndelModel);
    // Tumour/normal model; normalSampleIndex -1 without a normal sample.
    PairHMM(TumorNormalTag, int pcrIndelModel, int normalSampleIndex);
    virtual ~PairHMM();
    PairHMM(const PairHMM&) = delete;
    PairHMM& operator=(const PairHMM&) = delete;

    // Applies named model parameters; false when any was rejected (each rejection is reported on stderr).
    bool parseParams(const std::map<std::string, double>& params);

    // Fills rows first..end-1 of out (one row per read of `reads`, one column per haplotype, read-major)
    // with log10 likelihoods. A row whose first cell is NaN on entry is skipped and left as it is; the
    // model may set a row's first cell to NaN for a read no haplotype explains. A read without usable
    // bases is excluded the same way. debug: 0 silent, negative everything, d > 0 the one cell d - 1.
    // Threads may run this at once on disjoint read ranges.
    void computeLikelihoods(const std::vector<ReadClip>& reads, const std::vector<Allele>& haplotypes, double* out,
                            unsigned first, unsigned end, int debug) const;

    const Model& model() const { return *model_; }

private:
    std::unique_ptr<Model> model_;
};

// A result of the primary (single-precision) engine below this is computed again in double precision.
constexpr double doublePrecisionThreshold = -64.12;

// Per-read inputs and post-processing of the likelihoods.
class PairHMM::Model {
public:
    virtual bool parseParams(const std::map<std::string, double>& params) { return true; }
    virtual ~Model() = default;
    // Bytes of per-read scratch the engine holds for reads of that length.
    virtual int tableLength(int readLength) const { return readLength; }
    // Hands the engine the qualities of every usable base, in order; dumps them when asked.
    virtual void setupRead(const ReadClip& clip, Engine& engine, bool dump) const = 0;
    // Adjusts the read's row of n likelihoods; ref is the reference haplotype's column or -1.
    virtual void finishRead(const ReadClip& clip, double* row, int n, int ref) const {}
};

// Arithmetic of one read against one haplotype at a time; one per thread (see selectPairHMMEngines).
class PairHMM::Engine {
public:
    virtual ~Engine();
    // Grows the storage for reads up to maxReadLen and haplotypes up to maxHapLen bases and sizes the
    // model's scratch. The base version records the dimensions and sizes the scratch only.
    virtual void resize(int maxReadLen, int maxHapLen, int tableLength);
    // Qualities (0..127) of read position i of a read of length L: base, insertion gap-open, deletion
    // gap-open, gap continuation. Position 0 starts a new read.
    virtual void setReadPosition(int L, int i, int q, int a, int d, int c) = 0;
    // All L positions of a read at once: base qualities, insertion and deletion gap-open qualities as
    // Phred+33 characters, and one gap continuation quality; the same as setReadPosition(L, i,
    // quals[i] & 127, (ins[i] - 33) & 127, (del[i] - 33) & 127, c & 127) for i = 0..L-1.
    virtual void setRead(int L, const uint8_t* quals, const char* ins, const char* del, int c);
    // log10 probability that the model emits the L read bases from the H haplotype bases, starting
    // anywhere on the haplotype with weight 1/H. Needs 1 <= L <= maxReadLen and 1 <= H <= maxHapLen.
    virtual double computeLikelihood(int L, const char* read, int H, const char* hap, bool dump) = 0;

    uint8_t* scratch() { return scratch_.data(); }
    int maxReadLen() const { return maxReadLen_; }
    int maxHapLen() const { return maxHapLen_; }
    // The name the engine was built by ("frh", "dhr", ...).
    const char* name() const { return name_; }
    void setName(const char* name) { name_ = name; }
    // Haplotype columns computed so far (forward and backward, all reads); the rest were reused.
    uint64_t computedColumns() const { return computedColumns_; }

protected:
    std::vector<uint8_t> storage_;
    std::vector<uint8_t> scratch_;
    int maxReadLen_ = 0;
    int maxHapLen_ = 0;
    const char* name_ = "";
    uint64_t computedColumns_ = 0;
};

// Builds the engine of that exact name: a number type 'd' or 'f', a loop order "rh" or "hr", and an
// instruction set "" (scalar), "sse" (SSE4.1) or "avx"; null for any other name. The SSE4.1 and AVX
// engines throw std::runtime_error when the processor lacks the instruction set.
std::unique_ptr<PairHMM::Engine> createPairHMMEngine(const char* name);
// True when createPairHMMEngine knows the name.
bool isPairHMMEngineName(const char* name);
// Fills the calling thread's engine pair once: the engine named by the environment variable `phmm`,
// or the default, and for a single-precision engine its double-precision twin. Throws
// std::invalid_argument "unknown pair-HMM engine <name>" for a name no engine has.
void selectPairHMMEngines();
// The calling thread's engines (null before the first selection; the twin is null for a double engine).
PairHMM::Engine* pairHMMThreadEngine();
PairHMM::Engine* pairHMMThreadDoubleEngine();
// The engine the calling thread would get without `phmm`.
const char* defaultPairHMMEngineName();

// One debug line of a read's inputs: name, span, bases, base qualities (+33), insertion and deletion
// quality characters; every array starts at the clip's first usable base.
void dumpPairHMMInput(FILE* out, const ReadClip& clip, const uint8_t* quals, const char* insQuals,
                      const char* delQuals);

}  // namespace korva::pairhmm
