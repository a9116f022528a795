// Tests of the site annotators on hand-built sites.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "algo/common/sitestats.h"
#include "algo/vcall/annotator.h"
#include "readdata/vcfheader.h"

namespace korva::vcall {

namespace {

// A site of diploid samples written straight through the registry's annotators.
struct SiteAnnotatorTest : ::testing::Test {
    SiteAnnotatorTest() {
        ref.bases = "A";
        ref.length = 1;
        alt.bases = "C";
        alt.length = 1;
        alts.push_back(alt);
        site.ref = &ref;
        site.alts = &alts;
        site.genotypeLikelihoods = &gls;
        site.header = &header;
        site.alleleCounts = &counts;
        site.variantType = 1;
    }
    // One diploid sample with log10 likelihoods for 0/0, 0/1, 1/1; best genotype from the largest.
    void addSample(std::vector<double> gl) {
        header.addSample(("S" + std::to_string(gls.size())).c_str());
        GenotypeLikelihoods g;
        g.ploidy = 2;
        g.gl = gl;
        gls.push_back(g);
        int best = 0;
        for (int i = 1; i < 3; ++i)
            if (gl[i] > gl[best]) best = i;
        site.bestGenotypes.push_back(best == 0 ? std::vector<int>{2, 0} : best == 1 ? std::vector<int>{1, 1} : std::vector<int>{0, 2});
    }
    VariantContext annotate(std::initializer_list<const char*> keys) {
        VariantContext rec;
        enabled.clear();
        for (const char* k : keys) enabled.insert(k);
        site.keys = &enabled;
        std::vector<Annotator*> done;
        for (const char* k : keys) {
            Annotator* a = annotatorRegistry().at(k);
            if (std::find(done.begin(), done.end(), a) == done.end()) a->annotate(rec, site), done.push_back(a);
        }
        return rec;
    }
    std::string info(const VariantContext& rec, const char* key) {
        std::string s;
        for (const std::string& v : rec.getInfo(key)) s += (s.empty() ? "" : ",") + v;
        return s;
    }
    Allele ref, alt;
    std::vector<Allele> alts;
    std::vector<GenotypeLikelihoods> gls;
    VCFHeader header;
    AlleleCountResult counts;
    std::set<std::string> enabled;  // the keys the site's caller asked for
    CallSite site;
};

}  // namespace

TEST_F(SiteAnnotatorTest, AlleleCountsOfTwoSamples) {
    addSample({-5, 0, -5});
    addSample({0, -5, -9});
    counts.mleCounts = {1};
    VariantContext rec = annotate({"AC", "AF", "AN", "MLEAC", "MLEAF"});
    EXPECT_EQ(info(rec, "AN"), "4");
    EXPECT_EQ(info(rec, "AC"), "1");
    EXPECT_EQ(info(rec, "AF"), "0.250");
    EXPECT_EQ(info(rec, "MLEAC"), "1");
    EXPECT_EQ(info(rec, "MLEAF"), "0.250");
}

TEST_F(SiteAnnotatorTest, QualByDepthCapsAt35) {
    addSample({-5, 0, -5});
    // Record form: the depth comes from the sample's allele depths.
    struct Case {
        double qual;
        const char* qd;
    } cases[] = {{400, "30.00"}, {349.9, "34.99"}, {100, "10.00"}};
    for (const Case& c : cases) {
        site.qual = c.qual;
        VariantContext rec;
        rec.addFormatInt("S0", "AD", 4);
        rec.addFormatInt("S0", "AD", 6);
        enabled = {"QD"};
        site.keys = &enabled;
        annotatorRegistry().at("QD")->annotate(rec, site);
        EXPECT_EQ(info(rec, "QD"), c.qd) << c.qual;
    }
}

TEST_F(SiteAnnotatorTest, InbreedingNeedsTenSamplesAndVariation) {
    // Ten samples all confidently homozygous reference: p (1 - p) = 0, so no InbreedingCoeff;
    // no rare allele copies, so ExcessHet is -10 log10(0.5).
    for (int i = 0; i < 10; ++i) addSample({0, -30, -60});
    VariantContext rec = annotate({"InbreedingCoeff", "ExcessHet"});
    EXPECT_TRUE(rec.getInfo("InbreedingCoeff").empty());
    EXPECT_EQ(info(rec, "ExcessHet"), "3.0103");

    // Nine samples: ExcessHet only; ten with some heterozygotes: both.
    gls.clear();
    site.bestGenotypes.clear();
    header = VCFHeader();
    for (int i = 0; i < 9; ++i) addSample(i % 3 ? std::vector<double>{0, -30, -60} : std::vector<double>{-30, 0, -30});
    rec = annotate({"InbreedingCoeff", "ExcessHet"});
    EXPECT_TRUE(rec.getInfo("InbreedingCoeff").empty());
    EXPECT_FALSE(rec.getInfo("ExcessHet").empty());
    addSample({-30, 0, -30});
    rec = annotate({"InbreedingCoeff", "ExcessHet"});
    // 4 heterozygotes of 10: p = (2 + 6) / 10, F = 1 - 4 / (20 * 0.8 * 0.2).
    EXPECT_EQ(info(rec, "InbreedingCoeff"), "-0.2500");

    // Every alternate dropped: only 0/0 is left, ExcessHet over hom-ref counts.
    alts[0].length = 0;
    rec = annotate({"InbreedingCoeff", "ExcessHet"});
    EXPECT_EQ(info(rec, "ExcessHet"), "3.0103");
    EXPECT_TRUE(rec.getInfo("InbreedingCoeff").empty());
}

TEST_F(SiteAnnotatorTest, StrandBiasFromSampleTables) {
    addSample({-5, 0, -5});
    addSample({-5, 0, -5});
    VariantContext rec;
    for (int v : {20, 2, 3, 18}) rec.addFormatInt("S0", "SB", v);
    rec.addFormat("S1", "SB", "%s", "1,1");  // missing values read as 0
    enabled = {"FS", "SOR"};
    site.keys = &enabled;
    site.variantType = 0;
    annotatorRegistry().at("FS")->annotate(rec, site);
    int table[4] = {20, 2, 3, 18};  // S1 has only 2 reads: not in the Fisher table
    char fs[32], sor[32];
    snprintf(fs, sizeof fs, "%.3f", -10 * std::log10(fisherExactTest(table)));
    int all[4] = {21, 3, 3, 18};  // but in the odds ratio
    snprintf(sor, sizeof sor, "%.3f", strandOddsRatio(all));
    EXPECT_EQ(info(rec, "FS"), fs);
    EXPECT_EQ(info(rec, "SOR"), sor);
    EXPECT_TRUE(rec.getFormat("S0", "SB").empty());
    // No sample table at all: nothing written.
    VariantContext none;
    annotatorRegistry().at("FS")->annotate(none, site);
    EXPECT_TRUE(none.getInfo("FS").empty());
}

}  // namespace korva::vcall
