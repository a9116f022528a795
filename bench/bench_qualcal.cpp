// Benchmarks of recalibration: covariates of 150-base reads, and loading a table of 24 read groups with its model.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "algo/readproc/qualcal_covariates.h"
#include "algo/readproc/qualcal_stats.h"
#include "algo/readproc/qualcal_table.h"

namespace {

constexpr int kReadLength = 150;
constexpr int kReads = 1024;

void BM_QualCalCovariates(benchmark::State& state) {
    std::mt19937 rng(7);
    std::vector<std::string> bases(kReads);
    std::vector<std::vector<uint8_t>> quals(kReads);
    for (int r = 0; r < kReads; ++r) {
        for (int i = 0; i < kReadLength; ++i) {
            bases[r] += "ACGTN"[rng() % 200 == 0 ? 4 : rng() % 4];
            quals[r].push_back(static_cast<uint8_t>(2 + rng() % 40));
        }
    }
    QualCalStats st;
    st.init(0);
    std::vector<int32_t> cycM(kReadLength), cycID(kReadLength), ctxM(kReadLength), ctxID(kReadLength);
    for (auto _ : state) {
        for (int r = 0; r < kReads; ++r) {
            const bool reverse = r & 1, second = r & 2;
            cycleCovariate(bases[r].data(), kReadLength, 0, second, reverse, st.minCycle, st.maxCycle, st.noCycle(),
                           st.args.maximum_cycle_value, st.cycleTable.data(), cycM.data(), cycID.data());
            const auto [first, kept] = lowQualityTails(quals[r].data(), kReadLength, 2);
            contextCovariate(bases[r].data(), kReadLength, 2, first, kept, reverse, ctxM.data());
            contextCovariate(bases[r].data(), kReadLength, 3, first, kept, reverse, ctxID.data());
            benchmark::DoNotOptimize(ctxID.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * kReads);
}
BENCHMARK(BM_QualCalCovariates);

// A table as a 30x run of 2x150 reads fills it: every quality 2..41 with all contexts and cycles
// for M, the default insertion and deletion quality for I and D.
std::string writeTable(int readGroups) {
    QualCalStats st;
    st.init(0);
    std::mt19937 rng(3);
    for (int g = 0; g < readGroups; ++g) {
        QualCalRecord* s = st.slot(st.addReadGroup("group" + std::to_string(g)));
        for (int e = 0; e < 3; ++e) {
            const int k = st.contextSize(e);
            for (int q = e == 0 ? 2 : 78; q <= (e == 0 ? 41 : 78); ++q) {
                auto put = [&](int idx) {
                    const uint64_t obs = 100 + rng() % 100000;
                    s[idx].observations += obs;
                    s[idx].errors += static_cast<uint64_t>(obs * 0.001 * (rng() % 100) * kQualCalErrorUnit / 10);
                    s[st.qualityIndex(e, q)].observations += obs;
                    s[st.eventOffset(e)].observations += obs;
                };
                for (int c = 0; c < (1 << (2 * k)); ++c) put(st.contextIndex(e, q, c));
                for (int v = -kReadLength; v <= kReadLength; ++v) {
                    if (v) put(st.cycleIndex(e, q, v - st.minCycle));
                }
            }
        }
    }
    char path[] = "/tmp/bench_qualcal.XXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0) close(fd);
    st.write(path);
    return path;
}

void BM_QualCalTableLoad(benchmark::State& state) {
    const std::string path = writeTable(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        QualCalModel table(path, false);
        benchmark::DoNotOptimize(table.readGroupIndex("group0"));
    }
    std::remove(path.c_str());
}
BENCHMARK(BM_QualCalTableLoad)->Arg(24)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
