// Reference-confidence benchmarks: positions per second of the indel-informativeness scores of 150-base reads, scalar passes beside the SSE2 and AVX2 passes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "algo/vcall/refconfidence.h"

using namespace korva;

using namespace korva::vcall;

namespace {

// Measures how many read positions per second the indel-informativeness scoring handles at the
// scalar, SSE2 and AVX2 levels. The read set is built once with a fixed seed and shared, so the
// three levels score identical input. The benchmarks call one common loop, which picks the
// implementation by level; the parallel vectors here are matched by index.
struct Reads {
    std::string ref;
    std::vector<std::string> reads;
    std::vector<std::vector<uint8_t>> quals;
    std::vector<int> starts;
};

// Reads of 150 bases from a random reference with a few substitutions, scored from offsets 0-89
// (segments after a soft clip or an indel start inside the read).
const Reads& reads() {
    static Reads r = [] {
        Reads x;
        std::mt19937 rng(7);
        for (int i = 0; i < 20000; ++i) x.ref += "ACGT"[rng() % 4];
        for (int k = 0; k < 512; ++k) {
            // The start is at most 19,849, so 150 bases fit inside the 20,000-base reference.
            const int start = int(rng() % (x.ref.size() - 150));
            std::string s = x.ref.substr(size_t(start), 150);
            // The redraw can return the same letter one time in four, so about 0.75% of the bases
            // really change.
            for (char& c : s)
                if (rng() % 100 == 0) c = "ACGT"[rng() % 4];
            std::vector<uint8_t> q(150);
            for (uint8_t& v : q) v = uint8_t(20 + rng() % 21);
            x.reads.push_back(s);
            x.quals.push_back(q);
            x.starts.push_back(start);
        }
        return x;
    }();
    return r;
}

void run(benchmark::State& state, int level) {
    const Reads& x = reads();
    std::vector<int> out(150);
    int64_t positions = 0;
    for (auto _ : state) {
        for (size_t k = 0; k < x.reads.size(); ++k) {
            // Offsets cycle through 0 to 89, and the reference position moves by the same amount
            // to stay on the read's diagonal. For k = 95, r is 5, q is the start plus 5 and n is
            // 145.
            const int r = int(k % 90);
            const int q = x.starts[k] + r;
            const int n = 150 - r;
            if (level == 0) {
                indelInformativenessScalar(x.reads[k].data(), x.quals[k].data(), r, 150, x.ref.data(), q,
                                           int(x.ref.size()), n, out.data());
            } else if (!indelInformativenessVector(level, x.reads[k].data(), x.quals[k].data(), r, 150,
                                                   x.ref.data(), q, int(x.ref.size()), n, out.data())) {
                // A range-based benchmark loop does not stop by itself after SkipWithError, so the
                // return is needed.
                state.SkipWithError("vector level not available");
                return;
            }
            benchmark::DoNotOptimize(out.data());
            // The work varies with the offset, so positions are summed rather than reads: one
            // iteration over the 512 reads adds 54,884.
            positions += n;
        }
    }
    state.counters["positions/s"] = benchmark::Counter(double(positions), benchmark::Counter::kIsRate);
}

void BM_InformativenessScalar(benchmark::State& state) { run(state, 0); }
void BM_InformativenessSSE2(benchmark::State& state) { run(state, 1); }
void BM_InformativenessAVX2(benchmark::State& state) { run(state, 2); }

}  // namespace

BENCHMARK(BM_InformativenessScalar);
BENCHMARK(BM_InformativenessSSE2);
BENCHMARK(BM_InformativenessAVX2);

BENCHMARK_MAIN();
