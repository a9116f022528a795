// Strand-table tests, the exact Hardy-Weinberg test and the rank-sum test of the site annotators.
#include "algo/common/sitestats.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "algo/common/log10math.h"

namespace korva::inline common {

double fisherTableProbability(const StrandTable t) {
    const int a = t[0], b = t[1], c = t[2], d = t[3];
    const int n = a + b + c + d;
    const double l = log10Factorial<double>(a + b) + log10Factorial<double>(c + d) + log10Factorial<double>(a + c) +
                     log10Factorial<double>(b + d) - log10Factorial<double>(a) - log10Factorial<double>(b) -
                     log10Factorial<double>(c) - log10Factorial<double>(d) - log10Factorial<double>(n);
    return std::exp(2.302585092994046 * l);
}

double fisherExactTest(StrandTable t) {
    const int total = t[0] + t[1] + t[2] + t[3];
    if (total > 400)
        for (int i = 0; i < 4; ++i) t[i] = int(t[i] * (200.0 / total));
    const double p0 = fisherTableProbability(t);
    const double limit = p0 * (1 + 1e-10);
    double sum = p0;
    // Every other table with the same margins lies on the line (a - k, b + k, c + k, d - k).
    for (int dir : {1, -1}) {
        int m[4] = {t[0], t[1], t[2], t[3]};
        for (;;) {
            m[0] -= dir;
            m[1] += dir;
            m[2] += dir;
            m[3] -= dir;
            if (m[0] < 0 || m[1] < 0 || m[2] < 0 || m[3] < 0) break;
            const double p = fisherTableProbability(m);
            if (p <= limit) sum += p;
        }
    }
    return std::min(1.0, sum);
}

double strandOddsRatio(StrandTable t) {
    for (int i = 0; i < 4; ++i) t[i] += 1;
    const double rf = t[0], rr = t[1], af = t[2], ar = t[3];
    const double r = (rf * ar) / (rr * af);
    const double refRatio = std::min(rf, rr) / std::max(rf, rr);
    const double altRatio = std::min(af, ar) / std::max(af, ar);
    return std::log((r + 1 / r) * refRatio / altRatio);
}

double hardyWeinbergExactTest(int& homRef, int het, int& homVar) {
    if (homRef > homVar) std::swap(homRef, homVar);
    const long rare = 2L * homRef + het, common = 2L * homVar + het, n = long(homRef) + het + homVar;
    if (rare < 2) return 0.5;
    long mid = long(std::floor(double(rare) * double(common) / double(2 * n - 1)));
    if ((mid ^ rare) & 1) ++mid;
    // Heterozygote counts share the parity of the rare allele's copies; start at the mode, where
    // the probability is largest, and walk out in steps of two.
    std::vector<double> p(size_t(rare) + 1, 0.0);
    p[mid] = 1;
    double sum = 1;
    for (long h = mid; h + 2 <= rare; h += 2) {
        p[h + 2] = p[h] * double(rare - h) * double(common - h) / (double(h + 2) * double(h + 1));
        sum += p[h + 2];
    }
    for (long h = mid; h - 2 >= 0; h -= 2) {
        p[h - 2] = p[h] * double(h) * double(h - 1) / (double(rare - h + 2) * double(common - h + 2));
        sum += p[h - 2];
    }
    double tail = 0.5 * p[het];
    for (long h = het + 2; h <= rare; h += 2) tail += p[h];
    return tail / sum;
}

double mannWhitneyUProbability(int m, int n, int u) {
    if (u < 0) return 0;
    if (u > m * n / 2) u = m * n - u;
    if (u < 0) return 0;
    const int a = std::min(m, n), b = std::max(m, n);
    if (b == 0) return u == 0 ? 1 : 0;
    // The largest value comes from the larger sample (it adds nothing to u) or from the smaller one
    // (it beats all b values of the other).
    double s = b * mannWhitneyUProbability(a, b - 1, u);
    if (a > 0) s += a * mannWhitneyUProbability(a - 1, b, u - b);
    return s / (a + b);
}

double rankSumTest(const std::vector<double>& alt, const std::vector<double>& ref) {
    const size_t m = alt.size(), n = ref.size();
    if (m == 0 || n == 0) return NAN;
    // U = pairs with x > y plus half the ties, from the midranks of the merged values.
    std::vector<std::pair<double, int>> all;
    all.reserve(m + n);
    for (double x : alt) all.emplace_back(x, 1);
    for (double y : ref) all.emplace_back(y, 0);
    std::sort(all.begin(), all.end(), [](const auto& l, const auto& r) { return l.first < r.first; });
    double rankSum = 0;  // twice the alternate values' rank sum (midranks stay integral)
    for (size_t i = 0; i < all.size();) {
        size_t j = i;
        int alts = 0;
        while (j < all.size() && all[j].first == all[i].first) alts += all[j++].second;
        rankSum += double(alts) * double(i + 1 + j);  // midrank (i + 1 + j) / 2, doubled
        i = j;
    }
    const double M = double(m), N = double(n);
    const double u = rankSum / 2 - M * (M + 1) / 2;
    if (m > 8 || n > 8 || (n == 8 && m > 5)) return (u - (M * N + 1) / 2) / std::sqrt((M + N + 1) * M * N / 12);
    const double q = mannWhitneyUProbability(int(m), int(n), int(std::lround(u)));
    const double v = -std::log(q * q * 2 * M_PI * (M + N + 2) * M * N / 12);
    if (v < 0) return 0;
    return u - M * N / 2 < 0 ? -std::sqrt(v) : std::sqrt(v);
}

}  // namespace korva::inline common
