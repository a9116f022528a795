// Tests of the pair-HMM models (quality rules, tables, parameters) and of the front end (matrix, exclusions, engine choice, fallback, dump).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "algo/pairhmm/pairhmm.h"
#include "algo/pairhmm/pairhmm_engine.h"
#include "algo/pairhmm/pairhmm_models.h"
#include "pairhmm_test_util.h"

namespace korva::pairhmm {

namespace {

using namespace pairhmm_test;

// Serves both as a bad parameter value and, in the likelihood matrix, as the marker of an excluded
// or flagged read.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Sets `phmm` for the scope of a test and restores the previous value.
class PhmmVariable {
public:
    // A null `value` unsets the variable for the scope, which is how a test asks for the automatic
    // engine choice.
    explicit PhmmVariable(const char* value) {
        const char* old = std::getenv("phmm");
        had_ = old != nullptr;
        // The text is copied because a later setenv or unsetenv may invalidate the pointer that
        // getenv returned.
        if (had_) old_ = old;
        if (value)
            setenv("phmm", value, 1);
        else
            unsetenv("phmm");
    }
    ~PhmmVariable() {
        if (had_)
            setenv("phmm", old_.c_str(), 1);
        else
            unsetenv("phmm");
    }

private:
    // Tells a variable that was unset from one set to an empty string, so the destructor can
    // restore either state.
    bool had_ = false;
    std::string old_;
};

std::vector<uint8_t> quals(size_t n, uint8_t q) { return std::vector<uint8_t>(n, q); }

// The tables have 21 entries and are indexed by repeat count: the conservative one gives 40 up to
// a count of 3 and 38 for counts 9 to 11. Constructor arguments 0 to 3 and the "pcrErrorRate"
// values select the same tables.
TEST(PairHMMModels, RepeatTables) {
    const std::vector<uint8_t> hostile{40, 40, 39, 38, 37, 36, 34, 32, 28, 23, 17, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10};
    const std::vector<uint8_t> aggressive{40, 40, 40, 39, 39, 39, 38, 38, 37, 37, 36,
                                          35, 34, 33, 32, 30, 28, 26, 23, 20, 17};
    const std::vector<uint8_t> conservative{40, 40, 40, 40, 39, 39, 39, 39, 39, 38, 38,
                                            38, 37, 37, 37, 36, 36, 35, 34, 33, 33};
    EXPECT_TRUE(HaploModel(0).repeatTable().empty());
    EXPECT_EQ(HaploModel(1).repeatTable(), hostile);
    EXPECT_EQ(HaploModel(2).repeatTable(), aggressive);
    EXPECT_EQ(HaploModel(3).repeatTable(), conservative);

    HaploModel m(3);
    // Changing the rate must rebuild the table each time: 0 empties it, 3 brings the conservative
    // one back.
    EXPECT_TRUE(m.parseParams({{"pcrErrorRate", 0.0}}));
    EXPECT_TRUE(m.repeatTable().empty());
    EXPECT_TRUE(m.parseParams({{"pcrErrorRate", 3.0}}));
    EXPECT_EQ(m.repeatTable(), conservative);
    // NaN is accepted here, unlike for "mapQualCap", and gives a table filled with 10.
    EXPECT_TRUE(m.parseParams({{"pcrErrorRate", kNaN}}));
    EXPECT_EQ(m.repeatTable(), std::vector<uint8_t>(21, 10));
}

TEST(PairHMMModels, GapOpenTableAndHomopolymers) {
    IndelModel m(45, 10);
    // Indexed by run length: 45 up to length 3, then one less per extra base, with a floor of 30.
    // Length 4 gives 44 and length 18 gives 45 - 15 = 30; length 19 would give 29 and is held at
    // 30.
    const std::vector<uint8_t> want{45, 45, 45, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 30};
    EXPECT_EQ(std::vector<uint8_t>(m.gapOpenTable(), m.gapOpenTable() + 20), want);

    // Runs of 1, 2, 3, 4 and 18 bases without gap-quality tags.
    const std::string bases = "A" "CC" "GGG" "TTTT" + std::string(18, 'A');
    TestRead r(bases, quals(bases.size(), 30));
    ReadClip clip = wholeClip(r);
    RecordingEngine e;
    m.setupRead(clip, e, false);
    ASSERT_EQ(e.positions.size(), bases.size());
    // The runs of 1, 2 and 3 bases fill the first 1 + 2 + 3 = 6 positions, all still on the flat
    // part of the table.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(e.positions[i].a, 45) << i;
    // Every base of the TTTT run gets the value for the full length of 4, not for its place within
    // the run.
    for (int i = 6; i < 10; ++i) EXPECT_EQ(e.positions[i].a, 44) << i;
    for (size_t i = 10; i < bases.size(); ++i) EXPECT_EQ(e.positions[i].d, 30) << i;
    EXPECT_EQ(e.positions[0].c, 10);
    EXPECT_EQ(e.positions[0].q, 30);

    // With both tags the read's own values are used, even below 6.
    TestRead tagged("ACGT", quals(4, 50), 60, "%%%$", "&&&#");
    ReadClip tc = wholeClip(tagged);
    m.setupRead(tc, e, false);
    // Tag characters are qualities plus 33: '%' is 37 and gives 4, '$' gives 3, '&' gives 5 and
    // '#' gives 2. The last two positions checked fall below 6, so a minimum would show.
    EXPECT_EQ(e.positions[0].a, 4);
    EXPECT_EQ(e.positions[3].a, 3);
    EXPECT_EQ(e.positions[0].d, 5);
    EXPECT_EQ(e.positions[3].d, 2);
    EXPECT_EQ(e.positions[0].q, 50);  // no mapping-quality cap

    // The table is rebuilt from the new start value, while the floor stays at 30: 40 minus 16 for
    // a run of 19 would be 24.
    EXPECT_TRUE(m.parseParams({{"indelGOP", 40.0}, {"indelGCP", 12.0}}));
    EXPECT_EQ(m.gapOpenTable()[0], 40);
    EXPECT_EQ(m.gapOpenTable()[19], 30);
    EXPECT_EQ(m.gapContinuation(), 12);
}

TEST(PairHMMModels, HaploQualityRules) {
    RecordingEngine e;
    // Defaults and MAPQ 10: every base quality is capped to 10, then below 18 becomes 6.
    HaploModel conservative(3);
    TestRead low("ACGTACGTAC", quals(10, 40), 10);
    ReadClip lc = wholeClip(low);
    conservative.setupRead(lc, e, false);
    for (const Quals& q : e.positions) {
        EXPECT_EQ(q.q, 6);
        EXPECT_EQ(q.c, 10);
    }
    // "mapQualCap" 60: quality 40 stays whatever the MAPQ.
    HaploModel capped(3);
    // The cap replaces the mapping quality as the upper limit, so the same MAPQ 10 read now keeps
    // its 40 instead of dropping to 6.
    ASSERT_TRUE(capped.parseParams({{"mapQualCap", 60.0}}));
    capped.setupRead(lc, e, false);
    EXPECT_EQ(e.positions[0].q, 40);

    // NONE: no repeat capping; missing tags default to 'N' (45).
    HaploModel none(0);
    TestRead homo("AAAAAAAAAA", quals(10, 30), 60);
    ReadClip hc = wholeClip(homo);
    none.setupRead(hc, e, false);
    for (const Quals& q : e.positions) EXPECT_EQ(q.a, 45);
    // CONSERVATIVE: positions inside the run are capped by the repeat table; the last never is.
    conservative.setupRead(hc, e, false);
    // Without tags the value starts at 45, and the table's 38 for a count of 10 is lower, so it
    // wins.
    EXPECT_EQ(e.positions[0].a, 38);  // repeat count 10
    EXPECT_EQ(e.positions[0].d, 38);
    EXPECT_EQ(e.positions[8].a, 38);
    EXPECT_EQ(e.positions[9].a, 45);
    // Gap-open qualities below 6 are raised to 6.
    TestRead lowGap("ACGT", quals(4, 30), 60, "####", "$$$$");
    ReadClip gc = wholeClip(lowGap);
    none.setupRead(gc, e, false);
    EXPECT_EQ(e.positions[0].a, 6);
    EXPECT_EQ(e.positions[0].d, 6);
}

TEST(PairHMMModels, MateOverlapQualities) {
    // Two mates overlapping in their last / first four bases; they agree on three of them.
    TestRead a("ACGTACGTAC", quals(10, 35), 60);
    TestRead b("GTAGTTTTTT", quals(10, 35), 60);
    ReadClip ca = wholeClip(a), cb = wholeClip(b);
    // The clips point at each other, so both must outlive the setupRead calls. `mateOffset` is
    // where the overlap starts in the clip's own read: base 6 of `a` lines up with base 0 of `b`.
    ca.mate = &cb;
    ca.mateOffset = 6;
    ca.mateLength = 4;
    cb.mate = &ca;
    cb.mateOffset = 0;
    cb.mateLength = 4;
    HaploModel m(0);
    RecordingEngine e;
    m.setupRead(ca, e, false);
    // The base just before the overlap keeps its quality, which pins the start of the range.
    EXPECT_EQ(e.positions[5].q, 35);
    // Agreeing bases are limited to 20 on each mate, so that the two reads of one fragment do not
    // count as two full observations.
    EXPECT_EQ(e.positions[6].q, 20);  // G = G
    EXPECT_EQ(e.positions[7].q, 20);  // T = T
    EXPECT_EQ(e.positions[8].q, 20);  // A = A
    EXPECT_EQ(e.positions[9].q, 6);   // C / G: 0, then below the threshold
    m.setupRead(cb, e, false);
    EXPECT_EQ(e.positions[0].q, 20);
    EXPECT_EQ(e.positions[3].q, 6);
    // The first base after the four overlapping ones is untouched again.
    EXPECT_EQ(e.positions[4].q, 35);
}

TEST(PairHMMModels, RepeatCount) {
    // Copies on both sides of the position count: from position 0 four more A follow and one ends
    // there, so 5.
    EXPECT_EQ(HaploModel::repeatCount("AAAAA", 5, 0), 5);
    EXPECT_EQ(HaploModel::repeatCount("ACACACAC", 8, 1), 4);   // unit CA after 1, ends at 1 once
    EXPECT_EQ(HaploModel::repeatCount("ACGTTGCA", 8, 0), 1);   // nothing repeats: unit C, k = 1
    EXPECT_EQ(HaploModel::repeatCount("GACGACGACT", 10, 0), 2);  // ACG twice, then ACT
}

// The last argument of finishRead is the column of the reference haplotype, or -1 if there is
// none. A poorly modelled read is flagged by NaN in the first cell of its row, the same mark that
// excludes a read on input.
TEST(PairHMMModels, FinishRead) {
    HaploModel m(3);
    std::string b(100, 'A');
    TestRead r(b, quals(100, 30));
    ReadClip c = wholeClip(r);
    // Best -9 on a 100-base read is below the limit of -8: flagged.
    std::vector<double> row{-9.0, -20.0, -9.5};
    m.finishRead(c, row.data(), 3, -1);
    EXPECT_TRUE(std::isnan(row[0]));
    // The default log10MismapRate is -4.5, so the floor is -9 - 4.5 = -13.5 and lifts the -20.
    EXPECT_DOUBLE_EQ(row[1], -13.5);  // raised to best + log10MismapRate
    HaploModel keep(3);
    ASSERT_TRUE(keep.parseParams({{"filterPoorModeledRead", 0.0}}));
    // finishRead works in place, so the row has to be refilled before the next call.
    row = {-9.0, -20.0, -9.5};
    keep.finishRead(c, row.data(), 3, -1);
    EXPECT_EQ(row[0], -9.0);
    // Only the reference haplotype: unchanged.
    row = {-3.0};
    m.finishRead(c, row.data(), 1, 0);
    EXPECT_EQ(row[0], -3.0);
    // The reference counts for the filter but not for the floor.
    row = {-20.0, -2.0};
    // With -2 counted, the read passes the limit of -8; by -20 alone it would be flagged. The
    // floor comes from -20 alone: based on -2 it would be -6.5 and would raise the first cell.
    m.finishRead(c, row.data(), 2, 1);
    EXPECT_EQ(row[1], -2.0);
    EXPECT_EQ(row[0], -20.0);
    // Short reads (up to 50 bases) have the limit -4.
    TestRead s("ACGTACGTAC", quals(10, 30));
    ReadClip sc = wholeClip(s);
    // -4.5 would pass the -8 limit of the 100-base read, so only the limit for short reads can
    // flag it.
    row = {-4.5};
    m.finishRead(sc, row.data(), 1, -1);
    EXPECT_TRUE(std::isnan(row[0]));
}

TEST(PairHMMModels, ParameterMessages) {
    // Each case holds one bad value and the exact line expected on stderr, with the number printed
    // to six decimals.
    struct Case {
        std::map<std::string, double> params;
        const char* message;
    };
    const Case cases[] = {
        {{{"constantGCP", 300.0}}, "PairHMM param constantGCP value 300.000000 is out of range\n"},
        {{{"mapQualCap", 2.5}}, "PairHMM param mapQualCap value 2.500000 is not an integer\n"},
        {{{"baseQualThresh", -1.0}}, "PairHMM param baseQualThresh value -1.000000 is out of range\n"},
        {{{"log10MismapRate", -INFINITY}}, "PairHMM param log10MismapRate value -inf is out of range\n"},
        {{{"mapQualCap", kNaN}}, "PairHMM param mapQualCap value nan is not an integer\n"},
    };
    for (const Case& c : cases) {
        HaploModel m(3);
        // The capture must start before parseParams writes its message, and must be ended by
        // GetCapturedStderr before another one can begin.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(m.parseParams(c.params));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        // A rejected value must not be stored, not even partly: 0 and 10 are the defaults of a new
        // model.
        EXPECT_EQ(m.mapQualCap(), 0);
        EXPECT_EQ(m.constantGCP(), 10);
    }
    // A rejected value leaves the others applied; unknown names are ignored.
    HaploModel m(3);
    testing::internal::CaptureStderr();
    // "constantGCP" sorts before "mapQualCap" in the map, so this also shows that a rejection does
    // not stop the values after it from being applied.
    EXPECT_FALSE(m.parseParams({{"constantGCP", 300.0}, {"mapQualCap", 30.0}, {"noSuchParam", 1.0}}));
    // The text is dropped here; the call is still needed to end the capture.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(m.mapQualCap(), 30);
    EXPECT_EQ(m.constantGCP(), 10);
    IndelModel im(45, 10);
    testing::internal::CaptureStderr();
    // 256 is the first value that no longer fits the table's uint8_t entries; the old table must
    // survive the rejection.
    EXPECT_FALSE(im.parseParams({{"indelGOP", 256.0}}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "PairHMM param indelGOP value 256.000000 is out of range\n");
    EXPECT_EQ(im.gapOpenTable()[0], 45);
}

TEST(PairHMMModels, TumorNormalParameters) {
    // The second argument is the sample index of the normal sample. The two inner models start
    // with different caps: 60 for normal, 0 for tumour.
    TumorNormalModel m(3, 1);
    EXPECT_EQ(m.normal().mapQualCap(), 60);
    EXPECT_EQ(m.tumor().mapQualCap(), 0);
    // The plain key reaches both models. For the tumour model the prefixed key sorts later and
    // overrides it, giving 50 against 30.
    EXPECT_TRUE(m.parseParams({{"mapQualCap", 30.0}, {"tumor:mapQualCap", 50.0}}));
    EXPECT_EQ(m.tumor().mapQualCap(), 50);
    EXPECT_EQ(m.normal().mapQualCap(), 30);
    // The plain key sorts after "normal:pcrErrorRate" and wins for the normal model.
    EXPECT_TRUE(m.parseParams({{"normal:pcrErrorRate", 1.0}, {"pcrErrorRate", 2.0}}));
    EXPECT_EQ(m.normal().pcrErrorRate(), 2.0);
    // A tumour rejection skips the normal model entirely.
    testing::internal::CaptureStderr();
    // The normal value 20 is valid, yet it is not applied because the tumour value failed first.
    // The message names the parameter without its prefix.
    EXPECT_FALSE(m.parseParams({{"tumor:constantGCP", 999.0}, {"normal:constantGCP", 20.0}}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "PairHMM param constantGCP value 999.000000 is out of range\n");
    EXPECT_EQ(m.normal().constantGCP(), 10);

    // Reads of the normal sample use the normal model (base qualities capped at 60, not MAPQ 10).
    TumorNormalModel fresh(3, 1);
    ReadGroup normalGroup, tumorGroup;
    normalGroup.sampleIndex = 1;
    tumorGroup.sampleIndex = 0;
    TestRead r("ACGTACGTAC", quals(10, 40), 10);
    ReadClip c = wholeClip(r);
    RecordingEngine e;
    // The clip was made before the group was set and still sees it, so one clip serves for both
    // samples.
    r.rg = &normalGroup;
    fresh.setupRead(c, e, false);
    EXPECT_EQ(e.positions[0].q, 40);
    r.rg = &tumorGroup;
    fresh.setupRead(c, e, false);
    EXPECT_EQ(e.positions[0].q, 6);
}

// ---------------------------------------------------------------------------------------------
// Front end

struct Region {
    // Held by pointer so that the reads keep their addresses while the vector grows; the clips are
    // built from them.
    std::vector<std::unique_ptr<TestRead>> reads;
    std::vector<ReadClip> clips;
    std::vector<std::string> hapSeqs;
    // Points into the text owned by `hapSeqs`, so it is valid only until that vector changes.
    std::vector<Allele> haps;

    void addHap(const std::string& s, bool ref = false) { hapSeqs.push_back(s); }
    // Rebuilds the alleles and clips from scratch. Call it after the last change to `hapSeqs` or
    // `reads`: a growing vector moves its strings, and short strings carry their characters with
    // them, so old `data()` pointers would dangle.
    void finish(int refIndex) {
        haps.clear();
        for (size_t h = 0; h < hapSeqs.size(); ++h)
            haps.push_back(Allele{hapSeqs[h].data(), int(hapSeqs[h].size()), int(h) == refIndex ? 1 : 0});
        clips.clear();
        for (auto& r : reads) clips.push_back(wholeClip(*r));
    }
};

Region randomRegion(std::mt19937& rng, int nReads, int nHaps) {
    Region g;
    const std::string ref = randomBases(rng, 300);
    g.hapSeqs.push_back(ref);
    for (int h = 1; h < nHaps; ++h) g.hapSeqs.push_back(mutate(rng, ref, 1 + rng() % 2));
    for (int r = 0; r < nReads; ++r) {
        const std::string& src = g.hapSeqs[rng() % nHaps];
        // The upper bound is inclusive and leaves room for a full 100 bases: a 300-base haplotype
        // allows starts 0 to 200.
        int start = std::uniform_int_distribution<int>(0, int(src.size()) - 100)(rng);
        std::string bases = mutate(rng, src.substr(start, 100), rng() % 2);
        std::vector<uint8_t> q(bases.size());
        // Qualities run from 10 to 39, so they lie on both sides of the threshold of 18.
        for (auto& x : q) x = static_cast<uint8_t>(10 + rng() % 30);
        g.reads.push_back(std::make_unique<TestRead>(bases, q, 60));
    }
    g.finish(0);
    // The allele pointers survive the return: a moved vector hands over its buffer, so the strings
    // stay where they are.
    return g;
}

TEST(PairHMMFrontEnd, MatrixOrderExclusionsAndDuplicates) {
    PhmmVariable phmm("drh");
    std::mt19937 rng(21);
    Region g = randomRegion(rng, 12, 6);
    g.hapSeqs.push_back(g.hapSeqs[3]);  // a duplicate haplotype
    // Adding the duplicate may have moved the strings, so the alleles must be rebuilt before use.
    // The duplicate takes the last column, n - 1 = 6, and its twin is column 3.
    g.finish(0);
    PairHMM hmm(0);
    // With the filter off, no scored read can be flagged, so the only NaN left is the one placed
    // by hand.
    ASSERT_TRUE(hmm.parseParams({{"filterPoorModeledRead", 0.0}}));
    const size_t n = g.haps.size();
    std::vector<double> out(g.clips.size() * n, 0.0);
    // NaN in the first cell of a row excludes the read on input. The 123 beside it shows whether
    // anything else in the row gets written.
    out[2 * n] = kNaN;  // excluded read
    out[2 * n + 1] = 123.0;
    hmm.computeLikelihoods(g.clips, g.haps, out.data(), 0, unsigned(g.clips.size()), 0);
    EXPECT_TRUE(std::isnan(out[2 * n]));
    EXPECT_EQ(out[2 * n + 1], 123.0);  // left exactly as it was
    for (size_t r = 0; r < g.clips.size(); ++r) {
        if (r == 2) continue;
        EXPECT_EQ(out[r * n + 3], out[r * n + n - 1]) << r;  // identical bases, identical values
        for (size_t h = 0; h < n; ++h) ASSERT_FALSE(std::isnan(out[r * n + h]));
    }

    // Reversed haplotype order: the same values in the swapped columns.
    Region rev;
    rev.hapSeqs.assign(g.hapSeqs.rbegin(), g.hapSeqs.rend());
    for (auto& r : g.reads) rev.reads.push_back(std::make_unique<TestRead>(*r));
    // The reference is now the last haplotype, and column h moves to n - 1 - h.
    rev.finish(int(n) - 1);
    std::vector<double> out2(rev.clips.size() * n, 0.0);
    hmm.computeLikelihoods(rev.clips, rev.haps, out2.data(), 0, unsigned(rev.clips.size()), 0);
    for (size_t r = 0; r < g.clips.size(); ++r) {
        // Read 2 carries no exclusion mark in `out2` and is scored there, so it has no counterpart
        // to compare with.
        if (r == 2) continue;
        for (size_t h = 0; h < n; ++h) EXPECT_NEAR(out2[r * n + (n - 1 - h)], out[r * n + h], 1e-9);
    }

    // A sub-range writes only its own rows, at their places in the whole matrix.
    std::vector<double> part(g.clips.size() * n, 7.0);
    // The range is half-open: rows 4 and 5 are written, rows 3 and 6 keep their 7. `part` is the
    // start of the whole matrix, not of row 4.
    hmm.computeLikelihoods(g.clips, g.haps, part.data(), 4, 6, 0);
    EXPECT_EQ(part[3 * n], 7.0);
    EXPECT_EQ(part[6 * n], 7.0);
    for (size_t h = 0; h < n; ++h) EXPECT_NEAR(part[5 * n + h], out[5 * n + h], 1e-12);
}

TEST(PairHMMFrontEnd, UnscorableReadsAndNoHaplotypes) {
    PhmmVariable phmm("frh");
    TestRead r("ACGTACGT", quals(8, 30));
    std::vector<ReadClip> clips{wholeClip(r), wholeClip(r)};
    // An empty range, begin equal to end, leaves nothing to score; the row then gets NaN rather
    // than a likelihood.
    clips[1].begin = clips[1].end = 4;  // no usable base
    std::string hap = "ACGTACGTACGT";
    std::vector<Allele> haps{Allele{hap.data(), int(hap.size()), 1}};
    PairHMM hmm(3);
    std::vector<double> out(2, 0.0);
    hmm.computeLikelihoods(clips, haps, out.data(), 0, 2, 0);
    EXPECT_FALSE(std::isnan(out[0]));
    EXPECT_TRUE(std::isnan(out[1]));
    // Without haplotypes there is no cell to write.
    std::vector<double> none(2, 5.0);
    // With zero columns even the NaN for the unusable read must not be written, as it would land
    // outside the matrix.
    hmm.computeLikelihoods(clips, {}, none.data(), 0, 2, 0);
    EXPECT_EQ(none, (std::vector<double>{5.0, 5.0}));
}

TEST(PairHMMFrontEnd, EngineChoiceOnFreshThreads) {
    struct Seen {
        std::string primary, twin;
        std::string error;
    };
    auto onThread = [](const char* value) {
        Seen s;
        // The selected engines belong to the calling thread, so each name gets a new thread. That
        // also keeps any lasting change to the floating-point mode off the main thread.
        std::thread t([&] {
            PhmmVariable phmm(value);
            try {
                selectPairHMMEngines();
                s.primary = pairHMMThreadEngine() ? pairHMMThreadEngine()->name() : "";
                s.twin = pairHMMThreadDoubleEngine() ? pairHMMThreadDoubleEngine()->name() : "";
            } catch (const std::exception& e) {
                // Caught inside the thread, because an exception that leaves a thread's function
                // ends the whole program.
                s.error = e.what();
            }
        });
        // Joining before the return keeps the captured locals alive and ensures that the
        // environment is restored before the next call changes it.
        t.join();
        return s;
    };
    Seen drh = onThread("drh");
    EXPECT_EQ(drh.primary, "drh");
    // A double engine needs no fallback, so there is no twin; a float engine gets the double one
    // of the same kind.
    EXPECT_EQ(drh.twin, "");
    Seen frh = onThread("frh");
    EXPECT_EQ(frh.primary, "frh");
    EXPECT_EQ(frh.twin, "drh");
    Seen fhr = onThread("fhr");
    EXPECT_EQ(fhr.twin, "dhr");
    Seen bad = onThread("fancy");
    EXPECT_EQ(bad.error, "unknown pair-HMM engine fancy");
    EXPECT_EQ(bad.primary, "");
    Seen automatic = onThread(nullptr);
    EXPECT_EQ(automatic.primary, defaultPairHMMEngineName());

    // Names must match exactly, including case and spaces. The factory answers an unknown name
    // with null, while engine selection turns it into an exception.
    EXPECT_EQ(createPairHMMEngine("FRH"), nullptr);
    EXPECT_EQ(createPairHMMEngine("frh "), nullptr);
    {
        PhmmVariable phmm("fancy");
        try {
            // The constructor already rejects a bad name, before any likelihood is asked for.
            PairHMM hmm(3);
            FAIL() << "built with an unknown engine name";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "unknown pair-HMM engine fancy");
        }
    }
}

TEST(PairHMMFrontEnd, FloatResultsBelowThresholdComeFromTheDoubleTwin) {
    // Long reads against unrelated haplotypes fall far below -64.12.
    std::mt19937 rng(31);
    Region g;
    for (int h = 0; h < 4; ++h) g.hapSeqs.push_back(randomBases(rng, 400));
    for (int r = 0; r < 6; ++r) {
        // The first three reads are exact pieces of haplotypes 0 to 2 and score high against their
        // own one; the others are unrelated to all four. Both ranges of results therefore occur.
        std::string b = r < 3 ? g.hapSeqs[r].substr(50, 150) : randomBases(rng, 150);
        g.reads.push_back(std::make_unique<TestRead>(b, quals(b.size(), 40), 60));
    }
    g.finish(0);
    const size_t n = g.haps.size();
    std::vector<double> single(g.clips.size() * n, 0.0), twin(g.clips.size() * n, 0.0);
    PairHMM hmm(0);
    // The filter and the floor are switched off in effect. With the default floor, very low values
    // would be raised to 4.5 below the best and the fallback could not be seen.
    ASSERT_TRUE(hmm.parseParams({{"filterPoorModeledRead", 0.0}, {"log10MismapRate", -1e9}}));
    {
        std::thread t([&] {
            PhmmVariable phmm("frh");
            hmm.computeLikelihoods(g.clips, g.haps, single.data(), 0, unsigned(g.clips.size()), 0);
        });
        t.join();
        std::thread u([&] {
            PhmmVariable phmm("drh");
            hmm.computeLikelihoods(g.clips, g.haps, twin.data(), 0, unsigned(g.clips.size()), 0);
        });
        u.join();
    }
    int fallback = 0, direct = 0;
    for (size_t i = 0; i < single.size(); ++i) {
        // The margin sends cells close to the threshold to the looser check, since float rounding
        // may put them on either side of it.
        if (twin[i] < doublePrecisionThreshold - 1e-3) {
            // Far tighter than the 1e-3 for float results: at -200 the allowed difference is 2e-7.
            EXPECT_NEAR(single[i], twin[i], 1e-9 * std::fabs(twin[i])) << i;
            ++fallback;
        } else {
            EXPECT_NEAR(single[i], twin[i], 1e-3) << i;
            ++direct;
        }
    }
    // Guards against a vacuous pass: both branches must have been taken at least once.
    EXPECT_GT(fallback, 0);
    EXPECT_GT(direct, 0);
}

TEST(PairHMMFrontEnd, DebugDump) {
    PhmmVariable phmm("drh");
    TestRead r("ACGT", {30, 31, 32, 33}, 60);
    std::vector<ReadClip> clips{wholeClip(r)};
    std::string h0 = "TTACGTTT", h1 = "TTACCTTT";
    std::vector<Allele> haps{Allele{h0.data(), 8, 1}, Allele{h1.data(), 8, 0}};
    PairHMM hmm(0);
    std::vector<double> out(2, 0.0);
    testing::internal::CaptureStderr();
    // The last argument is the cell index plus one, because 0 means no dump: 2 selects cell 0 * 2
    // + 1 = 1.
    hmm.computeLikelihoods(clips, haps, out.data(), 0, 1, 2);  // cell 1: read 0, haplotype 1
    std::string err = testing::internal::GetCapturedStderr();
    // Qualities are printed plus 33, so 30 to 33 appear as ?@AB, and the default of 45 for missing
    // tags as N.
    EXPECT_NE(err.find("read1\t1001-1004\tACGT\t?@AB\tNNNN\tNNNN\n"), std::string::npos) << err;
    EXPECT_NE(err.find("HAP\tTTACCTTT\n"), std::string::npos);
    // The selected haplotype is not the reference, so its line is labelled HAP and no REF line may
    // appear.
    EXPECT_EQ(err.find("REF\t"), std::string::npos);
    // Both haplotypes of the selected read dump their sums.
    size_t sums = 0;
    for (size_t p = err.find("sum = "); p != std::string::npos; p = err.find("sum = ", p + 1)) ++sums;
    EXPECT_EQ(sums, 2u);
    EXPECT_NE(err.find("fm[4,"), std::string::npos);

    testing::internal::CaptureStderr();
    // The same call with 0 must leave stderr empty, which also shows that the dump setting does
    // not carry over from the previous call.
    hmm.computeLikelihoods(clips, haps, out.data(), 0, 1, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace

}  // namespace korva::pairhmm
