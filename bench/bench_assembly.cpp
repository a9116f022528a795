// Assembly benchmarks: k-mers threaded per second by the k-mer graph builder over simulated reads of one region,
// best-path enumeration over sequence graphs of growing size, whole windows of the simulated sample, and deep
// regions assembled by the feature-graph and the read-threading assembler side by side, with trimming.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <deque>
#include <list>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "algo/assembler/graph.h"
#include "algo/assembler/kmergraphbuilder.h"
#include "algo/assembler/trimmer.h"
#include "../tests/algo/assembler/simwindows.h"

using namespace korva;

using namespace korva::assembler;

using namespace GRAPH;

namespace {

// A 300-base region, two haplotypes (a SNP, an insertion and a deletion) and reads of 150 bases with 0.5% errors.
struct Region {
    std::string ref;
    std::vector<std::string> reads;
    std::vector<uint8_t> quals;
};

const Region& region(int nreads) {
    static std::vector<std::pair<int, Region>> cache;
    for (auto& c : cache)
        if (c.first == nreads) return c.second;
    std::mt19937 rng(17);
    Region r;
    for (int i = 0; i < 300; ++i) r.ref += "ACGT"[rng() % 4];
    std::string h1 = r.ref, h2 = r.ref.substr(0, 150) + "TTAG" + r.ref.substr(150);
    h1[80] = h1[80] == 'A' ? 'G' : 'A';
    h2.erase(230, 3);
    for (int i = 0; i < nreads; ++i) {
        const std::string& h = i % 2 ? h2 : h1;
        std::string read = h.substr(rng() % (h.size() - 150), 150);
        for (char& c : read)
            if (rng() % 200 == 0) c = "ACGT"[rng() % 4];
        r.reads.push_back(read);
    }
    r.quals.assign(150, 30);
    cache.push_back({nreads, r});
    return cache.back().second;
}

void BM_ThreadKmers(benchmark::State& state) {
    const int nreads = state.range(0), k = state.range(1);
    const Region& r = region(nreads);
    PendingSequenceSet set(k, 10);
    set.add("ref", "XXX_UNNAMED_XXX", r.ref.data(), 0, r.ref.size(), 1, true);
    static const char* sample = "S";
    for (size_t i = 0; i < r.reads.size(); ++i)
        set.addSegments({150, r.reads[i].data(), r.quals.data(), "read", &sample});
    uint64_t kmers = 0;
    for (auto& s : set.sequences) kmers += s.stop - k + 1;
    for (auto _ : state) {
        KMerFactory factory;
        KmerGraphBuilder b;
        b.kmerSize = k;
        b.factory = &factory;
        b.pending = &set;
        int counter = 0;
        SeqKmerGraph* g = b.build(&counter, 0);
        benchmark::DoNotOptimize(g);
        delete g;
    }
    state.counters["kmers/s"] = benchmark::Counter(double(state.iterations()) * kmers, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ThreadKmers)
    ->ArgsProduct({{100, 200, 400, 600}, {10, 25, 35}})
    ->Unit(benchmark::kMicrosecond);

// A chain of bubbles: every bubble adds two alternative vertices and a join vertex.
SeqGraph* bubbleChain(int vertices) {
    SeqGraph* g = new SeqGraph(25);
    std::mt19937 rng(vertices);
    auto add = [&](const std::string& s) {
        auto v = g->addVertex();
        g->vdata(v).sequence = s;
        return v;
    };
    auto prev = add("ACGTACGTACGTACGTACGTACGTA");
    while ((int)g->vertexCount() + 3 <= vertices) {
        auto a = add("C"), b = add("G"), j = add("TTA");
        g->addEdge(prev, a, SimpleEdge(true, 10 + rng() % 20));
        g->addEdge(prev, b, SimpleEdge(false, 1 + rng() % 20));
        g->addEdge(a, j, SimpleEdge(true, 10));
        g->addEdge(b, j, SimpleEdge(false, 3));
        prev = j;
    }
    return g;
}

void BM_BestPaths(benchmark::State& state) {
    std::unique_ptr<SeqGraph> g(bubbleChain(state.range(0)));
    std::vector<GraphPath> paths;
    for (auto _ : state) {
        g->findBestPaths(128, &paths, false);
        benchmark::DoNotOptimize(paths.data());
    }
    state.counters["paths"] = paths.size();
}
BENCHMARK(BM_BestPaths)->Arg(100)->Arg(1000)->Arg(3000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Whole assembly of 300-base windows of the simulated 30x sample (FIXTURE_DIR, as written by
// scripts/make-fixtures.py): windows around the true variants, and windows whose reference repeats a 25-mer
// (tandem repeats, duplicated segments) reported apart. Counters: median and largest time per window, largest
// number of k-mer sizes tried, retries and simplification passes.
void BM_AssembleWindows(benchmark::State& state) {
    const bool repeats = state.range(0) != 0;
    if (!getenv("FIXTURE_DIR") || !simwindows::exists(simwindows::fixture("sim.bam"))) {
        state.SkipWithError("set FIXTURE_DIR to the fixture folder holding sim/");
        return;
    }
    std::vector<simwindows::Truth> truth = simwindows::loadTruth();
    simwindows::Harness hs;
    auto repeated = [](const std::string& s) {
        std::set<std::string> seen;
        for (size_t i = 0; i + 25 <= s.size(); ++i)
            if (!seen.insert(s.substr(i, 25)).second) return true;
        return false;
    };
    std::vector<double> ms;
    int maxTried = 0, maxRetries = 0, maxPasses = 0;
    for (auto _ : state) {
        ms.clear();
        for (const simwindows::Truth& t : truth) {
            int beg = std::max(0, t.pos - 150);
            AssemblyResultSet set;
            std::string refText;
            ReadThreadingAssembler::Stats st;
            auto t0 = std::chrono::steady_clock::now();
            hs.assemble(t.contig, beg, beg + 300, set, refText, &st);
            double d = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            set.clear();
            if (repeated(refText) != repeats) continue;
            ms.push_back(d);
            maxTried = std::max(maxTried, static_cast<int>(st.kmerSizesTried.size()));
            maxRetries = std::max(maxRetries, st.retries);
            maxPasses = std::max(maxPasses, st.maxSimplifyPasses);
        }
    }
    std::sort(ms.begin(), ms.end());
    state.counters["windows"] = ms.size();
    state.counters["median_ms"] = ms.empty() ? 0 : ms[ms.size() / 2];
    state.counters["max_ms"] = ms.empty() ? 0 : ms.back();
    state.counters["max_kmer_sizes"] = maxTried;
    state.counters["max_retries"] = maxRetries;
    state.counters["max_passes"] = maxPasses;
}
BENCHMARK(BM_AssembleWindows)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

double threadCpuMs() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec * 1e-6;
}

// Deep regions: the reads of a few 300-base windows of the simulated sample around true variants, replicated under
// new names to about 500x, assembled by the feature-graph assembler and by the read-threading assembler on the same
// clips, then trimmed (active region: the window less 50 bases on each side). Counters: median thread CPU time
// per region of each assembler, the ratio of the medians and of the totals, and the median trimming time.
void BM_DeepRegions(benchmark::State& state) {
    if (!getenv("FIXTURE_DIR") || !simwindows::exists(simwindows::fixture("sim.bam"))) {
        state.SkipWithError("set FIXTURE_DIR to the fixture folder holding sim/");
        return;
    }
    std::vector<simwindows::Truth> truth = simwindows::loadTruth();
    simwindows::Harness hs;
    const int regions = 12, targetDepth = 500;
    std::vector<double> fgMs, rtMs, trimMs;
    double depthSum = 0;
    for (auto _ : state) {
        fgMs.clear();
        rtMs.clear();
        trimMs.clear();
        for (int k = 0; k < regions && k * 37 < static_cast<int>(truth.size()); ++k) {
            const simwindows::Truth& t = truth[k * 37];
            const int beg = std::max(0, t.pos - 150), end = beg + 300;
            std::string refText;
            Haplotype ref;
            simwindows::WindowReads w;
            std::vector<ReadClip> base;
            hs.window(t.contig, beg, end, refText, ref, w, base);
            if (w.reads.empty()) continue;
            int64_t bases = 0;
            for (auto& r : w.reads) bases += r->end - r->start;
            const int copies = std::max<int64_t>(1, targetDepth * 300 / std::max<int64_t>(bases, 1));
            // Copies of every read under new names.
            std::deque<std::string> names;
            std::deque<Read> copiesOf;
            std::list<Read*> reads;
            for (int c = 0; c < copies; ++c)
                for (auto& r : w.reads) {
                    names.push_back(std::string(r->name) + "_" + std::to_string(c));
                    copiesOf.push_back(*r);
                    copiesOf.back().name = names.back().data();
                    reads.push_back(&copiesOf.back());
                }
            depthSum += static_cast<double>(bases) * copies / 300;
            std::vector<ReadClip> clips;
            buildReadClips(beg, end, 10, reads, clips, false);
            markMateOverlaps(clips);

            FeatureAssemblerParams params;
            AssemblyResultSet fgSet;
            const double t0 = threadCpuMs();
            FeatureGraphAssembler fga(&params, 0);
            fga.assemble(ref, clips, fgSet);
            const double t1 = threadCpuMs();
            AssemblyResultSet rtSet;
            ReadThreadingAssembler rta;
            rta.kmerSizes = &hs.kmerSizes;
            rta.minDanglingLength = 4;
            rta.pruneFactor = 2;
            std::unique_ptr<GRAPH::PendingSequenceSet> pending(rta.addReads(clips, ref, {}, nullptr));
            rta.assemble(pending.get(), ref, rtSet);
            const double t2 = threadCpuMs();
            GenomeLoc active{ref.location.contigIndex, beg + 50, end - 50, ref.location.contigName};
            GenomeLoc variant, padded;
            std::list<Haplotype*> trimmed;
            const double t3 = threadCpuMs();
            Trimmer::trim(active, 100, ref, fgSet.haplotypes, variant, padded, trimmed, false, nullptr);
            const double t4 = threadCpuMs();
            for (Haplotype* h : trimmed) delete h;
            benchmark::DoNotOptimize(rtSet.haplotypes.size());
            fgMs.push_back(t1 - t0);
            rtMs.push_back(t2 - t1);
            trimMs.push_back(t4 - t3);
        }
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    state.counters["regions"] = fgMs.size();
    state.counters["mean_depth"] = fgMs.empty() ? 0 : depthSum / fgMs.size() / state.iterations();
    state.counters["feature_ms"] = median(fgMs);
    state.counters["threading_ms"] = median(rtMs);
    state.counters["speedup"] = median(fgMs) > 0 ? median(rtMs) / median(fgMs) : 0;
    double fgSum = 0, rtSum = 0;
    for (size_t i = 0; i < fgMs.size(); ++i) fgSum += fgMs[i], rtSum += rtMs[i];
    state.counters["speedup_total"] = fgSum > 0 ? rtSum / fgSum : 0;
    state.counters["trim_ms"] = median(trimMs);
}
BENCHMARK(BM_DeepRegions)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
