// Unit tests of recalibration event collection: the BAQ model against htslib, clipping, event flags, fractional errors, masks and counting.
#include <gtest/gtest.h>
#include <htslib/hts.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "algo/readproc/qualcal.h"
#include "algo/readproc/qualcal_baq.h"
#include "algo/readproc/qualcal_collect.h"
#include "algo/readproc/qualcal_stats.h"
#include "readdata/read.h"
#include "support/scratch.h"

namespace korva::readproc {

namespace {

// A read built by hand: CIGAR text, bases and qualities; the cache is not involved.
struct TestRead {
    std::vector<uint32_t> cigar;
    std::string bases;
    std::vector<uint8_t> quals;
    std::string name = "r";
    ReadGroup rg;
    // read points into the vectors and strings above, so a TestRead must stay where it was built:
    // a copy would still point at the first one's data. Tests may change elements of quals, which
    // read sees, but not their number.
    Read read;

    TestRead(int64_t start, const std::string& cigarText, const std::string& seq, uint8_t q = 30, uint16_t flag = 0) {
        bases = seq;
        quals.assign(seq.size(), q);
        int64_t refLen = 0;
        size_t i = 0;
        while (i < cigarText.size()) {
            uint32_t len = 0;
            while (std::isdigit(static_cast<unsigned char>(cigarText[i]))) len = len * 10 + (cigarText[i++] - '0');
            const char op = cigarText[i++];
            // The letter's place in this string is its BAM code, which is packed under the length:
            // 10M becomes 10 << 4 | 0 = 160 and 5S becomes 84.
            const uint32_t code = static_cast<uint32_t>(std::string("MIDNSHP=X").find(op));
            cigar.push_back(len << 4 | code);
            // Only operations that use up reference move the end: 20M400N20M spans 440, while soft
            // clips and insertions add nothing.
            if (op == 'M' || op == 'D' || op == 'N' || op == '=' || op == 'X') refLen += len;
        }
        rg.id = "rg";
        rg.index = 0;
        read.name = name.data();
        read.seq = bases.data();
        read.qual = quals.data();
        read.length = static_cast<int32_t>(bases.size());
        read.mapq = 60;
        read.flag = flag;
        read.tid = 0;
        read.start = static_cast<Locus>(start);
        read.end = static_cast<Locus>(start + refLen);
        read.cigar = cigar.data();
        read.ncigar = static_cast<int32_t>(cigar.size());
        read.rg = &rg;
    }
};

std::string randomBases(std::mt19937& rng, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "ACGT"[rng() % 4];
    return s;
}

uint8_t code(char c) {
    switch (c) {
        case 'A': return 0;
        case 'C': return 1;
        case 'G': return 2;
        case 'T': return 3;
        default: return 4;
    }
}

struct Counter {
    QualCalStats stats;
    QualCalCollector collector{stats};
    QualCalBinding binding{0, 0, 0};
    Counter() {
        stats.init(0);
        stats.addReadGroup("rg");
    }
    bool count(const TestRead& r, const std::string& ref, const std::vector<std::pair<int32_t, int32_t>>& known = {}) {
        // The whole string is offered as the contig, starting at 0. known holds half-open
        // intervals counted from the read's start, so {30, 31} is the base at offset 30. A false
        // return means the read was passed over.
        return collector.countRead(r.read, r.read.start, 0, ref.data(), static_cast<int64_t>(ref.size()), known,
                                   static_cast<int64_t>(ref.size()), binding);
    }
    QualCalCount rg(int e) const { return stats.countAt(0, stats.eventOffset(e)); }
    QualCalCount quality(int e, int q) const { return stats.countAt(0, stats.qualityIndex(e, q)); }
};

}  // namespace

TEST(QualCalBaq, MatchesHtslibWithinOne) {
    std::mt19937 rng(2024);
    QualCalStats st;
    st.init(0);
    BaqParams p;
    p.emission = st.baqEmission.data();
    BaqScratch scratch;
    // p keeps its default gap values and band, so this comparison holds only while those describe
    // the same model as par. htslib stores the two probabilities as float, which can shift a
    // rounded quality.
    probaln_par_t par = {1e-4f, 0.1f, 7};
    int compared = 0, uncertain = 0;
    for (int iter = 0; iter < 200; ++iter) {
        const int lRef = 60 + static_cast<int>(rng() % 120);
        const std::string ref = randomBases(rng, lRef);
        // The read is cut 3..7 bases inside the window at both ends, so it has at least 46 bases
        // before the edits and the aligner has flanks to work with.
        const int from = 3 + static_cast<int>(rng() % 5);
        std::string query = ref.substr(from, lRef - from - 3 - rng() % 5);
        for (int m = static_cast<int>(rng() % 6); m > 0; --m) query[rng() % query.size()] = "ACGTN"[rng() % 5];
        if (rng() % 2) query.insert(rng() % query.size(), randomBases(rng, 1 + rng() % 3));
        if (rng() % 2) query.erase(rng() % query.size(), 1 + rng() % 3);
        const int lQuery = static_cast<int>(query.size());
        std::vector<uint8_t> quals(lQuery);
        for (auto& q : quals) q = static_cast<uint8_t>(4 + rng() % 38);
        std::vector<uint8_t> rc(lRef), qc(lQuery), hq(lQuery), ours(lQuery);
        for (int i = 0; i < lRef; ++i) rc[i] = code(ref[i]);
        for (int i = 0; i < lQuery; ++i) qc[i] = code(query[i]);
        std::vector<int> hs(lQuery);
        std::vector<int32_t> os(lQuery);
        probaln_glocal(rc.data(), lRef, qc.data(), lQuery, quals.data(), &par, hs.data(), hq.data());
        baqHmm(scratch, p, ref.data(), lRef, query.data(), lQuery, quals.data(), os.data(), ours.data());
        for (int i = 0; i < lQuery; ++i) {
            // htslib's values are brought into 4..99, the range baqHmm returns, before the two are
            // compared.
            const int theirs = std::min(std::max<int>(hq[i], 4), 99);
            EXPECT_NEAR(ours[i], theirs, 1) << "read " << iter << " base " << i;
            if (theirs < 90) ++uncertain;
            ++compared;
        }
    }
    EXPECT_GT(compared, 10000);
    // Bases at the ceiling agree easily; this makes sure that enough of the compared ones had a
    // quality under 90.
    EXPECT_GT(uncertain, 100);
}

TEST(QualCalBaq, SpreadingAndCapping) {
    // A run of uncertain bases 5..7 with one mismatch at 6: 4..8 share it.
    const int n = 12;
    std::vector<int32_t> m(n, 0), i(n, 0), d(n, 0);
    m[6] = 1;
    std::vector<uint8_t> off(n, 0);
    off[5] = off[6] = off[7] = 3;
    std::vector<double> em(n), ei(n), ed(n);
    const int32_t* fl[3] = {m.data(), i.data(), d.data()};
    double* er[3] = {em.data(), ei.data(), ed.data()};
    spreadErrors(n, off.data(), fl, er);
    for (int k = 0; k < n; ++k) EXPECT_DOUBLE_EQ(em[k], k >= 4 && k <= 8 ? 0.2 : 0.0) << k;
    // Runs at both ends.
    std::fill(off.begin(), off.end(), 0);
    off[0] = off[1] = off[11] = 1;
    m.assign(n, 0);
    m[0] = 1;
    m[11] = 1;
    spreadErrors(n, off.data(), fl, er);
    // At the front the run 0..1 can grow only to the right, giving three bases of 1/3; at the back
    // 11 takes in 10, giving two halves.
    for (int k = 0; k <= 2; ++k) EXPECT_NEAR(em[k], 1.0 / 3, 1e-12);
    EXPECT_DOUBLE_EQ(em[10], 0.5);
    EXPECT_DOUBLE_EQ(em[11], 0.5);
    // Capping: a base off its expected reference index gets 4.
    const int32_t cls[] = {kEntryAligned};
    const int32_t len[] = {3};
    const int32_t state[] = {2 << 2, 3 << 2, 9 << 2};
    const uint8_t baqs[] = {60, 20, 60};
    const uint8_t q[] = {30, 30, 30};
    uint8_t o[3];
    capBaseQualities(3, q, state, baqs, cls, len, 1, 2, o);
    // o is what has to come off each quality: 30 - min(30, 60) = 0, 30 - 20 = 10, and 30 - 4 = 26
    // for the third base, which was expected at 4 but sits at 9.
    EXPECT_EQ(o[0], 0);
    EXPECT_EQ(o[1], 10);
    EXPECT_EQ(o[2], 26);
}

TEST(QualCalCollect, EventFlags) {
    std::mt19937 rng(5);
    const std::string ref = randomBases(rng, 400);
    struct Case {
        const char* cigar;
        uint16_t flag;
        int event, offset;
    } cases[] = {
        {"10M1I10M", 0, 1, 9}, {"10M1I10M", 0x10, 1, 11}, {"10M2D10M", 0, 2, 9}, {"10M2D10M", 0x10, 2, 10},
    };
    // An indel is flagged on the base sequenced just before it. Forward that is offset 9; on the
    // reverse strand it is the first base to the right, which is 11 when offset 10 is the inserted
    // base and 10 when bases were deleted.
    for (const Case& c : cases) {
        std::string seq = ref.substr(100, 10);
        // The insertion read covers 100..109, an extra A, then 110..119; the deletion read skips
        // 110 and 111.
        if (c.event == 1) seq += "A" + ref.substr(110, 10);
        else seq += ref.substr(112, 10);
        TestRead r(100, c.cigar, seq, 30, c.flag);
        Counter k;
        ASSERT_TRUE(k.count(r, ref)) << c.cigar;
        const int n = static_cast<int>(seq.size());
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(k.collector.flags[c.event][i], i == c.offset ? 1 : 0) << c.cigar << " flag " << c.flag << " " << i;
            EXPECT_EQ(k.collector.flags[0][i], 0);
        }
        // The inserted base is an observation too, hence 21 for the insertion cases and 20 for the
        // deletions. The check below asks only for more than zero errors, since an error may be
        // shared out among neighbours.
        EXPECT_EQ(k.rg(0).observations, static_cast<uint64_t>(n));
        EXPECT_GT(k.rg(c.event).errors, 0u);
    }
}

TEST(QualCalCollect, SkipsAndTails) {
    std::mt19937 rng(6);
    const std::string ref = randomBases(rng, 300);
    std::string seq = ref.substr(50, 40);
    seq[20] = 'N';
    TestRead r(50, "40M", seq);
    r.quals[0] = 2;   // below 6: skipped; its neighbour loses its context
    r.quals[10] = 5;  // skipped
    Counter k;
    // A known SNP at read offset 30.
    ASSERT_TRUE(k.count(r, ref, {{30, 31}}));
    // 40 bases, 4 skipped (offsets 0, 10, 20, 30), no events: observations only.
    EXPECT_EQ(k.rg(0).observations, 36u);
    EXPECT_EQ(k.rg(0).errors, 0u);
    EXPECT_EQ(k.rg(1).observations, 36u);
    EXPECT_EQ(k.quality(0, 30).observations, 36u);
    EXPECT_EQ(k.quality(0, 2).observations, 0u);
    EXPECT_EQ(k.quality(1, 78).observations, 36u);  // default insertion quality 'N'
    // Offset 1: no M context (its window reaches the trimmed first base), counted without one.
    EXPECT_EQ(k.collector.ctxM[1], 16);
    // Code 16 is 4 * 4, one past the 16 codes of two bases. Offset 21 loses its context to the N
    // at 20, while the count of two shows that offset 11 keeps its own after the skipped quality
    // 5.
    EXPECT_EQ(k.stats.countAt(0, k.stats.contextIndex(0, 30, 16)).observations, 2u);  // offsets 1 and 21
    // Cycle of offset 1 is 2.
    EXPECT_EQ(k.stats.countAt(0, k.stats.cycleIndex(0, 30, 2 - k.stats.minCycle)).observations, 1u);
}

TEST(QualCalCollect, AdaptorClippingAndMismatches) {
    std::mt19937 rng(7);
    const std::string ref = randomBases(rng, 2000);
    std::string seq = ref.substr(1000, 200);
    seq[180] = seq[180] == 'A' ? 'C' : 'A';  // past the fragment end: not counted
    seq[100] = seq[100] == 'A' ? 'C' : 'A';
    // Paired, mate on the reverse strand, first of the pair. With tlen 150 and 200 bases the read
    // runs past its fragment into the adaptor.
    TestRead r(1000, "200M", seq, 30, 0x1 | 0x20 | 0x40);
    r.read.tlen = 150;
    r.read.mateStart = 1000;
    QualCalStats st;
    st.init(0);
    QualCalCollector col(st);
    QualCalClip c;
    col.clipRead(r.read, true, 2000, c);
    // The reference end is exclusive: 1000 + 151. The cut keeps offsets 0..150, so the changed
    // base at 180 is gone and the one at 100 stays.
    EXPECT_EQ(c.lastRefEnd, 1151);
    EXPECT_EQ(c.keptLength, 151);
    EXPECT_TRUE(c.trailingClipped);
    Counter k;
    ASSERT_TRUE(k.count(r, ref));
    EXPECT_EQ(k.rg(0).observations, 151u);
    EXPECT_EQ(k.collector.flags[0][100], 1);
    // The mismatch is certain in the middle of a unique alignment: about one error.
    EXPECT_NEAR(k.rg(0).errorCount(), 1.0, 0.01);
    // A one-base read with an event is passed over with the warning.
    TestRead one(500, "1M", ref[500] == 'A' ? "C" : "A");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(k.count(one, ref));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: query length is 1. Skip this read\n");
    // Soft clips are not counted; reads near the contig end with an event are passed over.
    TestRead clipped(300, "5S30M", "GGGGG" + ref.substr(300, 30));
    Counter k2;
    ASSERT_TRUE(k2.count(clipped, ref));
    EXPECT_EQ(k2.rg(0).observations, 30u);
    std::string tail = ref.substr(1980, 19);
    tail[5] = tail[5] == 'A' ? 'C' : 'A';
    // The span 1980..1998 leaves one reference base after it. The same place without the mismatch
    // is counted below, so it is the event and not the position alone that gets the read passed
    // over.
    TestRead nearEnd(1980, "19M", tail);
    EXPECT_FALSE(k2.count(nearEnd, ref));
    TestRead cleanEnd(1980, "19M", ref.substr(1980, 19));
    EXPECT_TRUE(k2.count(cleanEnd, ref));
}

TEST(QualCalCollect, SplicedReadsKeepTheirFlags) {
    std::mt19937 rng(8);
    const std::string ref = randomBases(rng, 1000);
    // The read joins 100..119 with 520..539, the gap being the 400N. Offset 30 lies at reference
    // 530, so a walk that ignored the skip would compare it with the wrong base.
    std::string seq = ref.substr(100, 20) + ref.substr(520, 20);
    seq[30] = seq[30] == 'A' ? 'C' : 'A';
    TestRead r(100, "20M400N20M", seq);
    Counter k;
    ASSERT_TRUE(k.count(r, ref));
    for (int i = 0; i < 40; ++i) EXPECT_EQ(k.collector.flags[0][i], i == 30 ? 1 : 0) << i;
    EXPECT_DOUBLE_EQ(k.rg(0).errorCount(), 1.0);
}

// A read group costs what it observed: a thousand read groups of one 150-base read each (every
// base its own quality and cycle) hold a few kilobytes each, where a whole table is 9.5 MB.
TEST(QualCalCollect, ReadGroupCostsWhatItObserved) {
    std::mt19937 rng(31);
    const std::string ref = randomBases(rng, 2000);
    QualCalStats stats;
    stats.init(0);
    QualCalCollector collector(stats);
    constexpr int kGroups = 1000;
    for (int g = 0; g < kGroups; ++g) ASSERT_EQ(stats.addReadGroup("rg" + std::to_string(g)), g);
    uint64_t bases = 0;
    for (int g = 0; g < kGroups; ++g) {
        // Starts go up to 1799, so a read ends at least 50 bases before the contig does; a read
        // with an event too near the end would be passed over and break the ASSERT.
        const int64_t start = 100 + static_cast<int64_t>(rng() % 1700);
        std::string seq = ref.substr(static_cast<size_t>(start), 150);
        seq[rng() % 150] = 'A';
        TestRead r(start, "150M", seq, 30, static_cast<uint16_t>(g % 2 ? 0x10 : 0));
        // Qualities 6..41 stay clear of the skip below 6, so all 150 bases count and the sum at
        // the end can be exact.
        for (uint8_t& q : r.quals) q = static_cast<uint8_t>(6 + rng() % 36);
        const QualCalBinding b{0, g, 0};
        ASSERT_TRUE(collector.countRead(r.read, r.read.start, 0, ref.data(), static_cast<int64_t>(ref.size()), {},
                                        static_cast<int64_t>(ref.size()), b));
        bases += 150;
    }
    uint64_t counted = 0;
    size_t bytes = 0;
    for (int g = 0; g < kGroups; ++g) {
        ASSERT_NE(stats.slots[static_cast<size_t>(g)], nullptr);
        counted += stats.countAt(g, stats.eventOffset(0)).observations;
        // Context and cycle records of three events: at most six per base.
        EXPECT_LE(stats.slots[static_cast<size_t>(g)]->cells(), 6u * 150u);
        bytes += stats.slots[static_cast<size_t>(g)]->bytes();
    }
    EXPECT_EQ(counted, bases);
    EXPECT_LT(bytes / kGroups, 64u * 1024u);
    // recordsPerSlot is the record count of a full table; the average group must take less than a
    // hundredth of its size.
    EXPECT_GT(static_cast<size_t>(stats.recordsPerSlot) * sizeof(QualCalRecord), 100u * (bytes / kGroups));
}

TEST(QualCalAlgo, ReadGroupRegistration) {
    char name[] = "QualCal";
    scratch::ScratchDir dir("qualcal_rg");
    ASSERT_FALSE(dir.path().empty());
    std::string outPath = dir.path("korva_qualcal_rg.table");
    char* out = outPath.data();
    char* argv[] = {name, out};
    DriverContext ctx;
    ctx.runMode = RUN_NON_TRAVERSAL;
    char mergeOpt[] = "--plot";
    char before[] = "--before";
    char path[] = "/nonexistent";
    char* pargv[] = {name, mergeOpt, before, path, out};
    QualCal qc(&ctx, 5, pargv);
    std::vector<ReadGroup> groups(4);
    groups[0].id = "a";
    groups[0].tags["PL"] = "ILLUMINA";
    groups[1].id = "b";
    groups[2].tags["PL"] = "ILLUMINA";
    groups[3].id = "s";
    groups[3].tags["PL"] = "SOLID";
    for (ReadGroup& g : groups) g.pointIntoTags();
    testing::internal::CaptureStderr();
    // The empty list comes first, and the captured text is compared as a whole, so the warnings
    // must keep the order of the calls.
    qc.registerReadGroups({});
    qc.registerReadGroups(groups);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: No read group or platform information. QualCal is skipped!\n"
              "Warning: Missing platform information for QualCal!\n"
              "Warning: Missing read group name for QualCal!\n"
              "Warning: Unsupported platform: SOLID, no recalibration will be performed. \n");
    // b has no platform and the third group no name, so neither gets a slot; s does, although its
    // platform code is -1. The size is checked before the [] lookups, which would add a missing
    // key.
    EXPECT_EQ(qc.readGroupSlotOf.size(), 2u);
    EXPECT_EQ(qc.readGroupSlotOf["s"], 1);
    EXPECT_EQ(qc.platformCodeOf["SOLID"], -1);
    EXPECT_EQ(qc.platformCodeOf["ILLUMINA"], 0);
    qc.plotInputs.clear();
    qc.outputPath.clear();
    (void)argv;
}

}  // namespace korva::readproc
