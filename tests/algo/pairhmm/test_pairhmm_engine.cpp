// Tests of the scalar pair-HMM engines against a naive forward pass, with and without column reuse.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "algo/pairhmm/pairhmm_engine.h"
#include "pairhmm_test_util.h"

namespace korva::pairhmm {

namespace {

using namespace pairhmm_test;

// Exposes the reuse state of an engine.
template <typename E>
struct Probe : E {
    int fwd() const { return this->fwdLen_; }
    int bwd() const { return this->bwdLen_; }
};

// Every scalar engine against the naive forward pass on one random corpus (the oracle is computed
// once per haplotype): double engines to 1e-9 wherever double cells cannot underflow, float engines to
// 1e-3 above -30; with column reuse and without it.
TEST(PairHMMEngine, EnginesMatchNaiveForward) {
    std::mt19937 rng(11);
    EngineRH<double> drh, drhFresh;
    EngineHR<double> dhr, dhrFresh;
    EngineRH<float> frh, frhFresh;
    EngineHR<float> fhr, fhrFresh;
    struct Pair {
        const char* name;
        PairHMM::Engine* reuse;
        PairHMM::Engine* fresh;
        bool isDouble;
    };
    const Pair engines[] = {{"drh", &drh, &drhFresh, true},
                            {"dhr", &dhr, &dhrFresh, true},
                            {"frh", &frh, &frhFresh, false},
                            {"fhr", &fhr, &fhrFresh, false}};
    int comparedDouble = 0, comparedFloat = 0;
    for (int n = 0; n < 50; ++n) {
        const Case c = randomCase(rng);
        const auto order = sortedOrder(c.haps);
        std::vector<double> want(c.haps.size());
        for (size_t h = 0; h < c.haps.size(); ++h) want[h] = naiveLog10(c.read, c.quals, c.haps[h]);
        for (const Pair& e : engines) {
            const std::vector<double> reused = scoreCase(*e.reuse, c, order, true);
            const std::vector<double> alone = scoreCase(*e.fresh, c, order, false);
            for (size_t h = 0; h < c.haps.size(); ++h) {
                if (e.isDouble) {
                    ASSERT_NEAR(reused[h], alone[h], 1e-12 * std::max(1.0, std::fabs(want[h])))
                        << e.name << " case " << n << " hap " << h;
                    if (want[h] > -250) {
                        ASSERT_NEAR(reused[h], want[h], 1e-9) << e.name << " case " << n << " hap " << h;
                        ++comparedDouble;
                    }
                } else if (want[h] > -30) {
                    ASSERT_NEAR(reused[h], want[h], 1e-3) << e.name << " case " << n << " hap " << h;
                    ASSERT_NEAR(alone[h], want[h], 1e-3) << e.name << " case " << n << " hap " << h;
                    ++comparedFloat;
                }
            }
        }
    }
    EXPECT_GT(comparedDouble, 500);
    EXPECT_GT(comparedFloat, 100);
}

TEST(PairHMMEngine, LoopOrdersAgree) {
    std::mt19937 rng(5);
    EngineRH<double> rh;
    EngineHR<double> hr;
    for (int n = 0; n < 40; ++n) {
        Case c = randomCase(rng, 120, 300, 16);
        auto order = sortedOrder(c.haps);
        auto a = scoreCase(rh, c, order, true);
        auto b = scoreCase(hr, c, order, true);
        for (size_t h = 0; h < a.size(); ++h) ASSERT_NEAR(a[h], b[h], 1e-10 * std::max(1.0, std::fabs(a[h])));
    }
}

template <typename E>
void checkSplits() {
    Probe<E> e;
    const std::string hap = "ACGTACGTAC";
    Case c{"ACGTAC", {}, {hap}};
    for (size_t i = 0; i < c.read.size(); ++i) c.quals.push_back({30, 45, 45, 10});
    e.resize(6, 12, 6);
    for (int i = 0; i < 6; ++i) e.setReadPosition(6, i, 30, 45, 45, 10);
    // Nothing to reuse: split at 5.
    const double first = e.computeLikelihood(6, c.read.data(), 10, hap.data(), false);
    EXPECT_EQ(e.fwd(), 5);
    EXPECT_EQ(e.bwd(), 5);
    // The same haplotype again: nothing computed, the same value exactly.
    EXPECT_EQ(e.computeLikelihood(6, c.read.data(), 10, hap.data(), false), first);
    EXPECT_EQ(e.fwd(), 5);
    EXPECT_EQ(e.bwd(), 5);
    // Prefix 4 and suffix 3 in common with a 10-base haplotype: split at 6, B = 4.
    const std::string other = "ACGTTTTTAC";  // differs from "ACGTACGTAC" at 4..6, so P = 4, S = 3
    const double v = e.computeLikelihood(6, c.read.data(), 10, other.data(), false);
    EXPECT_EQ(e.fwd(), 6);
    EXPECT_EQ(e.bwd(), 4);
    EXPECT_NEAR(v, naiveLog10(c.read, c.quals, other), 1e-6);
    // Longer haplotypes sharing the end move the split left until P = 0, S = H - 1 gives G = 1.
    const std::string h11 = "GACGTACGTAC", h12 = "TTACGTACGTAC", h10 = "CCGTACGTAC";
    e.computeLikelihood(6, c.read.data(), 10, hap.data(), false);  // the first haplotype again
    for (const std::string* h : {&h11, &h12, &h10}) {
        const double got = e.computeLikelihood(6, c.read.data(), int(h->size()), h->data(), false);
        EXPECT_NEAR(got, naiveLog10(c.read, c.quals, *h), 1e-6) << *h;
    }
    EXPECT_EQ(e.fwd(), 1);
    EXPECT_EQ(e.bwd(), 9);
}

TEST(PairHMMEngine, ReuseAndSplitColumns) {
    checkSplits<EngineRH<double>>();
    checkSplits<EngineHR<double>>();
    checkSplits<EngineRH<float>>();
    checkSplits<EngineHR<float>>();
}

TEST(PairHMMEngine, EmissionRules) {
    EngineRH<double> e;
    std::vector<Quals> q(8, {30, 45, 45, 10});
    auto score = [&](const std::string& read, const std::string& hap) {
        e.resize(8, 16, 8);
        for (int i = 0; i < static_cast<int>(read.size()); ++i) e.setReadPosition(int(read.size()), i, 30, 45, 45, 10);
        return e.computeLikelihood(int(read.size()), read.data(), int(hap.size()), hap.data(), false);
    };
    // An all-'N' read scores the match prior everywhere, whatever the haplotype.
    EXPECT_DOUBLE_EQ(score("NNNNNNNN", "ACGTACGTACGTACGT"), score("NNNNNNNN", "TTTTGGGGCCCCAAAA"));
    // A lower-case base does not match its upper-case counterpart.
    EXPECT_LT(score("acgtacgt", "ACGTACGTACGTACGT"), score("ACGTACGT", "ACGTACGTACGTACGT") - 3);
    EXPECT_NEAR(score("acgtacgt", "ACGTACGTACGTACGT"), naiveLog10("acgtacgt", q, "ACGTACGTACGTACGT"), 1e-9);
    // L = 1: forward sum and start row only.
    EXPECT_NEAR(score("G", "ACGTACGTACGTACGT"), naiveLog10("G", q, "ACGTACGTACGTACGT"), 1e-9);
}

// A read handed over in one call (quality characters, one gap continuation) scores bit for bit what
// the same read set position by position scores, in every engine: reads of several lengths one after
// another on one engine, gap-quality characters below '!' included. On a thread of its own: the
// vector engines set flush-to-zero on the thread that builds them.
void checkWholeReadSetup() {
    std::mt19937 rng(23);
    const char* const names[] = {"drh", "frh", "dhr", "fhr", "drhsse", "frhsse", "dhrsse", "fhrsse",
                                 "drhavx", "frhavx", "dhravx", "fhravx"};
    int engines = 0;
    for (const char* name : names) {
        std::unique_ptr<PairHMM::Engine> whole, single;
        try {
            whole = createPairHMMEngine(name);
            single = createPairHMMEngine(name);
        } catch (const std::runtime_error&) {
            continue;  // the processor lacks the instruction set
        }
        ++engines;
        for (int n = 0; n < 30; ++n) {
            Case c = randomCase(rng, 180, 300, 6);
            const int L = static_cast<int>(c.read.size());
            const int cont = std::uniform_int_distribution<int>(0, 40)(rng);
            std::vector<uint8_t> quals(L);
            std::string ins(L, ' '), del(L, ' ');
            for (int i = 0; i < L; ++i) {
                quals[i] = static_cast<uint8_t>(c.quals[i].q | (rng() % 4 == 0 ? 128 : 0));
                ins[i] = static_cast<char>(std::uniform_int_distribution<int>(20, 110)(rng));
                del[i] = n % 2 ? ins[i] : static_cast<char>(std::uniform_int_distribution<int>(20, 110)(rng));
            }
            int hmax = 0;
            for (const auto& h : c.haps) hmax = std::max(hmax, static_cast<int>(h.size()));
            whole->resize(L, hmax, L);
            single->resize(L, hmax, L);
            whole->setRead(L, quals.data(), ins.data(), del.data(), cont);
            for (int i = 0; i < L; ++i)
                single->setReadPosition(L, i, quals[i] & 127, (static_cast<unsigned char>(ins[i]) - 33) & 127,
                                        (static_cast<unsigned char>(del[i]) - 33) & 127, cont & 127);
            for (int h : sortedOrder(c.haps)) {
                const int H = static_cast<int>(c.haps[h].size());
                const double a = whole->computeLikelihood(L, c.read.data(), H, c.haps[h].data(), false);
                const double b = single->computeLikelihood(L, c.read.data(), H, c.haps[h].data(), false);
                ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0) << name << " case " << n << " hap " << h << ": " << a << " " << b;
            }
        }
    }
    EXPECT_GE(engines, 4);
}

TEST(PairHMMEngine, WholeReadSetupEqualsPositions) {
    std::thread t(checkWholeReadSetup);
    t.join();
}

TEST(PairHMMEngine, StartupConstants) {
    EXPECT_EQ(PairHMMEngineBase<double>::initialScale, std::ldexp(1.0, 120));
    EXPECT_EQ(PairHMMEngineBase<float>::initialScale, std::ldexp(1.0f, 120));
    EXPECT_NEAR(PairHMMEngineBase<double>::log10InitialScale, 36.1236, 1e-4);
    EXPECT_NEAR(PairHMMEngineBase<float>::log10InitialScale, 36.1236, 1e-4);
}

}  // namespace

}  // namespace korva::pairhmm
