// Processor features read once through CPUID (and XGETBV), with an injectable set for tests.
#pragma once

namespace korva::inline base {

struct CpuFeatures {
    unsigned maxLeaf = 0;     // highest standard CPUID leaf
    bool pclmulBit = false;   // CPUID.1:ECX bit 1
    bool ssse3Bit = false;    // CPUID.1:ECX bit 9
    bool fmaBit = false;      // CPUID.1:ECX bit 12
    bool sse41 = false;       // CPUID.1:ECX bit 19
    bool sse42Bit = false;    // CPUID.1:ECX bit 20
    bool aesBit = false;      // CPUID.1:ECX bit 25
    bool osxsave = false;     // CPUID.1:ECX bit 27: XGETBV usable
    bool avxBit = false;      // CPUID.1:ECX bit 28
    bool ymmEnabled = false;  // XGETBV(0) has the XMM and YMM state bits (6) set
    bool avx2Bit = false;     // CPUID.7.0:EBX bit 5

    bool hasSse41() const { return maxLeaf > 0 && sse41; }
    bool hasSsse3() const { return maxLeaf > 0 && ssse3Bit; }
    bool hasSse42() const { return maxLeaf > 0 && sse42Bit; }
    bool hasAes() const { return maxLeaf > 0 && aesBit; }
    bool hasPclmul() const { return maxLeaf > 0 && pclmulBit; }
    // AVX instructions run only when the processor has them and the operating system saves the YMM
    // registers; a feature bit alone (some hypervisors, kernels without XSAVE) is not enough.
    bool hasAvx() const { return maxLeaf > 0 && avxBit && osxsave && ymmEnabled; }
    // Fused multiply-add on 256-bit registers.
    bool hasFma() const { return hasAvx() && fmaBit; }
    // 256-bit integer operations and cross-lane permutes.
    bool hasAvx2() const { return hasAvx() && avx2Bit; }
};

// Marks the upper halves of the vector registers clean again (VZEROUPPER) on a processor with AVX; nothing
// elsewhere. Library code written in assembly (ISA-L's CRC-32 and deflate kernels) may return from
// its 256- and 512-bit paths with those halves dirty, and every legacy-SSE instruction the thread runs after
// that (libm's exp among them) then waits on them; the calls into such libraries make this call right after.
// Goes by the real processor, not by a set injected for tests: the libraries choose their paths from it.
void clearUpperVectorState();

// Reads CPUID (and XGETBV when the OS allows it) on this processor.
CpuFeatures probeCpuFeatures();
// The features the vector code goes by: the injected set when one is set, else the probed one.
CpuFeatures cpuFeatures();
// Tests simulate other processors; null returns to the real one.
void setCpuFeaturesForTesting(const CpuFeatures* features);

// The raw registers EAX, EBX, ECX, EDX of CPUID leaf `leaf`, subleaf `sub`, as the processor returns them
// (no check that the leaf exists: ask cpuidMaxLeaf first).
void cpuidLeaf(unsigned leaf, unsigned sub, unsigned regs[4]);
// The highest leaf of the range starting at `base`: 0 for the standard leaves, 0x80000000 for the extended
// ones (EAX of leaf `base`).
unsigned cpuidMaxLeaf(unsigned base);

}  // namespace korva::inline base
