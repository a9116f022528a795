// Smith-Waterman aligners: worked cases, errors, the SSE2 standard fill against its scalar twin and against a
// plain dynamic programme written here, the local, alphabet and alternate-path fills, and the prefix aligner.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "algo/assembler/cigarutils.h"
#include "algo/assembler/smithwaterman.h"

namespace korva::assembler {

using namespace SMITHWATERMAN;

namespace {

const SWParameters kDefault = CigarUtils::defaultSWParameters;

struct Aligned {
    std::string cigar;
    int offset;
    int score;
    int endRow, endColumn;
    bool alternatePath, ambiguousIndel;
};

Aligned run(SmithWaterman& sw, const std::string& ref, const std::string& alt, const SWParameters& p = kDefault,
            const char* alphabet = nullptr, int alphabetLen = 0) {
    Cigar c;
    SWResult r(&c);
    sw.align(r, ref.data(), (int)ref.size(), alt.data(), (int)alt.size(), &p, alphabet, alphabetLen);
    return {c.toString(), r.alignmentOffset, r.score, r.endRow, r.endColumn, r.alternatePath, r.ambiguousIndel};
}

TEST(SmithWaterman, WorkedCases) {
    struct Case {
        const char* ref;
        const char* alt;
        int strategy;
        const char* cigar;
        int offset;
        int score;
    } cases[] = {
        {"ACGTACGTAA", "ACGTACGTAA", SOFTCLIP, "10M", 0, 2000},
        {"TTACG", "ACG", SOFTCLIP, "3M", 2, 600},
        {"ACGT", "GGACGT", SOFTCLIP, "2S4M", 0, 800},
        {"ACCCG", "ACCCCG", SOFTCLIP, "1M1I4M", 0, 740},
        {"ACGT", "ACG", ANCHOR_BOTH, "3M1D", 0, 340},
        {"ACGT", "ACG", ANCHOR_START, "3M", 0, 600},
        {"TTACG", "ACG", ANCHOR_BOTH, "2D3M", 0, 600 - 260 - 11},
        {"TTACG", "ACG", OVERHANG_AS_MATCH, "3M", 2, 600},
        {"ACGT", "GGACGT", OVERHANG_AS_MATCH, "6M", -2, 800},
        {"ACGT", "ACGTTTGCA", SOFTCLIP, "4M5S", 0, 800},
        {"ACGT", "ACGTTTGCA", OVERHANG_AS_MATCH, "9M", 0, 800},
        {"ACGTTTTT", "ACGTAC", SOFTCLIP, "4M2I", 0, 800 - 260 - 11},  // the reference end is not free
    };
    for (const Case& c : cases) {
        SWPairwiseAlignment sw(c.strategy);
        Aligned a = run(sw, c.ref, c.alt);
        EXPECT_EQ(a.cigar, c.cigar) << c.ref << " / " << c.alt << " strategy " << c.strategy;
        EXPECT_EQ(a.offset, c.offset) << c.ref << " / " << c.alt << " strategy " << c.strategy;
        EXPECT_EQ(a.score, c.score) << c.ref << " / " << c.alt << " strategy " << c.strategy;
    }
}

TEST(SmithWaterman, EndCellTies) {
    // Two equal scores in the last column: the larger row wins (ACG matches at reference 0 and at 5).
    SWPairwiseAlignment sw(SOFTCLIP);
    Aligned a = run(sw, "ACGTTACG", "ACG");
    EXPECT_EQ(a.offset, 5);
    EXPECT_EQ(a.endRow, 8);
    EXPECT_EQ(a.endColumn, 3);
}

TEST(SmithWaterman, EmptyInputs) {
    SWPairwiseAlignment plain;
    SWPairwiseAlignmentWithAlterPath alter;
    SWPairwiseAlignment local(SOFTCLIP, true);
    SmithWaterman* aligners[] = {&plain, &alter, &local};
    for (SmithWaterman* sw : aligners) {
        try {
            run(*sw, "", "ACG");
            FAIL() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "strlen(reference) == 0");
        }
        try {
            run(*sw, "ACG", "");
            FAIL() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "strlen(read) == 0");
        }
    }
}

// A plain three-matrix dynamic programme and the re-derived traceback, written from the recurrence.
struct PlainDP {
    int n, m;
    std::vector<std::vector<long>> H, E, F;
};

long subst(char r, char a, const SWParameters& p) {
    if (r != 'A' && r != 'C' && r != 'G' && r != 'T') r = 'N';
    return r == a ? p.match : p.mismatch;
}

Aligned plainAlign(const std::string& ref, const std::string& alt, const SWParameters& p, int strategy) {
    const long NEG = kMinusInfinity;
    int n = ref.size(), m = alt.size();
    std::vector<std::vector<long>> H(n + 1, std::vector<long>(m + 1, 0)), E = H, F = H;
    bool ramp = strategy == ANCHOR_BOTH || strategy == ANCHOR_START;
    for (int j = 0; j <= m; ++j) {
        H[0][j] = ramp && j ? p.gapOpen + (j - 1) * p.gapExtend : 0;
        E[0][j] = NEG;
    }
    E[0][0] = NEG;
    for (int i = 1; i <= n; ++i) {
        // Column 0 takes the border value unless a vertical gap beats it (only when opening is cheaper).
        E[i][0] = std::max(E[i - 1][0] + p.gapExtend, H[i - 1][0] + p.gapOpen);
        H[i][0] = std::max(E[i][0], ramp ? (long)p.gapOpen + (i - 1) * p.gapExtend : 0L);
        F[i][0] = NEG;
        for (int j = 1; j <= m; ++j) {
            E[i][j] = std::max(E[i - 1][j] + p.gapExtend, H[i - 1][j] + p.gapOpen);
            H[i][j] = std::max(E[i][j], H[i - 1][j - 1] + subst(ref[i - 1], alt[j - 1], p));
        }
        for (int j = 1; j <= m; ++j) {
            F[i][j] = std::max(F[i][j - 1] + p.gapExtend, H[i][j - 1] + p.gapOpen);
            H[i][j] = std::max(H[i][j], F[i][j]);
        }
    }
    int bi = n, bj = m, clip = 0;
    long best = H[n][m];
    if (strategy != ANCHOR_BOTH) {
        bi = 0;
        best = H[0][m];
        for (int i = 1; i <= n; ++i)
            if (H[i][m] >= best) best = H[i][m], bi = i;
        if (strategy != ANCHOR_START)
            for (int j = 0; j <= m; ++j)
                if (H[n][j] > best || (H[n][j] == best && std::abs(n - j) < std::abs(bi - bj)))
                    best = H[n][j], bi = n, bj = j, clip = m - j;
    }
    // Path as a list of (op, len) from the end.
    std::vector<std::pair<char, int>> rev;
    auto put = [&](char op, int len) {
        if (!rev.empty() && rev.back().first == op)
            rev.back().second += len;
        else
            rev.push_back({op, len});
    };
    if (clip > 0 && strategy == SOFTCLIP) put('S', clip);
    if (clip > 0 && strategy == OVERHANG_AS_MATCH) put('M', clip);
    int i = bi, j = bj;
    std::vector<std::pair<char, int>> segs;
    do {
        if (i > 0 && j > 0) {
            if (H[i][j] == H[i - 1][j - 1] + subst(ref[i - 1], alt[j - 1], p)) {
                segs.push_back({'M', 1}), --i, --j;
            } else if (H[i][j] == F[i][j]) {
                int L = 1;
                while (L < j && F[i][j - L] == H[i][j] - L * p.gapExtend) ++L;
                segs.push_back({'I', L}), j -= L;
            } else {
                int L = 1;
                while (L < i && E[i - L][j] == H[i][j] - L * p.gapExtend) ++L;
                segs.push_back({'D', L}), i -= L;
            }
        } else if (i == 0 && j > 0) {
            segs.push_back({'I', j}), j = 0;
        } else if (j == 0 && i > 0) {
            segs.push_back({'D', i}), i = 0;
        } else {
            break;
        }
    } while (i > 0 && j > 0);
    for (size_t k = 0; k < segs.size(); ++k) {
        int extra = (k + 1 == segs.size() && strategy == OVERHANG_AS_MATCH) ? j : 0;
        put(segs[k].first, segs[k].second + extra);
    }
    int offset;
    if (strategy == SOFTCLIP) {
        if (j > 0) put('S', j);
        offset = i;
    } else if (strategy == OVERHANG_AS_MATCH) {
        if (segs.empty() && j > 0) put('M', j);
        offset = i - j;
    } else {
        if (i > 0)
            put('D', i);
        else if (j > 0)
            put('I', j);
        offset = 0;
    }
    std::string cig;
    for (size_t k = rev.size(); k-- > 0;) cig += std::to_string(rev[k].second) + rev[k].first;
    return {cig, offset, (int)best, bi, bj, false, false};
}

std::string randomSeq(std::mt19937& rng, int len, bool odd) {
    static const char kBases[] = "ACGTN";
    static const char kOdd[] = "ACGTNacgXR*";
    std::string s(len, 'A');
    for (char& c : s) c = odd ? kOdd[rng() % 11] : kBases[rng() % (rng() % 8 == 0 ? 5 : 4)];
    return s;
}

// A mutated copy: substitutions, insertions and deletions, so that gaps occur.
std::string mutate(std::mt19937& rng, const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        int r = rng() % 100;
        if (r < 5) continue;
        if (r < 10) out += "ACGT"[rng() % 4];
        if (r < 15)
            out += "ACGT"[rng() % 4];
        else
            out += s[i];
    }
    if (out.empty()) out = "A";
    return out;
}

TEST(SmithWaterman, VectorFillEqualsScalarTwinAndPlainProgramme) {
    std::mt19937 rng(20261213);
    const SWParameters params[] = {kDefault, {5, -4, -1, -8}, {1, -1, -1, -1}, {25, -50, -110, -6}};
    std::vector<int32_t> bufV, bufS;
    int pairs = 0;
    for (int round = 0; round < 400; ++round) {
        const SWParameters& p = params[round % 4];
        int n = 1 + rng() % 300, m = 1 + rng() % 300;
        bool odd = round % 5 == 0;
        std::string ref = randomSeq(rng, n, odd);
        std::string alt = round % 3 == 0 ? randomSeq(rng, m, odd) : mutate(rng, ref.substr(rng() % n));
        int strategy = round % 4;
        int64_t cells = detail::standardFillCells(ref.size(), alt.size());
        bufV.assign(cells, 0x5a5a5a5a);
        bufS.assign(cells, 0x5a5a5a5a);
        detail::StandardMatrices mv =
            detail::standardFill(bufV.data(), ref.data(), ref.size(), alt.data(), alt.size(), p, strategy, true);
        detail::StandardMatrices ms =
            detail::standardFill(bufS.data(), ref.data(), ref.size(), alt.data(), alt.size(), p, strategy, false);
        for (size_t i = 0; i <= ref.size(); ++i)
            for (size_t j = 0; j <= alt.size(); ++j) {
                size_t k = i * mv.stride + j;
                ASSERT_EQ(mv.H[k], ms.H[k]) << "H " << i << "," << j << " round " << round;
                ASSERT_EQ(mv.E[k], ms.E[k]) << "E " << i << "," << j << " round " << round;
                if (j > 0 || i > 0) {
                    ASSERT_EQ(mv.F[k], ms.F[k]) << "F " << i << "," << j << " round " << round;
                }
            }
        SWPairwiseAlignment sw(strategy);
        Aligned got = run(sw, ref, alt, p);
        Aligned want = plainAlign(ref, alt, p, strategy);
        ASSERT_EQ(got.cigar, want.cigar) << ref << " / " << alt << " strategy " << strategy << " round " << round;
        ASSERT_EQ(got.offset, want.offset) << "round " << round;
        ASSERT_EQ(got.score, want.score) << "round " << round;
        ASSERT_EQ(got.endRow, want.endRow) << "round " << round;
        ASSERT_EQ(got.endColumn, want.endColumn) << "round " << round;
        Cigar c = Cigar::parse(got.cigar);
        ASSERT_EQ(c.getReadLength(), (int)alt.size() - (strategy == ANCHOR_START ? 0 : 0)) << "round " << round;
        ++pairs;
    }
    EXPECT_EQ(pairs, 400);
}

// Reads found base for base in the reference (the realignment's common case, answered without a fill) align as
// the full fill and traceback align them: repeats with several occurrences, occurrences at either end, the whole
// reference, soft-masked and N reference bases, reads with N, and score sets the shortcut must leave alone.
TEST(SmithWaterman, ExactOccurrencesAlignAsTheFill) {
    std::mt19937 rng(7);
    const SWParameters params[] = {kDefault, {5, -4, -1, -8}, {1, -1, -1, -1}, {2, 3, -1, -1}, {0, -1, -1, -1},
                                   {3, -1, 2, -1}};
    std::vector<std::pair<std::string, std::string>> cases = {
        {"ACGTTACG", "ACG"}, {"ACGACGACGACG", "ACGACG"}, {"AAAAAAAA", "AAA"}, {"ACGT", "ACGT"},
        {"ACGTacgtACGT", "ACGT"}, {"acgtACGT", "ACGT"}, {"ACGTNNAC", "GTNNA"}, {"ACGNTACG", "ACG"},
        {"TTTTACGT", "ACGT"}, {"ACGTTTTT", "ACGT"}, {"CACACACACA", "ACACA"}, {"ACGTRACG", "ACG"}};
    for (int k = 0; k < 300; ++k) {
        std::string unit = randomSeq(rng, 1 + rng() % 6, false);
        std::string ref = randomSeq(rng, rng() % 40, k % 7 == 0);
        for (int r = 1 + rng() % 8; r > 0; --r) ref += unit;
        ref += randomSeq(rng, rng() % 40, k % 7 == 0);
        const size_t at = rng() % ref.size();
        cases.emplace_back(ref, ref.substr(at, 1 + rng() % (ref.size() - at)));
    }
    std::vector<int32_t> buf;
    for (const auto& [ref, alt] : cases)
        for (const SWParameters& p : params) {
            SWPairwiseAlignment sw(SOFTCLIP);
            Aligned got = run(sw, ref, alt, p);
            Aligned want = plainAlign(ref, alt, p, SOFTCLIP);
            buf.assign(detail::standardFillCells(ref.size(), alt.size()), 0);
            detail::StandardMatrices m =
                detail::standardFill(buf.data(), ref.data(), ref.size(), alt.data(), alt.size(), p, SOFTCLIP, false);
            Cigar c;
            SWResult filled(&c);
            detail::standardTraceback(filled, m, ref.data(), ref.size(), alt.data(), alt.size(), p, SOFTCLIP);
            const std::string where = ref + " / " + alt + " match " + std::to_string(p.match);
            EXPECT_EQ(got.cigar, want.cigar) << where;
            EXPECT_EQ(got.offset, want.offset) << where;
            EXPECT_EQ(got.score, want.score) << where;
            EXPECT_EQ(got.endRow, want.endRow) << where;
            EXPECT_EQ(got.endColumn, want.endColumn) << where;
            EXPECT_EQ(got.cigar, c.toString()) << where;
            EXPECT_EQ(got.offset, filled.alignmentOffset) << where;
            EXPECT_EQ(got.score, filled.score) << where;
            EXPECT_EQ(got.endRow, filled.endRow) << where;
        }
}

TEST(SmithWaterman, ScalarFills) {
    // Local alignment floors at zero: the mismatching flanks do not drag the score down.
    SWPairwiseAlignment local(SOFTCLIP, true);
    Aligned a = run(local, "TTTTACGT", "GGGGACGT", {5, -4, -10, -1});
    EXPECT_EQ(a.score, 20);
    EXPECT_EQ(Cigar::parse(a.cigar).getReadLength(), 8);
    SWPairwiseAlignment global(SOFTCLIP);
    EXPECT_LT(run(global, "TTTTACGT", "GGGGACGT", {5, -4, -10, -1}).score, 20);
    // Alphabet: bytes outside it mismatch everything, themselves included.
    SWPairwiseAlignment plain(SOFTCLIP);
    Aligned b = run(plain, "ACXGT", "ACXGT", kDefault, "ACGT", 4);
    EXPECT_EQ(b.score, 4 * 200 - 150);
    EXPECT_EQ(b.cigar, "5M");
    // The last occurrence of a letter gives its index; equal letters still match.
    Aligned c = run(plain, "AACC", "AACC", kDefault, "ACA", 3);
    EXPECT_EQ(c.score, 800);
    // With the alphabet of the profile letters the scalar path agrees with the standard fill.
    std::mt19937 rng(7);
    for (int k = 0; k < 50; ++k) {
        std::string ref = randomSeq(rng, 1 + rng() % 60, false), alt = mutate(rng, ref);
        for (int strategy = 0; strategy < 4; ++strategy) {
            SWPairwiseAlignment sw(strategy);
            Aligned x = run(sw, ref, alt, kDefault, "ACGTN", 5);
            Aligned y = run(sw, ref, alt);
            EXPECT_EQ(x.score, y.score) << ref << " / " << alt;
            EXPECT_EQ(Cigar::parse(x.cigar).getReadLength(), (int)alt.size());
        }
    }
}

TEST(SmithWaterman, AlternatePath) {
    SWPairwiseAlignmentWithAlterPath sw(SOFTCLIP);
    // An insertion inside the matrix is marked.
    Aligned a = run(sw, "ACCCG", "ACCCCG");
    EXPECT_EQ(a.cigar, "1M1I4M");
    EXPECT_EQ(a.score, 740);
    EXPECT_TRUE(a.alternatePath);
    // Diagonal steps that all beat both gaps: nothing marked.
    Aligned b = run(sw, "ACGTACGTTGCA", "ACGTACGTTGCA");
    EXPECT_EQ(b.cigar, "12M");
    EXPECT_FALSE(b.alternatePath);
    // A leading insertion on the border of an anchored alignment is not marked.
    SWPairwiseAlignmentWithAlterPath anchored(ANCHOR_BOTH);
    Aligned c = run(anchored, "A", "GGGGGA");
    EXPECT_EQ(c.cigar, "5I1M");
    EXPECT_FALSE(c.alternatePath);
    // A deletion is not marked either.
    Aligned d = run(sw, "AACCGGTTACGTAAAACCCGGGTTT", "AACCGGTTACGTCCCGGGTTT");
    EXPECT_EQ(d.cigar, "12M4D9M");
    EXPECT_FALSE(d.alternatePath);
}

TEST(SmithWaterman, PrefixAligner) {
    const std::string pad = CigarUtils::haplotypePad;
    SWPairwiseAlignmentPrefix pre(SOFTCLIP, true, false, true);
    // Equal inputs: one M of the padded length.
    std::string r0 = pad + "ACGTTGCA" + pad;
    Aligned a = run(pre, r0, r0);
    EXPECT_EQ(a.cigar, "28M");
    EXPECT_EQ(a.offset, 0);
    // The worked case: only the middle is aligned, the deletion could also sit after the suffix's first bases.
    Aligned b = run(pre, pad + "AAAACCCCGGGG" + pad, pad + "AAAACCGGGG" + pad);
    EXPECT_EQ(b.cigar, "14M2D16M");
    EXPECT_EQ(b.offset, 0);
    EXPECT_TRUE(b.ambiguousIndel);
    // A middle that needs aligning: SNP and insertion; the score adds the stripped matches.
    std::string ref = pad + "ACGTACGTTTGACCATGA" + pad, alt = pad + "ACGTACCTTTGAGGCCATGA" + pad;
    Aligned c = run(pre, ref, alt);
    SWPairwiseAlignment plain(SOFTCLIP);
    Aligned cp = run(plain, ref, alt);
    EXPECT_EQ(c.score, cp.score);
    EXPECT_EQ(Cigar::parse(c.cigar).getReadLength(), (int)alt.size());
    EXPECT_EQ(Cigar::parse(c.cigar).getRefLength(), (int)ref.size());
    // Alternative longer than the reference it starts with: insertion after the reference.
    Aligned d = run(pre, pad + "ACGT", pad + "ACGTAC");
    EXPECT_EQ(d.cigar, "14M2I");
    // Length difference at least the common prefix: no stripping; whole alignment with the strategy.
    SWPairwiseAlignmentPrefix limited(SOFTCLIP, false, false, true);
    const std::string longAlt = pad + "AC" + std::string(20, 'G');
    Aligned e = run(limited, pad + "ACTTT", longAlt);
    Aligned ew = run(plain, pad + "ACTTT", longAlt);
    EXPECT_EQ(e.cigar, ew.cigar);
    // No pad at the reference start: the whole inputs go to a plain aligner.
    Aligned f = run(pre, "TTACG", "ACG");
    EXPECT_EQ(f.cigar, "3M");
    EXPECT_EQ(f.offset, 2);
    // Rerun: a flagged result is aligned again whole.
    SWPairwiseAlignmentPrefix rerun(SOFTCLIP, true, true, true);
    Aligned g = run(rerun, pad + "AAAACCCCGGGG" + pad, pad + "AAAACCGGGG" + pad);
    Aligned gw = run(plain, pad + "AAAACCCCGGGG" + pad, pad + "AAAACCGGGG" + pad);
    EXPECT_EQ(g.cigar, gw.cigar);
    EXPECT_FALSE(g.ambiguousIndel);
    // ANCHOR_START strips the prefix only.
    SWPairwiseAlignmentPrefix start(ANCHOR_START, false, false, false);
    Aligned h = run(start, "ACGTACGTAAAA", "ACGTACGTCC");
    EXPECT_EQ(h.offset, 0);
    EXPECT_EQ(Cigar::parse(h.cigar).getReadLength(), 10);
    EXPECT_EQ(h.cigar.substr(0, 2), "8M");
}

}  // namespace

}  // namespace korva::assembler
