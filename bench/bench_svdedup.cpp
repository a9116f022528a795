// Benchmark of structural-variant evidence deduplication: all-pairs junction matching over synthetic evidence sets.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <string>

#include "algo/sv/svdetect.h"

using namespace korva;

using namespace korva::sv;

namespace {

// n records over 24 contigs: random junctions with anchors of 100-150 and clips of 10-60 bases,
// one in ten a second view (other clip and anchor lengths, or the other strand) of an earlier one.
EvidenceTable makeEvidence(size_t n) {
    std::mt19937 rng(20261045);
    auto bases = [&](size_t len) {
        std::string s(len, 'A');
        for (char& c : s) c = "ACGT"[rng() % 4];
        return s;
    };
    struct Junction {
        std::string left, right;  // 200 bases each side
    };
    std::vector<Junction> junctions;
    EvidenceTable table;
    for (size_t i = 0; i < n; ++i) {
        if (junctions.empty() || rng() % 10) junctions.push_back({bases(200), bases(200)});
        const Junction& j = rng() % 10 ? junctions.back() : junctions[rng() % junctions.size()];
        SvEvidence e;
        e.side = rng() % 2 ? 'L' : 'R';
        size_t a = 100 + rng() % 51, c = 10 + rng() % 51;
        if (e.side == 'R') {
            e.anchor = j.left.substr(200 - a);
            e.clip = j.right.substr(0, c);
        } else {
            e.clip = j.left.substr(200 - c);
            e.anchor = j.right.substr(0, a);
        }
        e.position = int32_t(1000 + 50 * i);
        e.end = e.position + 1;
        e.support = 4;
        e.mapqSum = 240;
        table["chr" + std::to_string(1 + i % 24)].push_back(std::move(e));
    }
    return table;
}

void BM_Deduplicate(benchmark::State& state) {
    const size_t n = size_t(state.range(0));
    const EvidenceTable base = makeEvidence(n);
    for (auto _ : state) {
        state.PauseTiming();
        EvidenceTable table = base;
        GroupTable groups;
        state.ResumeTiming();
        deduplicate(table, groups);
        benchmark::DoNotOptimize(groups.size());
        state.counters["groups"] = double(groups.size());
    }
    const double pairs = double(n) * double(n - 1) / 2;
    state.counters["pairs/s"] = benchmark::Counter(pairs, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_Deduplicate)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);
// The 50,000-line set takes minutes: only with KORVA_BENCH_LARGE set.
const bool kLarge = [] {
    if (getenv("KORVA_BENCH_LARGE"))
        benchmark::RegisterBenchmark("BM_Deduplicate", [](benchmark::State& s) { BM_Deduplicate(s); })
            ->Arg(50000)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
