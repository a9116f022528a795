// Scalar pair-HMM engines: forward and backward passes joined at a split column, with column reuse between haplotypes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "algo/pairhmm/pairhmm.h"

namespace korva::pairhmm {

// State and storage shared by the engines of one number type T (float or double).
//
// Matrices, in logical indexing (j = read bases consumed 0..L, k = haplotype bases consumed 0..H):
//   forward  M(j, k), X(j, k) (insertion), Y(j, k) (deletion): summed weight of the partial
//            alignments ending there in that state, scaled by initialScale;
//   backward M~(r, b), X~(r, b), Y~(r, b), r = read position, b = haplotype bases still to come:
//            summed weight of the completions from that state.
// The forward pass covers haplotype columns up to the split column G, the backward pass the B = H - G
// columns from the end; the total joins them at G. A following haplotype of the same read reuses the
// forward columns of its common prefix and the backward columns of its common suffix.
template <typename T>
class PairHMMEngineBase : public PairHMM::Engine {
public:
    static constexpr T initialScale = T(0x1p120);
    // log10 of initialScale, in T's own precision (computed at start-up).
    static const double log10InitialScale;

    void setReadPosition(int L, int i, int q, int a, int d, int c) override;

protected:
    // Columns to compute for a haplotype: forward P+1..G, backward S+1..B.
    struct Split {
        int P, S, G, B;
    };
    // Common prefix and suffix with the previous haplotype of the read, the split column, and the
    // reuse state for the next haplotype.
    Split split(int H, const char* hap);

    // The branch-free emission test: nonzero exactly when the bytes differ and neither is 'N'.
    static int mismatch(char r, char h) {
        const unsigned rb = static_cast<unsigned char>(r), hb = static_cast<unsigned char>(h);
        return static_cast<int>((hb ^ rb) * (rb ^ 'N') * (hb ^ 'N'));
    }

    // O = initialScale / maxHapLen in T.
    static T initialScaleOver(int maxHapLen) { return initialScale / static_cast<T>(maxHapLen > 0 ? maxHapLen : 1); }

    // Carves count values of T, 64-byte aligned, from storage_ at *offset (in bytes from the aligned base).
    T* carve(size_t& offset, size_t count);
    // Grows storage_ to hold `bytes` from a 64-byte aligned address.
    void reserveAligned(size_t bytes);
    // Transitions and priors of read position i (see setReadPosition); i == 0 starts a new read.
    struct Position {
        T mm, gm, mi, ii, md, dd, match, mism;
    };
    Position position(int L, int i, int q, int a, int d, int c);
    // Stores transitions and priors of position i; the layout is the derived engine's.
    virtual void storePosition(int i, T mm, T gm, T mi, T ii, T md, T dd, T match, T mism) = 0;
    // Backward origin of a new read (engines whose backward rows are read positions).
    virtual void beginRead(int L) {}
    virtual void clearHaplotypeEnd(int i) {}

    T origin_ = 0;  // O = initialScale / maxHapLen: weight of the start of an alignment
    int fwdLen_ = 0;
    int bwdLen_ = 0;
    int prevHapLen_ = 0;
    const char* prevHap_ = nullptr;  // previous haplotype of this read; null: nothing to reuse
    uint8_t* base_ = nullptr;        // first 64-byte aligned byte of storage_
};

// What a read-major kernel reads and writes for one likelihood (see EngineRH).
template <typename T>
struct RHView {
    int L, H, P, S, G, B;
    const char* read;
    const char* hap;
    size_t width;  // values per matrix row
    T* m;
    T* y;
    T* mb;
    T* yb;
    T* x;
    T* xb;
    const T* trans;  // six per read position
    const T* match;
    const T* mism;
    T* hapBases;  // 2 x (maxHapLen + 16) values of per-call scratch for the vector passes, 64-byte aligned
};

// What a haplotype-major kernel reads and writes for one likelihood (see EngineHR).
template <typename T>
struct HRView {
    int L, H, P, S, G, B;
    const char* read;
    const char* hap;
    size_t width;  // values per matrix column
    T origin;
    T* m;
    T* y;
    T* mb;
    T* yb;
    T* xLast;
    const T *mm, *gm, *mi, *ii, *md, *dd, *match, *mism;
    T* scan;         // hrVectorScratch(maxReadLen) values of scratch for the vector passes, 64-byte aligned
    int maxReadLen;  // the engine's, which lays out the scratch
    double* fSum;    // per forward column k: the final sum's terms of columns 1..k (see EngineHR)
    double* bSum;    // per backward column b: the same for columns 1..b
};

// Scratch of the haplotype-major vector passes for reads of up to maxReadLen bases: a map of
// haplotype bases to slots (hrScratchMapValues values, 1 KiB), the read's bases as numbers, hrSlots
// slots of hrRowsPerSlot emission rows, hrBackRows rows of transitions aligned for the backward pass, and
// the scan coefficients of the forward and backward lane groups (hrScanVectors vectors per group
// each).
// Rows are hrScratchStride values apart, a multiple of 16 values, so everything stays 64-byte aligned.
inline constexpr int hrSlots = 8;
inline constexpr size_t hrRowsPerSlot = 5;
inline constexpr size_t hrScratchMapValues = 256;
inline size_t hrScratchStride(int maxReadLen) {
    return (static_cast<size_t>(maxReadLen > 0 ? maxReadLen : 1) + 16 + 15) / 16 * 16;
}
inline constexpr size_t hrScanVectors = 6;  // vectors of one lane group's scan coefficients
inline constexpr size_t hrBackRows = 3;
inline size_t hrVectorScratch(int maxReadLen) {
    return hrScratchMapValues + (1 + hrRowsPerSlot * hrSlots + hrBackRows + 2 * hrScanVectors) * hrScratchStride(maxReadLen);
}

// Read-major engine: matrix rows are read positions (Hmax + 1 values each); inner loops run over
// haplotype columns. X and X~ are rolling rows.
template <typename T>
class EngineRH : public PairHMMEngineBase<T> {
public:
    void resize(int maxReadLen, int maxHapLen, int tableLength) override;
    // The base's, with this engine's storage calls bound directly (one call per read base).
    void setReadPosition(int L, int i, int q, int a, int d, int c) override;
    void setRead(int L, const uint8_t* quals, const char* ins, const char* del, int c) override;
    double computeLikelihood(int L, const char* read, int H, const char* hap, bool dump) override;

protected:
    using Base = PairHMMEngineBase<T>;
    void storePosition(int i, T mm, T gm, T mi, T ii, T md, T dd, T match, T mism) override;

    size_t width() const { return static_cast<size_t>(this->maxHapLen_) + 1; }
    // Forward rows j and backward rows t = L - r (row 0 is the read's end whatever L is).
    T* fM(int j) { return m_ + j * width(); }
    T* fY(int j) { return y_ + j * width(); }
    T* bM(int t) { return mb_ + t * width(); }
    T* bY(int t) { return yb_ + t * width(); }
    // Final sums and dump shared with the vector engines derived from this one.
    double finish(int L, int H, const typename Base::Split& s, bool dump);
    // The storage of one likelihood, for the vector passes.
    RHView<T> view(int L, const char* read, int H, const char* hap, const typename Base::Split& s);

    T* m_ = nullptr;
    T* y_ = nullptr;
    T* mb_ = nullptr;
    T* yb_ = nullptr;
    T* x_ = nullptr;   // forward X of the latest row per column; after a pass X(L, k)
    T* xb_ = nullptr;  // backward X~ rolling row
    T* trans_ = nullptr;  // per position: mm, gm, mi, ii, md, dd
    T* match_ = nullptr;
    T* mism_ = nullptr;
    T* hapBases_ = nullptr;  // scratch of the vector passes
};

// Haplotype-major engine: matrix rows are haplotype positions (Lmax + 1 values each); inner loops run
// over read rows, X and X~ are carried down a column.
template <typename T>
class EngineHR : public PairHMMEngineBase<T> {
public:
    void resize(int maxReadLen, int maxHapLen, int tableLength) override;
    void setReadPosition(int L, int i, int q, int a, int d, int c) override;
    void setRead(int L, const uint8_t* quals, const char* ins, const char* del, int c) override;
    double computeLikelihood(int L, const char* read, int H, const char* hap, bool dump) override;

protected:
    using Base = PairHMMEngineBase<T>;
    void storePosition(int i, T mm, T gm, T mi, T ii, T md, T dd, T match, T mism) override;
    void beginRead(int L) override;
    void clearHaplotypeEnd(int i) override;

    // Values per column: rows 0..maxReadLen, rounded up to whole 32-byte vectors. Forward columns
    // start one value before a vector boundary, so that the rows the passes store (1..L) are aligned;
    // backward columns start where row L of the read is aligned (see beginRead).
    static constexpr size_t lanes32 = 32 / sizeof(T);
    size_t width() const { return (static_cast<size_t>(this->maxReadLen_) + lanes32) / lanes32 * lanes32; }
    T* fM(int k) { return m_ + k * width(); }
    T* fY(int k) { return y_ + k * width(); }
    T* bM(int b) { return mb_ + b * width(); }
    T* bY(int b) { return yb_ + b * width(); }
    // Haplotype-end column of the backward pass (when nothing is reused from the end).
    void backwardEnd(int L);
    double finish(int L, int H, const typename Base::Split& s, bool dump);
    HRView<T> view(int L, const char* read, int H, const char* hap, const typename Base::Split& s);

    T* m_ = nullptr;
    T* y_ = nullptr;
    T* mb_ = nullptr;
    T* yb_ = nullptr;
    T* mbStorage_ = nullptr;  // mb_ and yb_ less their shift for the current read
    T* ybStorage_ = nullptr;
    size_t bwdShift_ = 0;
    T* xLast_ = nullptr;  // X(L, k) per column
    // The likelihood sums M(L, k) + X(L, k-1) over the forward columns and Y~(0, b) over the
    // backward columns; kept per column as running sums, so that a haplotype that reuses columns
    // does not sum them again: fSum_[k] = fSum_[k-1] + M(L, k) + X(L, k-1), bSum_[b] = bSum_[b-1] +
    // Y~(0, b), both from 0 at column 0.
    std::vector<double> fSum_;
    std::vector<double> bSum_;
    T* scan_ = nullptr;   // scratch of the vector passes
    std::vector<double> joinTerms_;  // finish: one term per read row
    // The layout whose origin cells resize last wrote: storage base and sizes.
    const uint8_t* laidOut_ = nullptr;
    int laidOutRead_ = -1;
    int laidOutHap_ = -1;
    T* mm_ = nullptr;
    T* gm_ = nullptr;
    T* mi_ = nullptr;
    T* ii_ = nullptr;
    T* md_ = nullptr;
    T* dd_ = nullptr;
    T* match_ = nullptr;
    T* mism_ = nullptr;
};

// Instantiated once, in the baseline-compiled engine file.
extern template class PairHMMEngineBase<float>;
extern template class PairHMMEngineBase<double>;
extern template class EngineRH<float>;
extern template class EngineRH<double>;
extern template class EngineHR<float>;
extern template class EngineHR<double>;

}  // namespace korva::pairhmm
