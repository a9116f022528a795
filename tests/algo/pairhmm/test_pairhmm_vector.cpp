// Tests of the SSE4.1 and AVX pair-HMM engines against their scalar bases, the processor checks, flush-to-zero and the automatic engine choice.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "algo/pairhmm/pairhmm.h"
#include "algo/pairhmm/pairhmm_engine.h"
#include "base/cpu.h"
#include "pairhmm_test_util.h"

namespace korva::pairhmm {

namespace {

using namespace pairhmm_test;

// Vector engines set flush-to-zero on their thread for good: each test runs them on a thread of its own.
void onFreshThread(const std::function<void()>& body) {
    std::thread t(body);
    t.join();
}

// Builds an engine, or reports why this processor cannot.
std::unique_ptr<PairHMM::Engine> tryEngine(const char* name, std::string* why) {
    try {
        return createPairHMMEngine(name);
    } catch (const std::exception& e) {
        *why = e.what();
        return nullptr;
    }
}

struct VectorCase {
    const char* vector;
    const char* scalar;
    double relTol;          // relative error of the probability
    bool hideFma = false;  // built as on an AVX processor without FMA (the unfused passes)
};
const VectorCase kVectorEngines[] = {
    {"frhsse", "frh", 1e-5},        {"drhsse", "drh", 1e-12},       {"fhrsse", "fhr", 1e-5},
    {"dhrsse", "dhr", 1e-12},       {"frhavx", "frh", 1e-5},        {"drhavx", "drh", 1e-12},
    {"fhravx", "fhr", 1e-5},        {"dhravx", "dhr", 1e-12},       {"frhavx", "frh", 1e-5, true},
    {"drhavx", "drh", 1e-12, true}, {"fhravx", "fhr", 1e-5, true},  {"dhravx", "dhr", 1e-12, true},
};

class VectorEngine : public testing::TestWithParam<VectorCase> {};

// The random corpus (reads of 1-250 bases, 1-64 haplotypes of 1-600 sharing prefixes and suffixes,
// so leftover lanes and column reuse both occur), plus short reads and haplotypes below the lane
// count, with varying and with constant gap continuation qualities: the vector engine equals its
// scalar base, and matches the naive forward pass.
TEST_P(VectorEngine, EqualsScalarBase) {
    const VectorCase vc = GetParam();
    onFreshThread([&] {
        std::string why;
        // On a processor with FMA and AVX2 the AVX engines run the fused passes; the unfused ones are
        // checked by building the engine with FMA hidden.
        CpuFeatures withoutFma = probeCpuFeatures();
        if (vc.hideFma) {
            if (!withoutFma.hasFma() || !withoutFma.hasAvx2()) GTEST_SKIP() << "no FMA and AVX2: the plain case covers these passes";
            withoutFma.fmaBit = false;
            setCpuFeaturesForTesting(&withoutFma);
        }
        auto vec = tryEngine(vc.vector, &why);
        if (vc.hideFma) setCpuFeaturesForTesting(nullptr);
        if (!vec) {
            GTEST_SKIP() << vc.vector << ": " << why;
        }
        auto base = createPairHMMEngine(vc.scalar);
        std::mt19937 rng(101);
        int compared = 0;
        for (int n = 0; n < 90; ++n) {
            Case c = n < 12 ? randomCase(rng, 1 + n % 6, 1 + n % 7, 3) : randomCase(rng);
            // The models give one gap continuation quality per read, which the haplotype-major
            // passes take by a path of their own.
            if (n >= 60)
                for (Quals& q : c.quals) q.c = c.quals[0].c;
            const auto order = sortedOrder(c.haps);
            const std::vector<double> got = scoreCase(*vec, c, order, true);
            const std::vector<double> want = scoreCase(*base, c, order, true);
            for (size_t h = 0; h < c.haps.size(); ++h) {
                // Where cells can flush to zero the values say nothing: float results below the
                // double fallback threshold are recomputed by the front end, double cells near the
                // end of the double range flush differently.
                if (want[h] < (vc.relTol > 1e-6 ? doublePrecisionThreshold : -250.0)) continue;
                const double rel = std::fabs(std::expm1((got[h] - want[h]) * std::log(10.0)));
                ASSERT_LE(rel, vc.relTol) << vc.vector << " case " << n << " hap " << h << ": " << got[h] << " vs "
                                          << want[h];
                if (n % 6 == 0 && want[h] > -30) {
                    ASSERT_NEAR(got[h], naiveLog10(c.read, c.quals, c.haps[h]), vc.relTol > 1e-6 ? 1e-3 : 1e-9);
                }
                ++compared;
            }
        }
        EXPECT_GT(compared, 300);
    });
}

INSTANTIATE_TEST_SUITE_P(AllVectorEngines, VectorEngine, testing::ValuesIn(kVectorEngines),
                         [](const testing::TestParamInfo<VectorCase>& i) {
                             return std::string(i.param.vector) + (i.param.hideFma ? "_nofma" : "");
                         });

TEST(VectorEngineThreads, FlushToZeroOnTheBuildingThreadOnly) {
    if (!cpuFeatures().hasSse41()) GTEST_SKIP() << "no SSE4.1";
    unsigned before = 0, after = 0, other = 0;
    onFreshThread([&] {
        before = _mm_getcsr();
        auto e = createPairHMMEngine("frhsse");
        after = _mm_getcsr();
    });
    onFreshThread([&] { other = _mm_getcsr(); });
    EXPECT_EQ(before & 0x8000u, 0u);
    EXPECT_EQ(after & 0x8000u, 0x8000u);
    EXPECT_EQ(after & ~0x8000u, before & ~0x8000u);  // no other bit changes
    EXPECT_EQ(other & 0x8000u, 0u);
    EXPECT_EQ(_mm_getcsr() & 0x8000u, 0u);
}

// Simulated processors: what is refused and what the automatic choice picks.
TEST(VectorEngineThreads, InjectedProcessorFeatures) {
    struct Setup {
        const char* what;
        CpuFeatures f;
        const char* primary;
        const char* twin;
    };
    CpuFeatures full;
    full.maxLeaf = 13;
    full.sse41 = full.osxsave = full.avxBit = full.ymmEnabled = true;
    CpuFeatures noOs = full;
    noOs.ymmEnabled = false;
    CpuFeatures noXsave = full;
    noXsave.osxsave = false;
    noXsave.ymmEnabled = false;
    CpuFeatures sseOnly;
    sseOnly.maxLeaf = 11;
    sseOnly.sse41 = true;
    CpuFeatures none;
    none.maxLeaf = 11;
    CpuFeatures noLeaves = full;
    noLeaves.maxLeaf = 0;
    const Setup setups[] = {
        {"full AVX", full, "fhravx", "dhravx"},
        {"AVX bit without the OS state", noOs, "frhsse", "drhsse"},
        {"AVX bit without OSXSAVE", noXsave, "frhsse", "drhsse"},
        {"SSE4.1 only", sseOnly, "frhsse", "drhsse"},
        {"neither", none, "frh", "drh"},
        {"no CPUID leaf 1", noLeaves, "frh", "drh"},
    };
    const CpuFeatures real = probeCpuFeatures();
    for (const Setup& s : setups) {
        setCpuFeaturesForTesting(&s.f);
        EXPECT_STREQ(defaultPairHMMEngineName(), s.primary) << s.what;
        // Building needs the real processor too, so only names this machine can run are built.
        const bool runnable = std::string(s.primary).find("avx") != std::string::npos ? real.hasAvx()
                              : std::string(s.primary).find("sse") != std::string::npos ? real.hasSse41()
                                                                                        : true;
        if (runnable) {
            std::string primary, twin, error;
            onFreshThread([&] {
                const char* old = std::getenv("phmm");
                std::string saved = old ? old : "";
                unsetenv("phmm");
                try {
                    selectPairHMMEngines();
                    primary = pairHMMThreadEngine()->name();
                    twin = pairHMMThreadDoubleEngine() ? pairHMMThreadDoubleEngine()->name() : "";
                } catch (const std::exception& e) {
                    error = e.what();
                }
                if (old) setenv("phmm", saved.c_str(), 1);
            });
            EXPECT_EQ(primary, s.primary) << s.what << " " << error;
            EXPECT_EQ(twin, s.twin) << s.what;
        }
    }
    auto refused = [](const CpuFeatures& f, const char* name) {
        setCpuFeaturesForTesting(&f);
        std::string message;
        onFreshThread([&] {
            try {
                createPairHMMEngine(name);
            } catch (const std::runtime_error& e) {
                message = e.what();
            }
        });
        return message;
    };
    EXPECT_EQ(refused(sseOnly, "fhravx"), "AVX instructions are not supported");
    EXPECT_EQ(refused(noOs, "dhravx"), "AVX instructions are not supported");
    EXPECT_EQ(refused(none, "frhsse"), "SSE4.1 instructions are not supported");
    EXPECT_EQ(refused(noLeaves, "drhsse"), "SSE4.1 instructions are not supported");
    EXPECT_EQ(refused(none, "frh"), "");
    setCpuFeaturesForTesting(nullptr);

    // This processor: the choice follows its probed features.
    const char* expected = real.hasAvx() ? "fhravx" : real.hasSse41() ? "frhsse" : "frh";
    EXPECT_STREQ(defaultPairHMMEngineName(), expected);
    std::printf("automatic pair-HMM engine on this processor: %s\n", defaultPairHMMEngineName());
}

// With `phmm` naming each vector engine, the front end gives the double scalar engine's values.
TEST(VectorEngineThreads, FrontEndWithEachVectorEngine) {
    std::mt19937 rng(77);
    std::vector<std::unique_ptr<TestRead>> reads;
    std::vector<ReadClip> clips;
    std::vector<std::string> seqs{randomBases(rng, 320)};
    for (int h = 1; h < 12; ++h) seqs.push_back(mutate(rng, seqs[0], 1 + h % 3));
    for (int r = 0; r < 10; ++r) {
        const std::string& src = seqs[r % seqs.size()];
        std::string b = mutate(rng, src.substr(20 * r, 140), r % 2);
        reads.push_back(std::make_unique<TestRead>(b, std::vector<uint8_t>(b.size(), uint8_t(20 + r)), 60));
    }
    reads.push_back(std::make_unique<TestRead>(randomBases(rng, 150), std::vector<uint8_t>(150, 40), 60));
    for (auto& r : reads) clips.push_back(wholeClip(*r));
    std::vector<Allele> haps;
    for (size_t h = 0; h < seqs.size(); ++h) haps.push_back(Allele{seqs[h].data(), int(seqs[h].size()), h == 0});
    PairHMM hmm(3);
    ASSERT_TRUE(hmm.parseParams({{"filterPoorModeledRead", 0.0}}));
    auto run = [&](const char* name, std::vector<double>& out, std::string& error) {
        out.assign(clips.size() * haps.size(), 0.0);
        onFreshThread([&] {
            const char* old = std::getenv("phmm");
            std::string saved = old ? old : "";
            setenv("phmm", name, 1);
            try {
                hmm.computeLikelihoods(clips, haps, out.data(), 0, unsigned(clips.size()), 0);
            } catch (const std::exception& e) {
                error = e.what();
            }
            if (old)
                setenv("phmm", saved.c_str(), 1);
            else
                unsetenv("phmm");
        });
    };
    std::vector<double> want, got;
    std::string error;
    run("drh", want, error);
    ASSERT_EQ(error, "");
    for (const VectorCase& vc : kVectorEngines) {
        error.clear();
        run(vc.vector, got, error);
        if (!error.empty()) {
            EXPECT_NE(error.find("instructions are not supported"), std::string::npos) << error;
            continue;
        }
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_NEAR(got[i], want[i], vc.relTol > 1e-6 ? 1e-3 : 1e-9) << vc.vector << " cell " << i;
    }
}

}  // namespace

}  // namespace korva::pairhmm
