// CPUID and XGETBV probing (the features every vector path chooses by, the test override); VZEROUPPER after libraries.
#include "base/cpu.h"

#include <cpuid.h>
#include <immintrin.h>

#include <atomic>

namespace korva::inline base {

namespace {

std::atomic<const CpuFeatures*> injected{nullptr};

unsigned long long readXcr0() {
    unsigned eax = 0, edx = 0;
    // XGETBV with ECX = 0; only executed when CPUID reports OSXSAVE.
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return (static_cast<unsigned long long>(edx) << 32) | eax;
}

// Without AVX no instruction can have touched the upper halves.
void noUpperState() {}

__attribute__((target("avx"))) void zeroUpperAvx() { _mm256_zeroupper(); }

}  // namespace

void clearUpperVectorState() {
    static void (*const clear)() = probeCpuFeatures().hasAvx() ? zeroUpperAvx : noUpperState;
    clear();
}

void cpuidLeaf(unsigned leaf, unsigned sub, unsigned regs[4]) { __cpuid_count(leaf, sub, regs[0], regs[1], regs[2], regs[3]); }

unsigned cpuidMaxLeaf(unsigned base) { return __get_cpuid_max(base, nullptr); }

CpuFeatures probeCpuFeatures() {
    CpuFeatures f;
    unsigned r[4];
    f.maxLeaf = cpuidMaxLeaf(0);
    if (f.maxLeaf == 0) return f;
    cpuidLeaf(1, 0, r);
    const unsigned ecx = r[2];
    f.pclmulBit = (ecx >> 1) & 1;
    f.ssse3Bit = (ecx >> 9) & 1;
    f.fmaBit = (ecx >> 12) & 1;
    f.sse41 = (ecx >> 19) & 1;
    f.sse42Bit = (ecx >> 20) & 1;
    f.aesBit = (ecx >> 25) & 1;
    f.osxsave = (ecx >> 27) & 1;
    f.avxBit = (ecx >> 28) & 1;
    if (f.osxsave) f.ymmEnabled = (readXcr0() & 6) == 6;
    if (f.maxLeaf >= 7) {
        cpuidLeaf(7, 0, r);
        f.avx2Bit = (r[1] >> 5) & 1;
    }
    return f;
}

CpuFeatures cpuFeatures() {
    if (const CpuFeatures* f = injected.load(std::memory_order_acquire)) return *f;
    static const CpuFeatures probed = probeCpuFeatures();
    return probed;
}

void setCpuFeaturesForTesting(const CpuFeatures* features) { injected.store(features, std::memory_order_release); }

}  // namespace korva::inline base
