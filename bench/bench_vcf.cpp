// Benchmarks of the VCF hot paths: formatting a record line, and building and querying the .tbi and .idx indexes.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "readdata/linearindex.h"
#include "readdata/tabix.h"
#include "readdata/vcfrecord.h"

using namespace korva;

namespace {

// Measures two sides of VCF output: turning a variant record into text, and indexing records by
// position. One hand-made record with typical annotations serves both record benchmarks, one
// formatting it repeatedly and the other rebuilding it each time. The index benchmarks feed a
// synthetic contig through the same init, add and finish sequence for either index type. The query
// benchmark builds its index once, compresses the bins and then times random lookups.
VariantContext typicalSite() {
    VariantContext vc;
    vc.chrom = "chr1";
    vc.pos = 1234566;
    vc.end = 1234567;
    vc.ref = Allele{"A", 1};
    vc.alt = {Allele{"G", 1}};
    vc.qual = 812.77;
    vc.addInfoInt("AC", 1);
    vc.addInfo("AF", "%.3f", 0.5);
    vc.addInfoInt("AN", 2);
    vc.addInfoFloat("BaseQRankSum", -0.32);
    vc.addInfoInt("DP", 41);
    vc.addInfoFloat("FS", 1.2);
    vc.addInfoFloat("MQ", 60);
    vc.addInfoFloat("QD", 19.82);
    vc.addFormat("S1", "GT", "%s", "0/1");
    vc.addFormatInt("S1", "AD", 19);
    vc.addFormatInt("S1", "AD", 22);
    vc.addFormatInt("S1", "DP", 41);
    vc.addFormatInt("S1", "GQ", 99);
    for (int pl : {841, 0, 684}) vc.addFormatInt("S1", "PL", pl);
    return vc;
}

void BM_VcfFormatLine(benchmark::State& state) {
    VariantContext vc = typicalSite();
    std::vector<std::string> samples{"S1"};
    std::string line;
    size_t bytes = 0;
    for (auto _ : state) {
        // The string is reused between iterations, and clearing it first makes the size added to
        // bytes that of one line.
        line.clear();
        vc.formatLine(line, samples);
        bytes += line.size();
        benchmark::DoNotOptimize(line.data());
    }
    state.SetBytesProcessed(bytes);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VcfFormatLine);

void BM_VcfFillRecord(benchmark::State& state) {
    for (auto _ : state) {
        // The record is built inside the loop, so its allocations and destruction are timed as
        // well.
        VariantContext vc = typicalSite();
        benchmark::DoNotOptimize(vc.info.size());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VcfFillRecord);

// Indexes one contig of n records spaced ~100 bases apart, ~80 bytes each.
template <typename Index>
void buildContig(GenomeIndex::ContigIndex& ci, int n) {
    ci.init(0);
    int64_t off = 0;
    for (int i = 0; i < n; ++i) {
        uint32_t s = static_cast<uint32_t>(i) * 100;
        // The offset is advanced before the call, so add gets the position just after the record:
        // 80 for the first, 160 for the second.
        off += 80;
        // Every seventh record spans 51 bases and the others one. Record 7 covers 700 to 751,
        // record 8 covers 800 to 801. Starts never decrease, as in a sorted file.
        ci.add(s, s + 1 + (i % 7 == 0 ? 50 : 0), off);
    }
    ci.finish();
}

void BM_TabixAdd(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Tabix::Index ci("chr1");
        buildContig<Tabix::Index>(ci, n);
        benchmark::DoNotOptimize(ci.count);
    }
    // Items are records, so the reported rate is records added per second, not indexes built.
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_TabixAdd)->Arg(100000);

void BM_LinearAdd(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        LinearIndex::ChrIndex ci("chr1", LinearIndex::kBinWidth);
        buildContig<LinearIndex::ChrIndex>(ci, n);
        benchmark::DoNotOptimize(ci.count);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_LinearAdd)->Arg(100000);

void BM_TabixQuery(benchmark::State& state) {
    const int n = 100000;
    Tabix::Index ci("chr1");
    buildContig<Tabix::Index>(ci, n);
    ci.compressBins(0x10000, false);
    // The fixed seed repeats the same sequence of query positions in each run.
    std::mt19937 rng(7);
    std::uniform_int_distribution<uint32_t> pos(0, n * 100);
    GenomeIndex::ChunkList out;
    for (auto _ : state) {
        out.clear();
        uint32_t b = pos(rng);
        // With records 100 bases apart, a window of 1000 bases meets about ten of them.
        ci.query(b, b + 1000, &out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TabixQuery);

}  // namespace

BENCHMARK_MAIN();
