// Tests of the processor-feature probe: it agrees with the compiler runtime's own CPUID reading.
#include <gtest/gtest.h>

#include "base/cpu.h"
#include "support/upperstate.h"

namespace korva {

namespace {

// libgcc reads CPUID and XGETBV on its own at start-up; on the machine running the test both must
// see the same processor, the operating system's YMM state included for the AVX family.
TEST(Cpu, ProbeAgreesWithCompilerRuntime) {
    __builtin_cpu_init();
    const CpuFeatures f = probeCpuFeatures();
    const struct {
        const char* name;
        bool runtime;
        bool probed;
    } cases[] = {
        {"sse4.1", bool(__builtin_cpu_supports("sse4.1")), f.hasSse41()},
        {"ssse3", bool(__builtin_cpu_supports("ssse3")), f.hasSsse3()},
        {"sse4.2", bool(__builtin_cpu_supports("sse4.2")), f.hasSse42()},
        {"aes", bool(__builtin_cpu_supports("aes")), f.hasAes()},
        {"pclmul", bool(__builtin_cpu_supports("pclmul")), f.hasPclmul()},
        {"avx", bool(__builtin_cpu_supports("avx")), f.hasAvx()},
        {"fma", bool(__builtin_cpu_supports("fma")), f.hasFma()},
        {"avx2", bool(__builtin_cpu_supports("avx2")), f.hasAvx2()},
    };
    for (const auto& c : cases) EXPECT_EQ(c.probed, c.runtime) << c.name;
    EXPECT_EQ(f.maxLeaf, cpuidMaxLeaf(0));
    EXPECT_GT(f.maxLeaf, 0u);  // every x86-64 processor has leaf 1
}

// The raw registers are those of the leaf asked for: leaf 0 returns the highest standard leaf, the
// extended range starts at 0x80000000 and on x86-64 reaches at least 0x80000001 (long mode bit 29 of EDX).
TEST(Cpu, RawLeaves) {
    unsigned r[4];
    cpuidLeaf(0, 0, r);
    EXPECT_EQ(r[0], cpuidMaxLeaf(0));
    const unsigned maxExt = cpuidMaxLeaf(0x80000000u);
    ASSERT_GE(maxExt, 0x80000001u);
    cpuidLeaf(0x80000001u, 0, r);
    EXPECT_EQ((r[3] >> 29) & 1, 1u);
}

// The calls into libraries whose assembly leaves the upper halves of the vector registers dirty rely on this
// to clean them, on the real processor whatever set a test injects.
TEST(Cpu, ClearUpperVectorStateCleansTheUpperHalves) {
    const std::string why = upperstate::unobservable();
    if (!why.empty()) GTEST_SKIP() << why;
    const CpuFeatures withoutAvx{};
    for (const CpuFeatures* injected : {static_cast<const CpuFeatures*>(nullptr), &withoutAvx}) {
        SCOPED_TRACE(injected ? "injected set without AVX" : "probed set");
        setCpuFeaturesForTesting(injected);
        upperstate::dirty();
        const bool dirtied = upperstate::inUse();
        clearUpperVectorState();
        const bool after = upperstate::inUse();
        setCpuFeaturesForTesting(nullptr);
        EXPECT_TRUE(dirtied);
        EXPECT_FALSE(after);
    }
}

}  // namespace

}  // namespace korva
