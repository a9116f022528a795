// Randomized equality of the alignment-quality kernel with its plain first form (every row cleared and scaled in passes of their own): states and BAQs equal on every case.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "algo/readproc/qualcal_baq.h"
#include "algo/readproc/qualcal_stats.h"
#include "readdata/bases.h"

namespace korva::readproc {

namespace {

constexpr double kInsertionEmission = 0.25;

// The kernel as first written: every row cleared in full, M/I/D interleaved per cell.
void referenceBaq(BaqScratch& sc, const BaqParams& p, const char* refText, int lRef, const char* queryText, int lQuery,
            const uint8_t* quals, int32_t* state, uint8_t* baq) {
    if (lQuery <= 0) return;
    // Without a reference window there is nothing to align: each base gets state -1 and quality 4,
    // the same floor the decoding applies at the end.
    if (lRef <= 0) {
        for (int i = 0; i < lQuery; ++i) state[i] = -1, baq[i] = 4;
        return;
    }
    const int d = std::abs(lRef - lQuery);
    // Half width of the band. It is cut to the longer sequence and then raised to the length
    // difference, because a narrower band could not hold the alignment's far corner: bandWidth 7
    // with 100 bases against 106 stays 7, against 130 it becomes 30.
    int bw = std::min(p.bandWidth, std::max(lRef, lQuery));
    bw = std::max(bw, d);
    const int stride = (2 * bw + 1) * 3 + 6;
    const size_t cells = static_cast<size_t>(lQuery + 1) * stride;
    // The scratch only grows and keeps the contents of earlier calls, whose stride may have been
    // different. Old values can therefore lie anywhere in a row, which is why a row is cleared
    // before it is filled. forward and backward grow together, so one size check serves both.
    if (sc.forward.size() < cells) {
        sc.forward.resize(cells);
        sc.backward.resize(cells);
    }
    // Rows are cleared as they are started; the backward pass reads row l_query + 1 of nothing.
    std::memset(sc.forward.data(), 0, sizeof(double) * static_cast<size_t>(stride) * 2);
    if (sc.scale.size() < static_cast<size_t>(lQuery) + 2) sc.scale.resize(static_cast<size_t>(lQuery) + 2);
    if (sc.ref.size() < static_cast<size_t>(lRef) + 2) sc.ref.resize(static_cast<size_t>(lRef) + 2);
    if (sc.query.size() < static_cast<size_t>(lQuery) + 2) sc.query.resize(static_cast<size_t>(lQuery) + 2);
    // 1-based coded sequences.
    uint8_t* ref = sc.ref.data();
    uint8_t* qry = sc.query.data();
    for (int k = 0; k < lRef; ++k) ref[k + 1] = uint8_t(baseCode(refText[k]));
    for (int i = 0; i < lQuery; ++i) qry[i + 1] = uint8_t(baseCode(queryText[i]));
    double* s = sc.scale.data();
    auto row = [&](std::vector<double>& m, int i) { return m.data() + static_cast<size_t>(i) * stride; };

    const double cd = p.gapOpen, ce = p.gapExtension;
    const double sM = 1.0 / (2 * lQuery + 2), sI = sM;
    // Transitions from M, I, D (rows) to M, I, D (columns).
    const double m[9] = {(1 - cd - cd) * (1 - sM), cd * (1 - sM), cd * (1 - sM),
                         (1 - ce) * (1 - sI),      ce * (1 - sI), 0.0,
                         1 - ce,                   0.0,           ce};
    const double bM = (1 - cd) / lRef, bI = cd / lRef;

    // Per query base: its emission against a matching and a mismatching reference base
    // (N on either side emits 1).
    std::vector<double>& em = sc.emit;
    if (em.size() < 2 * static_cast<size_t>(lQuery + 2)) em.resize(2 * static_cast<size_t>(lQuery + 2));
    for (int i = 1; i <= lQuery; ++i) {
        // Quality bytes run to 255, so the cap of 93 keeps the pair index at 187 or less.
        const int qual = std::min<int>(quals[i - 1], 93);
        em[2 * i] = p.emission[2 * qual];
        em[2 * i + 1] = p.emission[2 * qual + 1];
    }
    auto emitAt = [&](int k, int i) {
        const uint8_t r = ref[k], q = qry[i];
        if ((r | q) > 3) return 1.0;  // codes are 0..4: either is N
        return em[2 * i + (r == q ? 1 : 0)];
    };
    // Reference position k is stored at 3 * (k - base + 1) in row i. With bw 7, row 10 has base 3
    // and keeps positions 3..17 at slots 3..45; rows up to 7 have base 0 and start at slot 6.
    auto rowBase = [&](int i) { return std::max(i - bw, 0); };

    // Forward.
    {
        double* fi = row(sc.forward, 1);
        const int end = std::min(lRef, bw + 1);
        const int base = rowBase(1);
        double sum = 0;
        for (int k = 1; k <= end; ++k) {
            const int u = 3 * (k - base + 1);
            fi[u] = emitAt(k, 1) * bM;
            fi[u + 1] = kInsertionEmission * bI;
            sum += fi[u] + fi[u + 1];
        }
        s[1] = sum;
        for (int k = 3 * (1 - base + 1); k <= 3 * (end - base + 1) + 2; ++k) fi[k] /= sum;
    }
    for (int i = 2; i <= lQuery; ++i) {
        double* fi = row(sc.forward, i);
        std::memset(fi, 0, sizeof(double) * static_cast<size_t>(stride));
        const double* f1 = row(sc.forward, i - 1);
        const int beg = std::max(1, i - bw), end = std::min(lRef, i + bw);
        const int base = rowBase(i), base1 = rowBase(i - 1);
        const uint8_t q = qry[i];
        const double eMatch = em[2 * i + 1], eMis = em[2 * i];
        double sum = 0;
        // u and v10 address the same k in this row and in row i - 1, whose bases differ by one
        // once i passes bw. With bw 7, k = 3 of row 10 is slot 3 here and slot 6 in row 9.
        int u = 3 * (beg - base + 1), v10 = 3 * (beg - base1 + 1);
        for (int k = beg; k <= end; ++k, u += 3, v10 += 3) {
            const int v11 = v10 - 3, v01 = u - 3;
            const uint8_t r = ref[k];
            const double e = (r | q) > 3 ? 1.0 : r == q ? eMatch : eMis;
            fi[u] = e * (m[0] * f1[v11] + m[3] * f1[v11 + 1] + m[6] * f1[v11 + 2]);
            fi[u + 1] = kInsertionEmission * (m[1] * f1[v10] + m[4] * f1[v10 + 1]);
            fi[u + 2] = m[2] * fi[v01] + m[8] * fi[v01 + 2];
            sum += fi[u] + fi[u + 1] + fi[u + 2];
        }
        s[i] = sum;
        const double inv = 1.0 / sum;
        for (int k = 3 * (beg - base + 1); k <= 3 * (end - base + 1) + 2; ++k) fi[k] *= inv;
    }
    {
        const double* fl = row(sc.forward, lQuery);
        const int base = rowBase(lQuery);
        double sum = 0;
        for (int k = std::max(1, lQuery - bw); k <= std::min(lRef, lQuery + bw); ++k) {
            const int u = 3 * (k - base + 1);
            sum += fl[u] * sM + fl[u + 1] * sI;
        }
        s[lQuery + 1] = sum;
    }

    // Backward.
    {
        double* bl = row(sc.backward, lQuery);
        std::memset(bl, 0, sizeof(double) * static_cast<size_t>(stride));
        const int base = rowBase(lQuery);
        for (int k = std::max(1, lQuery - bw); k <= std::min(lRef, lQuery + bw); ++k) {
            const int u = 3 * (k - base + 1);
            bl[u] = sM / s[lQuery] / s[lQuery + 1];
            bl[u + 1] = sI / s[lQuery] / s[lQuery + 1];
        }
    }
    for (int i = lQuery - 1; i >= 1; --i) {
        double* bi = row(sc.backward, i);
        std::memset(bi, 0, sizeof(double) * static_cast<size_t>(stride));
        const double* b1 = row(sc.backward, i + 1);
        const int beg = std::max(1, i - bw), end = std::min(lRef, i + bw);
        const int base = rowBase(i), base1 = rowBase(i + 1);
        // y removes the deletion state from row 1, which the forward pass leaves at zero there
        // too, so no path deletes right after the first read base.
        const double y = i > 1 ? 1.0 : 0.0;
        const uint8_t q = qry[i + 1];
        const double eMatch = em[2 * (i + 1) + 1], eMis = em[2 * (i + 1)];
        int u = 3 * (end - base + 1), v10 = 3 * (end - base1 + 1);
        for (int k = end; k >= beg; --k, u -= 3, v10 -= 3) {
            const int v11 = v10 + 3, v01 = u + 3;
            double e = 0.0;
            if (k < lRef) {
                const uint8_t r = ref[k + 1];
                e = ((r | q) > 3 ? 1.0 : r == q ? eMatch : eMis) * b1[v11];
            } else {
                e = 0.0 * b1[v11];
            }
            bi[u] = e * m[0] + kInsertionEmission * m[1] * b1[v10 + 1] + m[2] * bi[v01 + 2];
            bi[u + 1] = e * m[3] + kInsertionEmission * m[4] * b1[v10 + 1];
            bi[u + 2] = (e * m[6] + m[8] * bi[v01 + 2]) * y;
        }
        const double inv = 1.0 / s[i];
        for (int k = 3 * (beg - base + 1); k <= 3 * (end - base + 1) + 2; ++k) bi[k] *= inv;
    }

    // Posterior decoding.
    for (int i = 1; i <= lQuery; ++i) {
        const double* fi = row(sc.forward, i);
        const double* bi = row(sc.backward, i);
        const int base = rowBase(i);
        double sum = 0, best = 0;
        int bestState = -1;
        for (int k = std::max(1, i - bw); k <= std::min(lRef, i + bw); ++k) {
            const int u = 3 * (k - base + 1);
            // A state packs the 0-based reference index and the kind: k = 4 gives 12 as a match
            // and 13 as an insertion. The strict comparison keeps the first of equal scores, thus
            // the lower k, and M before I. D uses no read base and is no candidate.
            double z = fi[u] * bi[u];
            if (z > best) best = z, bestState = (k - 1) << 2;
            sum += z;
            z = fi[u + 1] * bi[u + 1];
            if (z > best) best = z, bestState = (k - 1) << 2 | 1;
            sum += z;
        }
        state[i - 1] = bestState;
        // All mass in one state makes 1 - max/sum zero (or below through rounding): certain.
        const double rest = 1.0 - best / sum;
        int qv;
        // The negated test also catches NaN: with no mass in the row, 0/0 ends here as 99, with
        // state -1.
        if (!(rest > 0.0)) {
            qv = 99;
        } else {
            // The factor is 10 / ln 10 and 0.499 rounds to the nearest number: rest 0.01 gives
            // 20.0003 + 0.499, cut to 20. The ceiling is 99.
            const double v = -4.343 * std::log(rest) + 0.499;
            qv = v >= 100.0 ? 99 : static_cast<int>(v);
        }
        baq[i - 1] = static_cast<uint8_t>(qv < 4 ? 4 : qv);
    }
}

// A zero nEvery short-circuits the modulo and gives only A, C, G and T in either case; otherwise
// about one letter in nEvery is something else.
std::string randomText(std::mt19937& rng, int n, int nEvery) {
    std::string s;
    for (int i = 0; i < n; ++i) s += nEvery && rng() % nEvery == 0 ? "NnRx"[rng() % 4] : "ACGTacgt"[rng() % 8];
    return s;
}

}  // namespace

// Reads against windows of every relation (longer, shorter, far apart in length), with N bases,
// every quality byte, several bands and gap parameters, scratch reused across sizes.
TEST(QualCalBaq, EqualsRowByRowKernel) {
    std::mt19937 rng(4711);
    QualCalStats st;
    st.init(0);
    // Each kernel keeps its own scratch through all cases, so stale rows of a longer read are
    // there when a shorter one follows, and neither kernel sees the other's values.
    BaqScratch scratch, refScratch;
    int bases = 0;
    for (int iter = 0; iter < 3000; ++iter) {
        BaqParams p;
        p.emission = st.baqEmission.data();
        switch (iter % 4) {
            case 1: p.bandWidth = 1 + static_cast<int>(rng() % 20); break;
            case 2: p.gapOpen = 1e-3, p.gapExtension = 0.3; break;
            case 3: p.bandWidth = 2; break;
            default: break;
        }
        const int lQuery = 1 + static_cast<int>(rng() % (iter % 7 == 0 ? 12 : 260));
        int lRef;
        // The window may be a little longer, a little shorter or unrelated in length, and cases 1
        // and 2 can make it empty, which covers the early return.
        switch (iter % 5) {
            case 0: lRef = lQuery + 6; break;
            case 1: lRef = std::max(0, lQuery - static_cast<int>(rng() % 10)); break;
            case 2: lRef = static_cast<int>(rng() % 300); break;
            default: lRef = lQuery + static_cast<int>(rng() % 20); break;
        }
        const std::string ref = randomText(rng, lRef, iter % 3 ? 60 : 0);
        std::string query;
        if (lRef > 0 && iter % 6) {
            // Mostly the window's own bases, with substitutions.
            for (int i = 0; i < lQuery; ++i) query += ref[(i + iter % 4) % lRef];
            for (int m = static_cast<int>(rng() % 8); m > 0; --m) query[rng() % lQuery] = "ACGTN"[rng() % 5];
        } else {
            query = randomText(rng, lQuery, 40);
        }
        std::vector<uint8_t> quals(lQuery);
        for (auto& q : quals) q = static_cast<uint8_t>(iter % 10 == 0 ? rng() % 256 : rng() % 45);
        std::vector<int32_t> s1(lQuery, -7), s2(lQuery, -7);
        std::vector<uint8_t> q1(lQuery, 0), q2(lQuery, 0);
        referenceBaq(refScratch, p, ref.data(), lRef, query.data(), lQuery, quals.data(), s1.data(), q1.data());
        baqHmm(scratch, p, ref.data(), lRef, query.data(), lQuery, quals.data(), s2.data(), q2.data());
        ASSERT_EQ(s1, s2) << "case " << iter << " lRef " << lRef << " lQuery " << lQuery;
        ASSERT_EQ(q1, q2) << "case " << iter << " lRef " << lRef << " lQuery " << lQuery;
        bases += lQuery;
    }
    EXPECT_GT(bases, 200000);
}

}  // namespace korva::readproc
