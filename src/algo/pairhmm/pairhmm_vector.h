// SSE4.1 and AVX pair-HMM engines: the scalar engines' storage and reuse with vectorised passes.
#pragma once

#include <cstddef>

#include "algo/pairhmm/pairhmm_engine.h"

namespace korva::pairhmm {

// Throw std::runtime_error "SSE4.1 instructions are not supported" / "AVX instructions are not supported"
// when cpuFeatures() lacks them.
void requireSse41();
void requireAvx();
// Sets the flush-to-zero bit (15) of the calling thread's MXCSR for the rest of the thread's life.
void enableFlushToZero();

// Lanes over haplotype columns. The constructors throw std::runtime_error when the processor (or
// the operating system, for AVX) lacks the instruction set, and set flush-to-zero on the thread.
template <typename T>
class EngineRHSSE : public EngineRH<T> {
public:
    EngineRHSSE();
    double computeLikelihood(int L, const char* read, int H, const char* hap, bool dump) override;
};

template <typename T>
class EngineRHAVX : public EngineRH<T> {
public:
    EngineRHAVX();
    double computeLikelihood(int L, const char* read, int H, const char* hap, bool dump) override;

private:
    bool fma_ = false;  // the processor has FMA and AVX2 as well: the fused passes
};

// Lanes over read rows.
template <typename T>
class EngineHRSSE : public EngineHR<T> {
public:
    EngineHRSSE();
    double computeLikelihood(int L, const char* read, int H, const char* hap, bool dump) override;
};

template <typename T>
class EngineHRAVX : public EngineHR<T> {
public:
    EngineHRAVX();
    double computeLikelihood(int L, const char* read, int H, const char* hap, bool dump) override;

private:
    bool fma_ = false;
};

// The AVX passes compiled with FMA and AVX2 as well (pairhmm_avxfma.cpp); only on processors that
// have both (CpuFeatures::hasFma, hasAvx2). Results differ from the plain AVX passes by rounding only.
void rhPassesAvxFma(const RHView<float>& v);
void rhPassesAvxFma(const RHView<double>& v);
void hrPassesAvxFma(const HRView<float>& v, bool newRead);
void hrPassesAvxFma(const HRView<double>& v, bool newRead);

extern template class EngineRHSSE<float>;
extern template class EngineRHSSE<double>;
extern template class EngineHRSSE<float>;
extern template class EngineHRSSE<double>;
extern template class EngineRHAVX<float>;
extern template class EngineRHAVX<double>;
extern template class EngineHRAVX<float>;
extern template class EngineHRAVX<double>;

}  // namespace korva::pairhmm
