// Cigar text and list operations, CigarUtils combine / trim / left alignment, and haplotype events and text forms.
#include <gtest/gtest.h>

#include <cstdio>
#include <list>
#include <string>

#include "algo/assembler/cigar.h"
#include "algo/assembler/cigarutils.h"
#include "algo/assembler/haplotype.h"

namespace korva::assembler {

namespace {

Cigar C(const std::string& s) { return Cigar::parse(s); }

TEST(Cigar, TextLengthsAndMerge) {
    EXPECT_EQ(Cigar().toString(), "");
    Cigar c;
    c.appendMerge(10, CigarOperator::M);
    c.appendMerge(2, CigarOperator::I);
    c.appendMerge(3, CigarOperator::M);
    // Same operator as the last element, so 3M and 2M become one 5M. The read length is then 10 +
    // 2 + 5 and the reference length 10 + 5.
    c.appendMerge(2, CigarOperator::M);
    EXPECT_EQ(c.toString(), "10M2I5M");
    EXPECT_EQ(c.getReadLength(), 17);
    EXPECT_EQ(c.getRefLength(), 15);
    // M, D, N, = and X advance the reference; S, P and H do not.
    EXPECT_EQ(C("3S4M2D1N5P2H3=1X").getRefLength(), 4 + 2 + 1 + 3 + 1);
    // Soft-clipped bases count as read bases, hard-clipped ones do not, and D, N and P add
    // nothing.
    EXPECT_EQ(C("3S4M2D1N5P2H3=1X").getReadLength(), 3 + 4 + 3 + 1);
    EXPECT_EQ(CigarOperator::fromCode(BAM_CDEL), CigarOperator::D);
    // An unknown code gives null, whereas malformed text throws.
    EXPECT_EQ(CigarOperator::fromCode(9), nullptr);
    EXPECT_STREQ(CigarOperator::EQUAL->text, "=");
    // The three malformed forms: an operator without a length, a length without an operator, and
    // an unknown letter.
    EXPECT_THROW(C("M"), std::invalid_argument);
    EXPECT_THROW(C("12"), std::invalid_argument);
    EXPECT_THROW(C("3Q"), std::invalid_argument);
}

// combine takes a read's cigar on a haplotype and the haplotype's cigar on the reference, and
// gives the read's cigar on the reference. For 5M starting at offset 1 of 3M2I5M, two bases fall
// in the 3M, two in the insertion and one in the 5M: 2M2I1M.
TEST(CigarUtils, Combine) {
    struct Case {
        const char* read;
        const char* hap;
        // Offset of the read's first aligned base on the haplotype.
        int start;
        const char* out;
        // The returned reference offset. Offset 2 of 2M3D4M lies past the deletion, so it becomes
        // 2 + 3 = 5; a leading 2D in the read's cigar moves 0 to 2.
        int pos;
    } cases[] = {
        {"5M", "3M2I5M", 1, "2M2I1M", 1},
        {"4M", "2M3D4M", 0, "2M3D2M", 0},
        {"3M", "2M3D4M", 2, "3M", 5},
        {"2D3M", "10M", 0, "3M", 2},
        {"4M", "10M", 20, "4M", 20},          // start beyond the haplotype: read cigar as it is
        {"3M", "2M4I6M", 30, "3M", 26},       // beyond, with the insertion's length taken off
        {"", "10M", 3, "", 3},
        {"2S6M", "4M2I4M", 1, "2S3M2I1M", 1},
        {"3M2I3M", "10M", 2, "3M2I3M", 2},
        {"2M1D2M", "3M2I5M", 0, "2M1D2I", 0},     // the read ends inside the haplotype insertion
        {"2M2D3M", "2M2I6M", 0, "5M", 0},       // read deletion over the haplotype insertion cancels out
        {"4M3S", "4M", 0, "4M3S", 0},            // clipped tail past the haplotype's end
    };
    for (const Case& c : cases) {
        Cigar out;
        int pos = CigarUtils::combine(C(c.read), C(c.hap), out, c.start);
        EXPECT_EQ(out.toString(), c.out) << c.read << " on " << c.hap << " at " << c.start;
        EXPECT_EQ(pos, c.pos) << c.read << " on " << c.hap << " at " << c.start;
    }
    Cigar out;
    // The inner catch checks the message and rethrows, so that EXPECT_THROW still sees the
    // exception. The read's 6M runs two bases past the 4M haplotype; the 4M3S row shows that a
    // clipped tail may do so.
    EXPECT_THROW(
        {
            try {
                CigarUtils::combine(C("6M"), C("4M"), out, 0);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "o1 == CigarOperator::I || o1 == CigarOperator::S");
                throw;
            }
        },
        std::runtime_error);
}

// start and end are inclusive offsets into the read's bases, not the reference. A deletion uses up
// no offset, and one that touches either edge is kept: [10, 14] of 10M3D15M gives 3D5M, and of
// 15M2D10M gives 5M2D. In 5M3D20M the deletion sits at offset 5, outside the window, and goes. A
// window past the end gives an empty cigar.
TEST(CigarUtils, TrimCigar) {
    struct Case {
        const char* in;
        int start, end;
        const char* out;
    } cases[] = {
        {"25M", 10, 14, "5M"},       {"10M3D15M", 10, 14, "3D5M"}, {"15M2D10M", 10, 14, "5M2D"},
        {"5M3D20M", 10, 14, "5M"},   {"8M4I13M", 10, 14, "2I3M"},  {"10M2I3M", 0, 9, "10M"},
        {"3S10M", 2, 5, "1S3M"},     {"10M", 12, 14, ""},
    };
    for (const Case& c : cases) {
        Cigar cig = C(c.in);
        CigarUtils::trimCigar(cig, c.start, c.end);
        EXPECT_EQ(cig.toString(), c.out) << c.in << " [" << c.start << "," << c.end << "]";
    }
    Cigar withN = C("5M3N10M");
    try {
        // Offsets 2 to 4 lie in the 5M, so the walk meets the N before it reaches 8.
        CigarUtils::trimCigar(withN, 2, 8);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unsupported cigar operator in trimCigar");
    }
    // A failed trim must leave its input as it was.
    EXPECT_EQ(withN.toString(), "5M3N10M");
    Cigar nAfter = C("5M3N10M");  // N beyond the window is never reached
    CigarUtils::trimCigar(nAfter, 0, 3);
    EXPECT_EQ(nAfter.toString(), "4M");
}

// An indel moves left as long as the alignment still spells the same bases. The C inserted by
// 4M1I3M can slide through the run of C up to the A, giving 1M1I6M. An indel that reaches the
// start leaves no M before it, as in 2D6M.
TEST(CigarUtils, LeftAlign) {
    struct Case {
        const char* cigar;
        const char* ref;
        const char* read;
        const char* out;
    } cases[] = {
        {"4M1I3M", "ACCCGTA", "ACCCCGTA", "1M1I6M"},
        {"3M2D1M", "GACACT", "GACT", "1M2D3M"},
        {"3M2D3M", "ACACACGT", "ACACGT", "2D6M"},
        {"5S3M1I2M", "AAAAAAAA", "AAAAAAAAAAA", "5S3M1I2M"},  // S before the indel stops the move
        {"2M1I2M1D2M", "AACAATT", "AAACAAT", "1I3M1D3M"},    // each indel moves on its own
        {"6M", "ACGTAC", "ACGTAC", "6M"},
        {"", "", "", ""},
    };
    for (const Case& c : cases) {
        Cigar in = C(c.cigar), out;
        // The two numbers before the output are the reference and read offsets at which the cigar
        // starts.
        CigarUtils::leftAlignCigarSequentially(in, c.ref, (int)strlen(c.ref), c.read, (int)strlen(c.read), 0, 0, out);
        EXPECT_EQ(out.toString(), c.out) << c.cigar;
        // In place gives the same.
        CigarUtils::leftAlignCigarSequentially(in, c.ref, (int)strlen(c.ref), c.read, (int)strlen(c.read), 0, 0, in);
        EXPECT_EQ(in.toString(), c.out) << c.cigar;
    }
    // Indexes: the cigar starts at reference offset 2 and read offset 1.
    Cigar out;
    // From offset 2 the reference reads ACACACGT, and from offset 1 the read is ACACGT. These are
    // the sequences of the third row, so the result is the same.
    CigarUtils::leftAlignCigarSequentially(C("3M2D3M"), "TTACACACGT", 10, "GACACGT", 7, 2, 1, out);
    EXPECT_EQ(out.toString(), "2D6M");
}

// The end of the location is taken from the number of bases, not from the cigar, so with an indel
// it differs from the reference span.
Haplotype hap(const char* bases, int start, const char* cigar, const char* contig = "chr1") {
    Haplotype h(bases, strlen(bases));
    h.location = {0, start, start + (int)strlen(bases), contig};
    h.cigar = C(cigar);
    return h;
}

// open_memstream gathers the output in a malloc'd buffer. buf and len are settled only once the
// stream is closed, so fclose comes before they are read, and the buffer is freed here.
std::string printed(const Haplotype& h, const Haplotype& ref) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    Haplotype::print(f, h, ref);
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

// The leading number is the event type: 0 for a SNP, 1 for an insertion, 2 for a deletion. Indels
// are placed on the base before them. 3M1I2M from 100 has its anchor at offset 2, giving 102-103
// with the allele GG; 2M1D2M has its anchor at 101 and ends after the deleted base, at 103.
TEST(Haplotype, Events) {
    struct Case {
        const char* ref;
        const char* hap;
        const char* cigar;
        int hapStart;
        std::string events;  // type:start-end:allele;...
    } cases[] = {
        {"ACGTACGTAC", "ACGTACGTAC", "10M", 100, ""},
        {"ACGTACGTAC", "ACGTTCGTAC", "10M", 100, "0:104-105:T;"},
        {"ACGTA", "ACGGTA", "3M1I2M", 100, "1:102-103:GG;"},
        {"ACGTA", "ACTA", "2M1D2M", 100, "2:101-103:C;"},
        {"ACGTA", "TTACGTA", "2I5M", 100, ""},           // leading insertion
        {"ACGTA", "ACGTATT", "5M2I", 100, ""},           // trailing insertion
        {"ACGTA", "ACG", "3M2D", 100, "2:102-105:G;"},   // trailing deletion is recorded
        {"ACGTA", "GTA", "2D3M", 100, ""},               // indel at reference offset 0
        {"ACGTA", "TTTA", "4M", 100, "0:100-101:T;0:101-102:T;0:102-103:T;0:103-104:A;"},
        {"ACGTA", "NCGTA", "5M", 100, "0:100-101:N;"},
        {"ANGTA", "ANGTA", "5M", 100, ""},               // N equal to N is no event
        {"ACGTAC", "TAC", "1D3M", 102, ""},              // leading deletion at haplotype offset 0 skipped
        {"ACGTAC", "GGGTTC", "3S3M", 103, "0:104-105:T;"},
    };
    for (const Case& c : cases) {
        // The reference gets an empty cigar: its bases and location are enough for these events.
        Haplotype ref = hap(c.ref, 100, "");
        ref.isRef = true;
        Haplotype h = hap(c.hap, c.hapStart, c.cigar);
        std::list<HaplotypeEvent> events;
        h.collectEvents(ref, events);
        std::string got;
        for (const HaplotypeEvent& e : events)
            got += std::to_string(e.type) + ":" + std::to_string(e.location.start) + "-" +
                   std::to_string(e.location.end) + ":" + e.allele() + ";";
        EXPECT_EQ(got, c.events) << c.hap << " " << c.cigar;
    }
    Haplotype ref = hap("ACGTA", 100, "");
    Haplotype ins = hap("ACGGTA", 100, "3M1I2M");
    std::list<HaplotypeEvent> ev;
    ins.collectEvents(ref, ev);
    ASSERT_EQ(ev.size(), 1u);
    // Offset and length refer to the haplotype's own bases and include the anchor: the GG at
    // offset 2.
    EXPECT_EQ(ev.front().offset, 2);
    EXPECT_EQ(ev.front().length, 2);
    // The event points back at its haplotype, so it must not outlive it.
    EXPECT_EQ(ev.front().haplotype, &ins);
    EXPECT_STREQ(ev.front().location.contigName, "chr1");
}

TEST(Haplotype, TextForms) {
    Haplotype ref = hap("ACGTACGTAC", 100, "10M");
    ref.isRef = true;
    ref.score = 1.5;
    // The score is printed in thousandths, so 1.5 becomes 1500.
    EXPECT_EQ(ref.toString(), "bases=ACGTACGTAC,len=10,GenomeLoc=chr1:100-110,isRef=t,score=1500*.001,cigar=10M");
    EXPECT_EQ(printed(ref, ref), ref.toString() + ",events=EventMap{}");
    Haplotype snp = hap("ACGTTCGTAC", 100, "10M");
    // This is -2.5 thousandths, which prints as -3.
    snp.score = -0.0025;
    EXPECT_EQ(printed(snp, ref), "bases=ACGTTCGTAC,len=10,GenomeLoc=chr1:100-110,isRef=f,score=-3*.001,cigar=10M"
                                 ",events=EventMap{chr1:104-105/T,}");
    Haplotype bare("ACG", 3);
    EXPECT_EQ(bare.toString(), "bases=ACG,len=3,GenomeLoc=unmapped,isRef=f,score=0*.001,cigar=");
    // An empty contig name alone makes a location unmapped, even with coordinates set.
    GenomeLoc empty{0, 1, 2, ""};
    EXPECT_EQ(empty.toString(), "unmapped");
}

TEST(Haplotype, CopiesOwnTheirBases) {
    std::string s = "ACGTTT";
    Haplotype h(s.data(), s.size());
    h.cigar = C("6M");
    // The copy is made before s changes, so keeping the A proves that it has its own bases.
    Haplotype copy(h);
    s[0] = 'T';
    EXPECT_TRUE(copy.ownsBases);
    EXPECT_EQ(copy.sequence(), "ACGTTT");
    EXPECT_EQ(copy.cigar.toString(), "6M");
    Haplotype moved(std::move(copy));
    EXPECT_EQ(moved.sequence(), "ACGTTT");
    // Moving hands over the buffer and leaves the source null, so the two do not share bases.
    EXPECT_EQ(copy.bases, nullptr);
    Haplotype assigned;
    assigned = moved;
    EXPECT_EQ(assigned.sequence(), "ACGTTT");
    // Copy assignment makes a second buffer: equal text at a different address.
    EXPECT_NE(assigned.bases, moved.bases);
}

}  // namespace

}  // namespace korva::assembler
