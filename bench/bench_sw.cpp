// Smith-Waterman benchmarks: cells per second of the standard fill with traceback beside parasail's semi-global
// SSE4.1 32-bit alignment with traceback, and haplotype cigars one by one against the incremental batch mode.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "algo/assembler/cigarutils.h"
#include "algo/assembler/smithwaterman.h"

#ifdef KORVA_HAVE_PARASAIL
#include <parasail.h>
#endif

using namespace korva;

using namespace korva::assembler;

using namespace SMITHWATERMAN;

namespace {

// Times Smith-Waterman alignment with traceback and the computation of haplotype cigars. Input
// comes from seeded generators and is cached by size, so the benchmarks being compared work on the
// same sequences. One half aligns read-like pieces to random references, with parasail as an
// optional yardstick; the other runs sorted haplotype sets through the one-by-one and the batch
// calls. The helpers draw from the caller's generator, so changing the order of draws changes the
// data.
std::string randomBases(std::mt19937& rng, int n) {
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

// A read-like alternative: a piece of the reference with a few substitutions and indels.
std::string readFrom(std::mt19937& rng, const std::string& ref, int len) {
    // Picks a start that leaves len bases of reference; ref must be at least len long. For 400 and
    // 150 the start is 0 to 250.
    int start = rng() % (ref.size() - len + 1);
    std::string r;
    for (int i = start; (int)r.size() < len && i < (int)ref.size(); ++i) {
        // One draw decides the edit: 0 drops the reference base, 1 puts in a random base and also
        // replaces the current one, 2 and 3 replace it, and the rest copy it.
        int x = rng() % 100;
        if (x < 1) continue;
        if (x < 2) r += "ACGT"[rng() % 4];
        r += x < 4 ? "ACGT"[rng() % 4] : ref[i];
    }
    while ((int)r.size() < len) r += "ACGT"[rng() % 4];
    return r;
}

struct Pairs {
    std::vector<std::string> refs, alts;
};

// Returns a reference into a growing vector, so it holds only until a call with new sizes adds an
// entry. The benchmarks here fetch it once per run.
const Pairs& pairs(int altLen, int refLen) {
    static std::vector<std::pair<std::pair<int, int>, Pairs>> cache;
    for (auto& c : cache)
        if (c.first == std::make_pair(altLen, refLen)) return c.second;
    // The seed depends on the sizes alone, 150400 for 150 against 400, so the data does not depend
    // on which benchmark runs first.
    std::mt19937 rng(altLen * 1000 + refLen);
    Pairs p;
    for (int k = 0; k < 16; ++k) {
        p.refs.push_back(randomBases(rng, refLen));
        p.alts.push_back(readFrom(rng, p.refs.back(), altLen));
    }
    cache.push_back({{altLen, refLen}, p});
    return cache.back().second;
}

// Standard fill with re-derived traceback (SOFTCLIP, default scores): read (alternative) against a haplotype.
void BM_StandardFill(benchmark::State& state) {
    const int altLen = state.range(0), refLen = state.range(1);
    const Pairs& p = pairs(altLen, refLen);
    SWPairwiseAlignment sw(SOFTCLIP);
    Cigar cigar;
    size_t k = 0;
    for (auto _ : state) {
        // The result object writes to this shared Cigar, so it is emptied before the next
        // alignment.
        cigar.clear();
        SWResult r(&cigar);
        sw.align(r, p.refs[k].data(), refLen, p.alts[k].data(), altLen, &CigarUtils::defaultSWParameters, nullptr, 0);
        benchmark::DoNotOptimize(r.score);
        k = (k + 1) % p.refs.size();
    }
    // An alignment counts as altLen * refLen cells, 60,000 for 150 against 400, whichever
    // implementation ran.
    state.counters["cells/s"] =
        benchmark::Counter(double(state.iterations()) * altLen * refLen, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StandardFill)->Args({150, 400})->Args({300, 600});

#ifdef KORVA_HAVE_PARASAIL
// parasail: semi-global, striped SSE4.1, 32-bit lanes, with traceback and its cigar, on the same pairs and scores
// (a gap of length L costs open + (L - 1) * extend in both).
void BM_ParasailSemiGlobal(benchmark::State& state) {
    const int altLen = state.range(0), refLen = state.range(1);
    const Pairs& p = pairs(altLen, refLen);
    const SWParameters& s = CigarUtils::defaultSWParameters;
    parasail_matrix_t* matrix = parasail_matrix_create("ACGTN", s.match, s.mismatch);
    size_t k = 0;
    for (auto _ : state) {
        const std::string &a = p.alts[k], &r = p.refs[k];
        // The alternative is the query here, so it comes first, while sw.align takes the reference
        // first. parasail expects gap penalties as positive numbers, hence the negated scores.
        parasail_result_t* res =
            parasail_sg_trace_striped_sse41_128_32(a.data(), altLen, r.data(), refLen, -s.gapOpen, -s.gapExtend, matrix);
        // Building the cigar is timed too, to match the standard fill, which also delivers one.
        // The cigar and the result are separate allocations and are freed separately.
        parasail_cigar_t* cig = parasail_result_get_cigar(res, a.data(), altLen, r.data(), refLen, matrix);
        benchmark::DoNotOptimize(res->score);
        parasail_cigar_free(cig);
        parasail_result_free(res);
        k = (k + 1) % p.refs.size();
    }
    parasail_matrix_free(matrix);
    state.counters["cells/s"] =
        benchmark::Counter(double(state.iterations()) * altLen * refLen, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParasailSemiGlobal)->Args({150, 400})->Args({300, 600});
#endif

// Haplotypes of a 300-base region: a reference and subsets of eight variants (SNPs and indels up to 10 bases).
struct HapSet {
    std::string ref;
    std::vector<std::string> haps;  // sorted
};

// Builds n haplotypes from distinct non-empty subsets of eight variants and caches them by n. As
// with pairs, the returned reference lasts until a new size is added.
const HapSet& hapSet(int n) {
    static std::vector<std::pair<int, HapSet>> cache;
    for (auto& c : cache)
        if (c.first == n) return c.second;
    std::mt19937 rng(n);
    HapSet h;
    h.ref = randomBases(rng, 300);
    struct Var {
        int pos, del;
        std::string ins;
    };
    std::vector<Var> pool;
    for (int k = 0; k < 8; ++k) {
        // Spreads the variants so that they cannot overlap: base positions are at least 33 apart
        // and the jitter is at most 9, leaving 24 or more between starts against a longest
        // deletion of 10. The latest start is 260, well inside the 300 bases.
        Var v{15 + 270 * k / 8 + int(rng() % 10), 0, ""};
        int kind = rng() % 3;
        // Kind 0 is a substitution, written as one base deleted and a different one inserted; kind
        // 1 only inserts and kind 2 only deletes.
        if (kind == 0) {
            v.del = 1;
            v.ins = h.ref[v.pos] == 'A' ? "C" : "A";
        } else if (kind == 1) {
            v.ins = randomBases(rng, 1 + rng() % 10);
        } else {
            v.del = 1 + rng() % 10;
        }
        pool.push_back(v);
    }
    std::vector<unsigned> masks;
    // Bit k of a mask selects variant k. Mask 0 is left out because it would give the plain
    // reference.
    for (unsigned m = 1; m < 256; ++m) masks.push_back(m);
    std::shuffle(masks.begin(), masks.end(), rng);
    // Keeps the first n shuffled masks; n must not exceed 255, or the resize would pad with zero
    // masks.
    masks.resize(n);
    for (unsigned m : masks) {
        std::string s;
        int at = 0;
        for (int k = 0; k < 8; ++k)
            if (m >> k & 1) {
                // Copies the reference up to the variant, then its inserted bases; at then jumps
                // past the deleted ones. Mask 5 applies variants 0 and 2 and copies the reference
                // across variant 1.
                s += h.ref.substr(at, pool[k].pos - at) + pool[k].ins;
                at = pool[k].pos + pool[k].del;
            }
        h.haps.push_back(s + h.ref.substr(at));
    }
    // Sorting places haplotypes with common prefixes next to each other, which gives the batch
    // mode rows to reuse.
    std::sort(h.haps.begin(), h.haps.end());
    cache.push_back({n, h});
    return cache.back().second;
}

void BM_HaplotypeCigarsOneByOne(benchmark::State& state) {
    const HapSet& h = hapSet(state.range(0));
    Cigar c;
    for (auto _ : state)
        for (const std::string& s : h.haps)
            benchmark::DoNotOptimize(CigarUtils::haplotypeCigar(h.ref.data(), h.ref.size(), s.data(), s.size(), c));
    state.counters["haplotypes/s"] =
        benchmark::Counter(double(state.iterations()) * h.haps.size(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HaplotypeCigarsOneByOne)->Arg(16)->Arg(32)->Arg(64)->Arg(128)->Unit(benchmark::kMicrosecond);

void BM_HaplotypeCigarsBatch(benchmark::State& state) {
    const HapSet& h = hapSet(state.range(0));
    // The buffer and its capacity start empty and are carried across iterations, so the buffer is
    // released after the loop.
    int capacity = 0;
    void* buffer = nullptr;
    OverhangWorkspace ws;
    Cigar c;
    for (auto _ : state) {
        // The longest length, the workspace and the row plan are worked out inside the loop, so
        // the batch mode is charged for its own preparation.
        size_t longest = 0;
        for (const std::string& s : h.haps) longest = std::max(longest, s.size());
        CigarUtils::prepareOverhangWorkspace(capacity, buffer, h.ref.size(), longest, ws);
        std::vector<std::string_view> views(h.haps.begin(), h.haps.end());
        std::vector<CigarUtils::OverhangRows> rows = CigarUtils::overhangRows(views);
        // rows[i] belongs to the i-th view, and ws is handed from one call to the next, so the
        // haplotypes must be taken in the order given to overhangRows.
        for (size_t i = 0; i < h.haps.size(); ++i) {
            const std::string& s = h.haps[i];
            benchmark::DoNotOptimize(CigarUtils::haplotypeCigarOverhang(
                h.ref.data(), h.ref.size(), s.data(), s.size(), c, rows[i].reusePrefixRows, rows[i].lastForwardRow,
                rows[i].prevSuffixRows, rows[i].curSuffixRows, longest, ws));
        }
    }
    free(buffer);
    // An iteration covers the whole set, so the rate multiplies iterations by the set size and
    // compares directly with the one-by-one figure.
    state.counters["haplotypes/s"] =
        benchmark::Counter(double(state.iterations()) * h.haps.size(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HaplotypeCigarsBatch)->Arg(16)->Arg(32)->Arg(64)->Arg(128)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
