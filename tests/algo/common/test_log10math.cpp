// Tests of the log10 tables and the log10-space arithmetic, in double and float.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "algo/common/log10math.h"

namespace korva {

namespace {

// Checks the global log10 tables and the functions that add, choose and normalise in log10 space.
// Table tests compare sizes and single entries with closed formulas. The arithmetic tests compare
// results with direct computation through pow, log10 and lgamma, and the float tests use the
// double results as their reference. The tables are shared by the whole process and can grow
// during a run, so tests that depend on their length use lower bounds or read the current size
// first.
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Log10Tables, SizesAndEntries) {
    for (auto* t : {&log10TablesDouble}) {
        // A lower bound, since ensureLog10Tables may already have lengthened the table in this
        // process. The log10 and factorial tables must still match in length.
        EXPECT_GE(t->log10Table.size(), 201u);
        EXPECT_EQ(t->log10Table.size(), t->log10FactorialTable.size());
        // Differences from 0 to 8 in steps of 1e-4, both ends included: 8 / 1e-4 + 1 = 80001.
        EXPECT_EQ(t->jacobianTable.size(), 80001u);
        // One entry per unordered pair of qualities 0 to 254: 255 * 256 / 2 = 32640.
        EXPECT_EQ(t->qualPairTable.size(), 32640u);
        EXPECT_EQ(t->qualErrorTable.size(), 128u);
    }
    EXPECT_EQ(log10TablesFloat.jacobianTable.size(), 80001u);
    EXPECT_EQ(log10TablesDouble.log10Table[0], -kInf);
    EXPECT_EQ(log10TablesDouble.log10FactorialTable[0], 0.0);
    EXPECT_NEAR(log10TablesDouble.log10FactorialTable[10], std::log10(3628800.0), 1e-12);
    EXPECT_NEAR(log10TablesDouble.jacobianTable[0], std::log10(2.0), 1e-15);
    // The tolerance is far below the rounding error of 1 + 1e-8 itself, so the entry has to come
    // from the same rounded sum. A log1p result would differ by about 2.6e-17 and fail.
    EXPECT_NEAR(log10TablesDouble.jacobianTable[80000], std::log10(1.0 + 1e-8), 1e-20);
    EXPECT_DOUBLE_EQ(log10TablesDouble.qualErrorTable[30], 1e-3);
    EXPECT_EQ(log10TablesDouble.qualErrorTable[0], 1.0);
    // The recalibration code's name for the same table.
    EXPECT_EQ(&phredErrorProbability, &log10TablesDouble.qualErrorTable);
    EXPECT_EQ(phredErrorProbability[20], log10TablesDouble.qualErrorTable[20]);
}

TEST(Log10Tables, QualPairTable) {
    const auto& t = log10TablesDouble.qualPairTable;
    // An entry is 1 - e1 - e2 with e = 10^(-q/10); two qualities of 30 give 1 - 0.001 - 0.001.
    EXPECT_NEAR(t[qualPairIndex(30, 30)], 1.0 - 2e-3, 1e-12);
    EXPECT_EQ(t[qualPairIndex(0, 0)], 0.0);
    // Here e is about 0.501, so 1 - 2e is slightly negative and the entry is held at exactly 0.
    // The pair (0, 0) would otherwise give -1.
    EXPECT_EQ(t[qualPairIndex(3, 3)], 0.0);
    EXPECT_EQ(t[qualPairIndex(254, 0)], 0.0);
    EXPECT_EQ(qualPairIndex(10, 40), qualPairIndex(40, 10));
    EXPECT_NEAR(t[qualPairIndex(40, 20)], 1.0 - 1e-4 - 1e-2, 1e-12);
    // More than 8 orders apart: the smaller error probability is dropped.
    EXPECT_NEAR(t[qualPairIndex(120, 30)], 1.0 - 1e-3, 1e-12);
    // The highest pair must land on the last slot, which ties the index formula to the table size.
    EXPECT_EQ(t.back(), t[qualPairIndex(254, 254)]);
}

TEST(Log10Math, UnitCases) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        double got;
        double want;  // NaN: the result must be NaN
    };
    // The last argument of log10BinomialTerm is a log10 probability: 0.0 means p = 1, -inf means p
    // = 0, and 0.5 would be p above 1, hence NaN. A tiny positive value such as 1e-19 is accepted
    // as rounding noise. For the sums, a gap of exactly 8 already returns the larger term
    // unchanged, although log10(1 + 1e-8) is about 4.3e-9.
    const Case cases[] = {
        {"jacobian(0,-8)", jacobianLog10Sum(0.0, -8.0), 0.0},
        {"jacobian(-8,0)", jacobianLog10Sum(-8.0, 0.0), 0.0},
        {"jacobian(3,3)", jacobianLog10Sum(3.0, 3.0), 3.0 + std::log10(2.0)},
        {"jacobian(-inf,-2)", jacobianLog10Sum(-kInf, -2.0), -2.0},
        {"jacobian(-2,-inf)", jacobianLog10Sum(-2.0, -kInf), -2.0},
        {"jacobian(-inf,-inf)", jacobianLog10Sum(-kInf, -kInf), -kInf},
        {"jacobian(nan,1)", jacobianLog10Sum(nan, 1.0), nan},
        {"jacobian(1,nan)", jacobianLog10Sum(1.0, nan), nan},
        {"jacobian3", jacobianLog10Sum(-1.0, -1.0, -kInf), -1.0 + std::log10(2.0)},
        {"cachedLog10(0)", cachedLog10(0), -kInf},
        {"cachedLog10(-1)", cachedLog10(-1), nan},
        {"cachedLog10(100)", cachedLog10(100), 2.0},
        {"cachedLog10(1000)", cachedLog10(1000), 3.0},
        {"log10Factorial(-1)", log10Factorial(-1), nan},
        {"log10Choose(5,6)", log10Choose(5, 6), nan},
        {"log10Choose(5,0)", log10Choose(5, 0), 0.0},
        {"log10Choose(-1,0)", log10Choose(-1, 0), nan},
        {"log10BinomialTerm(10,10,0)", log10BinomialTerm(10, 10, 0.0), 0.0},
        {"log10BinomialTerm(10,3,0)", log10BinomialTerm(10, 3, 0.0), -kInf},
        {"log10BinomialTerm(10,0,-inf)", log10BinomialTerm(10, 0, -kInf), 0.0},
        {"log10BinomialTerm(4,2,0.5)", log10BinomialTerm(4, 2, 0.5), nan},
        {"log10BinomialTerm(4,2,1e-19)", log10BinomialTerm(4, 2, 1e-19), std::log10(6.0) + 2e-19},
        {"log10SumLog10 of -inf", [] { std::vector<double> v{-kInf, -kInf}; return log10SumLog10(v); }(), -kInf},
        {"log10SumLog10 empty", [] { std::vector<double> v; return log10SumLog10(v); }(), -kInf},
    };
    for (const Case& c : cases) {
        // NaN equals nothing, itself included, so it needs its own test before any comparison.
        if (std::isnan(c.want)) {
            // The difference of two equal infinities is NaN, which no tolerance can bound, so
            // infinities are compared exactly. Zeros are too, because those rows promise an exact
            // 0.
            EXPECT_TRUE(std::isnan(c.got)) << c.what << " = " << c.got;
        } else if (std::isinf(c.want) || c.want == 0.0) {
            EXPECT_EQ(c.got, c.want) << c.what;
        } else {
            EXPECT_NEAR(c.got, c.want, 1e-12) << c.what;
        }
    }
    // Beyond the factorial table: lgamma.
    EXPECT_NEAR(log10Factorial(1000), std::lgamma(1001.0) / std::log(10.0), 1e-9);
    // 1000 * 999 / 2 = 499500; the arguments lie past the 201 entries the tables are sure to have.
    EXPECT_NEAR(log10Choose(1000, 2), std::log10(499500.0), 1e-9);
    // Binomial term against the direct formula: 3 successes of 7 at p = 0.2.
    EXPECT_NEAR(log10BinomialTerm(7, 3, std::log10(0.2)), std::log10(35 * 0.008 * std::pow(0.8, 4)), 1e-12);
}

TEST(Log10Math, JacobianAgainstDirectFormula) {
    std::mt19937 rng(7);
    // Gaps between the two values reach 20, so the pairs fall on both sides of the cutoff at 8.
    std::uniform_real_distribution<double> u(-20.0, 0.0);
    for (int i = 0; i < 20000; ++i) {
        double a = u(rng), b = u(rng);
        // log10(1 + 10^-d) is steepest at d = 0, with slope 1/2, so being half a step (5e-5) off
        // in d costs at most 2.5e-5.
        double want = std::log10(std::pow(10.0, a) + std::pow(10.0, b));
        // The table's step of 1e-4 in the difference bounds the error at 2.5e-5.
        ASSERT_NEAR(jacobianLog10Sum(a, b), want, 2.6e-5) << a << " " << b;
        // The looser limit leaves room for rounding the inputs to float, up to about 1e-6 each
        // near -20.
        ASSERT_NEAR(jacobianLog10Sum(float(a), float(b)), want, 3e-5) << a << " " << b;
    }
}

TEST(Log10Math, RangeSumAndNormalisation) {
    std::vector<double> v{-1.0, -2.0, -3.0};
    double want = std::log10(0.1 + 0.01 + 0.001);
    EXPECT_NEAR(log10SumLog10(v), want, 1e-14);
    EXPECT_NEAR(log10SumLog10(v.data(), v.data() + 3), want, 1e-14);
    EXPECT_NEAR(log10SumLog10(v, 1), std::log10(0.011), 1e-14);
    // The end index is exclusive: 1 to 2 covers v[1] alone.
    EXPECT_NEAR(log10SumLog10(v, 1, 2), -2.0, 1e-14);

    std::vector<double> p = v;
    normalizeFromLog10(p, false);
    EXPECT_NEAR(p[0] + p[1] + p[2], 1.0, 1e-14);
    EXPECT_NEAR(p[0], 0.1 / 0.111, 1e-14);
    std::vector<double> l = v;
    normalizeFromLog10(l, true);
    EXPECT_NEAR(l[1], std::log10(0.01 / 0.111), 1e-14);
    std::vector<double> k = v;
    // The third argument only shifts the values so that the maximum becomes 0. They stay in log10
    // space although the second argument is false.
    normalizeFromLog10(k, false, true);
    EXPECT_EQ(k, (std::vector<double>{0.0, -1.0, -2.0}));

    // Empty ranges and ranges without a finite value stay as they are.
    std::vector<double> empty;
    normalizeFromLog10(empty, true);
    EXPECT_TRUE(empty.empty());
    std::vector<double> none{-kInf, -kInf};
    normalizeFromLog10(none, true);
    EXPECT_EQ(none[0], -kInf);
    EXPECT_EQ(none[1], -kInf);
}

TEST(Log10Math, FloatTwinsAgreeWithDoubles) {
    const float fnan = std::numeric_limits<float>::quiet_NaN();
    // The parameter is an int, so float has to be named explicitly; log10BinomialTerm and
    // jacobianLog10Sum pick it up from their arguments.
    for (int n : {1, 2, 17, 200, 1000}) EXPECT_NEAR(cachedLog10<float>(n), cachedLog10(n), 1e-6) << n;
    EXPECT_EQ(cachedLog10<float>(0), -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(cachedLog10<float>(-3)));
    // The tolerance is relative, but never below 1e-6: log10(0!) is 0 and would otherwise demand
    // an exact match.
    for (int n : {0, 5, 50, 150}) {
        // Float running sums of 150 terms keep about 1e-6 relative precision.
        EXPECT_NEAR(log10Factorial<float>(n), log10Factorial(n), 1e-6 * std::max(1.0, log10Factorial(n))) << n;
    }
    EXPECT_NEAR(log10Choose<float>(40, 7), log10Choose(40, 7), 1e-5);
    EXPECT_TRUE(std::isnan(log10Choose<float>(5, 6)));
    EXPECT_EQ(log10BinomialTerm(10, 10, 0.0f), 0.0f);
    EXPECT_TRUE(std::isnan(log10BinomialTerm(4, 2, 0.5f)));
    EXPECT_NEAR(log10BinomialTerm(7, 3, std::log10(0.2f)), log10BinomialTerm(7, 3, std::log10(0.2)), 1e-6);
    EXPECT_EQ(jacobianLog10Sum(0.0f, -8.0f), 0.0f);
    EXPECT_NEAR(jacobianLog10Sum(-1.5f, -1.5f), jacobianLog10Sum(-1.5, -1.5), 1e-6);
    EXPECT_TRUE(std::isnan(jacobianLog10Sum(fnan, 1.0f)));
    EXPECT_EQ(jacobianLog10Sum(-std::numeric_limits<float>::infinity(), -3.0f), -3.0f);
    // A stride of 997 samples 81 entries, enough to compare the twins along the whole table.
    for (int i = 0; i < 80001; i += 997)
        ASSERT_NEAR(log10TablesFloat.jacobianTable[i], log10TablesDouble.jacobianTable[i], 1e-6) << i;
    for (int i = 0; i < 32640; i += 37)
        ASSERT_NEAR(log10TablesFloat.qualPairTable[i], log10TablesDouble.qualPairTable[i], 1e-6) << i;
    // Purely relative here, because the entry for q = 127 is about 2e-13 and an absolute 1e-6
    // would accept even 0.
    for (int q = 0; q < 128; ++q)
        ASSERT_NEAR(log10TablesFloat.qualErrorTable[q], log10TablesDouble.qualErrorTable[q],
                    1e-6 * log10TablesDouble.qualErrorTable[q])
            << q;
    std::vector<float> vf{-1.0f, -2.0f, -3.0f};
    EXPECT_NEAR(log10SumLog10(vf), std::log10(0.111), 1e-6);
    normalizeFromLog10(vf, false);
    EXPECT_NEAR(vf[0] + vf[1] + vf[2], 1.0f, 1e-6);
}

// The growth outlasts this test, as the tables are global.
TEST(Log10Math, EnsureGrowsTables) {
    // Starting from the current size forces a real extension whatever ran earlier.
    size_t before = log10TablesDouble.log10Table.size();
    int n = static_cast<int>(before) + 50;
    ensureLog10Tables(n);
    // The argument is a count of entries, not the highest index: n - 1 is the last valid one.
    ASSERT_EQ(log10TablesDouble.log10Table.size(), size_t(n));
    ASSERT_EQ(log10TablesDouble.log10FactorialTable.size(), size_t(n));
    EXPECT_NEAR(log10TablesDouble.log10Table[n - 1], std::log10(double(n - 1)), 1e-15);
    // Entry n - 1 holds log10((n - 1)!), and lgamma(n) is ln((n - 1)!).
    EXPECT_NEAR(log10TablesDouble.log10FactorialTable[n - 1], std::lgamma(double(n)) / std::log(10.0), 1e-9);
    ensureLog10Tables(10);  // never shrinks
    EXPECT_EQ(log10TablesDouble.log10Table.size(), size_t(n));
    ensureLog10Tables<float>(300);
    EXPECT_GE(log10TablesFloat.log10Table.size(), 300u);
    EXPECT_NEAR(log10TablesFloat.log10Table[299], std::log10(299.0), 1e-6);
}

}  // namespace

}  // namespace korva
