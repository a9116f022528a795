// Scalar pair-HMM engines in float and double, read-major (EngineRH) and haplotype-major (EngineHR).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <emmintrin.h>
#include <xmmintrin.h>

#include "algo/common/log10math.h"
#include "algo/common/vcheck.h"
#include "algo/pairhmm/pairhmm_engine.h"

namespace korva::pairhmm {

// ---------------------------------------------------------------------------------------------
// Shared state

template <typename T>
const double PairHMMEngineBase<T>::log10InitialScale =
    std::is_same_v<T, float> ? static_cast<double>(std::log10(static_cast<float>(initialScale)))
                             : std::log10(static_cast<double>(initialScale));

template <typename T>
typename PairHMMEngineBase<T>::Position PairHMMEngineBase<T>::position(int L, int i, int q, int a, int d, int c) {
    VCALL_CHECK(i >= 0 && i < L && L <= this->maxReadLen_);
    if (i == 0) prevHap_ = nullptr;
    q &= 127;
    a &= 127;
    d &= 127;
    c &= 127;
    const Log10Tables<T>& t = log10Tables<T>();
    const T ec = t.qualErrorTable[c];
    const T eq = t.qualErrorTable[q];
    return Position{t.qualPairTable[qualPairIndex(a, d)], T(1) - ec, t.qualErrorTable[a], ec, t.qualErrorTable[d], ec,
                    T(1) - eq, eq / T(3)};
}

template <typename T>
void PairHMMEngineBase<T>::setReadPosition(int L, int i, int q, int a, int d, int c) {
    const Position p = position(L, i, q, a, d, c);
    if (i == 0) beginRead(L);
    storePosition(i, p.mm, p.gm, p.mi, p.ii, p.md, p.dd, p.match, p.mism);
    clearHaplotypeEnd(i);
}

template <typename T>
typename PairHMMEngineBase<T>::Split PairHMMEngineBase<T>::split(int H, const char* hap) {
    int P = 0, S = 0;
    if (prevHap_) {
        const int pl = std::min(H, fwdLen_);
        while (P < pl && hap[P] == prevHap_[P]) ++P;
        const int sl = std::min(std::min(H, bwdLen_), prevHapLen_);
        while (S < sl && hap[H - 1 - S] == prevHap_[prevHapLen_ - 1 - S]) ++S;
    }
    Split s{P, S, 0, 0};
    if (P + S < H) {
        // Half of the differing columns on each side, so that the next haplotype can reuse either.
        s.G = P + (H - P - S + 1) / 2;
        s.B = H - s.G;
        fwdLen_ = s.G;
        bwdLen_ = s.B;
    } else {
        s.G = P;
        s.B = H - P;
        fwdLen_ = P;
        bwdLen_ = S;
    }
    prevHap_ = hap;
    prevHapLen_ = H;
    computedColumns_ += static_cast<uint64_t>(std::max(0, s.G - P) + std::max(0, s.B - S));
    return s;
}

template <typename T>
void PairHMMEngineBase<T>::reserveAligned(size_t bytes) {
    if (storage_.size() < bytes + 64) storage_.resize(bytes + 64);
    uintptr_t p = reinterpret_cast<uintptr_t>(storage_.data());
    base_ = reinterpret_cast<uint8_t*>((p + 63) & ~uintptr_t(63));
}

template <typename T>
T* PairHMMEngineBase<T>::carve(size_t& offset, size_t count) {
    T* p = reinterpret_cast<T*>(base_ + offset);
    offset += (count * sizeof(T) + 63) & ~size_t(63);
    return p;
}

namespace {

// Single-precision cells fall below the smallest normal float long before a read's likelihood does;
// subnormal arithmetic is tens of times slower. Float computations flush them to zero (FTZ and DAZ)
// for the duration of one likelihood and restore the thread's MXCSR afterwards. Results below about
// -64 are recomputed in double by the front end anyway.
template <typename T>
class FlushSubnormals {
public:
    FlushSubnormals() {
        if constexpr (std::is_same_v<T, float>) {
            saved_ = _mm_getcsr();
            _mm_setcsr(saved_ | 0x8040u);
        }
    }
    ~FlushSubnormals() {
        if constexpr (std::is_same_v<T, float>) _mm_setcsr(saved_);
    }

private:
    unsigned saved_ = 0;
};

// Two consecutive values as doubles.
inline __m128d twoAsDouble(const float* p) {
    return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}
inline __m128d twoAsDouble(const double* p) { return _mm_loadu_pd(p); }

// Bytes of one carved array.
template <typename T>
size_t carvedBytes(size_t count) {
    return (count * sizeof(T) + 63) & ~size_t(63);
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// EngineRH

template <typename T>
void EngineRH<T>::resize(int maxReadLen, int maxHapLen, int tableLength) {
    PairHMM::Engine::resize(maxReadLen, maxHapLen, tableLength);
    const size_t w = width();
    const size_t rows = static_cast<size_t>(maxReadLen) + 1;
    const size_t lmax = static_cast<size_t>(std::max(maxReadLen, 1));
    const size_t hapScratch = 2 * (static_cast<size_t>(maxHapLen) + 16);
    const size_t bytes = 4 * carvedBytes<T>(rows * w) + 2 * carvedBytes<T>(w) + carvedBytes<T>(6 * lmax) +
                         2 * carvedBytes<T>(lmax) + carvedBytes<T>(hapScratch);
    this->reserveAligned(bytes);
    size_t off = 0;
    m_ = this->carve(off, rows * w);
    y_ = this->carve(off, rows * w);
    mb_ = this->carve(off, rows * w);
    yb_ = this->carve(off, rows * w);
    x_ = this->carve(off, w);
    xb_ = this->carve(off, w);
    trans_ = this->carve(off, 6 * lmax);
    match_ = this->carve(off, lmax);
    mism_ = this->carve(off, lmax);
    hapBases_ = this->carve(off, hapScratch);

    // Origin cells: the start of every alignment (forward row 0), the end (backward row 0, which stands
    // for read position L whatever L is), and column 0 of every other row.
    const T O = Base::initialScaleOver(maxHapLen);
    this->origin_ = O;
    for (size_t k = 0; k < w; ++k) {
        m_[k] = 0;
        y_[k] = O;
        mb_[k] = O;
        yb_[k] = 0;
        x_[k] = 0;
        xb_[k] = 0;
    }
    for (size_t j = 1; j < rows; ++j) m_[j * w] = y_[j * w] = mb_[j * w] = yb_[j * w] = 0;
    this->prevHap_ = nullptr;
}

template <typename T>
void EngineRH<T>::setReadPosition(int L, int i, int q, int a, int d, int c) {
    const typename Base::Position p = this->position(L, i, q, a, d, c);
    EngineRH::storePosition(i, p.mm, p.gm, p.mi, p.ii, p.md, p.dd, p.match, p.mism);
}

template <typename T>
void EngineRH<T>::setRead(int L, const uint8_t* quals, const char* ins, const char* del, int c) {
    for (int i = 0; i < L; ++i) {
        const typename Base::Position p = this->position(L, i, quals[i] & 127, (static_cast<unsigned char>(ins[i]) - 33) & 127,
                                                         (static_cast<unsigned char>(del[i]) - 33) & 127, c & 127);
        EngineRH::storePosition(i, p.mm, p.gm, p.mi, p.ii, p.md, p.dd, p.match, p.mism);
    }
}

template <typename T>
void EngineRH<T>::storePosition(int i, T mm, T gm, T mi, T ii, T md, T dd, T match, T mism) {
    T* t = trans_ + 6 * i;
    t[0] = mm;
    t[1] = gm;
    t[2] = mi;
    t[3] = ii;
    t[4] = md;
    t[5] = dd;
    match_[i] = match;
    mism_[i] = mism;
}

template <typename T>
double EngineRH<T>::computeLikelihood(int L, const char* read, int H, const char* hap, bool dump) {
    VCALL_CHECK(L >= 1 && L <= this->maxReadLen_ && H >= 1 && H <= this->maxHapLen_);
    FlushSubnormals<T> flush;
    const typename Base::Split s = this->split(H, hap);
    const int P = s.P, S = s.S, G = s.G, B = s.B;

    // Forward pass over the new columns P+1..G, one read row at a time. X is a rolling row: the old
    // value of a column (row j) is read before the new one (row j + 1) replaces it; row 0 reads the
    // zeros of M's origin row.
    if (G > P) {
        for (int j = 0; j < L; ++j) {
            const T* tr = trans_ + 6 * j;
            const T mm = tr[0], gm = tr[1], mi = tr[2], ii = tr[3], md = tr[4], dd = tr[5];
            const T match = match_[j], mism = mism_[j];
            const char rb = read[j];
            const T* pm = fM(j);
            const T* py = fY(j);
            const T* px = j == 0 ? fM(0) : x_;
            T* cm = fM(j + 1);
            T* cy = fY(j + 1);
            for (int k = P + 1; k <= G; ++k) {
                const T e = Base::mismatch(rb, hap[k - 1]) ? mism : match;
                const T xo = px[k - 1];
                cm[k] = e * (mm * pm[k - 1] + gm * (xo + py[k - 1]));
                x_[k - 1] = mi * pm[k - 1] + ii * xo;
                cy[k] = md * cm[k - 1] + dd * cy[k - 1];
            }
        }
    }

    // Backward pass over the new columns S+1..B (haplotype bases from the end), rows r = L-1..1 stored
    // as t = L - r. Deletion terms use the transitions of position r - 1.
    for (int r = L - 1; r >= 1; --r) {
        const int t = L - r;
        const T* tr = trans_ + 6 * r;
        const T mm = tr[0], gm = tr[1], mi = tr[2], ii = tr[3];
        const T md = tr[-6 + 4], dd = tr[-6 + 5];
        const T match = match_[r], mism = mism_[r];
        const char rb = read[r];
        const T* pm = bM(t - 1);
        const T* px = r == L - 1 ? bM(0) : xb_;  // X~(L, b) = O, as M~(L, b)
        T* cm = bM(t);
        T* cy = bY(t);
        if (S == 0) {
            const T xo = px[0];
            cm[0] = mi * xo;
            xb_[0] = ii * xo;
        }
        for (int b = S + 1; b <= B; ++b) {
            const T e = Base::mismatch(rb, hap[H - b]) ? mism : match;
            const T xo = px[b];
            const T pmv = pm[b - 1];
            cm[b] = mm * e * pmv + mi * xo + md * cy[b - 1];
            xb_[b] = gm * e * pmv + ii * xo;
            cy[b] = gm * e * pmv + dd * cy[b - 1];
        }
    }

    // Start row (read position 0): the alignments whose first base is matched after column G.
    {
        const T gm = trans_[1];
        const T match = match_[0], mism = mism_[0];
        const T* pm = bM(L - 1);
        T* cy = bY(L);
        for (int b = S + 1; b <= B; ++b) {
            const T e = Base::mismatch(read[0], hap[H - b]) ? mism : match;
            cy[b] = gm * e * pm[b - 1];
        }
    }
    return finish(L, H, s, dump);
}

template <typename T>
double EngineRH<T>::finish(int L, int H, const typename Base::Split& s, bool dump) {
    const int G = s.G, B = s.B;
    const double O = static_cast<double>(this->origin_);
    const T* mL = fM(L);
    double total = 0;
    for (int k = 1; k <= G; ++k) total += static_cast<double>(mL[k]);
    for (int k = 0; k < G; ++k) total += static_cast<double>(x_[k]);
    for (int r = L - 1; r >= 1; --r) {
        total += (static_cast<double>(bM(L - r)[B]) / O) * static_cast<double>(fM(r)[G]) +
                 (static_cast<double>(bY(L - r)[B]) / O) * static_cast<double>(fY(r)[G]);
    }
    const T* z = bY(L);
    for (int b = 1; b <= B; ++b) total += static_cast<double>(z[b]);
    if (dump) {
        for (int k = 0; k < G; ++k) {
            std::fprintf(stderr, "fx[%d,%d] = %f\n", L, k, static_cast<double>(x_[k]));
            std::fprintf(stderr, "fm[%d,%d] = %f\n", L, k + 1, static_cast<double>(mL[k + 1]));
        }
        for (int r = L - 1; r >= 1; --r) {
            std::fprintf(stderr, "fm[%d,%d] = %f\tbm[%d,%d] = %f\n", r, G, static_cast<double>(fM(r)[G]), L - r, B,
                         static_cast<double>(bM(L - r)[B]));
            std::fprintf(stderr, "fy[%d,%d] = %f\tby[%d,%d] = %f\n", r, G, static_cast<double>(fY(r)[G]), L - r, B,
                         static_cast<double>(bY(L - r)[B]));
        }
        for (int b = 1; b <= B; ++b) std::fprintf(stderr, "by[%d,%d] = %f\n", L, b, static_cast<double>(z[b]));
        std::fprintf(stderr, "sum = %f\n", total);
    }
    return std::log10(total / H * this->maxHapLen_) - Base::log10InitialScale;
}

// ---------------------------------------------------------------------------------------------
// EngineHR

template <typename T>
void EngineHR<T>::resize(int maxReadLen, int maxHapLen, int tableLength) {
    PairHMM::Engine::resize(maxReadLen, maxHapLen, tableLength);
    const size_t w = width();
    const size_t cols = static_cast<size_t>(maxHapLen) + 1;
    const size_t lmax = static_cast<size_t>(std::max(maxReadLen, 1));
    const size_t bytes =
        4 * carvedBytes<T>(cols * w + lanes32) + carvedBytes<T>(cols) + 8 * carvedBytes<T>(lmax) + carvedBytes<T>(hrVectorScratch(maxReadLen));
    this->reserveAligned(bytes);
    size_t off = 0;
    m_ = this->carve(off, cols * w + lanes32) + (lanes32 - 1);
    y_ = this->carve(off, cols * w + lanes32) + (lanes32 - 1);
    mbStorage_ = this->carve(off, cols * w + lanes32);
    ybStorage_ = this->carve(off, cols * w + lanes32);
    mb_ = mbStorage_ + bwdShift_;
    yb_ = ybStorage_ + bwdShift_;
    xLast_ = this->carve(off, cols);
    mm_ = this->carve(off, lmax);
    gm_ = this->carve(off, lmax);
    mi_ = this->carve(off, lmax);
    ii_ = this->carve(off, lmax);
    md_ = this->carve(off, lmax);
    dd_ = this->carve(off, lmax);
    match_ = this->carve(off, lmax);
    mism_ = this->carve(off, lmax);
    scan_ = this->carve(off, hrVectorScratch(maxReadLen));
    if (joinTerms_.size() < lmax + 1) joinTerms_.resize(lmax + 1);
    if (fSum_.size() < cols) {
        fSum_.assign(cols, 0.0);
        bSum_.assign(cols, 0.0);
    }
    this->prevHap_ = nullptr;
    // The passes never write the origin cells: with the same layout in the same storage they still
    // hold their values (callers resize before every read, mostly to the same sizes).
    if (laidOut_ == this->base_ && laidOutRead_ == maxReadLen && laidOutHap_ == maxHapLen) return;
    laidOut_ = this->base_;
    laidOutRead_ = maxReadLen;
    laidOutHap_ = maxHapLen;

    // Forward origin: read position 0 of every haplotype column, and haplotype column 0.
    const T O = Base::initialScaleOver(maxHapLen);
    this->origin_ = O;
    for (size_t k = 0; k < cols; ++k) {
        m_[k * w] = 0;
        y_[k * w] = O;
        xLast_[k] = 0;
    }
    for (size_t j = 1; j < w; ++j) m_[j] = y_[j] = 0;
}

template <typename T>
void EngineHR<T>::setReadPosition(int L, int i, int q, int a, int d, int c) {
    const typename Base::Position p = this->position(L, i, q, a, d, c);
    if (i == 0) EngineHR::beginRead(L);
    EngineHR::storePosition(i, p.mm, p.gm, p.mi, p.ii, p.md, p.dd, p.match, p.mism);
    EngineHR::clearHaplotypeEnd(i);
}

// setReadPosition over every position, in one pass per array: the gap continuation terms are the
// read's constants, the others table entries and the same expressions as position's.
template <typename T>
void EngineHR<T>::setRead(int L, const uint8_t* quals, const char* ins, const char* del, int c) {
    if (L <= 0) return;
    VCALL_CHECK(L <= this->maxReadLen_);
    this->prevHap_ = nullptr;
    EngineHR::beginRead(L);
    const Log10Tables<T>& t = log10Tables<T>();
    const T* const err = t.qualErrorTable.data();
    const T* const pairs = t.qualPairTable.data();
    const T ec = err[c & 127];
    const T gm = T(1) - ec;
    T* const mm = mm_;
    T* const mi = mi_;
    T* const md = md_;
    T* const match = match_;
    T* const mism = mism_;
    for (int i = 0; i < L; ++i) {
        const int a = (static_cast<unsigned char>(ins[i]) - 33) & 127;
        const int d = (static_cast<unsigned char>(del[i]) - 33) & 127;
        const T eq = err[quals[i] & 127];
        mm[i] = pairs[qualPairIndex(a, d)];
        mi[i] = err[a];
        md[i] = err[d];
        match[i] = T(1) - eq;
        mism[i] = eq / T(3);
    }
    std::fill(gm_, gm_ + L, gm);
    std::fill(ii_, ii_ + L, ec);
    std::fill(dd_, dd_ + L, ec);
    // The haplotype-end cells of the backward pass.
    std::fill(bM(0), bM(0) + L, T(0));
    std::fill(bY(0), bY(0) + L, T(0));
}

template <typename T>
void EngineHR<T>::storePosition(int i, T mm, T gm, T mi, T ii, T md, T dd, T match, T mism) {
    mm_[i] = mm;
    gm_[i] = gm;
    mi_[i] = mi;
    ii_[i] = ii;
    md_[i] = md;
    dd_[i] = dd;
    match_[i] = match;
    mism_[i] = mism;
}

// Backward origin at read position L of every haplotype column: the end of every alignment. The
// backward lane groups run from row L down, so the columns are shifted to align row L.
template <typename T>
void EngineHR<T>::beginRead(int L) {
    bwdShift_ = (lanes32 - static_cast<size_t>(L) % lanes32) % lanes32;
    mb_ = mbStorage_ + bwdShift_;
    yb_ = ybStorage_ + bwdShift_;
    const T O = this->origin_;
    const size_t cols = static_cast<size_t>(this->maxHapLen_) + 1;
    for (size_t b = 0; b < cols; ++b) {
        bM(static_cast<int>(b))[L] = O;
        bY(static_cast<int>(b))[L] = 0;
    }
}

template <typename T>
void EngineHR<T>::clearHaplotypeEnd(int i) {
    bM(0)[i] = 0;
    bY(0)[i] = 0;
}

template <typename T>
void EngineHR<T>::backwardEnd(int L) {
    T xb = this->origin_;
    T* cm = bM(0);
    for (int r = L - 1; r >= 0; --r) {
        cm[r] = mi_[r] * xb;
        xb = ii_[r] * xb;
    }
}

template <typename T>
double EngineHR<T>::computeLikelihood(int L, const char* read, int H, const char* hap, bool dump) {
    VCALL_CHECK(L >= 1 && L <= this->maxReadLen_ && H >= 1 && H <= this->maxHapLen_);
    FlushSubnormals<T> flush;
    const bool newRead = this->prevHap_ == nullptr;
    const typename Base::Split s = this->split(H, hap);
    const int P = s.P, S = s.S, G = s.G, B = s.B;

    // Forward: one haplotype column at a time; X of the previous column is carried down the rows.
    for (int k = P + 1; k <= G; ++k) {
        const T* pm = fM(k - 1);
        const T* py = fY(k - 1);
        T* cm = fM(k);
        T* cy = fY(k);
        const char hb = hap[k - 1];
        T x = 0;
        for (int j = 0; j < L; ++j) {
            const T e = Base::mismatch(read[j], hb) ? mism_[j] : match_[j];
            cm[j + 1] = e * (mm_[j] * pm[j] + gm_[j] * (x + py[j]));
            cy[j + 1] = md_[j] * pm[j + 1] + dd_[j] * py[j + 1];
            x = mi_[j] * pm[j] + ii_[j] * x;
        }
        xLast_[k - 1] = x;
        fSum_[k] = fSum_[k - 1] + static_cast<double>(cm[L]) + static_cast<double>(x);
    }

    // Backward: one column per haplotype base from the end, X~ carried up the rows. Its haplotype-end
    // column depends on the read only: computed once per read.
    if (newRead) backwardEnd(L);
    for (int b = S + 1; b <= B; ++b) {
        const T* pm = bM(b - 1);
        const T* py = bY(b - 1);
        T* cm = bM(b);
        T* cy = bY(b);
        const char hb = hap[H - b];
        T xb = this->origin_;
        for (int r = L - 1; r >= 1; --r) {
            const T e = Base::mismatch(read[r], hb) ? mism_[r] : match_[r];
            const T pmv = pm[r + 1];
            cm[r] = mm_[r] * e * pmv + mi_[r] * xb + md_[r - 1] * py[r];
            cy[r] = gm_[r] * e * pmv + dd_[r - 1] * py[r];
            xb = gm_[r] * e * pmv + ii_[r] * xb;
        }
        const T e0 = Base::mismatch(read[0], hb) ? mism_[0] : match_[0];
        cy[0] = gm_[0] * e0 * pm[1];
        bSum_[b] = bSum_[b - 1] + static_cast<double>(cy[0]);
    }
    return finish(L, H, s, dump);
}

template <typename T>
double EngineHR<T>::finish(int L, int H, const typename Base::Split& s, bool dump) {
    const int G = s.G, B = s.B;
    const double O = static_cast<double>(this->origin_);
    double total = fSum_[G];
    const T* mG = fM(G);
    const T* yG = fY(G);
    const T* mB = bM(B);
    const T* yB = bY(B);
    // The join terms first, two rows at a time (SSE2, part of every x86-64: the divisions dominate;
    // each lane is the scalar expression), then summed in order.
    double* terms = joinTerms_.data();
    const __m128d vO = _mm_set1_pd(O);
    int i = 1;
    for (; i + 1 < L; i += 2) {
        const __m128d m = _mm_mul_pd(_mm_div_pd(twoAsDouble(mB + i), vO), twoAsDouble(mG + i));
        const __m128d y = _mm_mul_pd(_mm_div_pd(twoAsDouble(yB + i), vO), twoAsDouble(yG + i));
        _mm_storeu_pd(terms + i, _mm_add_pd(m, y));
    }
    for (; i < L; ++i) {
        terms[i] = (static_cast<double>(mB[i]) / O) * static_cast<double>(mG[i]) +
                   (static_cast<double>(yB[i]) / O) * static_cast<double>(yG[i]);
    }
    for (int r = L - 1; r >= 1; --r) total += terms[r];
    total += bSum_[B];
    if (dump) {
        for (int k = 0; k < G; ++k) {
            std::fprintf(stderr, "fx[%d,%d] = %f\n", L, k, static_cast<double>(xLast_[k]));
            std::fprintf(stderr, "fm[%d,%d] = %f\n", L, k + 1, static_cast<double>(fM(k + 1)[L]));
        }
        for (int r = L - 1; r >= 1; --r) {
            std::fprintf(stderr, "fm[%d,%d] = %f\tbm[%d,%d] = %f\n", r, G, static_cast<double>(mG[r]), L - r, B,
                         static_cast<double>(mB[r]));
            std::fprintf(stderr, "fy[%d,%d] = %f\tby[%d,%d] = %f\n", r, G, static_cast<double>(yG[r]), L - r, B,
                         static_cast<double>(yB[r]));
        }
        for (int b = 1; b <= B; ++b) std::fprintf(stderr, "by[%d,%d] = %f\n", L, b, static_cast<double>(bY(b)[0]));
        std::fprintf(stderr, "sum = %f\n", total);
    }
    return std::log10(total / H * this->maxHapLen_) - Base::log10InitialScale;
}

template <typename T>
RHView<T> EngineRH<T>::view(int L, const char* read, int H, const char* hap, const typename Base::Split& s) {
    return RHView<T>{L,  H,   s.P, s.S, s.G, s.B,    read,   hap,   width(), m_,
                     y_, mb_, yb_, x_,  xb_, trans_, match_, mism_, hapBases_};
}

template <typename T>
HRView<T> EngineHR<T>::view(int L, const char* read, int H, const char* hap, const typename Base::Split& s) {
    return HRView<T>{L,   H,   s.P, s.S, s.G,    s.B, read, hap, width(), this->origin_, m_,     y_,
                     mb_, yb_, xLast_, mm_, gm_, mi_, ii_,  md_, dd_,     match_,        mism_, scan_,
                     this->maxReadLen_, fSum_.data(), bSum_.data()};
}

template class PairHMMEngineBase<float>;
template class PairHMMEngineBase<double>;
template class EngineRH<float>;
template class EngineRH<double>;
template class EngineHR<float>;
template class EngineHR<double>;

}  // namespace korva::pairhmm
