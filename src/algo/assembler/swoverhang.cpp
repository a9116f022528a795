// Incremental SOFTCLIP aligner of sorted haplotypes against one padded reference: forward rows reused over common
// prefixes, backward rows over common suffixes, and a join traceback that rebuilds the path below the last forward
// row from the cells that lie on optimal alignments.
#include <cassert>
#include <stdexcept>

#include "algo/assembler/smithwaterman.h"
#include "algo/assembler/swinternal.h"

namespace SMITHWATERMAN {

namespace {

constexpr int32_t NEG = kMinusInfinity;
constexpr int32_t kBackwardMinusInfinity = -1000000000;

inline int32_t sub(char a, char b, const SWParameters& p) { return a == b ? p.match : p.mismatch; }

struct Fill {
    const OverhangWorkspace& ws;
    const char* ref;
    int nr;
    const char* alt;
    int na;
    const SWParameters& p;

    size_t at(int i, int j) const { return static_cast<size_t>(i) * ws.stride + j; }

    // Forward rows from..to (rows: haplotype bases, columns: reference bases). The diagonal wins every tie, an
    // insertion wins a tie with a deletion; a gap is opened only when that scores strictly more than extending.
    void forward(int from, int to) const {
        for (int i = from; i <= to; ++i) {
            int32_t* H = ws.fwdH + at(i, 0);
            int32_t* C = ws.fwdChoice + at(i, 0);
            int32_t* E = ws.fwdE + at(i, 0);
            int32_t* EL = ws.fwdELen + at(i, 0);
            const int32_t* Hp = H - ws.stride;
            const int32_t* Ep = E - ws.stride;
            const int32_t* ELp = EL - ws.stride;
            const char a = alt[i - 1];
            int32_t run = NEG;
            int32_t runLen = 0;
            for (int j = 1; j <= nr; ++j) {
                int32_t o = H[j - 1] + p.gapOpen, x = run + p.gapExtend;
                if (o > x) {
                    run = o;
                    runLen = 1;
                } else {
                    run = x;
                    ++runLen;
                }
                o = Hp[j] + p.gapOpen;
                x = Ep[j] + p.gapExtend;
                if (o > x) {
                    E[j] = o;
                    EL[j] = 1;
                } else {
                    E[j] = x;
                    EL[j] = ELp[j] + 1;
                }
                int32_t d = Hp[j - 1] + sub(a, ref[j - 1], p);
                if (run > E[j]) {
                    if (run > d) {
                        H[j] = run;
                        C[j] = runLen;
                    } else {
                        H[j] = d;
                        C[j] = 0;
                    }
                } else if (E[j] > d) {
                    H[j] = E[j];
                    C[j] = -EL[j];
                } else {
                    H[j] = d;
                    C[j] = 0;
                }
            }
        }
    }

    // Backward rows from..to: row k holds the last k haplotype bases, column l the last l reference bases.
    // bwdH is the best score of the remainder, bwdE of one that starts with an insertion, bwdF with a deletion.
    void backward(int from, int to) const {
        for (int k = from; k <= to; ++k) {
            int32_t* H = ws.bwdH + at(k, 0);
            int32_t* E = ws.bwdE + at(k, 0);
            int32_t* F = ws.bwdF + at(k, 0);
            const int32_t* Hp = H - ws.stride;
            const int32_t* Ep = E - ws.stride;
            const char a = alt[na - k];
            int32_t run = kBackwardMinusInfinity;
            for (int l = 1; l <= nr; ++l) {
                int32_t o = H[l - 1] + p.gapOpen, x = run + p.gapExtend;
                run = o > x ? o : x;
                F[l] = run;
                o = Hp[l] + p.gapOpen;
                x = Ep[l] + p.gapExtend;
                E[l] = o > x ? o : x;
                int32_t d = Hp[l - 1] + sub(a, ref[nr - l], p);
                int32_t h = d > E[l] ? d : E[l];
                H[l] = h > run ? h : run;
            }
        }
    }

    // Best remainder of an alignment at forward cell (i, j) in each state (i > the last forward row).
    int32_t remH(int i, int j) const { return ws.bwdH[at(na - i, nr - j)]; }
    int32_t remV(int i, int j) const {
        int32_t c = ws.bwdE[at(na - i, nr - j)] - p.gapOpen + p.gapExtend;
        int32_t h = remH(i, j);
        return c > h ? c : h;
    }
    int32_t remF(int i, int j) const {
        int32_t c = ws.bwdF[at(na - i, nr - j)] - p.gapOpen + p.gapExtend;
        int32_t h = remH(i, j);
        return c > h ? c : h;
    }
};

// The plain traceback over the forward choices from the best end cell: last row first (later columns win ties),
// then the last column (greater, or equal and closer to the diagonal), trailing haplotype bases clipped.
template <class Value>
void forwardTraceback(SWResult& result, const OverhangWorkspace& ws, int nr, int na, Value value) {
    int bi = na, bj = 1;
    int32_t best = value(na, 1);
    for (int j = 2; j <= nr; ++j) {
        int32_t v = value(na, j);
        if (v >= best) {
            best = v;
            bj = j;
        }
    }
    int clip = 0;
    for (int i = 1; i <= na; ++i) {
        int32_t v = value(i, nr);
        int dNew = nr - i < 0 ? i - nr : nr - i;
        int dOld = bj - bi < 0 ? bi - bj : bj - bi;
        if (v > best || (v == best && dNew < dOld)) {
            best = v;
            bi = i;
            bj = nr;
            clip = na - i;
        }
    }
    result.score = best;
    Cigar rev;
    rev.reserve(5);
    if (clip > 0) rev.appendMerge(clip, CigarOperator::S);
    detail::TracebackBuilder tb(rev);
    int i = bi, j = bj;
    while (i > 0 && j > 0) {
        int32_t c = ws.fwdChoice[static_cast<size_t>(i) * ws.stride + j];
        if (c == 0) {
            tb.step(CigarOperator::M, 1);
            --i;
            --j;
        } else if (c > 0) {
            if (c > j) c = j;
            tb.step(CigarOperator::D, c);
            j -= c;
        } else {
            if (-c > i) c = -i;
            tb.step(CigarOperator::I, -c);
            i += c;
        }
    }
    tb.flush();
    if (i > 0) rev.appendMerge(i, CigarOperator::S);
    result.alignmentOffset = j;
    result.cigar->reserve(rev.size() > 5 ? rev.size() : 5);
    for (size_t k = rev.size(); k-- > 0;) result.cigar->add(rev[k].length, rev[k].op);
}

// Join traceback: forward rows 0..f are exact, backward rows give the best remainder of every cell below row f.
// Rows f+1..na are filled forwards by the forward recurrence, but only over cells whose state lies on an optimal
// alignment (forward score + best remainder = the optimum); every other state is set to minus infinity. The
// states that stay are exactly those of the full forward fill on optimal paths, with the same choices and gap
// lengths, so the traceback equals that of a full fill while touching only a thin band below row f.
void joinTraceback(SWResult& result, const Fill& fl, int f) {
    const OverhangWorkspace& ws = fl.ws;
    const SWParameters& p = fl.p;
    const int nr = fl.nr, na = fl.na;
    const char* ref = fl.ref;
    const char* alt = fl.alt;

    // The optimum: ends in the last column at or above row f, paths through row f+1, and starts in column 0 below.
    int32_t T = NEG;
    for (int i = 1; i <= f; ++i) T = std::max(T, ws.fwdH[fl.at(i, nr)]);
    for (int i = f + 1; i < na; ++i) T = std::max(T, fl.remH(i, 0));

    // Row f+1 in full (it follows the exact row f).
    const int r1 = f + 1;
    {
        int32_t* H = ws.fwdH + fl.at(r1, 0);
        int32_t* C = ws.fwdChoice + fl.at(r1, 0);
        int32_t* E = ws.fwdE + fl.at(r1, 0);
        int32_t* EL = ws.fwdELen + fl.at(r1, 0);
        const int32_t* Hp = H - ws.stride;
        const int32_t* Ep = E - ws.stride;
        const int32_t* ELp = EL - ws.stride;
        const char a = alt[r1 - 1];
        int32_t run = NEG, runLen = 0;
        for (int j = 1; j <= nr; ++j) {
            int32_t o = H[j - 1] + p.gapOpen, x = run + p.gapExtend;
            if (o > x) {
                run = o;
                runLen = 1;
            } else {
                run = x;
                ++runLen;
            }
            o = Hp[j] + p.gapOpen;
            x = Ep[j] + p.gapExtend;
            if (o > x) {
                E[j] = o;
                EL[j] = 1;
            } else {
                E[j] = x;
                EL[j] = ELp[j] + 1;
            }
            int32_t d = Hp[j - 1] + sub(a, ref[j - 1], p);
            if (run > E[j]) {
                H[j] = run > d ? run : d;
                C[j] = run > d ? runLen : 0;
            } else {
                H[j] = E[j] > d ? E[j] : d;
                C[j] = E[j] > d ? -EL[j] : 0;
            }
            T = std::max(T, H[j] + fl.remH(r1, j));
            T = std::max(T, E[j] + fl.remV(r1, j));
            T = std::max(T, run + fl.remF(r1, j));
        }
        int lo = nr + 1, hi = 0;
        for (int j = 1; j <= nr; ++j) {
            if (H[j] + fl.remH(r1, j) != T) H[j] = NEG;
            if (E[j] + fl.remV(r1, j) != T) E[j] = NEG;
            if (H[j] != NEG || E[j] != NEG) {
                lo = std::min(lo, j);
                hi = std::max(hi, j);
            }
        }
        ws.rowLow[r1] = lo;
        ws.rowHigh[r1] = hi;
    }

    auto col0Live = [&](int i) { return i < na && fl.remH(i, 0) == T; };
    for (int i = r1 + 1; i <= na; ++i) {
        int32_t* H = ws.fwdH + fl.at(i, 0);
        int32_t* C = ws.fwdChoice + fl.at(i, 0);
        int32_t* E = ws.fwdE + fl.at(i, 0);
        int32_t* EL = ws.fwdELen + fl.at(i, 0);
        const int32_t* Hp = H - ws.stride;
        const int32_t* Ep = E - ws.stride;
        const int32_t* ELp = EL - ws.stride;
        const int plo = ws.rowLow[i - 1], phi = ws.rowHigh[i - 1];
        auto prevH = [&](int j) { return j == 0 ? 0 : (j >= plo && j <= phi ? Hp[j] : NEG); };
        const bool fromColumn0 = col0Live(i) || col0Live(i - 1);
        int lo = nr + 1, hi = 0;
        if (plo > phi && !fromColumn0) {
            ws.rowLow[i] = lo;
            ws.rowHigh[i] = hi;
            continue;
        }
        int j = fromColumn0 ? 1 : std::max(1, plo);
        int32_t left = j == 1 ? 0 : NEG;  // H of the cell left of j
        const char a = alt[i - 1];
        int32_t run = NEG, runLen = 0;
        for (; j <= nr; ++j) {
            int32_t o = left + p.gapOpen, x = run + p.gapExtend;
            if (o > x) {
                run = o;
                runLen = 1;
            } else {
                run = x;
                ++runLen;
            }
            int32_t e, el;
            bool prevLive = j >= plo && j <= phi;
            o = prevH(j) + p.gapOpen;
            x = (prevLive ? Ep[j] : NEG) + p.gapExtend;
            if (o > x) {
                e = o;
                el = 1;
            } else {
                e = x;
                el = (prevLive ? ELp[j] : 0) + 1;
            }
            int32_t d = prevH(j - 1) + sub(a, ref[j - 1], p);
            int32_t h, c;
            if (run > e) {
                h = run > d ? run : d;
                c = run > d ? runLen : 0;
            } else {
                h = e > d ? e : d;
                c = e > d ? -el : 0;
            }
            if (h + fl.remH(i, j) != T) h = NEG;
            if (e + fl.remV(i, j) != T) e = NEG;
            H[j] = h;
            E[j] = e;
            EL[j] = el;
            C[j] = c;
            left = h;
            if (h != NEG || e != NEG) {
                lo = std::min(lo, j);
                hi = std::max(hi, j);
            }
            if (j > phi && h == NEG && run + fl.remF(i, j) != T) break;
        }
        ws.rowLow[i] = lo;
        ws.rowHigh[i] = hi;
    }

    forwardTraceback(result, ws, nr, na, [&](int i, int j) -> int32_t {
        if (i <= f) return ws.fwdH[fl.at(i, j)];
        return j >= ws.rowLow[i] && j <= ws.rowHigh[i] ? ws.fwdH[fl.at(i, j)] : NEG;
    });
    assert(result.score == T);
}

}  // namespace

void SWPairwiseAlignment::alignOverhang(SWResult& result, const char* ref, int refLen, const char* alt, int altLen,
                                        const SWParameters* params, OverhangWorkspace& ws, int reusePrefixRows,
                                        int lastForwardRow, int prevSuffixRows, int curSuffixRows) {
    if (overhand_strategy != SOFTCLIP)
        throw std::runtime_error("Should not use overhand_strategy other than SOFTCLIP");
    detail::checkInputs(refLen, altLen);
    const int p = reusePrefixRows, f = lastForwardRow, s0 = prevSuffixRows, s1 = curSuffixRows;
    assert(refLen + 1 <= ws.stride && altLen + 1 <= ws.rows);
    assert(p >= 0 && f >= 0 && f <= altLen);  // p may pass f: rows 0..f are then all valid already
    assert(s0 >= 0 && s1 >= 0);
    assert(s1 < 3 ? f == altLen : f == altLen - s1);
    Fill fl{ws, ref, refLen, alt, altLen, *params};
    if (p < f) fl.forward(p + 1, f);
    auto plain = [&] {
        forwardTraceback(result, ws, refLen, altLen,
                         [&](int i, int j) { return ws.fwdH[static_cast<size_t>(i) * ws.stride + j]; });
    };
    if (s0 < s1) {
        if (s1 < 3) return plain();
        fl.backward(s0 > 1 ? s0 : 1, s1 - 1);
    } else if (s1 <= 2) {
        return plain();
    }
    joinTraceback(result, fl, f);
}

}  // namespace SMITHWATERMAN
