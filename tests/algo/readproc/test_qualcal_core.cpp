// Unit tests of the recalibration core: covariates, statistics slots and merges, the empirical quality estimator and the text table writer and reader.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <algorithm>
#include <cfloat>
#include <vector>

#include "algo/readproc/qualcal_covariates.h"
#include "algo/readproc/qualcal_stats.h"
#include "algo/readproc/qualcal_table.h"
#include "base/runstatus.h"
#include "support/scratch.h"

namespace korva::readproc {

namespace {

using scratch::ScratchDir;

std::vector<int32_t> contexts(const std::string& bases, const std::vector<uint8_t>& quals, int k, bool reverse) {
    const int n = static_cast<int>(bases.size());
    // Bases of quality 2 or less at either end count as tails. out starts at -7, which is no code,
    // so an entry left unwritten shows up in a comparison.
    const auto [first, kept] = lowQualityTails(quals.data(), n, 2);
    std::vector<int32_t> out(n, -7);
    contextCovariate(bases.data(), n, k, first, kept, reverse, out.data());
    return out;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::vector<std::string> lines(const std::string& text) {
    // getline drops the newline at the end, so "a\n" is one line, while a text that ends in an
    // empty line gives a last entry "". The table tests rely on that to see the closing blank
    // line.
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string l;
    while (std::getline(ss, l)) out.push_back(l);
    return out;
}

// Loads a table without the model; returns whether it loaded and what went to standard error.
bool tryLoad(const std::string& path, std::string* err, bool skipModel = true) {
    // The exception carries one fixed sentence with the path; what was wrong goes to standard
    // error. Capturing starts before the constructor and is ended on both ways out, because a
    // capture left open would spoil the next one.
    testing::internal::CaptureStderr();
    bool ok = true;
    try {
        QualCalModel t(path, skipModel);
    } catch (const InputError& e) {
        ok = false;
        EXPECT_EQ(std::string(e.what()), "Error: QualCal failed to load table file " + path);
    }
    *err = testing::internal::GetCapturedStderr();
    return ok;
}

int countPrefixed(const std::string& text, const std::string& prefix) {
    int n = 0;
    for (const std::string& l : lines(text)) n += l.rfind(prefix, 0) == 0;
    return n;
}

// Statistics with one read group holding a few records of every kind.
void fillSample(QualCalStats& st) {
    st.init(0);
    const int s = st.addReadGroup("rgA");
    const int t = st.addReadGroup("rgB");
    auto put = [&](int slot, int idx, uint64_t obs, double err) {
        QualCalCount& c = st.count(slot, idx);
        c.observations += obs;
        // Errors are stored in fixed point with 2^24 to the whole: 3.5 becomes 58720256.
        c.errors += static_cast<uint64_t>(err * kQualCalErrorUnit);
    };
    const int a = s;
    for (int e = 0; e < 3; ++e) {
        // Index 78 in the insertion and deletion tables is quality 45, stored 33 higher, whereas
        // matches use the quality itself.
        const int q = e == 0 ? 30 : 78;
        // The numbers add up the way counted reads would: the quality records 900 + 100 make the
        // event's 1000, and contexts 400 + 500 and cycles 300 + 600 each make the 900 of q. Errors
        // are multiples of a quarter, so neither the fixed point nor the two decimals of the table
        // lose anything.
        put(a, st.eventOffset(e), 1000, 3.5);
        put(a, st.qualityIndex(e, q), 900, 3.0);
        put(a, st.qualityIndex(e, e == 0 ? 20 : 60), 100, 0.5);
        put(a, st.contextIndex(e, q, 6), 400, 1.25);
        // The last context code, all T: 15 for two bases and 63 for three.
        put(a, st.contextIndex(e, q, (1 << (2 * st.contextSize(e))) - 1), 500, 1.75);
        put(a, st.cycleIndex(e, q, -17 - st.minCycle), 300, 2.0);
        put(a, st.cycleIndex(e, q, 42 - st.minCycle), 600, 1.0);
    }
    const int b = t;
    put(b, st.eventOffset(0), 50, 0.0);
    put(b, st.qualityIndex(0, 10), 50, 0.0);
}

}  // namespace

TEST(QualCalCovariates, ContextCodesForwardAndReverse) {
    const std::vector<uint8_t> q30(4, 30);
    // The first base of a window is the lowest base-4 digit: offset 1 sees AC, 0 + 1 * 4 = 4, and
    // offset 3 sees GT, 2 + 3 * 4 = 14. 16 = 4 * 4 stands for no context.
    EXPECT_EQ(contexts("ACGT", q30, 2, false), (std::vector<int32_t>{16, 4, 9, 14}));
    // On the reverse strand windows are read from the end on the complement. ACGT is its own
    // reverse complement, so the same codes come out in reversed order, with the missing context
    // at offset 3.
    EXPECT_EQ(contexts("ACGT", q30, 2, true), (std::vector<int32_t>{14, 9, 4, 16}));
    // Low-quality tails have no context, nor a window reaching into the leading tail.
    const std::vector<uint8_t> tails{2, 1, 0, 30, 30, 30, 30, 30, 2, 2};
    const std::vector<int32_t> c = contexts("ACGTACGTAC", tails, 2, false);
    // Offsets 0..2 and 8..9 are tails. Offset 3 is kept, but its window of two would start at 2,
    // so it has no code either.
    for (int i : {0, 1, 2, 3, 8, 9}) EXPECT_EQ(c[i], 16) << i;
    for (int i : {4, 5, 6, 7}) EXPECT_NE(c[i], 16) << i;
    // An N ends three windows of k = 3.
    const std::vector<int32_t> n = contexts("ACGTANCGTACG", std::vector<uint8_t>(12, 30), 3, false);
    // 64 is "no context" for three bases. Offsets 0 and 1 have too few bases before them; 5, 6 and
    // 7 have the N in their window.
    for (int i : {0, 1, 5, 6, 7}) EXPECT_EQ(n[i], 64) << i;
    EXPECT_EQ(n[8], 3 * 16 + 2 * 4 + 1);  // T, then G, C
    // All qualities low: nothing kept.
    EXPECT_EQ(lowQualityTails(std::vector<uint8_t>(5, 2).data(), 5, 2), (std::pair<int, int>{0, 0}));
    EXPECT_EQ(contexts("AC", {30, 30}, 3, false), (std::vector<int32_t>{64, 64}));
}

// Both sizes from one pass equal each size on its own, for every pair of sizes (including
// unusable ones), both strands, N and lower-case bases and low-quality tails.
TEST(QualCalCovariates, BothSizesInOnePass) {
    std::mt19937 rng(99);
    for (int iter = 0; iter < 400; ++iter) {
        const int n = 1 + static_cast<int>(rng() % 60);
        std::string bases;
        std::vector<uint8_t> quals;
        for (int i = 0; i < n; ++i) {
            bases += "ACGTacgtN*"[rng() % (iter % 2 ? 10 : 4)];
            quals.push_back(static_cast<uint8_t>(rng() % 5 == 0 ? 2 : 30));
        }
        const auto [first, kept] = lowQualityTails(quals.data(), n, 2);
        // k1 runs over 0..9 and k2 over k1..9, so the first size is never the larger one; 10 - k1
        // is at least 1, which keeps the modulo valid.
        const int k1 = static_cast<int>(rng() % 10), k2 = k1 + static_cast<int>(rng() % (10 - k1));
        const bool reverse = rng() % 2;
        // The fill values differ, -7 against -9, so an entry that both functions failed to write
        // would not pass as equal.
        std::vector<int32_t> a1(n, -7), a2(n, -7), b1(n, -9), b2(n, -9);
        contextCovariate(bases.data(), n, k1, first, kept, reverse, a1.data());
        contextCovariate(bases.data(), n, k2, first, kept, reverse, a2.data());
        contextCovariates(bases.data(), n, k1, k2, first, kept, reverse, b1.data(), b2.data());
        ASSERT_EQ(a1, b1) << bases << " k " << k1 << " reverse " << reverse;
        ASSERT_EQ(a2, b2) << bases << " k " << k2 << " reverse " << reverse;
    }
}

TEST(QualCalCovariates, DiscreteCycles) {
    QualCalStats st;
    st.init(0);
    const std::string bases(500, 'A');
    std::vector<int32_t> m(500), id(500);
    // run fills m with match cycles and id with those shared by insertions and deletions, for
    // platform code 0. The stored value is cycle - minCycle, so with a minimum of -500 cycle 1 is
    // 501, and "no cycle" is 1001.
    auto run = [&](int n, bool second, bool reverse) {
        cycleCovariate(bases.data(), n, 0, second, reverse, st.minCycle, st.maxCycle, st.noCycle(),
                       st.args.maximum_cycle_value, st.cycleTable.data(), m.data(), id.data());
    };
    run(100, false, false);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(m[i], 501 + i);
    // Indel cycles are missing for the first and last four bases; offset 4 is the first to have
    // one: cycle 5, stored as 505.
    for (int i : {0, 3, 96, 99}) EXPECT_EQ(id[i], 1001);
    EXPECT_EQ(id[4], 505);
    run(100, true, true);
    // A second read counts in negative cycles, and on the reverse strand the last offset is
    // sequenced first: offset 0 is cycle -100, stored as 400, and offset 99 is cycle -1, stored as
    // 499.
    EXPECT_EQ(m[0], 400);
    EXPECT_EQ(m[99], 499);
    run(100, false, true);
    EXPECT_EQ(m[0], 600);
    run(8, false, false);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(id[i], 1001);
    run(500, true, false);
    EXPECT_EQ(m[499], 0);
    try {
        std::string longer(501, 'A');
        std::vector<int32_t> m2(501), id2(501);
        cycleCovariate(longer.data(), 501, 2, false, false, st.minCycle, st.maxCycle, st.noCycle(), 500,
                       st.cycleTable.data(), m2.data(), id2.data());
        FAIL() << "no error";
    } catch (const InputError& e) {  // a read longer than the table is bad input: exit 1, not 255
        EXPECT_STREQ(e.what(), "Error: cycle 501 exceeding the maximum allowed: 500");
    }
    for (int code : {4, 7, 10}) {
        try {
            run(10, false, false);
            cycleCovariate(bases.data(), 10, code, false, false, st.minCycle, st.maxCycle, st.noCycle(), 500,
                           st.cycleTable.data(), m.data(), id.data());
            FAIL() << code;
        } catch (const InputError& e) {
            EXPECT_EQ(std::string(e.what()), "Error: the specified platform index " + std::to_string(code) +
                                                 " is not supported");
        }
    }
}

TEST(QualCalCovariates, FlowCycles) {
    struct Case {
        std::string bases;
        bool second, reverse;
        std::vector<int> cycles;
    } cases[] = {
        {"TACGTACG", false, false, {1, 1, 1, 1, 2, 2, 2, 2}},
        {"GAAT", false, false, {1, 2, 2, 3}},
        {"NNA", false, false, {2, 3, 3}},
        {"TTC", true, false, {-1, -1, -1}},
        {"GAAT", false, true, {1, 1, 1, 1}},  // walked from the end: T, A, A, G in one flow
        {"GATC", false, true, {2, 2, 2, 1}},  // C, then T, A, G in the next flow
        {"acg*x", false, false, {1, 1, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        const int n = static_cast<int>(c.bases.size());
        std::vector<int32_t> m(n), id(n);
        // Code 6 counts flows: bases are laid down in the order T, A, C, G, and a new cycle starts
        // when the order wraps. In GAAT, G ends cycle 1, both A share one flow of cycle 2, and T
        // opens cycle 3. No cycle table is needed, hence the nullptr.
        cycleCovariate(c.bases.data(), n, 6, c.second, c.reverse, -500, 500, 1001, 500, nullptr, m.data(), id.data());
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(m[i], c.cycles[i] + 500) << c.bases << " offset " << i;
            // Unlike the discrete platforms, flow cycles are not blanked near the read ends, so
            // the indel values equal the match ones.
            EXPECT_EQ(id[i], m[i]);
        }
    }
    // Flow reads longer than the cycle limit are fine; cycles past the range have no cycle.
    const std::string longRead(3000, 'A');
    std::vector<int32_t> m(3000, -1);
    std::string alt;
    // Going from G to T wraps the flow order each time, so a pair of letters costs one cycle and
    // offset 1199 would be cycle 601. That is past 500 and becomes 1001, no cycle.
    for (int i = 0; i < 1200; ++i) alt += i % 2 ? "T" : "G";
    cycleCovariate(alt.data(), 1200, 5, false, false, -500, 500, 1001, 500, nullptr, m.data(), nullptr);
    EXPECT_EQ(m[0], 501);
    EXPECT_EQ(m[1199], 1001);
    // 3000 equal bases are one homopolymer within a single flow, so the last one is still in cycle
    // 1; the read's length is not what counts. A nullptr in place of the indel output is accepted.
    cycleCovariate(longRead.data(), 3000, 9, false, false, -500, 500, 1001, 500, nullptr, m.data(), nullptr);
    EXPECT_EQ(m[2999], 501);
}

TEST(QualCalCovariates, Platforms) {
    struct Case {
        const char* text;
        // lookup is what platformLookup returns, collect what QualCalStats::platformCode makes of
        // the same text. They differ for SOLiD, which is recognised as 1 but not recalibrated, so
        // the collector gets -1 and a warning. Case does not matter, but the blank in "ion
        // torrent" does.
        int lookup, collect;
    } cases[] = {
        {"ion torrent", -1, -1}, {"LS454", 5, 5},   {"Illumina HiSeq", 0, 0}, {"COMPLETE_GENOMICS", 3, 3},
        {"SLX", 0, 0},           {"solid", 1, -1},  {"SOLiD", 1, -1},         {"IonTorrent", 6, 6},
        {"pacbio", 2, 2},        {"", -1, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platformLookup(c.text), c.lookup) << c.text;
        testing::internal::CaptureStderr();
        EXPECT_EQ(QualCalStats::platformCode(c.text), c.collect) << c.text;
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.collect == -1) {
            EXPECT_EQ(err, std::string("Warning: Unsupported platform: ") + c.text +
                               ", no recalibration will be performed. \n");
        } else {
            EXPECT_EQ(err, "");
        }
    }
    EXPECT_DOUBLE_EQ(log10QualityPrior[0], -0.045757490560675115);
    EXPECT_NEAR(log10QualityPrior[3], -7.863058164819208, 1e-12);
    EXPECT_NEAR(log10QualityPrior[19], -313.61, 0.01);
    // Index 19 stands for about 10^-313, close to the least a double can represent; at 20 the
    // table has -DBL_MAX in place of minus infinity, which keeps the entry a finite number.
    EXPECT_EQ(log10QualityPrior[20], -DBL_MAX);
    EXPECT_EQ(baseIndex['*'], 0);
    EXPECT_EQ(baseIndex['N'], 4);
    for (int b = 0; b < 256; ++b) {  // A/a/* 0, C/c 1, G/g 2, T/t 3, every other byte 4
        const size_t at = std::string("ACGTacgt").find(char(b));
        // Upper and lower case are four apart in the search string, so at % 4 folds them: 'g' is
        // found at 6 and gives 2.
        const int code = b == '*' ? 0 : b != 0 && at != std::string::npos ? int(at % 4) : 4;
        EXPECT_EQ(baseIndex[size_t(b)], code) << b;
    }
    EXPECT_EQ(complementTable['g'], 'C');
    EXPECT_EQ(complementTable['N'], 'N');
}

// A slot's records against a plain map: counts, absent records, index order, sums of two slots,
// and memory that follows the records held.
TEST(QualCalStats, SlotHoldsOnlyTheRecordsGiven) {
    std::mt19937 rng(5);
    QualCalStats st;
    st.init(0);
    std::map<uint32_t, QualCalCount> want[2];
    QualCalSlot slots[2];
    for (int s = 0; s < 2; ++s) {
        // Indexes start at 95: the event total and the 94 quality records before them live in the
        // slot's head and not in the cells that are compared here.
        for (int i = 0; i < 20000; ++i) {
            // Clustered and scattered indexes of the context and cycle records.
            const uint32_t index = 95 + (i % 3 ? static_cast<uint32_t>(rng() % 2000) : static_cast<uint32_t>(rng() % 296000));
            const uint64_t err = rng() % 1000;
            QualCalCount& c = slots[s].cell(index);
            ++c.observations;
            c.errors += err;
            ++want[s][index].observations;
            want[s][index].errors += err;
        }
        ASSERT_EQ(slots[s].cells(), want[s].size());
        const auto sorted = slots[s].sortedCells();
        ASSERT_EQ(sorted.size(), want[s].size());
        auto it = want[s].begin();
        for (const auto& [index, c] : sorted) {
            EXPECT_EQ(index, it->first);
            EXPECT_EQ(c.observations, it->second.observations);
            EXPECT_EQ(c.errors, it->second.errors);
            ++it;
        }
        for (uint32_t index = 0; index < 3000; ++index) {
            const QualCalCount* c = slots[s].find(index);
            // find must give null for a record that was never touched, instead of creating it as
            // cell does; 0..94 are absent in any case.
            ASSERT_EQ(c != nullptr, want[s].count(index) == 1) << index;
            if (c) {
                EXPECT_EQ(c->observations, want[s][index].observations);
            }
        }
        // Open addressing at most three quarters full: under 64 bytes a record.
        EXPECT_LT(slots[s].bytes(), sizeof(QualCalSlot) + 64 * want[s].size());
    }
    slots[0].head(2)[7] = {4, 5};
    slots[1].head(2)[7] = {1, 2};
    // add sums heads and cells: {4, 5} and {1, 2} give 5 observations and 7 error units, and
    // records that only the second slot has are created in the first.
    slots[0].add(slots[1]);
    EXPECT_EQ(slots[0].head(2)[7].observations, 5u);
    EXPECT_EQ(slots[0].head(2)[7].errors, 7u);
    for (const auto& [index, c] : want[1]) {
        want[0][index].observations += c.observations;
        want[0][index].errors += c.errors;
    }
    const auto summed = slots[0].sortedCells();
    ASSERT_EQ(summed.size(), want[0].size());
    auto it = want[0].begin();
    for (const auto& [index, c] : summed) {
        EXPECT_EQ(index, it->first);
        EXPECT_EQ(c.observations, it->second.observations);
        EXPECT_EQ(c.errors, it->second.errors);
        ++it;
    }
    // A slot that never held a record.
    QualCalSlot empty;
    EXPECT_EQ(empty.find(100), nullptr);
    EXPECT_TRUE(empty.sortedCells().empty());
    EXPECT_EQ(st.countAt(0, 100).observations, 0u);  // no slot at all
}

TEST(QualCalStats, LayoutAndMerges) {
    QualCalStats st;
    st.init(0);
    // The sizes follow from 94 qualities: 94 * 17 contexts of two bases and 94 * 65 of three, the
    // extra one being "no context", and 94 * 1002 cycles for -500..500 plus "no cycle".
    EXPECT_EQ(st.contextRecordsM, 1598);
    EXPECT_EQ(st.contextRecordsID, 6110);
    EXPECT_EQ(st.cycleRecords, 94188);
    // A match block is 95 + 1598 + 94188, the 95 being the event total and the quality records. An
    // indel block is 95 + 6110 + 94188 = 100393, and one match block with two indel blocks makes
    // the 296667.
    EXPECT_EQ(st.recordsM, 95881);
    EXPECT_EQ(st.recordsI, 100393);
    EXPECT_EQ(st.recordsPerSlot, 296667);
    EXPECT_EQ(st.recordsPerSlot * sizeof(QualCalRecord), 9493344u);
    EXPECT_EQ(st.addReadGroup("a"), 0);
    EXPECT_EQ(st.addReadGroup("b"), 1);
    EXPECT_EQ(st.addReadGroup("a"), 0);
    EXPECT_EQ(st.slots.size(), 2u);
    EXPECT_EQ(st.slotNames, (std::vector<std::string>{"a", "b"}));

    // Engine statistics: slot 0 is summed, slot 1 adopted.
    QualCalStats engine;
    engine.init(2);
    // In units of 2^24 these are one error and a half, together 25165824.
    st.count(0, 7) = {3, 1u << 24};
    engine.count(0, 7) = {5, 1u << 23};
    const int cycle = st.cycleIndex(2, 78, 3);
    st.count(0, cycle) = {1, 0};
    engine.count(0, cycle) = {2, 7};
    engine.count(0, st.contextIndex(1, 78, 5)) = {4, 9};  // only in the engine's slot
    // b has counted nothing in st yet, so the merge can take over the engine's slot as it is; the
    // address is noted to prove that the slot was moved and not copied.
    QualCalSlot* adopted = &engine.slot(1);
    engine.count(1, 9) = {11, 123};
    st.addStats(engine);
    EXPECT_EQ(st.countAt(0, 7).observations, 8u);
    EXPECT_EQ(st.countAt(0, 7).errors, 25165824u);
    EXPECT_EQ(st.countAt(0, cycle).observations, 3u);
    EXPECT_EQ(st.countAt(0, cycle).errors, 7u);
    EXPECT_EQ(st.countAt(0, st.contextIndex(1, 78, 5)).observations, 4u);
    EXPECT_EQ(st.countAt(0, st.contextIndex(1, 78, 6)).observations, 0u);
    EXPECT_EQ(st.slots[1].get(), adopted);
    // Both engine slots are gone after the merge, the summed one as well as the adopted one, so
    // the same counts cannot be merged twice.
    EXPECT_EQ(engine.slots[0], nullptr);
    EXPECT_EQ(engine.slots[1], nullptr);
    // An engine with nothing counted changes nothing.
    QualCalStats idle;
    idle.init(0);
    st.addStats(idle);
    EXPECT_EQ(st.countAt(1, 9).observations, 11u);

    QualCalRecord r;
    r.add(0.5);
    r.add(1.0 / 3.0);
    EXPECT_EQ(r.observations, 2u);
    // Each add counts one observation and cuts the error to whole units: 2^24 / 3 is 5592405.33,
    // stored as 5592405.
    EXPECT_EQ(r.errors, (1u << 23) + 5592405u);
}

TEST(QualCalEmpirical, Estimates) {
    struct Case {
        int64_t obs;
        int maxQ;
        double prior, errors, want;
    } cases[] = {
        {0, 93, 30.0, 0, 30}, {0, 93, 30.7, 0, 30}, {0, 93, 70, 0, 60}, {0, 93, 80, 0, 0},
        {0, 93, 85, 0, 0},    {0, 93, 0, 0, 1},     {0, 40, 50, 0, 40},  {1000000, 93, 30, 1000, 30},
        {1000000, 93, 20, 1000, 29},
        // More trials than 32 bits hold: the error rate alone counts (1e-3 is Phred 30).
        {4000000000LL, 93, 30, 4000000.0, 30},
    };
    // With no observations the prior decides, cut to a whole number: 30.7 gives 30. maxQ caps the
    // result, 50 to 40, and a prior of 0 gives 1. A million observations with 1000 errors mean 30,
    // but a prior of 20 still pulls that to 29.
    for (const Case& c : cases) {
        EXPECT_EQ(empiricalQuality(c.obs, c.maxQ, c.prior, c.errors), c.want) << c.obs << " " << c.prior;
    }
    // An identity map leaves only the rounding and the limits visible: 0.4 and -3 are raised to 1,
    // 20.5 rounds up to 21, and 120 is cut to 93.
    uint8_t identity[94];
    for (int i = 0; i < 94; ++i) identity[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(quantizedQuality(identity, 93, 0.4), 1);
    EXPECT_EQ(quantizedQuality(identity, 93, -3), 1);
    EXPECT_EQ(quantizedQuality(identity, 93, 20.5), 21);
    EXPECT_EQ(quantizedQuality(identity, 93, 120), 93);
    EXPECT_EQ(stringOrNull(""), "null");
    testing::internal::CaptureStderr();
    EXPECT_EQ(parseEventType("D"), 2);
    // An unknown letter returns 3, one past the last event, and prints a line; it does not throw,
    // so refusing the input is up to the caller.
    EXPECT_EQ(parseEventType("X"), 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: invalid operation X\n");
}

TEST(QualCalTableFile, EmptyStatistics) {
    ScratchDir dir("korva_qcal_empty");
    const std::string path = dir.path() + "/empty.table";
    QualCalStats st;
    st.init(0);
    // With this variable set, write reports the largest error count on standard error. It is unset
    // again right after, since the environment is shared by the tests of this process and others
    // compare that output exactly.
    setenv("QualCal_print_max_error", "1", 1);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(st.write(path));
    EXPECT_TRUE(st.write(""));
    unsetenv("QualCal_print_max_error");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "maxError = 0, 0 bits\n");
    const std::vector<std::string> l = lines(readFile(path));
    ASSERT_GE(l.size(), 130u);
    EXPECT_EQ(l[0], "#:KORVAMID_QCAL_TABLE.V1:5");
    EXPECT_EQ(l[1], "#:KORVAMID_QCAL_TABLE:2:17;");
    EXPECT_EQ(l[2], "#:KORVAMID_QCAL_TABLE:Arguments:Recalibration argument collection values used in this run");
    EXPECT_EQ(l[4], "binary_tag_name\tnull");
    EXPECT_EQ(l[5], "covariate\tReadGroupCovariate,QualityScoreCovariate,ContextCovariate,CycleCovariate");
    EXPECT_EQ(l[14], "mismatches_default_quality\t-1");
    EXPECT_EQ(l[20], "solid_recal_mode\tSET_Q_ZERO");
    EXPECT_EQ(l[21], "");
    EXPECT_EQ(l[22], "#:KORVAMID_QCAL_TABLE:3:94");
    EXPECT_EQ(l[23], "#:KORVAMID_QCAL_TABLE:Quantized:Quality quantization map");
    for (int q = 0; q < 94; ++q) {
        EXPECT_EQ(l[25 + q], std::to_string(q) + "\t0\t" + std::to_string(q < 79 ? 93 : q));
    }
    const std::vector<std::string> tail(l.begin() + 119, l.end());
    EXPECT_EQ(tail, (std::vector<std::string>{
                        "",
                        "#:KORVAMID_QCAL_TABLE:6:0",
                        "#:KORVAMID_QCAL_TABLE:RecalTable0:",
                        "ReadGroup\tEventType\tEmpiricalQuality\tEstimatedQReported\tObservations\tErrors",
                        "",
                        "#:KORVAMID_QCAL_TABLE:6:0",
                        "#:KORVAMID_QCAL_TABLE:RecalTable1:",
                        "ReadGroup\tQualityScore\tEventType\tEmpiricalQuality\tObservations\tErrors",
                        "",
                        "#:KORVAMID_QCAL_TABLE:8:0",
                        "#:KORVAMID_QCAL_TABLE:RecalTable2:",
                        "ReadGroup\tQualityScore\tCovariateValue\tCovariateName\tEventType\tEmpiricalQuality\t"
                        "Observations\tErrors",
                        "",
                    }));
    std::string err;
    EXPECT_TRUE(tryLoad(path, &err, false));
    EXPECT_EQ(err, "");
}

TEST(QualCalTableFile, RoundTrip) {
    ScratchDir dir("korva_qcal_roundtrip");
    const std::string path = dir.path() + "/t.table";
    QualCalStats st;
    fillSample(st);
    ASSERT_TRUE(st.write(path));
    const std::string text = readFile(path);
    // Context code 6 with k = 2 is spelled GC; the insertion record at index 78 is quality 45.
    EXPECT_NE(text.find("rgA\t30\tGC\tContext\tM\t"), std::string::npos);
    EXPECT_NE(text.find("rgA\t45\tI\t"), std::string::npos);
    EXPECT_NE(text.find("rgA\t30\t-17\tCycle\tM\t"), std::string::npos);
    EXPECT_NE(text.find("rgA\tM\t"), std::string::npos);
    EXPECT_NE(text.find("rgB\tM\t"), std::string::npos);
    EXPECT_EQ(text.find("rgB\tI\t"), std::string::npos);  // no insertion observations: no row

    testing::internal::CaptureStderr();
    QualCalModel t(path, true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(t.readGroupIndex("rgA"), -1);  // no model
    EXPECT_EQ(t.platformIndex("illumina"), 0);
    ASSERT_EQ(t.readGroupRows.size(), 2u);
    for (int e = 0; e < 3; ++e) {
        // g is the 33 between a stored indel index and the quality printed in the file. Loading
        // has to add it back: key 78, reported quality 45.
        const int g = e == 0 ? 0 : 33;
        const QualCalRecord& rg = t.readGroupRows["rgA"][e];
        EXPECT_EQ(rg.observations, st.countAt(0, st.eventOffset(e)).observations);
        EXPECT_EQ(rg.errors, st.countAt(0, st.eventOffset(e)).errors);
        size_t nq = 0;
        for (int q = 0; q < 94; ++q) {
            const QualCalCount src = st.countAt(0, st.qualityIndex(e, q));
            // Only observed records make a row. nq counts them, so the size check after the loop
            // catches rows that should not exist.
            if (!src.observations) continue;
            ++nq;
            const QualCalRecord& got = t.qualityRows["rgA"][e].at(q);
            EXPECT_EQ(got.observations, src.observations);
            EXPECT_EQ(got.errors, src.errors);
            EXPECT_EQ(got.reportedQuality, q - g);
            if (q != (e == 0 ? 30 : 78)) continue;
            // Code 6 is 2 + 1 * 4, G then C; with three bases the third digit is 0, an A, hence
            // GCA.
            const QualCalRecord& ctx = t.contextRows["rgA"][e].at(q).at(e == 0 ? "GC" : "GCA");
            EXPECT_EQ(ctx.observations, 400u);
            EXPECT_EQ(ctx.errors, static_cast<uint64_t>(1.25 * kQualCalErrorUnit));
            EXPECT_EQ(t.cycleRows["rgA"][e].at(q).at("-17").observations, 300u);
        }
        EXPECT_EQ(nq, t.qualityRows["rgA"][e].size());
        EXPECT_EQ(t.qualityRanges["rgA"][e], (std::pair<uint8_t, uint8_t>(e == 0 ? 20 : 60, e == 0 ? 30 : 78)));
    }
    // These are the extremes of the cycle rows loaded, not the limits of the table, which are -500
    // and 500.
    EXPECT_EQ(t.minCycle, -17);
    EXPECT_EQ(t.maxCycle, 42);
    // Smallest 255 and largest 0 is an inverted pair, that is, a range with nothing in it.
    EXPECT_EQ(t.qualityRanges["rgB"][1], (std::pair<uint8_t, uint8_t>(255, 0)));
    EXPECT_EQ(t.quantization.size, 94);
    // Writing again gives the same text.
    const std::string again = dir.path() + "/again.table";
    ASSERT_TRUE(st.write(again));
    EXPECT_EQ(readFile(again), text);
}

TEST(QualCalTableFile, WarningsAndSkippedRows) {
    ScratchDir dir("korva_qcal_warn");
    const std::string path = dir.path() + "/t.table";
    QualCalStats st;
    fillSample(st);
    ASSERT_TRUE(st.write(path));
    std::string text = readFile(path);
    // bump rewrites the row count of the first header that starts with the given text, since the
    // loader expects exactly as many rows as announced.
    auto bump = [&](const std::string& header, int by) {
        const size_t p = text.find(header);
        const size_t e = text.find('\n', p);
        const int n = std::stoi(text.substr(p + header.size(), e - p - header.size()));
        text.replace(p, e - p, header + std::to_string(n + by));
    };
    // A RecalTable1 insertion row of quality 61 (key 94) is skipped; 60 (key 93) loads.
    const std::string large = "rgA\t61\tI\t40.00\t5\t0.00\n";
    const std::string fine = "rgA\t60\tI\t40.00\t5\t0.00\n";
    // find lands on the last row's newline, and + 1 puts the new rows after it and before the
    // blank line that closes RecalTable1.
    text.insert(text.find("\n\n#:KORVAMID_QCAL_TABLE:8:") + 1, large + fine);
    bump("#:KORVAMID_QCAL_TABLE:6:", 0);
    // Tables 0 and 1 both have 6 columns, so the search starts at the name RecalTable0 to reach
    // the second header. 24 is the length of the header text before the count.
    const size_t t1 = text.find("#:KORVAMID_QCAL_TABLE:6:", text.find("RecalTable0"));
    text.replace(t1, text.find('\n', t1) - t1,
                 "#:KORVAMID_QCAL_TABLE:6:" +
                     std::to_string(std::stoi(text.substr(t1 + 24, text.find('\n', t1) - t1 - 24)) + 2));
    // A cycle beyond the limit is skipped; a quantization level beyond the map is skipped.
    const std::string farCycle = "rgA\t30\t-501\tCycle\tM\t30.00\t5\t0.00\n";
    text.insert(text.rfind("\n\n") + 1, farCycle);
    // A skipped row is still a row of the section, so the announced count has to include it.
    bump("#:KORVAMID_QCAL_TABLE:8:", 1);
    const std::string q120 = "120\t0\t93\n";
    text.replace(text.find("93\t0\t93\n"), 8, q120);
    writeFile(path, text);
    std::string err;
    ASSERT_TRUE(tryLoad(path, &err)) << err;
    // The messages come in file order: quantization map, RecalTable1, RecalTable2. The load goes
    // on after each, though the first is worded as an error.
    EXPECT_EQ(err, "Error: the quantization level 120 exceeds the maximum 94 in this line: 120\t0\t93\n"
                   "Warning: skip this large score 61 in this line: rgA\t61\tI\t40.00\t5\t0.00\n"
                   "Warning: skip this large cycle -501 in this line: rgA\t30\t-501\tCycle\tM\t30.00\t5\t0.00\n")
        << err;
    testing::internal::CaptureStderr();
    QualCalModel t(path, true);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(t.qualityRows["rgA"][1].count(93), 1u);
    EXPECT_EQ(t.qualityRows["rgA"][1].count(94), 0u);
    EXPECT_EQ(t.minCycle, -17);
}

TEST(QualCalTableFile, ArgumentsAndVersions) {
    ScratchDir dir("qcal_args");
    const std::string path = dir.path() + "/t.table";
    QualCalStats st;
    st.init(0);
    ASSERT_TRUE(st.write(path));
    std::string text = readFile(path);
    std::string err;
    struct Case {
        std::string from, to;
        bool loads;
        std::string err;
    } cases[] = {
        {"maximum_cycle_value\t500", "maximum_cycle_value\tnull", true, ""},
        {"maximum_cycle_value\t500", "maximum_cycle_value\t250", true, ""},
        {"no_standard_covs\tfalse", "no_standard_covs\tyes", false, ""},
        {"#:KORVAMID_QCAL_TABLE.V1:5", "#:KORVAMID_QCAL_TABLE.V1:2", true, ""},
        {"#:KORVAMID_QCAL_TABLE.V1:5", "#:KORVAMID_QCAL_TABLE.V1:0", true, ""},
        {"  \tnull", "", true, ""},
        {"force_platform\tnull", "  force_platform\tILLUMINA  ", true, ""},
    };
    // Each case starts from the untouched text. The cycle limit may be "null", fewer than five
    // sections are accepted, and blanks around an argument line are ignored, while "yes" is not
    // taken for a boolean.
    for (const Case& c : cases) {
        std::string t = text;
        const size_t p = t.find(c.from);
        if (p != std::string::npos) t.replace(p, c.from.size(), c.to);
        writeFile(path, t);
        EXPECT_EQ(tryLoad(path, &err), c.loads) << c.to;
        if (c.loads) {
            EXPECT_EQ(err, "") << c.to;
        }
    }
    // "\r\n" line ends: the header numbers ("17;\r" of the arguments) are read as before.
    std::string crlf;
    // With "\r\n" the \r ends up behind the last field of each line, header or row, and has to be
    // dropped there.
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    writeFile(path, crlf);
    EXPECT_TRUE(tryLoad(path, &err)) << err;
    std::string t = text;
    t.replace(t.find("maximum_cycle_value\t500"), 23, "maximum_cycle_value\t250");
    t.replace(t.find("force_platform\tnull"), 19, " force_platform\tILLUMINA ");
    writeFile(path, t);
    QualCalModel m(path, true);
    EXPECT_EQ(m.args.maximum_cycle_value, 250);
    EXPECT_EQ(m.args.force_platform, "ILLUMINA");
    EXPECT_EQ(m.args.covariate.size(), 4u);
}

TEST(QualCalTableFile, MalformedFilesFailWithOneLine) {
    ScratchDir dir("qcal_bad");
    const std::string good = dir.path() + "/good.table";
    QualCalStats st;
    fillSample(st);
    ASSERT_TRUE(st.write(good));
    const std::string text = readFile(good);
    const std::string path = dir.path() + "/bad.table";
    struct Case {
        std::string what, from, to, err;  // to replaces the first occurrence of from
    } cases[] = {
        {"no final empty line", "", "", "Error: failed to read table file " + path},
        {"truncated inside a section", "", "", "Error: table file terminates prematurely: " + path},
        {"version line short", "#:KORVAMID_QCAL_TABLE.V1:5", "#:KORVAMID_QCAL_TABLE.V1", "Error: wrong format for quality table"},
        {"six sections", "#:KORVAMID_QCAL_TABLE.V1:5", "#:KORVAMID_QCAL_TABLE.V1:6", "Error: failed to read table file " + path},
        // Header numbers are whole numbers: leading digits alone ("5x") or none ("x" read as no
        // section at all, an empty model) are refused.
        {"section count not a number", "#:KORVAMID_QCAL_TABLE.V1:5", "#:KORVAMID_QCAL_TABLE.V1:x",
         "Error: wrong format for quality table"},
        {"section count with trailing text", "#:KORVAMID_QCAL_TABLE.V1:5", "#:KORVAMID_QCAL_TABLE.V1:5x",
         "Error: wrong format for quality table"},
        {"empty section count", "#:KORVAMID_QCAL_TABLE.V1:5", "#:KORVAMID_QCAL_TABLE.V1:", "Error: wrong format for quality table"},
        {"column count with trailing text", "#:KORVAMID_QCAL_TABLE:3:94", "#:KORVAMID_QCAL_TABLE:3x:94",
         "Error: there should be 3 columns but got 3x in this table: Quantized"},
        {"row count with trailing text", "#:KORVAMID_QCAL_TABLE:3:94", "#:KORVAMID_QCAL_TABLE:3:94x",
         "Error: invalid row count 94x in this table: Quantized"},
        {"empty row count", "#:KORVAMID_QCAL_TABLE:3:94", "#:KORVAMID_QCAL_TABLE:3:", "Error: invalid row count  in this table: Quantized"},
        {"row count past 64 bits", "#:KORVAMID_QCAL_TABLE:3:94", "#:KORVAMID_QCAL_TABLE:3:99999999999999999999",
         "Error: invalid row count 99999999999999999999 in this table: Quantized"},
        {"column count", "#:KORVAMID_QCAL_TABLE:3:94", "#:KORVAMID_QCAL_TABLE:4:94",
         "Error: there should be 3 columns but got 4 in this table: Quantized"},
        {"section name", "#:KORVAMID_QCAL_TABLE:RecalTable0:", "#:KORVAMID_QCAL_TABLE:RecalTableX:",
         "Error: expecting 2-th table RecalTable0 but got RecalTableX"},
        {"header fields", "#:KORVAMID_QCAL_TABLE:3:94", "#:KORVAMID_QCAL_TABLE:3", "Error: wrong format for quality table"},
        {"row count larger than the rows", "#:KORVAMID_QCAL_TABLE:3:94", "#:KORVAMID_QCAL_TABLE:3:95",
         "Error: there should be 3 tokens in this line: "},
        {"negative row count", "#:KORVAMID_QCAL_TABLE:3:94", "#:KORVAMID_QCAL_TABLE:3:-4",
         "Error: invalid row count -4 in this table: Quantized"},
        {"huge quantized row count", "#:KORVAMID_QCAL_TABLE:3:94", "#:KORVAMID_QCAL_TABLE:3:4000000000",
         "Error: invalid row count 4000000000 in this table: Quantized"},
        {"token count", "rgA\tM\t", "rgA\tM\tx\t", "Error: there should be 6 tokens in this line: rgA\tM\tx\t"},
        {"bad event", "rgB\tM\t", "rgB\tQ\t", "Error: invalid operation Q"},
        {"negative quality score", "rgA\t30\tM\t", "rgA\t-1\tM\t", "Error: negative quality score -1 in this line: rgA\t-1\tM\t"},
        {"negative context quality", "rgA\t30\tGC\t", "rgA\t-40\tGC\t", "Error: negative quality score -40 in this line: rgA\t-40\tGC\t"},
        {"negative quantized quality", "\n5\t0\t", "\n-5\t0\t", "Error: invalid number -5 in this line: -5\t0\t"},
        {"negative quantized score", "\n5\t0\t93", "\n5\t0\t-93", "Error: invalid number -93 in this line: 5\t0\t-93"},
        {"read group without RecalTable0 row", "rgB\t10\tM\t", "rgC\t10\tM\t",
         "Error: read group rgC has no RecalTable0 row in this line: rgC\t10\tM\t"},
        {"context letters", "\tGC\tContext", "\tGN\tContext", "Error: invalid context GN in this line: rgA\t30\tGN\tContext"},
        {"context length", "\tGC\tContext", "\tGCA\tContext",
         "Error: length of context GCA does not meet the requirement in this line: rgA\t30\tGCA\tContext"},
        {"non-finite estimated quality", "", "", "Error: invalid number nan in this line: rgB\tM\t"},
        {"observations not a number", "\t50\t0.00\n", "\t5x\t0.00\n", "Error: invalid number 5x in this line: "},
        {"negative errors", "\t50\t0.00\n", "\t50\t-1.00\n", "Error: invalid number -1.00 in this line: "},
        {"cycle not a number", "\t-17\tCycle", "\t-1x\tCycle", "Error: invalid number -1x in this line: "},
        // No field of a row holds a sign other than '-' or a blank beside its number.
        {"observations with a plus", "\t50\t0.00\n", "\t+50\t0.00\n", "Error: invalid number +50 in this line: "},
        {"observations after a blank", "\t50\t0.00\n", "\t 50\t0.00\n", "Error: invalid number  50 in this line: "},
        {"cycle with a plus", "\t-17\tCycle", "\t+17\tCycle", "Error: invalid number +17 in this line: "},
        {"quantized count with a plus", "\n5\t0\t93", "\n5\t+0\t93", "Error: invalid number +0 in this line: 5\t+0\t93"},
        {"quality with a blank after it", "rgA\t30\tM\t", "rgA\t30 \tM\t", "Error: invalid number 30  in this line: "},
        {"argument with a plus", "maximum_cycle_value\t500", "maximum_cycle_value\t+500",
         "Error: invalid value +500 of argument maximum_cycle_value in this line: maximum_cycle_value\t+500"},
        {"context size", "mismatches_context_size\t2", "mismatches_context_size\t40",
         "Error: invalid value 40 of argument mismatches_context_size in this line: mismatches_context_size\t40"},
        {"cycle limit", "maximum_cycle_value\t500", "maximum_cycle_value\t-3",
         "Error: invalid value -3 of argument maximum_cycle_value in this line: maximum_cycle_value\t-3"},
    };
    // Three cases cannot be made by one replacement and are built here by name. For the rest the
    // text must be found, or the case would load an undamaged file.
    for (const Case& c : cases) {
        std::string t = text;
        if (c.what == "no final empty line") {
            t.pop_back();
        } else if (c.what == "non-finite estimated quality") {
            const size_t p = t.find("rgB\tM\t");
            // p + 6 is the empirical quality, and f3 the tab after the estimated one. The
            // replacement copies the first of the two and puts nan for the second, so only one
            // field is bad.
            const size_t f3 = t.find('\t', t.find('\t', p + 6) + 1);
            t.replace(p + 6, f3 - p - 6, t.substr(p + 6, t.find('\t', p + 6) - p - 6) + "\tnan");
        } else if (c.what == "truncated inside a section") {
            t = t.substr(0, t.find("\n", t.find("rgA\t30\tM\t")) + 1);
        } else {
            const size_t p = t.find(c.from);
            ASSERT_NE(p, std::string::npos) << c.what;
            t.replace(p, c.from.size(), c.to);
        }
        writeFile(path, t);
        std::string err;
        EXPECT_FALSE(tryLoad(path, &err, false)) << c.what;
        EXPECT_EQ(err.rfind(c.err, 0), 0u) << c.what << ": " << err;
        // The two counts together mean one line and nothing else: the loader has to stop at the
        // first fault and not report others that follow from it.
        EXPECT_EQ(countPrefixed(err, "Error: "), 1) << c.what << ": " << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.what << ": " << err;
    }
    std::string err;
    EXPECT_FALSE(tryLoad(dir.path() + "/nosuch.table", &err));
    EXPECT_EQ(err, "Error: failed to open table file " + dir.path() + "/nosuch.table\n");
}

TEST(QualCalTableFile, FuzzedBytesNeverCrash) {
    ScratchDir dir("qcal_fuzz");
    const std::string good = dir.path() + "/good.table";
    QualCalStats st;
    fillSample(st);
    ASSERT_TRUE(st.write(good));
    const std::string text = readFile(good);
    const std::string path = dir.path() + "/fuzz.table";
    std::mt19937 rng(12345);
    // Digits, signs, separators and letters of the format, so that an edit often gives something
    // that still looks like a table. sizeof counts the closing zero byte, hence the - 1.
    static const char alphabet[] = "0123456789-+.:\t\nACGTNMIDx e";
    int failed = 0;
    for (int iter = 0; iter < 400; ++iter) {
        std::string t = text;
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int k = 0; k < edits; ++k) {
            const size_t p = rng() % t.size();
            switch (rng() % 3) {
                case 0: t[p] = alphabet[rng() % (sizeof alphabet - 1)]; break;
                case 1: t.erase(p, 1 + rng() % 8); break;
                default: t.insert(p, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
            }
            // An empty text would make the next rng() % t.size() a division by zero.
            if (t.empty()) t = "x";
        }
        writeFile(path, t);
        std::string err;
        if (!tryLoad(path, &err, false)) {
            ++failed;
            // The load stops at the first fault: its message is the last line.
            const std::vector<std::string> l = lines(err);
            // A refusal without any text is let through here; if there is text, warnings may come
            // before the error.
            if (!l.empty()) {
                EXPECT_EQ(l.back().rfind("Error: ", 0), 0u) << err;
            }
        }
    }
    EXPECT_GT(failed, 100);
}

TEST(QualCalTableFile, WriteFailureMarksTheRunFailed) {
    // A device is written directly: /dev/full takes the table (and the part file) and fails it at
    // the end; the line says why.
    for (const bool partial : {false, true}) {
        // The child process keeps the run's failed flag out of the other tests. It leaves with 3
        // only if write returned false and the flag is set, and the expected line is matched
        // against its standard error.
        EXPECT_EXIT(
            {
                QualCalStats st;
                fillSample(st);
                const bool ok = st.write("/dev/full", partial);
                std::_Exit(!ok && runFailed() ? 3 : 0);
            },
            testing::ExitedWithCode(3), "Error: failed to write table file /dev/full: No space left on device\n")
            << partial;
    }
    // A file that cannot grow past a size limit: the write fails with EFBIG, and the pending file
    // goes (the run's lock file stays: the child ends without its exit handlers).
    ScratchDir limited("qcal_fsize");
    const std::string small = limited.path() + "/r.table";
    // SIGXFSZ is ignored in the child because its default action would kill the process; once
    // ignored, the write returns an error instead. The limit of 1000 bytes is less than the table
    // needs and holds for the child alone.
    EXPECT_EXIT(
        {
            signal(SIGXFSZ, SIG_IGN);
            rlimit lim;
            lim.rlim_cur = lim.rlim_max = 1000;
            setrlimit(RLIMIT_FSIZE, &lim);
            QualCalStats st;
            fillSample(st);
            const bool ok = st.write(small);
            std::_Exit(!ok && runFailed() && access(small.c_str(), F_OK) != 0 ? 3 : 0);
        },
        testing::ExitedWithCode(3), "Error: failed to write table file " + small + ": File too large\n");
    // Names are matched by their ending, so a pending file that has something before r.table is
    // found as well as r.table itself; 7 is the length of that ending.
    std::vector<std::string> left;
    for (DIR* d = opendir(limited.path().c_str()); d;) {
        dirent* e = readdir(d);
        if (!e) {
            closedir(d);
            break;
        }
        const size_t len = strlen(e->d_name);
        if (len >= 7 && !strcmp(e->d_name + len - 7, "r.table")) left.push_back(e->d_name);
    }
    EXPECT_TRUE(left.empty()) << left[0];
    // A folder in the way is known before anything is written, and nothing is left beside it.
    ScratchDir dir("qcal_wfail");
    const std::string target = dir.path() + "/sub";
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    testing::internal::CaptureStderr();
    {
        QualCalStats st;
        fillSample(st);
        // The message says open, not write: the folder is noticed up front, and the count below
        // must find sub alone. Entries beginning with a dot, such as . and .., are not counted.
        EXPECT_FALSE(st.write(target));
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: failed to open table file " + target + "\n");
    int entries = 0;
    for (DIR* d = opendir(dir.path().c_str()); d;) {
        dirent* e = readdir(d);
        if (!e) {
            closedir(d);
            break;
        }
        entries += e->d_name[0] != '.';
    }
    EXPECT_EQ(entries, 1);
    testing::internal::CaptureStderr();
    QualCalStats st;
    st.init(0);
    EXPECT_FALSE(st.write("/nonexistent-dir/x.table"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: failed to open table file /nonexistent-dir/x.table\n");
}

TEST(QualCalTableFile, QuantizationMergesByPenalty) {
    // Two well-separated populations with three levels: the qualities between them merge, the
    // populations keep their own qualities.
    std::vector<int64_t> H(94, 0);
    H[20] = 1000;
    H[40] = 1000;
    const std::vector<int> s = quantizeQualities(H, 3, 6, 93);
    EXPECT_EQ(s[20], 20);
    EXPECT_EQ(s[40], 40);
    // Out-of-range level counts are clamped; huge counts saturate instead of wrapping.
    std::vector<int64_t> big(94, 0);
    big[0] = int64_t{1} << 40;
    big[30] = int64_t{1} << 40;
    const std::vector<int> b = quantizeQualities(big, 0, 6, 93);
    EXPECT_EQ(b.size(), 94u);
    // A level count of 0 acts as the least allowed, so the qualities end in one group with a
    // shared value of at least 1. The counts of 2^40 are past 32 bits, the case the saturation is
    // for.
    for (int q = 1; q < 94; ++q) EXPECT_EQ(b[q], b[0]);
    EXPECT_GE(b[0], 1);
    const std::vector<int> all = quantizeQualities(big, 500, 6, 93);  // 93 levels: one pair merges
    int merged = 0;
    // merged counts the qualities that no longer map to themselves. 500 is cut to 93, one fewer
    // than the 94 qualities, so a single pair is joined and at most its two members move.
    for (int q = 0; q < 94; ++q) merged += all[q] != q;
    EXPECT_LE(merged, 2);
}

TEST(QualCalPartFile, MergesLikeTheWholeRun) {
    ScratchDir dir("qcal_part");
    QualCalStats whole;
    fillSample(whole);
    const std::string wholeText = dir.path() + "/whole.table";
    ASSERT_TRUE(whole.write(wholeText));
    // Two shards: the first has only rgA's records, the second only rgB's (its rgA slot is
    // empty and written without a name).
    QualCalStats a, b;
    fillSample(a);
    fillSample(b);
    // Both shards were filled alike; resetting a slot leaves each as a shard that saw no read of
    // the other's group.
    a.slots[1].reset();
    b.slots[0].reset();
    const std::string pa = dir.path() + "/a.part", pb = dir.path() + "/b.part";
    ASSERT_TRUE(a.write(pa, true));
    ASSERT_TRUE(b.write(pb, true));
    QualCalStats merged;
    merged.init(0);
    // The first part has nothing to be compared with, so no names are passed. The second is
    // checked against the names taken from the first, which is why add has to run before the next
    // readPart.
    merged.add(merged.readPart(pa, nullptr));
    merged.add(merged.readPart(pb, &merged.slotNames));
    const std::string mergedText = dir.path() + "/merged.table";
    ASSERT_TRUE(merged.write(mergedText));
    // Counts are integers in fixed point, so summing parts loses nothing and the merged table
    // equals the whole one byte for byte.
    EXPECT_EQ(readFile(mergedText), readFile(wholeText));
    EXPECT_EQ(merged.slotNames, (std::vector<std::string>{"rgA", "rgB"}));

    // An empty shard: arguments, dimensions and no slots.
    QualCalStats empty;
    empty.init(0);
    const std::string pe = dir.path() + "/e.part";
    ASSERT_TRUE(empty.write(pe, true));
    QualCalStats r;
    r.init(0);
    EXPECT_TRUE(r.readPart(pe, nullptr).empty());
    EXPECT_TRUE(r.slots.empty());

    // Faults, each one error naming the part.
    const std::string good = readFile(pa);
    struct Case {
        std::string what, bytes, err;
        bool withKnown;
    } cases[] = {
        {"cut in a slot block", good.substr(0, good.size() - 1000), "Error: File " + dir.path() + "/bad.part terminated unexpectedly", false},
        {"cut in the arguments", good.substr(0, 10), "Error: File " + dir.path() + "/bad.part terminated unexpectedly", false},
        {"trailing bytes", good + "x", "Error: part file " + dir.path() + "/bad.part is malformed", false},
        // indels_context_size follows maxQuality, three empty strings, no covariates and a byte.
        {"context size", [&] { std::string t = good; t[21] = 9; return t; }(), "Error: part file " + dir.path() + "/bad.part is malformed", false},
        {"other read groups", [&] { std::string t = good; t[t.find("rgA")] = 'x'; return t; }(),
         "Error: part file " + dir.path() + "/bad.part does not match the other parts (table shape or read groups)", true},
    };
    for (const Case& c : cases) {
        const std::string bad = dir.path() + "/bad.part";
        writeFile(bad, c.bytes);
        QualCalStats m;
        m.init(0);
        // A good part goes in first so that there are names to differ from: the changed byte turns
        // rgA into xgA, which by itself is no fault.
        if (c.withKnown) m.add(m.readPart(pa, nullptr));
        try {
            m.readPart(bad, c.withKnown ? &m.slotNames : nullptr);
            ADD_FAILURE() << c.what;
        } catch (const InputError& e) {
            // readPart puts the details in the exception itself, unlike the model, which prints
            // them and throws a general sentence.
            EXPECT_EQ(std::string(e.what()), c.err) << c.what;
        }
    }
    try {
        QualCalStats m;
        m.init(0);
        m.readPart(dir.path() + "/nosuch.part", nullptr);
        ADD_FAILURE();
    } catch (const InputError& e) {
        EXPECT_EQ(std::string(e.what()), "Error: failed to open part file " + dir.path() + "/nosuch.part");
    }
}

}  // namespace korva::readproc
