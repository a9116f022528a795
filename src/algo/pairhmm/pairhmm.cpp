// Pair-HMM front end: model construction, the likelihood matrix over sorted haplotypes, per-thread engines and the double-precision fallback.
#include "algo/pairhmm/pairhmm.h"

#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "algo/pairhmm/pairhmm_engine.h"
#include "algo/pairhmm/pairhmm_models.h"
#include "algo/pairhmm/pairhmm_vector.h"
#include "base/cpu.h"
#include "base/timer.h"

namespace korva::pairhmm {

namespace {

// Each thread owns its pair because engines keep per-read state and scratch, which lets the const
// computeLikelihoods run on several threads at once. selectPairHMMEngines fills both together; the
// second stays null when the first already works in double.
thread_local std::unique_ptr<PairHMM::Engine> threadEngine;
thread_local std::unique_ptr<PairHMM::Engine> threadDoubleEngine;

struct EngineMaker {
    const char* name;
    std::unique_ptr<PairHMM::Engine> (*make)();
};

// Returns the base pointer type, so every instantiation has the same signature and fits the one
// function pointer of EngineMaker.
template <typename E>
std::unique_ptr<PairHMM::Engine> makeEngine() {
    return std::make_unique<E>();
}

// Each 'f' name needs a 'd' entry with the same remainder: selectPairHMMEngines finds the twin by
// swapping the first letter, and a missing entry would leave the twin null and turn the
// double-precision fallback off without an error.
const EngineMaker kEngines[] = {
    {"drh", makeEngine<EngineRH<double>>},
    {"frh", makeEngine<EngineRH<float>>},
    {"dhr", makeEngine<EngineHR<double>>},
    {"fhr", makeEngine<EngineHR<float>>},
    {"drhsse", makeEngine<EngineRHSSE<double>>},
    {"frhsse", makeEngine<EngineRHSSE<float>>},
    {"dhrsse", makeEngine<EngineHRSSE<double>>},
    {"fhrsse", makeEngine<EngineHRSSE<float>>},
    {"drhavx", makeEngine<EngineRHAVX<double>>},
    {"frhavx", makeEngine<EngineRHAVX<float>>},
    {"dhravx", makeEngine<EngineHRAVX<double>>},
    {"fhravx", makeEngine<EngineHRAVX<float>>},
};

const EngineMaker* findEngine(const char* name) {
    for (const EngineMaker& m : kEngines)
        if (std::strcmp(m.name, name) == 0) return &m;
    return nullptr;
}

// An engine name given in the environment must exist; checked when a PairHMM is built, on the main
// thread, so that no walker meets it.
void checkEngineVariable() {
    const char* name = std::getenv("phmm");
    if (name && !isPairHMMEngineName(name)) throw std::invalid_argument(std::string("unknown pair-HMM engine ") + name);
}

}  // namespace

PairHMM::Engine::~Engine() = default;

void PairHMM::Engine::resize(int maxReadLen, int maxHapLen, int tableLength) {
    maxReadLen_ = maxReadLen;
    maxHapLen_ = maxHapLen;
    // A negative length is taken as zero, since the cast to size_t would otherwise turn it into a
    // huge allocation.
    scratch_.resize(static_cast<size_t>(std::max(tableLength, 0)));
}

void PairHMM::Engine::setRead(int L, const uint8_t* quals, const char* ins, const char* del, int c) {
    for (int i = 0; i < L; ++i) {
        // Quality characters are Phred+33, so 'I' (73) becomes 40. The mask keeps every value
        // within 0..127, the range setReadPosition accepts; a character below '!' wraps instead of
        // going negative, as 32 gives 127.
        setReadPosition(L, i, quals[i] & 127, (static_cast<unsigned char>(ins[i]) - 33) & 127,
                        (static_cast<unsigned char>(del[i]) - 33) & 127, c & 127);
    }
}

bool isPairHMMEngineName(const char* name) { return name && findEngine(name) != nullptr; }

std::unique_ptr<PairHMM::Engine> createPairHMMEngine(const char* name) {
    const EngineMaker* m = name ? findEngine(name) : nullptr;
    if (!m) return nullptr;
    std::unique_ptr<PairHMM::Engine> e = m->make();
    // The engine keeps only the pointer, so it gets the table's literal, which lives as long as
    // the program, and not the caller's string.
    e->setName(m->name);
    return e;
}

// AVX only with the operating system's YMM state, else SSE4.1, else the scalar engine.
const char* defaultPairHMMEngineName() {
    const CpuFeatures f = cpuFeatures();
    if (f.hasAvx()) return "fhravx";
    if (f.hasSse41()) return "frhsse";
    return "frh";
}

void requireSse41() {
    if (!cpuFeatures().hasSse41()) throw std::runtime_error("SSE4.1 instructions are not supported");
}

void requireAvx() {
    if (!cpuFeatures().hasAvx()) throw std::runtime_error("AVX instructions are not supported");
}

// Sets the flush-to-zero bit of MXCSR and keeps the others, so SSE results too small for a normal
// number become zero. The register belongs to the thread, so the call affects only the thread that
// makes it.
void enableFlushToZero() { _mm_setcsr(_mm_getcsr() | 0x8000u); }

void selectPairHMMEngines() {
    // The environment is read only until a thread has its engines; a later change of the variable
    // does not reach that thread.
    if (threadEngine) return;
    const char* env = std::getenv("phmm");
    const std::string name = env ? env : defaultPairHMMEngineName();
    std::unique_ptr<PairHMM::Engine> primary = createPairHMMEngine(name.c_str());
    if (!primary) throw std::invalid_argument("unknown pair-HMM engine " + name);
    std::unique_ptr<PairHMM::Engine> twin;
    // A double engine has nothing more precise to fall back to. Otherwise the twin keeps loop
    // order and instruction set: "fhravx" gets "dhravx".
    if (name[0] != 'd') {
        std::string twinName = name;
        twinName[0] = 'd';
        twin = createPairHMMEngine(twinName.c_str());
    }
    // Stored only once both are built, so an exception above leaves the thread without engines and
    // the next call tries again.
    threadEngine = std::move(primary);
    threadDoubleEngine = std::move(twin);
}

PairHMM::Engine* pairHMMThreadEngine() { return threadEngine.get(); }
PairHMM::Engine* pairHMMThreadDoubleEngine() { return threadDoubleEngine.get(); }

PairHMM::PairHMM(int gapOpenPenalty, int gapContinuationPenalty) {
    checkEngineVariable();
    model_ = std::make_unique<IndelModel>(gapOpenPenalty, gapContinuationPenalty);
}

PairHMM::PairHMM(int pcrIndelModel) {
    checkEngineVariable();
    model_ = std::make_unique<HaploModel>(pcrIndelModel);
}

PairHMM::PairHMM(TumorNormalTag, int pcrIndelModel, int normalSampleIndex) {
    checkEngineVariable();
    model_ = std::make_unique<TumorNormalModel>(pcrIndelModel, normalSampleIndex);
}

PairHMM::~PairHMM() = default;

bool PairHMM::parseParams(const std::map<std::string, double>& params) { return model_->parseParams(params); }

void PairHMM::computeLikelihoods(const std::vector<ReadClip>& reads, const std::vector<Allele>& haplotypes, double* out,
                                 unsigned first, unsigned end, int debug) const {
    const size_t n = haplotypes.size();
    end = std::min<size_t>(end, reads.size());
    // Without haplotypes the rows have no cells: nothing to write.
    if (n == 0 || first >= end) return;
    const double nan = std::numeric_limits<double>::quiet_NaN();

    int ref = -1;
    int maxHap = 0;
    for (size_t h = 0; h < n; ++h) {
        // With several flagged haplotypes the last one counts; with none, ref stays -1.
        if (haplotypes[h].flag) ref = static_cast<int>(h);
        maxHap = std::max(maxHap, haplotypes[h].length);
    }
    int maxRead = 0;
    for (unsigned r = first; r < end; ++r) maxRead = std::max(maxRead, reads[r].end - reads[r].begin);

    // Sorted haplotypes: neighbours share long prefixes, whose columns the engine reuses. The order
    // lives on the stack for the few haplotypes of the pileup caller's one-read calls.
    int few[16];
    std::vector<int> many;
    int* const order = n <= 16 ? few : (many.resize(n), many.data());
    std::iota(order, order + n, 0);
    // Compares the shared length first and puts the shorter one first on a tie, giving ACG, ACGT,
    // ACT. Only the order of computation changes, as results are stored under the original index.
    std::sort(order, order + n, [&](int a, int b) {
        const Allele& x = haplotypes[a];
        const Allele& y = haplotypes[b];
        const int c = std::memcmp(x.bases, y.bases, static_cast<size_t>(std::max(0, std::min(x.length, y.length))));
        return c != 0 ? c < 0 : x.length < y.length;
    });

    selectPairHMMEngines();
    Engine* engine = threadEngine.get();
    Engine* twin = threadDoubleEngine.get();
    const int tableLength = model_->tableLength(maxRead);
    // Sized once for the longest read and haplotype of the range, so no pair in the loops below
    // can exceed it. The twin is resized only when a fallback needs it.
    engine->resize(maxRead, maxHap, tableLength);

    // Run-report counters: read-haplotype pairs computed, those recomputed in double precision, and
    // the cells of the computed pairs (read length x haplotype length, before column reuse).
    static TimerStats* pairsCounter = getTimer("pairhmm_pairs");
    static TimerStats* fallbackCounter = getTimer("pairhmm_fallback");
    static TimerStats* cellsCounter = getTimer("pairhmm_cells");
    uint64_t pairs = 0, fallbacks = 0, cells = 0;
    // Adds the local counts to the shared counters on scope exit, also when an exception ends the
    // loop, and spares an atomic update per pair. It holds references, so the counts must be
    // declared before it. Relaxed order is enough for plain sums.
    struct Count {
        TimerStats *p, *f, *c;
        uint64_t &np, &nf, &nc;
        ~Count() {
            p->calls.fetch_add(np, std::memory_order_relaxed);
            f->calls.fetch_add(nf, std::memory_order_relaxed);
            c->calls.fetch_add(nc, std::memory_order_relaxed);
        }
    } count{pairsCounter, fallbackCounter, cellsCounter, pairs, fallbacks, cells};
    for (unsigned r = first; r < end; ++r) {
        // Indexed by the absolute read number: out points at row 0 of the whole matrix, not at row
        // first.
        double* row = out + static_cast<size_t>(r) * n;
        if (std::isnan(row[0])) continue;
        const ReadClip& clip = reads[r];
        const int L = clip.end - clip.begin;
        const char* bases = clip.read ? clip.read->getSeq() : nullptr;
        if (L <= 0 || !bases) {
            // Only the first cell marks the row as excluded; the others keep what they held.
            row[0] = nan;  // nothing to score: excluded like a read the model rejects
            continue;
        }
        bases += clip.begin;
        // The cell d - 1 counts row by row: with 3 haplotypes, debug 8 means cell 7, which is read
        // 2, haplotype 1. This flag covers the whole row of that read, while the haplotype line
        // below is printed for the one cell only.
        const bool dump = debug < 0 || (debug > 0 && r == static_cast<unsigned>(debug - 1) / n);
        model_->setupRead(clip, *engine, dump);
        for (size_t o = 0; o < n; ++o) {
            const int h = order[o];
            const Allele& hap = haplotypes[h];
            if (debug < 0 || (debug > 0 && static_cast<size_t>(r) * n + h == static_cast<size_t>(debug - 1)))
                std::fprintf(stderr, "%s\t%.*s\n", hap.flag ? "REF" : "HAP", std::max(hap.length, 0), hap.bases);
            if (hap.length <= 0) {
                row[h] = -std::numeric_limits<double>::infinity();  // no base can be emitted from nothing
                continue;
            }
            double value = engine->computeLikelihood(L, bases, hap.length, hap.bases, dump);
            ++pairs;
            cells += uint64_t(L) * uint64_t(hap.length);
            // A NaN result compares false and is kept, as is a low value when there is no twin.
            if (value < doublePrecisionThreshold && twin) {
                ++fallbacks;
                // Single precision may have underflowed in spite of the scale: recompute in double.
                twin->resize(maxRead, maxHap, tableLength);
                // The twin has its own read state and scratch, so the read must be set up again
                // there, and only after resize has given the scratch its size.
                model_->setupRead(clip, *twin, dump);
                value = twin->computeLikelihood(L, bases, hap.length, hap.bases, dump);
            }
            row[h] = value;
        }
        // Runs once the row is complete, with cells in the caller's haplotype order, so ref is a
        // valid column index despite the sorting.
        model_->finishRead(clip, row, static_cast<int>(n), ref);
    }
}

void dumpPairHMMInput(FILE* out, const ReadClip& clip, const uint8_t* quals, const char* insQuals,
                      const char* delQuals) {
    const int L = clip.end - clip.begin;
    // Adding 1 to the start alone prints a zero-based, end-exclusive span as one-based and
    // inclusive: 99 and 150 appear as 100-150.
    std::fprintf(out, "%s\t%u-%u\t", clip.read && clip.read->name ? clip.read->name : "", clip.refBegin + 1,
                 clip.refEnd);
    if (L >= 1) {
        std::fwrite(clip.read->getSeq() + clip.begin, 1, static_cast<size_t>(L), out);
        std::fputc('\t', out);
        for (int i = 0; i < L; ++i) std::fputc(quals[i] + 33, out);
        std::fputc('\t', out);
        std::fwrite(insQuals, 1, static_cast<size_t>(L), out);
        std::fputc('\t', out);
        std::fwrite(delQuals, 1, static_cast<size_t>(L), out);
    } else {
        // Three tabs keep the four sequence and quality columns present but empty, so each line
        // has the same number of fields.
        std::fputs("\t\t\t", out);
    }
    std::fputc('\n', out);
}

}  // namespace korva::pairhmm
