// SSE4.1 pair-HMM engines: four float or two double lanes, compiled per function for SSE4.1 and chosen at run time.
#define PHMM_TARGET __attribute__((target("sse4.1")))

#include <immintrin.h>

#include <type_traits>

#include "algo/common/vcheck.h"
#include "algo/pairhmm/pairhmm_vector.h"

namespace korva::pairhmm {

namespace {

struct SseFloat {
    using T = float;
    using V = __m128;
    static constexpr int W = 4;
    PHMM_TARGET static V load(const T* p) { return _mm_loadu_ps(p); }
    PHMM_TARGET static void store(T* p, V v) { _mm_storeu_ps(p, v); }
    PHMM_TARGET static V set1(T x) { return _mm_set1_ps(x); }
    PHMM_TARGET static V add(V a, V b) { return _mm_add_ps(a, b); }
    PHMM_TARGET static V mul(V a, V b) { return _mm_mul_ps(a, b); }
    PHMM_TARGET static V madd(V a, V b, V c) { return _mm_add_ps(_mm_mul_ps(a, b), c); }  // a b + c
    // Lanes moved up (shl) or down (shr) by s, the freed lanes taken from fill.
    template <int s>
    PHMM_TARGET static V shl(V x, V fill) {
        const V moved = _mm_castsi128_ps(_mm_slli_si128(_mm_castps_si128(x), 4 * s));
        return _mm_blend_ps(moved, fill, (1 << s) - 1);
    }
    template <int s>
    PHMM_TARGET static V shr(V x, V fill) {
        const V moved = _mm_castsi128_ps(_mm_srli_si128(_mm_castps_si128(x), 4 * s));
        return _mm_blend_ps(moved, fill, 0xF & ~((1 << (4 - s)) - 1));
    }
    // Whole-vector moves for the scan steps; the freed lanes hold zero (see scanFill).
    template <int s, bool up>
    PHMM_TARGET static V scanMove(V x) {
        const __m128i i = _mm_castps_si128(x);
        return _mm_castsi128_ps(up ? _mm_slli_si128(i, 4 * s) : _mm_srli_si128(i, 4 * s));
    }
    template <int s, bool up>
    PHMM_TARGET static V scanFill(V x, V fill) {
        return _mm_blend_ps(x, fill, up ? (1 << s) - 1 : 0xF & ~((1 << (4 - s)) - 1));
    }
    PHMM_TARGET static V shl1Zero(V x) { return scanMove<1, true>(x); }
    PHMM_TARGET static V shr1Zero(V x) { return scanMove<1, false>(x); }
    PHMM_TARGET static T first(V x) { return _mm_cvtss_f32(x); }
    PHMM_TARGET static V broadcastFirst(V x) { return _mm_shuffle_ps(x, x, 0x00); }
    PHMM_TARGET static V broadcastLast(V x) { return _mm_shuffle_ps(x, x, 0xFF); }
    PHMM_TARGET static T last(V x) { return _mm_cvtss_f32(_mm_shuffle_ps(x, x, _MM_SHUFFLE(3, 3, 3, 3))); }
    // All-ones lanes where the values are equal or either is NaN.
    PHMM_TARGET static V matchMask(V a, V b) { return _mm_or_ps(_mm_cmpeq_ps(a, b), _mm_cmpunord_ps(a, b)); }
    // b where the mask is set, else a. Written as the instruction itself (its mask register is xmm0):
    // the compiler turns the intrinsic into a select on the sign of integer lanes and may split it
    // into a branch per lane.
    PHMM_TARGET static V blend(V a, V b, V mask) {
        __asm__("blendvps %2, %1, %0" : "+x"(a) : "x"(b), "Yz"(mask));
        return a;
    }
};

struct SseDouble {
    using T = double;
    using V = __m128d;
    static constexpr int W = 2;
    PHMM_TARGET static V load(const T* p) { return _mm_loadu_pd(p); }
    PHMM_TARGET static void store(T* p, V v) { _mm_storeu_pd(p, v); }
    PHMM_TARGET static V set1(T x) { return _mm_set1_pd(x); }
    PHMM_TARGET static V add(V a, V b) { return _mm_add_pd(a, b); }
    PHMM_TARGET static V mul(V a, V b) { return _mm_mul_pd(a, b); }
    PHMM_TARGET static V madd(V a, V b, V c) { return _mm_add_pd(_mm_mul_pd(a, b), c); }  // a b + c
    template <int s>
    PHMM_TARGET static V shl(V x, V fill) {
        static_assert(s == 1);
        return _mm_blend_pd(_mm_castsi128_pd(_mm_slli_si128(_mm_castpd_si128(x), 8)), fill, 1);
    }
    template <int s>
    PHMM_TARGET static V shr(V x, V fill) {
        static_assert(s == 1);
        return _mm_blend_pd(_mm_castsi128_pd(_mm_srli_si128(_mm_castpd_si128(x), 8)), fill, 2);
    }
    template <int s, bool up>
    PHMM_TARGET static V scanMove(V x) {
        static_assert(s == 1);
        const __m128i i = _mm_castpd_si128(x);
        return _mm_castsi128_pd(up ? _mm_slli_si128(i, 8) : _mm_srli_si128(i, 8));
    }
    template <int s, bool up>
    PHMM_TARGET static V scanFill(V x, V fill) {
        return _mm_blend_pd(x, fill, up ? 1 : 2);
    }
    PHMM_TARGET static V shl1Zero(V x) { return scanMove<1, true>(x); }
    PHMM_TARGET static V shr1Zero(V x) { return scanMove<1, false>(x); }
    PHMM_TARGET static T first(V x) { return _mm_cvtsd_f64(x); }
    PHMM_TARGET static V broadcastFirst(V x) { return _mm_unpacklo_pd(x, x); }
    PHMM_TARGET static V broadcastLast(V x) { return _mm_unpackhi_pd(x, x); }
    PHMM_TARGET static T last(V x) { return _mm_cvtsd_f64(_mm_unpackhi_pd(x, x)); }
    PHMM_TARGET static V matchMask(V a, V b) { return _mm_or_pd(_mm_cmpeq_pd(a, b), _mm_cmpunord_pd(a, b)); }
    PHMM_TARGET static V blend(V a, V b, V mask) {
        __asm__("blendvpd %2, %1, %0" : "+x"(a) : "x"(b), "Yz"(mask));
        return a;
    }
};

}  // namespace

}  // namespace korva::pairhmm

#include "algo/pairhmm/pairhmm_kernels.h"

namespace korva::pairhmm {

namespace {
template <typename T>
using SseLanes = std::conditional_t<std::is_same_v<T, float>, SseFloat, SseDouble>;
}  // namespace

template <typename T>
EngineRHSSE<T>::EngineRHSSE() {
    requireSse41();
    enableFlushToZero();
}

template <typename T>
double EngineRHSSE<T>::computeLikelihood(int L, const char* read, int H, const char* hap, bool dump) {
    VCALL_CHECK(L >= 1 && L <= this->maxReadLen_ && H >= 1 && H <= this->maxHapLen_);
    const auto s = this->split(H, hap);
    const RHView<T> v = this->view(L, read, H, hap, s);
    rhSetHapBases(v);
    rhForward<SseLanes<T>>(v);
    rhBackward<SseLanes<T>>(v);
    return this->finish(L, H, s, dump);
}

template <typename T>
EngineHRSSE<T>::EngineHRSSE() {
    requireSse41();
    enableFlushToZero();
}

template <typename T>
double EngineHRSSE<T>::computeLikelihood(int L, const char* read, int H, const char* hap, bool dump) {
    VCALL_CHECK(L >= 1 && L <= this->maxReadLen_ && H >= 1 && H <= this->maxHapLen_);
    const bool newRead = this->prevHap_ == nullptr;
    const auto s = this->split(H, hap);
    const HRView<T> v = this->view(L, read, H, hap, s);
    if (newRead) hrBeginRead<SseLanes<T>>(v);
    hrForward<SseLanes<T>>(v);
    if (newRead) this->backwardEnd(L);  // the haplotype-end column depends on the read only
    hrBackward<SseLanes<T>>(v);
    return this->finish(L, H, s, dump);
}

template class EngineRHSSE<float>;
template class EngineRHSSE<double>;
template class EngineHRSSE<float>;
template class EngineHRSSE<double>;

}  // namespace korva::pairhmm
