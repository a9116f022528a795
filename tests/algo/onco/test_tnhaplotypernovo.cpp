// Tests of TNhaplotyperNovo: the Fisher test, the region-level selection by call mode, the construction paths and the two read classes' statistics.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../../readdata/memhandle_util.h"
#include "../../readdata/readtest_util.h"
#include "support/scratch.h"
#include "algo/onco/tnhaplotypernovo.h"
#include "readdata/fasta.h"
#include "readdata/read.h"
#include "readdata/readcache.h"
#include "readdata/readclip.h"

namespace korva::onco {

using namespace korva::assembler;

namespace {

// The upper tail by plain products of binomial coefficients in long double.
double enumeratedUpperTail(int tDepth, int nDepth, int tAlt, int nAlt) {
    // Multiplies before dividing, so each partial product is itself a binomial coefficient: for
    // (5, 2) the steps are 1 * 4 / 1 = 4, then 4 * 5 / 2 = 10. A k outside 0..n gives 0, so
    // impossible tables add nothing to the sum.
    auto choose = [](int n, int k) -> long double {
        if (k < 0 || k > n) return 0;
        long double c = 1;
        for (int i = 1; i <= k; ++i) c = c * (n - k + i) / i;
        return c;
    };
    // The depths count the reads besides the alternative ones, so K is the tumour total and n the
    // alternative total over both samples. For {1, 1, 1, 1} this gives N = 4, K = 2, n = 2 and the
    // sum 4/6 + 1/6 = 5/6.
    const int N = tAlt + tDepth + nAlt + nDepth, K = tAlt + tDepth, n = tAlt + nAlt;
    long double sum = 0;
    // x is the tumour's share of the n alternative reads. It runs from the observed count up to
    // min(K, n), which is the same as tAlt + min(tDepth, nAlt). An all-zero table has the single
    // term 1, so its p-value is 1.
    for (int x = tAlt; x <= tAlt + std::min(tDepth, nAlt); ++x) sum += choose(K, x) * choose(N - K, n - x) / choose(N, n);
    return double(sum);
}

TEST(TNhaplotyperNovoFisher, UpperTailAgainstEnumeration) {
    // The fixed seed makes the random tables the same on every run, so a failure can be repeated.
    std::mt19937 rng(11);
    // Edge tables come first: no reads at all, no tumour reference reads, alternative reads in the
    // normal alone (the tail is then the whole distribution, p = 1), none in the normal (a single
    // term), and a small symmetric table.
    std::vector<std::array<int, 4>> tables = {{0, 0, 0, 0}, {0, 30, 5, 0}, {40, 0, 0, 3}, {12, 30, 9, 0}, {1, 1, 1, 1}};
    for (int i = 0; i < 200; ++i)
        tables.push_back({int(rng() % 60), int(rng() % 60), int(rng() % 30), int(rng() % 10)});
    for (const auto& t : tables) {
        const double got = fisherPValue(t[0], t[1], t[2], t[3]);
        EXPECT_NEAR(got, enumeratedUpperTail(t[0], t[1], t[2], t[3]), 1e-12) << t[0] << " " << t[1] << " " << t[2]
                                                                             << " " << t[3];
    }
}

// One call of a region with values that pass every selection threshold.
struct Call {
    int pos;
    int refLength = 1, altLength = 1;
    // A plain function pointer, so a tweak can be a lambda only if it captures nothing. Null keeps
    // the passing defaults.
    void (*tweak)(NovoCallInfo&) = nullptr;
};

// calls and infos run in parallel, index i being the same call in both when they go into
// selectCalls. The alleles point into bases and alts, so a Region has to outlive the use of its
// records, and allele lengths must stay within the 20 characters of those strings.
struct Region {
    std::vector<std::unique_ptr<VariantContext>> calls;
    std::vector<NovoCallInfo> infos;
    std::string bases = std::string(20, 'A');
    std::string alts = std::string(20, 'C');

    Region(const std::vector<Call>& list) {
        for (const Call& c : list) {
            calls.push_back(std::make_unique<VariantContext>());
            VariantContext& rec = *calls.back();
            rec.pos = c.pos;
            // The end is exclusive: position 100 with one reference base ends at 101.
            rec.end = c.pos + c.refLength;
            rec.ref = Allele{bases.data(), c.refLength, 0, 0};
            rec.alt.push_back(Allele{alts.data(), c.altLength, 0, 0});
            NovoCallInfo info;
            info.tlod = info.tlodLowMq = 30;
            info.tumorAF = info.tumorAFLowMq = 0.3;
            info.nlodF = info.nlodFLowMq = info.nlod = info.nlodLowMq = 8;
            // 18 alternative reads of a depth of 60 agree with the tumour fraction 0.3 set above.
            info.tumorDepth = info.tumorDepthLowMq = 60;
            info.normalDepth = info.normalDepthLowMq = 40;
            info.tumorAltHC = info.tumorAltHCLowMq = 18;
            // A filter collected in advance shows whether a call mode keeps or discards what was
            // there: mode 0 reports it, while modes 1, 2 and 5 end in PASS.
            info.filters.insert("t_lod_fstar");
            // Runs after all defaults are set, so a tweak names just the values it changes.
            if (c.tweak) c.tweak(info);
            infos.push_back(info);
        }
    }
    // The index counts the calls that are left after selection, not the ones the Region was built
    // from.
    std::string filter(size_t i) const {
        return calls[i]->filter;
    }
    // Returns the first value of the key, or an empty string if the record has none, so comparing
    // with "" checks that a key is absent.
    std::string info(size_t i, const char* key) const {
        const auto v = calls[i]->getInfo(key);
        return v.empty() ? "" : v[0];
    }
};

TEST(TNhaplotyperNovoSelection, CallModesAndDistances) {
    // Distances of the calls that stay.
    {
        Region r({{100}, {103}, {120}});
        TNhaplotyperNovo::Engine::selectCalls(r.calls, r.infos, 1, false, true, "chr1");
        ASSERT_EQ(r.calls.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            // MAX_ED is the span of the whole set, not each call's own farthest neighbour: the
            // call at 103 is at most 17 away from another, yet it gets 120 - 100 = 20.
            EXPECT_EQ(r.info(i, "MAX_ED"), "20");
            EXPECT_EQ(r.info(i, "ECNT"), "3");
        }
        EXPECT_EQ(r.info(0, "MIN_ED"), "3");
        // The nearest neighbour counts: 103 is 3 from 100 and 17 from 120.
        EXPECT_EQ(r.info(1, "MIN_ED"), "3");
        EXPECT_EQ(r.info(2, "MIN_ED"), "17");
        // Call mode 1 clears what the calls collected, writes no p-values and sets no filter.
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(r.filter(i), "PASS");
            EXPECT_EQ(r.info(i, "PV"), "");
        }
    }
    // A dropped call changes the others' ECNT and distances.
    {
        // Three alternative reads in the normal drop the middle call. ECNT and the distances have
        // to be computed after the drop, since the two calls left are 20 apart and no longer see a
        // neighbour at 3.
        Region r({{100}, {103, 1, 1, [](NovoCallInfo& c) { c.normalAltHC = 3; }}, {120}});
        TNhaplotyperNovo::Engine::selectCalls(r.calls, r.infos, 1, false, true, "chr1");
        ASSERT_EQ(r.calls.size(), 2u);
        EXPECT_EQ(r.info(0, "ECNT"), "2");
        EXPECT_EQ(r.info(0, "MIN_ED"), "20");
        EXPECT_EQ(r.info(1, "MAX_ED"), "20");
    }
    struct Case {
        const char* what;
        int mode;
        const char* contig;
        Call call;
        // For a dropped call the filter and pValues fields are not looked at.
        bool kept;
        const char* filter;
        bool pValues;
    } cases[] = {
        {"the call mode 1 example", 1, "chr1",
         {100, 1, 1,
          [](NovoCallInfo& c) {
              // One class reaching the LOD limit is enough: 3.9 with a low-MQ value of 4.0 stays,
              // whereas the next case, with 3.9 in both, is dropped.
              c.tlod = 3.9;
              c.tlodLowMq = 4.0;
              c.tumorAF = c.tumorAFLowMq = 0.05;
              c.nlodF = c.nlodFLowMq = 0.6;
              c.normalAltHC = 0;
              c.normalAF = 0;
          }},
         true, "PASS", false},
        {"both LODs low", 1, "chr1", {100, 1, 1, [](NovoCallInfo& c) { c.tlod = c.tlodLowMq = 3.9; }}, false, "", false},
        {"both fractions low", 2, "chr1", {100, 1, 1, [](NovoCallInfo& c) { c.tumorAF = c.tumorAFLowMq = 0.03; }}, false,
         "", false},
        {"NaN fails no test", 1, "chr1", {100, 1, 1, [](NovoCallInfo& c) { c.nlodF = NAN; }}, true, "PASS", false},
        {"normal fraction", 1, "chr1", {100, 1, 1, [](NovoCallInfo& c) { c.normalAF = 0.06; }}, false, "", false},
        {"mode 2 keeps a low p-value", 2, "chr1", {100}, true, "PASS", true},
        // 1 of 10 tumour reads against 1 of 20 normal reads: p about 0.25.
        {"mode 2 drops a high p-value", 2, "chr1",
         {100, 1, 1,
          [](NovoCallInfo& c) {
              c.tumorDepth = 10;
              c.normalDepth = 20;
              c.tumorAF = 0.1;
              c.normalAF = 0.05;
              c.tumorAltHC = 1;
              c.normalAltHC = 1;
          }},
         false, "", false},
        {"mode 3 substitution TLODLOWMQ 15", 3, "chr1", {100, 1, 1, [](NovoCallInfo& c) { c.tlodLowMq = 15; }}, true,
         "PASS", true},
        {"mode 3 insertion TLODLOWMQ 15", 3, "chr1", {100, 1, 3, [](NovoCallInfo& c) { c.tlodLowMq = 15; }}, true,
         "t_lod_fstar", true},
        {"mode 3 low-MQ fraction", 3, "chr1", {100, 1, 1, [](NovoCallInfo& c) { c.tumorAFLowMq = 0.05; }}, true,
         "t_lod_fstar", true},
        {"mode 3 germline at risk", 3, "chr1", {100, 1, 1, [](NovoCallInfo& c) { c.germlineAtRisk = true; c.nlodFLowMq = 7; }},
         true, "germline_risk", true},
        {"mode 3 normal alt", 3, "chr1",
         {100, 1, 1, [](NovoCallInfo& c) { c.normalAltQualSum = 41; c.normalAltHCLowMq = 2; }}, true,
         "alt_allele_in_normal", true},
        {"mode 0 keeps the filters", 0, "chr1", {100}, true, "t_lod_fstar", false},
        {"mode 5 selects without filters", 5, "chr1", {100}, true, "PASS", true},
    };
    for (const Case& c : cases) {
        Region r({c.call});
        TNhaplotyperNovo::Engine::selectCalls(r.calls, r.infos, c.mode, false, true, c.contig);
        // Must stop on a mismatch, as the lines below index the first call.
        ASSERT_EQ(r.calls.size(), c.kept ? 1u : 0u) << c.what;
        if (!c.kept) continue;
        EXPECT_EQ(r.filter(0), c.filter) << c.what;
        // Both p-value keys are checked for presence alone, not for their values.
        EXPECT_EQ(r.info(0, "PV").empty(), !c.pValues) << c.what;
        EXPECT_EQ(r.info(0, "PVLOWMQ2").empty(), !c.pValues) << c.what;
        // A single call has no neighbour to measure to, so the distance is written as a dot.
        EXPECT_EQ(r.info(0, "MIN_ED"), ".") << c.what;
    }
    // By the enumeration above, K = 11, N = 32 and n = 2 give (231 + 55) / 496, about 0.58.
    EXPECT_GT(fisherPValue(10, 20, 1, 1), 0.2);
    // Call mode 3's p-value limit: 0.05 on X (either spelling), else 0.01.
    int tAlt = 0;
    while (fisherPValue(60, 40, tAlt, 0) > 0.03) ++tAlt;
    // With no normal alternative reads the tail is one term, which shrinks as tAlt grows: about
    // 0.033 at 7 and 0.021 at 8. The search stops at 8, between the limits 0.01 and 0.05, so the
    // contig alone decides the outcome.
    const double p = fisherPValue(60, 40, tAlt, 0);
    ASSERT_GT(p, 0.01);
    for (const char* contig : {"X", "chrX", "chr1"}) {
        Region r({{100, 1, 1, [](NovoCallInfo& c) { c.tumorAF = c.tumorAFLowMq = 0; }}});
        // The counts depend on tAlt, which a captureless tweak cannot reach, so they are written
        // into infos directly before the selection.
        r.infos[0].tumorAltHC = r.infos[0].tumorAltHCLowMq = 0;
        r.infos[0].tumorAF = double(tAlt) / 60;
        r.infos[0].tumorAFLowMq = 0.3;
        r.infos[0].tumorAltHC = tAlt;
        TNhaplotyperNovo::Engine::selectCalls(r.calls, r.infos, 3, false, true, contig);
        ASSERT_EQ(r.calls.size(), 1u) << contig;
        EXPECT_EQ(r.filter(0), std::string(contig) == "chr1" ? "germline_risk" : "PASS") << contig;
    }
    // Without a normal sample nothing reads normal values: no drops on them, no p-values, no normal filters.
    {
        // These normal values are far worse than the fraction of 0.06 that dropped a call above,
        // so keeping this one shows they are ignored.
        Region r({{100, 1, 1, [](NovoCallInfo& c) { c.nlodF = c.nlodFLowMq = 0; c.normalAF = 1; }}});
        TNhaplotyperNovo::Engine::selectCalls(r.calls, r.infos, 3, false, false, "chr1");
        ASSERT_EQ(r.calls.size(), 1u);
        EXPECT_EQ(r.filter(0), "PASS");
        EXPECT_EQ(r.info(0, "PV"), "");
    }
}

// A TNhaplotyperNovo over an in-memory header with a tumour and a normal read group.
class TNhaplotyperNovoTest : public scratch::ScratchTest {
protected:
    void SetUp() override {
        scratch::ScratchTest::SetUp();
        writeFile(path("ref.fa"), ">chrT\n" + std::string(100, 'A') + "\n");
        // Index columns: name, length, offset of the first base (6, the bytes of the header line),
        // bases per line, and bytes per line with the newline.
        writeFile(path("ref.fa.fai"), "chrT\t100\t6\t100\t101\n");
        ref = std::make_unique<FastaReference>(path("ref.fa").c_str());
        ctx.reference = ref.get();
        build();
    }
    // Rebuilds the in-memory file and the cache from specs. SetUp runs it with no reads, so a test
    // that adds reads must call it again before using the cache. ctx holds a raw pointer and has
    // to be set to the new cache each time.
    void build() {
        handle = std::make_unique<memtest::MemHandle>(
            "mem.bam", memtest::makeHeader("@HD\tVN:1.6\tSO:coordinate\n@RG\tID:t\tSM:TUMOR\n@RG\tID:n\tSM:NORMAL\n",
                                           {{"chrT", 100}}));
        for (const auto& spec : specs) handle->add(spec);
        cache = std::make_unique<ReadCache>(std::vector<BAMHandle*>{handle.get()});
        ctx.reads = cache.get();
    }
    // A read of 60 bases at 20 named "<rg>_<base at 50>_<index>", that base at 50.
    void read(const std::string& rg, char base, uint8_t mapq) {
        readtest::RecordSpec spec;
        // The index makes every name unique, so no two reads share one. The base sits at name[2]
        // as long as the read group is one letter, and a later test reads it back from there.
        spec.name = rg + "_" + base + "_" + std::to_string(specs.size());
        spec.pos = 20;
        spec.mapq = mapq;
        spec.cigar = "60M";
        spec.seq = std::string(60, 'A');
        // Offset 30 in a read starting at 20 is reference position 50.
        spec.seq[30] = base;
        spec.aux = memtest::rgTag(rg);
        specs.push_back(spec);
    }
    std::unique_ptr<TNhaplotyperNovo> make(std::map<std::string, const char*> options) {
        // The sample names have to match the SM tags of the header in build(), which ties read
        // group t to the tumour and n to the normal.
        options["tumor_sample"] = "TUMOR";
        options["normal_sample"] = "NORMAL";
        std::string out = "out.vcf";
        char* argv[] = {out.data()};
        return std::make_unique<TNhaplotyperNovo>(&ctx, "TNhaplotyer", options, 1, argv);
    }
    std::unique_ptr<FastaReference> ref;
    std::unique_ptr<memtest::MemHandle> handle;
    std::unique_ptr<ReadCache> cache;
    std::vector<readtest::RecordSpec> specs;
    // Declared last and so destroyed first, before the reference and cache it points to.
    DriverContext ctx;
};

// Keeps the records an engine writes.
class KeepingEngine : public TNhaplotyperNovo::Engine {
public:
    using TNhaplotyperNovo::Engine::Engine;
    struct Kept {
        int pos;
        std::string alt, filter;
        std::map<std::string, std::string> tumour;
    };
    void output(VariantContext& rec) override {
        // Copies everything as strings, so the kept values do not depend on the record or its
        // allele buffers. Reading alt[0] alone fits the expectation that each alternative makes
        // its own record.
        Kept k{rec.pos, std::string(rec.alt[0].bases, size_t(rec.alt[0].length)), rec.filter, {}};
        for (const char* key : {"AF", "AFDP", "AFLOWMQ", "AFDPLOWMQ", "ALTHC", "ALTHCLOWMQ"}) {
            const auto v = rec.getFormat("TUMOR", key);
            k.tumour[key] = v.empty() ? "" : v[0];
        }
        for (const char* key : {"TLOD", "TLODLOWMQ"}) {
            const auto v = rec.getInfo(key);
            k.tumour[key] = v.empty() ? "" : v[0];
        }
        kept.push_back(k);
    }
    std::vector<Kept> kept;
};

TEST_F(TNhaplotyperNovoTest, CallModeFromTheMap) {
    EXPECT_EQ(make({})->callMode, 0);
    EXPECT_EQ(make({{"call_mode", "2"}})->callMode, 2);
    EXPECT_EQ(make({{"call_mode", "3"}})->callMode, 3);
    // A mode outside 0 to 3 follows the rules of the modes: selection for any nonzero value,
    // p-values above 1.
    EXPECT_EQ(make({{"call_mode", "7"}})->callMode, 7);
    EXPECT_EQ(make({{"call_mode", "-1"}})->callMode, -1);
    try {
        make({{"call_mode", "7x"}});
        // Reached when nothing is thrown; without it an accepted value would pass unnoticed.
        ADD_FAILURE() << "call_mode 7x accepted";
    } catch (const std::invalid_argument& e) {
        // The prefix is the command name that make() passes in, spelled the same way.
        EXPECT_STREQ(e.what(), "TNhaplotyer: invalid value '7x' for --call_mode");
    }
    auto algo = make({});
    EXPECT_DOUBLE_EQ(algo->significanceFactor, 0.5);
    EXPECT_DOUBLE_EQ(algo->normalFracFloor, 0.2);
    // The header's p-value lines follow the call mode.
    for (const char* mode : {"0", "2"}) {
        auto a = make({{"call_mode", mode}});
        VCFHeader h;
        a->addHeaderLines(h);
        EXPECT_NE(h.findDefinition("FORMAT", "ALTHCLOWMQ"), nullptr);
        EXPECT_EQ(h.findDefinition("INFO", "PVLOWMQ2") != nullptr, std::string(mode) == "2") << mode;
    }
}

// One locus with a reference and one alternative: rows of (reference, alternative) likelihoods.
TEST_F(TNhaplotyperNovoTest, LowMappingQualityReadsCountInTheLowMqClassOnly) {
    auto algo = make({});
    std::unique_ptr<TNhaplotyperNovo::Engine> engine = castOwned<TNhaplotyperNovo::Engine>(algo->createEngine(&ctx, 0), "not a TNhaplotyperNovo engine");
    std::string alt = "C";
    engine->locusAlleles().assign(1, Allele{alt.data(), 1, 0, 0});
    // Tumour: 6 reference reads, 3 alternative reads of good mapping quality, 3 alternative reads of
    // low mapping quality (class 16 only); normal: 8 reference reads.
    std::vector<double> rows;
    std::vector<int> status;
    std::vector<char> tumour;
    // Adds one read to three parallel vectors: a pair in rows and one entry each in status and
    // tumour. Every read carries the low-MQ flag and good ones carry the other as well, so the
    // low-MQ class contains the high one.
    auto add = [&](double r, double a, bool t, bool highMq) {
        rows.push_back(r);
        rows.push_back(a);
        status.push_back(15 | CLIP_ALLELE_PASS_OVERLAP_LOWMQ | (highMq ? CLIP_ALLELE_PASS_OVERLAP : 0));
        tumour.push_back(t);
    };
    for (int i = 0; i < 6; ++i) add(-1, -10, true, true);
    for (int i = 0; i < 3; ++i) add(-10, -1, true, true);
    for (int i = 0; i < 3; ++i) add(-10, -1, true, false);
    for (int i = 0; i < 8; ++i) add(-1, -10, false, true);
    engine->readLikelihoods() = rows;
    engine->tumourReads() = tumour;
    std::vector<ReadClip> clips(status.size());
    TNInfo high, low;
    engine->calcTNInfo(clips, status, CLIP_ALLELE_PASS_OVERLAP, high, 0);
    engine->calcTNInfo(clips, status, CLIP_ALLELE_PASS_OVERLAP_LOWMQ, low, 0);
    EXPECT_EQ(high.besti, 0);
    // The high class sees 6 reference and 3 alternative tumour reads, 3/9. The low-MQ class adds
    // the 3 poorly mapped ones, 6/12.
    EXPECT_EQ(high.altCount[0], 3);
    EXPECT_EQ(high.refCount[0] + high.altCount[0], 9);
    EXPECT_EQ(low.altCount[0], 6);
    EXPECT_EQ(low.refCount[0] + low.altCount[0], 12);
    EXPECT_NEAR(high.af[0], 1.0 / 3, 1e-12);
    EXPECT_NEAR(low.af[0], 0.5, 1e-12);
    // The three extra alternative reads widen the likelihood gap in favour of the alternative.
    EXPECT_GT(low.tumorGL[1] - low.tumorGL[0], high.tumorGL[1] - high.tumorGL[0]);
    // The tumour counts ignore the class; the normal's follow it.
    std::vector<int> c64, c16;
    engine->calcAltRefCnt(clips, status, CLIP_ALLELE_PASS_OVERLAP, 0, c64, 0);
    engine->calcAltRefCnt(clips, status, CLIP_ALLELE_PASS_OVERLAP_LOWMQ, 0, c16, 0);
    EXPECT_EQ(c64, c16);
    // The tumour's 6 and 6 include the poorly mapped reads for either class. All eight normal
    // reads carry both flags, so the normal counts agree too and the vectors are equal.
    EXPECT_EQ(c64, (std::vector<int>{6, 6, 0, 8, 0, 8}));
}

// Two alternatives at one position, both carried by enough tumour reads: in call mode 0 each
// makes its own record, both marked triallelic_site. Reads of low mapping quality count in the
// low-MQ values only.
TEST_F(TNhaplotyperNovoTest, TwoPassingAllelesAndLowMappingQualityReads) {
    for (int i = 0; i < 4; ++i) {
        read("t", 'C', 60);
        read("t", 'G', 60);
        read("t", 'A', 60);
        read("t", 'C', 10);
    }
    for (int i = 0; i < 8; ++i) read("n", 'A', 60);
    // The cache from SetUp holds no reads, so it is rebuilt before the engine and the fetch use
    // it.
    build();
    auto algo = make({});
    ASSERT_EQ(algo->callMode, 0);
    const std::string bases(100, 'A');
    Interval region;
    region.contig = "chrT";
    region.start = 20;
    region.end = 80;
    ctx.step.contig = "chrT";
    ctx.step.start = 0;
    ctx.step.end = 100;
    KeepingEngine engine(&ctx, algo.get());
    engine.call_mode = 0;
    cache->setContig("chrT");
    cache->advance(0, 100);
    std::vector<Read*> fetched;
    cache->fetch(0, 100, 0x704, fetched);
    // Four rounds of four tumour reads plus eight normal reads.
    ASSERT_EQ(fetched.size(), 24u);
    std::list<Read*> reads(fetched.begin(), fetched.end());
    std::vector<ReadClip> clips;
    std::vector<int> mate;
    buildReadClipsWithMates(20, 80, reads, clips, mate);
    // Haplotypes: reference, C at 50, G at 50.
    std::vector<Allele> haps(3);
    std::vector<double> likelihoods;
    for (const ReadClip& c : clips) {
        // Likelihood rows must follow the order of clips, which need not be the order in which
        // reads were added, so the base is taken from each read's name.
        const char base = c.read->name[2];
        for (char h : {'A', 'C', 'G'}) likelihoods.push_back(h == base ? -1.0 : -10.0);
    }
    // Reads of mapping quality 10 and 60 start with the same status, so the difference between the
    // classes below must come from the reads themselves.
    std::vector<int> status(clips.size(), CLIP_PASS_BASE_FILTER | CLIP_PASS_MODEL_FILTER);
    Haplotype ref(bases.data() + 20, 60, true);
    ref.location = GenomeLoc{0, 20, 80, "chrT"};
    VariantMap variants;
    // The first number is the haplotype that carries the variant: 1 is C and 2 is G, matching the
    // columns of the likelihood rows, with 0 the reference.
    variants[50].push_back({1, Variant{Allele{bases.data() + 50, 1, 0, 0}, Allele{"C", 1, 0, 0}}});
    variants[50].push_back({2, Variant{Allele{bases.data() + 50, 1, 0, 0}, Allele{"G", 1, 0, 0}}});
    engine.call_region(region, ref, reads, clips, haps, 0, mate, likelihoods, variants, status);
    ASSERT_EQ(engine.kept.size(), 2u);
    std::set<std::string> alts;
    for (const auto& k : engine.kept) {
        EXPECT_EQ(k.pos, 50);
        EXPECT_NE(k.filter.find("triallelic_site"), std::string::npos) << k.filter;
        alts.insert(k.alt);
    }
    EXPECT_EQ(alts, (std::set<std::string>{"C", "G"}));
    // Picks the C record by its allele, so the order of output does not matter.
    const auto& c = engine.kept[0].alt == "C" ? engine.kept[0].tumour : engine.kept[1].tumour;
    EXPECT_EQ(c.at("AF"), "0.500");
    // Reads carrying G are left out of C's depth: 4 C and 4 A of good quality make 8, fraction
    // 0.500. The 4 poorly mapped C reads raise the low-MQ values to 8 of 12, 0.667.
    EXPECT_EQ(c.at("AFDP"), "8");
    EXPECT_EQ(c.at("AFLOWMQ"), "0.667");
    EXPECT_EQ(c.at("AFDPLOWMQ"), "12");
    // Equal although the depths differ, because the tumour's alternative count ignores the read
    // class.
    EXPECT_EQ(c.at("ALTHC"), c.at("ALTHCLOWMQ"));
    EXPECT_GT(std::stod(c.at("TLODLOWMQ")), std::stod(c.at("TLOD")));
}

}  // namespace

}  // namespace korva::onco
