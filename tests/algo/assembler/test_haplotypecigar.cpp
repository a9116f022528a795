// Haplotype cigars against the reference: one by one through the prefix aligner, and incrementally through the
// overhang aligner over sorted haplotype lists with prefix and suffix row reuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/cigarutils.h"
#include "algo/assembler/smithwaterman.h"

namespace korva::assembler {

using namespace SMITHWATERMAN;

namespace {

// Returns the text form so that a mismatch is readable in the test output; ok receives the
// aligner's own verdict when the caller asks for it.
std::string cigarOf(const std::string& ref, const std::string& hap, bool* ok = nullptr) {
    Cigar c;
    bool r = CigarUtils::haplotypeCigar(ref.data(), ref.size(), hap.data(), hap.size(), c);
    if (ok) *ok = r;
    return c.toString();
}

TEST(HaplotypeCigar, WorkedCases) {
    struct Case {
        const char* ref;
        const char* hap;
        const char* cigar;
    } cases[] = {
        {"ACGTACGTTGCA", "ACGTACGTTGCA", "12M"},
        {"AAAACCCCGGGG", "AAAACCGGGG", "4M2D6M"},
        {"ACGT", "GGGGACGT", "4I4M"},
        {"ACGTACGT", "", "8D"},
        {"GATTACAGATTACA", "GATTACCGATTACA", "14M"},      // a SNP keeps one M
        {"CCTTGACCAGTA", "CCTTGACACCAGTA", "5M2I7M"},     // the insertion of AC is left-aligned
        {"ACGTACGTACGT", "ACGTAC", "6M6D"},                // the reference length is completed by a deletion
    };
    for (const Case& c : cases) {
        bool ok = false;
        EXPECT_EQ(cigarOf(c.ref, c.hap, &ok), c.cigar) << c.hap;
        EXPECT_TRUE(ok) << c.hap;
    }
}

// The workspace is left unprepared, so the strategy has to be rejected before any row is written
// to it.
TEST(HaplotypeCigar, OverhangNeedsSoftClip) {
    SWPairwiseAlignment sw(ANCHOR_START);
    OverhangWorkspace ws;
    Cigar c;
    SWResult r(&c);
    try {
        sw.alignOverhang(r, "NNNN", 4, "NNNN", 4, &CigarUtils::defaultSWParameters, ws, 0, 4, 1, 0);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Should not use overhand_strategy other than SOFTCLIP");
    }
}

TEST(HaplotypeCigar, WorkspaceSizing) {
    int capacity = 0;
    void* buffer = nullptr;
    OverhangWorkspace ws;
    // Lengths go in without pads. The function allows for 10 pad bases at each end of both
    // sequences plus one border row or column: 100 + 20 + 1 = 121 and 120 + 20 + 1 = 141.
    CigarUtils::prepareOverhangWorkspace(capacity, buffer, 100, 120, ws);
    const int64_t cells = int64_t(121) * 141;
    // Here 45 * 17061 + 1692 + 260 = 769697 bytes.
    const int64_t need = 45 * cells + 12 * 141 + 100 + 120 + 40;
    // Half as much again is allocated, 1154545 in all, so that slightly larger regions do not
    // force a new buffer.
    EXPECT_EQ(capacity, int(need + need / 2));
    EXPECT_EQ(ws.stride, 121);
    EXPECT_EQ(ws.rows, 141);
    void* first = buffer;
    // A longer haplotype with a shorter reference: 111 * 151 = 16761 cells, fewer than before, so
    // the capacity suffices.
    CigarUtils::prepareOverhangWorkspace(capacity, buffer, 90, 130, ws);  // fits: no new buffer
    EXPECT_EQ(buffer, first);
    // 421 * 521 = 219341 cells are far beyond the capacity, so the buffer has to grow.
    CigarUtils::prepareOverhangWorkspace(capacity, buffer, 400, 500, ws);
    EXPECT_GT(capacity, int(need + need / 2));
    // The caller owns the buffer across all calls and releases it with free.
    free(buffer);
}

// Haplotypes from a reference and a pool of non-overlapping variants; each haplotype takes a subset.
struct HapRegion {
    std::string ref;
    std::vector<std::string> haps;
};

// The generator is passed by reference and advances with each call, so a fixed seed gives the same
// sequence of regions on every run.
HapRegion makeRegion(std::mt19937& rng, int wanted) {
    HapRegion r;
    int len = 120 + rng() % 200;
    for (int i = 0; i < len; ++i) r.ref += "ACGT"[rng() % 4];
    struct Var {
        // A variant replaces delLen reference bases at pos with ins: a SNP has both of length 1,
        // an insertion has delLen 0, a deletion has an empty ins.
        int pos, delLen;
        std::string ins;
    };
    std::vector<Var> pool;
    int nvar = 7;
    for (int k = 0; k < nvar; ++k) {
        // Spreads the starts over the reference and keeps clear of its end. For length 120 the
        // last one starts at 12 + 68 + 7 = 87 at most, and a deletion of 10 from there ends at 97.
        int pos = 12 + (len - 40) * k / nvar + rng() % 8;
        int kind = rng() % 3;
        Var v{pos, 0, ""};
        if (kind == 0) {
            v.delLen = 1;
            char b = r.ref[pos];
            // Draws again until the base differs from the reference, so that the SNP is a real
            // change.
            do v.ins = std::string(1, "ACGT"[rng() % 4]);
            while (v.ins[0] == b);
        } else if (kind == 1) {
            for (int i = 1 + rng() % 10; i > 0; --i) v.ins += "ACGT"[rng() % 4];
        } else {
            v.delLen = 1 + rng() % 10;
        }
        pool.push_back(v);
    }
    std::vector<unsigned> masks;
    // Bit k stands for variant k. Starting at 1 leaves out the empty subset, so 127 masks remain
    // for 7 variants.
    for (unsigned m = 1; m < (1u << nvar); ++m) masks.push_back(m);
    std::shuffle(masks.begin(), masks.end(), rng);
    masks.resize(std::min<size_t>(wanted, masks.size()));
    for (unsigned m : masks) {
        std::string h;
        int at = 0;
        for (int k = 0; k < nvar; ++k) {
            if (!(m >> k & 1)) continue;
            // at is the first reference base not yet dealt with: copy up to the variant, add its
            // bases, then step over the deleted ones. A SNP at 20 copies up to base 19, adds one
            // base and goes on at 21.
            h += r.ref.substr(at, pool[k].pos - at);
            h += pool[k].ins;
            at = pool[k].pos + pool[k].delLen;
        }
        h += r.ref.substr(at);
        r.haps.push_back(h);
    }
    // Sorting puts haplotypes with long common prefixes next to each other, which is what makes
    // row reuse pay. Different subsets can spell the same bases, so duplicates are dropped
    // afterwards.
    std::sort(r.haps.begin(), r.haps.end());
    r.haps.erase(std::unique(r.haps.begin(), r.haps.end()), r.haps.end());
    return r;
}

using Rows = CigarUtils::OverhangRows;
// The row counts relate each haplotype to its neighbours in this order, so they hold only if the
// list is aligned in the same order with one workspace.
std::vector<Rows> batchRows(const std::vector<std::string>& h) {
    std::vector<std::string_view> v(h.begin(), h.end());
    return CigarUtils::overhangRows(v);
}

struct Raw {
    std::string cigar;
    int offset, score;
};

// Takes sequences that already carry their pads and returns the raw cigar and offset, before any
// pad is trimmed off.
Raw overhang(SWPairwiseAlignment& sw, OverhangWorkspace& ws, const std::string& pr, const std::string& ph,
             const Rows& r) {
    Cigar c;
    SWResult res(&c);
    sw.alignOverhang(res, pr.data(), pr.size(), ph.data(), ph.size(), &CigarUtils::defaultSWParameters, ws, r.reusePrefixRows,
                     r.lastForwardRow, r.prevSuffixRows, r.curSuffixRows);
    return {c.toString(), res.alignmentOffset, res.score};
}

// Each haplotype is aligned with row reuse, then from scratch, then by the plain aligner. A
// wrongly kept row would show up as a difference between the first two.
TEST(HaplotypeCigar, IncrementalBatchEqualsFullFills) {
    std::mt19937 rng(424242);
    const std::string pad = CigarUtils::haplotypePad;
    SWPairwiseAlignment sw(SOFTCLIP), plain(SOFTCLIP);
    // Capacities and buffers live across the rounds, so later regions also run in buffers still
    // holding old rows.
    int capBatch = 0, capSingle = 0;
    void *bufBatch = nullptr, *bufSingle = nullptr;
    int joins = 0, compared = 0;
    for (int round = 0; round < 40; ++round) {
        int wanted = 2 + rng() % 63;
        HapRegion reg = makeRegion(rng, wanted);
        // The workspace is sized for the longest haplotype once per region, because resizing
        // between haplotypes could lose the rows the next one reuses.
        size_t longest = 0;
        for (auto& h : reg.haps) longest = std::max(longest, h.size());
        OverhangWorkspace wsBatch, wsSingle;
        CigarUtils::prepareOverhangWorkspace(capBatch, bufBatch, reg.ref.size(), longest, wsBatch);
        std::vector<Rows> rows = batchRows(reg.haps);
        const std::string pr = pad + reg.ref + pad;
        for (size_t i = 0; i < reg.haps.size(); ++i) {
            const std::string ph = pad + reg.haps[i] + pad;
            // Has to run in list order: wsBatch holds the rows of haplotype i - 1 that rows[i]
            // refers to.
            Raw batch = overhang(sw, wsBatch, pr, ph, rows[i]);
            // Counts the haplotypes joined to a shared suffix of some length.
            if (rows[i].curSuffixRows >= 3) ++joins;
            // A fresh workspace and no reuse: the whole forward matrix and the plain traceback.
            CigarUtils::prepareOverhangWorkspace(capSingle, bufSingle, reg.ref.size(), longest, wsSingle);
            // Nothing reused in front, forward rows up to the last one, and no suffix rows to
            // join.
            Rows whole{0, (int)ph.size(), 1, 0};
            Raw single = overhang(sw, wsSingle, pr, ph, whole);
            ASSERT_EQ(batch.cigar, single.cigar) << "round " << round << " haplotype " << i;
            ASSERT_EQ(batch.offset, single.offset) << "round " << round << " haplotype " << i;
            ASSERT_EQ(batch.score, single.score) << "round " << round << " haplotype " << i;
            Cigar bc = Cigar::parse(batch.cigar);
            // The soft-clip strategy may clip ends but not lose them: the cigar still accounts for
            // every padded haplotype base.
            ASSERT_EQ(bc.getReadLength(), (int)ph.size());
            Cigar fc;
            SWResult fr(&fc);
            plain.align(fr, pr.data(), pr.size(), ph.data(), ph.size(), &CigarUtils::defaultSWParameters, nullptr, 0);
            ASSERT_EQ(batch.score, fr.score) << "round " << round << " haplotype " << i;
            ++compared;
        }
        // The haplotype cigars of the batch mode against those made one by one.
        CigarUtils::prepareOverhangWorkspace(capBatch, bufBatch, reg.ref.size(), longest, wsBatch);
        for (size_t i = 0; i < reg.haps.size(); ++i) {
            const std::string& h = reg.haps[i];
            Cigar inc, fresh;
            // Here the sequences go in without pads, while the row counts still include them; the
            // full run below therefore passes h.size() + 20 as its last row.
            bool okInc = CigarUtils::haplotypeCigarOverhang(reg.ref.data(), reg.ref.size(), h.data(), h.size(), inc,
                                                            rows[i].reusePrefixRows, rows[i].lastForwardRow, rows[i].prevSuffixRows,
                                                            rows[i].curSuffixRows, longest,
                                                            wsBatch);
            CigarUtils::prepareOverhangWorkspace(capSingle, bufSingle, reg.ref.size(), longest, wsSingle);
            bool okFresh = CigarUtils::haplotypeCigarOverhang(reg.ref.data(), reg.ref.size(), h.data(), h.size(),
                                                              fresh, 0, h.size() + 20, 1, 0, longest, wsSingle);
            ASSERT_EQ(okInc, okFresh);
            ASSERT_EQ(inc.toString(), fresh.toString()) << "round " << round << " haplotype " << i;
            ASSERT_TRUE(okInc);
            ASSERT_EQ(inc.getRefLength(), (int)reg.ref.size());
            ASSERT_EQ(inc.getReadLength(), (int)h.size());
            // One by one through the prefix aligner: the same cigar.
            ASSERT_EQ(cigarOf(reg.ref, h), inc.toString()) << "round " << round << " haplotype " << i;
        }
    }
    free(bufBatch);
    free(bufSingle);
    // Makes sure the shortcut was really exercised: if few haplotypes were joined, the equalities
    // above would prove little.
    EXPECT_GT(joins, compared / 2);
}

TEST(HaplotypeCigar, OverhangSingleAndPair) {
    const std::string pad = CigarUtils::haplotypePad;
    const std::string ref = "GATTACAGATTACACCGTAGGCTA";
    std::string a = ref, b = ref;
    // The reference has C at position 12, so both haplotypes carry a SNP there and differ from
    // each other at that base only.
    a[12] = 'G';
    b[12] = 'T';
    int cap = 0;
    void* buf = nullptr;
    OverhangWorkspace ws;
    CigarUtils::prepareOverhangWorkspace(cap, buf, ref.size(), ref.size(), ws);
    Cigar c;
    // One haplotype: whole forward matrix, plain traceback.
    ASSERT_TRUE(CigarUtils::haplotypeCigarOverhang(ref.data(), ref.size(), a.data(), a.size(), c, 0, a.size() + 20, 1,
                                                   0, ref.size(), ws));
    EXPECT_EQ(c.toString(), "24M");
    // Two haplotypes equal but for one middle base: the common suffix counts at most min(length) - 1 - prefix
    // rows = 23 - 22 = 1 base beyond the pad, so the first is joined at row 24 + 20 - 11; the second reuses 10 + 12
    // forward rows and the 11 backward rows.
    std::vector<std::string> haps = {a, b};
    std::sort(haps.begin(), haps.end());
    std::vector<Rows> rows = batchRows(haps);
    // The first in the list has no predecessor, so there are no forward rows to take over.
    EXPECT_EQ(rows[0].reusePrefixRows, 0);
    EXPECT_EQ(rows[0].prevSuffixRows, 1);
    EXPECT_EQ(rows[0].curSuffixRows, 11);
    EXPECT_EQ(rows[0].lastForwardRow, 24 + 20 - 11);
    EXPECT_EQ(rows[1].reusePrefixRows, 10 + 12);
    EXPECT_EQ(rows[1].prevSuffixRows, 11);
    // No haplotype follows, so no suffix rows are prepared for a successor.
    EXPECT_EQ(rows[1].curSuffixRows, 0);
    EXPECT_EQ(rows[1].lastForwardRow, 24 + 20);
    // The order matters: the second haplotype reads the rows that the first has just left in ws.
    for (size_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(CigarUtils::haplotypeCigarOverhang(ref.data(), ref.size(), haps[i].data(), haps[i].size(), c,
                                                       rows[i].reusePrefixRows, rows[i].lastForwardRow, rows[i].prevSuffixRows,
                                                            rows[i].curSuffixRows, ref.size(), ws));
        EXPECT_EQ(c.toString(), "24M");
    }
    // An empty haplotype: a deletion of the reference length.
    ASSERT_TRUE(CigarUtils::haplotypeCigarOverhang(ref.data(), ref.size(), "", 0, c, 0, 20, 1, 0, ref.size(), ws));
    // Only the pads are aligned, 20 rows in all, and once they are trimmed the 24 reference bases
    // remain as one deletion.
    EXPECT_EQ(c.toString(), "24D");
    free(buf);
}

}  // namespace

}  // namespace korva::assembler
