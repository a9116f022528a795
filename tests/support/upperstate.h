// Test helper: reads whether the upper halves of the vector registers are in use (XGETBV with ECX = 1).
#pragma once

#include <string>

#include "base/cpu.h"

namespace korva {

namespace upperstate {

// XINUSE bit 2: the upper 128 bits of some YMM register may be non-zero.
inline bool inUse() {
    unsigned eax = 0, edx = 0;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(1));
    return (eax >> 2) & 1;
}

// Writes ones into all 256 bits of YMM15, as code that ends its AVX path without VZEROUPPER leaves them.
// Not compiled for AVX: the compiler adds no VZEROUPPER of its own around this or the callers' code.
inline void dirty() { __asm__ volatile("vpcmpeqd %%ymm15, %%ymm15, %%ymm15" ::: "xmm15"); }

inline void clean() { __asm__ volatile("vzeroupper" ::: "memory"); }

// Why the state cannot be watched on this processor, or "" when it can: AVX, XGETBV with ECX = 1
// (CPUID leaf 0xD, subleaf 1, EAX bit 2), and a bit that follows VZEROUPPER and a 256-bit write.
inline std::string unobservable() {
    if (!probeCpuFeatures().hasAvx()) return "processor without AVX";
    if (cpuidMaxLeaf(0) < 0xD) return "processor without CPUID leaf 0xD";
    unsigned r[4];
    cpuidLeaf(0xD, 1, r);
    if (!((r[0] >> 2) & 1)) return "processor without XGETBV for the state in use";
    clean();
    if (inUse()) return "processor reports the AVX state in use after VZEROUPPER";
    dirty();
    const bool seen = inUse();
    clean();
    if (!seen) return "processor does not report a 256-bit write in the AVX state in use";
    return "";
}

}  // namespace upperstate

}  // namespace korva
