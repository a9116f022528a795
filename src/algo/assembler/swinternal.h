// Shared pieces of the Smith-Waterman aligners: end-cell search, cigar emission and the scalar choice fills.
#pragma once

#include <vector>

#include "algo/assembler/smithwaterman.h"

namespace SMITHWATERMAN::detail {

// The end cell of an alignment whose rows index the reference and columns the alternative.
struct EndCell {
    int i = 0;
    int j = 0;
    int clip = 0;
    int32_t score = 0;
};

template <class GetH>
EndCell findEndCell(int refLen, int altLen, int strategy, GetH h) {
    EndCell e;
    if (strategy == ANCHOR_BOTH) {
        e.i = refLen;
        e.j = altLen;
        e.score = h(refLen, altLen);
        return e;
    }
    // Last column (all of the alternative used): among equal scores the largest row wins.
    e.j = altLen;
    e.i = 0;
    e.score = h(0, altLen);
    for (int i = 1; i <= refLen; ++i) {
        int32_t v = h(i, altLen);
        if (v >= e.score) {
            e.score = v;
            e.i = i;
        }
    }
    if (strategy != ANCHOR_START) {
        // Last row (all of the reference used): greater, or equal and closer to the diagonal.
        for (int j = 0; j <= altLen; ++j) {
            int32_t v = h(refLen, j);
            int dNew = refLen - j < 0 ? j - refLen : refLen - j;
            int dOld = e.i - e.j < 0 ? e.j - e.i : e.i - e.j;
            if (v > e.score || (v == e.score && dNew < dOld)) {
                e.score = v;
                e.i = refLen;
                e.j = j;
                e.clip = altLen - j;
            }
        }
    }
    return e;
}

// Collects traceback segments from the end backwards; steps of one kind join into one segment.
class TracebackBuilder {
public:
    explicit TracebackBuilder(Cigar& rev) : rev_(rev) {}
    void step(const CigarOperator* op, int len) {
        if (op == pendingOp_) {
            pendingLen_ += len;
        } else {
            flush();
            pendingOp_ = op;
            pendingLen_ = len;
        }
    }
    void flush(int extra = 0) {
        if (pendingOp_) rev_.appendMerge(pendingLen_ + extra, pendingOp_);
        pendingOp_ = nullptr;
        pendingLen_ = 0;
    }
    bool hasPending() const { return pendingOp_ != nullptr; }

private:
    Cigar& rev_;
    const CigarOperator* pendingOp_ = nullptr;
    int pendingLen_ = 0;
};

// Ending of every traceback at the cell (i, j) where the walk stopped; reverses the collected elements into
// the result's cigar.
void finishTraceback(SWResult& result, Cigar& rev, TracebackBuilder& tb, int i, int j, int strategy);

// The scalar fills with a recorded choice per cell: 0 diagonal, +L deletion of L, -L insertion of L.
enum class ScalarFillKind { Local, Alphabet, AlternatePath };
struct ChoiceMatrices {
    std::vector<int32_t> H;
    std::vector<int32_t> C;
    int stride = 0;
    int32_t h(int i, int j) const { return H[static_cast<size_t>(i) * stride + j]; }
    int32_t c(int i, int j) const { return C[static_cast<size_t>(i) * stride + j]; }
};
void scalarFill(ChoiceMatrices& m, ScalarFillKind kind, const char* ref, int refLen, const char* alt, int altLen,
                const SWParameters& p, int strategy, const char* alphabet, int alphabetLen);
// Recorded-choice traceback; decodeMarkers removes the alternate-path markers and reports them.
void choiceTraceback(SWResult& result, const ChoiceMatrices& m, int refLen, int altLen, int strategy,
                     bool decodeMarkers);

void checkInputs(int refLen, int altLen);

}  // namespace SMITHWATERMAN::detail
