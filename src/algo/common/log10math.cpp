// Filling of the log10 tables at start-up and the range functions of log10-space arithmetic.
#include "algo/common/log10math.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace korva::inline common {

// Empty vectors are constant-initialised; the filler below runs first among dynamic initialisers.
Log10Tables<double> log10TablesDouble;
Log10Tables<float> log10TablesFloat;
const std::vector<double>& phredErrorProbability = log10TablesDouble.qualErrorTable;

namespace {

template <typename T>
void growLog10(Log10Tables<T>& t, int n) {
    size_t old = t.log10Table.size();
    if (n <= 0 || static_cast<size_t>(n) <= old) return;
    t.log10Table.resize(n);
    t.log10FactorialTable.resize(n);
    for (size_t i = old; i < static_cast<size_t>(n); ++i) {
        if (i == 0) {
            t.log10Table[0] = -std::numeric_limits<T>::infinity();
            t.log10FactorialTable[0] = 0;
            continue;
        }
        t.log10Table[i] = static_cast<T>(std::log10(static_cast<double>(i)));
        // Running sum in the table's own precision.
        t.log10FactorialTable[i] = t.log10FactorialTable[i - 1] + t.log10Table[i];
    }
}

// Entry (j, k), k <= j: 10^d is the sum of the two error probabilities; the smaller one is dropped
// when it is more than 8 orders of magnitude below the larger.
double qualPairValue(int j, int k) {
    double d = -k / 10.0;
    if (j - k <= 80) d += std::log10(1.0 + std::pow(10.0, -(j - k) / 10.0));
    double e = std::pow(10.0, d);
    if (e >= 1.0) return 0.0;
    return std::pow(10.0, 0.4342944819032518 * std::log1p(-e));  // 1 - e through log1p
}

void fillDouble(Log10Tables<double>& t) {
    growLog10(t, kLog10TableStartSize);
    t.jacobianTable.resize(kJacobianTableSize);
    for (int i = 0; i < kJacobianTableSize; ++i) {
        double x = std::pow(10.0, -i * kJacobianStep);
        t.jacobianTable[i] = std::log10(1.0 + x);
    }
    t.qualPairTable.resize(kQualPairTableSize);
    for (int j = 0; j < kQualPairRows; ++j)
        for (int k = 0; k <= j; ++k) t.qualPairTable[j * (j + 1) / 2 + k] = qualPairValue(j, k);
    t.qualErrorTable.resize(kQualErrorTableSize);
    for (int q = 0; q < kQualErrorTableSize; ++q) t.qualErrorTable[q] = std::pow(10.0, -q / 10.0);
}

// The float tables hold the double values rounded (every run start-up pays for the pow and log
// calls once, not twice); only the log10 factorial sums in float and the error probabilities are
// computed in float.
void fillFloat(Log10Tables<float>& t, const Log10Tables<double>& d) {
    growLog10(t, kLog10TableStartSize);
    t.jacobianTable.assign(d.jacobianTable.begin(), d.jacobianTable.end());
    t.qualPairTable.assign(d.qualPairTable.begin(), d.qualPairTable.end());
    t.qualErrorTable.resize(kQualErrorTableSize);
    for (int q = 0; q < kQualErrorTableSize; ++q) t.qualErrorTable[q] = std::pow(10.0f, -q / 10.0f);
}

template <typename T>
T sumRange(const T* first, const T* last) {
    if (first >= last) return -std::numeric_limits<T>::infinity();
    T m = *std::max_element(first, last);
    if (m < std::numeric_limits<T>::lowest()) return m;
    T sum = 0;
    for (const T* p = first; p != last; ++p) sum += std::pow(static_cast<T>(10), *p - m);
    return std::log10(sum) + m;
}

template <typename T>
void normalizeRange(T* first, T* last, bool takeLog10OfOutput, bool keepInLogSpace) {
    if (first >= last) return;
    T m = *std::max_element(first, last);
    if (!(m >= std::numeric_limits<T>::lowest())) return;  // nothing above -infinity (or NaN): no scale exists
    if (keepInLogSpace) {
        for (T* p = first; p != last; ++p) *p -= m;
        return;
    }
    T sum = 0;
    for (T* p = first; p != last; ++p) sum += std::pow(static_cast<T>(10), *p - m);
    T s = std::log10(sum) + m;
    for (T* p = first; p != last; ++p) *p = takeLog10OfOutput ? *p - s : std::pow(static_cast<T>(10), *p - s);
}

template <typename T>
T binomialTerm(int n, int k, T log10p) {
    if (log10p > static_cast<T>(1e-18)) return std::numeric_limits<T>::quiet_NaN();
    T c = log10p > 0 ? T(0) : static_cast<T>(std::log10(1.0 - std::pow(10.0, static_cast<double>(log10p))));
    T r = log10Choose<T>(n, k);
    if (k != 0) r += k * log10p;
    if (n != k) r += (n - k) * c;
    return r;
}

// Fills both instances before every ordinary static initialiser, so static tables elsewhere may use them.
struct TableFiller {
    TableFiller() {
        fillDouble(log10TablesDouble);
        fillFloat(log10TablesFloat, log10TablesDouble);
    }
};
TableFiller tableFiller __attribute__((init_priority(150)));

}  // namespace

template <>
void ensureLog10Tables<double>(int n) {
    growLog10(log10TablesDouble, n);
}

template <>
void ensureLog10Tables<float>(int n) {
    growLog10(log10TablesFloat, n);
}

double log10BinomialTerm(int n, int k, double log10p) { return binomialTerm<double>(n, k, log10p); }
float log10BinomialTerm(int n, int k, float log10p) { return binomialTerm<float>(n, k, log10p); }

double log10SumLog10(const double* first, const double* last) { return sumRange(first, last); }
float log10SumLog10(const float* first, const float* last) { return sumRange(first, last); }

double log10SumLog10(const std::vector<double>& v, size_t begin, size_t end) {
    end = std::min(end, v.size());
    if (begin >= end) return -std::numeric_limits<double>::infinity();
    return sumRange(v.data() + begin, v.data() + end);
}
double log10SumLog10(const std::vector<double>& v, size_t begin) { return log10SumLog10(v, begin, v.size()); }

float log10SumLog10(const std::vector<float>& v, size_t begin, size_t end) {
    end = std::min(end, v.size());
    if (begin >= end) return -std::numeric_limits<float>::infinity();
    return sumRange(v.data() + begin, v.data() + end);
}
float log10SumLog10(const std::vector<float>& v, size_t begin) { return log10SumLog10(v, begin, v.size()); }

void normalizeFromLog10(double* first, double* last, bool takeLog10OfOutput, bool keepInLogSpace) {
    normalizeRange(first, last, takeLog10OfOutput, keepInLogSpace);
}
void normalizeFromLog10(float* first, float* last, bool takeLog10OfOutput, bool keepInLogSpace) {
    normalizeRange(first, last, takeLog10OfOutput, keepInLogSpace);
}
void normalizeFromLog10(std::vector<double>& v, bool takeLog10OfOutput, bool keepInLogSpace) {
    normalizeRange(v.data(), v.data() + v.size(), takeLog10OfOutput, keepInLogSpace);
}
void normalizeFromLog10(std::vector<float>& v, bool takeLog10OfOutput, bool keepInLogSpace) {
    normalizeRange(v.data(), v.data() + v.size(), takeLog10OfOutput, keepInLogSpace);
}

}  // namespace korva::inline common
