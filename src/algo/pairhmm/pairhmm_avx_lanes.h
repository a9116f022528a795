// Lane traits of the AVX pair-HMM passes (eight floats or four doubles), included by the AVX engine files after they define PHMM_TARGET (and PHMM_FMA, PHMM_AVX2 where FMA and AVX2 are in the target).
#pragma once

#include <immintrin.h>

#include <type_traits>

namespace korva::pairhmm {

namespace {

// AVX has no 256-bit integer operations: byte masks are widened with 128-bit conversions and joined.
struct AvxFloat {
    using T = float;
    using V = __m256;
    static constexpr int W = 8;
    PHMM_TARGET static V load(const T* p) { return _mm256_loadu_ps(p); }
    PHMM_TARGET static void store(T* p, V v) { _mm256_storeu_ps(p, v); }
    PHMM_TARGET static V set1(T x) { return _mm256_set1_ps(x); }
    PHMM_TARGET static V add(V a, V b) { return _mm256_add_ps(a, b); }
    PHMM_TARGET static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
    // a b + c
    PHMM_TARGET static V madd(V a, V b, V c) {
#ifdef PHMM_FMA
        return _mm256_fmadd_ps(a, b, c);
#else
        return _mm256_add_ps(_mm256_mul_ps(a, b), c);
#endif
    }
    // Lanes moved up (shl) or down (shr) by s across the two halves, the freed lanes taken from fill.
    template <int s>
    PHMM_TARGET static V shl(V x, V fill) {
        V moved;
        if constexpr (s == 4) {
            moved = _mm256_permute2f128_ps(x, x, 0x08);
        } else {
            const V rot = s == 1 ? _mm256_permute_ps(x, _MM_SHUFFLE(2, 1, 0, 3)) : _mm256_permute_ps(x, _MM_SHUFFLE(1, 0, 3, 2));
            moved = _mm256_blend_ps(rot, _mm256_permute2f128_ps(rot, rot, 0x08), s == 1 ? 0x11 : 0x33);
        }
        return _mm256_blend_ps(moved, fill, (1 << s) - 1);
    }
    template <int s>
    PHMM_TARGET static V shr(V x, V fill) {
        V moved;
        if constexpr (s == 4) {
            moved = _mm256_permute2f128_ps(x, x, 0x81);
        } else {
            const V rot = s == 1 ? _mm256_permute_ps(x, _MM_SHUFFLE(0, 3, 2, 1)) : _mm256_permute_ps(x, _MM_SHUFFLE(1, 0, 3, 2));
            moved = _mm256_blend_ps(rot, _mm256_permute2f128_ps(rot, rot, 0x81), s == 1 ? 0x88 : 0xCC);
        }
        return _mm256_blend_ps(moved, fill, 0xFF & ~((1 << (8 - s)) - 1));
    }
    // Scan steps 1 and 2 stay inside each 128-bit half (in-lane permutes only); step 4 joins the
    // halves: every upper lane meets lane 3, which then holds the whole lower half (down: every
    // lower lane meets lane 4). The composition is the same as with whole-vector shifts.
    // scanMove leaves other lanes' values in the lanes the step fills (see scanFill).
    template <int s, bool up>
    PHMM_TARGET static V scanMove(V x) {
        if constexpr (s == 4) {
#ifdef PHMM_AVX2
            return _mm256_permutevar8x32_ps(x, _mm256_set1_epi32(up ? 3 : 4));
#else
            const V t = _mm256_permute_ps(x, up ? 0xFF : 0x00);
            return _mm256_permute2f128_ps(t, t, up ? 0x00 : 0x11);
#endif
        } else if constexpr (up) {
            return s == 1 ? _mm256_permute_ps(x, _MM_SHUFFLE(2, 1, 0, 3)) : _mm256_permute_ps(x, _MM_SHUFFLE(1, 0, 3, 2));
        } else {
            return s == 1 ? _mm256_permute_ps(x, _MM_SHUFFLE(0, 3, 2, 1)) : _mm256_permute_ps(x, _MM_SHUFFLE(1, 0, 3, 2));
        }
    }
    // fill in the lanes scan step s fills, x elsewhere.
    template <int s, bool up>
    PHMM_TARGET static V scanFill(V x, V fill) {
        constexpr int mask = s == 4 ? (up ? 0x0F : 0xF0) : up ? (s == 1 ? 0x11 : 0x33) : (s == 1 ? 0x88 : 0xCC);
        return _mm256_blend_ps(x, fill, mask);
    }
    // Lanes moved up (down) by one, zero in the freed lane.
#ifdef PHMM_AVX2
    // One cross-lane permute each (AVX2).
    PHMM_TARGET static V shl1Zero(V x) {
        return _mm256_blend_ps(_mm256_permutevar8x32_ps(x, _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6)), _mm256_setzero_ps(), 0x01);
    }
    PHMM_TARGET static V shr1Zero(V x) {
        return _mm256_blend_ps(_mm256_permutevar8x32_ps(x, _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 7)), _mm256_setzero_ps(), 0x80);
    }
    PHMM_TARGET static V broadcastFirst(V x) { return _mm256_broadcastss_ps(_mm256_castps256_ps128(x)); }
    PHMM_TARGET static V broadcastLast(V x) { return _mm256_permutevar8x32_ps(x, _mm256_set1_epi32(7)); }
#else
    PHMM_TARGET static V shl1Zero(V x) {
        const V rot = _mm256_permute_ps(x, _MM_SHUFFLE(2, 1, 0, 3));
        return _mm256_blend_ps(rot, _mm256_permute2f128_ps(rot, rot, 0x08), 0x11);
    }
    PHMM_TARGET static V shr1Zero(V x) {
        const V rot = _mm256_permute_ps(x, _MM_SHUFFLE(0, 3, 2, 1));
        return _mm256_blend_ps(rot, _mm256_permute2f128_ps(rot, rot, 0x81), 0x88);
    }
    PHMM_TARGET static V broadcastFirst(V x) {
        const V t = _mm256_permute_ps(x, 0x00);
        return _mm256_permute2f128_ps(t, t, 0x00);
    }
    PHMM_TARGET static V broadcastLast(V x) {
        const V t = _mm256_permute_ps(x, 0xFF);
        return _mm256_permute2f128_ps(t, t, 0x11);
    }
#endif
    PHMM_TARGET static T first(V x) { return _mm256_cvtss_f32(x); }
    PHMM_TARGET static T last(V x) {
        const __m128 hi = _mm256_extractf128_ps(x, 1);
        return _mm_cvtss_f32(_mm_shuffle_ps(hi, hi, _MM_SHUFFLE(3, 3, 3, 3)));
    }
    // All-ones lanes where the values are equal or either is NaN.
    PHMM_TARGET static V matchMask(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_EQ_UQ); }
    // b where the mask is set, else a. Written as the instruction itself: the compiler turns the
    // intrinsic into a select on the sign of integer lanes, which AVX1 cannot compare in 256 bits,
    // and then splits it into a branch per lane.
    PHMM_TARGET static V blend(V a, V b, V mask) {
        V r;
        __asm__("vblendvps %3, %2, %1, %0" : "=x"(r) : "x"(a), "x"(b), "x"(mask));
        return r;
    }
};

struct AvxDouble {
    using T = double;
    using V = __m256d;
    static constexpr int W = 4;
    PHMM_TARGET static V load(const T* p) { return _mm256_loadu_pd(p); }
    PHMM_TARGET static void store(T* p, V v) { _mm256_storeu_pd(p, v); }
    PHMM_TARGET static V set1(T x) { return _mm256_set1_pd(x); }
    PHMM_TARGET static V add(V a, V b) { return _mm256_add_pd(a, b); }
    PHMM_TARGET static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
    PHMM_TARGET static V madd(V a, V b, V c) {
#ifdef PHMM_FMA
        return _mm256_fmadd_pd(a, b, c);
#else
        return _mm256_add_pd(_mm256_mul_pd(a, b), c);
#endif
    }
    template <int s>
    PHMM_TARGET static V shl(V x, V fill) {
        V moved;
        if constexpr (s == 2) {
            moved = _mm256_permute2f128_pd(x, x, 0x08);
        } else {
            const V rot = _mm256_permute_pd(x, 0x5);
            moved = _mm256_blend_pd(rot, _mm256_permute2f128_pd(rot, rot, 0x08), 0x5);
        }
        return _mm256_blend_pd(moved, fill, (1 << s) - 1);
    }
    template <int s>
    PHMM_TARGET static V shr(V x, V fill) {
        V moved;
        if constexpr (s == 2) {
            moved = _mm256_permute2f128_pd(x, x, 0x81);
        } else {
            const V rot = _mm256_permute_pd(x, 0x5);
            moved = _mm256_blend_pd(rot, _mm256_permute2f128_pd(rot, rot, 0x81), 0xA);
        }
        return _mm256_blend_pd(moved, fill, 0xF & ~((1 << (4 - s)) - 1));
    }
    // Step 1 inside each half, step 2 joins the halves through lane 1 (down: lane 2).
    template <int s, bool up>
    PHMM_TARGET static V scanMove(V x) {
        if constexpr (s == 2) {
#ifdef PHMM_AVX2
            return _mm256_permute4x64_pd(x, up ? 0x55 : 0xAA);
#else
            const V t = _mm256_permute_pd(x, up ? 0xF : 0x0);
            return _mm256_permute2f128_pd(t, t, up ? 0x00 : 0x11);
#endif
        } else {
            return _mm256_permute_pd(x, 0x5);
        }
    }
    template <int s, bool up>
    PHMM_TARGET static V scanFill(V x, V fill) {
        constexpr int mask = s == 2 ? (up ? 0x3 : 0xC) : (up ? 0x5 : 0xA);
        return _mm256_blend_pd(x, fill, mask);
    }
#ifdef PHMM_AVX2
    PHMM_TARGET static V shl1Zero(V x) {
        return _mm256_blend_pd(_mm256_permute4x64_pd(x, _MM_SHUFFLE(2, 1, 0, 0)), _mm256_setzero_pd(), 0x1);
    }
    PHMM_TARGET static V shr1Zero(V x) {
        return _mm256_blend_pd(_mm256_permute4x64_pd(x, _MM_SHUFFLE(3, 3, 2, 1)), _mm256_setzero_pd(), 0x8);
    }
    PHMM_TARGET static V broadcastFirst(V x) { return _mm256_permute4x64_pd(x, 0x00); }
    PHMM_TARGET static V broadcastLast(V x) { return _mm256_permute4x64_pd(x, 0xFF); }
#else
    PHMM_TARGET static V shl1Zero(V x) {
        const V rot = _mm256_permute_pd(x, 0x5);
        return _mm256_blend_pd(rot, _mm256_permute2f128_pd(rot, rot, 0x08), 0x5);
    }
    PHMM_TARGET static V shr1Zero(V x) {
        const V rot = _mm256_permute_pd(x, 0x5);
        return _mm256_blend_pd(rot, _mm256_permute2f128_pd(rot, rot, 0x81), 0xA);
    }
    PHMM_TARGET static V broadcastFirst(V x) {
        const V t = _mm256_permute_pd(x, 0x0);
        return _mm256_permute2f128_pd(t, t, 0x00);
    }
    PHMM_TARGET static V broadcastLast(V x) {
        const V t = _mm256_permute_pd(x, 0xF);
        return _mm256_permute2f128_pd(t, t, 0x11);
    }
#endif
    PHMM_TARGET static T first(V x) { return _mm256_cvtsd_f64(x); }
    PHMM_TARGET static T last(V x) {
        const __m128d hi = _mm256_extractf128_pd(x, 1);
        return _mm_cvtsd_f64(_mm_unpackhi_pd(hi, hi));
    }
    PHMM_TARGET static V matchMask(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_EQ_UQ); }
    PHMM_TARGET static V blend(V a, V b, V mask) {
        V r;
        __asm__("vblendvpd %3, %2, %1, %0" : "=x"(r) : "x"(a), "x"(b), "x"(mask));
        return r;
    }
};

template <typename T>
using AvxLanes = std::conditional_t<std::is_same_v<T, float>, AvxFloat, AvxDouble>;

}  // namespace

}  // namespace korva::pairhmm
