// Tests of the Haplotyper's parts that need no run: option lists, the per-base likelihood table, debug regions, pair-HMM chunks on the task pool, and the alleles of a site.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/assembler/haplotype.h"
#include "algo/common/log10math.h"
#include "algo/vcall/haplotyper.h"
#include "algo/vcall/haplotyper_parts.h"
#include "base/thread_coop.h"

namespace korva::vcall {

using namespace korva::assembler;

namespace {

// A leading + keeps the sizes already in the list and appends to them, while a text without it
// replaces them, so an empty text empties the list. Numbers follow C prefixes: 0x10 is 16 and 010
// is octal 8. One trailing comma is accepted, but an empty item in the middle or any stray
// character rejects the text.
TEST(HaplotyperOptions, KmerSizeLists) {
    struct Case {
        const char* text;
        bool ok;
        std::vector<int> sizes;
    } cases[] = {
        {"+35", true, {10, 25, 35}},
        {"35,45", true, {35, 45}},
        {"35,", true, {35}},
        {"+", true, {10, 25}},
        {"", true, {}},
        {"0x10,010", true, {16, 8}},
        {"35x", false, {}},
        {"35,,45", false, {}},
        {"+35 ", false, {}},
    };
    for (const Case& c : cases) {
        // Refilled for each case because parseKmerSizes edits the list in place.
        std::vector<int> sizes{10, 25};
        EXPECT_EQ(Haplotyper::parseKmerSizes(c.text, sizes), c.ok) << c.text;
        // The list is compared only after success; what a rejected text leaves in it is not pinned
        // down here.
        if (c.ok) {
            EXPECT_EQ(sizes, c.sizes) << c.text;
        }
    }
}

// A repeated key takes its last value, and one trailing comma is allowed. An empty item, a missing
// key or value, or trailing characters after the number fail the whole list.
TEST(HaplotyperOptions, PairHMMParameterLists) {
    std::map<std::string, double> m;
    EXPECT_TRUE(Haplotyper::parsePhmmParams("a=1,b=2,", m));
    EXPECT_EQ(m, (std::map<std::string, double>{{"a", 1.0}, {"b", 2.0}}));
    m.clear();
    EXPECT_TRUE(Haplotyper::parsePhmmParams("a=1,a=2.5e1", m));
    EXPECT_EQ(m, (std::map<std::string, double>{{"a", 25.0}}));
    for (const char* bad : {"a=1,,b=2", "a=", "=1", "a", "a=1x", "a=1,b"}) {
        m.clear();
        EXPECT_FALSE(Haplotyper::parsePhmmParams(bad, m)) << bad;
    }
}

// The expected values fit a ceiling of 1,000,000 genotypes. For ploidy 2, 1412 alternatives plus
// the reference give 1413*1414/2 = 998,991 genotypes, and one more would give 1,000,405. For
// ploidy 1 the count is simply alternatives plus one. For ploidy 10, 12 alternatives give 646,646
// and 13 give 1,144,066.
TEST(HaplotyperOptions, AutomaticAlternativeAlleleLimit) {
    EXPECT_EQ(Haplotyper::autoMaxAltAlleles(2), 1412);
    EXPECT_EQ(Haplotyper::autoMaxAltAlleles(1), 999999);
    EXPECT_EQ(Haplotyper::autoMaxAltAlleles(10), 12);
}

// A row is indexed by base quality, and its entries run from all chromosomes matching the base to
// none matching, in log10. Quality 20 means an error of 0.01, shared equally by the three other
// bases. Rows from 257 on repeat the qualities for two chromosomes, whatever ploidy the table was
// built for.
TEST(BaseLikelihoodTable, RowsForDiploidAndHaploid) {
    BaseLikelihoodTable t;
    t.build(2);
    const double e = 0.01;
    const double* r = t.row(20);
    EXPECT_NEAR(r[0], std::log10(1 - e), 1e-12);
    EXPECT_NEAR(r[2], std::log10(e / 3), 1e-12);
    // One chromosome of each kind: (0.99 + 0.00333) / 2 = 0.49667, about -0.3039 in log10. The
    // tolerance is wider than for the neighbours because of the table lookup.
    EXPECT_NEAR(r[1], std::log10(((1 - e) + e / 3) / 2), 1e-4);  // the Jacobian sum is tabulated
    // Row 256 lies past the quality rows and has a fixed error of 10^-4.5: this entry is log10(1 -
    // 10^-4.5), and the mismatch entry is -4.5 itself, not divided by three.
    EXPECT_NEAR(t.row(256)[0], -1.3733814532412263e-05, 1e-15);
    EXPECT_DOUBLE_EQ(t.row(256)[2], -4.5);
    // This compares addresses, not values: at ploidy 2 both indexes must lead to the same storage.
    EXPECT_EQ(t.row(257 + 20), t.row(20));  // the second set is the first for two chromosomes

    BaseLikelihoodTable h;
    h.build(1);
    EXPECT_NEAR(h.row(20)[0], std::log10(1 - e), 1e-12);
    EXPECT_NEAR(h.row(20)[1], std::log10(e / 3), 1e-12);
    const double* d = h.row(257 + 20);
    // At ploidy 1 the sets must be separate, since a haploid row has two entries and a diploid one
    // three.
    EXPECT_NE(d, h.row(20));
    EXPECT_NEAR(d[0], std::log10(1 - e), 1e-12);
    EXPECT_NEAR(d[1], std::log10(((1 - e) + e / 3) / 2), 1e-4);
    EXPECT_NEAR(d[2], std::log10(e / 3), 1e-12);
}

// Region texts are 1-based and inclusive, while intervals are 0-based and half-open. The level
// after # holds for the whole list, so chr1 also reports 5; without # the level is 1. Each call to
// setDebugLocations replaces the earlier setting.
TEST(DebugLocations, RegionsLevelsAndWildcard) {
    const char text[] = "chr1:100-200,bad:0-5,chr2:5-10#5";
    std::string copy = text;
    setDebugLocations(copy.c_str());
    EXPECT_EQ(copy, text);  // the text itself is never cut
    Interval iv;
    iv.contig = "chr1";
    iv.start = 150;
    iv.end = 160;
    EXPECT_EQ(isDebugLocation(iv), 5);
    iv.start = 200;  // regions are [99, 200): no overlap
    iv.end = 300;
    EXPECT_EQ(isDebugLocation(iv), 0);
    iv.contig = "chr2";
    iv.start = 0;
    iv.end = 5;
    // chr2:5-10 becomes [4, 10), which shares just base 4 with [0, 5).
    EXPECT_EQ(isDebugLocation(iv), 5);
    iv.contig = "chr3";
    EXPECT_EQ(isDebugLocation(iv), 0);

    setDebugLocations("*#4");
    EXPECT_EQ(isDebugLocation(iv), 4);
    setDebugLocations("chr3:1-10");
    EXPECT_EQ(isDebugLocation(iv), 1);
    // Also leaves no debug region set for tests that run later in the same process.
    setDebugLocations("");
    EXPECT_EQ(isDebugLocation(iv), 0);
}

// Reads per chunk are the chunk size divided by the haplotype count, rounded up: 50 / 4 gives 13,
// and 100 reads then need 8 chunks.
TEST(PairHMMChunks, CoverEveryReadOnceAndPassExceptionsOn) {
    thread_coop pool;
    struct Case {
        size_t reads, haps;
        int chunk;
        bool pool;
        size_t chunks;
    } cases[] = {
        {100, 4, 0, true, 1},      // chunking off
        {100, 4, 400, true, 1},    // one chunk would hold every cell
        {100, 4, 50, false, 1},    // no pool
        {100, 4, 50, true, 8},     // 13 reads per chunk
        {100, 3, 50, true, 6},     // 17 reads per chunk
        {7, 1000, 1, true, 7},     // one read per chunk
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pairHMMChunkCount(c.reads, c.haps, c.chunk, c.pool), c.chunks);
        std::vector<int> seen(c.reads, 0);
        std::mutex m;
        size_t calls = 0;
        runPairHMMChunks(c.pool ? &pool : nullptr, c.reads, c.haps, c.chunk, [&](unsigned a, unsigned b) {
            // Chunks may run at the same time on pool threads, so the shared counters need the
            // lock.
            std::lock_guard<std::mutex> g(m);
            ++calls;
            for (unsigned i = a; i < b; ++i) ++seen[i];
        });
        EXPECT_EQ(calls, c.chunks);
        for (int s : seen) EXPECT_EQ(s, 1);
    }

    // One failing chunk: every chunk still runs, then its exception reaches the caller.
    std::atomic<int> ran{0};
    try {
        runPairHMMChunks(&pool, 100, 4, 50, [&](unsigned a, unsigned) {
            ++ran;
            // Chunks of 13 reads start at 0, 13, 26, 39 and so on, so exactly the fourth one
            // throws. Changing the sizes in the call above means choosing a new start here.
            if (a == 39) throw std::runtime_error("AVX instructions are not supported");
        });
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "AVX instructions are not supported");
    }
    EXPECT_EQ(ran.load(), 8);
}

// Reference ACGTACGTAC at 100; haplotypes are given by bases and cigar.
struct SiteFixture {
    // ref.bases points into this string, so it must stay unchanged while the fixture is in use.
    std::string refBases = "ACGTACGTAC";
    Haplotype ref;
    std::vector<Haplotype> haps;

    SiteFixture() {
        ref.bases = refBases.c_str();
        ref.length = refBases.size();
        ref.location.start = 100;
        ref.location.end = 110;
        ref.isRef = true;
        ref.cigar = Cigar::parse("10M");
    }
    // The location is the reference span, not the length of the bases, so it stays 100 to 110 with
    // indels too. The cigar must therefore consume ten reference bases, as 4M2D4M does.
    void add(const char* bases, const char* cigar) {
        Haplotype h;
        h.setOwnedBases(bases, strlen(bases));
        h.location.start = 100;
        h.location.end = 110;
        h.cigar = Cigar::parse(cigar);
        haps.push_back(h);
    }
    // The reference goes first, so haplotype index 0 means the reference and added haplotypes
    // count from 1. The result is keyed by reference position.
    std::map<int, std::vector<SiteEvent>> events() {
        std::vector<const Haplotype*> list{&ref};
        for (const Haplotype& h : haps) list.push_back(&h);
        std::map<int, std::vector<SiteEvent>> out;
        collectSiteEvents(ref, list, out);
        return out;
    }
};

std::string text(const Allele& a) { return std::string(a.bases, size_t(a.length)); }

TEST(SiteAlleles, SharedSnpIsOneAllele) {
    SiteFixture f;
    f.add("ACGAACGTAC", "10M");
    f.add("ACGAACGTAG", "10M");
    auto ev = f.events();
    ASSERT_EQ(ev.size(), 2u);
    std::vector<char> buf;
    std::vector<Allele> alts;
    std::vector<std::vector<int>> of;
    std::vector<int> pads;
    // Starts at the opposite of the expected value, so the check fails unless buildSiteAlleles
    // sets it.
    bool allSnp = false;
    // The second argument counts the haplotypes with the reference included, and the result is the
    // length of the site's reference allele, here the single T.
    EXPECT_EQ(buildSiteAlleles(ev[103], 3, buf, alts, of, pads, allSnp), 1);
    EXPECT_TRUE(allSnp);
    ASSERT_EQ(alts.size(), 1u);
    EXPECT_EQ(text(alts[0]), "A");
    EXPECT_EQ(of, (std::vector<std::vector<int>>{{0}, {1, 2}}));
}

// The longest reference allele at the site is TAC, so the shorter SNP must be extended to describe
// the same three bases.
TEST(SiteAlleles, DeletionAndSnpAtOneStartArePadded) {
    SiteFixture f;
    f.add("ACGTGTAC", "4M2D4M");  // deletes AC after T at 103
    f.add("ACGGACGTAC", "10M");   // T>G at 103
    auto ev = f.events();
    ASSERT_EQ(ev[103].size(), 2u);
    std::vector<char> buf;
    std::vector<Allele> alts;
    std::vector<std::vector<int>> of;
    std::vector<int> pads;
    bool allSnp = true;
    const int R = buildSiteAlleles(ev[103], 3, buf, alts, of, pads, allSnp);
    EXPECT_EQ(R, 3);
    EXPECT_FALSE(allSnp);
    ASSERT_EQ(alts.size(), 2u);
    EXPECT_EQ(text(alts[0]), "T");
    EXPECT_EQ(pads[0], 0);
    EXPECT_EQ(text(alts[1]), "GAC");  // the SNP carries the two following reference bases
    EXPECT_EQ(pads[1], 2);
    EXPECT_EQ(of, (std::vector<std::vector<int>>{{0}, {1}, {2}}));
}

TEST(SiteAlleles, InsertionAfterSnpOfOneHaplotypeMerges) {
    SiteFixture f;
    f.add("ACGGCCACGTAC", "4M2I6M");  // T>G at 103 followed by an insertion of CC
    auto ev = f.events();
    ASSERT_EQ(ev.size(), 1u);
    ASSERT_EQ(ev[103].size(), 1u);
    std::vector<char> buf;
    std::vector<Allele> alts;
    std::vector<std::vector<int>> of;
    std::vector<int> pads;
    bool allSnp = true;
    EXPECT_EQ(buildSiteAlleles(ev[103], 2, buf, alts, of, pads, allSnp), 1);
    ASSERT_EQ(alts.size(), 1u);
    // The substitution is not lost: the allele starts with the haplotype's base.
    EXPECT_EQ(text(alts[0]), "GCC");
}

// The replacement is as long as the reference allele, yet it must not count as a SNP.
TEST(SiteAlleles, InsertionAfterDeletionIsOneReplacement) {
    SiteFixture f;
    f.add("ACGTGGGTAC", "4M2D2I4M");  // AC deleted after T at 103, GG inserted after them
    auto ev = f.events();
    ASSERT_EQ(ev.size(), 1u);
    ASSERT_EQ(ev[103].size(), 1u);
    std::vector<char> buf;
    std::vector<Allele> alts;
    std::vector<std::vector<int>> of;
    std::vector<int> pads;
    bool allSnp = true;
    EXPECT_EQ(buildSiteAlleles(ev[103], 2, buf, alts, of, pads, allSnp), 3);
    ASSERT_EQ(alts.size(), 1u);
    EXPECT_EQ(text(alts[0]), "TGG");  // TAC>TGG, not TAC>T overlapped by C>TGG on the same haplotype
    EXPECT_FALSE(allSnp);
}

// The N at 103 yields no event, which leaves only the C>A at 109.
TEST(SiteAlleles, EventsWithOtherLettersAreNeverUsed) {
    SiteFixture f;
    f.add("ACGNACGTAC", "10M");
    f.add("ACGTACGTAA", "10M");
    auto ev = f.events();
    EXPECT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev.count(109), 1u);
}

// The limit counts alternatives only, and the kept indexes come back in allele order, not score
// order. In the last case -3 wins first, then index 1 wins the three-way tie at -5, giving {0, 1,
// 2}.
TEST(SiteAlleles, KeptAlternativesByScore) {
    struct Case {
        std::vector<double> scores;  // reference first
        int maxAlt;
        std::vector<int> kept;
    } cases[] = {
        {{0, -5, -5}, 1, {0, 1}},           // a tie keeps the first in allele order
        {{0, -9, -5, -7}, 2, {0, 2, 3}},
        {{0, -9, -5, -7}, 0, {0, 1, 2, 3}},  // no limit
        {{0, -9, -5, -7}, 3, {0, 1, 2, 3}},
        {{0, -5, -3, -5, -5}, 2, {0, 1, 2}},
    };
    for (const Case& c : cases) EXPECT_EQ(keptAlleles(c.scores, c.maxAlt), c.kept);
}

}  // namespace

}  // namespace korva::vcall
