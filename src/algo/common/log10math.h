// Log10-space arithmetic of the callers: start-up tables (log10, log10 factorial, Jacobian correction, quality pair and error probabilities) and the functions on them, in double and float.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace korva::inline common {

// One set of tables. Two process-wide instances exist, `log10TablesDouble` and
// `log10TablesFloat`, filled before any other static initialiser of the program runs.
//   log10Table[i]          log10(i); entry 0 is -infinity (kLog10TableStartSize entries, filled at start-up)
//   log10FactorialTable[i] log10(i!) as a running sum of log10Table (same length as log10Table)
//   jacobianTable[i]       log10(1 + 10^(-i/10000)), i = 0..80000: the correction for a difference
//                          of i/10000 between two log10 values
//   qualPairTable          triangle of 255 rows: entry (j, k), k <= j, at j(j+1)/2 + k is the probability
//                          that neither of two bases of qualities j and k is wrong, 0 when their error
//                          probabilities add up to 1 or more
//   qualErrorTable[q]      10^(-q/10), q = 0..127
template <typename T>
struct Log10Tables {
    std::vector<T> log10Table;
    std::vector<T> log10FactorialTable;
    std::vector<T> jacobianTable;
    std::vector<T> qualPairTable;
    std::vector<T> qualErrorTable;
};

// Every size an algo of this program looks up by table: 2 x samples + 1 for callers of up to 512
// samples, and the power tables of TNsnv up to depth 1024. The tables are filled once before main
// runs and no algo grows them, so that what one algo computes (log10Factorial takes lgamma past the
// tables' end) does not depend on the other algos of its pass.
constexpr int kLog10TableStartSize = 1026;
constexpr int kJacobianTableSize = 80001;
constexpr double kJacobianStep = 0.0001;  // resolution of jacobianTable in the difference
constexpr double kJacobianCutoff = 8.0;   // differences of 8 or more are not corrected
constexpr int kQualPairRows = 255;
constexpr int kQualPairTableSize = kQualPairRows * (kQualPairRows + 1) / 2;  // 32640
constexpr int kQualErrorTableSize = 128;
constexpr double kLog10Two = 0.30102999566398120;  // log10(2)

extern Log10Tables<double> log10TablesDouble;
extern Log10Tables<float> log10TablesFloat;

// The double error-probability table under the name the recalibration code uses.
extern const std::vector<double>& phredErrorProbability;

template <typename T>
inline Log10Tables<T>& log10Tables();
template <>
inline Log10Tables<double>& log10Tables<double>() { return log10TablesDouble; }
template <>
inline Log10Tables<float>& log10Tables<float>() { return log10TablesFloat; }

// Index of entry (j, k) of qualPairTable; the larger quality goes first.
inline int qualPairIndex(int j, int k) { return j >= k ? j * (j + 1) / 2 + k : k * (k + 1) / 2 + j; }

// Grows log10Table and log10FactorialTable of that precision to n entries when they are shorter.
// Only for tools and tests: during a run the tables keep their start-up size (see above).
template <typename T = double>
void ensureLog10Tables(int n);
template <>
void ensureLog10Tables<double>(int n);
template <>
void ensureLog10Tables<float>(int n);

// log10(n): NaN for n < 0, the table entry when the table holds n, otherwise computed.
template <typename T = double>
inline T cachedLog10(int n) {
    const std::vector<T>& t = log10Tables<T>().log10Table;
    if (n < 0) return std::numeric_limits<T>::quiet_NaN();
    if (static_cast<size_t>(n) < t.size()) return t[n];
    return static_cast<T>(std::log10(static_cast<double>(n)));
}

// log10(n!): NaN for n < 0, the table entry when the table holds n, otherwise from lgamma.
template <typename T = double>
inline T log10Factorial(int n) {
    const std::vector<T>& t = log10Tables<T>().log10FactorialTable;
    if (n < 0) return std::numeric_limits<T>::quiet_NaN();
    if (static_cast<size_t>(n) < t.size()) return t[n];
    int sign = 0;  // lgamma_r: lgamma sets the process-wide signgam, which walker threads would race on
    return static_cast<T>(::lgamma_r(n + 1.0, &sign) * 0.4342944819032518);
}

// log10 of the binomial coefficient n over k; NaN when n < 0, k < 0 or n < k.
template <typename T = double>
inline T log10Choose(int n, int k) {
    if (n < 0 || k < 0 || n < k) return std::numeric_limits<T>::quiet_NaN();
    return log10Factorial<T>(n) - log10Factorial<T>(k) - log10Factorial<T>(n - k);
}

// log10 probability of k successes in n trials of success probability 10^log10p.
// NaN when log10p > 1e-18. A factor whose count is 0 is left out, so p = 1 with k = n and
// p = 0 with k = 0 give probability 1 instead of 0 x infinity.
double log10BinomialTerm(int n, int k, double log10p);
float log10BinomialTerm(int n, int k, float log10p);

// log10(10^a + 10^b) by one table lookup; exact (the larger value) when the values differ by
// 8 or more or one is -infinity. NaN in, NaN out.
inline double jacobianLog10Sum(double a, double b) {
    const double big = a > b ? a : b;
    const double small = a > b ? b : a;
    const double d = big - small;
    if (d < kJacobianCutoff) {
        return big + log10TablesDouble.jacobianTable[static_cast<int>(d * 10000.0 + 0.5)];
    }
    if (d >= kJacobianCutoff) return big;
    // d is NaN: a NaN argument (a + b is NaN) or two equal infinities (a + b is that infinity).
    return a + b;
}

inline float jacobianLog10Sum(float a, float b) {
    const float big = a > b ? a : b;
    const float small = a > b ? b : a;
    const float d = big - small;
    if (d < static_cast<float>(kJacobianCutoff)) {
        return big + log10TablesFloat.jacobianTable[static_cast<int>(d * 10000.0f + 0.5f)];
    }
    if (d >= static_cast<float>(kJacobianCutoff)) return big;
    return a + b;
}

inline double jacobianLog10Sum(double a, double b, double c) { return jacobianLog10Sum(a, jacobianLog10Sum(b, c)); }
inline float jacobianLog10Sum(float a, float b, float c) { return jacobianLog10Sum(a, jacobianLog10Sum(b, c)); }

// log10 of the sum of 10^x over [first, last); -infinity for an empty range or when every value is -infinity.
double log10SumLog10(const double* first, const double* last);
float log10SumLog10(const float* first, const float* last);
double log10SumLog10(const std::vector<double>& v, size_t begin, size_t end);
double log10SumLog10(const std::vector<double>& v, size_t begin = 0);
float log10SumLog10(const std::vector<float>& v, size_t begin, size_t end);
float log10SumLog10(const std::vector<float>& v, size_t begin = 0);

// Rewrites log10 values in place. keepInLogSpace: subtract the maximum. Otherwise normalise to
// probabilities summing to 1, kept as log10 values when takeLog10OfOutput is set. An empty range,
// or one without any value above -infinity, is left unchanged.
void normalizeFromLog10(double* first, double* last, bool takeLog10OfOutput, bool keepInLogSpace = false);
void normalizeFromLog10(float* first, float* last, bool takeLog10OfOutput, bool keepInLogSpace = false);
void normalizeFromLog10(std::vector<double>& v, bool takeLog10OfOutput, bool keepInLogSpace = false);
void normalizeFromLog10(std::vector<float>& v, bool takeLog10OfOutput, bool keepInLogSpace = false);

}  // namespace korva::inline common
