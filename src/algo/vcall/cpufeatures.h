// Processor features of the pair-HMM engine choice (SSE4.1, AVX with the operating system's YMM state, FMA, AVX2), with an injectable set for tests.
#pragma once

struct CpuFeatures {
    unsigned maxLeaf = 0;     // highest standard CPUID leaf
    bool sse41 = false;       // CPUID.1:ECX bit 19
    bool osxsave = false;     // CPUID.1:ECX bit 27: XGETBV usable
    bool avxBit = false;      // CPUID.1:ECX bit 28
    bool ymmEnabled = false;  // XGETBV(0) has the XMM and YMM state bits (6) set
    bool fmaBit = false;      // CPUID.1:ECX bit 12
    bool avx2Bit = false;     // CPUID.7.0:EBX bit 5

    bool hasSse41() const { return maxLeaf > 0 && sse41; }
    // AVX instructions run only when the processor has them and the operating system saves the YMM
    // registers; a feature bit alone (some hypervisors, kernels without XSAVE) is not enough.
    bool hasAvx() const { return maxLeaf > 0 && avxBit && osxsave && ymmEnabled; }
    // Fused multiply-add on 256-bit registers: the AVX engines' faster passes.
    bool hasFma() const { return hasAvx() && fmaBit; }
    // 256-bit integer operations and cross-lane permutes.
    bool hasAvx2() const { return hasAvx() && avx2Bit; }
};

// Reads CPUID (and XGETBV when the OS allows it) on this processor.
CpuFeatures probeCpuFeatures();
// The features the engines go by: the injected set when one is set, else the probed one.
CpuFeatures cpuFeatures();
// Tests simulate other processors; null returns to the real one.
void setCpuFeaturesForTesting(const CpuFeatures* features);

// Throw std::runtime_error "SSE4.1 instructions are not supported" / "AVX instructions are not supported".
void requireSse41();
void requireAvx();
// Sets the flush-to-zero bit (15) of the calling thread's MXCSR for the rest of the thread's life.
void enableFlushToZero();
