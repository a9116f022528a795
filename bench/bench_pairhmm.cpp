// Benchmarks of the pair-HMM engines: reads against related (reuse) and unrelated haplotypes, with computed and effective cell rates.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "algo/pairhmm/pairhmm.h"

using namespace korva;

using namespace korva::pairhmm;

namespace {

// Measures how fast each pair-HMM engine scores reads against a set of haplotypes, and how much
// work it saves by reusing columns between them. Workloads are random but seeded from their shape,
// so engines given the same shape score the same data. Because the benchmarks are registered at
// run time for the known engine names, main registers them before it starts the library's run.
std::string randomBases(std::mt19937& rng, int n) {
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

// A variant of a reference: a few substitutions and short indels.
std::string variant(std::mt19937& rng, const std::string& ref) {
    std::string s = ref;
    const int edits = 1 + rng() % 3;
    for (int e = 0; e < edits; ++e) {
        size_t pos = rng() % s.size();
        switch (rng() % 3) {
            case 0: s[pos] = "ACGT"[rng() % 4]; break;
            case 1: s.insert(pos, randomBases(rng, 1 + rng() % 3)); break;
            // The clamp keeps at least one base after the erased stretch, so the string never
            // becomes empty. At size 200 and position 198 at most one base goes; at position 199
            // none does.
            default: s.erase(pos, std::min<size_t>(1 + rng() % 3, s.size() - pos - 1)); break;
        }
    }
    return s;
}

struct Workload {
    std::vector<std::string> haps;  // in the front end's sorted order
    std::vector<std::string> reads;
    std::vector<std::vector<int>> quals;
};

Workload makeWorkload(int readLen, int nHaps, int hapLen, bool related, int nReads = 8) {
    std::mt19937 rng(readLen * 1000 + nHaps * 10 + related);
    Workload w;
    const std::string ref = randomBases(rng, hapLen);
    for (int h = 0; h < nHaps; ++h)
        w.haps.push_back(related ? (h == 0 ? ref : variant(rng, ref)) : randomBases(rng, hapLen));
    // Sorting places haplotypes with long common prefixes next to each other, which is what lets
    // an engine carry columns over from one to the next.
    std::sort(w.haps.begin(), w.haps.end());
    for (int r = 0; r < nReads; ++r) {
        const std::string& src = w.haps[rng() % w.haps.size()];
        // Every haplotype must be longer than the read, or the modulus is zero or wraps around.
        // Three edits remove at most 9 bases, so the 200-base shape still leaves 191 for a
        // 100-base read.
        size_t start = rng() % (src.size() - readLen);
        std::string read = src.substr(start, readLen);
        // The two draws can hit the same position or pick the base already there, so a read
        // carries zero to two mismatches.
        for (int m = 0; m < 2; ++m) read[rng() % readLen] = "ACGT"[rng() % 4];
        w.reads.push_back(read);
        std::vector<int> q(readLen);
        for (int& x : q) x = 20 + rng() % 21;
        w.quals.push_back(q);
    }
    return w;
}

// Engine name, read length, haplotype count, haplotype length, related.
void BM_PairHMM(benchmark::State& state, const char* name, int readLen, int nHaps, int hapLen, bool related) {
    std::unique_ptr<PairHMM::Engine> e;
    try {
        e = createPairHMMEngine(name);
    } catch (const std::exception& ex) {
        state.SkipWithError(ex.what());
        return;
    }
    if (!e) {
        state.SkipWithError("no such engine");
        return;
    }
    Workload w = makeWorkload(readLen, nHaps, hapLen, related);
    int hmax = 0;
    // Indels make related haplotypes differ in length, so the engine is sized for the longest.
    for (const auto& h : w.haps) hmax = std::max(hmax, int(h.size()));
    e->resize(readLen, hmax, readLen);
    double effective = 0, computed = 0, belowThreshold = 0, results = 0;
    for (auto _ : state) {
        for (size_t r = 0; r < w.reads.size(); ++r) {
            // The read's positions are set once and then serve all of its haplotypes.
            for (int i = 0; i < readLen; ++i) e->setReadPosition(readLen, i, w.quals[r][i], 45, 45, 10);
            const uint64_t before = e->computedColumns();
            for (const auto& h : w.haps) {
                double v = e->computeLikelihood(readLen, w.reads[r].data(), int(h.size()), h.data(), false);
                benchmark::DoNotOptimize(v);
                effective += double(readLen) * h.size();
                belowThreshold += v < doublePrecisionThreshold;
                results += 1;
            }
            // The engine's column count is cumulative, hence the difference. For a 150-base read
            // and 16 haplotypes of 300 bases, 720,000 cells are effective; if only 1,200 columns
            // were computed, that is 180,000 cells and reuse_saved is 0.75.
            computed += double(readLen) * double(e->computedColumns() - before);
        }
    }
    state.counters["effective_cells/s"] = benchmark::Counter(effective, benchmark::Counter::kIsRate);
    state.counters["computed_cells/s"] = benchmark::Counter(computed, benchmark::Counter::kIsRate);
    state.counters["reuse_saved"] = effective > 0 ? 1.0 - computed / effective : 0.0;
    state.counters["fallback_rate"] = results > 0 ? belowThreshold / results : 0.0;
}

void registerAll() {
    const char* engines[] = {"frh", "drh", "fhr", "dhr", "frhsse", "drhsse", "fhrsse", "dhrsse",
                             "frhavx", "drhavx", "fhravx", "dhravx"};
    struct Shape {
        int readLen, nHaps, hapLen;
    };
    const Shape shapes[] = {{100, 2, 200}, {150, 16, 300}, {150, 64, 500}, {250, 128, 600}};
    for (const char* name : engines) {
        // Unknown names are left out silently, whereas a known engine that cannot be created shows
        // up as skipped with its error.
        if (!isPairHMMEngineName(name)) continue;
        for (const Shape& s : shapes) {
            for (bool related : {true, false}) {
                std::string label = std::string("PairHMM/") + name + "/read" + std::to_string(s.readLen) + "/haps" +
                                    std::to_string(s.nHaps) + "x" + std::to_string(s.hapLen) +
                                    (related ? "/related" : "/unrelated");
                // The name pointer is kept until the benchmark runs, which works because it points
                // to a string literal.
                benchmark::RegisterBenchmark(label.c_str(), BM_PairHMM, name, s.readLen, s.nHaps, s.hapLen, related)
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    registerAll();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
