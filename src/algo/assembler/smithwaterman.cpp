// SWPairwiseAlignment: the standard fill (SSE2 kernel beside its scalar twin) with the re-derived traceback, and
// the scalar local, alphabet and alternate-path fills with the recorded-choice traceback.
#include "algo/assembler/smithwaterman.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/assembler/swinternal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define KORVA_SW_SSE2 1
#endif

namespace SMITHWATERMAN {

// The pointer itself is kept and only the Cigar it points at is emptied; a null pointer is
// tolerated here.
void SWResult::reset() {
    if (cigar) cigar->clear();
    alignmentOffset = -1;
    score = 0;
    endRow = -1;
    endColumn = -1;
    alternatePath = false;
    ambiguousIndel = false;
}

namespace detail {

void checkInputs(int refLen, int altLen) {
    if (refLen <= 0) throw std::runtime_error("strlen(reference) == 0");
    if (altLen <= 0) throw std::runtime_error("strlen(read) == 0");
}

namespace {

// Columns 0..altLen rounded up to a multiple of four, so that each row is made of whole SSE2
// vectors. With altLen 5, the 6 columns become (5 + 1 + 3) & ~3 = 8; with altLen 8, the 9 columns
// become 12.
int rowStride(int altLen) { return (altLen + 1 + 3) & ~3; }

// Profile row of a reference byte: A, C, G, T have their own rows, every other byte is scored as N.
struct ProfileIndex {
    uint8_t row[256];
    ProfileIndex() {
        // Lower-case letters are not set below, so they stay in row 4 as well.
        memset(row, 4, sizeof row);
        row[static_cast<uint8_t>('A')] = 0;
        row[static_cast<uint8_t>('C')] = 1;
        row[static_cast<uint8_t>('G')] = 2;
        row[static_cast<uint8_t>('T')] = 3;
    }
};
// The table is a function-local static: it is built on the first call and then shared read-only by
// all fills and tracebacks.
const ProfileIndex& profileIndex() {
    static const ProfileIndex table;
    return table;
}
// The order must agree with the row numbers set in ProfileIndex, since both buildProfile and
// standardSubstitution index by them.
constexpr char kProfileLetters[5] = {'A', 'C', 'G', 'T', 'N'};

// Recomputes one profile cell for the traceback and must agree exactly with buildProfile, because
// the traceback recognises a diagonal step by equality of scores. Only the reference byte is
// folded to N: an alternative N therefore matches any reference byte other than A, C, G and T,
// while a lower-case alternative byte matches nothing.
inline int32_t standardSubstitution(char refBase, char altBase, const SWParameters& p) {
    char r = kProfileLetters[profileIndex().row[static_cast<uint8_t>(refBase)]];
    return altBase == r ? p.match : p.mismatch;
}

// Score of border cell k in row 0 or column 0. The anchored strategies pay for a leading gap: with
// gapOpen -10 and gapExtend -1, k = 3 gives -10 + 2 * -1 = -12. The others start anywhere along
// the border for free.
inline int32_t border(int k, const SWParameters& p, int strategy) {
    if (k == 0 || (strategy != ANCHOR_BOTH && strategy != ANCHOR_START)) return 0;
    return p.gapOpen + (k - 1) * p.gapExtend;
}

// Rows of the profile are stored shifted by one column: cell j (1..altLen) scores alt[j - 1], so that the
// diagonal term of column j reads H[i-1][j-1] + profile[j] at the same offsets as the vertical term.
void buildProfile(int32_t* prof, int stride, const char* alt, int altLen, const SWParameters& p) {
    for (int r = 0; r < 5; ++r) {
        int32_t* row = prof + static_cast<size_t>(r) * stride;
        // Column 0 has no alternative base. The zero lets the SSE2 kernel add the profile to the
        // border value in lane 0 without changing it.
        row[0] = 0;
        for (int j = 1; j <= altLen; ++j) row[j] = alt[j - 1] == kProfileLetters[r] ? p.match : p.mismatch;
        // The kernel loads whole vectors, so the padding needs defined values. Scores computed
        // there never reach a real column, as every dependency runs from left to right or straight
        // down.
        for (int j = altLen + 1; j < stride; ++j) row[j] = 0;
    }
}

// Two passes over the row: the first takes the better of the vertical gap and the diagonal, which
// need only the previous row; the second adds the horizontal gap, which must run left to right
// because F[j] depends on the finished H[j - 1].
void fillRowScalar(int32_t* H, int32_t* E, int32_t* F, const int32_t* Hp, const int32_t* Ep, const int32_t* prof,
                   int altLen, int32_t borderValue, const SWParameters& p) {
    for (int j = 0; j <= altLen; ++j) {
        int32_t e = Ep[j] + p.gapExtend;
        int32_t o = Hp[j] + p.gapOpen;
        E[j] = e > o ? e : o;
        // Column 0 has no diagonal neighbour, so the border score takes that place.
        int32_t d = j == 0 ? borderValue : Hp[j - 1] + prof[j];
        H[j] = E[j] > d ? E[j] : d;
    }
    // No insertion can end before the first alternative base; minus infinity forces the gap at
    // column 1 to be opened from H[0].
    F[0] = kMinusInfinity;
    for (int j = 1; j <= altLen; ++j) {
        int32_t e = F[j - 1] + p.gapExtend;
        int32_t o = H[j - 1] + p.gapOpen;
        F[j] = e > o ? e : o;
        if (F[j] > H[j]) H[j] = F[j];
    }
}

#ifdef KORVA_SW_SSE2
// SSE2 has no packed maximum for signed 32-bit integers, so the larger lanes are picked with a
// comparison mask.
inline __m128i max32(__m128i a, __m128i b) {
    __m128i gt = _mm_cmpgt_epi32(a, b);
    return _mm_or_si128(_mm_and_si128(gt, a), _mm_andnot_si128(gt, b));
}
inline int32_t lane3(__m128i v) { return _mm_cvtsi128_si32(_mm_srli_si128(v, 12)); }

// One row of the standard fill, four columns per step. The vertical and diagonal terms are vector operations.
// The horizontal chain F[j] = max(F[j-1] + ext, H[j-1] + open) equals, when opening costs at least as much as
// extending, a max-plus prefix scan over the pre-F scores Hd (a gap opened after a gap never beats extending it),
// which runs in two shift steps per block; otherwise the chain is resolved serially inside each block.
void fillRowSSE2(int32_t* H, int32_t* E, int32_t* F, const int32_t* Hp, const int32_t* Ep, const int32_t* prof,
                 int stride, int32_t borderValue, const SWParameters& p) {
    const __m128i vOpen = _mm_set1_epi32(p.gapOpen);
    const __m128i vExt = _mm_set1_epi32(p.gapExtend);
    const __m128i vExt2 = _mm_set1_epi32(2 * p.gapExtend);
    // Distance of each lane from the last column of the previous block: a gap carried in from
    // there is extended once to reach lane 0 and four times to reach lane 3.
    const __m128i vCarrySteps = _mm_setr_epi32(p.gapExtend, 2 * p.gapExtend, 3 * p.gapExtend, 4 * p.gapExtend);
    // Byte shifts bring in zeros, which would beat negative scores in a maximum. Or-ing these
    // constants into the emptied lanes turns the zeros into minus infinity.
    const __m128i negLane0 = _mm_setr_epi32(kMinusInfinity, 0, 0, 0);
    const __m128i negLanes01 = _mm_setr_epi32(kMinusInfinity, kMinusInfinity, 0, 0);
    // With gapOpen -10 and gapExtend -1 the scan applies. If opening were cheaper than extending,
    // F would depend on scores that already include F, and only the serial loop would give the
    // right result.
    const bool scan = p.gapOpen <= p.gapExtend;
    // F and H of the last column of the previous block, the only values that pass from block to
    // block.
    int32_t Fc = kMinusInfinity, Hc = 0;
    for (int j = 0; j < stride; j += 4) {
        // Aligned loads and stores rely on standardFill aligning the matrices to 16 bytes and on
        // the stride being a multiple of four.
        __m128i hp = _mm_load_si128(reinterpret_cast<const __m128i*>(Hp + j));
        __m128i ep = _mm_load_si128(reinterpret_cast<const __m128i*>(Ep + j));
        __m128i e = max32(_mm_add_epi32(ep, vExt), _mm_add_epi32(hp, vOpen));
        // The first block shifts the previous row up by one lane and puts the border value in lane
        // 0, since loading from Hp - 1 would read a cell outside the row. Later blocks can load
        // the shifted row directly, but unaligned.
        __m128i diagPrev = j == 0 ? _mm_or_si128(_mm_slli_si128(hp, 4), _mm_cvtsi32_si128(borderValue))
                                  : _mm_loadu_si128(reinterpret_cast<const __m128i*>(Hp + j - 1));
        __m128i d = _mm_add_epi32(diagPrev, _mm_load_si128(reinterpret_cast<const __m128i*>(prof + j)));
        __m128i hd = max32(e, d);
        _mm_store_si128(reinterpret_cast<__m128i*>(E + j), e);
        // The first block is resolved serially even when the scan applies, because column 0 has a
        // fixed F and no left neighbour.
        if (j == 0 || !scan) {
            alignas(16) int32_t hv[4], fv[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(hv), hd);
            int k = 0;
            if (j == 0) {
                fv[0] = kMinusInfinity;
                Fc = fv[0];
                Hc = hv[0];
                k = 1;
            }
            for (; k < 4; ++k) {
                int32_t fe = Fc + p.gapExtend, fo = Hc + p.gapOpen;
                fv[k] = fe > fo ? fe : fo;
                if (fv[k] > hv[k]) hv[k] = fv[k];
                Fc = fv[k];
                Hc = hv[k];
            }
            _mm_store_si128(reinterpret_cast<__m128i*>(H + j), _mm_load_si128(reinterpret_cast<__m128i*>(hv)));
            _mm_store_si128(reinterpret_cast<__m128i*>(F + j), _mm_load_si128(reinterpret_cast<__m128i*>(fv)));
            continue;
        }
        // Lane k now holds the score of a gap opened just left of it, from Hd inside the block and
        // from the finished Hc for lane 0.
        __m128i t = _mm_add_epi32(_mm_or_si128(_mm_slli_si128(hd, 4), _mm_cvtsi32_si128(Hc)), vOpen);
        __m128i v = max32(t, _mm_add_epi32(_mm_set1_epi32(Fc), vCarrySteps));
        // After this step each lane has seen gaps starting up to one lane to its left, and after
        // the next up to three. With gapExtend -1 and v = {-5, -20, -20, -20}, the first step
        // gives {-5, -6, -20, -20} and the second {-5, -6, -7, -8}.
        v = max32(v, _mm_add_epi32(_mm_or_si128(_mm_slli_si128(v, 4), negLane0), vExt));
        v = max32(v, _mm_add_epi32(_mm_or_si128(_mm_slli_si128(v, 8), negLanes01), vExt2));
        __m128i h = max32(hd, v);
        _mm_store_si128(reinterpret_cast<__m128i*>(F + j), v);
        _mm_store_si128(reinterpret_cast<__m128i*>(H + j), h);
        Fc = lane3(v);
        Hc = lane3(h);
    }
}
#endif

}  // namespace

// Three matrices of refLen + 1 rows, five profile rows, and four cells to spare for aligning the
// start. For refLen 10 and altLen 5 the stride is 8, so (11 * 3 + 5) * 8 + 4 = 308. The 64-bit
// result lets ensureBuffer reject sizes that would not fit an int.
int64_t standardFillCells(int refLen, int altLen) {
    int64_t s = rowStride(altLen);
    return ((static_cast<int64_t>(refLen) + 1) * 3 + 5) * s + 4;
}

// Decided when the file is compiled, not by asking the processor at run time.
bool vectorFillAvailable() {
#ifdef KORVA_SW_SSE2
    return true;
#else
    return false;
#endif
}

// Lays out H, E, F and the profile one after another in the caller's buffer and fills row by row,
// each row from the one above. The returned pointers refer into that buffer and own nothing, so
// they hold only until it is refilled or freed.
StandardMatrices standardFill(int32_t* buffer, const char* ref, int refLen, const char* alt, int altLen,
                              const SWParameters& p, int strategy, bool vector) {
    const int S = rowStride(altLen);
    // Rounds up to the next 16-byte boundary, which uses up some of the four spare cells counted
    // by standardFillCells.
    int32_t* base = reinterpret_cast<int32_t*>((reinterpret_cast<uintptr_t>(buffer) + 15) & ~uintptr_t(15));
    const size_t matCells = (static_cast<size_t>(refLen) + 1) * S;
    StandardMatrices m{base, base + matCells, base + 2 * matCells, S};
    int32_t* prof = base + 3 * matCells;
    buildProfile(prof, S, alt, altLen, p);

    // Row 0 holds the border scores. E and F start at minus infinity, so the first deletion in any
    // column has to be opened from H rather than extended.
    for (int j = 0; j < S; ++j) {
        m.H[j] = j <= altLen ? border(j, p, strategy) : 0;
        m.E[j] = kMinusInfinity;
        m.F[j] = kMinusInfinity;
    }
    const ProfileIndex& pi = profileIndex();
    for (int i = 1; i <= refLen; ++i) {
        int32_t* H = m.H + static_cast<size_t>(i) * S;
        int32_t* E = m.E + static_cast<size_t>(i) * S;
        int32_t* F = m.F + static_cast<size_t>(i) * S;
        const int32_t* Hp = H - S;
        const int32_t* Ep = E - S;
        const int32_t* pr = prof + static_cast<size_t>(pi.row[static_cast<uint8_t>(ref[i - 1])]) * S;
        int32_t b = border(i, p, strategy);
#ifdef KORVA_SW_SSE2
        if (vector) {
            fillRowSSE2(H, E, F, Hp, Ep, pr, S, b, p);
            continue;
        }
#endif
        fillRowScalar(H, E, F, Hp, Ep, pr, altLen, b, p);
    }
    return m;
}

// i and j are the reference and alternative bases still unaligned in front of the walk's last
// cell. The pending segment lies nearer the end than this remainder, so it has to enter rev first.
// result.cigar must not be null, and elements are added to whatever it already holds.
void finishTraceback(SWResult& result, Cigar& rev, TracebackBuilder& tb, int i, int j, int strategy) {
    switch (strategy) {
    case SOFTCLIP:
        tb.flush();
        if (j > 0) rev.appendMerge(j, CigarOperator::S);
        result.alignmentOffset = i;
        break;
    case OVERHANG_AS_MATCH:
        if (tb.hasPending())
            tb.flush(j);
        else if (j > 0)
            rev.appendMerge(j, CigarOperator::M);
        // Negative when the alternative starts before the reference: stopping at i = 0 with j = 3
        // gives -3.
        result.alignmentOffset = i - j;
        break;
    default:
        tb.flush();
        // Anchored at the start, the alignment covers both sequences from their first base, so the
        // remainder becomes a leading gap and the offset is 0.
        if (i > 0)
            rev.appendMerge(i, CigarOperator::D);
        else if (j > 0)
            rev.appendMerge(j, CigarOperator::I);
        result.alignmentOffset = 0;
        break;
    }
    for (size_t k = rev.size(); k-- > 0;) result.cigar->add(rev[k].length, rev[k].op);
}

namespace {
// Emits the clip of an end cell in the last row as the first element (the cigar's last).
void emitClip(Cigar& rev, const EndCell& e, int strategy) {
    // findEndCell sets a clip only when it picks a cell of the last row short of the last column,
    // which it does not look for under the anchored strategies. With altLen 10 and end column 7,
    // the last 3 bases are clipped.
    if (e.clip <= 0) return;
    if (strategy == SOFTCLIP)
        rev.appendMerge(e.clip, CigarOperator::S);
    else if (strategy == OVERHANG_AS_MATCH)
        rev.appendMerge(e.clip, CigarOperator::M);
}
}  // namespace

// The standard fill stores no choices, so each step is found by testing which term produced H. The
// parameters and sequences must therefore be those given to standardFill.
void standardTraceback(SWResult& result, const StandardMatrices& m, const char* ref, int refLen, const char* alt,
                       int altLen, const SWParameters& p, int strategy) {
    const int S = m.stride;
    auto H = [&](int i, int j) { return m.H[static_cast<size_t>(i) * S + j]; };
    auto E = [&](int i, int j) { return m.E[static_cast<size_t>(i) * S + j]; };
    auto F = [&](int i, int j) { return m.F[static_cast<size_t>(i) * S + j]; };
    EndCell e = findEndCell(refLen, altLen, strategy, H);
    result.score = e.score;
    result.endRow = e.i;
    result.endColumn = e.j;
    Cigar rev;
    emitClip(rev, e, strategy);
    TracebackBuilder tb(rev);
    int i = e.i, j = e.j;
    do {
        if (i > 0 && j > 0) {
            int32_t h = H(i, j);
            // Tested first, so a diagonal step wins any tie with a gap, and an insertion wins over
            // a deletion.
            if (h == H(i - 1, j - 1) + standardSubstitution(ref[i - 1], alt[j - 1], p)) {
                tb.step(CigarOperator::M, 1);
                --i;
                --j;
            } else if (h == F(i, j)) {
                // Follows the F chain left for as long as each cell is exactly one extension
                // better. With gapOpen -10, gapExtend -1 and h = -12, the cells to the left hold
                // -11 and -10, then the chain breaks: the length is 3. On a tie the longer gap is
                // taken.
                int len = 1;
                while (len < j && F(i, j - len) == h - len * p.gapExtend) ++len;
                tb.step(CigarOperator::I, len);
                j -= len;
            } else {
                // H is the maximum of three terms, so if neither of the others matches, it came
                // from E. The length is found as above, going up the column.
                int len = 1;
                while (len < i && E(i - len, j) == h - len * p.gapExtend) ++len;
                tb.step(CigarOperator::D, len);
                i -= len;
            }
        } else if (i == 0 && j > 0) {
            // Reached only when the end cell itself lies on the border, as the loop ends as soon
            // as i or j becomes 0. A remainder left by an inner step goes to finishTraceback
            // instead.
            tb.step(CigarOperator::I, j);
            j = 0;
        } else if (j == 0 && i > 0) {
            tb.step(CigarOperator::D, i);
            i = 0;
        } else {
            break;
        }
    } while (i > 0 && j > 0);
    finishTraceback(result, rev, tb, i, j, strategy);
}

void scalarFill(ChoiceMatrices& m, ScalarFillKind kind, const char* ref, int refLen, const char* alt, int altLen,
                const SWParameters& p, int strategy, const char* alphabet, int alphabetLen) {
    if (refLen <= 0) throw std::runtime_error("strlen(reference) == 0");
    if (altLen <= 0) throw std::runtime_error("strlen(alternate) == 0");
    const int S = altLen + 1;
    m.stride = S;
    const size_t cells = (static_cast<size_t>(refLen) + 1) * S;
    // The zeros already form the free border of the unanchored strategies; only the anchored ones
    // overwrite it.
    m.H.assign(cells, 0);
    m.C.assign(cells, 0);
    const bool anchored = strategy == ANCHOR_BOTH || strategy == ANCHOR_START;
    if (anchored) {
        for (int j = 1; j <= altLen; ++j) {
            m.H[j] = p.gapOpen + (j - 1) * p.gapExtend;
            m.C[j] = -j;
        }
        for (int i = 1; i <= refLen; ++i) {
            m.H[static_cast<size_t>(i) * S] = p.gapOpen + (i - 1) * p.gapExtend;
            m.C[static_cast<size_t>(i) * S] = i;
        }
    }
    // Alphabet: each byte maps to its last index in the alphabet, other bytes to alphabetLen, which matches nothing.
    std::vector<int> code;
    std::vector<int32_t> table;
    if (kind == ScalarFillKind::Alphabet) {
        code.assign(256, alphabetLen);
        for (int k = 0; k < alphabetLen; ++k) code[static_cast<uint8_t>(alphabet[k])] = k;
        const int n = alphabetLen + 1;
        // The extra row and column for unknown bytes keep the mismatch score throughout. With the
        // alphabet ACGT, N gets code 4, and N against N is a mismatch.
        table.assign(static_cast<size_t>(n) * n, p.mismatch);
        for (int k = 0; k < alphabetLen; ++k) table[static_cast<size_t>(k) * n + k] = p.match;
    }
    // Best score and length of a deletion ending in each column. They carry over from row to row,
    // so no full matrix of gap scores is needed.
    std::vector<int32_t> bestV(S, kMinusInfinity);
    std::vector<int> lenV(S, 0);
    for (int i = 1; i <= refLen; ++i) {
        int32_t* H = m.H.data() + static_cast<size_t>(i) * S;
        int32_t* C = m.C.data() + static_cast<size_t>(i) * S;
        const int32_t* Hp = H - S;
        // The insertion state belongs to one row and starts afresh with each.
        int32_t bestH = kMinusInfinity;
        int lenH = 0;
        for (int j = 1; j <= altLen; ++j) {
            int32_t o = Hp[j] + p.gapOpen, x = bestV[j] + p.gapExtend;
            // On equal scores the existing gap is extended, so the longer length is recorded.
            if (o > x) {
                bestV[j] = o;
                lenV[j] = 1;
            } else {
                bestV[j] = x;
                ++lenV[j];
            }
            o = H[j - 1] + p.gapOpen;
            x = bestH + p.gapExtend;
            if (o > x) {
                bestH = o;
                lenH = 1;
            } else {
                bestH = x;
                ++lenH;
            }
            int32_t sub;
            if (kind == ScalarFillKind::Alphabet)
                sub = table[static_cast<size_t>(code[static_cast<uint8_t>(ref[i - 1])]) * (alphabetLen + 1) +
                            code[static_cast<uint8_t>(alt[j - 1])]];
            else
                sub = ref[i - 1] == alt[j - 1] ? p.match : p.mismatch;
            int32_t diag = Hp[j - 1] + sub;
            int32_t v;
            int32_t c;
            // The diagonal wins ties with both gaps, and the insertion below wins ties with the
            // deletion, the same order as in standardTraceback.
            if (diag >= bestH && diag >= bestV[j]) {
                v = diag;
                c = 0;
                // Adding 2000 marks a diagonal that ties with the better gap. Insertions are
                // marked in every case, so one of length 3 is stored as -2003; deletions carry no
                // marker.
                if (kind == ScalarFillKind::AlternatePath && diag == (bestH > bestV[j] ? bestH : bestV[j])) c = 2000;
            } else if (bestH >= bestV[j]) {
                v = bestH;
                c = -lenH;
                if (kind == ScalarFillKind::AlternatePath) c -= 2000;
            } else {
                v = bestV[j];
                c = lenV[j];
            }
            if (kind == ScalarFillKind::Local && v < 0) v = 0;
            H[j] = v;
            C[j] = c;
        }
    }
}

// Walks back by the recorded choices alone, so neither sequences nor scores are needed after the
// end cell is found. alternatePath is only ever set here, never cleared, so the caller must reset
// it before the call.
void choiceTraceback(SWResult& result, const ChoiceMatrices& m, int refLen, int altLen, int strategy,
                     bool decodeMarkers) {
    EndCell e = findEndCell(refLen, altLen, strategy, [&](int i, int j) { return m.h(i, j); });
    result.score = e.score;
    result.endRow = e.i;
    result.endColumn = e.j;
    Cigar rev;
    emitClip(rev, e, strategy);
    TracebackBuilder tb(rev);
    int i = e.i, j = e.j;
    do {
        if (i > 0 && j > 0) {
            int32_t c = m.c(i, j);
            if (decodeMarkers) {
                // Strips the marker to recover the plain choice: 2000 becomes 0, a match step, and
                // -2003 becomes -3, an insertion of 3.
                if (c > 1999) {
                    c -= 2000;
                    result.alternatePath = true;
                } else if (c < -1999) {
                    c += 2000;
                    result.alternatePath = true;
                }
            }
            if (c == 0) {
                tb.step(CigarOperator::M, 1);
                --i;
                --j;
            } else if (c > 0) {
                // Keeps the walk from stepping past row 0; the insertion branch does the same for
                // column 0.
                if (c > i) c = i;
                tb.step(CigarOperator::D, c);
                i -= c;
            } else {
                if (-c > j) c = -j;
                tb.step(CigarOperator::I, -c);
                j += c;
            }
        } else if (i == 0 && j > 0) {
            tb.step(CigarOperator::I, j);
            j = 0;
        } else if (j == 0 && i > 0) {
            tb.step(CigarOperator::D, i);
            i = 0;
        } else {
            break;
        }
    } while (i > 0 && j > 0);
    finishTraceback(result, rev, tb, i, j, strategy);
}

}  // namespace detail

namespace {

// A read that occurs base for base in the reference needs no fill under SOFTCLIP. With a positive match score
// above the mismatch score and negative gap scores, every other path loses at least one match, so the best
// end cell of the last column is the end of an exact occurrence scoring altLen x match, the largest such row
// wins the tie, no last-row cell can reach that score, and the traceback walks back along the diagonal to
// column 0: altLen M at the last occurrence. Only reads of A, C, G and T qualify: each of them matches exactly
// the same reference byte (the profile scores every other reference byte as N).
bool exactOccurrence(SWResult& result, const char* ref, int refLen, const char* alt, int altLen,
                     const SWParameters& p) {
    if (altLen > refLen || p.match <= 0 || p.mismatch >= p.match || p.gapOpen >= 0 || p.gapExtend > 0) return false;
    // The product is formed in 64 bits first, so that the int score computed below cannot
    // overflow.
    if (int64_t(altLen) * p.match > INT_MAX / 2) return false;
    for (int j = 0; j < altLen; ++j) {
        const char c = alt[j];
        if (c != 'A' && c != 'C' && c != 'G' && c != 'T') return false;
    }
    const void* last = nullptr;
    const char* from = ref;
    size_t left = size_t(refLen);
    while (left >= size_t(altLen)) {
        const void* hit = memmem(from, left, alt, size_t(altLen));
        if (!hit) break;
        last = hit;
        // Moves on by one base past the start of the hit, not past its end, so that overlapping
        // occurrences count. For AA in AAAA the hits are 0, 1 and 2, giving offset 2 and end row
        // 4.
        const size_t skip = size_t(static_cast<const char*>(hit) - from) + 1;
        from += skip;
        left -= skip;
    }
    // Nothing has been written to result up to here, so the caller can go on to the full fill.
    if (!last) return false;
    const int offset = int(static_cast<const char*>(last) - ref);
    result.score = altLen * p.match;
    result.endRow = offset + altLen;
    result.endColumn = altLen;
    result.alignmentOffset = offset;
    result.cigar->add(altLen, CigarOperator::M);
    return true;
}

}  // namespace

SWPairwiseAlignment::~SWPairwiseAlignment() { free(buffer_); }

// Returns room for at least the given number of cells. Growing discards the old contents and
// invalidates pointers into the old buffer. The 512 extra cells let slightly larger requests reuse
// the block: after a request for 1000 cells, up to 1512 fit.
int32_t* SWPairwiseAlignment::ensureBuffer(int64_t cells) {
    if (cells > capacity_) {
        // Keeps the capacity within an int and the allocation below 2 GiB.
        if (cells + 512 > INT_MAX / 4) throw std::length_error("Smith-Waterman matrices too large");
        free(buffer_);
        // Cleared before malloc, so that if it fails the object is left with an empty buffer and
        // the destructor does not free the old one twice.
        buffer_ = nullptr;
        capacity_ = 0;
        buffer_ = static_cast<int32_t*>(malloc(static_cast<size_t>(cells + 512) * sizeof(int32_t)));
        if (!buffer_) throw std::bad_alloc();
        capacity_ = static_cast<int>(cells + 512);
    }
    return buffer_;
}

// Local mode or an alphabet takes the scalar fill with recorded choices, local mode having
// precedence. All else takes the standard fill, after the exact-match shortcut under SOFTCLIP. The
// work buffer is shared between calls, so one object must not run two alignments at once.
void SWPairwiseAlignment::align(SWResult& result, const char* ref, int refLen, const char* alt, int altLen,
                                const SWParameters* params, const char* alphabet, int alphabetLen) {
    detail::checkInputs(refLen, altLen);
    if (localAlignment || alphabet) {
        detail::ChoiceMatrices m;
        detail::scalarFill(m, localAlignment ? detail::ScalarFillKind::Local : detail::ScalarFillKind::Alphabet, ref,
                           refLen, alt, altLen, *params, overhand_strategy, alphabet, alphabetLen);
        // Neither of these two kinds writes alternate-path markers, so there is nothing to decode.
        detail::choiceTraceback(result, m, refLen, altLen, overhand_strategy, false);
        return;
    }
    if (overhand_strategy == SOFTCLIP && exactOccurrence(result, ref, refLen, alt, altLen, *params)) return;
    int32_t* buf = ensureBuffer(detail::standardFillCells(refLen, altLen));
    detail::StandardMatrices m =
        detail::standardFill(buf, ref, refLen, alt, altLen, *params, overhand_strategy, detail::vectorFillAvailable());
    detail::standardTraceback(result, m, ref, refLen, alt, altLen, *params, overhand_strategy);
}

// Uses the recorded-choice route for every input, because the standard fill keeps no trace of
// ties. The matrices are allocated anew on each call and the inherited work buffer is left alone.
void SWPairwiseAlignmentWithAlterPath::align(SWResult& result, const char* ref, int refLen, const char* alt,
                                             int altLen, const SWParameters* params, const char* alphabet,
                                             int alphabetLen) {
    detail::checkInputs(refLen, altLen);
    detail::ChoiceMatrices m;
    detail::ScalarFillKind kind = localAlignment ? detail::ScalarFillKind::Local
                                  : alphabet     ? detail::ScalarFillKind::Alphabet
                                                 : detail::ScalarFillKind::AlternatePath;
    detail::scalarFill(m, kind, ref, refLen, alt, altLen, *params, overhand_strategy, alphabet, alphabetLen);
    detail::choiceTraceback(result, m, refLen, altLen, overhand_strategy, true);
}

}  // namespace SMITHWATERMAN
