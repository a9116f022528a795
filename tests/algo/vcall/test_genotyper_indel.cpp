// Tests of the Genotyper's indel candidates: the order of the candidate alleles at one anchor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/vcall/genotyper.h"

namespace korva::vcall {

TEST(IndelCandidateOrder, InsertionsThenDeletionsInByteOrder) {
    using Cand = Genotyper::Engine::IndelCandidateAllele;
    auto make = [](const char* del, const char* ins) {
        Cand c;
        c.deleted.bases = del;
        c.deleted.length = int(std::char_traits<char>::length(del));
        c.inserted.bases = ins;
        c.inserted.length = int(std::char_traits<char>::length(ins));
        return c;
    };
    // Inserted in scrambled order; a string comes before any longer one that begins with it, so
    // the deletions at one anchor (prefixes of each other) go shortest first.
    Genotyper::Engine::IndelCandidateSet set;
    for (const Cand& c : {make("CAG", ""), make("", "T"), make("C", ""), make("", "AT"), make("CA", ""),
                          make("", "ATT"), make("", "A"), make("G", "")})
        set.insert(c);
    std::vector<std::string> got;
    for (const Cand& c : set)
        got.push_back((c.deleted.length ? "-" + std::string(c.deleted.bases, size_t(c.deleted.length)) : "") +
                      (c.inserted.length ? "+" + std::string(c.inserted.bases, size_t(c.inserted.length)) : ""));
    EXPECT_EQ(got, (std::vector<std::string>{"+A", "+AT", "+ATT", "+T", "-C", "-CA", "-CAG", "-G"}));
    // Equal alleles from other reads are one entry.
    EXPECT_FALSE(set.insert(make("CA", "")).second);
}

}  // namespace korva::vcall
