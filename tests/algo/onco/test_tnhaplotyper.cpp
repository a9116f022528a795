// Tests of TNhaplotyper's options, sample matching, annotation helpers, read filters, depth window, active-locus detection and calling steps on hand-made reads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../readdata/memhandle_util.h"
#include "../../readdata/readtest_util.h"
#include "support/scratch.h"
#include "algo/common/log10math.h"
#include "algo/onco/tnhaplotyper.h"
#include "base/thread_coop.h"
#include "readdata/fasta.h"
#include "readdata/interval.h"
#include "readdata/read.h"
#include "readdata/readcache.h"

namespace korva::onco {

using namespace korva::assembler;

namespace {

// std::mt19937 has an output sequence fixed by the C++ standard, so a given seed yields the same
// bases on each platform. The remainder picks the letter directly because the results of the
// standard distributions may differ between libraries.
std::string randomBases(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "ACGT"[rng() % 4];
    return s;
}

TEST(TNhaplotyperHelpers, SmallFunctions) {
    // Both expected values fit (32719 * x + 32722) % 32749 % n. For x = 0 that is 32722 % 100 =
    // 22; for x = 1 it is 65441 % 32749 = 32692, and 32692 % 1000 = 692.
    EXPECT_EQ(sampleHash(0, 100), 22);
    EXPECT_EQ(sampleHash(1, 1000), (32719 + 32722) % 32749 % 1000);
    struct {
        const char* bases;
        int unit;
    } repeats[] = {{"ACACAC", 2}, {"AAAA", 1}, {"ACG", 3}, {"", 0}, {"ACGACG", 3}, {"ACACA", 5}};
    // The unit is the length of the shortest piece whose whole copies fill the text. ACACA is not
    // filled by copies of AC, so its unit is its full length 5, and the empty text gives 0.
    for (const auto& c : repeats) EXPECT_EQ(tandemRepeatUnit(c.bases, int(strlen(c.bases))), c.unit) << c.bases;

    int best, second;
    const double row[] = {-3.0, -1.0, -1.0000001, -2.0};
    bestTwoAlleles(row, 4, best, second);
    EXPECT_EQ(best, 1);  // within 1e-6: the earlier column wins
    EXPECT_EQ(second, 2);
    // With a single column there is no runner-up and second becomes -1, so a caller must check it
    // before using it as an index.
    bestTwoAlleles(row, 1, best, second);
    EXPECT_EQ(best, 0);
    EXPECT_EQ(second, -1);
}

TEST(TNhaplotyperHelpers, QualErrorTable) {
    // Row 256 lies one past the largest value a byte can hold, so the table needs at least 257
    // rows.
    for (int q : {0, 10, 30, 60, 256}) {
        const double e = std::pow(10.0, -q / 10.0);
        const auto& r = onco::qualErrorTable[size_t(q)];
        EXPECT_DOUBLE_EQ(r[3], 1 - e);
        EXPECT_DOUBLE_EQ(r[4], (1 - e) / 3);
        EXPECT_DOUBLE_EQ(r[5], e / 3);
        EXPECT_NEAR(r[2], std::log10(e / 3), 1e-12);
        // At quality 0 the error e is 1 and 1 - e is 0, so the logarithms in entries 0 and 6 have
        // no finite value to compare with.
        if (q > 0) {
            EXPECT_NEAR(r[0], std::log10(1 - e), 1e-12);
            // Entry 1 is the mean of a match and a mismatch, half of 1 - e plus half of e / 3,
            // which is where the e / 6 comes from.
            EXPECT_NEAR(r[1], std::log10((1 - e) / 2 + e / 6), 1e-4);  // the Jacobian table's resolution
            EXPECT_NEAR(r[6], std::log10(2 * (1 - e) / 3), 1e-12);
        }
    }
}

// Reads with their own read groups for the helpers that take read clips.
struct ClipSet {
    ClipSet() {
        // The indices 0 and 1 equal those a TNhaplotyper finds for kTwoSamples, so clips from this
        // set can be handed to an engine made over that header.
        tumor.sample = "TUMOR";
        tumor.sampleIndex = 0;
        normal.sample = "NORMAL";
        normal.sampleIndex = 1;
    }
    // The record keeps its full length whatever the span; just the clip's range shrinks, so a test
    // can vary the usable bases without touching the read. The returned reference points into the
    // vector and is good until the next add().
    ReadClip& add(bool isTumor, uint16_t flag, uint8_t mapq, int span, int readLength = 100) {
        readtest::RecordSpec s;
        s.name = "r" + std::to_string(owned.size());
        s.flag = flag;
        s.mapq = mapq;
        s.pos = 100;
        s.cigar = std::to_string(readLength) + "M";
        s.seq = std::string(size_t(readLength), 'A');
        auto rec = readtest::makeRecord(s);
        owned.push_back(std::make_unique<BAMRead>(rec.get(), isTumor ? &tumor : &normal, false));
        ReadClip c;
        c.read = owned.back().get();
        c.begin = 0;
        c.end = span;
        c.refBegin = 100;
        c.refEnd = 100 + Locus(span);
        clips.push_back(c);
        return clips.back();
    }
    // The read groups are declared before the reads built with their addresses, so they are
    // destroyed after them.
    ReadGroup tumor, normal;
    // The clips hold raw pointers to these reads. Owning them through unique_ptr keeps their
    // addresses fixed while the vector grows, and they must stay here as long as a clip is in use.
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::vector<ReadClip> clips;
};

TEST(TNhaplotyperHelpers, OxoGCounts) {
    ClipSet set;
    auto add = [&](bool t, uint16_t f, uint8_t m, int span) { set.add(t, f, m, span); };
    std::vector<ReadClip>& clips = set.clips;
    // Alternative reads: three in F1R2 orientation (first in pair and forward, or second and
    // reverse), one in F2R1; a reference read in F2R1; a tumour read with MAPQ 0 and an unpaired
    // read that do not count; a read whose margin is exactly 0.2 does not count either.
    struct R {
        // The flag bits are 0x1 for paired, 0x40 for first in pair, 0x80 for second in pair and
        // 0x10 for reverse strand.
        uint16_t flag;
        uint8_t mapq;
        bool alt;
        double margin;
    } reads[] = {
        {0x1 | 0x40, 60, true, 3},  {0x1 | 0x80 | 0x10, 60, true, 3}, {0x1 | 0x40, 60, true, 3},
        {0x1 | 0x80, 60, true, 3},  {0x1 | 0x80, 60, false, 3},       {0x1 | 0x40, 0, true, 3},
        {0x40, 60, true, 3},        {0x1 | 0x40, 60, true, 0.2},
    };
    std::vector<double> table;
    std::vector<int> status;
    for (const R& r : reads) {
        add(true, r.flag, r.mapq, 100);
        // Two columns per read, reference first, then alternative. The allele the read does not
        // support gets minus the margin: an alternative read with margin 3 has the row -3, 0 and a
        // reference read the row 0, -3.
        table.push_back(r.alt ? -r.margin : 0.0);
        table.push_back(r.alt ? 0.0 : -r.margin);
        status.push_back(CLIP_ANNOTATE);
    }
    for (const char* refBase : {"G", "C"}) {
        VariantContext rec;
        rec.ref = Allele{refBase, 1, 0, 0};
        rec.alt.push_back(Allele{"T", 1, 0, 0});
        addOxoGCounts(rec, clips, status, table.data(), 1, 0, 0, "TUMOR", false);
        EXPECT_EQ(rec.getFormat("TUMOR", "ALT_F1R2"), VariantContext::Values{"3"});
        EXPECT_EQ(rec.getFormat("TUMOR", "ALT_F2R1"), VariantContext::Values{"1"});
        EXPECT_EQ(rec.getFormat("TUMOR", "REF_F1R2"), VariantContext::Values{"0"});
        EXPECT_EQ(rec.getFormat("TUMOR", "REF_F2R1"), VariantContext::Values{"1"});
        // The orientation in the numerator depends on the reference base. With 3 alternative reads
        // in F1R2 and 1 in F2R1, G gives 3 / 4 = 0.750 and C gives 1 / 4 = 0.250.
        EXPECT_EQ(rec.getFormat("TUMOR", "FOXOG"), VariantContext::Values{refBase[0] == 'G' ? "0.750" : "0.250"});
    }
    // The normal's MAPQ-0 read counts; an insertion writes FOXOG "."; no reads write zeros.
    VariantContext rec;
    rec.ref = Allele{"G", 1, 0, 0};
    rec.alt.push_back(Allele{"GT", 2, 0, 0});
    // The last argument, not the sample name, lifts the mapping quality condition: the same reads
    // under the name TUMOR now give 3 + 1 = 4. The unpaired read and the one with margin 0.2 stay
    // out.
    addOxoGCounts(rec, clips, status, table.data(), 1, 0, 0, "TUMOR", true);
    EXPECT_EQ(rec.getFormat("TUMOR", "ALT_F1R2"), VariantContext::Values{"4"});
    EXPECT_EQ(rec.getFormat("TUMOR", "FOXOG"), VariantContext::Values{"."});
    VariantContext none;
    none.ref = Allele{"G", 1, 0, 0};
    // A null table is allowed here because there are no clips and so no row to read.
    addOxoGCounts(none, {}, {}, nullptr, 1, 0, 0, "NORMAL", true);
    EXPECT_EQ(none.getFormat("NORMAL", "REF_F2R1"), VariantContext::Values{"0"});
    EXPECT_EQ(none.getFormat("NORMAL", "FOXOG"), VariantContext::Values{"."});
}

TEST(CoverageWindowTest, MinMeanDepthAgainstDirectSums) {
    CoverageWindow w;
    w.reset(1000, 10);
    // The window keeps half its width before the start so that the first position has a full
    // window around it: 1000 - 10 / 2 = 995.
    EXPECT_EQ(w.base(), 995u);
    std::vector<int> depth(30);
    // The depths rise and fall with a period of 13, so the smallest window sum depends on the
    // range asked for and an error of one position can show.
    for (size_t i = 0; i < depth.size(); ++i) depth[i] = int((i * 7) % 13);
    w.add(995, 1005, depth.data());  // exactly W values: nothing to answer
    EXPECT_EQ(w.size(), 10u);
    EXPECT_EQ(w.minMeanDepth(990, 1100), 0u);
    w.add(1005, 1025, depth.data() + 10);
    ASSERT_EQ(w.size(), 30u);
    for (Locus begin : {990u, 1000u, 1003u, 1010u}) {
        for (Locus end : {1000u, 1005u, 1012u, 1015u, 1100u}) {
            // The window of position i covers i - 5 up to but not including i + 5. With values for
            // 995 to 1024 the positions that can be answered run from 1000 to 1020, and the end of
            // the query is itself included.
            const int64_t first = std::max<int64_t>(begin, 1000), last = std::min<int64_t>(end, 995 + 30 - 10 + 5);
            // The value -1 stands for no window at all, as when begin is 1010 and end is 1005; the
            // expected depth is then 0.
            int64_t best = -1;
            for (int64_t i = first; i <= last; ++i) {
                int64_t s = 0;
                for (int64_t k = i - 5; k < i + 5; ++k) s += depth[size_t(k - 995)];
                if (best < 0 || s < best) best = s;
            }
            // The mean is rounded up: a smallest sum of 51 over 10 positions would give (51 + 9) /
            // 10 = 6.
            const unsigned want = best < 0 ? 0 : unsigned((best + 9) / 10);
            EXPECT_EQ(w.minMeanDepth(begin, end), want) << begin << "-" << end;
        }
    }
    // Half a window stays before the new start, 1004 - 5 = 999, which leaves 1025 - 999 = 26
    // values.
    w.advance(1004);  // drops the values before 999
    EXPECT_EQ(w.base(), 999u);
    EXPECT_EQ(w.size(), 26u);
    w.advance(1002);  // never backwards
    EXPECT_EQ(w.base(), 999u);
    // The new start less half a window is 1995, past the last stored value at 1024, so nothing is
    // left.
    w.advance(2000);
    EXPECT_EQ(w.size(), 0u);
}

// A TNhaplotyper over an in-memory input with a tumour and a normal read group.
class TNhaplotyperTest : public scratch::ScratchTest {
protected:
    static constexpr Locus kLength = 600;

    void SetUp() override {
        scratch::ScratchTest::SetUp();
        refBases = randomBases(kLength, 7);
        // The N is set before the file is written so that the FASTA and refBases agree. Tests that
        // need a plain reference stay clear of position 450; the haplotypes in PairHMMChunks end
        // just before it.
        refBases[450] = 'N';
        writeFile(path("ref.fa"), ">chrT\n" + refBases + "\n");
        // The index fields are name, length, offset of the first base, bases per line and bytes
        // per line. The offset 6 is the length of the header line with its newline, and a line
        // takes 601 bytes for 600 bases.
        writeFile(path("ref.fa.fai"), "chrT\t" + std::to_string(kLength) + "\t6\t" + std::to_string(kLength) + "\t" +
                                          std::to_string(kLength + 1) + "\n");
        ref = std::make_unique<FastaReference>(path("ref.fa").c_str());
        ctx.reference = ref.get();
    }
    void build(const std::string& rgLines) {
        // The header declares coordinate order, so the records must be added by position whatever
        // order the test made them in. A test fills specs with read(), then calls build(), make()
        // and detect() in that order.
        std::sort(specs.begin(), specs.end(),
                  [](const readtest::RecordSpec& a, const readtest::RecordSpec& b) { return a.pos < b.pos; });
        handle = std::make_unique<memtest::MemHandle>(
            "mem.bam", memtest::makeHeader("@HD\tVN:1.6\tSO:coordinate\n" + rgLines, {{"chrT", kLength}}));
        for (const auto& s : specs) handle->add(s);
        cache = std::make_unique<ReadCache>(std::vector<BAMHandle*>{handle.get()});
        // Each build() makes a new cache, so the context has to be pointed at it before the next
        // make() or detect().
        ctx.reads = cache.get();
    }
    std::unique_ptr<TNhaplotyper> make(const std::map<std::string, const char*>& options,
                                       std::vector<std::string> args = {"out.vcf"}) {
        // args is taken by value because argv needs writable character pointers. The final true
        // asks for strict options, under which an unknown key is an error; OptionErrors calls the
        // constructor itself to pass false.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        return std::make_unique<TNhaplotyper>(&ctx, "TNhaplotyper", options, int(argv.size()), argv.data(), true);
    }
    std::string error(const std::map<std::string, const char*>& options, std::vector<std::string> args = {"o"}) {
        // Whatever the constructor prints is captured and dropped to keep it out of the test log.
        // The result is the exception's text, or an empty string when construction succeeds.
        testing::internal::CaptureStderr();
        std::string what;
        try {
            make(options, std::move(args));
        } catch (const std::invalid_argument& e) {
            what = e.what();
        }
        testing::internal::GetCapturedStderr();
        return what;
    }
    // A read of `length` reference bases at pos with bases[k] replaced where asked.
    void read(const std::string& rg, Locus pos, int length, const std::vector<std::pair<Locus, char>>& changes = {},
              uint8_t mapq = 60, uint8_t qual = 30, uint16_t flag = 0, const std::string& cigar = "") {
        readtest::RecordSpec s;
        // The running number keeps the names distinct, so no two reads in specs look like mates of
        // one another.
        s.name = rg + "_" + std::to_string(specs.size());
        s.pos = int32_t(pos);
        s.mapq = mapq;
        s.flag = flag;
        s.cigar = cigar.empty() ? std::to_string(length) + "M" : cigar;
        std::string seq = refBases.substr(pos, size_t(length));
        // The position of a change is on the reference and must lie from pos up to but not
        // including pos + length, since it is turned into an index by subtracting pos.
        for (auto& [p, b] : changes) seq[p - pos] = b;
        // With an explicit CIGAR the bases come whole from cigarSeq, which must be set first.
        // length and changes then have no effect on the read, which is why a caller may pass a
        // length of 0.
        if (!cigar.empty()) seq = cigarSeq;
        s.seq = seq;
        // One quality serves the whole read, so lowering it affects all of its bases and not just
        // the changed one.
        s.qual.assign(seq.size(), qual);
        s.aux = memtest::rgTag(rg);
        specs.push_back(s);
    }
    // Runs detection over [lo, hi) of one step over the whole contig.
    std::unique_ptr<TNhaplotyper::Engine> detect(TNhaplotyper& algo, Locus lo, Locus hi, Locus pieceEnd = kLength,
                                                 int minBaseQual = -1) {
        // The step covers the whole contig whatever lo and hi are; they bound the search alone.
        // Evidence and status are then indexed from lo, so with lo = 200 index 100 is position
        // 300. Tests that just need a prepared engine search the single position 0.
        piece.contig = "chrT";
        piece.start = 0;
        piece.end = pieceEnd;
        contig = Contig{"chrT", 0, kLength};
        ctx.step.contig = "chrT";
        ctx.step.start = 0;
        ctx.step.end = kLength;
        // The step holds a pointer to the piece, so piece is a member of the fixture and not a
        // local: the engine goes on being used after this function returns.
        ctx.step.piece = &piece;
        ctx.step.pieceIndex = 0;
        ctx.contig = &contig;
        cache->setContig("chrT");
        cache->advance(0, kLength);
        auto engine = std::make_unique<TNhaplotyper::Engine>(&ctx, &algo);
        engine->beginShard();
        // The override goes to the engine after its shard has begun and before the search. The
        // option value held by the algo stays as it was, so the next detect() does not inherit it.
        if (minBaseQual >= 0) engine->min_base_qual = minBaseQual;
        engine->findActiveLoci(lo, hi);
        return engine;
    }

    std::string refBases;
    // Bases for reads with an explicit CIGAR; read() uses it in place of the reference sequence.
    std::string cigarSeq;
    std::unique_ptr<FastaReference> ref;
    std::unique_ptr<memtest::MemHandle> handle;
    std::unique_ptr<ReadCache> cache;
    std::vector<readtest::RecordSpec> specs;
    // Shared by the algo and the engine through its address. It holds plain pointers to the
    // reference, cache, contig and piece of this fixture, so a change made here is seen by what is
    // constructed next.
    DriverContext ctx;
    Interval piece;
    Contig contig;
};

// Two read groups share the sample TUMOR. Samples are numbered and not read groups, so NORMAL has
// index 1 although its group comes third.
const char kTwoSamples[] = "@RG\tID:t1\tSM:TUMOR\n@RG\tID:t2\tSM:TUMOR\n@RG\tID:n1\tSM:NORMAL\n";
const std::map<std::string, const char*> kPair = {{"tumor_sample", "TUMOR"}, {"normal_sample", "NORMAL"}};

TEST_F(TNhaplotyperTest, DefaultsAndValues) {
    build(kTwoSamples);
    auto t = make(kPair);
    const TNhaplotyper::Param& p = t->param();
    EXPECT_EQ(p.min_base_qual, 10);
    EXPECT_EQ(p.pcr_indel_model, 1);
    EXPECT_EQ(p.resample_depth, 10000);
    EXPECT_EQ(p.kmer_sizes, (std::list<int>{10, 25}));
    EXPECT_EQ(p.fg.fg_extend_softclip_thresh, -10);
    EXPECT_FLOAT_EQ(p.min_tumor_allele_frac, 0.001f);
    // This is 2.2 rounded to float and widened to double. The exact comparison holds for that
    // value and would fail for a plain double 2.2.
    EXPECT_EQ(p.min_normal_lod, 2.200000047683716);
    EXPECT_EQ(t->tumorIndex(), 0);
    EXPECT_EQ(t->normalIndex(), 1);
    ASSERT_NE(t->pairHMM(), nullptr);
    for (const char* a : {"AC", "DP", "MQ", "ExcessHet"}) EXPECT_EQ(t->annotationNames.count(a), 0u) << a;

    // A plain kmer_sizes list replaces the defaults 10 and 25, while a leading plus appends to
    // them. Numbers follow the C prefixes, so 0x10 is 16 and 010 is octal 8, and the order given
    // is kept.
    struct Case {
        std::map<std::string, const char*> extra;
        std::list<int> kmers;
        int model;
    } cases[] = {
        {{{"kmer_sizes", "30"}}, {30}, 1},
        {{{"kmer_sizes", "+30"}}, {10, 25, 30}, 1},
        {{{"kmer_sizes", "0x10,010"}}, {16, 8}, 1},
        // A size the assembler cannot build is taken: it yields nothing, the others go on.
        {{{"kmer_sizes", "10,3"}}, {10, 3}, 1},
        {{{"kmer_sizes", "501,-2"}}, {501, -2}, 1},
        {{{"pcr_indel_model", "aggressive"}}, {10, 25}, 2},
        {{{"pcr_indel_model", "None"}}, {10, 25}, 0},
    };
    for (const Case& c : cases) {
        auto options = kPair;
        // insert() leaves existing keys alone, which is enough here because the extra keys are not
        // in kPair.
        options.insert(c.extra.begin(), c.extra.end());
        auto a = make(options);
        EXPECT_EQ(a->param().kmer_sizes, c.kmers);
        EXPECT_EQ(a->param().pcr_indel_model, c.model);
    }
    // The single option min_mapq sets three thresholds at once: for the read filter, for locus
    // detection and for assembly.
    auto q = make({{"tumor_sample", "TUMOR"}, {"normal_sample", "NORMAL"}, {"min_base_qual", "0"},
                   {"min_mapq", "7"}, {"ignore_normal_lod_loc", "3"}, {"pon_sample", "NORMAL"}});
    EXPECT_EQ(q->param().min_base_qual, 0);
    EXPECT_EQ(q->param().min_mapq_filter, 7);
    EXPECT_EQ(q->param().min_mapq_locus, 7);
    EXPECT_EQ(q->param().fg.minMappingQuality, 7);
    EXPECT_TRUE(q->param().ignoreNormalLodLoc());
    EXPECT_FALSE(q->param().noMapqCap());
    EXPECT_EQ(q->tumorName(), "TUMOR");  // tumor_sample comes after pon_sample
}

TEST_F(TNhaplotyperTest, OptionErrors) {
    build(kTwoSamples);
    auto with = [](std::map<std::string, const char*> extra) {
        auto o = kPair;
        // Assignment replaces a key already in kPair as well as adding new ones. The map is copied
        // first, so the shared one stays unchanged for the next case.
        for (auto& [k, v] : extra) o[k] = v;
        return o;
    };
    const std::string kmerBounds = "TNhaplotyper: --kmer_sizes must be whole numbers separated by commas, at least one";
    // The texts are compared whole, with a short first line and often a second one giving the
    // detail. A number out of range gets the line with the bounds, while text that is no number
    // does not for min_base_qual. The leading plus of a k-mer list is removed before the list is
    // quoted, so "+10," is reported as "10,".
    struct Case {
        std::map<std::string, const char*> options;
        std::vector<std::string> args;
        std::string text;
    } cases[] = {
        {with({{"min_base_qual", "256"}}), {"o"}, "TNhaplotyper: invalid min_base_qual 256\nTNhaplotyper: --min_base_qual must be from 0 to 255"},
        {with({{"min_base_qual", "-1"}}), {"o"}, "TNhaplotyper: invalid min_base_qual -1\nTNhaplotyper: --min_base_qual must be from 0 to 255"},
        {with({{"min_base_qual", "x"}}), {"o"}, "TNhaplotyper: invalid min_base_qual x"},
        {with({{"min_tumor_lod", "6.3x"}}), {"o"}, "TNhaplotyper: invalid value '6.3x' for --min_tumor_lod"},
        {with({{"fg_min_base_qual", "300"}}), {"o"}, "TNhaplotyper: invalid fg_min_base_qual 300\nTNhaplotyper: --fg_min_base_qual must be from 0 to 255"},
        {with({{"pcr_indel_model", "foo"}}), {"o"}, "TNhaplotyper: invalid PCR indel model foo"},
        {with({{"kmer_sizes", "10,x"}}), {"o"}, "TNhaplotyper: kmer size list 10,x\n" + kmerBounds},
        {with({{"kmer_sizes", "+10,"}}), {"o"}, "TNhaplotyper: kmer size list 10,\n" + kmerBounds},
        {with({{"kmer_sizes", "10,99999999999"}}), {"o"}, "TNhaplotyper: kmer size list 10,99999999999\n" + kmerBounds},
        {with({{"kmer_sizes", ""}}), {"o"}, "TNhaplotyper: kmer size list \n" + kmerBounds},
        {with({{"phasing", "1"}}), {"o"}, "TNhaplotyper: unknown option"},
        {kPair, {}, "TNhaplotyper: missing output file"},
        {kPair, {"a", "b"}, "TNhaplotyper: extra argument after output"},
        {{{"tumor_sample", "TUMOR"}}, {"o"},
         "TNhaplotyper: unmatched sample name\nsample NORMAL is chosen by neither --tumor_sample TUMOR nor "
         "--normal_sample (not given); the inputs hold samples TUMOR, NORMAL"},
        {{{"normal_sample", "NORMAL"}}, {"o"},
         "TNhaplotyper: unmatched sample name\n--tumor_sample is not given (it chooses the tumour sample, "
         "--normal_sample the normal); the inputs hold samples TUMOR, NORMAL"},
        {{{"tumor_sample", "TUMOR"}, {"normal_sample", "X"}}, {"o"},
         "TNhaplotyper: unmatched sample name\n--normal_sample X names no sample of the inputs; the inputs hold "
         "samples TUMOR, NORMAL"},
        {{{"tumor_sample", "TUMOR"}, {"normal_sample", "TUMOR"}}, {"o"},
         "TNhaplotyper: unmatched sample name\n--tumor_sample and --normal_sample both name TUMOR; the inputs hold "
         "samples TUMOR, NORMAL"},
    };
    for (const Case& c : cases) EXPECT_EQ(error(c.options, c.args), c.text);
    // Not strict (the option-map path of a containing algo): unknown keys are ignored.
    std::vector<std::string> args{"o"};
    // The argument vector is built by hand because make() is always strict.
    std::vector<char*> argv{args[0].data()};
    EXPECT_NO_THROW(TNhaplotyper(&ctx, "TNhaplotyper", with({{"call_mode", "1"}}), 1, argv.data(), false));
}

TEST_F(TNhaplotyperTest, TumourOnlyAndMissingInputs) {
    build("@RG\tID:t1\tSM:TUMOR\n");
    // A missing normal is reported under the tumour's text; the line after it says which.
    EXPECT_EQ(error({{"tumor_sample", "TUMOR"}, {"normal_sample", "X"}}),
              "TNhaplotyper: no tumor sample id\n--normal_sample X names no sample of the inputs; the inputs hold "
              "sample TUMOR");
    auto t = make({{"tumor_sample", "TUMOR"}});
    // Without a normal sample the index is -1, so it must be checked before it is used, and the
    // VCF header gets a single sample column.
    EXPECT_EQ(t->normalIndex(), -1);
    VCFHeader h;
    t->addHeaderLines(h);
    EXPECT_EQ(h.samples, std::vector<std::string>{"TUMOR"});
    // The pointers are cleared and restored in an order that gives three combinations: no reads,
    // then neither input, then reads without a reference.
    ctx.reads = nullptr;
    EXPECT_EQ(error({{"tumor_sample", "TUMOR"}}), "TNhaplotyper: missing bam input");
    ctx.reference = nullptr;
    EXPECT_EQ(error({{"tumor_sample", "TUMOR"}}), "TNhaplotyper: missing reference and bam input");
    ctx.reads = cache.get();
    EXPECT_EQ(error({{"tumor_sample", "TUMOR"}}), "TNhaplotyper: missing reference");
}

TEST_F(TNhaplotyperTest, ReadFiltersAndPoorModels) {
    build(kTwoSamples);
    auto algo = make(kPair);
    auto engine = detect(*algo, 0, 1);
    ClipSet reads;
    struct Case {
        bool tumor;
        uint8_t mapq;
        int span;
        bool otherContigMate;
        bool pass;
    } cases[] = {
        {true, 60, 29, false, false}, {true, 60, 30, false, true}, {true, 19, 100, false, false},
        {true, 20, 100, false, true}, {true, 60, 100, true, false}, {false, 0, 30, true, true},
        {false, 0, 29, false, false},
    };
    // A span of 30 is needed in both samples. Mapping quality below 20 and a mate on another
    // contig reject a tumour read, yet the normal read with quality 0 and such a mate passes.
    for (const Case& c : cases) {
        ReadClip& clip = reads.add(c.tumor, 0, c.mapq, c.span);
        // The bit is set directly on the read because the record made by ClipSet carries no mate
        // position.
        if (c.otherContigMate) clip.read->extFlags |= kExtMateOtherContig;
    }
    std::vector<Allele> alleles(2);
    std::vector<int> status(reads.clips.size(), 0);
    std::vector<double> table(reads.clips.size() * 2, -1.0);
    engine->filterReads(alleles, reads.clips, status, table);
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(bool(status[i] & CLIP_PASS_BASE_FILTER), cases[i].pass) << i;
        // A rejected read is marked by NaN in the first column alone; its other columns keep their
        // values. Code that looks for rejected reads must therefore test the first column.
        EXPECT_EQ(std::isnan(table[2 * i]), !cases[i].pass) << i;
        EXPECT_EQ(table[2 * i + 1], -1.0);
    }

    // Thresholds: span 50 gives -4, span 100 gives -8, span 0 gives 0; no values is poorly modelled.
    struct Poor {
        int span;
        double value;
        bool poor;
    } poor[] = {{50, -4.01, true}, {50, -4.0, false}, {100, -7.99, false}, {100, -8.01, true}, {0, -0.01, true}};
    for (const Poor& p : poor) {
        ReadClip c;
        // Starting at 10 makes sure the length is taken as end - begin and not as end.
        c.begin = 10;
        c.end = 10 + p.span;
        // The best value of the row decides, here the second, as the first is 5 lower. It must be
        // strictly below the threshold: for a span of 50, -4.0 is accepted and -4.01 is not.
        const double row[] = {p.value - 5, p.value};
        EXPECT_EQ(engine->isPoorlyModeled(c, row, 2), p.poor) << p.span << " " << p.value;
    }
    ReadClip c;
    EXPECT_TRUE(engine->isPoorlyModeled(c, nullptr, 0));
}

// Position 300 in a window [200, 400): status and flags for each kind of pileup.
TEST_F(TNhaplotyperTest, ActiveLocusStatuses) {
    struct Case {
        const char* name;
        int tumorReads, tumorAlts, normalReads, normalAlts;
        uint8_t altQual;
        int status;
    } cases[] = {
        {"somatic", 20, 8, 20, 0, 30, 0},
        {"alt in normal", 20, 8, 20, 10, 30, TNhaplotyper::Engine::LOCUS_NORMAL},
        {"no alternative", 20, 0, 20, 0, 30, TNhaplotyper::Engine::LOCUS_LOW_FRACTION},
        {"one alternative", 40, 1, 20, 0, 30, TNhaplotyper::Engine::LOCUS_LOW_LOD},
        {"low qualities", 20, 20, 20, 0, 10, TNhaplotyper::Engine::LOCUS_NO_TUMOR},
        {"no normal read", 20, 8, 0, 0, 30, 0},
    };
    for (const Case& c : cases) {
        // specs gathers reads across calls, so the reads of the previous case must go before the
        // next pileup is made.
        specs.clear();
        for (int i = 0; i < c.tumorReads; ++i) {
            std::vector<std::pair<Locus, char>> change;
            if (i < c.tumorAlts) change.push_back({300, refBases[300] == 'A' ? 'C' : 'A'});
            // Starts rise by one, and with at most 40 reads the last begins at 289, so each read
            // of 100 bases covers position 300.
            read("t1", 250 + Locus(i), 100, change, 60, i < c.tumorAlts ? c.altQual : 30);
        }
        for (int i = 0; i < c.normalReads; ++i) {
            std::vector<std::pair<Locus, char>> change;
            if (i < c.normalAlts) change.push_back({300, refBases[300] == 'A' ? 'C' : 'A'});
            read("n1", 260 + Locus(i), 100, change);
        }
        build(kTwoSamples);
        auto algo = make(kPair);
        auto engine = detect(*algo, 200, 400);
        const LocusEvidence& ev = engine->evidence()[100];
        EXPECT_EQ(engine->status()[100], c.status) << c.name;
        // The normal's reads join the depth once the tumour has passed its own tests. The somatic
        // case has 20 + 20 = 40, whereas the case with one alternative has 40 from its tumour
        // reads alone.
        EXPECT_EQ(ev.depth, c.tumorReads + (c.status == 0 || c.status == 16 ? c.normalReads : 0)) << c.name;
        // The low bit of flags is expected where the normal's reads were weighed, so it stays
        // clear when the tumour fails first or the normal has no reads.
        EXPECT_EQ(bool(ev.flags & 1), (c.status == 0 && c.normalReads > 0) || c.status == 16) << c.name;
        // An active position puts a value into the profile; the rejected ones leave it empty.
        EXPECT_EQ(engine->profile().values().empty(), c.status != 0) << c.name;
        // The coverage holds 400 values, twice the 200 positions searched.
        EXPECT_EQ(engine->coverage().size(), 400u - 0u) << c.name;
    }
    // The reference N at 450 has status 1; positions without reads have status 8.
    specs.clear();
    // The reads cover 420 to 469: they span the N at 450 and leave 499 empty. Index 50 is position
    // 450 because the search starts at 400.
    for (int i = 0; i < 3; ++i) read("t1", 420, 50, {{440, refBases[440] == 'A' ? 'C' : 'A'}});
    build(kTwoSamples);
    auto algo = make(kPair);
    auto engine = detect(*algo, 400, 500);
    EXPECT_EQ(engine->status()[50], TNhaplotyper::Engine::LOCUS_BAD_REF);
    EXPECT_EQ(engine->status()[99], TNhaplotyper::Engine::LOCUS_NO_TUMOR);
    EXPECT_EQ(engine->status()[40], 0);  // one read of one: tumour-only evidence is enough
}

TEST_F(TNhaplotyperTest, ActiveLocusRules) {
    // Deletions count as observations only below quality 30.
    cigarSeq = refBases.substr(250, 50) + refBases.substr(301, 50);
    // The sequence skips the base at 300, so 50M1D50M places its second half at 301 and both
    // groups of ten reads cover 250 to 350.
    for (int i = 0; i < 10; ++i) read("t1", 250, 0, {}, 60, 30, 0, "50M1D50M");
    for (int i = 0; i < 10; ++i) read("t1", 250, 101);
    build(kTwoSamples);
    auto algo = make({{"tumor_sample", "TUMOR"}, {"normal_sample", "NORMAL"}});
    auto engine = detect(*algo, 200, 400);
    EXPECT_EQ(engine->evidence()[100].altCount, 10);
    EXPECT_EQ(engine->status()[100], 0);
    // The bases next to the deletion count as non-reference too.
    EXPECT_EQ(engine->evidence()[99].altCount, 10);
    EXPECT_EQ(engine->evidence()[101].altCount, 10);
    EXPECT_EQ(engine->evidence()[98].altCount, 0);
    engine = detect(*algo, 200, 400, kLength, 30);
    // With the threshold at 30 the deletions no longer count as alternatives, but they stay in the
    // depth: 10 + 10 = 20.
    EXPECT_EQ(engine->evidence()[100].altCount, 0);
    EXPECT_EQ(engine->evidence()[100].depth, 20);

    // A position outside the step's piece region never becomes active.
    engine = detect(*algo, 200, 400, 290);
    // The piece now ends at 290. Status 0 by itself does not mean the position was active; the
    // empty profile shows that it was left out.
    EXPECT_EQ(engine->status()[100], 0);
    EXPECT_TRUE(engine->profile().values().empty());

    // Reverse reads of an 80-base fragment whose forward mate starts at 301: nothing before 301.
    specs.clear();
    for (int i = 0; i < 10; ++i)
        read("t1", 221, 100, {{300, refBases[300] == 'A' ? 'C' : 'A'}}, 60, 30, 0x1 | 0x10 | 0x80, "");
    for (auto& s : specs) {
        // read() takes no mate fields, so they are filled in on the stored records, which has to
        // happen before build() hands them to the input.
        s.tlen = -80;
        s.mtid = 0;
        s.mpos = 301;
    }
    build(kTwoSamples);
    algo = make(kPair);
    engine = detect(*algo, 200, 400);
    // Index 100 is position 300, just before the mate's start, and loses all ten reads. Index 101
    // is position 301, where the same ten reads count again.
    EXPECT_EQ(engine->evidence()[100].depth, 0);
    EXPECT_EQ(engine->status()[100], TNhaplotyper::Engine::LOCUS_NO_TUMOR);
    EXPECT_EQ(engine->evidence()[101].depth, 10);
}

TEST_F(TNhaplotyperTest, IgnoringTheNormalAndTumourOnly) {
    for (int i = 0; i < 20; ++i) {
        std::vector<std::pair<Locus, char>> change;
        if (i < 8) change.push_back({300, 'N'});
        read("t1", 250 + Locus(i), 100, change);
    }
    // All 20 normal reads carry the change seen in 8 tumour reads, so the locus passes when the
    // normal is ignored and fails when it is weighed. An N in a read counts as non-reference here.
    for (int i = 0; i < 20; ++i) read("n1", 250 + Locus(i), 100, {{300, 'N'}});
    build(kTwoSamples);
    auto algo = make({{"tumor_sample", "TUMOR"}, {"normal_sample", "NORMAL"}, {"ignore_normal_lod_loc", "1"}});
    auto engine = detect(*algo, 200, 400);
    EXPECT_EQ(engine->status()[100], 0);
    EXPECT_EQ(engine->evidence()[100].flags & 1, 0u);
    algo = make(kPair);
    engine = detect(*algo, 200, 400);
    EXPECT_EQ(engine->status()[100], TNhaplotyper::Engine::LOCUS_NORMAL);
}

TEST(TNhaplotyperCalling, SmallRules) {
    // The chunk size counts pairs of read and haplotype, so it is divided by the number of
    // haplotypes and rounded up: 12800 / 3 = 4266.7 gives 4267.
    EXPECT_EQ(TNhaplotyper::Engine::chunkReads(12800, 2), 6400u);
    EXPECT_EQ(TNhaplotyper::Engine::chunkReads(12800, 3), 4267u);
    // Both scores equal the reads outside the largest count: 25 - 20 = 5 and 28 - 20 = 8.
    EXPECT_EQ(contaminationScore({20, 5}, 25), 5);
    EXPECT_EQ(contaminationScore({5, 20, 3}, 28), 8);

    Interval piece;
    piece.contig = "chrT";
    piece.start = 0;
    piece.end = 5000;
    std::vector<Interval> out;
    TNhaplotyper::Engine::cutRegion(1000, 1700, {piece}, out);
    // The region is cut every 300 bases from its start, and the remaining 100 bases form an
    // interval of their own.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].start, 1000u);
    EXPECT_EQ(out[0].end, 1300u);
    EXPECT_EQ(out[1].end, 1600u);
    EXPECT_EQ(out[2].start, 1600u);
    EXPECT_EQ(out[2].end, 1700u);
    // Two pieces: each intersection is cut on its own.
    Interval a = piece, b = piece;
    a.end = 1200;
    b.start = 1250;
    TNhaplotyper::Engine::cutRegion(1000, 1700, {a, b}, out);
    // Three intervals and not six: cutRegion() replaces what the earlier call left in out. The gap
    // from 1200 to 1250 belongs to neither piece, so cutting restarts at 1250.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].end, 1200u);
    EXPECT_EQ(out[1].start, 1250u);
    EXPECT_EQ(out[1].end, 1550u);
    EXPECT_EQ(out[2].end, 1700u);
}

TEST(TNhaplotyperCalling, RegionFilters) {
    struct Case {
        std::vector<int> positions;
        int normalAlt;
        const char* minEd;
        const char* maxEd;
        std::set<std::string> filters;  // of the first call
    } cases[] = {
        {{100}, 0, ".", ".", {}},
        {{100, 102}, 0, "2", "2", {}},
        {{100, 103}, 0, "3", "3", {"clustered_events"}},
        {{100, 101, 102}, 0, "1", "2", {"homologous_mapping_event"}},
        {{100, 101}, 1, "1", "1", {"multi_event_alt_allele_in_normal"}},
        {{100, 110, 150}, 0, "10", "50", {"clustered_events", "homologous_mapping_event"}},
    };
    // The expected distances are the smallest gap and the first-to-last span: 100, 110, 150 give
    // 10 and 50. A span of 2 passes and one of 3 is clustered. Three events add
    // homologous_mapping_event, and two events with an alternative read in the normal give the
    // multi-event filter.
    for (const Case& c : cases) {
        std::vector<std::unique_ptr<VariantContext>> calls;
        std::vector<CallInfo> infos;
        for (int p : c.positions) {
            calls.push_back(std::make_unique<VariantContext>());
            calls.back()->pos = p;
            // calls and infos run in parallel, so entry i of one describes entry i of the other
            // and both must grow together.
            infos.emplace_back();
            infos.back().normalAltCount = c.normalAlt;
        }
        TNhaplotyper::Engine::finishRegion(calls, infos, false);
        EXPECT_EQ(calls[0]->getInfo("MIN_ED"), VariantContext::Values{c.minEd});
        EXPECT_EQ(calls[0]->getInfo("MAX_ED"), VariantContext::Values{c.maxEd});
        EXPECT_EQ(calls[0]->getInfo("ECNT"), VariantContext::Values{std::to_string(c.positions.size())});
        EXPECT_EQ(infos[0].filters, c.filters) << c.positions.size();
        // The infos are replaced by fresh ones so that filters set by the first run cannot be
        // taken for results of the second.
        infos.assign(c.positions.size(), CallInfo());
        TNhaplotyper::Engine::finishRegion(calls, infos, true);  // a panel-of-normals run keeps them all
        EXPECT_TRUE(infos[0].filters.empty());
    }
}

TEST_F(TNhaplotyperTest, BuildVariants) {
    build(kTwoSamples);
    auto algo = make(kPair);
    auto engine = detect(*algo, 0, 1);
    const std::string refs = refBases.substr(100, 60);
    Haplotype ref(refs.data(), 60, true);
    ref.location = GenomeLoc{0, 100, 160, "chrT"};
    ref.cigar.add(60, CigarOperator::M);
    // A substitution at 110 and a deletion anchored on the same base: one entry.
    std::string sub = refs.substr(0, 10) + (refs[10] == 'A' ? "C" : "A") + refs.substr(12);
    Haplotype h(sub.data(), sub.size());
    h.location = ref.location;
    // The haplotype has 11 + 48 = 59 bases over 60 of reference. The first 11 end with the changed
    // base at offset 10, and the base at offset 11 is deleted, so both events belong to position
    // 100 + 10 = 110.
    h.cigar = Cigar::parse("11M1D48M");
    // An event touching an N is no candidate.
    std::string withN = refs;
    withN[30] = 'N';
    Haplotype n(withN.data(), withN.size());
    n.location = ref.location;
    n.cigar.add(60, CigarOperator::M);

    VariantMap variants;
    std::vector<Allele> alleles;
    engine->build_variants(ref, {&ref}, variants, alleles);
    EXPECT_TRUE(variants.empty());
    // The reference haplotype becomes an allele too, marked by flag 1, even when there is no
    // variant.
    ASSERT_EQ(alleles.size(), 1u);
    EXPECT_EQ(alleles[0].flag, 1);

    alleles.clear();
    engine->build_variants(ref, {&ref, &h, &n}, variants, alleles);
    ASSERT_EQ(alleles.size(), 3u);
    EXPECT_EQ(alleles[1].flag, 0);
    ASSERT_EQ(variants.size(), 1u);
    ASSERT_EQ(variants.count(110), 1u);
    const auto& entries = variants[110];
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].first, 1);
    // The bases are a pointer into a longer sequence, so the length must be given. Two reference
    // bases are replaced by one changed base, which expresses the substitution and the deletion in
    // a single allele.
    EXPECT_EQ(std::string(entries[0].second.ref.bases, 2), refs.substr(10, 2));
    EXPECT_EQ(entries[0].second.alt.length, 1);
    EXPECT_EQ(entries[0].second.alt.bases[0], sub[10]);
}

TEST_F(TNhaplotyperTest, ContaminationDownsampling) {
    build(kTwoSamples);
    auto algo = make(kPair);
    auto engine = detect(*algo, 0, 1);
    ClipSet reads;
    // counts: one entry per allele, reads of allele a are confident for a.
    auto setup = [&](const std::vector<int>& counts) {
        reads.clips.clear();
        // The locus alleles hold the alternatives without the reference, hence one fewer than the
        // counts.
        engine->locusAlleles().assign(counts.size() - 1, Allele{"A", 1, 0, 0});
        engine->readLikelihoods().clear();
        for (size_t a = 0; a < counts.size(); ++a)
            for (int i = 0; i < counts[a]; ++i) {
                reads.add(true, 0, 60, 100);
                // One row per read and one column per allele, reference first. The read's own
                // allele leads by 5, which makes it a confident read.
                for (size_t b = 0; b < counts.size(); ++b) engine->readLikelihoods().push_back(a == b ? 0.0 : -5.0);
            }
        engine->tumourReads().assign(reads.clips.size(), 1);
        // The starting status 7 has all the bits of the mask 7 passed below, so the reads take
        // part. A mask of 15 asks for a bit they lack.
        return std::vector<int>(reads.clips.size(), 7);
    };
    auto kept = [&](const std::vector<int>& status, size_t from, size_t to) {
        // The bit marks reads that were kept, so a call that does nothing leaves this count at 0
        // and not at the number of reads.
        int n = 0;
        for (size_t i = from; i < to; ++i) n += (status[i] & CLIP_PASS_DOWNSAMPLE) != 0;
        return n;
    };
    // Pairs an allele's text with its column in the likelihood table; column 0 is the reference.
    const std::vector<std::pair<std::string, int>> twoTexts = {{"C", 0}, {"A", 1}};
    // Counts 20 and 5 with 4 to remove: the quotas are 0 and 4 (score 1 beats 3 and the start's 5).
    engine->contamination_downsample_mode = 0;
    auto status = setup({20, 5});
    // A fraction of 0.16 of 25 confident reads is 4 to remove.
    engine->contaminationDownsample(reads.clips, status, 7, true, 0.16, false, twoTexts);
    EXPECT_EQ(kept(status, 0, 20), 20);
    // Mode 0 removes from the front: reads 20 to 23 go and the last alternative read, 24, stays.
    for (size_t i = 20; i < 25; ++i) EXPECT_EQ(bool(status[i] & CLIP_PASS_DOWNSAMPLE), i == 24) << i;
    // The drawn removal takes at most the quota, never a reference read.
    engine->contamination_downsample_mode = 1;
    status = setup({20, 5});
    engine->contaminationDownsample(reads.clips, status, 7, true, 0.16, false, twoTexts);
    EXPECT_EQ(kept(status, 0, 20), 20);
    // Which reads go is left to the draw, so just the bound is tested: at most 4 of the 5
    // alternative reads are removed.
    EXPECT_GE(kept(status, 20, 25), 1);
    // Normal reads are not the tumour's: nothing is marked; a wrong mask marks nothing either.
    status = setup({20, 5});
    engine->contaminationDownsample(reads.clips, status, 7, false, 0.16, false, twoTexts);
    EXPECT_EQ(kept(status, 0, 25), 0);
    engine->contaminationDownsample(reads.clips, status, 15, true, 0.16, false, twoTexts);
    EXPECT_EQ(kept(status, 0, 25), 0);
    // Fraction 0.1 of 25 confident reads removes 2 (truncated).
    status = setup({20, 5});
    testing::internal::CaptureStderr();
    // The true after the fraction turns on the trace on stderr, which is captured to read the
    // counts.
    engine->contaminationDownsample(reads.clips, status, 7, true, 0.1, true, twoTexts);
    const std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_NE(trace.find("totalValidRead 25 numReadsToRemove 2\n"), std::string::npos) << trace;
    // Equal scores keep the earlier pair in allele-text order.
    engine->contamination_downsample_mode = 0;
    for (bool firstIsOne : {true, false}) {
        status = setup({20, 5, 5});
        const std::vector<std::pair<std::string, int>> texts =
            firstIsOne ? std::vector<std::pair<std::string, int>>{{"G", 0}, {"A", 1}, {"C", 2}}
                       : std::vector<std::pair<std::string, int>>{{"G", 0}, {"A", 2}, {"C", 1}};
        // The small addition keeps rounding from turning 4 / 30 of 30 reads into a little less
        // than 4, which truncation would make 3.
        engine->contaminationDownsample(reads.clips, status, 7, true, 4.0 / 30 + 1e-9, false, texts);
        // The loss follows the text and not the column: the allele written A loses four of its
        // five reads, whether it is column 1 or column 2.
        EXPECT_EQ(kept(status, 20, 25), firstIsOne ? 1 : 5);
        EXPECT_EQ(kept(status, 25, 30), firstIsOne ? 5 : 1);
    }
}

TEST_F(TNhaplotyperTest, RepeatAnnotation) {
    build(kTwoSamples);
    auto algo = make(kPair);
    auto engine = detect(*algo, 0, 1);
    // The T at index 4 anchors the events and is followed by three copies of CA, then a G.
    const std::string bases = "AAAATCACACAGGGAAAATTTT";
    Haplotype ref(bases.data(), bases.size(), true);
    ref.location = GenomeLoc{0, 100, int(100 + bases.size()), "chrT"};
    struct Case {
        const char* refText;
        const char* altText;
        const char* rpa;
    } cases[] = {{"TCA", "T", "3,2"}, {"T", "TCA", "3,4"}};
    for (const Case& c : cases) {
        // Index 4 of the haplotype is position 104. Removing one CA after the T takes the copies
        // from 3 to 2, and inserting one takes them from 3 to 4.
        const Allele refAllele{bases.data() + 4, int(strlen(c.refText)), 0, 0};
        Variant anchor{refAllele, Allele{c.altText, int(strlen(c.altText)), 0, 0}};
        engine->locusAlleles().assign(1, anchor.alt);
        engine->readLikelihoods().clear();
        VariantContext rec;
        rec.ref = refAllele;
        rec.alt.push_back(anchor.alt);
        RepeatInfo repeat;
        // The starting -1 shows that both results are written even when there are no reads; they
        // must come back as 0.
        int altQual = -1, altCount = -1;
        std::list<Read*> none;
        engine->addSampleFields(104, ref, refAllele, none, {}, {}, 0, anchor, rec, repeat, altQual, altCount);
        EXPECT_EQ(rec.getInfo("RPA"), VariantContext::Values{c.rpa}) << c.altText;
        EXPECT_EQ(rec.getInfo("RU"), VariantContext::Values{"CA"});
        EXPECT_EQ(rec.info.count("STR"), 1u);
        EXPECT_EQ(repeat.unit, "CA");
        EXPECT_EQ(altQual, 0);
        EXPECT_EQ(altCount, 0);
        EXPECT_EQ(rec.getFormat("TUMOR", "AD"), VariantContext::Values{"0,0"});
        EXPECT_EQ(rec.getFormat("NORMAL", "FOXOG"), VariantContext::Values{"."});
    }
    // A substitution gets no repeat annotation.
    const Allele refAllele{bases.data() + 4, 1, 0, 0};
    Variant snv{refAllele, Allele{"G", 1, 0, 0}};
    engine->locusAlleles().assign(1, snv.alt);
    VariantContext rec;
    rec.ref = refAllele;
    rec.alt.push_back(snv.alt);
    RepeatInfo repeat;
    int q, n;
    std::list<Read*> none;
    engine->addSampleFields(104, ref, refAllele, none, {}, {}, 0, snv, rec, repeat, q, n);
    EXPECT_EQ(rec.info.count("RPA"), 0u);
    EXPECT_EQ(repeat.unitLength, 0);
}

TEST_F(TNhaplotyperTest, PairHMMChunks) {
    for (int i = 0; i < 20; ++i) read(i % 2 ? "t1" : "n1", 200 + Locus(i * 5), 100);
    build(kTwoSamples);
    auto algo = make(kPair);
    auto engine = detect(*algo, 0, 1);
    std::list<Read*> list;
    std::vector<Read*> fetched;
    // 0x704 combines the flag bits for unmapped, secondary, failed quality and duplicate reads.
    // The reads here have flag 0, so all 20 are expected.
    cache->fetch(150, 450, 0x704, fetched);
    list.assign(fetched.begin(), fetched.end());
    std::vector<ReadClip> clips;
    buildReadClips(150, 450, 10, list, clips, false);
    ASSERT_EQ(clips.size(), 20u);
    std::string alt = refBases.substr(150, 300);
    // Index 150 of a haplotype that starts at 150 is position 300, the one base in which the two
    // haplotypes differ.
    alt[150] = alt[150] == 'A' ? 'C' : 'A';
    // The alleles point into refBases and alt without owning the bases, so neither string may
    // change while the alleles are in use.
    std::vector<Allele> alleles = {Allele{refBases.data() + 150, 300, 1, 0}, Allele{alt.data(), 300, 0, 0}};
    Interval region;
    region.contig = "chrT";
    region.start = 250;
    region.end = 350;
    std::vector<int> status;
    std::vector<double> direct, chunked;
    // Size 0 and no pool give the undivided result against which the chunks are compared.
    engine->phmm_chunk_size = 0;
    engine->pairhmm(region, region, alleles, clips, 0, status, direct);
    thread_coop pool;
    ctx.pool = &pool;
    // With two haplotypes a size of 6 makes 6 / 2 = 3 reads a chunk, so 20 reads need six full
    // chunks and one of 2.
    engine->phmm_chunk_size = 6;  // 3 reads a chunk
    testing::internal::CaptureStderr();
    // The 8 in the fifth place turns on the trace that reports the split; the other calls pass 0.
    engine->pairhmm(region, region, alleles, clips, 8, status, chunked);
    const std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_NE(trace.find("CHUNK chrT:250-350 R20xH2 split into 7 chunks\n"), std::string::npos) << trace;
    ASSERT_EQ(direct.size(), 40u);
    // The values are compared exactly: splitting the reads may not change a single bit or the
    // order of the rows.
    EXPECT_EQ(direct, chunked);
    for (int s : status) EXPECT_EQ(s, CLIP_PASS_BASE_FILTER);
    // A failing chunk ends the region with its text instead of leaving its rows at 0.
    TNhaplotyper::Engine::failChunkForTest = true;
    try {
        engine->pairhmm(region, region, alleles, clips, 0, status, chunked);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "pair-HMM chunk failed");
    }
    // The switch is static and outlives this test, so it must be off again before another test
    // runs the pair-HMM.
    TNhaplotyper::Engine::failChunkForTest = false;
    // The pool is local while the context belongs to the fixture. The engine, declared earlier, is
    // destroyed after the pool and still refers to the context, so the pointer is cleared first.
    ctx.pool = nullptr;
}

}  // namespace

}  // namespace korva::onco
