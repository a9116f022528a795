// SV sequence helpers: reverse complement, joined junction sequences, the overlap shift search and the cuts of merged sequences.
#include <algorithm>
#include <cstdio>

#include "algo/sv/svdetect_internal.h"

namespace korva::sv {

namespace {

// Overlap test on raw bytes: b's first base under a's base s; stops at the first difference.
bool overlapDiffersRaw(const char* a, int64_t la, const char* b, int64_t lb, int64_t s) {
    int64_t as = s > 0 ? s : 0, bs = s < 0 ? -s : 0;
    if (as >= la || bs >= lb) return false;
    int64_t n = std::min(la - as, lb - bs);
    const char* p = a + as;
    const char* q = b + bs;
    for (int64_t i = 0; i < n; ++i)
        if (p[i] != q[i]) return true;
    return false;
}

// Shifts are tried outward from d0, the one that puts b's break under a's: d0, d0 + 1, d0 - 1, d0 + 2, ...
// A shift s >= 0 must keep b's first base before a's break (s < aOff) and b's break before a's last base
// (s + bOff < la - 1); a negative one the same with a and b swapped.
// Worked example: a = "ACGTTGCA" broken after 3 bases, b = "GTTGCAAA" broken after 1. d0 = 3 - 1 = 2, and the
// overlap at 2, a[2..8) = "GTTGCA" against b[0..6), has no differing base: the shift is 2. With b = "GTAGCAAA"
// it differs, and so it does at 1 and 0; 3 and 4 are not admissible (P = min(3, 8 - 1 - 1) = 3, Q = 1) and
// M = max(min(3, 6), min(1, 4)) = 3 ends the search there: no shift.
bool findShiftRaw(const char* a, int32_t la, int32_t aOff, const char* b, int32_t lb, int32_t bOff, int32_t& shift) {
    const int64_t d0 = int64_t(aOff) - bOff;
    const int64_t P = std::min<int64_t>(aOff, int64_t(la) - bOff - 1);
    const int64_t Q = std::min<int64_t>(bOff, int64_t(lb) - aOff - 1);
    // unsigned minima: a negative difference counts as very large
    const uint32_t m1 = std::min(uint32_t(aOff), uint32_t(lb - bOff - 1));
    const uint32_t m2 = std::min(uint32_t(bOff), uint32_t(la - aOff - 1));
    const uint32_t M = std::max(m1, m2);
    auto admissible = [&](int64_t s) { return (s >= 0 && s < P) || (s < 0 && -Q < s); };
    for (uint32_t k = 0; k < M; ++k) {
        int64_t s = d0 + k;
        if (admissible(s) && !overlapDiffersRaw(a, la, b, lb, s)) {
            shift = int32_t(s);
            return true;
        }
        if (k == 0) continue;
        s = d0 - int64_t(k);
        if (admissible(s) && !overlapDiffersRaw(a, la, b, lb, s)) {
            shift = int32_t(s);
            return true;
        }
    }
    return false;
}

}  // namespace

char complementBase(char base) {
    switch (base) {
        case 'A': return 'T';
        case 'C': return 'G';
        case 'G': return 'C';
        case 'T': return 'A';
        case 'N': return 'N';
        default:
            fprintf(stderr, "unrecognized base %c\n", base);
            return 'N';
    }
}

std::string reverseComplement(const char* bases, size_t length) {
    std::string out(length, 'N');
    for (size_t i = 0; i < length; ++i) {
        char b = bases[length - 1 - i];
        char c;
        switch (b) {
            case 'A': c = 'T'; break;
            case 'C': c = 'G'; break;
            case 'G': c = 'C'; break;
            case 'T': c = 'A'; break;
            case 'N': c = 'N'; break;
            default:
                fprintf(stderr, "unrecognized base %c\n", b);
                c = b;
        }
        out[i] = c;
    }
    return out;
}

std::string reverseComplement(const std::string& bases) { return reverseComplement(bases.data(), bases.size()); }

JunctionSeq joinedSequence(const SvEvidence& e) {
    JunctionSeq j;
    if (e.side == 'L') {
        j.seq = e.clip + e.anchor;
        j.offset = int32_t(e.clip.size());
    } else {
        j.seq = e.anchor + e.clip;
        j.offset = int32_t(e.anchor.size());
    }
    return j;
}

std::pair<JunctionSeq, JunctionSeq> joinedSequenceBothStrands(const SvEvidence& e) {
    JunctionSeq f = joinedSequence(e);
    JunctionSeq r{reverseComplement(f.seq), int32_t(f.seq.size()) - f.offset};
    return {std::move(f), std::move(r)};
}

bool overlapDiffers(const std::string& a, const std::string& b, int64_t s) {
    return overlapDiffersRaw(a.data(), int64_t(a.size()), b.data(), int64_t(b.size()), s);
}

bool findShift(const std::string& a, int32_t aOff, const std::string& b, int32_t bOff, int32_t& shift) {
    return findShiftRaw(a.data(), int32_t(a.size()), aOff, b.data(), int32_t(b.size()), bOff, shift);
}

bool matchesJunction(const JunctionSeq& a, const JunctionSeq& b) {
    int32_t s;
    return findShift(a.seq, a.offset, b.seq, b.offset, s);
}

// At shift s the union of a and b starts with whichever begins first (b when s < 0) and ends with whichever
// ends last (b when la - s < lb); both break points are then cut out of that one sequence.
// Worked example: a = "ACGTTGCA" (break after 3), b = "GTTGCAAA" (break after 1), s = 2: a begins first and b
// ends last, so the union is "ACG" + "TTGCAAA"; a's break falls after "ACG", and so does b's (s + bOff = 3):
// aLeft = bLeft = "ACG", aRight = bRight = b[1..) = "TTGCAAA".
void mergeAtShift(const std::string& a, const std::string& b, int32_t s, int32_t aOff, int32_t bOff,
                  std::string& aLeft, std::string& aRight, std::string& bLeft, std::string& bRight) {
    const int64_t la = int64_t(a.size()), lb = int64_t(b.size());
    if (s < 0) {
        aLeft = prefix(b, int64_t(aOff) - s);
        bLeft = prefix(b, bOff);
    } else {
        aLeft = prefix(a, aOff);
        bLeft = prefix(a, int64_t(s) + bOff);
    }
    if (la - s < lb) {
        aRight = suffix(b, int64_t(aOff) - s);
        bRight = suffix(b, bOff);
    } else {
        aRight = suffix(a, aOff);
        bRight = suffix(a, int64_t(s) + bOff);
    }
}

bool findOverlap(const JunctionSeq& a, const JunctionSeq& b, std::string& aLeft, std::string& aRight,
                 std::string& bLeft, std::string& bRight) {
    int32_t s;
    if (!findShift(a.seq, a.offset, b.seq, b.offset, s)) return false;
    mergeAtShift(a.seq, b.seq, s, a.offset, b.offset, aLeft, aRight, bLeft, bRight);
    return true;
}

// Worked example: x = "AACCGGTT", y = "GGTTCC", t = 6. Shifts 1 to 5 are tried; at 4 the overlap x[4..8) =
// "GGTT" equals y[0..4), so 6 - 4 = 2 of y's bases ("GG") lie before x's position 6.
int32_t findJoin(const std::string& x, const std::string& y, int32_t t) {
    const int64_t ly = int64_t(y.size());
    if (ly <= 1) return -1;
    for (int64_t s = int64_t(t) - ly + 1; s <= int64_t(t) - 1; ++s)
        if (!overlapDiffers(x, y, s)) return int32_t(int64_t(t) - s);
    return -1;
}

}  // namespace korva::sv
