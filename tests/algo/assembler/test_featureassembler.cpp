// Feature-graph assembler: read features (SNPs, deletions, insertions, mate overlaps), soft-clipped runs and their
// extensions, scaffolds and colors, haplotype order and the fg_max_haplotype limit, on hand-made reads.
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>

#include "algo/assembler/featureassembler.h"

namespace korva::assembler {

namespace {

const char* kContig = "chr1";

// Reads made by hand: bases, qualities and CIGAR kept alive by the bank.
struct ReadBank {
    // Appending to a deque never moves its elements, so the raw pointers a Read holds into these
    // containers, and the Read pointers in the clips, stay valid as more reads are made.
    std::deque<std::string> seqs;
    std::deque<std::vector<uint8_t>> quals;
    std::deque<std::vector<uint32_t>> cigars;
    std::deque<std::string> names;
    std::deque<Read> reads;
    // A vector, unlike the others: take a pointer or reference to a clip only after the last make
    // call.
    std::vector<ReadClip> clips;

    // Adds a read and a clip that covers it whole. The returned Read can still be changed, because
    // the clip refers to it by pointer.
    Read* make(const std::string& seq, uint32_t pos, const std::string& cigarText, uint8_t q = 30) {
        seqs.push_back(seq);
        quals.emplace_back(seq.size(), q);
        cigars.emplace_back();
        Cigar c = Cigar::parse(cigarText);
        uint32_t refLen = 0;
        for (const CigarElement& e : c) {
            // BAM packing: the length above the low four bits, which hold the operator code. 50M,
            // with code 0, becomes 800.
            cigars.back().push_back(static_cast<uint32_t>(e.length) << 4 | e.op->code);
            if (e.op->consumesReferenceBases) refLen += e.length;
        }
        names.push_back("r" + std::to_string(reads.size()));
        reads.emplace_back();
        Read& r = reads.back();
        r.name = names.back().data();
        r.seq = seqs.back().data();
        r.qual = quals.back().data();
        r.length = static_cast<int32_t>(seq.size());
        r.mapq = 60;
        r.tid = 0;
        r.start = pos;
        r.end = pos + refLen;
        r.cigar = reinterpret_cast<const CigarWord*>(cigars.back().data());
        r.ncigar = static_cast<int32_t>(cigars.back().size());
        // The clip's reference range reaches over the soft-clipped ends as if they were aligned:
        // 10S40M at 1050 gives refBegin 1040 and refEnd 1090.
        int lead = c.size() && c[0].op == CigarOperator::S ? c[0].length : 0;
        // The size test keeps a cigar of a single S from being counted at both ends.
        int trail = c.size() > 1 && c.back().op == CigarOperator::S ? c.back().length : 0;
        ReadClip rc;
        rc.read = &r;
        rc.begin = 0;
        rc.end = r.length;
        rc.refBegin = pos - lead;
        rc.refEnd = r.end + trail;
        clips.push_back(rc);
        return &r;
    }
};

// A random reference that starts at position 1000, so position p is index p - 1000 in ref and in
// the feature tables. The haplotype covers it with a single M.
struct Region {
    unsigned start = 1000, end = 1200;
    std::string ref;
    Haplotype hap;
    explicit Region(unsigned len = 200, unsigned seed = 11) : end(1000 + len) {
        // The standard fixes the output of mt19937 for a given seed, and no library distribution
        // is used, so the bases are the same on every platform.
        std::mt19937 rng(seed);
        for (unsigned i = 0; i < len; ++i) ref.push_back("ACGT"[rng() % 4]);
        hap = Haplotype(ref.data(), ref.size(), true);
        hap.location = {0, static_cast<int>(start), static_cast<int>(end), kContig};
        hap.cigar.add(static_cast<int>(len), CigarOperator::M);
    }
    std::string at(unsigned p, unsigned n) const { return ref.substr(p - start, n); }
    // Differs from the reference base in every case: A becomes C, and anything else becomes A.
    char other(unsigned p) const { return ref[p - start] == 'A' ? 'C' : 'A'; }
    // A 50-base read at pos with the given SNPs.
    std::string withSnps(unsigned pos, std::initializer_list<unsigned> snps, unsigned n = 50) const {
        // SNPs outside the read are ignored, so one list can be given to reads that cover just
        // some of them.
        std::string s = at(pos, n);
        for (unsigned p : snps)
            if (p >= pos && p < pos + n) s[p - pos] = other(p);
        return s;
    }
};

// The caller owns out, because tests go on to look at its haplotypes after the texts are returned.
std::vector<std::string> assembleTexts(const Region& g, const std::vector<ReadClip>& clips,
                                       const FeatureAssemblerParams& p, AssemblyResultSet& out) {
    FeatureGraphAssembler fga(&p, 0);
    fga.assemble(g.hap, clips, out);
    std::vector<std::string> texts;
    for (const Haplotype* h : out.haplotypes) texts.push_back(h->sequence());
    return texts;
}

TEST(FeatureAssembler, OneSnpInEveryRead) {
    Region g;
    ReadBank b;
    // Eleven reads, starting from 1060 to 1100; the SNP moves from offset 40 down to offset 0, so
    // each read covers it.
    for (unsigned pos = 1060; pos <= 1100; pos += 4) b.make(g.withSnps(pos, {1100}), pos, "50M");
    FeatureAssemblerParams p;
    AssemblyResultSet out;
    auto texts = assembleTexts(g, b.clips, p, out);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], g.ref);
    EXPECT_TRUE(out.haplotypes.front()->isRef);
    std::string alt = g.ref;
    alt[100] = g.other(1100);
    EXPECT_EQ(texts[1], alt);
    const Haplotype* h = out.haplotypes.back();
    EXPECT_FALSE(h->isRef);
    // A SNP does not split the match, so the cigar stays one M over the whole region.
    EXPECT_EQ(h->cigar.toString(), "200M");
    EXPECT_EQ(h->location.start, 1000);
    EXPECT_EQ(h->location.end, 1200);
    EXPECT_STREQ(h->location.contigName, kContig);
}

// Two SNPs 20 bases apart, carried together or not at all; some reads cover only one of them.
void linkedReads(const Region& g, ReadBank& b) {
    // Starts from 1080 to 1087 with 50 bases each reach at least 1130, so these reads cover both
    // sites. Eight carry both SNPs, and the next six carry neither.
    for (int i = 0; i < 8; ++i) b.make(g.withSnps(1080 + i, {1090, 1110}), 1080 + i, "50M");
    for (int i = 0; i < 6; ++i) b.make(g.withSnps(1080 + i, {}), 1080 + i, "50M");
    b.make(g.withSnps(1050, {1090, 1110}), 1050, "50M");  // covers 1090 only
    b.make(g.withSnps(1101, {1090, 1110}), 1101, "50M");  // covers 1110 only
}

// Checks the result first, then runs the static steps by hand to look at the data between them.
TEST(FeatureAssembler, LinkedSnps) {
    Region g;
    ReadBank b;
    linkedReads(g, b);
    FeatureAssemblerParams p;
    AssemblyResultSet out;
    auto texts = assembleTexts(g, b.clips, p, out);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], g.ref);
    std::string alt = g.ref;
    alt[90] = g.other(1090);
    alt[110] = g.other(1110);
    EXPECT_EQ(texts[1], alt);

    // The scaffolds behind it: both features with the reference and the SNP allele.
    std::vector<Feature> table, features, singles;
    std::vector<SoftclipSite> sites;
    std::vector<SoftclipExtensions> ext;
    // collectFeatures fills one table slot per region position and notes soft-clipped runs in
    // sites. extendSoftclips can add alleles to the table, so it has to run before selectFeatures
    // picks from it.
    FeatureGraphAssembler::collectFeatures(g.start, g.end, b.clips, g.ref.data(), table, sites, 15, true, 10, 20);
    FeatureGraphAssembler::extendSoftclips(g.start, g.end, g.ref.data(), sites, table, ext, -10);
    FeatureGraphAssembler::selectFeatures(table, features, singles, p);
    ASSERT_EQ(features.size(), 2u);
    EXPECT_TRUE(singles.empty());
    ScaffoldMap scaffolds;
    FeatureGraphAssembler::buildScaffolds(g.start, g.end, b.clips, 15, features, ext, scaffolds, 0, true, 10, 20);
    // Allele numbers are looked up by text, so the test does not depend on the order in which the
    // reads brought the alleles in.
    const int alt0 = features[0].alleleIndex.at(std::string(1, g.other(1090)));
    const int ref0 = features[0].alleleIndex.at(std::string(1, g.ref[90]));
    const int alt1 = features[1].alleleIndex.at(std::string(1, g.other(1110)));
    const int ref1 = features[1].alleleIndex.at(std::string(1, g.ref[110]));
    // A scaffold key holds one allele number per selected feature, with -1 where the read does not
    // cover it. The value counts the reads with that key.
    EXPECT_EQ(scaffolds.at({alt0, alt1}), 8);
    EXPECT_EQ(scaffolds.at({ref0, ref1}), 6);
    // The read at 1050 ends before 1100 and so never sees the feature at 1110.
    EXPECT_EQ(scaffolds.at({alt0, -1}), 1);
    EXPECT_EQ(scaffolds.at({-1, alt1}), 1);
    // A feature with -1 is left out of the name.
    EXPECT_EQ(FeatureGraphAssembler::scaffoldName({alt0, -1}, features),
              "0:1090_" + std::string(1, g.other(1090)) + "+");
    // Scaffolds that agree wherever both have an allele are merged into one color, and their
    // weights are added.
    std::vector<Color> colors = FeatureGraphAssembler::buildColors(scaffolds, features, 128, 0, kContig);
    ASSERT_EQ(colors.size(), 2u);
    EXPECT_EQ(colors[0].weight, 10);  // the two-SNP scaffold takes the 1090-only and the 1110-only read
    EXPECT_EQ(colors[0].alleles, (std::vector<int>{alt0, alt1}));
    EXPECT_EQ(colors[1].alleles, (std::vector<int>{ref0, ref1}));

    ScaffoldMap minSupport;
    // Same call with a support of 2 instead of 0: the two one-read scaffolds go, and those with
    // eight and six reads stay.
    FeatureGraphAssembler::buildScaffolds(g.start, g.end, b.clips, 15, features, ext, minSupport, 2, true, 10, 20);
    EXPECT_EQ(minSupport.size(), 2u);
}

TEST(FeatureAssembler, MaxHaplotypeZeroOrNegativeLeavesReference) {
    for (int limit : {0, -3}) {
        Region g;
        ReadBank b;
        linkedReads(g, b);
        FeatureAssemblerParams p;
        // The limit does not apply to the reference haplotype, which stays even at 0 or below.
        p.fg_max_haplotype = limit;
        AssemblyResultSet out;
        auto texts = assembleTexts(g, b.clips, p, out);
        ASSERT_EQ(texts.size(), 1u) << limit;
        EXPECT_EQ(texts[0], g.ref);
    }
}

TEST(FeatureAssembler, ColorsFillUncoveredFeatures) {
    // Features at 0, 1, 2; scaffolds {0,1,-1} x5, {1,-1,-1} x3 (conflicts: new color), {-1,-1,1} x2 (joins the
    // heavier color).
    std::vector<Feature> features(3);
    // Each feature gets the reference as allele 0 and C as allele 1.
    for (int k = 0; k < 3; ++k) {
        features[k].position = 100 + k;
        features[k].refBase = 'A';
        features[k].addAllele("A", 4);
        features[k].addAllele("C", 4);
    }
    ScaffoldMap m;
    m[{0, 1, -1}] = 5;
    m[{1, -1, -1}] = 3;
    m[{-1, -1, 1}] = 2;
    std::vector<Color> colors = FeatureGraphAssembler::buildColors(m, features, 128, 0, kContig);
    ASSERT_EQ(colors.size(), 2u);
    // The scaffold {-1,-1,1} conflicts with neither color and joins the heavier one, which gives
    // that color its third allele and a weight of 5 + 2 = 7.
    EXPECT_EQ(colors[0].alleles, (std::vector<int>{0, 1, 1}));
    EXPECT_EQ(colors[0].weight, 7);
    // Feature 1 is not covered by the second color: it takes the fill allele (the last one).
    EXPECT_EQ(colors[1].alleles, (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(colors[1].weight, 3);
    // A limit of 1 instead of 128 stops after one color.
    EXPECT_EQ(FeatureGraphAssembler::buildColors(m, features, 1, 0, kContig).size(), 1u);
}

TEST(FeatureAssembler, EqualScoresOrderedByLengthThenBases) {
    // One feature with four alleles at 1100 (reference, two SNPs and an insertion before it): one haplotype each,
    // all of score 0.
    Region g;
    ReadBank b;
    // The insertion read is 20 + 2 + 28 = 50 bases, the same length as the others.
    std::string refRead = g.withSnps(1080, {}), ins = g.at(1080, 20) + "GG" + g.at(1100, 28);
    std::string snpC = refRead, snpG = refRead;
    // Index 20 is position 1100. The two SNP reads must differ from the reference and from each
    // other: over a reference C they carry T and G, over a G they carry C and T, and otherwise C
    // and G.
    snpC[20] = g.ref[100] == 'C' ? 'T' : 'C';
    snpG[20] = g.ref[100] == 'G' ? 'T' : 'G';
    for (int i = 0; i < 5; ++i) {
        b.make(refRead, 1080, "50M");
        b.make(snpC, 1080, "50M");
        b.make(snpG, 1080, "50M");
        b.make(ins, 1080, "20M2I28M");
    }
    FeatureAssemblerParams p;
    AssemblyResultSet out;
    auto texts = assembleTexts(g, b.clips, p, out);
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[0], g.ref);
    // After the reference the shorter texts come first and equal lengths are ordered by their
    // bases, so the 202-base insertion is last.
    EXPECT_EQ(texts[1].size(), 200u);
    EXPECT_EQ(texts[2].size(), 200u);
    EXPECT_LT(texts[1], texts[2]);
    EXPECT_EQ(texts[3], g.at(1000, 100) + "GG" + g.at(1100, 100));
    // The insertion is the allele "GG" + base at 1100.
    std::vector<Feature> table;
    std::vector<SoftclipSite> sites;
    FeatureGraphAssembler::collectFeatures(g.start, g.end, b.clips, g.ref.data(), table, sites, 15, true, 10, 20);
    EXPECT_EQ(table[100].alleles[table[100].alleleIndex.at("GG" + g.at(1100, 1))].count, 5);
    // Four kinds of read, five of each. A read with the insertion adds one to the depth, the same
    // as a plain base.
    EXPECT_EQ(table[100].depth, 20);
}

TEST(FeatureAssembler, DeletionGivesEmptyAlleles) {
    Region g;
    ReadBank b;
    // The read skips 1070 to 1072: 20 bases from 1050, then 30 from 1073.
    b.make(g.at(1050, 20) + g.at(1073, 30), 1050, "20M3D30M");
    std::vector<Feature> table;
    std::vector<SoftclipSite> sites;
    FeatureGraphAssembler::collectFeatures(g.start, g.end, b.clips, g.ref.data(), table, sites, 15, true, 10, 20);
    // Takes in one plain base on either side of the deletion. A deleted position has an allele
    // with empty text and still counts towards depth, which tells it apart from a position no read
    // covers.
    for (unsigned p = 1069; p <= 1073; ++p) {
        const Feature& f = table[p - 1000];
        ASSERT_EQ(f.alleles.size(), 1u) << p;
        EXPECT_EQ(f.alleles[0].seq, p >= 1070 && p < 1073 ? "" : g.at(p, 1)) << p;
        EXPECT_EQ(f.depth, 1);
    }
    // Enough reads make it a single feature, and the haplotype deletes the three bases.
    for (int i = 0; i < 3; ++i) b.make(g.at(1050, 20) + g.at(1073, 30), 1050, "20M3D30M");
    FeatureAssemblerParams p;
    AssemblyResultSet out;
    auto texts = assembleTexts(g, b.clips, p, out);
    ASSERT_EQ(texts.size(), 2u);
    // 70 + 127 = 197 bases, three fewer than the reference.
    EXPECT_EQ(texts[1], g.at(1000, 70) + g.at(1073, 127));
    EXPECT_EQ(out.haplotypes.back()->cigar.toString(), "70M3D127M");
}

// Just the first read should count. Its neighbours at 1069 and 1071 show depth 1, so the 0 at 1070
// comes from the base quality and not from losing the read, and the other three reads add nothing.
TEST(FeatureAssembler, LowQualityBasesAndFilters) {
    Region g;
    ReadBank b;
    Read* r = b.make(g.withSnps(1060, {1070}), 1060, "50M");
    b.quals.back()[10] = 15;               // not above the minimum: no allele at 1070
    b.make(g.withSnps(1060, {}), 1060, "9M")->mapq = 60;  // too short
    b.make(g.withSnps(1060, {}), 1060, "50M")->mapq = 19;  // mapping quality too low
    b.make(g.withSnps(1060, {}), 1060, "50M")->extFlags = kExtMateOtherContig;
    (void)r;
    std::vector<Feature> table;
    std::vector<SoftclipSite> sites;
    FeatureGraphAssembler::collectFeatures(g.start, g.end, b.clips, g.ref.data(), table, sites, 15, true, 10, 20);
    EXPECT_EQ(table[70].depth, 0);
    EXPECT_EQ(table[69].depth, 1);
    EXPECT_EQ(table[71].depth, 1);
}

TEST(FeatureAssembler, MateOverlapDisagreementZeroesQuality) {
    Region g;
    ReadBank b;
    b.make(g.withSnps(1060, {1080}), 1060, "50M");
    b.make(g.withSnps(1070, {}), 1070, "50M");
    // The mates overlap over [1070, 1110): offsets 10.. of the first and 0.. of the second.
    ReadClip& a = b.clips[0];
    // Both references are taken after the last make call, since adding a clip could move the
    // vector.
    ReadClip& c = b.clips[1];
    // The link is set on both clips. The offset is where the overlap starts in each read: 1070 -
    // 1060 = 10 in the first, 0 in the second.
    a.mate = &c;
    a.mateOffset = 10;
    a.mateLength = 40;
    c.mate = &a;
    c.mateOffset = 0;
    c.mateLength = 40;
    std::vector<Feature> table;
    std::vector<SoftclipSite> sites;
    FeatureGraphAssembler::collectFeatures(g.start, g.end, b.clips, g.ref.data(), table, sites, 15, true, 10, 20);
    EXPECT_EQ(table[80].depth, 0);  // disagreeing base: quality 0 in both reads
    EXPECT_EQ(table[81].depth, 2);  // agreeing: capped at 20, still above 15
    // Offset 21 is position 1081, where the quality used for counting was capped; the cap must not
    // be written back to the read.
    EXPECT_EQ(b.quals[0][21], 30);  // the reads' own qualities are untouched
}

TEST(FeatureAssembler, LeadingRunStopsAtLowQuality) {
    Region g;
    ReadBank b;
    // The clipped bases are read offsets 0 to 9, and offset 9 lies next to the anchor at 1050. The
    // run is read backward from there and ends at the low quality at offset 7, so the good base at
    // offset 6 is never reached.
    b.make("TTTTTTGCAA" + g.at(1050, 40), 1050, "10S40M");
    // From the anchor outward: 30, 30, 10, 30.
    b.quals.back()[9] = 30;
    b.quals.back()[8] = 30;
    b.quals.back()[7] = 10;
    b.quals.back()[6] = 30;
    std::vector<Feature> table;
    std::vector<SoftclipSite> sites;
    FeatureGraphAssembler::collectFeatures(g.start, g.end, b.clips, g.ref.data(), table, sites, 15, true, 10, 20);
    ASSERT_EQ(sites[50].leading.size(), 1u);
    EXPECT_EQ(sites[50].leading.begin()->first, "AA");  // offsets 9 and 8, nearest first
    // Without the extension nothing is recorded.
    FeatureGraphAssembler::collectFeatures(g.start, g.end, b.clips, g.ref.data(), table, sites, 15, false, 10, 20);
    // The run from the first call is gone too, so collectFeatures starts with fresh sites.
    EXPECT_TRUE(sites[50].leading.empty());
    // An anchor at the region end has no slot: a read aligned from there records nothing.
    ReadBank e;
    // Position 1200 would be index 200, one past the last slot of a 200-base region.
    e.make("ACGTACGTAC" + std::string(40, 'A'), 1200, "10S40M");
    FeatureGraphAssembler::collectFeatures(g.start, g.end, e.clips, g.ref.data(), table, sites, 15, true, 10, 20);
    for (const SoftclipSite& s : sites) EXPECT_TRUE(s.leading.empty() && s.trailing.empty());
}

// When one run is the beginning of another, both go into one cluster, which takes the longer text
// and the reads of both.
TEST(FeatureAssembler, NestedRunsFormOneCluster) {
    Region g;
    // The reference before position index 60 read backward begins ACGT.
    g.ref[59] = 'A';
    g.ref[58] = 'C';
    g.ref[57] = 'G';
    g.ref[56] = 'T';
    ReadBank b;
    // These reads only stand for members of a run; their bases are not meant to match it.
    Read* r1 = b.make("x", 1060, "1M");
    Read* r2 = b.make("y", 1060, "1M");
    std::vector<SoftclipSite> sites(200);
    // Leading runs are keyed from the anchor outward, so AC means A at 1059 and C at 1058.
    sites[60].leading["AC"].push_back(r1);
    sites[60].leading["ACGT"].push_back(r2);
    // The map puts a longer run before the shorter one it begins with, so the longest comes up
    // first.
    EXPECT_EQ(sites[60].leading.begin()->first, "ACGT");
    // collectFeatures is not run here, so the table gets its positions and reference bases by
    // hand.
    std::vector<Feature> table(200);
    for (unsigned i = 0; i < 200; ++i) {
        table[i].position = 1000 + i;
        table[i].refBase = g.ref[i];
    }
    std::vector<SoftclipExtensions> ext;
    FeatureGraphAssembler::extendSoftclips(g.start, g.end, g.ref.data(), sites, table, ext, -10);
    ASSERT_EQ(ext[60].leading.size(), 1u);
    const SoftclipExtension& x = ext[60].leading[0];
    EXPECT_EQ(x.sequence, "ACGT");
    ASSERT_EQ(x.reads.size(), 2u);
    // The cluster's reads come out in ascending order.
    EXPECT_LT(x.reads[0], x.reads[1]);
    ASSERT_EQ(x.path.size(), 4u);
    // The path follows the reference forward, the reverse of the key: T at 1056 first, A at 1059
    // last.
    EXPECT_EQ(x.path[0], (std::pair<int, std::string>{1056, "T"}));
    EXPECT_EQ(x.path[3], (std::pair<int, std::string>{1059, "A"}));
    EXPECT_EQ(table[56].alleles[0].count, 2);  // weight: the cluster's reads
    // The allele count grows by the cluster's two reads, but the depth by one for the whole
    // extension.
    EXPECT_EQ(table[56].depth, 1);
}

TEST(FeatureAssembler, ExtensionThreshold) {
    // A 5-base trailing run: all matches scores 125 (accepted); a run that cannot align scores below -50.
    Region g;
    std::vector<SoftclipSite> sites(200);
    ReadBank b;
    Read* r = b.make("x", 1000, "1M");
    // Trailing runs are keyed forward from their site, so the five reference bases from 1100 match
    // exactly and give a path of five steps.
    sites[100].trailing[g.at(1100, 5)].push_back(r);
    std::string bad;
    for (unsigned p = 1100; p < 1105; ++p) bad.push_back(g.ref[p - 1000] == 'A' ? 'C' : 'A');
    sites[120].trailing[bad].push_back(r);
    std::vector<Feature> table(200);
    std::vector<SoftclipExtensions> ext;
    FeatureGraphAssembler::extendSoftclips(g.start, g.end, g.ref.data(), sites, table, ext, -10);
    ASSERT_EQ(ext[100].trailing.size(), 1u);
    EXPECT_EQ(ext[100].trailing[0].path.size(), 5u);
    // A rejected run still leaves an entry, with an empty path, so code that walks the extensions
    // must test the path.
    ASSERT_EQ(ext[120].trailing.size(), 1u);
    EXPECT_TRUE(ext[120].trailing[0].path.empty());
}

TEST(FeatureAssembler, SoftclippedInsertionIsExtended) {
    // A 15-base insertion after reference 1149 in a 300-base region; reads ending inside or across it are
    // soft-clipped there, as an aligner leaves them.
    Region g(300, 5);
    g.hap.location.end = 1300;
    const std::string insert = "TTGACCATGGTCAAT";
    // Offsets below 150 match the reference, 150 to 164 are the insertion, and reference 1150 sits
    // at offset 165.
    const std::string sample = g.at(1000, 150) + insert + g.at(1150, 150);
    ReadBank b;
    // Each of these reads aligns up to 1149 and is clipped from there, so all six share the
    // trailing site at index 150. The first is 50M30S: its clip holds the 15 inserted bases and 15
    // reference bases.
    for (int i = 0; i < 6; ++i) {
        const unsigned pos = 1100 + i * 3;  // 50 - 3i aligned bases, then the insertion and reference after it
        const int aligned = 1150 - pos;
        b.make(sample.substr(pos - 1000, 80), pos, std::to_string(aligned) + "M" + std::to_string(80 - aligned) + "S");
    }
    for (int i = 0; i < 6; ++i) {
        const unsigned pos = 1150 + i * 2;  // the insertion and the reference before it clipped at the start
        const int clipped = 25;
        // Backs up 25 bases from the place of pos in the sample. For pos 1150 that is offset 140:
        // ten reference bases and the insertion are clipped. For pos 1160 it is offset 150: the
        // insertion and the ten bases after it.
        const int off = 165 + (pos - 1150) - clipped;
        b.make(sample.substr(off, 80), pos, std::to_string(clipped) + "S" + std::to_string(80 - clipped) + "M");
    }
    std::vector<Feature> table;
    std::vector<SoftclipSite> sites;
    std::vector<SoftclipExtensions> ext;
    FeatureGraphAssembler::collectFeatures(g.start, 1300, b.clips, g.ref.data(), table, sites, 15, true, 10, 20);
    FeatureGraphAssembler::extendSoftclips(g.start, 1300, g.ref.data(), sites, table, ext, -10);
    ASSERT_FALSE(ext[150].trailing.empty());
    bool accepted = false;
    // One accepted run is enough; others at the site may have been turned down.
    for (const SoftclipExtension& x : ext[150].trailing) accepted |= !x.path.empty();
    EXPECT_TRUE(accepted);
    // The insertion allele: the base at 1149 followed by the inserted bases.
    const std::string allele = g.at(1149, 1) + insert;
    ASSERT_TRUE(table[149].alleleIndex.count(allele)) << table[149].alleles.size();
    EXPECT_GE(table[149].alleles[table[149].alleleIndex.at(allele)].count, 6);

    FeatureAssemblerParams p;
    AssemblyResultSet out;
    auto texts = assembleTexts(g, b.clips, p, out);
    // Looks for an insertion event of 16 bases, the anchor plus the 15 inserted, on whichever
    // haplotype has it.
    bool found = false;
    for (const Haplotype* h : out.haplotypes) {
        std::list<HaplotypeEvent> events;
        h->collectEvents(*out.referenceHaplotype, events);
        for (const HaplotypeEvent& e : events)
            if (e.type == HaplotypeEvent::INSERTION && e.allele().size() == 16) found = true;
    }
    EXPECT_TRUE(found);
}

TEST(FeatureAssembler, BuildHaplotypeAndErrors) {
    Region g(10);
    // Replaces the random bases with a text that can be followed by hand.
    g.ref = "ACGTACGTAC";
    std::vector<Feature> features(1), singles(1);
    features[0].position = 1003;
    features[0].refBase = 'T';
    features[0].addAllele("T", 3);
    // Empty text is the deletion, allele 1 of this feature.
    features[0].addAllele("", 3);
    singles[0].position = 1006;
    singles[0].refBase = 'G';
    singles[0].addAllele("C", 3);
    std::unique_ptr<Haplotype> h(
        FeatureGraphAssembler::buildHaplotype(features, {1}, singles, 1000, 1010, g.ref.data(), false));
    ASSERT_TRUE(h);
    // The feature drops the T at 1003 and the single turns the G at 1006 into C: ACG, then ACCTAC.
    EXPECT_EQ(h->sequence(), "ACGACCTAC");
    EXPECT_EQ(h->cigar.toString(), "3M1D6M");
    EXPECT_FALSE(h->isRef);
    std::unique_ptr<Haplotype> r(
        FeatureGraphAssembler::buildHaplotype(features, {0}, {}, 1000, 1010, g.ref.data(), false));
    // Reference alleles throughout and no singles give the reference text, and the haplotype is
    // then marked as reference.
    EXPECT_TRUE(r->isRef);
    EXPECT_EQ(r->sequence(), g.ref);
    Cigar c;
    std::string text;
    // The last base of an allele is the match and those before it are inserted, so GGA adds 2I1M
    // and the C extends it to 2I2M.
    FeatureGraphAssembler::appendAlleleCigar("GGA", text, c);
    FeatureGraphAssembler::appendAlleleCigar("C", text, c);
    EXPECT_EQ(c.toString(), "2I2M");
    // Puts the single on the feature's own position. A position may belong to a feature or to a
    // single, not to both, and breaking this throws.
    singles[0].position = 1003;
    try {
        delete FeatureGraphAssembler::buildHaplotype(features, {-1}, singles, 1000, 1010, g.ref.data(), false);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "p_scaffold == p_singleFeature");
    }
    // Scaffold order: -1 after any allele index.
    ScaffoldOrder order;
    EXPECT_TRUE(order({0, -1}, {-1, 0}));
    EXPECT_TRUE(order({0, 1}, {0, -1}));
    EXPECT_TRUE(order({0, 1}, {1, 0}));
    EXPECT_FALSE(order({-1, 0}, {0, 0}));
}

TEST(FeatureAssembler, NoReadsGivesReferenceOnly) {
    Region g;
    std::vector<ReadClip> none;
    FeatureAssemblerParams p;
    AssemblyResultSet out;
    auto texts = assembleTexts(g, none, p, out);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_TRUE(out.haplotypes.front()->isRef);
    // Run again into the same set: nothing new.
    FeatureGraphAssembler fga(&p, 0);
    // The set already holds the reference, and a second run must not add it again.
    fga.assemble(g.hap, none, out);
    EXPECT_EQ(out.haplotypes.size(), 1u);
}

TEST(FeatureAssembler, DebugPrints) {
    Region g;
    ReadBank b;
    linkedReads(g, b);
    FeatureAssemblerParams p;
    // Both levels print the color coverage; the haplotype details need the bit of value 4.
    for (int level : {4, 2}) {
        AssemblyResultSet out;
        FeatureGraphAssembler fga(&p, level);
        testing::internal::CaptureStderr();
        fga.assemble(g.hap, b.clips, out);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Features covered by color:\nFeatures at chr1:1090("), std::string::npos) << level;
        // The coverage header is itself followed by a feature line. At level 2 that line is the
        // first match and lies after the header, so the order test below is false; at level 4 an
        // earlier feature print makes it true.
        const bool detail = level & 4;
        // The feature print of the detailed level comes before the coverage print.
        EXPECT_EQ(err.find("Features at chr1:1090(") < err.find("Features covered by color:"), detail) << err;
        EXPECT_EQ(err.find("haplotype: bases=") != std::string::npos, detail) << err;
        // The all-reference color equals the reference: two haplotypes.
        EXPECT_EQ(err.find("total haplotype: 2 \n") != std::string::npos, detail) << err;
        EXPECT_EQ(err.find("select 2 haplotypes\n") != std::string::npos, detail) << err;
        EXPECT_EQ(err.find("haplotype 1 : bases=") != std::string::npos, detail) << err;
    }
}

TEST(FeatureAssembler, CheckRegion) {
    Region g;
    ReadBank b;
    linkedReads(g, b);
    FeatureAssemblerParams p;
    FeatureGraphAssembler fga(&p, 0);
    std::vector<uint64_t> regions, bases, depth;
    std::list<Interval> failed;
    // The counters add up over calls and are not reset: two regions of 200 bases give regions[0] =
    // 2 and bases[0] = 400, even though the second call has no reads.
    fga.checkRegion(g.hap, b.clips, regions, bases, depth, failed);
    std::vector<ReadClip> none;
    fga.checkRegion(g.hap, none, regions, bases, depth, failed);
    ASSERT_EQ(regions.size(), 5u);
    EXPECT_EQ(regions[0], 2u);
    EXPECT_EQ(regions[1], 1u);
    // The 1090-only and 1110-only scaffolds agree with the two-SNP one and share no feature with each other.
    EXPECT_EQ(regions[4], 1u);
    EXPECT_EQ(bases[0], 400u);
    EXPECT_TRUE(failed.empty());
}

}  // namespace

}  // namespace korva::assembler
