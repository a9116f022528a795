// SWPairwiseAlignmentPrefix: haplotype against padded reference with the common prefix and suffix taken as matches.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "algo/assembler/smithwaterman.h"
#include "algo/assembler/swinternal.h"

namespace SMITHWATERMAN {

namespace {

// Saves matrix work by taking the bases that both sequences share at the start, and sometimes at
// the end, as matches and running the aligner on the middle alone. alignStripped finds those
// stretches, lets an inner aligner write the middle's cigar into the shared result, then puts the
// M runs around it. prefixNote and suffixNote read the cigar's outer element, so each must run
// before its M run is added. When stripping does not apply, alignWhole takes over, and align may
// discard a doubtful result and redo the full matrix.
bool samePad(const char* s, int n) {
    static const char kPad[] = "NNNNNNNNNN";
    return n >= 10 && memcmp(s, kPad, 10) == 0;
}

// Whether the indel that the cigar starts with could also sit right of the c matched bases put before it.
bool prefixNote(const Cigar& cig, const char* ref, int nr, const char* alt, int na, int c) {
    if (cig.empty() || c <= 0) return false;
    const CigarElement& e = cig[0];
    // Compares the last inserted base with the last reference base of the prefix; if they are
    // equal, the gap can move one base left. With ref ACCT, alt ACCCT and c = 3 the cigar starts
    // with 1I, a = 3 and r = 2, both C, so the result is true.
    if (e.op == CigarOperator::I) {
        int a = c - 1 + e.length, r = c - 1;
        return a >= 0 && a < na && r >= 0 && r < nr && alt[a] == ref[r];
    }
    if (e.op == CigarOperator::D) {
        int a = c - 1, r = c - 1 + e.length;
        return a >= 0 && a < na && r >= 0 && r < nr && alt[a] == ref[r];
    }
    return false;
}

// Whether the indel that the cigar ends with could also sit left of the s matched bases appended after it.
bool suffixNote(const Cigar& cig, const char* ref, int nr, const char* alt, int na, int s) {
    if (cig.empty()) return false;
    const CigarElement& e = cig.back();
    if (e.op == CigarOperator::I) {
        int a = na - s - e.length - 1, r = nr - s - 1;
        return a >= 0 && a < na && r >= 0 && r < nr && alt[a] == ref[r];
    }
    if (e.op == CigarOperator::D) {
        int a = na - s - 1, r = nr - s - e.length - 1;
        return a >= 0 && a < na && r >= 0 && r < nr && alt[a] == ref[r];
    }
    return false;
}

}  // namespace

void SWPairwiseAlignmentPrefix::align(SWResult& result, const char* ref, int refLen, const char* alt, int altLen,
                                      const SWParameters* params, const char* alphabet, int alphabetLen) {
    alignStripped(result, ref, refLen, alt, altLen, params, alphabet, alphabetLen);
    // Either flag means that the stripped path may not be the one a full alignment would choose.
    // The rerun writes into the same result, so the first cigar has to be reset before it.
    if (rerunWhenAmbiguous && (result.alternatePath || result.ambiguousIndel)) {
        result.reset();
        detail::checkInputs(refLen, altLen);
        if (alphabet) {
            detail::ChoiceMatrices m;
            detail::scalarFill(m, detail::ScalarFillKind::Alphabet, ref, refLen, alt, altLen, *params,
                               overhand_strategy, alphabet, alphabetLen);
            detail::choiceTraceback(result, m, refLen, altLen, overhand_strategy, false);
        } else {
            // The free deleter releases the buffer on exceptions too. It must stay alive until
            // standardTraceback has finished with the matrices filled from it.
            std::unique_ptr<int32_t, decltype(&free)> buf(
                static_cast<int32_t*>(malloc(static_cast<size_t>(detail::standardFillCells(refLen, altLen) + 512) *
                                             sizeof(int32_t))),
                &free);
            if (!buf) throw std::bad_alloc();
            detail::StandardMatrices m = detail::standardFill(buf.get(), ref, refLen, alt, altLen, *params,
                                                              overhand_strategy, detail::vectorFillAvailable());
            detail::standardTraceback(result, m, ref, refLen, alt, altLen, *params, overhand_strategy);
        }
    }
}

void SWPairwiseAlignmentPrefix::alignWhole(SWResult& result, const char* ref, int nr, const char* alt, int na,
                                           const SWParameters* params, const char* alphabet, int alphabetLen) {
    SWPairwiseAlignment whole(overhand_strategy, false);
    whole.align(result, ref, nr, alt, na, params, alphabet, alphabetLen);
}

void SWPairwiseAlignmentPrefix::alignStripped(SWResult& result, const char* ref, int nr, const char* alt, int na,
                                              const SWParameters* params, const char* alphabet, int alphabetLen) {
    Cigar& cig = *result.cigar;
    const int n = nr < na ? nr : na;
    bool withSuffix;
    if (overhand_strategy == ANCHOR_START)
        withSuffix = false;
    else if (overhand_strategy == ANCHOR_BOTH)
        withSuffix = true;
    else if (samePad(ref, nr))
        withSuffix = true;
    else
        return alignWhole(result, ref, nr, alt, na, params, alphabet, alphabetLen);

    int p = 0;
    while (p < n && ref[p] == alt[p]) ++p;
    // The haplotype is a prefix of the reference or equal to it. Reference bases beyond it get no
    // cigar element, and the score is not touched.
    if (p == na) {
        if (na > 0) cig.appendMerge(na, CigarOperator::M);
        result.alignmentOffset = 0;
        return;
    }
    if (p == nr) {
        cig.appendMerge(na - nr, CigarOperator::I);
        if (nr > 0) {
            result.ambiguousIndel = prefixNote(cig, ref, nr, alt, na, nr);
            cig.prependMerge(nr, CigarOperator::M);
        }
        result.alignmentOffset = 0;
        return;
    }
    int c = p;
    if (limitPrefixByLengthDifference) {
        // Hands the last d matched bases back to the aligner, so that a gap can also be placed
        // among them. With nr = 12, na = 10 and p = 5, d is 2 and c becomes 3; a prefix no longer
        // than d leaves nothing to strip.
        int d = nr > na ? nr - na : na - nr;
        if (d >= p) return alignWhole(result, ref, nr, alt, na, params, alphabet, alphabetLen);
        c = p - d;
    }
    if (c == 0) return alignWhole(result, ref, nr, alt, na, params, alphabet, alphabetLen);

    const bool alterPath = alterPath1 || alterPath2 || alterPath3;
    // One offset serves both sequences because the stripped prefix contains no gap.
    auto innerAlign = [&](int strategy, int off, int lr, int la) {
        if (alterPath) {
            SWPairwiseAlignmentWithAlterPath inner(strategy, false);
            inner.align(result, ref + off, lr, alt + off, la, params, alphabet, alphabetLen);
        } else {
            SWPairwiseAlignment inner(strategy, false);
            inner.align(result, ref + off, lr, alt + off, la, params, alphabet, alphabetLen);
        }
    };

    if (withSuffix && n > 0 && ref[nr - 1] == alt[na - 1]) {
        int s = 0;
        while (s < n && ref[nr - 1 - s] == alt[na - 1 - s]) ++s;
        // In repeats the suffix can run into the prefix, so the prefix gives way. With ref ACCCT,
        // alt ACCT and c = 3, s is 3 and cp drops to 1, leaving mr = 1 and ma = 0: the result is
        // 1M1D3M without any matrix.
        int cp = c < n - s ? c : n - s;
        int mr = nr - cp - s, ma = na - cp - s;
        bool scored = mr > 0 && ma > 0;
        if (scored) {
            innerAlign(ANCHOR_BOTH, cp, mr, ma);
        } else if (mr == 0) {
            if (ma > 0) cig.appendMerge(ma, CigarOperator::I);
        } else if (mr > 0) {
            cig.appendMerge(mr, CigarOperator::D);
        }
        bool pn = false;
        if (cp > 0) {
            pn = prefixNote(cig, ref, nr, alt, na, cp);
            cig.prependMerge(cp, CigarOperator::M);
        }
        bool sn = suffixNote(cig, ref, nr, alt, na, s);
        cig.appendMerge(s, CigarOperator::M);
        result.ambiguousIndel = pn || sn;
        result.alignmentOffset = 0;
        // The inner score covers the middle only, so the stripped matches are added here. A middle
        // that is a plain gap ran no aligner and leaves the score as it was.
        if (scored) result.score += (cp + s) * params->match;
        return;
    }
    // c is below both lengths here, so neither remainder is empty. Anchoring at the start makes
    // the inner path join the prefix directly.
    innerAlign(ANCHOR_START, c, nr - c, na - c);
    result.ambiguousIndel = prefixNote(cig, ref, nr, alt, na, c);
    cig.prependMerge(c, CigarOperator::M);
    result.alignmentOffset = 0;
    result.score += c * params->match;
}

}  // namespace SMITHWATERMAN
