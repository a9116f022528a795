// Benchmark of the TNsv evidence scan on one window of reads: plain coverage, and a repeat-rich window where many tumour reads are clipped.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../tests/readdata/readtest_util.h"
#include "algo/sv/tnsv.h"
#include "readdata/read.h"

using namespace korva;

using namespace korva::sv;

namespace {

struct Window {
    ReadGroup tumor, normal;
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::vector<Read*> reads;
};

// ~120x of 150-base reads over a 1000-base window (2:1 tumour:normal). clippedShare of the
// tumour reads are clipped at one of `sites` breakpoints; in a repeat-rich window the clipped
// sequence is a short unit repeated, so normal reads carry parts of it too.
std::unique_ptr<Window> makeWindow(double clippedShare, int sites, bool repeats) {
    auto w = std::make_unique<Window>();
    w->tumor.sample = "TUMOR";
    w->tumor.sampleIndex = 0;
    w->normal.sample = "NORMAL";
    w->normal.sampleIndex = 1;
    std::mt19937 rng(7);
    auto bases = [&](size_t n) {
        std::string s(n, 'A');
        for (char& c : s) c = "ACGT"[rng() % 4];
        return s;
    };
    std::string G = bases(1400);
    std::string donor = repeats ? std::string() : bases(200);
    if (repeats) {
        const std::string unit = bases(3);
        while (donor.size() < 200) donor += unit;
        for (int p = 100; p + 60 < 1400; p += 250) G.replace(size_t(p), 60, donor.substr(0, 60));
    }
    std::vector<readtest::RecordSpec> specs;
    for (int i = 0; i < 960; ++i) {
        readtest::RecordSpec s;
        s.name = "r" + std::to_string(i);
        const bool tumor = i % 3 != 0;
        s.aux = tumor ? "T" : "N";
        int start = int(rng() % 1100);
        if (tumor && double(rng() % 1000) / 1000 < clippedShare) {
            int site = 250 + int(rng() % unsigned(sites)) * (900 / sites);
            int clip = 10 + int(rng() % 60);
            if (rng() % 2) {  // right clip at site
                int a = 150 - clip;
                s.pos = site - a;
                s.cigar = std::to_string(a) + "M" + std::to_string(clip) + "S";
                s.seq = G.substr(size_t(site - a), size_t(a)) + donor.substr(0, size_t(clip));
            } else {
                int a = 150 - clip;
                s.pos = site;
                s.cigar = std::to_string(clip) + "S" + std::to_string(a) + "M";
                s.seq = donor.substr(donor.size() - size_t(clip)) + G.substr(size_t(site), size_t(a));
            }
        } else {
            s.pos = start;
            s.cigar = "150M";
            s.seq = G.substr(size_t(start), 150);
        }
        specs.push_back(s);
    }
    std::sort(specs.begin(), specs.end(), [](auto& a, auto& b) { return a.pos < b.pos; });
    for (auto& s : specs) {
        bool tumor = s.aux == "T";
        s.aux.clear();
        auto rec = readtest::makeRecord(s);
        w->owned.push_back(std::make_unique<BAMRead>(rec.get(), tumor ? &w->tumor : &w->normal, false));
        w->reads.push_back(w->owned.back().get());
    }
    return w;
}

void scanWindow(benchmark::State& state, double share, int sites, bool repeats) {
    auto w = makeWindow(share, sites, repeats);
    TNsv::Params p;
    FILE* sink = fopen("/dev/null", "w");
    for (auto _ : state) benchmark::DoNotOptimize(TNsv::Engine::scanReads("chr1", 0, 1400, w->reads, p, 0, sink));
    fclose(sink);
    state.counters["reads/s"] = benchmark::Counter(double(w->reads.size()), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ScanPlain(benchmark::State& s) { scanWindow(s, 0.0, 1, false); }
void BM_ScanClipped(benchmark::State& s) { scanWindow(s, 0.3, 20, false); }
void BM_ScanRepeatRich(benchmark::State& s) { scanWindow(s, 0.3, 20, true); }
BENCHMARK(BM_ScanPlain);
BENCHMARK(BM_ScanClipped);
BENCHMARK(BM_ScanRepeatRich);

}  // namespace

BENCHMARK_MAIN();
