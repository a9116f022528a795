// Tests of the small-matrix factorisations: known factors and inverses, argument and singularity codes, and the three routines checked against each other.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "algo/varcal/varcal_gmm.h"
#include "algo/varcal/varcal_linalg.h"
#include "algo/varcal/varcal_random.h"

namespace korva::varcal {

namespace {

// Column-major n x n storage from rows written as they read.
std::vector<double> columns(int n, const std::vector<double>& rows) {
    std::vector<double> a(size_t(n) * size_t(n));
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) a[size_t(i + j * n)] = rows[size_t(i * n + j)];
    return a;
}

double at(const std::vector<double>& a, int n, int i, int j) { return a[size_t(i + j * n)]; }

// A random symmetric positive definite n x n matrix (column-major): B B^T + n I.
std::vector<double> randomSpd(int n, JavaUtil::Random& r) {
    std::vector<double> b(size_t(n) * size_t(n)), a(b.size(), 0.0);
    for (double& v : b) v = r.nextDouble() * 4 - 2;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            for (int k = 0; k < n; ++k) a[size_t(i + j * n)] += at(b, n, i, k) * at(b, n, j, k);
            if (i == j) a[size_t(i + j * n)] += n;
        }
    return a;
}

int potrf(std::vector<double>& a, int n, const char* uplo = "L") {
    int info = 99;
    dpotrf_(uplo, &n, a.data(), &n, &info);
    return info;
}

int getrf(std::vector<double>& a, int n, std::vector<int>& pivots) {
    pivots.assign(size_t(n) + 1, 0);
    int info = 99;
    dgetrf_(&n, &n, a.data(), &n, pivots.data(), &info);
    return info;
}

int getri(std::vector<double>& a, int n, const std::vector<int>& pivots) {
    std::vector<double> work(size_t(std::max(1, n)));
    int lwork = std::max(1, n), info = 99;
    dgetri_(&n, a.data(), &n, pivots.data(), work.data(), &lwork, &info);
    return info;
}

}  // namespace

TEST(SmallFactorisations, KnownCholeskyFactor) {
    // A = L L^T with L = [2 0 0; 6 1 0; -8 5 3]: every step is exact.
    std::vector<double> a = columns(3, {4, 12, -16, 12, 37, -43, -16, -43, 98});
    std::vector<double> upper = a;
    ASSERT_EQ(potrf(a, 3), 0);
    const double l[3][3] = {{2, 0, 0}, {6, 1, 0}, {-8, 5, 3}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j <= i; ++j) EXPECT_EQ(at(a, 3, i, j), l[i][j]) << i << "," << j;
    // The strict upper triangle is left as it was.
    for (int i = 0; i < 3; ++i)
        for (int j = i + 1; j < 3; ++j) EXPECT_EQ(at(a, 3, i, j), at(upper, 3, i, j));
}

TEST(SmallFactorisations, CodesOfFaultsAndSingularMatrices) {
    const struct {
        const char* what;
        int n;
        std::vector<double> rows;
        int info;
        double stop;  // the diagonal element left at the stop
    } cholesky[] = {
        {"indefinite: 1 - 2 * 2 at the second step", 2, {1, 2, 2, 1}, 2, -3},
        {"zero", 2, {0, 0, 0, 0}, 1, 0},
        {"negative first element", 1, {-1}, 1, -1},
        {"not a number", 2, {NAN, 0, 0, 1}, 1, NAN},
    };
    for (const auto& c : cholesky) {
        std::vector<double> a = columns(c.n, c.rows);
        EXPECT_EQ(potrf(a, c.n), c.info) << c.what;
        const double left = at(a, c.n, c.info - 1, c.info - 1);
        if (std::isnan(c.stop)) {
            EXPECT_TRUE(std::isnan(left)) << c.what;
        } else {
            EXPECT_EQ(left, c.stop) << c.what;
        }
    }
    std::vector<double> a = columns(2, {4, 1, 1, 4});
    EXPECT_EQ(potrf(a, 2, "U"), -1);
    int n = 2, lda = 1, info = 0;
    dpotrf_("L", &n, a.data(), &lda, &info);
    EXPECT_EQ(info, -4);
    n = 0;
    dpotrf_("L", &n, a.data(), &lda, &info);
    EXPECT_EQ(info, 0);

    // Exactly singular: the factors are complete, U(2, 2) = 0, and there is no inverse.
    std::vector<int> pivots;
    std::vector<double> s = columns(2, {1, 2, 2, 4});
    EXPECT_EQ(getrf(s, 2, pivots), 2);
    EXPECT_EQ(at(s, 2, 1, 1), 0);
    EXPECT_EQ(getri(s, 2, pivots), 2);
    std::vector<double> work(1);
    int lwork = 1;
    n = 2;
    lda = 2;
    dgetri_(&n, s.data(), &lda, pivots.data(), work.data(), &lwork, &info);
    EXPECT_EQ(info, -6);
}

TEST(SmallFactorisations, KnownLuAndInverse) {
    // [1 2; 3 4]: row 2 is the pivot, U = [3 4; 0 2/3], the multiplier 1/3, the inverse [-2 1; 1.5 -0.5].
    std::vector<double> a = columns(2, {1, 2, 3, 4});
    std::vector<int> pivots;
    ASSERT_EQ(getrf(a, 2, pivots), 0);
    EXPECT_EQ(pivots[0], 2);
    EXPECT_EQ(pivots[1], 2);
    EXPECT_EQ(at(a, 2, 0, 0), 3);
    EXPECT_EQ(at(a, 2, 0, 1), 4);
    EXPECT_DOUBLE_EQ(at(a, 2, 1, 0), 1.0 / 3);
    EXPECT_DOUBLE_EQ(at(a, 2, 1, 1), 2.0 / 3);
    ASSERT_EQ(getri(a, 2, pivots), 0);
    const double inverse[2][2] = {{-2, 1}, {1.5, -0.5}};
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) EXPECT_NEAR(at(a, 2, i, j), inverse[i][j], 1e-15) << i << "," << j;
    // Determinant signs from the pivots: a swap negates.
    const struct {
        std::vector<double> rows;
        double det;
    } dets[] = {{{0, 1, 1, 0}, -1}, {{1, 2, 3, 4}, -2}, {{2, 0, 0, 3}, 6}, {{0, 0, 1, 0, 1, 0, 1, 0, 0}, -1},
                {{0, 1, 0, 0, 0, 1, 1, 0, 0}, 1}};
    for (const auto& d : dets) {
        const size_t n = d.rows.size() == 4 ? 2 : 3;
        DMatrix m(n, n);
        std::copy(d.rows.begin(), d.rows.end(), m.data().begin());
        EXPECT_NEAR(luDeterminant(m), d.det, 1e-15);
    }
}

TEST(SmallFactorisations, RoutinesAgreeWithEachOther) {
    // Random positive definite matrices of 1 to 8 rows: L L^T = A, A^-1 A = I, the LU determinant is the
    // square of the Cholesky diagonal's product, and a general (non-symmetric) matrix inverts too.
    JavaUtil::Random r(11);
    for (int n = 1; n <= 8; ++n) {
        const std::vector<double> a = randomSpd(n, r);
        std::vector<double> l = a;
        ASSERT_EQ(potrf(l, n), 0) << n;
        double scale = 0;
        for (double v : a) scale = std::max(scale, std::fabs(v));
        double cholDet = 1;
        for (int i = 0; i < n; ++i) {
            cholDet *= at(l, n, i, i) * at(l, n, i, i);
            for (int j = 0; j <= i; ++j) {
                double s = 0;
                for (int k = 0; k <= j; ++k) s += at(l, n, i, k) * at(l, n, j, k);
                EXPECT_NEAR(s, at(a, n, i, j), 1e-13 * scale) << n << ": " << i << "," << j;
            }
        }
        std::vector<double> general = a;
        general[size_t(n - 1)] += 1.5;  // breaks the symmetry
        for (const std::vector<double>* m : {&a, static_cast<const std::vector<double>*>(&general)}) {
            std::vector<double> inv = *m;
            std::vector<int> pivots;
            ASSERT_EQ(getrf(inv, n, pivots), 0);
            double luDet = 1;
            for (int i = 0; i < n; ++i) luDet *= pivots[size_t(i)] != i + 1 ? -at(inv, n, i, i) : at(inv, n, i, i);
            if (m == &a) {
                EXPECT_NEAR(luDet, cholDet, 1e-12 * cholDet) << n;
            }
            ASSERT_EQ(getri(inv, n, pivots), 0);
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j) {
                    double s = 0;
                    for (int k = 0; k < n; ++k) s += at(inv, n, i, k) * at(*m, n, k, j);
                    EXPECT_NEAR(s, i == j ? 1 : 0, 1e-12) << n << ": " << i << "," << j;
                }
        }
    }
}

}  // namespace korva::varcal
