// Unit tests of Realigner cleaning: indel left alignment, consensuses, read scores, the serial and pooled searches, placements and the whole cleaning of one event.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../../readdata/readtest_util.h"
#include "support/scratch.h"
#include "algo/readproc/realigner.h"
#include "algo/readproc/realigner_clean.h"
#include "base/thread_coop.h"
#include "readdata/fasta.h"
#include "readdata/read.h"
#include "readdata/vcfcache.h"
#include "readdata/vcfwriter.h"

namespace korva::readproc {

// Records are spelled with designated initializers; unnamed fields keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using readtest::makeRecord;
using readtest::parseCigar;
using readtest::RecordPtr;

namespace {

std::string cigarText(const std::vector<uint32_t>& c) {
    std::string s;
    for (uint32_t w : c) s += std::to_string(w >> 4) + kBamCigarLetters[w & 0xf];
    return s;
}

std::string leftAlign(const std::string& cigar, const std::string& ref, const std::string& query, int a = 0,
                      int b = 0) {
    std::vector<uint32_t> out;
    leftAlignIndel(parseCigar(cigar), ref.data(), int64_t(ref.size()), query.data(), a, b, out);
    return cigarText(out);
}

// A random reference without runs longer than two, so that indels do not slide.
std::string randomRef(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) {
        char c = "ACGT"[rng() % 4];
        if (s.size() >= 2 && s[s.size() - 1] == c && s[s.size() - 2] == c) continue;
        s += c;
    }
    return s;
}

// Reads owned by the test; BAMRead keeps its own copy of the record.
struct Reads {
    std::vector<std::unique_ptr<BAMRead>> all;
    const BAMRead* add(readtest::RecordSpec s) {
        RecordPtr r = makeRecord(std::move(s));
        all.push_back(std::make_unique<BAMRead>(r.get(), nullptr, false));
        return all.back().get();
    }
};

}  // namespace

TEST(RealignerLeftAlign, Cases) {
    struct Case {
        const char *cigar, *ref, *query, *want;
    } cases[] = {
        {"4M1D1M", "ACCCCT", "ACCCT", "1M1D4M"},        // the deleted C moves right after the A
        {"3M1D1M", "CCCCT", "CCCT", "1D4M"},            // all the way to the block start
        {"2M1I1M", "ATG", "ATTG", "1M1I2M"},            // an inserted T after AT
        {"2S3M1D4M", "ACCCCTTTT", "GGACCCTTTT", "2S3M1D4M"},  // a leading clip stops the shift
        {"3M1D2M1I1M", "ACCCGTA", "ACCGTTA", "3M1D2M1I1M"},  // two indels
        {"6M", "ACGTAC", "ACGTAC", "6M"},              // none
        {"4M1D1M", "ACGTAT", "ACGTT", "4M1D1M"},        // nothing equivalent further left
        {"3M2D2M", "ACACACG", "ACACG", "2D5M"},         // a dinucleotide unit, to the block start
        {"1M2I3M", "ACGT", "AGGCGT", "1M2I3M"},          // inserted bases unlike the reference
    };
    for (const Case& c : cases) EXPECT_EQ(leftAlign(c.cigar, c.ref, c.query), c.want) << c.cigar << " " << c.ref;
    // Offsets into longer texts.
    EXPECT_EQ(leftAlign("4M1D1M", "GGACCCCT", "TTACCCT", 2, 2), "1M1D4M");
}

TEST(RealignerConsensus, FromKnownIndels) {
    const std::string text = "GGGGATCCCC";  // window text, W = 1000
    Consensus del;
    createConsensus(text.data(), int64_t(text.size()), 1000, 1004, 2, "A", del);  // REF AT, ALT A at p = 4
    EXPECT_EQ(del.sequence, "GGGGACCCC");
    EXPECT_EQ(cigarText(del.cigar), "5M1D4M");  // M(p + 1) D(1) M(L - 2 - p)
    EXPECT_EQ(del.start, 0);
    Consensus ins;
    createConsensus(text.data(), int64_t(text.size()), 1000, 1004, 1, "AGG", ins);
    EXPECT_EQ(ins.sequence, "GGGGAGGTCCCC");
    EXPECT_EQ(cigarText(ins.cigar), "5M2I5M");
    Consensus bad;
    EXPECT_THROW(createConsensus(text.data(), int64_t(text.size()), 1000, 1004, 2, "AC", bad), std::runtime_error);
}

TEST(RealignerConsensus, FromReads) {
    const std::string text = randomRef(60, 1);
    Reads reads;
    // A read at W + 10 with a 2-base deletion after 15 bases.
    std::string seq = text.substr(10, 15) + text.substr(27, 20);
    const BAMRead* r = reads.add({.pos = 110, .cigar = "15M2D20M", .seq = seq});
    AlignedRead ar(r, 0, 0);
    ar.coreCigar();
    Consensus c;
    ASSERT_TRUE(createConsensusFromRead(text.data(), 60, 100, ar, c));
    EXPECT_EQ(c.sequence, text.substr(0, 25) + text.substr(27));
    EXPECT_EQ(c.start, 10);
    EXPECT_EQ(cigarText(c.cigar), "15M2D20M");
    // Inserted bases must be A, C, G or T.
    const BAMRead* n = reads.add({.pos = 110, .cigar = "10M2I10M", .seq = text.substr(10, 10) + "AN" + text.substr(20, 10)});
    AlignedRead an(n, 0, 0);
    an.coreCigar();
    EXPECT_FALSE(createConsensusFromRead(text.data(), 60, 100, an, c));
    // Exactly one indel.
    const BAMRead* two = reads.add({.pos = 110, .cigar = "5M1D5M1I5M", .seq = "auto"});
    AlignedRead a2(two, 0, 0);
    a2.coreCigar();
    EXPECT_FALSE(createConsensusFromRead(text.data(), 60, 100, a2, c));
    // Not before the window.
    const BAMRead* early = reads.add({.pos = 90, .cigar = "5M1D5M", .seq = "auto"});
    AlignedRead ae(early, 0, 0);
    ae.coreCigar();
    EXPECT_FALSE(createConsensusFromRead(text.data(), 60, 100, ae, c));
}

TEST(RealignerScore, ScoreReadAndAlignedScore) {
    const std::string seq = "ACGTACGTACGTACGTACGT";
    Reads reads;
    std::vector<uint8_t> q(8, 10);
    // Laid at W + 4: positions 4..11 of seq; two mismatches (quality 10 each), an N costs nothing.
    const BAMRead* r = reads.add({.pos = 104, .cigar = "8M", .seq = "ACTTACNT", .qual = q});
    EXPECT_EQ(Realigner::scoreRead(*r, seq.data(), int64_t(seq.size()), 100, 0, 0, 0, 1000), 10);
    // Shifted by one: a different placement.
    EXPECT_GT(Realigner::scoreRead(*r, seq.data(), int64_t(seq.size()), 100, 0, 0, 1, 1000), 10);
    // Three bases past the end cost 297 on top of the mismatches.
    const BAMRead* tail = reads.add({.pos = 115, .cigar = "8M", .seq = "ACGTACGT", .qual = q});
    EXPECT_EQ(Realigner::scoreRead(*tail, seq.data(), int64_t(seq.size()), 100, 0, 0, 0, 1 << 30),
              297 + Realigner::scoreRead(*tail, seq.data(), 20, 100, 0, 3, 0, 1 << 30));
    // The bound stops the sum early (checked every four bases).
    const BAMRead* bad = reads.add({.pos = 100, .cigar = "8M", .seq = "TTTTTTTT", .qual = q});
    EXPECT_EQ(Realigner::scoreRead(*bad, seq.data(), 20, 100, 0, 0, 0, 5), 30);
    EXPECT_EQ(Realigner::scoreRead(*bad, seq.data(), 20, 100, 0, 0, 0, 1000), 60);
    // Clips are not scored.
    const BAMRead* clipped = reads.add({.pos = 104, .cigar = "2S6M", .seq = "GGACGTAC", .qual = q});
    EXPECT_EQ(Realigner::scoreRead(*clipped, seq.data(), 20, 100, 2, 0, 0, 1000), 0);
    // Along its own CIGAR; N counts as a mismatch here.
    const BAMRead* gapped = reads.add({.pos = 100, .cigar = "4M2D4M", .seq = "ACGTGTAN", .qual = q});
    EXPECT_EQ(alignedMismatchScore(*gapped, seq.data(), 20, 100), 10);
}

TEST(RealignerSearch, SerialAndPooledAgree) {
    const std::string text = randomRef(400, 7);
    const int64_t W = 1000;
    Reads reads;
    std::mt19937 rng(3);
    // Candidate consensuses: deletions and insertions at several places.
    std::vector<Consensus> cons;
    for (int p = 150; p < 250; p += 10) {
        Consensus c;
        createConsensus(text.data(), 400, W, W + p, 3, text.substr(size_t(p), 1).c_str(), c);
        cons.push_back(c);
        createConsensus(text.data(), 400, W, W + p + 5, 1, (text.substr(size_t(p + 5), 1) + "GA").c_str(), c);
        cons.push_back(c);
    }
    // Reads from the haplotype with the deletion at 200, placed ungapped on the reference.
    const std::string hap = text.substr(0, 201) + text.substr(203);
    std::vector<std::unique_ptr<AlignedRead>> owned;
    std::vector<AlignedRead*> alts;
    for (int i = 0; i < 60; ++i) {
        int s = 120 + int(rng() % 120);
        uint16_t flag = i % 7 == 0 ? 0x400 : 0;
        const BAMRead* r = reads.add({.name = "r" + std::to_string(i), .flag = flag, .pos = int32_t(W + s),
                                      .cigar = "50M", .seq = hap.substr(size_t(s), 50)});
        owned.push_back(std::make_unique<AlignedRead>(r, 0, 0));
        owned.back()->mismatchScore = Realigner::scoreRead(*r, text.data(), 400, W, 0, 0, 0, 1 << 30);
        owned.back()->alignedScore = alignedMismatchScore(*r, text.data(), 400, W);
        alts.push_back(owned.back().get());
    }
    std::vector<int> si, so;
    std::vector<Consensus> serialCons = cons;
    Consensus* sb = findBestConsensus(W, alts, serialCons, si, so);
    ASSERT_NE(sb, nullptr);
    EXPECT_EQ(sb - serialCons.data(), 10);  // the deletion at 200
    EXPECT_FALSE(si.empty());

    // The searching thread is a body of the pool; three more threads serve its queue.
    struct Got {
        long best;
        int score;
        std::vector<int> idx, off;
    };
    std::vector<Got> got;
    thread_coop pool;
    pool.spawn([&] {
        for (int chunk : {1, 7, 60, 100000}) {
            std::vector<int> pi, po;
            std::vector<Consensus> pc = cons;
            Consensus* pb = findBestConsensusCoop(&pool, W, alts, pc, pi, po, chunk);
            got.push_back({pb ? long(pb - pc.data()) : -1L, pb ? pb->score : -1, pi, po});
        }
    });
    for (int t = 0; t < 3; ++t) pool.spawn([] {});
    pool.joinAll();
    ASSERT_EQ(got.size(), 4u);
    for (const Got& g : got) {
        EXPECT_EQ(g.best, long(sb - serialCons.data()));
        EXPECT_EQ(g.score, sb->score);
        EXPECT_EQ(g.idx, si);
        EXPECT_EQ(g.off, so);
    }

    // Ties go to the earlier consensus; no reads: every consensus scores 0, the first wins.
    std::vector<AlignedRead*> none;
    std::vector<Consensus> two = {cons[3], cons[3]};
    std::vector<int> ti, to;
    EXPECT_EQ(findBestConsensus(W, none, two, ti, to), &two[0]);
    EXPECT_EQ(findBestConsensus(W, none, cons, ti, to), &cons[0]);
    std::vector<Consensus> empty;
    EXPECT_EQ(findBestConsensus(W, alts, empty, ti, to), nullptr);
}

TEST(RealignerPlacement, UpdateReadToConsensus) {
    Reads reads;
    // Consensus 10M5I30M from window offset 0 (insertion at c = 10, d = 5, m2 = 15).
    Consensus ins;
    ins.start = 0;
    ins.cigar = parseCigar("10M5I30M");
    // Consensus 10M3D30M (deletion at 10).
    Consensus del;
    del.start = 0;
    del.cigar = parseCigar("10M3D30M");
    struct Case {
        const char* what;
        const Consensus* c;
        std::string cigar;
        int lead, trail;
        int64_t offset;
        int32_t wantStart;
        std::string wantCigar;
    } cases[] = {
        {"spans the insertion", &ins, "20M", 0, 0, 2, 102, "8M5I7M"},
        {"ends inside the insertion", &ins, "10M", 0, 0, 4, 104, "6M4I"},
        {"wholly inside the insertion", &ins, "3M", 0, 0, 11, -1, "3I"},
        {"starts inside the insertion", &ins, "10M", 0, 0, 12, 110, "3I7M"},
        {"after the insertion", &ins, "10M", 0, 0, 15, -1, ""},
        {"before the indel", &ins, "8M", 0, 0, 1, 101, ""},
        {"spans the deletion", &del, "20M", 0, 0, 2, 102, "8M3D12M"},
        {"after the deletion", &del, "10M", 0, 0, 12, -1, ""},
        {"clips kept", &del, "2S20M3S", 2, 3, 2, 102, "2S8M3D12M3S"},
        {"hard clips dropped", &del, "5H20M", 0, 0, 2, 102, "8M3D12M"},
    };
    for (const Case& k : cases) {
        const BAMRead* r = reads.add({.pos = 500, .cigar = k.cigar, .seq = "auto"});
        AlignedRead ar(r, k.lead, k.trail);
        ASSERT_TRUE(updateReadToConsensus(*k.c, 100, ar, k.offset)) << k.what;
        EXPECT_EQ(ar.newStart, k.wantStart) << k.what;
        EXPECT_EQ(cigarText(ar.newCigar), k.wantCigar) << k.what;
    }
    Consensus leadingDel;
    leadingDel.cigar = parseCigar("2D30M");
    const BAMRead* r = reads.add({.pos = 500, .cigar = "10M", .seq = "auto"});
    AlignedRead ar(r, 0, 0);
    EXPECT_FALSE(updateReadToConsensus(leadingDel, 100, ar, 0));
}

TEST(RealignerPlacement, Finalize) {
    Reads reads;
    const BAMRead* r = reads.add({.pos = 500, .cigar = "10M", .seq = "auto"});
    struct Case {
        int32_t newStart;
        const char* cigar;
        bool want;
        int32_t wantStart;
    } cases[] = {
        {-1, "", false, -1},        // nothing new
        {-1, "10M", false, -1},     // the input CIGAR
        {-1, "4M1I5M", true, 500},  // new CIGAR at the old start
        {300, "4M1I5M", true, 300},   // moved by 200
        {299, "4M1I5M", false, 299},  // moved by more than 200
        {-1, "4M1I4M", false, -1},  // does not cover the read's bases
    };
    for (const Case& c : cases) {
        AlignedRead ar(r, 0, 0);
        ar.newStart = c.newStart;
        ar.newCigar = parseCigar(c.cigar);
        EXPECT_EQ(ar.finalize(200), c.want) << c.cigar << " " << c.newStart;
        EXPECT_EQ(ar.newStart, c.wantStart);
    }
}

// Whole cleaning of one event on a small reference: a duplicate read carries a 1-base deletion
// at 150 (it makes the consensus but adds nothing to the scores); read R ends two bases past the
// deletion, whose qualities decide the improvement.
class RealignerCleanEvent : public scratch::ScratchTest {
protected:
    void SetUp() override {
        scratch::ScratchTest::SetUp();
        ref_ = randomRef(700, 11);
        ref_[149] = 'A';
        ref_[150] = 'C';
        ref_[151] = 'G';
        ref_[152] = 'T';
        std::string fa = ">chrT\n";
        for (size_t i = 0; i < ref_.size(); i += 60) fa += ref_.substr(i, 60) + "\n";
        writeFile(path("t.fa"), fa);
        writeFile(path("t.fa.fai"), "chrT\t700\t6\t60\t61\n");
        fasta_ = std::make_unique<FastaReference>(path("t.fa").c_str());
        hap_ = ref_.substr(0, 150) + ref_.substr(151);
    }

    // Runs the cleaning; returns the realigned reads.
    RealignedMap clean(const std::vector<const BAMRead*>& toClean,
                       const std::vector<std::unique_ptr<VCFCache>>& known = {}) {
        RealignEvent ev = makeEvent("chrT", 150, 150, 260, kEventIndel, false);
        CleanSetup setup{"chrT", 700, fasta_.get(), &known, 10000, nullptr};
        RealignedMap out;
        cleanEventReads(setup, ev, toClean, out);
        return out;
    }

    const BAMRead* dupDeletionRead() {
        return reads_.add({.name = "dup", .flag = 0x400, .pos = 100, .cigar = "50M1D50M",
                           .seq = ref_.substr(100, 50) + ref_.substr(151, 50)});
    }
    const BAMRead* readR(uint8_t q1, uint8_t q2, uint8_t mapq = 60) {
        std::vector<uint8_t> q(42, 30);
        q[40] = q1;
        q[41] = q2;
        return reads_.add({.name = "R", .pos = 110, .mapq = mapq, .cigar = "42M", .seq = hap_.substr(110, 42), .qual = q});
    }

    std::string ref_, hap_;
    std::unique_ptr<FastaReference> fasta_;
    Reads reads_;
};

TEST_F(RealignerCleanEvent, ImprovementOfFiftyRealignsFortyNineDoesNot) {
    struct Case {
        uint8_t q1, q2, mapq;
        bool realigned;
        int wantMapq;
    } cases[] = {
        {25, 25, 60, true, 70},
        {25, 24, 60, false, 0},
        {40, 40, 250, true, 254},
        {40, 40, 255, true, 255},
    };
    for (const Case& c : cases) {
        std::vector<const BAMRead*> toClean = {dupDeletionRead(), readR(c.q1, c.q2, c.mapq)};
        RealignedMap out = clean(toClean);
        ASSERT_EQ(out.count(toClean[1]), c.realigned ? 1u : 0u) << int(c.q1) << "+" << int(c.q2);
        EXPECT_EQ(out.count(toClean[0]), 0u);  // its own CIGAR already
        if (c.realigned) {
            AlignedRead* a = out[toClean[1]];
            EXPECT_EQ(a->newStart, 110);
            EXPECT_EQ(cigarText(a->newCigar), "40M1D2M");
            EXPECT_EQ(a->realignedMappingQual, c.wantMapq);
        }
        for (auto& kv : out) delete kv.second;
    }
}

TEST_F(RealignerCleanEvent, ReadsMatchingTheReferenceAreLeftAlone) {
    std::vector<const BAMRead*> toClean = {
        reads_.add({.name = "a", .pos = 100, .cigar = "50M", .seq = ref_.substr(100, 50)}),
        reads_.add({.name = "b", .pos = 120, .cigar = "50M", .seq = ref_.substr(120, 50)}),
    };
    EXPECT_TRUE(clean(toClean).empty());
}

TEST_F(RealignerCleanEvent, FarMoveKeepsTheAlignment) {
    // R's bases come from around the deletion but it is aligned 310 bases further right.
    std::vector<uint8_t> q(42, 30);
    std::vector<const BAMRead*> toClean = {
        dupDeletionRead(),
        reads_.add({.name = "far", .pos = 420, .cigar = "42M", .seq = hap_.substr(110, 42), .qual = q}),
    };
    RealignedMap out = clean(toClean);
    EXPECT_TRUE(out.empty());
}

TEST_F(RealignerCleanEvent, ReadInsideAnInsertionGetsInsertionsOnly) {
    const std::string inserted = randomRef(60, 99);
    // The duplicate carries a 60-base insertion after position 149; R's 40 bases lie inside it.
    std::vector<const BAMRead*> toClean = {
        reads_.add({.name = "dup", .flag = 0x400, .pos = 100, .cigar = "50M60I50M",
                    .seq = ref_.substr(100, 50) + inserted + ref_.substr(150, 50)}),
        reads_.add({.name = "in", .pos = 150, .cigar = "2S38M", .seq = inserted.substr(10, 40)}),
    };
    RealignedMap out = clean(toClean);
    ASSERT_EQ(out.count(toClean[1]), 1u);
    EXPECT_EQ(cigarText(out[toClean[1]]->newCigar), "2S38I");
    EXPECT_EQ(out[toClean[1]]->newStart, 150);
    for (auto& kv : out) delete kv.second;
}

TEST_F(RealignerCleanEvent, KnownIndels) {
    // Without a read carrying the deletion, only a known site can propose it.
    auto vcf = [&](const std::string& name, const std::string& ref, const std::string& alt) {
        writeFile(path(name + ".vcf"), "##fileformat=VCFv4.2\n##contig=<ID=chrT,length=700>\n"
                                       "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                                       "chrT\t150\tk1\t" + ref + "\t" + alt + "\t.\tPASS\t.\n");
        copyAndIndexVcf(path(name + ".vcf").c_str(), path(name + ".vcf.gz").c_str());
        auto v = std::make_unique<VCFCache>(path(name + ".vcf.gz").c_str());
        v->setContig("chrT");
        v->advance(0, 700);
        return v;
    };
    const std::string r = ref_.substr(149, 2), a = ref_.substr(149, 1);
    struct Case {
        std::string ref, alt;
        bool realigned;
    } cases[] = {
        {r, a, true},              // REF AC, ALT A: the deletion at 150
        {r, a + "," + a + "T", false},  // multi-allelic: no consensus
        {r, "T", false},           // first bases differ
    };
    for (const Case& c : cases) {
        std::vector<std::unique_ptr<VCFCache>> known;
        known.push_back(vcf("k" + std::to_string(&c - cases), c.ref, c.alt));
        std::vector<const BAMRead*> toClean = {readR(30, 30)};
        RealignedMap out = clean(toClean, known);
        EXPECT_EQ(out.size(), c.realigned ? 1u : 0u) << c.alt;
        for (auto& kv : out) delete kv.second;
    }
}

}  // namespace korva::readproc
