// Vectorised pair-HMM passes, written once over a lane traits type; included by the SSE4.1 and AVX engine files.
//
// The including file defines PHMM_TARGET (a target attribute) and the traits types S, each with
//   T, V, W (lanes), load, store, set1, add, mul, and select(mism, match, matchBytes), which widens a
//   byte mask of W lanes (0xFF where the priors of a match apply) to V and picks per lane.
// Everything here has internal linkage, so no function compiled for an instruction set can stand in
// for a baseline one at link time. Every value is formed with the scalar engines' operations in the
// scalar order, except the chains along the lanes (see scanChain), which differ by rounding only.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "algo/vcall/pairhmm_engine.h"

namespace {

inline int scalarMismatch(char r, char h) {
    const unsigned rb = static_cast<unsigned char>(r), hb = static_cast<unsigned char>(h);
    return static_cast<int>((hb ^ rb) * (rb ^ 'N') * (hb ^ 'N'));
}

// A base as the emission compares take it: its byte value, 'N' as NaN. The unordered-or-equal compare
// of two such values is true when the bases are equal or either is 'N', the scalar rule; floating-point
// compares and blends keep the mask off the shuffle unit, which the lane scans already keep busy.
template <typename T>
inline T baseValue(char b) {
    return b == 'N' ? __builtin_nan("") : static_cast<T>(static_cast<unsigned char>(b));
}

// The haplotype's bases as numbers for the read-major passes: forwards (index i is base i) over the
// forward pass's columns, reversed (index m is base H - 1 - m) over the backward pass's.
template <typename T>
inline T* rhHapBases(const RHView<T>& v) { return v.hapBases; }
template <typename T>
inline T* rhHapBasesReversed(const RHView<T>& v) { return v.hapBases + (static_cast<size_t>(v.H) + 15) / 16 * 16; }

template <typename T>
void rhSetHapBases(const RHView<T>& v) {
    T* f = rhHapBases(v);
    for (int i = v.P; i < v.G; ++i) f[i] = baseValue<T>(v.hap[i]);
    T* r = rhHapBasesReversed(v);
    for (int m = v.S; m < v.B; ++m) r[m] = baseValue<T>(v.hap[v.H - 1 - m]);
}

// W bytes from p into the low lanes of a vector, in order or reversed (lane l = p[W - 1 - l]).
template <int W>
PHMM_TARGET inline __m128i loadBytes(const char* p) {
    uint64_t v = 0;
    std::memcpy(&v, p, W);
    return _mm_cvtsi64_si128(static_cast<long long>(v));
}

template <int W>
PHMM_TARGET inline __m128i loadBytesReversed(const char* p) {
    uint64_t v = 0;
    std::memcpy(&v, p, W);
    v = __builtin_bswap64(v) >> (8 * (8 - W));
    return _mm_cvtsi64_si128(static_cast<long long>(v));
}

// 0xFF in every byte lane where the bytes are equal or either is 'N' (the zero-product test bytewise).
PHMM_TARGET inline __m128i matchBytes(__m128i a, __m128i b) {
    const __m128i n = _mm_set1_epi8('N');
    return _mm_or_si128(_mm_cmpeq_epi8(a, b), _mm_or_si128(_mm_cmpeq_epi8(a, n), _mm_cmpeq_epi8(b, n)));
}

// The chains along one direction (Y along a matrix row, X down a column) are linear recurrences
// y_l = t_l + c_l y_(l-1). Over a group of W lanes they are solved by a log-step scan of the affine
// maps (t, c): after log2(W) steps lane l holds the composition of lanes 0..l, so only the final
// t + c y_in waits for the previous group. The values are the scalar chain's up to rounding. The
// coefficient products of each step (Scan) do not depend on the haplotype and are formed once per
// row (read-major) or once per call and lane group (haplotype-major).
template <class S>
struct Scan {
    typename S::V c[3];  // coefficients of the steps by 1, 2 and 4 lanes
    typename S::V fin;   // product over the whole prefix, multiplying y_in
};

// The shift of scan step s: lanes l - s (up) or l + s (down), or whatever the traits put there to
// the same effect (see scanShift of the AVX traits).
template <class S, bool up, int s>
PHMM_TARGET inline typename S::V shiftLanes(typename S::V x, typename S::V fill) {
    return S::template scanShift<s, up>(x, fill);
}

// up: the chain runs from lane 0 upwards; otherwise from the top lane down.
template <class S, bool up>
PHMM_TARGET inline Scan<S> scanOf(typename S::V c) {
    const typename S::V one = S::set1(1);
    Scan<S> sc;
    sc.c[0] = c;
    c = S::mul(c, shiftLanes<S, up, 1>(c, one));
    if constexpr (S::W > 2) {
        sc.c[1] = c;
        c = S::mul(c, shiftLanes<S, up, 2>(c, one));
    }
    if constexpr (S::W > 4) {
        sc.c[2] = c;
        c = S::mul(c, shiftLanes<S, up, 4>(c, one));
    }
    sc.fin = c;
    return sc;
}

template <class S, bool up>
PHMM_TARGET inline typename S::V scanChain(typename S::V t, const Scan<S>& sc, typename S::V in) {
    const typename S::V zero = S::set1(0);
    t = S::add(t, S::mul(sc.c[0], shiftLanes<S, up, 1>(t, zero)));
    if constexpr (S::W > 2) t = S::add(t, S::mul(sc.c[1], shiftLanes<S, up, 2>(t, zero)));
    if constexpr (S::W > 4) t = S::add(t, S::mul(sc.c[2], shiftLanes<S, up, 4>(t, zero)));
    return S::add(t, S::mul(sc.fin, in));
}

// ---------------------------------------------------------------------------------------------
// Read-major: lanes over haplotype columns.

template <class S>
PHMM_TARGET void rhForward(const RHView<typename S::T>& v) {
    using T = typename S::T;
    using V = typename S::V;
    constexpr int W = S::W;
    const int P = v.P, G = v.G;
    if (G <= P) return;
    const T* hapBases = rhHapBases(v);
    for (int j = 0; j < v.L; ++j) {
        const T* tr = v.trans + 6 * j;
        const T mm = tr[0], gm = tr[1], mi = tr[2], ii = tr[3], md = tr[4], dd = tr[5];
        const T match = v.match[j], mism = v.mism[j];
        const char rb = v.read[j];
        const T* pm = v.m + j * v.width;
        const T* py = v.y + j * v.width;
        const T* px = j == 0 ? v.m : v.x;
        T* cm = v.m + (j + 1) * v.width;
        T* cy = v.y + (j + 1) * v.width;
        _mm_prefetch(reinterpret_cast<const char*>(cm + P), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(cy + P), _MM_HINT_T0);
        const V vmm = S::set1(mm), vgm = S::set1(gm), vmi = S::set1(mi), vii = S::set1(ii), vmd = S::set1(md);
        const V vmatch = S::set1(match), vmism = S::set1(mism);
        const Scan<S> ydd = scanOf<S, true>(S::set1(dd));
        const V vr = S::set1(baseValue<T>(rb));
        int k = P + 1;
        V carry = S::set1(cy[P]);   // Y(j+1, k-1) of the next group, kept in every lane
        V mcarry = S::set1(cm[P]);  // M(j+1, k-1) of the next group, kept in every lane
        for (; k + W - 1 <= G; k += W) {
            const V e = S::blend(vmism, vmatch, S::matchMask(S::load(hapBases + k - 1), vr));
            const V vpm = S::load(pm + k - 1), vxo = S::load(px + k - 1), vpy = S::load(py + k - 1);
            const V vm = S::mul(e, S::add(S::mul(vmm, vpm), S::mul(vgm, S::add(vxo, vpy))));
            S::store(cm + k, vm);
            S::store(v.x + k - 1, S::add(S::mul(vmi, vpm), S::mul(vii, vxo)));
            // Y runs along the row: the W products md M(j+1, k-1), then the chain over dd. M(j+1, k-1..)
            // is the new M moved up a lane, not a load of what was just stored (a load straddling two
            // stores waits for both to reach the cache).
            const V vy = scanChain<S, true>(S::mul(vmd, S::template shl<1>(vm, mcarry)), ydd, carry);
            mcarry = S::broadcastLast(vm);
            S::store(cy + k, vy);
            carry = S::broadcastLast(vy);
        }
        for (; k <= G; ++k) {
            const T e = scalarMismatch(rb, v.hap[k - 1]) ? mism : match;
            const T xo = px[k - 1];
            cm[k] = e * (mm * pm[k - 1] + gm * (xo + py[k - 1]));
            v.x[k - 1] = mi * pm[k - 1] + ii * xo;
            cy[k] = md * cm[k - 1] + dd * cy[k - 1];
        }
    }
}

template <class S>
PHMM_TARGET void rhBackward(const RHView<typename S::T>& v) {
    using T = typename S::T;
    using V = typename S::V;
    constexpr int W = S::W;
    const int L = v.L, H = v.H, S0 = v.S, B = v.B;
    const T* hapReversed = rhHapBasesReversed(v);  // lane l of column b + l is haplotype base H - b - l
    for (int r = L - 1; r >= 1; --r) {
        const int t = L - r;
        const T* tr = v.trans + 6 * r;
        const T mm = tr[0], gm = tr[1], mi = tr[2], ii = tr[3];
        const T md = tr[-6 + 4], dd = tr[-6 + 5];
        const T match = v.match[r], mism = v.mism[r];
        const char rb = v.read[r];
        const T* pm = v.mb + (t - 1) * v.width;
        const T* px = r == L - 1 ? v.mb : v.xb;
        T* cm = v.mb + t * v.width;
        T* cy = v.yb + t * v.width;
        _mm_prefetch(reinterpret_cast<const char*>(cm + S0), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(cy + S0), _MM_HINT_T0);
        if (S0 == 0) {
            const T xo = px[0];
            cm[0] = mi * xo;
            v.xb[0] = ii * xo;
        }
        const V vmm = S::set1(mm), vgm = S::set1(gm), vmi = S::set1(mi), vii = S::set1(ii), vmd = S::set1(md);
        const V vmatch = S::set1(match), vmism = S::set1(mism);
        const Scan<S> ydd = scanOf<S, true>(S::set1(dd));
        const V vr = S::set1(baseValue<T>(rb));
        int b = S0 + 1;
        V carry = S::set1(cy[S0]);  // Y~(r, b-1) of the next group, kept in every lane
        for (; b + W - 1 <= B; b += W) {
            const V e = S::blend(vmism, vmatch, S::matchMask(S::load(hapReversed + b - 1), vr));
            const V vpm = S::load(pm + b - 1), vxo = S::load(px + b);
            const V ge = S::mul(S::mul(vgm, e), vpm);
            const V me = S::mul(S::mul(vmm, e), vpm);
            S::store(v.xb + b, S::add(ge, S::mul(vii, vxo)));
            const V vy = scanChain<S, true>(ge, ydd, carry);
            S::store(cy + b, vy);
            S::store(cm + b, S::add(S::add(me, S::mul(vmi, vxo)), S::mul(vmd, S::template shl<1>(vy, carry))));
            carry = S::broadcastLast(vy);
        }
        for (; b <= B; ++b) {
            const T e = scalarMismatch(rb, v.hap[H - b]) ? mism : match;
            const T xo = px[b];
            const T pmv = pm[b - 1];
            cm[b] = mm * e * pmv + mi * xo + md * cy[b - 1];
            v.xb[b] = gm * e * pmv + ii * xo;
            cy[b] = gm * e * pmv + dd * cy[b - 1];
        }
    }
    // Start row (read position 0).
    const T gm = v.trans[1];
    const T match = v.match[0], mism = v.mism[0];
    const T* pm = v.mb + (L - 1) * v.width;
    T* cy = v.yb + L * v.width;
    const V vgm = S::set1(gm), vmatch = S::set1(match), vmism = S::set1(mism);
    const V vr = S::set1(baseValue<T>(v.read[0]));
    int b = S0 + 1;
    for (; b + W - 1 <= B; b += W) {
        const V e = S::blend(vmism, vmatch, S::matchMask(S::load(hapReversed + b - 1), vr));
        S::store(cy + b, S::mul(S::mul(vgm, e), S::load(pm + b - 1)));
    }
    for (; b <= B; ++b) {
        const T e = scalarMismatch(v.read[0], v.hap[H - b]) ? mism : match;
        cy[b] = gm * e * pm[b - 1];
    }
}

// ---------------------------------------------------------------------------------------------
// Haplotype-major: lanes over read rows.
//
// The emission test of a lane group compares the read's bases, kept as numbers in the scratch, with
// the column's haplotype base in every lane, 'N' as NaN: the unordered-or-equal compare is true when
// the bases are equal or either is 'N', the scalar rule. Floating-point compares and blends keep the
// mask off the shuffle unit, which the lane scans already keep busy.

// The read's bases as numbers, at the start of the scratch; the scan coefficients follow them.
template <typename T>
inline T* hrReadBases(const HRView<T>& v) { return v.scan; }
template <typename T>
inline T* hrScans(const HRView<T>& v) { return v.scan + (static_cast<size_t>(v.L) + 16 + 15) / 16 * 16; }

template <typename T>
void hrSetReadBases(const HRView<T>& v) {
    T* out = hrReadBases(v);
    for (int j = 0; j < v.L; ++j) out[j] = baseValue<T>(v.read[j]);
}

template <class S>
PHMM_TARGET void hrForward(const HRView<typename S::T>& v) {
    using T = typename S::T;
    using V = typename S::V;
    constexpr int W = S::W;
    const int L = v.L;
    if (v.G <= v.P) return;
    // X coefficients ii of each lane group, the same for every column.
    Scan<S>* scans = reinterpret_cast<Scan<S>*>(hrScans(v));
    const T* readBases = hrReadBases(v);
    for (int j = 0, g = 0; j + W <= L; j += W, ++g) scans[g] = scanOf<S, true>(S::load(v.ii + j));
    for (int k = v.P + 1; k <= v.G; ++k) {
        const T* pm = v.m + (k - 1) * v.width;
        const T* py = v.y + (k - 1) * v.width;
        T* cm = v.m + k * v.width;
        T* cy = v.y + k * v.width;
        const char hb = v.hap[k - 1];
        const V vh = S::set1(baseValue<T>(hb));
        V carry = S::set1(0);  // X(j, k-1) in every lane
        int j = 0;
        for (int g = 0; j + W <= L; j += W, ++g) {
            const V e = S::blend(S::load(v.mism + j), S::load(v.match + j), S::matchMask(S::load(readBases + j), vh));
            const V vpm = S::load(pm + j), vpy = S::load(py + j);
            // X runs down the column: X(j+l+1) = mi M(j+l) + ii X(j+l); M needs X(j+l), the chain moved up a lane.
            const V chain = scanChain<S, true>(S::mul(S::load(v.mi + j), vpm), scans[g], carry);
            const V vx = S::template shl<1>(chain, carry);
            carry = S::broadcastLast(chain);
            S::store(cm + j + 1, S::mul(e, S::add(S::mul(S::load(v.mm + j), vpm), S::mul(S::load(v.gm + j), S::add(vx, vpy)))));
            S::store(cy + j + 1, S::add(S::mul(S::load(v.md + j), S::load(pm + j + 1)), S::mul(S::load(v.dd + j), S::load(py + j + 1))));
        }
        T x = S::first(carry);
        for (; j < L; ++j) {
            const T e = scalarMismatch(v.read[j], hb) ? v.mism[j] : v.match[j];
            cm[j + 1] = e * (v.mm[j] * pm[j] + v.gm[j] * (x + py[j]));
            cy[j + 1] = v.md[j] * pm[j + 1] + v.dd[j] * py[j + 1];
            x = v.mi[j] * pm[j] + v.ii[j] * x;
        }
        v.xLast[k - 1] = x;
    }
}

// Backward columns S+1..B; the haplotype-end column is the caller's (computed one value at a time).
template <class S>
PHMM_TARGET void hrBackward(const HRView<typename S::T>& v) {
    using T = typename S::T;
    using V = typename S::V;
    constexpr int W = S::W;
    const int L = v.L, H = v.H;
    if (v.B <= v.S) return;
    Scan<S>* scans = reinterpret_cast<Scan<S>*>(hrScans(v));
    const T* readBases = hrReadBases(v);
    for (int r = L - 1, g = 0; r - W + 1 >= 1; r -= W, ++g) scans[g] = scanOf<S, false>(S::load(v.ii + r - W + 1));
    for (int b = v.S + 1; b <= v.B; ++b) {
        const T* pm = v.mb + (b - 1) * v.width;
        const T* py = v.yb + (b - 1) * v.width;
        T* cm = v.mb + b * v.width;
        T* cy = v.yb + b * v.width;
        const char hb = v.hap[H - b];
        const V vh = S::set1(baseValue<T>(hb));
        V carry = S::set1(v.origin);  // X~(r+1, b) in every lane
        int r = L - 1;
        for (int g = 0; r - W + 1 >= 1; r -= W, ++g) {
            const int lo = r - W + 1;  // rows lo..r, taken from the last upwards
            const V e = S::blend(S::load(v.mism + lo), S::load(v.match + lo), S::matchMask(S::load(readBases + lo), vh));
            const V vpm = S::load(pm + lo + 1);
            const V ge = S::mul(S::mul(S::load(v.gm + lo), e), vpm);
            const V me = S::mul(S::mul(S::load(v.mm + lo), e), vpm);
            const V vpy = S::load(py + lo);
            S::store(cy + lo, S::add(ge, S::mul(S::load(v.dd + lo - 1), vpy)));
            // X~ runs up the column: X~(r) = gm e M~(r+1, b-1) + ii X~(r+1); M~(r) needs X~(r+1).
            const V chain = scanChain<S, false>(ge, scans[g], carry);
            const V xs = S::template shr<1>(chain, carry);
            carry = S::broadcastFirst(chain);
            S::store(cm + lo, S::add(S::add(me, S::mul(S::load(v.mi + lo), xs)), S::mul(S::load(v.md + lo - 1), vpy)));
        }
        T xb = S::first(carry);
        for (; r >= 1; --r) {
            const T e = scalarMismatch(v.read[r], hb) ? v.mism[r] : v.match[r];
            const T pmv = pm[r + 1];
            cm[r] = v.mm[r] * e * pmv + v.mi[r] * xb + v.md[r - 1] * py[r];
            cy[r] = v.gm[r] * e * pmv + v.dd[r - 1] * py[r];
            xb = v.gm[r] * e * pmv + v.ii[r] * xb;
        }
        const T e0 = scalarMismatch(v.read[0], hb) ? v.mism[0] : v.match[0];
        cy[0] = v.gm[0] * e0 * pm[1];
    }
}

}  // namespace
