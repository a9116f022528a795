// Tests of VariantEvaluator's site parsing, pairing levels, strata enumeration and evaluator counts on hand-made lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "algo/varcal/variantevaluator.h"

namespace korva::varcal {

namespace {

using VE = VariantEvaluator;

// Keeps the text of parsed lines alive for the records pointing into it.
class Lines {
public:
    // The line is copied into text_ before parsing, so the argument itself stays intact for the
    // failure message. The returned pointer is good as long as this object lives.
    const VCFCache::Record* add(std::string line) {
        text_.push_back(line);
        records_.emplace_back();
        EXPECT_EQ(VCFCache::parseLine(records_.back(), text_.back().data()), 0) << line;
        return &records_.back();
    }
    // The site still refers to a record held here, so this object must outlive the sites it hands
    // out.
    VE::Site site(std::string line, int track = 0) {
        VE::Site s;
        s.parse(add(std::move(line)), track);
        return s;
    }

private:
    // Deques, because appending leaves references to earlier elements valid. A vector would move
    // its strings as it grew, and the characters of short strings move with them.
    std::deque<std::string> text_;
    std::deque<VCFCache::Record> records_;
};

// With samples null the line stops after INFO and is sites-only. Otherwise samples holds the
// tab-separated sample columns, so "0/1:3\t1/1:4" makes two samples.
std::string line(const char* ref, const char* alt, const char* filter = "PASS", const char* samples = nullptr,
                 int pos = 100) {
    std::string s = "chr1\t" + std::to_string(pos) + "\t.\t" + ref + "\t" + alt + "\t50\t" + filter + "\tDP=10";
    if (samples) s += std::string("\tGT:DP\t") + samples;
    return s;
}

// One report row of an evaluator's cell, split at tabs (the leading empty piece dropped).
std::vector<std::string> printRow(const VE::Evaluator& e, const VE::Evaluation* cell, int row = 0) {
    char* buf = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buf, &size);
    e.printRow(f, cell, row);
    // The stream must be closed before buf and size are read, since open_memstream sets them on
    // flush or close. The buffer then belongs to the caller, hence the free below.
    fclose(f);
    std::vector<std::string> out;
    std::string text(buf, size);
    free(buf);
    // p stands on the tab before the current piece. For "\t1\t23" the first piece runs from 1 up
    // to the tab at 2, then p becomes 2, no further tab is found, and the rest, "23", ends the
    // loop.
    size_t p = 0;
    while (p < text.size()) {
        size_t q = text.find('\t', p + 1);
        out.push_back(text.substr(p + 1, q == std::string::npos ? std::string::npos : q - p - 1));
        p = q == std::string::npos ? text.size() : q;
    }
    return out;
}

// Finds a value by its column name, relying on printed values and columns having the same order. A
// count mismatch fails the test, but the loop stays within the shorter list. An unknown column is
// a failure as well and yields an empty string.
std::string value(const VE::Evaluator& e, const VE::Evaluation* cell, const char* column, int row = 0) {
    auto cols = e.columns();
    auto vals = printRow(e, cell, row);
    EXPECT_EQ(vals.size(), cols.size()) << e.name();
    for (size_t i = 0; i < cols.size() && i < vals.size(); ++i)
        if (!strcmp(cols[i].name, column)) return vals[i];
    ADD_FAILURE() << column;
    return "";
}

class Evaluators : public ::testing::Test {
protected:
    // Must stay above ev: members are initialised in declaration order, and ev's initialiser reads
    // this value.
    uint64_t loci = 1000;
    std::vector<std::unique_ptr<VE::Evaluator>> ev = makeEvaluators(loci);
    Lines lines;
    // Positions in both ev and cells, so the order has to be the one in which makeEvaluators
    // returns its evaluators.
    enum { kCompOverlap, kCountVariants, kHistogram, kIndelSummary, kMulti, kTiTv, kValidation, kSummary };
    // One cell per evaluator, null until an update creates it. The fixture owns the cells, and
    // deleting one that is still null does nothing.
    std::vector<VE::Evaluation*> cells = std::vector<VE::Evaluation*>(8, nullptr);
    ~Evaluators() override {
        for (auto* c : cells) delete c;
    }
    // The comp side is parsed again from its record as track 0, so a track given to the comp site
    // earlier is not carried over.
    VE::SitePair pair(const VE::Site& eval, const VE::Site* comp = nullptr) {
        VE::SitePair p;
        p.eval = eval;
        p.comp.parse(comp ? comp->record : nullptr, 0);
        return p;
    }
    void update(const VE::SitePair& p) {
        for (int e = 0; e < 8; ++e) ev[size_t(e)]->update(cells[size_t(e)], p);
    }
};

}  // namespace

TEST(VariantEvaluatorSite, GenotypeClasses) {
    Lines lines;
    VE::Site s = lines.site("chr1\t5\t.\tA\tG\t.\tPASS\t.\tGT:DP\t0/1:30\t1|1\t0/0\t./.\t.\t1");
    // In sample order: het is 3, hom-alt 2 (phased or not), hom-ref 1 and a diploid no-call 0. The
    // lone "." and the haploid "1" both give -1.
    EXPECT_EQ(VE::Site::genotypeClasses(s), (std::vector<int32_t>{3, 2, 1, 0, -1, -1}));
    EXPECT_EQ(VE::Site::genotypeClasses(lines.site(line("A", "G"))), (std::vector<int32_t>{-1}))
        << "a sites-only line gives one field of class -1";
}

TEST(VariantEvaluatorSite, TypesAndAlleles) {
    Lines lines;
    struct Case {
        const char* ref;
        const char* alt;
        // The type works as a set of bits, as the cases show: 1 for a one-base change, 2 for a
        // length change, 4 for an equal-length change of several bases, 8 for a symbolic allele.
        // "G,AT" is therefore 1 + 2 = 3, and "A,<DEL>" on AT is 2 + 8 = 10.
        int32_t type;
        // A "." is not counted as an alternate, while an ALT equal to REF is counted although it
        // adds no type.
        int32_t altCount;
    } cases[] = {
        {"A", "G", 1, 1},   {"A", "AT", 2, 1},   {"AT", "A", 2, 1},      {"AT", "GC", 4, 1},
        {"A", ".", 0, 0},   {"A", "A", 0, 1},    {"AT", "A,<DEL>", 10, 2}, {"A", "C,T", 1, 2},
        {"A", "G,AT", 3, 2}, {"A", "<DEL>", 8, 1},
    };
    for (const Case& c : cases) {
        VE::Site s = lines.site(line(c.ref, c.alt));
        EXPECT_EQ(s.type, c.type) << c.ref << " " << c.alt;
        EXPECT_EQ(s.altCount, c.altCount) << c.ref << " " << c.alt;
    }
    VE::Site sym = lines.site(line("AT", "A,<DEL>"));
    auto list = VE::Site::alleles(sym);
    // REF plus two alternates. This is an ASSERT because list[2] is read next.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2].len, 1) << "symbolic alleles are one code byte";
}

TEST(VariantEvaluatorSite, MatchLevelsAndSameAlleles) {
    Lines lines;
    VE::Site snp = lines.site(line("A", "G"));
    // Level 2 needs the same allele, level 1 the same type with another allele, and a different
    // type gives 0. A site without an alternate still reaches level 1 against an insertion.
    EXPECT_EQ(VE::Site::matchLevel(snp, lines.site(line("A", "G"))), 2);
    EXPECT_EQ(VE::Site::matchLevel(snp, lines.site(line("A", "T"))), 1);
    EXPECT_EQ(VE::Site::matchLevel(snp, lines.site(line("A", "AT"))), 0);
    EXPECT_EQ(VE::Site::matchLevel(lines.site(line("A", ".")), lines.site(line("A", "AT"))), 1);
    // REF and ALT are compared as one set, so A>G equals G>A. The first site's alleles need only
    // be contained in the second's, in whatever order: A,G,T lies within A,T,C,G.
    EXPECT_TRUE(VE::Site::sameAlleles(snp, lines.site(line("G", "A"))));
    EXPECT_FALSE(VE::Site::sameAlleles(snp, lines.site(line("A", "T"))));
    EXPECT_TRUE(VE::Site::sameAlleles(lines.site(line("A", "G,T")), lines.site(line("A", "T,C,G"))));
    EXPECT_FALSE(VE::Site::filtered(lines.add(line("A", "G", "."))));
    EXPECT_FALSE(VE::Site::filtered(lines.add(line("A", "G", ""))));
    EXPECT_TRUE(VE::Site::filtered(lines.add(line("A", "G", "LowQual"))));
}

TEST(VariantEvaluatorSite, Combinations) {
    // Two comp states, one eval, one expression, novelty all+novel: indexes in order, last fastest.
    std::vector<std::vector<uint8_t>> bits = {{0, 1}, {1}, {1}, {1, 0, 1}};
    std::vector<int64_t> seen;
    VE::forEachCombination(bits, [&](int64_t i, const std::vector<int32_t>&) { seen.push_back(i); });
    // The dimensions have sizes 2, 1, 1 and 3, so the index is 3 * comp + novelty. With comp 1 and
    // novelty 0 or 2 set, that gives 3 and 5.
    EXPECT_EQ(seen, (std::vector<int64_t>{3, 5}));
    // One dimension without a set bit leaves no combination, so the callback is not called.
    bits[0] = {0, 0};
    seen.clear();
    VE::forEachCombination(bits, [&](int64_t i, const std::vector<int32_t>&) { seen.push_back(i); });
    EXPECT_TRUE(seen.empty());
}

TEST_F(Evaluators, CompOverlapCountsOnlyUnfilteredCompRecords) {
    VE::Site e = lines.site(line("A", "G"));
    VE::Site low = lines.site(line("A", "G", "LowQual"));
    VE::Site ok = lines.site(line("A", "G", "."));
    update(pair(e, &low));
    update(pair(e, &ok));
    const auto& co = *ev[kCompOverlap];
    EXPECT_EQ(value(co, cells[kCompOverlap], "nEvalVariants"), "2");
    // Both eval sites count, but the LowQual comp leaves the first one novel. The comp with filter
    // "." makes the second known, and its equal alleles make it concordant.
    EXPECT_EQ(value(co, cells[kCompOverlap], "novelSites"), "1");
    EXPECT_EQ(value(co, cells[kCompOverlap], "nConcordant"), "1");
    // A comp-only pair creates no CompOverlap record.
    VE::Evaluation* none = nullptr;
    VE::SitePair p;
    p.comp = ok;
    co.update(none, p);
    EXPECT_EQ(none, nullptr);
}

TEST_F(Evaluators, CountVariantsClasses) {
    update(pair(lines.site(line("A", "AT"))));
    update(pair(lines.site(line("AT", "A"))));
    update(pair(lines.site(line("AT", "GC"))));
    update(pair(lines.site(line("AT", "GCC"))));
    update(pair(lines.site(line("A", "C,T", "PASS", "0/1:3\t1/1:4"))));
    update(pair(lines.site(line("A", "G", "PASS", "0/1:3"))));
    const auto& cv = *ev[kCountVariants];
    // AT>GCC is the complex one: the lengths differ and neither allele is a single base. A>C,T
    // counts as one SNP site here, which together with A>G makes two.
    EXPECT_EQ(value(cv, cells[kCountVariants], "nInsertions"), "1");
    EXPECT_EQ(value(cv, cells[kCountVariants], "nDeletions"), "1");
    EXPECT_EQ(value(cv, cells[kCountVariants], "nMNPs"), "1");
    EXPECT_EQ(value(cv, cells[kCountVariants], "nComplex"), "1");
    EXPECT_EQ(value(cv, cells[kCountVariants], "nSNPs"), "2");
    EXPECT_EQ(value(cv, cells[kCountVariants], "nSingletons"), "1") << "a = 3 is no singleton, a = 1 is";
    // This is the fixture's loci value, not the number of updates.
    EXPECT_EQ(value(cv, cells[kCountVariants], "nProcessedLoci"), "1000");
}

TEST_F(Evaluators, IndelLengthHistogram) {
    for (int i = 0; i < 3; ++i) update(pair(lines.site(line("A", "AT"))));
    update(pair(lines.site(line("ATT", "A"))));
    update(pair(lines.site(line("AT", "GCC"))));           // neither allele of length 1
    update(pair(lines.site(line("A", "AT,ATT"))));         // multi-allelic
    update(pair(lines.site(line("A", "ATTTTTTTTTTT"))));  // longer than 10
    const auto& h = *ev[kHistogram];
    ASSERT_EQ(h.rowsPerStratum(), 20);
    for (int r = 0; r < 20; ++r) {
        auto v = printRow(h, cells[kHistogram], r);
        // There is no row for length 0: rows 0 to 9 are lengths -10 to -1 and rows 10 to 19 are 1
        // to 10. Row 8 is thus -2 and row 10 is 1.
        const int L = r < 10 ? r - 10 : r - 9;
        EXPECT_EQ(v[0], std::to_string(L));
        // The three skipped sites are missing from the denominator too, which leaves 3 of 4 at
        // length 1 and 1 of 4 at -2.
        EXPECT_EQ(v[1], L == 1 ? "0.75" : L == -2 ? "0.25" : "0.00") << L;
    }
}

TEST_F(Evaluators, IndelSummaryCases) {
    update(pair(lines.site(line("A", "ATTTTTTTTTTTT"))));  // 12-base insertion
    update(pair(lines.site(line("ATT", "A"))));
    update(pair(lines.site(line("A", "AT,ATTT"))));
    update(pair(lines.site(line("A", "C,T"))));
    const auto& is = *ev[kIndelSummary];
    const auto* c = cells[kIndelSummary];
    // This evaluator counts alleles, not sites: A>C,T adds two SNPs, and A>AT,ATTT adds two
    // insertions to the 12-base one.
    EXPECT_EQ(value(is, c, "n_SNPs"), "2");
    EXPECT_EQ(value(is, c, "n_insertions"), "3");
    EXPECT_EQ(value(is, c, "n_large_insertions"), "1");
    EXPECT_EQ(value(is, c, "n_deletions"), "1");
    EXPECT_EQ(value(is, c, "n_multiallelic_indel_sites"), "1");
    EXPECT_EQ(value(is, c, "n_indels"), "4");
    // No comp site is given, so the four indels are all novel.
    EXPECT_EQ(value(is, c, "n_novel_indels"), "4");
    EXPECT_EQ(value(is, c, "ratio_of_1_and_2_to_3_bp_insertions"), "1.00") << "ins1 and ins3 once each";
    EXPECT_EQ(value(is, c, "ratio_of_1_and_2_to_3_bp_deletions"), "1.00") << "del2 once, del3 none";
}

TEST_F(Evaluators, MultiallelicSummaryKnownPartial) {
    update(pair(lines.site(line("A", "G"))));
    VE::Site comp = lines.site(line("A", "G,C"));
    update(pair(lines.site(line("A", "G,T")), &comp));
    const auto& m = *ev[kMulti];
    const auto* c = cells[kMulti];
    EXPECT_EQ(value(m, c, "nSNPs"), "2");
    EXPECT_EQ(value(m, c, "nMultiSNPs"), "1");
    // The split matches the second site alone, A>G and A>T. Adding the biallelic A>G would make
    // nTi 2.
    EXPECT_EQ(value(m, c, "nTi"), "1");
    EXPECT_EQ(value(m, c, "nTv"), "1");
    // The comp site shares G but not T, so the eval site is known in part.
    EXPECT_EQ(value(m, c, "knownSNPsPartial"), "1");
    EXPECT_EQ(value(m, c, "knownSNPsComplete"), "0");
}

TEST_F(Evaluators, TiTvIsCaseSensitive) {
    update(pair(lines.site(line("A", "G"))));
    update(pair(lines.site(line("a", "g"))));
    EXPECT_EQ(value(*ev[kTiTv], cells[kTiTv], "nTi"), "1");
    // The lower-case a>g lands among the transversions, so folding case anywhere before this
    // evaluator would change the result.
    EXPECT_EQ(value(*ev[kTiTv], cells[kTiTv], "nTv"), "1");
}

TEST_F(Evaluators, ValidationReport) {
    const auto& vr = *ev[kValidation];
    VE::Site poly = lines.site(line("A", "G"));
    // Both samples are hom-ref, which makes the comp site monomorphic although it lists an ALT.
    // The sites-only poly line counts as polymorphic.
    VE::Site mono = lines.site(line("A", "G", "PASS", "0/0:5\t0/0:3"));
    VE::SitePair onlyComp;
    onlyComp.comp = poly;
    vr.update(cells[kValidation], onlyComp);
    EXPECT_EQ(value(vr, cells[kValidation], "CompPolyEvalNoCall"), "1");
    // With neither TP nor FP there is nothing to divide by, and the report gives a PPV of 100 and
    // an FDR of 0. Sensitivity is a true 0 of 1.
    EXPECT_EQ(value(vr, cells[kValidation], "PPV"), "100.00");
    EXPECT_EQ(value(vr, cells[kValidation], "FDR"), "0.00");
    EXPECT_EQ(value(vr, cells[kValidation], "sensitivity"), "0.00");
    vr.update(cells[kValidation], pair(lines.site(line("A", "G")), &poly));
    vr.update(cells[kValidation], pair(lines.site(line("A", "G")), &mono));
    EXPECT_EQ(value(vr, cells[kValidation], "TP"), "1");
    EXPECT_EQ(value(vr, cells[kValidation], "FP"), "1");
    EXPECT_EQ(value(vr, cells[kValidation], "FN"), "1");
    EXPECT_EQ(value(vr, cells[kValidation], "nComp"), "3");
}

TEST_F(Evaluators, VariantSummarySitesOnlyAndSVs) {
    update(pair(lines.site(line("A", "G"))));
    update(pair(lines.site("chr1\t100\t.\tA" + std::string(61, 'T') + "\tA\t50\tPASS\t.")));  // 60-base deletion
    update(pair(lines.site(line("A", "<DEL>"))));
    const auto& vs = *ev[kSummary];
    const auto* c = cells[kSummary];
    EXPECT_EQ(value(vs, c, "nSamples"), "1");
    EXPECT_EQ(value(vs, c, "nSNPs"), "1");
    EXPECT_EQ(value(vs, c, "nSNPsPerSample"), "0");
    // The long deletion and the symbolic <DEL> count as structural variants and are kept out of
    // nIndels.
    EXPECT_EQ(value(vs, c, "nSVs"), "2");
    EXPECT_EQ(value(vs, c, "nIndels"), "0");
}

TEST_F(Evaluators, MergeAddsCells) {
    std::vector<VE::Evaluation*> other(8, nullptr);
    VE::Site s = lines.site(line("A", "G", "PASS", "0/1:3\t1/1:4"));
    update(pair(s));
    for (int e = 0; e < 8; ++e) ev[size_t(e)]->update(other[size_t(e)], pair(lines.site(line("A", "G", "PASS", "0/1:3"))));
    for (int e = 0; e < 8; ++e) {
        // An evaluator may have left its cell null, so merge runs where both exist. The source
        // cell is deleted right after, so merge must not keep hold of it.
        if (cells[size_t(e)] && other[size_t(e)]) ev[size_t(e)]->merge(cells[size_t(e)], other[size_t(e)]);
        delete other[size_t(e)];
    }
    EXPECT_EQ(value(*ev[kCountVariants], cells[kCountVariants], "nSNPs"), "2");
    // Samples are matched by position rather than appended: merging a two-sample cell with a
    // one-sample cell gives 2, not 3.
    EXPECT_EQ(value(*ev[kSummary], cells[kSummary], "nSamples"), "2");
    EXPECT_EQ(value(*ev[kSummary], cells[kSummary], "nSNPsPerSample"), "1") << "(2 + 1) / 2";
}

}  // namespace korva::varcal
