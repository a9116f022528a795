// Tests of the phaser: haplotype sets and orientation per site, phase groups, PID and PGT, and regions left unphased.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "algo/vcall/phaser.h"

namespace korva::vcall {

namespace {

struct Site {
    int pos;             // 0-based
    const char* ref;
    const char* alt;
    std::vector<int> carriers;  // haplotypes carrying the ALT
    bool passed = true;
};

// Runs one region: haplotype 0 is the reference unless refIndex says otherwise; every site is a
// two-allele gVCF site (ALT, <NON_REF>). Returns "PID PGT" per record ("-" when unphased).
std::vector<std::string> phase(int haplotypes, const std::vector<Site>& sites, int refIndex = 0) {
    static const char bases[] = "ACGT";
    std::vector<Allele> haps(size_t(haplotypes), Allele{bases, 4, 0, 0});
    if (refIndex >= 0) haps[size_t(refIndex)].flag = 1;
    std::vector<VariantContext> pending;
    BuggyPhaser phaser(haps, pending);
    for (const Site& s : sites) {
        VariantContext rec;
        rec.chrom = "chr1";
        rec.pos = s.pos;
        rec.ref = Allele{s.ref, int(strlen(s.ref)), 0, 0};
        rec.alt = {Allele{s.alt, int(strlen(s.alt)), 0, 0}, nonRefAllele};
        pending.push_back(rec);
        // A block record held between variants takes a place in the list too.
        if (s.pos % 2) pending.push_back(VariantContext());
        std::vector<Allele> alleles{Allele{s.alt, s.passed ? int(strlen(s.alt)) : 0, 0, 0}, nonRefAllele};
        std::vector<std::vector<int>> lists(2);
        for (int h = 0; h < haplotypes; ++h)
            if (std::find(s.carriers.begin(), s.carriers.end(), h) == s.carriers.end()) lists[0].push_back(h);
        lists[1] = s.carriers;
        if (s.pos % 2) {
            // odd positions: the site is not the last record held when it is phased
            pending.pop_back();
            phaser.phaseSite(alleles, lists);
            pending.push_back(VariantContext());
        } else {
            phaser.phaseSite(alleles, lists);
        }
    }
    phaser.finish("S1");
    std::vector<std::string> out;
    for (const VariantContext& r : pending) {
        if (r.alt.empty()) continue;
        const auto& pid = r.getFormat("S1", "PID");
        const auto& pgt = r.getFormat("S1", "PGT");
        out.push_back(pid.empty() ? "-" : pid[0] + " " + pgt.at(0));
    }
    return out;
}

TEST(BuggyPhaser, GroupsAndOrientation) {
    struct Case {
        const char* what;
        int haplotypes;
        std::vector<Site> sites;
        std::vector<std::string> expected;
    } cases[] = {
        {"two SNPs on one haplotype", 3, {{100, "A", "G", {1}}, {110, "C", "T", {1}}},
         {"101_A_G 0|1", "101_A_G 0|1"}},
        {"SNPs on different haplotypes", 3, {{100, "A", "G", {1}}, {110, "C", "T", {2}}},
         {"101_A_G 0|1", "101_A_G 1|0"}},
        {"a site on every haplotype links with all", 4, {{100, "A", "G", {1}}, {105, "T", "C", {1, 2, 3}}, {120, "C", "T", {2}}},
         {"101_A_G 0|1", "101_A_G 0|1", "101_A_G 0|1"}},
        {"a single site", 3, {{100, "A", "G", {1}}}, {"-"}},
        {"unrelated sets stay apart", 4, {{100, "A", "G", {1}}, {110, "C", "T", {1, 2}}}, {"-", "-"}},
        {"two groups", 4, {{100, "A", "G", {1}}, {110, "C", "T", {1, 2}}, {120, "G", "A", {1}}, {131, "T", "G", {3}}},
         {"101_A_G 0|1", "111_C_T 0|1", "101_A_G 0|1", "111_C_T 1|0"}},
        // Sites 1 and 3 form a group before 2 and 3 are compared: 2 has none while 3 has one.
        {"conflicting link drops the region", 5,
         {{100, "A", "G", {1}}, {110, "C", "T", {3}}, {120, "G", "A", {1}}, {130, "T", "G", {1, 2, 3, 4}}},
         {"-", "-", "-", "-"}},
        {"failed allele is not phased by its own list", 3,
         {{100, "A", "G", {1}}, {110, "C", "T", {1}, false}, {120, "G", "A", {1}}},
         {"101_A_G 0|1", "101_A_G 0|1", "101_A_G 0|1"}},
        {"deletion text in the PID", 3, {{100, "AT", "A", {2}}, {110, "C", "T", {2}}},
         {"101_AT_A 0|1", "101_AT_A 0|1"}},
    };
    for (const Case& c : cases) EXPECT_EQ(phase(c.haplotypes, c.sites), c.expected) << c.what;
}

TEST(BuggyPhaser, ReferenceHaplotypeElsewhere) {
    // With the reference at index 1, orientation is whether haplotype 0 carries the allele.
    EXPECT_EQ(phase(3, {{100, "A", "G", {0}}, {110, "C", "T", {2}}}, 1),
              (std::vector<std::string>{"101_A_G 0|1", "101_A_G 1|0"}));
    // Without a reference haplotype every haplotype counts.
    EXPECT_EQ(phase(2, {{100, "A", "G", {0}}, {110, "C", "T", {1}}}, -1),
              (std::vector<std::string>{"101_A_G 0|1", "101_A_G 1|0"}));
}

TEST(BuggyPhaser, OnlyTwoAlleleSites) {
    std::vector<Allele> haps(3, Allele{"ACGT", 4, 0, 0});
    haps[0].flag = 1;
    std::vector<VariantContext> pending(2);
    BuggyPhaser phaser(haps, pending);
    std::vector<Allele> three{Allele{"G", 1, 0, 0}, Allele{"T", 1, 0, 0}, nonRefAllele};
    phaser.phaseSite(three, {{0}, {1}, {2}});
    std::vector<Allele> none{Allele{"G", 0, 0, 0}, Allele{"T", 0, 0, 0}};
    phaser.phaseSite(none, {{0}, {1}, {2}});
    phaser.finish("S1");
    for (const VariantContext& r : pending) EXPECT_TRUE(r.format.empty());
}

}  // namespace

}  // namespace korva::vcall
