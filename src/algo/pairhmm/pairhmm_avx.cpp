// AVX pair-HMM engines: eight float or four double lanes, compiled per function for AVX and chosen at run time.
#define PHMM_TARGET __attribute__((target("avx")))

#include "algo/common/vcheck.h"
#include "algo/pairhmm/pairhmm_vector.h"
#include "base/cpu.h"
// After PHMM_TARGET: the lane traits and the passes, compiled for AVX here.
#include "algo/pairhmm/pairhmm_avx_lanes.h"
#include "algo/pairhmm/pairhmm_kernels.h"

namespace korva::pairhmm {

template <typename T>
EngineRHAVX<T>::EngineRHAVX() {
    requireAvx();
    fma_ = cpuFeatures().hasFma() && cpuFeatures().hasAvx2();
    enableFlushToZero();
}

template <typename T>
double EngineRHAVX<T>::computeLikelihood(int L, const char* read, int H, const char* hap, bool dump) {
    VCALL_CHECK(L >= 1 && L <= this->maxReadLen_ && H >= 1 && H <= this->maxHapLen_);
    const auto s = this->split(H, hap);
    const RHView<T> v = this->view(L, read, H, hap, s);
    if (fma_) {
        rhPassesAvxFma(v);
    } else {
        rhSetHapBases(v);
        rhForward<AvxLanes<T>>(v);
        rhBackward<AvxLanes<T>>(v);
    }
    return this->finish(L, H, s, dump);
}

template <typename T>
EngineHRAVX<T>::EngineHRAVX() {
    requireAvx();
    fma_ = cpuFeatures().hasFma() && cpuFeatures().hasAvx2();
    enableFlushToZero();
}

template <typename T>
double EngineHRAVX<T>::computeLikelihood(int L, const char* read, int H, const char* hap, bool dump) {
    VCALL_CHECK(L >= 1 && L <= this->maxReadLen_ && H >= 1 && H <= this->maxHapLen_);
    const bool newRead = this->prevHap_ == nullptr;
    const auto s = this->split(H, hap);
    const HRView<T> v = this->view(L, read, H, hap, s);
    // The backward pass's haplotype-end column depends on the read only (and the forward pass does
    // not read it): once per read.
    if (newRead) this->backwardEnd(L);
    if (fma_) {
        hrPassesAvxFma(v, newRead);
    } else {
        if (newRead) hrBeginRead<AvxLanes<T>>(v);
        hrForward<AvxLanes<T>>(v);
        hrBackward<AvxLanes<T>>(v);
    }
    return this->finish(L, H, s, dump);
}

template class EngineRHAVX<float>;
template class EngineRHAVX<double>;
template class EngineHRAVX<float>;
template class EngineHRAVX<double>;

}  // namespace korva::pairhmm
