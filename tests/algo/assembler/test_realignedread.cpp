// Realigned reads: the read built from a clip and a CIGAR, and the realignment of scored clips through their best
// haplotype (choice of the haplotype, tie tolerance, clips left alone, ownership).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/realignedread.h"

namespace korva::assembler {

using assembler::RealignedRead;
using assembler::RealignSettings;

namespace {

// 60 reference bases at 1000; the alternative haplotype lacks "GAA" at offsets 30-32 (a deletion that cannot
// move left: the base before it, T, is none of G, A, A).
const std::string kRef = "CCGTAATGCCTTTCCCTAACAGAGTTTTTCGAACTCGTGTTGTCGAGCGACGGAATTAGA";
const std::string kAlt = kRef.substr(0, 30) + kRef.substr(33);

struct Fixture {
    Haplotype ref{kRef.data(), kRef.size(), true};
    Haplotype alt{kAlt.data(), kAlt.size()};
    std::vector<const Haplotype*> haplotypes{&ref, &alt};

    Fixture() {
        ref.location.start = 1000;
        ref.location.end = 1060;
        ref.cigar = Cigar::parse("60M");
        alt.location = ref.location;
        alt.cigar = Cigar::parse("30M3D27M");
    }
};

// A read of the given bases (qualities 30), clipped to all of them; name and flags to be carried over.
struct TestRead {
    std::string bases;
    std::vector<uint8_t> quals;
    Read read;
    char name[8] = "q1";

    explicit TestRead(const std::string& b) : bases(b), quals(b.size(), 30) {
        read.name = name;
        read.seq = bases.data();
        read.qual = quals.data();
        read.length = int32_t(bases.size());
        read.mapq = 60;
        read.flag = 0x63;
        read.tid = 0;
        read.start = 990;
        read.end = read.start + Locus(bases.size());
        read.mateStart = 1200;
        read.tlen = 300;
    }
    ReadClip clip(int begin, int end) {
        ReadClip c;
        c.read = &read;
        c.begin = begin;
        c.end = end;
        c.refBegin = read.start + Locus(begin);
        c.refEnd = read.start + Locus(end);
        return c;
    }
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMinusInf = -std::numeric_limits<double>::infinity();

TEST(RealignedRead, KeepsTheReadFieldsAndDropsALeadingDeletion) {
    TestRead t("NNNNACGTACGTAC");
    Cigar cigar = Cigar::parse("2D3M1I4M");  // the 8 bases from offset 4, placed at 100
    ReadClip clip = t.clip(4, 12);
    std::unique_ptr<Read> r(new RealignedRead(clip, 100, cigar));  // deleted through the base, as callers do
    EXPECT_EQ(r->cigarString(), "3M1I4M");
    EXPECT_EQ(r->start, 102u);
    EXPECT_EQ(r->end, 109u);
    EXPECT_EQ(r->length, 8);
    EXPECT_EQ(r->getSeq(), t.bases.data() + 4);
    EXPECT_EQ(r->getQual(), t.quals.data() + 4);
    EXPECT_STREQ(r->name, "q1");
    EXPECT_EQ(r->flag, 0x63);
    EXPECT_EQ(r->mapq, 60);
    EXPECT_EQ(r->mateStart, 1200);
    EXPECT_EQ(r->tlen, 300);

    // A deletion after a stored element is kept; every M, D, N, = and X counts towards the span.
    RealignedRead s(clip, 100, Cigar::parse("2M1D1=1X2N1I3M"));
    EXPECT_EQ(s.cigarString(), "2M1D1=1X2N1I3M");
    EXPECT_EQ(s.start, 100u);
    EXPECT_EQ(s.end, 110u);
}

// One clip through realignToBestHaplotypes with a given likelihood row.
struct Outcome {
    bool realigned;
    std::string cigar;
    Locus start, end;
};

Outcome realignOne(const std::string& bases, std::vector<double> row, double tolerance) {
    Fixture f;
    TestRead t(bases);
    std::vector<ReadClip> clips{t.clip(0, int(bases.size()))};
    std::vector<std::unique_ptr<RealignedRead>> owned;
    RealignSettings settings;
    settings.tieTolerance = tolerance;
    settings.checkLengths = true;
    assembler::realignToBestHaplotypes(f.ref, f.haplotypes, row.data(), settings, clips, owned);
    const ReadClip& c = clips[0];
    if (c.read == &t.read) {
        EXPECT_TRUE(owned.empty());
        return {false, "", c.refBegin, c.refEnd};
    }
    EXPECT_EQ(owned.size(), 1u);
    EXPECT_EQ(c.read, owned[0].get());
    EXPECT_EQ(c.begin, 0);
    EXPECT_EQ(c.end, int(bases.size()));
    EXPECT_EQ(c.refBegin, c.read->start);
    EXPECT_EQ(c.refEnd, c.read->end);
    return {true, c.read->cigarString(), c.read->start, c.read->end};
}

TEST(RealignToBestHaplotypes, Cases) {
    const std::string overDeletion = kAlt.substr(10, 35);  // ref 1010-1029, then 1033-1047
    const std::string refRead = kRef.substr(10, 40);       // ref 1010-1049
    // Ends two bases into the deleted GAA: only the reference haplotype takes it as it is.
    const std::string intoDeletion = kRef.substr(10, 22);
    const double nearlyTied = -1.0 + 5e-7;
    struct Case {
        const char* what;
        std::string bases;
        std::vector<double> row;
        double tolerance;
        bool realigned;
        const char* cigar;
        Locus start, end;
    } cases[] = {
        {"deletion read, alternative best", overDeletion, {-5, -1}, 0, true, "20M3D15M", 1010, 1048},
        {"reference read, reference best", refRead, {-1, -5}, 0, true, "40M", 1010, 1050},
        {"not scored (NaN)", refRead, {kNaN, -1}, 0, false, "", 990, 1030},
        {"no haplotype above minus infinity", refRead, {kMinusInf, kMinusInf}, 0, false, "", 990, 1030},
        // Through the alternative haplotype the read's last four bases land past the deletion.
        {"near tie, no tolerance: the larger", intoDeletion, {-1, nearlyTied}, 0, true, "18M14D4M", 1010, 1046},
        {"near tie within 1e-6: the first", intoDeletion, {-1, nearlyTied}, 1e-6, true, "22M", 1010, 1032},
        {"exact tie, no tolerance: the first", intoDeletion, {-1, -1}, 0, true, "22M", 1010, 1032},
    };
    for (const Case& c : cases) {
        const Outcome o = realignOne(c.bases, c.row, c.tolerance);
        EXPECT_EQ(o.realigned, c.realigned) << c.what;
        EXPECT_EQ(o.cigar, c.cigar) << c.what;
        EXPECT_EQ(o.start, c.start) << c.what;
        EXPECT_EQ(o.end, c.end) << c.what;
    }
}

TEST(RealignToBestHaplotypes, EveryScoredClipOfARegion) {
    Fixture f;
    TestRead a(kRef.substr(10, 40)), b(kAlt.substr(10, 35)), c(kRef.substr(0, 30));
    std::vector<ReadClip> clips{a.clip(0, 40), b.clip(0, 35), c.clip(0, 30)};
    const std::vector<double> rows{-1, -5, -5, -1, kNaN, 0};
    std::vector<std::unique_ptr<RealignedRead>> owned;
    assembler::realignToBestHaplotypes(f.ref, f.haplotypes, rows.data(), RealignSettings(), clips, owned);
    ASSERT_EQ(owned.size(), 2u);
    EXPECT_EQ(clips[0].read->cigarString(), "40M");
    EXPECT_EQ(clips[1].read->cigarString(), "20M3D15M");
    EXPECT_EQ(clips[2].read, &c.read);

    // No haplotypes: nothing is read from the rows and nothing changes.
    std::vector<ReadClip> untouched{a.clip(0, 40)};
    std::vector<const Haplotype*> none;
    assembler::realignToBestHaplotypes(f.ref, none, nullptr, RealignSettings(), untouched, owned);
    EXPECT_EQ(untouched[0].read, &a.read);
    EXPECT_EQ(owned.size(), 2u);
}

}  // namespace

}  // namespace korva::assembler
