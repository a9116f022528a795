// Benchmarks of log10-space addition (table against libm) and of the exact allele-count models per site.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "algo/common/log10math.h"
#include "algo/vcall/allelecount.h"

using namespace korva;

using namespace korva::vcall;

namespace {

// Times two things: adding numbers held as log10 values, and running the exact allele-count models
// over synthetic sites. The addition benchmarks draw values between -12 and 0 from fixed seeds, so
// the table, libm and range-sum variants of one group work on the same inputs. The model
// benchmarks share runModel, which prepares tables, sites and priors ahead of the timed loop and
// then cycles through the sites. Results go to DoNotOptimize so that the compiler cannot drop the
// work.
std::vector<double> randomLog10(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-12.0, 0.0);
    std::vector<double> v(n);
    for (double& x : v) x = u(rng);
    return v;
}

void BM_JacobianTable(benchmark::State& state) {
    auto a = randomLog10(4096, 1), b = randomLog10(4096, 2);
    for (auto _ : state) {
        double acc = 0;
        for (size_t i = 0; i < a.size(); ++i) acc += jacobianLog10Sum(a[i], b[i]);
        benchmark::DoNotOptimize(acc);
    }
    state.SetItemsProcessed(state.iterations() * a.size());
}
BENCHMARK(BM_JacobianTable);

void BM_JacobianLibm(benchmark::State& state) {
    auto a = randomLog10(4096, 1), b = randomLog10(4096, 2);
    for (auto _ : state) {
        double acc = 0;
        for (size_t i = 0; i < a.size(); ++i) acc += std::log10(std::pow(10.0, a[i]) + std::pow(10.0, b[i]));
        benchmark::DoNotOptimize(acc);
    }
    state.SetItemsProcessed(state.iterations() * a.size());
}
BENCHMARK(BM_JacobianLibm);

void BM_JacobianTableFloat(benchmark::State& state) {
    auto a = randomLog10(4096, 1), b = randomLog10(4096, 2);
    // The narrowing to float happens before the timed loop, so only the float overload's additions
    // are measured.
    std::vector<float> fa(a.begin(), a.end()), fb(b.begin(), b.end());
    for (auto _ : state) {
        float acc = 0;
        for (size_t i = 0; i < fa.size(); ++i) acc += jacobianLog10Sum(fa[i], fb[i]);
        benchmark::DoNotOptimize(acc);
    }
    state.SetItemsProcessed(state.iterations() * fa.size());
}
BENCHMARK(BM_JacobianTableFloat);

// Range sums of 8 values (a site's genotypes): the library function against a chain of pow/log10.
void BM_Log10SumLog10(benchmark::State& state) {
    auto v = randomLog10(4096, 3);
    for (auto _ : state) {
        double acc = 0;
        for (size_t i = 0; i + 8 <= v.size(); i += 8) acc += log10SumLog10(v.data() + i, v.data() + i + 8);
        benchmark::DoNotOptimize(acc);
    }
    // An item here is a group of 8 values, 512 per iteration, not a single addition. The three
    // range-sum benchmarks count alike, so their rates compare directly with one another but not
    // with the pairwise ones.
    state.SetItemsProcessed(state.iterations() * (v.size() / 8));
}
BENCHMARK(BM_Log10SumLog10);

void BM_Log10SumLibmChain(benchmark::State& state) {
    auto v = randomLog10(4096, 3);
    for (auto _ : state) {
        double acc = 0;
        for (size_t i = 0; i + 8 <= v.size(); i += 8) {
            double s = v[i];
            // Folding one value at a time goes back to linear space and into log space again at
            // each step: 14 pow and 7 log10 calls per group.
            for (size_t j = i + 1; j < i + 8; ++j) s = std::log10(std::pow(10.0, s) + std::pow(10.0, v[j]));
            acc += s;
        }
        benchmark::DoNotOptimize(acc);
    }
    state.SetItemsProcessed(state.iterations() * (v.size() / 8));
}
BENCHMARK(BM_Log10SumLibmChain);

void BM_Log10SumDirect(benchmark::State& state) {
    auto v = randomLog10(4096, 3);
    for (auto _ : state) {
        double acc = 0;
        for (size_t i = 0; i + 8 <= v.size(); i += 8) {
            double s = 0;
            // Summing in linear space needs 8 pow calls and a single log10 per group.
            for (size_t j = i; j < i + 8; ++j) s += std::pow(10.0, v[j]);
            acc += std::log10(s);
        }
        benchmark::DoNotOptimize(acc);
    }
    state.SetItemsProcessed(state.iterations() * (v.size() / 8));
}
BENCHMARK(BM_Log10SumDirect);

// Sites of hom-ref diploid samples with two heterozygous carriers: few alternate chromosomes at any
// sample count, so the scan over AC stops early and the cost follows the sample count.
std::vector<std::vector<GenotypeLikelihoods>> makeSites(int samples, int alts, int nSites) {
    // The seed depends only on the shape, so two models run with the same sample and alternate
    // counts see identical sites.
    std::mt19937 rng(samples * 31 + alts);
    std::uniform_int_distribution<int> noise(0, 30);
    const int g = genotypeCount(alts + 1, 2);
    std::vector<std::vector<GenotypeLikelihoods>> sites(nSites);
    for (auto& site : sites) {
        site.resize(samples);
        for (int s = 0; s < samples; ++s) {
            auto& gl = site[s];
            gl.ploidy = 2;
            gl.gl.assign(g, 0.0);
            // With a single sample, that sample is a carrier and the site has no hom-ref one.
            bool carrier = s < 2;
            int best = carrier ? 1 : 0;  // 0/1 or 0/0
            // The best genotype gets 0 and the others -3.0 to -6.0, doubled from index 3 on. A
            // noise of 10 gives -4.0 at index 1 and -8.0 at index 5.
            for (int i = 0; i < g; ++i) gl.gl[i] = i == best ? 0.0 : -0.1 * (30 + noise(rng)) * (1 + (i > 2));
        }
    }
    return sites;
}

template <typename Model>
void runModel(benchmark::State& state, int alts) {
    const int samples = static_cast<int>(state.range(0));
    // With two chromosomes per sample the allele count runs from 0 to 2 * samples, hence the one
    // extra: 201 for 100 samples.
    ensureLog10Tables(2 * samples + 1);
    auto sites = makeSites(samples, alts, 64);
    AlleleCountPriors priors;
    const auto& pri = priors.get(2 * samples, true);
    Model model;
    AlleleCountResult r;
    size_t i = 0;
    for (auto _ : state) {
        // The mask 63 wraps the index over the 64 sites made above. The two numbers must change
        // together, and the count must stay a power of two.
        model.compute(alts, sites[i++ & 63], pri, r);
        benchmark::DoNotOptimize(r.log10PosteriorACgt0);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_BiAllelicDiploid(benchmark::State& state) { runModel<BiAllelicDiploidACModel>(state, 1); }
void BM_BiAllelicGeneral(benchmark::State& state) { runModel<BiAllelicACModel>(state, 1); }
void BM_MultiAllelicDiploid3Alts(benchmark::State& state) { runModel<MultiAllelicDiploidACModel>(state, 3); }
void BM_MultiAllelicGeneral3Alts(benchmark::State& state) { runModel<MultiAllelicACModel>(state, 3); }
BENCHMARK(BM_BiAllelicDiploid)->Arg(1)->Arg(100)->Arg(1000);
BENCHMARK(BM_BiAllelicGeneral)->Arg(1)->Arg(100)->Arg(1000);
BENCHMARK(BM_MultiAllelicDiploid3Alts)->Arg(1)->Arg(100)->Arg(1000);
BENCHMARK(BM_MultiAllelicGeneral3Alts)->Arg(1)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
