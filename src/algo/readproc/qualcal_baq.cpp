// Base alignment quality: the banded glocal pair-HMM with per-row scaling, quality capping and the spreading of error flags over uncertain runs.
#include "algo/readproc/qualcal_baq.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "readdata/bases.h"

namespace korva::readproc {

namespace {

constexpr double kInsertionEmission = 0.25;

}  // namespace

namespace {
// Clears the three states of the cell at band offset off (k - base) of a row.
inline void zeroCell(double* rowCells, int off) {
    double* c = rowCells + 3 * (off + 1);
    c[0] = c[1] = c[2] = 0;
}
}  // namespace

// Rows i = 0..l_query of the band matrices hold three states (M, I, D) per reference position k
// of the band [max(1, i - bw), min(l_ref, i + bw)]. Cell (i, k) sits at 3 * (k - max(i - bw, 0) + 1)
// of its row, so the neighbours k - 1 and k + 1 of every band cell are inside the row (zero
// outside the band).
void baqHmm(BaqScratch& sc, const BaqParams& p, const char* refText, int lRef, const char* queryText, int lQuery,
            const uint8_t* quals, int32_t* state, uint8_t* baq) {
    if (lQuery <= 0) return;
    if (lRef <= 0) {
        for (int i = 0; i < lQuery; ++i) state[i] = -1, baq[i] = 4;
        return;
    }
    const int d = std::abs(lRef - lQuery);
    int bw = std::min(p.bandWidth, std::max(lRef, lQuery));
    bw = std::max(bw, d);
    const int stride = (2 * bw + 1) * 3 + 6;
    const size_t cells = static_cast<size_t>(lQuery + 1) * stride;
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
        const int qual = std::min<int>(quals[i - 1], 93);
        em[2 * i] = p.emission[2 * qual];
        em[2 * i + 1] = p.emission[2 * qual + 1];
    }
    auto emitAt = [&](int k, int i) {
        const uint8_t r = ref[k], q = qry[i];
        if ((r | q) > 3) return 1.0;  // codes are 0..4: either is N
        return em[2 * i + (r == q ? 1 : 0)];
    };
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
    }
    for (int i = 2; i <= lQuery; ++i) {
        double* fi = row(sc.forward, i);
        const double* f1 = row(sc.forward, i - 1);
        const int beg = std::max(1, i - bw), end = std::min(lRef, i + bw);
        const int base = rowBase(i), base1 = rowBase(i - 1);
        // Only the cells next to the band are read outside it (by this row and the next).
        zeroCell(fi, beg - 1 - base);
        zeroCell(fi, end + 1 - base);
        const uint8_t q = qry[i];
        // Emission by (either base N) * 2 + (bases equal).
        const double E[4] = {em[2 * i], em[2 * i + 1], 1.0, 1.0};
        // Rows are stored as computed; the previous row's scale 1 / s[i-1] is folded into the
        // transition constants, so a row takes one pass.
        const double M = 1.0 / s[i - 1];
        const double x0 = M * m[0], x1 = M * m[3], x2 = M * m[6], x3 = kInsertionEmission * M * m[1],
                     x4 = kInsertionEmission * M * m[4];
        double* xi = fi + 3 * (beg - base + 1);
        const double* yi = f1 + 3 * (beg - 1 - base1 + 1);  // cell k - 1 of the previous row
        double lx0 = m[2] * xi[-3], lx2 = m[8] * xi[-1];   // D from cell k - 1 of this row
        double sum = 0;
        for (int k = beg; k <= end; ++k, xi += 3, yi += 3) {
            const uint8_t r = ref[k];
            const int cond = ((r | q) > 3) * 2 + (r == q);
            xi[0] = E[cond] * (x0 * yi[0] + x1 * yi[1] + x2 * yi[2]);
            xi[1] = x3 * yi[3] + x4 * yi[4];
            xi[2] = lx0 + lx2;
            sum += xi[0] + xi[1] + xi[2];
            lx0 = m[2] * xi[0];
            lx2 = m[8] * xi[2];
        }
        s[i] = sum;
    }
    {
        const double* fl = row(sc.forward, lQuery);
        const int base = rowBase(lQuery);
        const double M = 1.0 / s[lQuery];
        double sum = 0;
        for (int k = std::max(1, lQuery - bw); k <= std::min(lRef, lQuery + bw); ++k) {
            const int u = 3 * (k - base + 1);
            sum += M * fl[u] * sM + M * fl[u + 1] * sI;
        }
        s[lQuery + 1] = sum;
    }

    // Backward.
    {
        double* bl = row(sc.backward, lQuery);
        const int base = rowBase(lQuery);
        const int beg = std::max(1, lQuery - bw), end = std::min(lRef, lQuery + bw);
        zeroCell(bl, beg - 1 - base);
        zeroCell(bl, end + 1 - base);
        for (int k = beg; k <= end; ++k) {
            const int u = 3 * (k - base + 1);
            bl[u] = sM / s[lQuery] / s[lQuery + 1];
            bl[u + 1] = sI / s[lQuery] / s[lQuery + 1];
            bl[u + 2] = 0;
        }
    }
    for (int i = lQuery - 1; i >= 1; --i) {
        double* bi = row(sc.backward, i);
        const double* b1 = row(sc.backward, i + 1);
        const int beg = std::max(1, i - bw), end = std::min(lRef, i + bw);
        const int base = rowBase(i), base1 = rowBase(i + 1);
        zeroCell(bi, beg - 1 - base);
        zeroCell(bi, end + 1 - base);
        const double y = i > 1 ? 1.0 : 0.0;
        const uint8_t q = qry[i + 1];
        const double E[4] = {em[2 * (i + 1)], em[2 * (i + 1) + 1], 1.0, 1.0};
        const double e1 = kInsertionEmission * m[1], e4 = kInsertionEmission * m[4];
        const double n = 1.0 / s[i];  // the row's scale, applied in the same pass
        double* xi = bi + 3 * (end - base + 1);
        const double* yi = b1 + 3 * (end - base1 + 1);  // cell k of the next row
        double d1 = xi[5];                               // D of cell k + 1 of this row, before scaling
        for (int k = end; k >= beg; --k, xi -= 3, yi -= 3) {
            double e = 0.0;
            if (k < lRef) {
                const uint8_t r = ref[k + 1];
                e = E[((r | q) > 3) * 2 + (r == q)] * yi[3];
            } else {
                e = 0.0 * yi[3];
            }
            const double bm = e * m[0] + e1 * yi[1] + m[2] * d1;
            const double bI = e * m[3] + e4 * yi[1];
            const double bd = (e * m[6] + m[8] * d1) * y;
            d1 = bd;
            xi[0] = bm * n;
            xi[1] = bI * n;
            xi[2] = bd * n;
        }
    }

    // Posterior decoding.
    for (int i = 1; i <= lQuery; ++i) {
        const double* fi = row(sc.forward, i);
        const double* bi = row(sc.backward, i);
        const int base = rowBase(i);
        const double M = 1.0 / s[i];  // forward rows are stored unscaled
        double sum = 0, best = 0;
        int bestState = -1;
        for (int k = std::max(1, i - bw); k <= std::min(lRef, i + bw); ++k) {
            const int u = 3 * (k - base + 1);
            // Without branches (the first of equal maxima wins, as before).
            const double zm = M * fi[u] * bi[u], zi = M * fi[u + 1] * bi[u + 1];
            const bool takeM = zm > best;
            bestState = takeM ? (k - 1) << 2 : bestState;
            best = takeM ? zm : best;
            sum += zm;
            const bool takeI = zi > best;
            bestState = takeI ? ((k - 1) << 2 | 1) : bestState;
            best = takeI ? zi : best;
            sum += zi;
        }
        state[i - 1] = bestState;
        // All mass in one state makes 1 - max/sum zero (or below through rounding): certain.
        const double rest = 1.0 - best / sum;
        int qv;
        if (!(rest > 0.0)) {
            qv = 99;
        } else {
            const double v = -4.343 * std::log(rest) + 0.499;
            qv = v >= 100.0 ? 99 : static_cast<int>(v);
        }
        baq[i - 1] = static_cast<uint8_t>(qv < 4 ? 4 : qv);
    }
}

void capBaseQualities(int n, const uint8_t* quals, const int32_t* state, const uint8_t* baq, const int32_t* classes,
                      const int32_t* lengths, int entries, int firstRefOffset, uint8_t* offsets) {
    int B = 0, R = 0;
    for (int e = 0; e < entries; ++e) {
        const int len = lengths[e];
        switch (classes[e]) {
            case kEntryAligned:
                for (int i = B; i < B + len && i < n; ++i) {
                    const int expected = firstRefOffset + R + (i - B);
                    const bool onPath = (state[i] & 3) == 0 && (state[i] >> 2) == expected;
                    const int capped = onPath ? std::min<int>(baq[i], quals[i]) : 4;
                    offsets[i] = static_cast<uint8_t>(quals[i] - capped);
                }
                B += len;
                R += len;
                break;
            case kEntryInsertion:
                for (int i = B; i < B + len && i < n; ++i) offsets[i] = 0;
                B += len;
                break;
            case kEntrySoftClip:
                for (int i = B; i < B + len && i < n; ++i) offsets[i] = 0;
                B += len;
                R += len;
                break;
            default:  // deletion, skip
                R += len;
                break;
        }
    }
    if (B != n) std::memset(offsets, 0, static_cast<size_t>(n));
}

void spreadBlockErrors(int last, int runStart, const int32_t* const flags[3], double* const errors[3]) {
    const int from = std::max(runStart - 1, 0);
    for (int e = 0; e < 3; ++e) {
        double sum = 0;
        for (int i = from; i <= last; ++i) sum += flags[e][i];
        const double mean = sum / (last - from + 1);
        for (int i = from; i <= last; ++i) errors[e][i] = mean;
    }
}

void spreadErrors(int n, const uint8_t* offsets, const int32_t* const flags[3], double* const errors[3]) {
    for (int e = 0; e < 3; ++e)
        for (int i = 0; i < n; ++i) errors[e][i] = flags[e][i];
    int i = 0;
    while (i < n) {
        if (offsets[i] == 0) {
            ++i;
            continue;
        }
        const int s = i;
        while (i < n && offsets[i] != 0) ++i;
        // Worked example: uncertain 5..7, first certain base 8: [4, 8] shares its flags.
        spreadBlockErrors(i < n ? i : n - 1, s, flags, errors);
    }
}

}  // namespace korva::readproc
