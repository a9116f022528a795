// Assembly harness on the simulated sample: 300-base windows around true SNPs and indels of up to 20 bases are
// assembled from the aligned reads; some haplotype must carry each true allele, and every haplotype's cigar must
// span the window's reference.
#include <gtest/gtest.h>

#include <chrono>

#include "simwindows.h"

namespace korva::assembler {

namespace {

using namespace simwindows;

class AssemblyHarness : public testing::Test {
protected:
    // An unset variable skips the test, while a set one with missing files fails it. In both cases
    // gtest does not run the test body, so no Harness is opened on absent files.
    void SetUp() override {
        if (!getenv("FIXTURE_DIR")) GTEST_SKIP() << "FIXTURE_DIR not set";
        ASSERT_TRUE(exists(fixture("sim.bam")) && exists(fixture("truth.vcf.gz")) && exists(fixture("ref.fa")))
            << "simulated sample missing under " << fixture("");
    }
};

// Assembles one window for each small truth variant. A cigar that does not span the reference
// stops the test at once, while missed alleles only lower a rate that is judged at the end.
TEST_F(AssemblyHarness, TrueAllelesAreAssembled) {
    std::vector<Truth> truth = loadTruth();
    ASSERT_GT(truth.size(), 100u);
    Harness hs;
    int windows = 0, complete = 0;
    double worstMs = 0;
    for (size_t i = 0; i < truth.size(); ++i) {
        const Truth& t = truth[i];
        if (!small(t)) continue;
        // The start is clamped but the width stays 300: position 1000 gives [850, 1150), position
        // 40 gives [0, 300).
        int beg = std::max(0, t.pos - 150), end = beg + 300;
        AssemblyResultSet set;
        std::string refText;
        auto t0 = std::chrono::steady_clock::now();
        hs.assemble(t.contig, beg, end, set, refText);
        // The time includes fetching the reads and building the clips, since assemble does that
        // too.
        worstMs = std::max(worstMs, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        ASSERT_TRUE(set.referenceHaplotype);
        // Compared with refText and not with 300, because a window over the contig end comes back
        // shorter.
        for (const Haplotype* h : set.haplotypes)
            ASSERT_EQ(h->cigar.getRefLength(), static_cast<int>(refText.size()))
                << t.contig << ":" << beg + 1 << "-" << end << " " << h->toString();
        // Every small true variant lying inside the window (away from its edges) must be carried.
        bool all = true;
        // The whole list is scanned, so neighbours of t count as well. t itself drops out if it
        // lies too near the contig start: at position 10 the window begins at 0 and the margin
        // excludes it.
        for (const Truth& u : truth) {
            if (u.contig != t.contig || u.pos < beg + 20 || u.pos + static_cast<int>(u.ref.size()) > end - 20 ||
                !small(u))
                continue;
            // Each carried alternate is needed, so a sample with two different alternates must
            // have both assembled.
            for (const std::string& alt : u.alts)
                if (!carries(set, u, alt)) all = false;
        }
        ++windows;
        if (all) ++complete;
        set.clear();
    }
    ASSERT_GT(windows, 100);
    printf("windows %d, complete %d (%.1f%%), slowest %.1f ms\n", windows, complete, 100.0 * complete / windows,
           worstMs);
    // Whole-number form of a 95% floor: of 200 windows, 190 pass (19000 >= 19000) and 189 do not.
    EXPECT_GE(complete * 100, windows * 95) << complete << " of " << windows;
}

// Length of the longest tandem repeat (period 1 to 6) in the text.
int longestTandemRepeat(const std::string& s) {
    int best = 0;
    for (int p = 1; p <= 6; ++p) {
        // Number of consecutive bases so far that equal the base p positions earlier.
        int run = 0;
        for (size_t i = p; i < s.size(); ++i) {
            run = s[i] == s[i - p] ? run + 1 : 0;
            // A run of matches at distance p covers run + p bases: ACACAC with p = 2 has four
            // matches and gives 6. Without a match the value is still p, so a text longer than 6
            // bases returns at least 6.
            best = std::max(best, run + p);
        }
    }
    return best;
}

// Takes its windows from the reference sequence alone, choosing those with a tandem repeat of 30
// bases or more, and stops after 40.
TEST_F(AssemblyHarness, TandemRepeatWindowsComplete) {
    Harness hs;
    int windows = 0;
    // Collects stderr over all the windows, for the log check at the end.
    testing::internal::CaptureStderr();
    for (int tid = 0; tid < sam_hdr_nref(hs.hdr) && windows < 40; ++tid) {
        const std::string contig = sam_hdr_tid2name(hs.hdr, tid);
        const int len = static_cast<int>(sam_hdr_tid2len(hs.hdr, tid));
        // Windows do not overlap, and a contig tail under 300 bases is left out, so the fixed 300
        // in the cigar check holds.
        for (int beg = 0; beg + 300 <= len && windows < 40; beg += 300) {
            int n = 0;
            char* s = faidx_fetch_seq(hs.fai, contig.c_str(), beg, beg + 299, &n);
            std::string text(s, n);
            free(s);
            // A run of N would count as a period-1 repeat and be picked as a repeat window.
            if (text.find('N') != std::string::npos || text.find('n') != std::string::npos) continue;
            if (longestTandemRepeat(text) < 30) continue;
            AssemblyResultSet set;
            std::string refText;
            hs.assemble(contig, beg, beg + 300, set, refText);
            ASSERT_TRUE(set.referenceHaplotype);
            for (const Haplotype* h : set.haplotypes)
                ASSERT_EQ(h->cigar.getRefLength(), 300) << contig << ":" << beg + 1 << " " << h->toString();
            set.clear();
            ++windows;
        }
    }
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_GE(windows, 10);
    // Error lines, if any, come from the assembler in the log format "date/time.micro tag LEVEL:message".
    size_t at = 0;
    while ((at = log.find("ERROR", at)) != std::string::npos) {
        // Cuts out the whole line around the match. With no earlier newline it starts at 0; with
        // no later one the length is large enough for substr to reach the end.
        size_t lineStart = log.rfind('\n', at);
        lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
        std::string line = log.substr(lineStart, log.find('\n', at) - lineStart);
        EXPECT_NE(line.find(" HCAssembler ERROR:"), std::string::npos) << line;
        // Steps over the word just found; otherwise find would return the same position forever.
        at += 5;
    }
}

TEST_F(AssemblyHarness, TwoRunsGiveTheSameHaplotypes) {
    std::vector<Truth> truth = loadTruth();
    Harness hs;
    int checked = 0;
    // Takes every seventh variant, at most 20 of them, so the last index possible is 133.
    for (size_t i = 0; i < truth.size() && checked < 20; i += 7, ++checked) {
        int beg = std::max(0, truth[i].pos - 150);
        std::vector<std::string> first, second;
        // Both runs share one Harness and the same window. The vectors keep the set's order, so a
        // change of order alone fails the comparison.
        for (auto* out : {&first, &second}) {
            AssemblyResultSet set;
            std::string refText;
            hs.assemble(truth[i].contig, beg, beg + 300, set, refText);
            for (const Haplotype* h : set.haplotypes) out->push_back(h->sequence() + " " + h->cigar.toString());
            set.clear();
        }
        EXPECT_EQ(first, second) << truth[i].contig << ":" << beg + 1;
    }
}

// The feature-graph assembler alone: windows around true SNPs hold the SNP in some haplotype, and every
// haplotype's cigar spans the window; a second run gives the same haplotypes in the same order.
TEST_F(AssemblyHarness, FeatureAssemblerFindsTrueSnps) {
    std::vector<Truth> truth = loadTruth();
    Harness hs;
    FeatureAssemblerParams params;
    int windows = 0, found = 0, compared = 0;
    for (const Truth& t : truth) {
        // The reference and each alternate must be one base long; a site with a SNP and an
        // insertion is left out.
        bool snp = t.ref.size() == 1;
        for (const std::string& a : t.alts) snp = snp && a.size() == 1;
        if (!snp) continue;
        const int beg = std::max(0, t.pos - 150), end = beg + 300;
        std::vector<std::string> runs[2];
        bool carried = false;
        // The first 30 windows are run twice for the order check. compared changes only after this
        // loop, so the number of runs is fixed for a window.
        for (int run = 0; run < (compared < 30 ? 2 : 1); ++run) {
            AssemblyResultSet set;
            std::string refText;
            hs.assembleFeatures(t.contig, beg, end, set, refText, params);
            ASSERT_TRUE(set.referenceHaplotype);
            // The reference haplotype must come first in the set's order.
            ASSERT_TRUE(set.haplotypes.front()->isRef);
            for (const Haplotype* h : set.haplotypes) {
                ASSERT_EQ(h->cigar.getRefLength(), 300) << t.contig << ":" << beg + 1 << " " << h->toString();
                runs[run].push_back(h->sequence() + " " + h->cigar.toString());
            }
            // Whether the SNP is carried is judged on the first run, so a repeated window is not
            // counted twice.
            if (run == 0) {
                carried = true;
                for (const std::string& alt : t.alts) carried = carried && carries(set, t, alt);
            }
        }
        if (compared < 30) {
            EXPECT_EQ(runs[0], runs[1]) << t.contig << ":" << beg + 1;
            ++compared;
        }
        ++windows;
        if (carried) ++found;
    }
    ASSERT_GT(windows, 100);
    printf("feature assembler: SNP windows %d, SNP carried %d (%.1f%%)\n", windows, found, 100.0 * found / windows);
    // A 90% floor: 200 windows need at least 180 found.
    EXPECT_GE(found * 100, windows * 90) << found << " of " << windows;
}

}  // namespace

}  // namespace korva::assembler
