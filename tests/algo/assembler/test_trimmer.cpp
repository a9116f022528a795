// Active-region trimmer: variant and padded regions of SNP and indel regions, gVCF mode, dropped and merged
// haplotypes, errors and the debug print.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "algo/assembler/trimmer.h"

namespace korva::assembler {

namespace {

const char* kTrimContig = "chr1";

// Active region [1000, 1300) inside an assembled window [900, 1400).
struct TrimFixture {
    std::string refText;
    Haplotype ref;
    std::list<std::unique_ptr<Haplotype>> owned;
    std::list<Haplotype*> haps;
    GenomeLoc region{0, 1000, 1300, kTrimContig};

    TrimFixture() {
        std::mt19937 rng(7);
        const char* b = "ACGT";
        for (int i = 0; i < 500; ++i) refText.push_back(b[rng() % 4]);
        ref = Haplotype(refText.data(), refText.size(), true);
        ref.location = {0, 900, 1400, kTrimContig};
        ref.cigar.add(500, CigarOperator::M);
        haps.push_back(&ref);
    }
    static char other(char c) { return c == 'A' ? 'C' : 'A'; }
    // A haplotype over the window with the given bases and cigar.
    Haplotype* add(const std::string& bases, const std::string& cigar) {
        auto h = std::make_unique<Haplotype>();
        h->setOwnedBases(bases.data(), bases.size());
        h->location = ref.location;
        h->cigar = Cigar::parse(cigar);
        haps.push_back(h.get());
        owned.push_back(std::move(h));
        return haps.back();
    }
    Haplotype* addSnps(std::initializer_list<int> positions) {
        std::string s = refText;
        for (int p : positions) s[p - 900] = other(s[p - 900]);
        return add(s, "500M");
    }
    Haplotype* addDeletion(int pos, int len) {
        std::string s = refText.substr(0, pos - 900) + refText.substr(pos - 900 + len);
        return add(s, std::to_string(pos - 900) + "M" + std::to_string(len) + "D" +
                          std::to_string(500 - (pos - 900) - len) + "M");
    }
};

struct Output {
    GenomeLoc variant{-1, -7, -7, nullptr};
    GenomeLoc padded{-1, -7, -7, nullptr};
    std::list<Haplotype*> trimmed;
    ~Output() {
        for (Haplotype* h : trimmed) delete h;
    }
};

void run(TrimFixture& f, Output& o, bool gvcf, FILE* debug = nullptr) {
    Trimmer::trim(f.region, 100, f.ref, f.haps, o.variant, o.padded, o.trimmed, gvcf, debug);
}

TEST(Trimmer, SnpRegions) {
    struct Case {
        int snp;
        bool gvcf;
        int vBeg, vEnd, pBeg, pEnd;
    } cases[] = {
        {1020, false, 1000, 1041, 1000, 1041}, {1150, false, 1130, 1171, 1130, 1171},
        {1279, false, 1259, 1300, 1259, 1300}, {1150, true, 1150, 1151, 1130, 1171},
        {1020, true, 1020, 1021, 1000, 1041},  {1005, false, 1000, 1026, 985, 1041},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.snp) + (c.gvcf ? " gvcf" : ""));
        TrimFixture f;
        Haplotype* snp = f.addSnps({c.snp});
        Output o;
        run(f, o, c.gvcf);
        EXPECT_EQ(o.variant.start, c.vBeg);
        EXPECT_EQ(o.variant.end, c.vEnd);
        EXPECT_EQ(o.padded.start, c.pBeg);
        EXPECT_EQ(o.padded.end, c.pEnd);
        EXPECT_EQ(o.variant.contigIndex, 0);
        EXPECT_STREQ(o.padded.contigName, kTrimContig);
        ASSERT_EQ(o.trimmed.size(), 2u);
        const int len = c.pEnd - c.pBeg;
        for (Haplotype* t : o.trimmed) {
            EXPECT_EQ(static_cast<int>(t->length), len);
            EXPECT_EQ(t->cigar.toString(), std::to_string(len) + "M");
            EXPECT_EQ(t->location.start, c.pBeg);
            EXPECT_EQ(t->location.end, c.pEnd);
            EXPECT_EQ(t->bases[t->length], 0);
            const Haplotype& src = t->isRef ? f.ref : *snp;
            EXPECT_EQ(t->sequence(), src.sequence().substr(c.pBeg - 900, len));
        }
        // Equal lengths: ordered by bases; exactly one keeps isRef.
        EXPECT_NE(o.trimmed.front()->isRef, o.trimmed.back()->isRef);
        EXPECT_LT(o.trimmed.front()->sequence(), o.trimmed.back()->sequence());
    }
}

TEST(Trimmer, IndelRaisesPaddingWithinMaxSpan) {
    TrimFixture f;
    f.addDeletion(1100, 2);  // deletion event [1099, 1102)
    f.addSnps({1200});
    Output o;
    run(f, o, false);
    // callableSpan [1099, 1201); 150 bases of padding are cut to maxSpan [975, 1325), 25 bases beyond the
    // active region on either side.
    EXPECT_EQ(o.variant.start, 1000);
    EXPECT_EQ(o.variant.end, 1300);
    EXPECT_EQ(o.padded.start, 975);
    EXPECT_EQ(o.padded.end, 1325);
    ASSERT_EQ(o.trimmed.size(), 3u);
    // The shorter (deletion) haplotype comes first.
    EXPECT_EQ(o.trimmed.front()->length, 348u);
    EXPECT_EQ(o.trimmed.front()->cigar.toString(), "125M2D223M");
    TrimFixture g;
    g.addDeletion(1100, 2);
    Output p;
    run(g, p, false);
    // Alone: extendedSpan [975, 1252), variant [1000, 1252), ext 25, padded [975, 1277).
    EXPECT_EQ(p.variant.end, 1252);
    EXPECT_EQ(p.padded.start, 975);
    EXPECT_EQ(p.padded.end, 1277);
}

TEST(Trimmer, EventsOnlyOutsideActiveRegion) {
    TrimFixture f;
    f.addSnps({950});
    Output o;
    run(f, o, false);
    EXPECT_EQ(o.variant.start, 1000);
    EXPECT_EQ(o.variant.end, 1300);
    EXPECT_EQ(o.padded.start, 980);
    EXPECT_EQ(o.padded.end, 1320);
}

TEST(Trimmer, CutInsideIndelIsDroppedAndDuplicatesMerge) {
    TrimFixture f;
    f.addSnps({1005});
    f.addDeletion(980, 10);   // deletion [979, 990) outside the active region; padded region starts at 985
    f.addSnps({1005, 1350});  // differs from the first only outside the padded region
    Output o;
    run(f, o, false);
    EXPECT_EQ(o.padded.start, 985);
    EXPECT_EQ(o.padded.end, 1041);
    // Reference, the SNP; the deletion haplotype is dropped and the two-SNP haplotype merged with the SNP one.
    ASSERT_EQ(o.trimmed.size(), 2u);
    int refs = 0;
    for (Haplotype* t : o.trimmed) refs += t->isRef;
    EXPECT_EQ(refs, 1);
}

TEST(Trimmer, InsertionAtPaddedStartIsDropped) {
    TrimFixture f;
    f.addSnps({1005});
    // The same SNP and an insertion right before reference 985, the padded region's first base: its event
    // [984, 985) lies outside the active region, and its cut begins with the insertion.
    std::string s = f.refText;
    s[1005 - 900] = TrimFixture::other(s[1005 - 900]);
    f.add(s.substr(0, 85) + "TTT" + s.substr(85), "85M3I415M");
    Output o;
    run(f, o, false);
    EXPECT_EQ(o.variant.start, 1000);
    EXPECT_EQ(o.variant.end, 1026);
    EXPECT_EQ(o.padded.start, 985);
    EXPECT_EQ(o.padded.end, 1041);
    ASSERT_EQ(o.trimmed.size(), 2u);
    for (Haplotype* t : o.trimmed) EXPECT_EQ(t->length, 56u);
}

TEST(Trimmer, NothingToTrimLeavesOutputsAlone) {
    TrimFixture f;
    Output o;
    run(f, o, false);  // only the reference: no event
    EXPECT_EQ(o.variant.start, -7);
    EXPECT_EQ(o.padded.end, -7);
    EXPECT_TRUE(o.trimmed.empty());
    std::list<Haplotype*> none;
    Trimmer::trim(f.region, 100, f.ref, none, o.variant, o.padded, o.trimmed, false, nullptr);
    EXPECT_EQ(o.variant.start, -7);
    EXPECT_TRUE(o.trimmed.empty());
}

TEST(Trimmer, Errors) {
    struct Case {
        const char* cigar;
        int offset;  // haplotype start after the window start
        const char* what;
    } cases[] = {
        {"250M5S245M", 0, "Unsupported cigar operator in trimCigar"},
        {"100M", 0, "aln_start < 0 || aln_end < 0"},   // ends before the padded region
        {"100M", 300, "aln_start < 0 || aln_end < 0"}, // starts after it: w1 < 1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cigar);
        TrimFixture f;
        f.addSnps({1150});
        Haplotype* bad = f.add(f.refText, c.cigar);
        bad->location.start += c.offset;
        Output o;
        try {
            run(f, o, false);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.what);
        }
        EXPECT_EQ(o.variant.start, -7);
        EXPECT_TRUE(o.trimmed.empty());
    }
}

TEST(Trimmer, DebugPrint) {
    TrimFixture f;
    f.addSnps({1005});
    Output o;
    char* buf = nullptr;
    size_t size = 0;
    FILE* mem = open_memstream(&buf, &size);
    run(f, o, false, mem);
    fclose(mem);
    std::string text(buf, size);
    free(buf);
    EXPECT_EQ(text.find("after trimm :\ncallableSpan : chr1:1005-1006\npadding      : 20\n"
                        "maxSpan      : chr1:975-1325\nextendedSpan : chr1:985-1026\n"
                        "active region chr1:1000-1026\nextened active region chr1:985-1041\nrefHaplotype : "),
              0u)
        << text;
    EXPECT_NE(text.find("\n0 : "), std::string::npos);
    EXPECT_NE(text.find("\n1 : "), std::string::npos);
}

TEST(Trimmer, CopyBases) {
    char* a = copyBases("ACGT", 2);
    EXPECT_STREQ(a, "AC");
    delete[] a;
    char* e = copyBases(nullptr, 0);
    EXPECT_EQ(e[0], 0);
    delete[] e;
}

}  // namespace

}  // namespace korva::assembler
