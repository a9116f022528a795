// Tests of the reference-confidence pileup: base, deletion and soft-clip observations, mate overlaps, indel-informative reads and the cap they set.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/common/log10math.h"
#include "algo/vcall/refconfidence.h"
#include "readdata/read.h"
#include "readdata/readclip.h"

namespace korva::vcall {

namespace {

// Per-base rows for a ploidy: 0-255 by quality (error split over three bases), 256 the cap row.
struct BaseRows {
    explicit BaseRows(int P) : values(257 * size_t(P + 1)) {
        for (int q = 0; q <= 256; ++q) {
            double* row = &values[size_t(q) * (P + 1)];
            const double e = std::pow(10.0, -(q == 256 ? 45 : q) / 10.0);
            const double other = q == 256 ? e : e / 3;
            for (int g = 0; g <= P; ++g) row[g] = std::log10(((P - g) * (1 - e) + g * other) / P);
            rows[q] = row;
        }
    }
    std::vector<double> values;
    const double* rows[257];
};

// A deterministic reference without short repeats.
std::string makeReference(size_t n) {
    std::string s;
    uint32_t x = 12345;
    while (s.size() < n) {
        x = x * 1103515245u + 12345u;
        char b = "ACGT"[(x >> 16) & 3];
        if (s.size() >= 2 && s[s.size() - 1] == b && s[s.size() - 2] == b) continue;
        s += b;
    }
    return s;
}

struct TestRead {
    std::string name, seq;
    std::vector<uint8_t> qual;
    std::vector<uint32_t> cigar;
    Read read;
};

struct Pileup : ::testing::Test {
    Pileup() : ref(makeReference(400)), table(2), pileup(2, table.rows, 20, 1) {
        rg.sampleIndex = 0;
        window = RefWindow{ref.data(), 0, uint32_t(ref.size())};
    }
    // A read at start with the given CIGAR ("10S80M2D10M"); its bases copy the reference
    // (soft clips and insertions read the reference after them), then `edits` apply.
    Read* add(uint32_t start, const char* cigar, int qual = 40, std::vector<std::pair<int, char>> edits = {}) {
        auto r = std::make_unique<TestRead>();
        r->name = "r" + std::to_string(reads.size());
        uint32_t pos = start;
        for (const char* p = cigar; *p;) {
            char* end;
            uint32_t len = uint32_t(strtoul(p, &end, 10));
            char op = *end;
            p = end + 1;
            int code = op == 'M' ? 0 : op == 'I' ? 1 : op == 'D' ? 2 : 4;
            r->cigar.push_back(len << 4 | uint32_t(code));
            if (op == 'M') {
                r->seq += ref.substr(pos, len);
                pos += len;
            } else if (op == 'D') {
                pos += len;
            } else {
                uint32_t from = (op == 'S' && r->cigar.size() == 1) ? start - len : pos;
                r->seq += ref.substr(from, len);
            }
        }
        for (auto [off, base] : edits) r->seq[size_t(off)] = base;
        r->qual.assign(r->seq.size(), uint8_t(qual));
        Read& rd = r->read;
        rd.name = r->name.data();
        rd.seq = r->seq.data();
        rd.qual = r->qual.data();
        rd.length = int32_t(r->seq.size());
        rd.mapq = 60;
        rd.start = start;
        rd.end = pos;
        rd.cigar = reinterpret_cast<const CigarWord*>(r->cigar.data());
        rd.ncigar = int32_t(r->cigar.size());
        rd.rg = &rg;
        reads.push_back(std::move(r));
        return &reads.back()->read;
    }
    // Clips over [0, 400) with overlap marking, then the pileup over [from, to).
    void run(uint32_t from, uint32_t to, uint32_t clipBound = 400) {
        std::list<Read*> list;
        for (auto& r : reads) list.push_back(&r->read);
        buildReadClips(0, 400, 10, list, clips, false);
        removeMateOverlaps(clips);
        pileup.reset(from, to - from);
        pileup.referenceConfidenceLikelihoods(from, to, clipBound, clips, window);
    }
    std::vector<double> row(uint32_t pos) { return {pileup.likelihoods(pos), pileup.likelihoods(pos) + 3}; }
    std::vector<double> times(const double* r, double k) { return {r[0] * k, r[1] * k, r[2] * k}; }

    std::string ref;
    RefWindow window;
    BaseRows table;
    RefConfidencePileup pileup;
    ReadGroup rg;
    std::vector<std::unique_ptr<TestRead>> reads;
    std::vector<ReadClip> clips;
};

void expectRow(const std::vector<double>& got, const std::vector<double>& want, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t g = 0; g < got.size(); ++g) EXPECT_NEAR(got[g], want[g], 1e-9) << what << " genotype " << g;
}

TEST_F(Pileup, ManyInformativeReadsAreCapped) {
    for (int i = 0; i < 50; ++i) add(100, "100M");
    run(140, 160);
    EXPECT_EQ(*pileup.depths(150), 50);
    EXPECT_EQ(pileup.informative(150), 50);
    // Uncapped the gap would be 50 x 0.30099 = 15.05; the cap allows 40 x 0.30102 = 12.04.
    EXPECT_NEAR(50 * (table.rows[40][0] - table.rows[40][1]), 15.05, 0.01);
    expectRow(row(150), times(table.rows[256], 40), "capped");
    EXPECT_NEAR(row(150)[0] - row(150)[1], 12.04, 0.01);
}

TEST_F(Pileup, BelowTheCapTheSumStays) {
    for (int i = 0; i < 39; ++i) add(100, "100M", 30);
    add(100, "100M", 30, {{50, ref[150] == 'A' ? 'C' : 'A'}});
    run(140, 160);
    const double* q30 = table.rows[30];
    std::vector<double> want{39 * q30[0] + q30[2], 40 * q30[1], 39 * q30[2] + q30[0]};
    EXPECT_EQ(pileup.informative(150), 40);
    expectRow(row(150), want, "summed");
    EXPECT_NEAR(want[0] - want[1], 8.56, 0.01);
}

TEST_F(Pileup, ReadEndsAndClipWindowAreNotInformative) {
    add(100, "100M");  // usable bases 100-199
    run(100, 200);
    EXPECT_EQ(pileup.informative(180), 1);
    for (uint32_t p : {190u, 195u, 199u}) EXPECT_EQ(pileup.informative(p), 0) << p;
    EXPECT_EQ(*pileup.depths(199), 1);  // still an observation
    // Without informative reads the gap is capped at zero: no confidence.
    expectRow(row(195), {0, 0, 0}, "uninformative");
    // A clip window ending at 170 leaves nothing informative from 160 on.
    run(100, 200, 170);
    EXPECT_EQ(pileup.informative(159), 1);
    EXPECT_EQ(pileup.informative(160), 0);
}

TEST_F(Pileup, ObservationKinds) {
    add(100, "30M");
    reads.back()->qual[20] = 6;       // quality 6 at 120: neither likelihood nor depth
    add(100, "50M5D50M");             // deletion at 150-154: a quality-30 mismatch whatever the bases
    Read* other = add(100, "100M");   // mate on another contig: ignored
    other->extFlags = kExtMateOtherContig;
    Read* lowMapq = add(100, "100M");  // below the minimum mapping quality
    lowMapq->mapq = 19;
    run(100, 200);
    EXPECT_EQ(*pileup.depths(119), 2);
    EXPECT_EQ(*pileup.depths(120), 1);
    const double* q30 = table.rows[30];
    for (uint32_t p : {150u, 154u}) {
        EXPECT_EQ(*pileup.depths(p), 1) << p;
        EXPECT_EQ(pileup.informative(p), 0) << p;
        // Non-reference entries are capped at the reference entry.
        expectRow(row(p), {q30[2], q30[2], q30[2]}, "deletion");
    }
    EXPECT_EQ(*pileup.depths(155), 1);
}

TEST_F(Pileup, DeletionObservationBeforeTheCap) {
    for (int i = 0; i < 20; ++i) add(100, "100M", 30);
    add(100, "50M5D50M", 30);
    run(100, 200);
    const double* q30 = table.rows[30];
    // 20 matching reads and one deletion, 20 informative reads: the gap 2.84 lies below the cap 6.02.
    std::vector<double> want{20 * q30[0] + q30[2], 21 * q30[1], 20 * q30[2] + q30[0]};
    EXPECT_EQ(*pileup.depths(152), 21);
    EXPECT_EQ(pileup.informative(152), 20);
    expectRow(row(152), want, "deletion");
}

TEST_F(Pileup, IndelEdgesAreMismatches) {
    // 50M2I48M: the last base before the insertion and the first after it count as mismatches.
    add(100, "50M2I48M", 30);
    run(100, 200);
    const double* q30 = table.rows[30];
    EXPECT_EQ(*pileup.depths(149), 1);
    EXPECT_EQ(*pileup.depths(150), 1);
    EXPECT_EQ(pileup.informative(149), 0);  // the end of a segment facing an indel
    // Edge bases are mismatches even where they agree with the reference.
    expectRow(row(149), {q30[2], q30[2], q30[2]}, "edge before");
    expectRow(row(150), {q30[2], q30[2], q30[2]}, "edge after");
}

TEST_F(Pileup, SoftClipsOfFragmentsCount) {
    // A forward read of a pair inside its fragment keeps its leading soft clip in the clip.
    Read* r = add(100, "10S90M");
    r->flag = 0x1 | 0x20;
    r->mateStart = 150;
    r->tlen = 200;
    r->mateTid = r->tid = 0;
    run(80, 200);
    EXPECT_EQ(*pileup.depths(89), 0);
    EXPECT_EQ(*pileup.depths(90), 1);
    EXPECT_EQ(*pileup.depths(99), 1);
    EXPECT_EQ(pileup.informative(95), 1);
    // Only the soft-clipped span asked for: the whole segment lies before the aligned start.
    run(90, 95);
    EXPECT_EQ(*pileup.depths(90), 1);
    EXPECT_EQ(pileup.informative(94), 1);
}

TEST_F(Pileup, OverlappingMatesCountOnceAtQualityTwenty) {
    Read* a = add(100, "100M");
    Read* b = add(150, "100M");
    b->name = a->name;
    a->flag = 0x1 | 0x20;
    b->flag = 0x1 | 0x10;
    a->mateStart = 150;
    b->mateStart = 100;
    a->tlen = 150;
    b->tlen = -150;
    a->tid = a->mateTid = b->tid = b->mateTid = 0;
    run(100, 250);
    EXPECT_EQ(*pileup.depths(160), 2);
    const double* q20 = table.rows[20];
    // Two informative reads cap the gap at 0.60; two quality-20 observations reach 0.59.
    expectRow(row(160), times(q20, 2), "overlap");
    EXPECT_LT(row(160)[0] - row(160)[1], 2 * (table.rows[256][0] - table.rows[256][1]));
    // One quality-40 read (gap 0.30097) stays just below the cap of one informative read (0.30102).
    expectRow(row(120), times(table.rows[40], 1), "one read");
}

TEST(IndelInformativeness, RepeatsAndReadEnds) {
    // Unique sequence followed by a homopolymer: inside the run a shift explains the read as well.
    const std::string ref = makeReference(30) + std::string(30, 'A');
    const std::string read = ref;
    std::vector<uint8_t> q(read.size(), 30);
    std::vector<int> out(60);
    indelInformativeness(read.data(), q.data(), 0, 60, ref.data(), 0, 60, 60, out.data());
    for (int j = 0; j < 25; ++j) EXPECT_EQ(out[j], 0) << j;
    for (int j = 30; j < 60; ++j) EXPECT_EQ(out[j], -1) << j;
    // A mismatch that a shift does not explain keeps its quality in the score.
    std::string bad = read;
    bad[5] = bad[5] == 'C' ? 'G' : 'C';
    indelInformativeness(bad.data(), q.data(), 0, 60, ref.data(), 0, 60, 3, out.data());
    EXPECT_EQ(out[0], 30);
    EXPECT_EQ(out[2], 30);
    // At most 10 bases of overlap: nothing is scored.
    indelInformativeness(read.data(), q.data(), 0, 10, ref.data(), 0, 60, 5, out.data());
    for (int j = 0; j < 5; ++j) EXPECT_EQ(out[j], -1);
}

TEST(IndelInformativeness, VectorPassEqualsScalarTwin) {
    // Reads drawn from repeat-rich references with substitutions, short indels and varied ends: the
    // SSE2 and AVX2 passes and the pass chosen at run time give every score of the scalar passes.
    uint32_t x = 2024;
    auto next = [&](uint32_t mod) {
        x = x * 1103515245u + 12345u;
        return (x >> 8) % mod;
    };
    int scoredSeen = 0, declined[2] = {0, 0};
    for (int trial = 0; trial < 400; ++trial) {
        const int refLen = 20 + int(next(trial % 10 == 0 ? 500 : 200));
        std::string ref;
        while (int(ref.size()) < refLen) {
            const std::string unit = std::string("ACGTN").substr(next(4), 1 + next(3));
            const int copies = next(6) == 0 ? 1 + int(next(8)) : 1;
            for (int c = 0; c < copies; ++c) ref += unit;
        }
        ref.resize(size_t(refLen));
        std::string read;
        for (int i = 0; i < refLen; ++i) {
            const uint32_t e = next(150);
            if (e == 0) continue;                           // deletion
            if (e == 1) read += "ACGT"[next(4)];            // insertion
            read += e == 2 ? "ACGTN"[next(5)] : ref[size_t(i)];  // substitution
        }
        if (read.empty()) continue;
        const bool high = trial % 7 == 0;
        std::vector<uint8_t> q(read.size());
        for (uint8_t& v : q) v = uint8_t(high ? 90 + next(166) : next(45));
        const int readEnd = int(read.size()) - int(next(4) == 0 ? std::min<size_t>(next(8), read.size()) : 0);
        const int r = readEnd > 0 ? int(next(uint32_t(readEnd))) / 2 : 0;
        const int refEnd = refLen - int(next(6));
        const int qpos = std::min(refEnd, r + (next(4) == 0 ? int(next(3)) : 0));
        const int n = 1 + int(next(160));
        std::vector<int> chosen(size_t(n), 7), scalar(size_t(n), 8);
        indelInformativeness(read.data(), q.data(), r, readEnd, ref.data(), qpos, refEnd, n, chosen.data());
        indelInformativenessScalar(read.data(), q.data(), r, readEnd, ref.data(), qpos, refEnd, n, scalar.data());
        ASSERT_EQ(chosen, scalar) << "trial " << trial << " read " << read << " ref " << ref;
        for (int level = 1; level <= 2; ++level) {
            std::vector<int> vec(size_t(n), 9);
            if (!indelInformativenessVector(level, read.data(), q.data(), r, readEnd, ref.data(), qpos, refEnd, n,
                                            vec.data())) {
                ++declined[level - 1];
                continue;
            }
            ASSERT_EQ(vec, scalar) << "level " << level << " trial " << trial << " read " << read << " ref " << ref;
        }
        for (int v : scalar) scoredSeen += v >= 0;
    }
    EXPECT_GT(scoredSeen, 1000);  // the cases reach informative positions, not only -1
    // Long high-quality reads are left to the scalar passes; the rest ran on each level the machine has.
    EXPECT_GT(declined[0], 0);
    EXPECT_LT(declined[0], 40) << declined[0];
    if (__builtin_cpu_supports("avx2")) {
        EXPECT_EQ(declined[1], declined[0]);
    }
}

}  // namespace

}  // namespace korva::vcall
