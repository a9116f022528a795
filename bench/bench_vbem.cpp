// Benchmarks of VarCal's mixture model: E-step, M-step, full VBEM training and scoring, by data size, dimension, components and pool threads.
#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <vector>

#include "algo/varcal/varcal_gmm.h"
#include "base/thread_coop.h"

using namespace korva;

using namespace korva::varcal;

namespace {

// Points from K well-separated Gaussian clusters in D dimensions.
std::vector<VariantDatum>& dataset(size_t n, int d) {
    // The cache lives for the whole process and is keyed by size and dimension, so each data set
    // is generated once and then shared by every benchmark that asks for it. Adding an entry to a
    // std::map does not move the others, so references handed out earlier stay valid. A benchmark
    // that alters the data must put it back.
    static std::map<std::pair<size_t, int>, std::vector<VariantDatum>> cache;
    auto& v = cache[{n, d}];
    if (v.empty()) {
        // The fixed seed gives the same points in each run, which keeps timings comparable.
        JavaUtil::Random r(42);
        v.resize(n);
        for (size_t i = 0; i < n; ++i) {
            // There are four clusters whatever component count is being measured: nextDouble is
            // below 1, so c is 0 to 3.
            int c = int(r.nextDouble() * 4);
            v[i].x.resize(size_t(d));
            v[i].isNull.assign(size_t(d), false);
            // The centre in each dimension is one of -2.0, -0.5, 1.0 and 2.5, with a standard
            // deviation of 0.5. For c = 3 and j = 2, (3 + 2) % 4 is 1, so the centre is 1 * 1.5 -
            // 2.0 = -0.5.
            for (int j = 0; j < d; ++j) v[i].x[size_t(j)] = r.nextGaussian() * 0.5 + ((c + j) % 4) * 1.5 - 2.0;
        }
    }
    return v;
}

// The result points into v, so v must outlive it and must not be resized while it is in use.
std::vector<Datum*> pointers(std::vector<VariantDatum>& v) {
    std::vector<Datum*> out;
    out.reserve(v.size());
    for (auto& d : v) out.push_back(&d);
    return out;
}

// Runs body inside a pool of `threads` task threads (the body's own thread plus threads - 1).
void onPool(int threads, const std::function<void(thread_coop*)>& body) {
    thread_coop pool;
    // With one thread the body gets a null pool. The task refers to this function's locals, so
    // joinAll has to come before the return.
    pool.spawn([&] { body(threads > 1 ? &pool : nullptr); });
    // For threads = 8 this adds seven empty tasks beside the one that runs the body.
    for (int i = 1; i < threads; ++i) pool.spawn([] {});
    pool.joinAll();
}

// The rate flag multiplies the value by the iterations and divides by the time, and kInvert takes
// the reciprocal, leaving time per unit of work. With n = 100000 and k = 4 the value is 0.0004, so
// an iteration of 2 ms reads 0.002 / 0.0004 = 5 ns.
void setRate(benchmark::State& state, size_t n, int k) {
    // Wall nanoseconds per datum and component.
    state.counters["ns/datum/comp"] =
        benchmark::Counter(double(n) * k * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Arguments: N, D, K, threads, partsize.
void BM_VbemEStep(benchmark::State& state) {
    size_t n = size_t(state.range(0));
    int d = int(state.range(1)), k = int(state.range(2));
    auto list = pointers(dataset(n, d));
    VarCalParam p;
    p.partsize = int32_t(state.range(4));
    JavaUtil::Random r(1);
    GaussianMixtureModel m(k, d, p, &r);
    onPool(int(state.range(3)), [&](thread_coop* pool) {
        m.pool = pool;
        // Timing starts with the state loop, so this initialisation is not measured.
        VBEM::initRandomModel(m, list, 2);
        for (auto _ : state) VBEM::EStep(m, list);
    });
    setRate(state, n, k);
}

void BM_VbemMStep(benchmark::State& state) {
    size_t n = size_t(state.range(0));
    int d = int(state.range(1)), k = int(state.range(2));
    auto list = pointers(dataset(n, d));
    VarCalParam p;
    p.partsize = int32_t(state.range(4));
    JavaUtil::Random r(1);
    GaussianMixtureModel m(k, d, p, &r);
    onPool(int(state.range(3)), [&](thread_coop* pool) {
        m.pool = pool;
        VBEM::initRandomModel(m, list, 2);
        // MStep is handed m.responsibilities, so one untimed E-step runs first. None runs inside
        // the loop, which therefore times the M-step alone.
        VBEM::EStep(m, list);
        for (auto _ : state)
            VBEM::MStep(list, m.responsibilities, m.gaussians, m.priorMu, m.priorSigma, m.pool, p.shrinkage,
                        p.dirichlet, p.prior_counts, p.partsize, false);
    });
    setRate(state, n, k);
}

// Full training with a fixed 10 k-means rounds and 10 VBEM iterations.
void BM_VbemTrain(benchmark::State& state) {
    size_t n = size_t(state.range(0));
    int d = int(state.range(1)), k = int(state.range(2));
    auto list = pointers(dataset(n, d));
    VarCalParam p;
    p.partsize = int32_t(state.range(4));
    p.kmeans_iter = 10;
    // Equal bounds fix the iteration count, so runs do the same amount of work however soon the
    // model settles.
    p.max_iter = p.min_iter = 10;
    onPool(int(state.range(3)), [&](thread_coop* pool) {
        for (auto _ : state) {
            // Generator and model are rebuilt in each iteration, so training starts from the same
            // seed and not from an already trained model. Their construction is part of the
            // measured time.
            JavaUtil::Random r(1);
            GaussianMixtureModel m(k, d, p, &r);
            m.pool = pool;
            FILE* quiet = freopen("/dev/null", "w", stderr);
            m.trainVBEM(list);
            benchmark::DoNotOptimize(m.mixtureWeightLog10.data());
            (void)quiet;
        }
    });
    // One iteration is a whole training, so the counter covers all k-means rounds and VBEM
    // iterations together, not one round.
    setRate(state, n, k);
}

// Scoring; the last argument is the percentage of data missing one annotation.
void BM_VbemScore(benchmark::State& state) {
    size_t n = size_t(state.range(0));
    int d = int(state.range(1)), k = int(state.range(2));
    auto& data = dataset(n, d);
    auto list = pointers(data);
    VarCalParam p;
    p.partsize = int32_t(state.range(4));
    p.kmeans_iter = 3;
    p.max_iter = p.min_iter = 3;
    JavaUtil::Random r(1);
    GaussianMixtureModel m(k, d, p, &r);
    int missingPercent = int(state.range(5));
    onPool(int(state.range(3)), [&](thread_coop* pool) {
        m.pool = pool;
        FILE* quiet = freopen("/dev/null", "w", stderr);
        (void)quiet;
        m.trainVBEM(list);
        // The flags are set after training, so the model learns from complete data and only
        // scoring meets the gaps. With missingPercent = 10, the points with i % 100 from 0 to 9
        // lose dimension 0; with 0, none do.
        for (size_t i = 0; i < n; ++i) data[i].isNull[0] = int(i % 100) < missingPercent;
        for (auto _ : state) VBEM::evaluateData(m, list, false);
        // The data set is the shared cached one, so the flags are cleared for the next benchmark
        // that uses it.
        for (auto& v : data) v.isNull[0] = false;
    });
    setRate(state, n, k);
}

// Gives 24 runs: 16 combinations with part size 131072, and the 8 of one million points again with
// 16384. The order of the values must match the state.range indexes read in the benchmarks.
void sizes(benchmark::internal::Benchmark* b) {
    for (int64_t n : {100000, 1000000})
        for (int64_t d : {4, 8})
            for (int64_t k : {4, 8})
                for (int64_t t : {1, 8}) {
                    b->Args({n, d, k, t, 131072});
                    if (n == 1000000) b->Args({n, d, k, t, 16384});
                }
}

void scoreSizes(benchmark::internal::Benchmark* b) {
    for (int64_t miss : {0, 10, 30})
        for (int64_t t : {1, 8}) b->Args({1000000, 8, 8, t, 131072, miss});
}

}  // namespace

// The work may be spread over pool threads, so wall time is used rather than the calling thread's
// CPU time.
BENCHMARK(BM_VbemEStep)->Apply(sizes)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VbemMStep)->Apply(sizes)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VbemTrain)->Apply(sizes)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_VbemScore)->Apply(scoreSizes)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
