// AVX pair-HMM passes compiled with FMA and AVX2 as well: the AVX engines run these on processors that have all three (each multiply-add fused, lanes moved across the halves in one permute).
#define PHMM_TARGET __attribute__((target("avx2,fma")))
#define PHMM_FMA 1
#define PHMM_AVX2 1

#include "algo/pairhmm/pairhmm_vector.h"
// After PHMM_TARGET, PHMM_FMA and PHMM_AVX2: the lane traits and the passes, compiled for AVX2 and FMA here.
#include "algo/pairhmm/pairhmm_avx_lanes.h"
#include "algo/pairhmm/pairhmm_kernels.h"

namespace korva::pairhmm {

PHMM_TARGET void rhPassesAvxFma(const RHView<float>& v) {
    rhSetHapBases(v);
    rhForward<AvxFloat>(v);
    rhBackward<AvxFloat>(v);
}

PHMM_TARGET void rhPassesAvxFma(const RHView<double>& v) {
    rhSetHapBases(v);
    rhForward<AvxDouble>(v);
    rhBackward<AvxDouble>(v);
}

PHMM_TARGET void hrPassesAvxFma(const HRView<float>& v, bool newRead) {
    if (newRead) hrBeginRead<AvxFloat>(v);
    hrForward<AvxFloat>(v);
    hrBackward<AvxFloat>(v);
}

PHMM_TARGET void hrPassesAvxFma(const HRView<double>& v, bool newRead) {
    if (newRead) hrBeginRead<AvxDouble>(v);
    hrForward<AvxDouble>(v);
    hrBackward<AvxDouble>(v);
}

}  // namespace korva::pairhmm
