// Vectorised pair-HMM passes, written once over a lane traits type; included by the SSE4.1 and AVX engine files.
//
// The including file defines PHMM_TARGET (a target attribute) and the traits types S, each with
//   T, V, W (lanes), load, store, set1, add, mul, madd, matchMask (the lanes where the priors of a match
//   apply, from two vectors of baseValue), blend (picks per lane by a mask), and the lane moves of the scans.
// Everything here has internal linkage, so no function compiled for an instruction set can stand in
// for a baseline one at link time. Every value is formed with the scalar engines' operations in the
// scalar order, except the chains along the lanes (see Scan), which differ by rounding only. S::madd(a,
// b, c) is a b + c: the multiply and the add of the scalar expression (addition commutes exactly), or
// with FMA one fused operation, which differs by rounding only.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "algo/pairhmm/pairhmm_engine.h"

namespace korva::pairhmm {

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

// The chains along one direction (Y along a matrix row, X down a column) are linear recurrences
// y_l = t_l + c_l y_(l-1). Over a group of W lanes they are solved by a log-step scan of the affine
// maps (t, c): after log2(W) steps lane l holds the composition of lanes 0..l, so only the final
// t + c y_in waits for the previous group. The values are the scalar chain's up to rounding. The
// coefficient products of each step (Scan) do not depend on the haplotype and are formed once per
// row (read-major) or once per read and lane group (haplotype-major).
//
// Worked example, W = 4, up: t = (t0, t1, t2, t3), c = (c0, c1, c2, c3). Step 1 adds c_l t_(l-1):
// (t0, t1 + c1 t0, t2 + c2 t1, t3 + c3 t2); step 2 adds c_l c_(l-1) times lane l - 2, leaving lane
// l = sum over i <= l of t_i c_(i+1)..c_l. With fin_l = c0..c_l the chain is y_l = lane l + fin_l y_in.
template <class S>
struct Scan {
    typename S::V c[3];  // coefficients of the steps by 1, 2 and 4 lanes, zero in the lanes a step fills
    typename S::V fin;     // fin_l: product over the lanes up to l, multiplying y_in
    typename S::V finEx;   // fin of the lane before (1 in the first lane): for the chain one lane on
    typename S::V finEnd;  // fin of the group's last lane in every lane: for the carry to the next group
};

// The move of scan step s, lanes l - s (up) or l + s (down), filled with `fill` in the lanes that have
// no such neighbour (the traits may spread the step over the two 128-bit halves, see their scanMove).
template <class S, bool up, int s>
PHMM_TARGET inline typename S::V scanShift(typename S::V x, typename S::V fill) {
    return S::template scanFill<s, up>(S::template scanMove<s, up>(x), fill);
}

// up: the chain runs from lane 0 upwards; otherwise from the top lane down.
template <class S, bool up>
PHMM_TARGET inline Scan<S> scanOf(typename S::V c) {
    const typename S::V one = S::set1(1), zero = S::set1(0);
    Scan<S> sc;
    sc.c[0] = S::template scanFill<1, up>(c, zero);
    c = S::mul(c, scanShift<S, up, 1>(c, one));
    if constexpr (S::W > 2) {
        sc.c[1] = S::template scanFill<2, up>(c, zero);
        c = S::mul(c, scanShift<S, up, 2>(c, one));
    }
    if constexpr (S::W > 4) {
        sc.c[2] = S::template scanFill<4, up>(c, zero);
        c = S::mul(c, scanShift<S, up, 4>(c, one));
    }
    sc.fin = c;
    if constexpr (up) {
        sc.finEx = S::template shl<1>(c, one);
        sc.finEnd = S::broadcastLast(c);
    } else {
        sc.finEx = S::template shr<1>(c, one);
        sc.finEnd = S::broadcastFirst(c);
    }
    return sc;
}

// The steps of the scan without the input from the previous group. A step adds c times the moved
// lanes; where it fills, c is zero and the moved value is another lane's (finite), so those lanes
// stay exactly as they were, as with a zero fill.
template <class S, bool up>
PHMM_TARGET inline typename S::V scanPrefix(typename S::V t, const Scan<S>& sc) {
    t = S::madd(sc.c[0], S::template scanMove<1, up>(t), t);
    if constexpr (S::W > 2) t = S::madd(sc.c[1], S::template scanMove<2, up>(t), t);
    if constexpr (S::W > 4) t = S::madd(sc.c[2], S::template scanMove<4, up>(t), t);
    return t;
}

// The carry into the next group: the chain's value in the group's last lane (first lane, down), in
// every lane. It depends on the previous carry through one multiply and one add only.
template <class S, bool up>
PHMM_TARGET inline typename S::V scanCarry(typename S::V prefix, const Scan<S>& sc, typename S::V in) {
    return S::madd(sc.finEnd, in, up ? S::broadcastLast(prefix) : S::broadcastFirst(prefix));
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
    // The view's pointers in locals: the vector stores may alias anything, which would reload them.
    const size_t width = v.width;
    T* const mBase = v.m;
    T* const yBase = v.y;
    T* const xRow = v.x;
    const char* const read = v.read;
    const char* const hap = v.hap;
    for (int j = 0; j < v.L; ++j) {
        const T* tr = v.trans + 6 * j;
        const T mm = tr[0], gm = tr[1], mi = tr[2], ii = tr[3], md = tr[4], dd = tr[5];
        const T match = v.match[j], mism = v.mism[j];
        const char rb = read[j];
        const T* pm = mBase + j * width;
        const T* py = yBase + j * width;
        const T* px = j == 0 ? mBase : xRow;
        T* cm = mBase + (j + 1) * width;
        T* cy = yBase + (j + 1) * width;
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
            const V vm = S::mul(e, S::madd(vmm, vpm, S::mul(vgm, S::add(vxo, vpy))));
            S::store(cm + k, vm);
            S::store(xRow + k - 1, S::madd(vmi, vpm, S::mul(vii, vxo)));
            // Y runs along the row: the W products md M(j+1, k-1), then the chain over dd. M(j+1, k-1..)
            // is the new M moved up a lane, not a load of what was just stored (a load straddling two
            // stores waits for both to reach the cache).
            const V prefix = scanPrefix<S, true>(S::mul(vmd, S::template shl<1>(vm, mcarry)), ydd);
            mcarry = S::broadcastLast(vm);
            S::store(cy + k, S::madd(ydd.fin, carry, prefix));
            carry = scanCarry<S, true>(prefix, ydd, carry);
        }
        for (; k <= G; ++k) {
            const T e = scalarMismatch(rb, hap[k - 1]) ? mism : match;
            const T xo = px[k - 1];
            cm[k] = e * (mm * pm[k - 1] + gm * (xo + py[k - 1]));
            xRow[k - 1] = mi * pm[k - 1] + ii * xo;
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
    const size_t width = v.width;
    T* const mBase = v.mb;
    T* const yBase = v.yb;
    T* const xRow = v.xb;
    const char* const read = v.read;
    const char* const hap = v.hap;
    for (int r = L - 1; r >= 1; --r) {
        const int t = L - r;
        const T* tr = v.trans + 6 * r;
        const T mm = tr[0], gm = tr[1], mi = tr[2], ii = tr[3];
        const T md = tr[-6 + 4], dd = tr[-6 + 5];
        const T match = v.match[r], mism = v.mism[r];
        const char rb = read[r];
        const T* pm = mBase + (t - 1) * width;
        const T* px = r == L - 1 ? mBase : xRow;
        T* cm = mBase + t * width;
        T* cy = yBase + t * width;
        _mm_prefetch(reinterpret_cast<const char*>(cm + S0), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(cy + S0), _MM_HINT_T0);
        if (S0 == 0) {
            const T xo = px[0];
            cm[0] = mi * xo;
            xRow[0] = ii * xo;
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
            S::store(xRow + b, S::madd(vii, vxo, ge));
            // Y~ along the row, and M~ needs Y~(r, b-1): the chain one lane on.
            const V prefix = scanPrefix<S, true>(ge, ydd);
            S::store(cy + b, S::madd(ydd.fin, carry, prefix));
            const V yBefore = S::madd(ydd.finEx, carry, S::shl1Zero(prefix));
            S::store(cm + b, S::madd(vmd, yBefore, S::madd(vmi, vxo, me)));
            carry = scanCarry<S, true>(prefix, ydd, carry);
        }
        for (; b <= B; ++b) {
            const T e = scalarMismatch(rb, hap[H - b]) ? mism : match;
            const T xo = px[b];
            const T pmv = pm[b - 1];
            cm[b] = mm * e * pmv + mi * xo + md * cy[b - 1];
            xRow[b] = gm * e * pmv + ii * xo;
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

// Per read, the scratch holds the emission rows of each haplotype base met so far and the scan
// coefficients of both passes (see hrVectorScratch):
//   slot map: 256 bytes (slot of each byte value, 0xFF none), the byte of each slot, slots in use,
//   whether ii and dd are uniform (see hrBeginRead);
//   per slot five rows over the read: e (match or mismatch prior for that haplotype base), gm e and
//   mm e for the backward pass (the products it takes, formed in the scalar engines' order), and
//   gm e and mm e again for the forward pass, which multiplies by them instead of by e afterwards
//   (a difference of rounding only);
//   copies of md, mi and dd for the backward pass;
//   forward and backward Scan<S> of every lane group.
// The backward pass's lane groups start at row L - W and go down by W rows, as do its columns (see
// EngineHR::beginRead); its rows here (gm e, mm e and the copies) are shifted alike, so that its
// loads and stores stay within 32-byte vectors.
// A column then loads its emissions instead of comparing bases. Haplotypes rarely hold more than the
// five bases A, C, G, T and N; past hrSlots distinct bytes the last slot is recomputed as needed.
template <typename T>
inline uint8_t* hrSlotMap(const HRView<T>& v) { return reinterpret_cast<uint8_t*>(v.scan); }
template <typename T>
inline T* hrReadBases(const HRView<T>& v) { return v.scan + hrScratchMapValues; }
template <typename T>
inline T* hrSlotRows(const HRView<T>& v, int slot) {
    return v.scan + hrScratchMapValues + (1 + static_cast<size_t>(slot) * hrRowsPerSlot) * hrScratchStride(v.maxReadLen);
}
// Values by which the backward pass's rows are shifted: row L - W (any row L - nW) on a 32-byte boundary.
template <typename T>
inline size_t hrBackShift(const HRView<T>& v) {
    constexpr size_t lanes = 32 / sizeof(T);
    return (lanes - static_cast<size_t>(v.L) % lanes) % lanes;
}
// Row i of the backward copies: md, mi and dd such that md[lo - 1], mi[lo] and dd[lo - 1] are aligned.
template <typename T>
inline T* hrBackRow(const HRView<T>& v, int i) {
    const size_t stride = hrScratchStride(v.maxReadLen);
    return v.scan + hrScratchMapValues + (1 + hrRowsPerSlot * hrSlots + static_cast<size_t>(i)) * stride + hrBackShift(v) + (i == 1 ? 0 : 1);
}
template <class S>
inline Scan<S>* hrScans(const HRView<typename S::T>& v, bool forward) {
    const size_t stride = hrScratchStride(v.maxReadLen);
    static_assert(sizeof(Scan<S>) == hrScanVectors * sizeof(typename S::V));
    return reinterpret_cast<Scan<S>*>(v.scan + hrScratchMapValues +
                                      (1 + hrRowsPerSlot * hrSlots + hrBackRows + (forward ? 0 : hrScanVectors)) * stride);
}

// The emission rows of haplotype base hb (e, then gm e and mm e one stride on each, shifted by
// hrBackShift, then gm e and mm e unshifted). The priors are
// picked by the unordered-or-equal compare of the bases as numbers ('N' as NaN: equal bases or either
// 'N' match, the scalar rule).
template <class S>
PHMM_TARGET __attribute__((noinline)) const typename S::T* hrNewEmission(const HRView<typename S::T>& v, char hb) {
    using T = typename S::T;
    using V = typename S::V;
    constexpr int W = S::W;
    uint8_t* map = hrSlotMap(v);
    uint8_t* owner = map + 256;
    uint8_t& used = map[256 + hrSlots];
    const unsigned b = static_cast<unsigned char>(hb);
    int slot;
    if (used < hrSlots) {
        slot = used++;
    } else {
        slot = hrSlots - 1;
        map[owner[slot]] = 0xFF;
    }
    owner[slot] = static_cast<uint8_t>(b);
    map[b] = static_cast<uint8_t>(slot);
    T* e = hrSlotRows(v, slot);
    T* ge = e + hrScratchStride(v.maxReadLen) + hrBackShift(v);
    T* me = ge + hrScratchStride(v.maxReadLen);
    T* fge = e + 3 * hrScratchStride(v.maxReadLen);
    T* fme = fge + hrScratchStride(v.maxReadLen);
    const T* readBases = hrReadBases(v);
    const V vh = S::set1(baseValue<T>(hb));
    int j = 0;
    for (; j + W <= v.L; j += W) {
        const V ve = S::blend(S::load(v.mism + j), S::load(v.match + j), S::matchMask(S::load(readBases + j), vh));
        S::store(e + j, ve);
        const V vge = S::mul(S::load(v.gm + j), ve), vme = S::mul(S::load(v.mm + j), ve);
        S::store(ge + j, vge);
        S::store(me + j, vme);
        S::store(fge + j, vge);
        S::store(fme + j, vme);
    }
    for (; j < v.L; ++j) {
        e[j] = scalarMismatch(v.read[j], hb) ? v.mism[j] : v.match[j];
        ge[j] = fge[j] = v.gm[j] * e[j];
        me[j] = fme[j] = v.mm[j] * e[j];
    }
    return e;
}

// The rows of a base met before are a lookup, inline in the column loops; a new base forms them.
template <class S>
PHMM_TARGET inline const typename S::T* hrEmission(const HRView<typename S::T>& v, char hb) {
    const uint8_t slot = hrSlotMap(v)[static_cast<unsigned char>(hb)];
    return slot != 0xFF ? hrSlotRows(v, slot) : hrNewEmission<S>(v, hb);
}

// A new read: no emission rows yet, and the X coefficients ii of each lane group, the same for every
// column, for both passes. When the rows do not fill the groups, one more group covers the last W
// rows (forward) or rows 1..W (backward), overlapping its neighbour (see hrForward).
template <class S>
PHMM_TARGET void hrBeginRead(const HRView<typename S::T>& v) {
    constexpr int W = S::W;
    uint8_t* map = hrSlotMap(v);
    std::memset(map, 0xFF, 256);
    map[256 + hrSlots] = 0;
    typename S::T* readBases = hrReadBases(v);
    for (int j = 0; j < v.L; ++j) readBases[j] = baseValue<typename S::T>(v.read[j]);
    const size_t bytes = sizeof(typename S::T) * static_cast<size_t>(v.L);
    std::memcpy(hrBackRow(v, 0), v.md, bytes);
    std::memcpy(hrBackRow(v, 1), v.mi, bytes);
    std::memcpy(hrBackRow(v, 2), v.dd, bytes);
    Scan<S>* fwd = hrScans<S>(v, true);
    int j = 0, g = 0;
    for (; j + W <= v.L; j += W, ++g) fwd[g] = scanOf<S, true>(S::load(v.ii + j));
    if (j < v.L && v.L >= W) fwd[g] = scanOf<S, true>(S::load(v.ii + v.L - W));
    Scan<S>* bwd = hrScans<S>(v, false);
    int r = v.L - 1;
    g = 0;
    for (; r - W + 1 >= 1; r -= W, ++g) bwd[g] = scanOf<S, false>(S::load(v.ii + r - W + 1));
    if (r >= 1 && v.L - 1 >= W) bwd[g] = scanOf<S, false>(S::load(v.ii + 1));
    // Reads mostly have one gap continuation quality, so ii and dd are the same at every position:
    // every group then has the same scan coefficients, which the passes keep in registers.
    bool uniform = true;
    for (int i = 1; i < v.L; ++i) uniform &= v.ii[i] == v.ii[0] && v.dd[i] == v.dd[0];
    map[256 + hrSlots + 1] = uniform;
}

// Whether the read's ii and dd are the same at every position (see hrBeginRead).
template <typename T>
inline bool hrUniform(const HRView<T>& v) { return hrSlotMap(v)[256 + hrSlots + 1] != 0; }

// Lane l of a vector (l < W), through memory: for the carry into an overlapping group.
template <class S>
PHMM_TARGET inline typename S::T laneOf(typename S::V x, int l) {
    alignas(64) typename S::T lanes[S::W];
    S::store(lanes, x);
    return lanes[l];
}

// One forward lane group, rows j..j+W-1 of column k. x: X(j) in every lane; returns X(j+W) in every
// lane, and in xs X(j..j+W-1).
template <class S, bool uniform>
PHMM_TARGET inline typename S::V hrForwardGroup(int j, const Scan<S>& sc, typename S::V carry, typename S::V& xs,
                                                const typename S::T* me, const typename S::T* ge, const typename S::T* pm,
                                                const typename S::T* py, typename S::T* cm, typename S::T* cy,
                                                const typename S::T* mi, const typename S::T* md,
                                                const typename S::T* dd, typename S::V vdd) {
    using V = typename S::V;
    const V vpm = S::load(pm + j), vpy = S::load(py + j);
    // X runs down the column: X(j+l+1) = mi M(j+l) + ii X(j+l); M needs X(j+l), the chain one lane
    // back, and the next group the chain's last lane.
    const V prefix = scanPrefix<S, true>(S::mul(S::load(mi + j), vpm), sc);
    const V vx = S::madd(sc.finEx, carry, S::shl1Zero(prefix));
    S::store(cm + j + 1, S::madd(S::load(me + j), vpm, S::mul(S::load(ge + j), S::add(vx, vpy))));
    S::store(cy + j + 1, S::madd(S::load(md + j), S::load(pm + j + 1), S::mul(uniform ? vdd : S::load(dd + j), S::load(py + j + 1))));
    xs = vx;
    return scanCarry<S, true>(prefix, sc, carry);
}

// uniform: the read's ii and dd are the same at every position; the coefficients of the first group
// and dd in registers.
template <class S, bool uniform>
PHMM_TARGET void hrForwardColumns(const HRView<typename S::T>& v) {
    using T = typename S::T;
    using V = typename S::V;
    constexpr int W = S::W;
    const int L = v.L;
    const Scan<S>* scans = hrScans<S>(v, true);
    const Scan<S> sc0 = scans[0];
    const V vdd = S::set1(v.dd[0]);
    // The view's pointers in locals: the vector stores may alias anything, which would reload them.
    const size_t width = v.width;
    T* const mBase = v.m;
    T* const yBase = v.y;
    const T *const mm = v.mm, *const gm = v.gm, *const mi = v.mi, *const ii = v.ii, *const md = v.md, *const dd = v.dd;
    const char* const hap = v.hap;
    const int full = L / W * W;  // rows of the whole groups
    const size_t stride = hrScratchStride(v.maxReadLen);
    for (int k = v.P + 1; k <= v.G; ++k) {
        const T* pm = mBase + (k - 1) * width;
        const T* py = yBase + (k - 1) * width;
        T* cm = mBase + k * width;
        T* cy = yBase + k * width;
        const T* e = hrEmission<S>(v, hap[k - 1]);
        const T* fge = e + 3 * stride;  // gm e
        const T* fme = fge + stride;    // mm e
        V carry = S::set1(0);  // X(j, k-1) in every lane
        V xs = carry;
        int j = 0;
        for (int g = 0; j < full; j += W, ++g) carry = hrForwardGroup<S, uniform>(j, uniform ? sc0 : scans[g], carry, xs, fme, fge, pm, py, cm, cy, mi, md, dd, vdd);
        T x = S::first(carry);
        if (j < L && j >= W) {
            // The last L - j rows: the group of rows L-W..L-1 again from X(L-W), a lane of the group
            // before. The rows it shares with that group are written again with the same values up to
            // rounding.
            const int j0 = L - W;
            const V in = S::set1(laneOf<S>(xs, j0 - (j - W)));
            x = S::first(hrForwardGroup<S, uniform>(j0, uniform ? sc0 : scans[j / W], in, xs, fme, fge, pm, py, cm, cy, mi, md, dd, vdd));
            j = L;
        }
        for (; j < L; ++j) {
            cm[j + 1] = e[j] * (mm[j] * pm[j] + gm[j] * (x + py[j]));
            cy[j + 1] = md[j] * pm[j + 1] + dd[j] * py[j + 1];
            x = mi[j] * pm[j] + ii[j] * x;
        }
        v.xLast[k - 1] = x;
        v.fSum[k] = v.fSum[k - 1] + static_cast<double>(cm[L]) + static_cast<double>(x);
    }
}

template <class S>
PHMM_TARGET void hrForward(const HRView<typename S::T>& v) {
    if (v.G <= v.P) return;
    if (hrUniform(v)) {
        hrForwardColumns<S, true>(v);
    } else {
        hrForwardColumns<S, false>(v);
    }
}

// One backward lane group, rows lo..lo+W-1 of column b, taken from the last upwards. carry:
// X~(lo+W) in every lane; returns X~(lo) in every lane, and in xs X~(lo+1..lo+W).
template <class S, bool uniform>
PHMM_TARGET inline typename S::V hrBackwardGroup(int lo, const Scan<S>& sc, typename S::V carry, typename S::V& xs,
                                                 const typename S::T* ge, const typename S::T* me, const typename S::T* pm,
                                                 const typename S::T* py, typename S::T* cm, typename S::T* cy,
                                                 const typename S::T* mi, const typename S::T* md, const typename S::T* dd,
                                                 typename S::V vdd) {
    using V = typename S::V;
    const V vpm = S::load(pm + lo + 1);
    const V gev = S::mul(S::load(ge + lo), vpm);
    const V mev = S::mul(S::load(me + lo), vpm);
    const V vpy = S::load(py + lo);
    S::store(cy + lo, S::madd(uniform ? vdd : S::load(dd + lo - 1), vpy, gev));
    // X~ runs up the column: X~(r) = gm e M~(r+1, b-1) + ii X~(r+1); M~(r) needs X~(r+1).
    const V prefix = scanPrefix<S, false>(gev, sc);
    xs = S::madd(sc.finEx, carry, S::shr1Zero(prefix));
    S::store(cm + lo, S::madd(S::load(md + lo - 1), vpy, S::madd(S::load(mi + lo), xs, mev)));
    return scanCarry<S, false>(prefix, sc, carry);
}

// Backward columns S+1..B; the haplotype-end column is the caller's (computed one value at a time).
template <class S, bool uniform>
PHMM_TARGET void hrBackwardColumns(const HRView<typename S::T>& v) {
    using T = typename S::T;
    using V = typename S::V;
    constexpr int W = S::W;
    const int L = v.L, H = v.H;
    const Scan<S>* scans = hrScans<S>(v, false);
    const Scan<S> sc0 = scans[0];
    const V vdd = S::set1(v.dd[0]);
    const size_t width = v.width;
    const size_t stride = hrScratchStride(v.maxReadLen);
    T* const mBase = v.mb;
    T* const yBase = v.yb;
    const T *const md = hrBackRow(v, 0), *const mi = hrBackRow(v, 1), *const dd = hrBackRow(v, 2), *const ii = v.ii;
    const char* const hap = v.hap;
    const V origin = S::set1(v.origin);
    const size_t shift = hrBackShift(v);
    const int groups = (L - 1) / W;
    for (int b = v.S + 1; b <= v.B; ++b) {
        const T* pm = mBase + (b - 1) * width;
        const T* py = yBase + (b - 1) * width;
        T* cm = mBase + b * width;
        T* cy = yBase + b * width;
        const T* ge = hrEmission<S>(v, hap[H - b]) + stride + shift;  // gm e
        const T* me = ge + stride;                          // mm e
        V carry = origin;  // X~(r+1, b) in every lane
        V xs = carry;
        int r = L - 1;
        for (int g = 0; g < groups; r -= W, ++g) carry = hrBackwardGroup<S, uniform>(r - W + 1, uniform ? sc0 : scans[g], carry, xs, ge, me, pm, py, cm, cy, mi, md, dd, vdd);
        T xb = S::first(carry);
        if (r >= 1 && groups > 0) {
            // Rows 1..r: the group of rows 1..W again from X~(W+1), a lane of the group before
            // (rows r+1..r+W, xs lane l = X~(r+2+l)).
            const V in = S::set1(laneOf<S>(xs, W - 1 - r));
            xb = S::first(hrBackwardGroup<S, uniform>(1, uniform ? sc0 : scans[groups], in, xs, ge, me, pm, py, cm, cy, mi, md, dd, vdd));
            r = 0;
        }
        for (; r >= 1; --r) {
            const T pmv = pm[r + 1];
            cm[r] = me[r] * pmv + mi[r] * xb + md[r - 1] * py[r];
            cy[r] = ge[r] * pmv + dd[r - 1] * py[r];
            xb = ge[r] * pmv + ii[r] * xb;
        }
        cy[0] = ge[0] * pm[1];
        v.bSum[b] = v.bSum[b - 1] + static_cast<double>(cy[0]);
    }
}

template <class S>
PHMM_TARGET void hrBackward(const HRView<typename S::T>& v) {
    if (v.B <= v.S) return;
    if (hrUniform(v)) {
        hrBackwardColumns<S, true>(v);
    } else {
        hrBackwardColumns<S, false>(v);
    }
}

}  // namespace

}  // namespace korva::pairhmm
