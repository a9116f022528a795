// CPUID and XGETBV probing for the pair-HMM engine choice, and the test override.
#include "algo/vcall/cpufeatures.h"

#include <cpuid.h>
#include <xmmintrin.h>

#include <atomic>
#include <stdexcept>

namespace {

// Stores only the pointer, so an injected set must stay alive until another pointer or null
// replaces it.
std::atomic<const CpuFeatures*> injected{nullptr};

unsigned long long readXcr0() {
    unsigned eax = 0, edx = 0;
    // XGETBV with ECX = 0; only executed when CPUID reports OSXSAVE.
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return (static_cast<unsigned long long>(edx) << 32) | eax;
}

}  // namespace

CpuFeatures probeCpuFeatures() {
    CpuFeatures f;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    f.maxLeaf = __get_cpuid_max(0, nullptr);
    if (f.maxLeaf == 0) return f;
    __cpuid(1, eax, ebx, ecx, edx);
    f.sse41 = (ecx >> 19) & 1;
    f.osxsave = (ecx >> 27) & 1;
    f.avxBit = (ecx >> 28) & 1;
    f.fmaBit = (ecx >> 12) & 1;
    // XGETBV raises an invalid-opcode fault while OSXSAVE is clear, hence the guard. Both state
    // bits must be set: XCR0 = 7 gives 7 & 6 = 6 and passes, while 3 gives 2 and fails.
    if (f.osxsave) f.ymmEnabled = (readXcr0() & 6) == 6;
    if (f.maxLeaf >= 7) {
        __cpuid_count(7, 0, eax, ebx, ecx, edx);
        f.avx2Bit = (ebx >> 5) & 1;
    }
    return f;
}

CpuFeatures cpuFeatures() {
    if (const CpuFeatures* f = injected.load(std::memory_order_acquire)) return *f;
    // Probed once, on the first call that finds nothing injected; the static's initialization is
    // thread-safe.
    static const CpuFeatures probed = probeCpuFeatures();
    return probed;
}

void setCpuFeaturesForTesting(const CpuFeatures* features) { injected.store(features, std::memory_order_release); }

void requireSse41() {
    if (!cpuFeatures().hasSse41()) throw std::runtime_error("SSE4.1 instructions are not supported");
}

void requireAvx() {
    if (!cpuFeatures().hasAvx()) throw std::runtime_error("AVX instructions are not supported");
}

// ORs into the current MXCSR to keep its rounding and exception bits; each thread has its own
// register, so each must call this itself.
void enableFlushToZero() { _mm_setcsr(_mm_getcsr() | 0x8000u); }
