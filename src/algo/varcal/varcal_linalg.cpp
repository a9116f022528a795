// Unblocked Cholesky, LU and LU-inverse routines for VarCal's small matrices, with LAPACK's arguments and a fixed order of operations.
#include "algo/varcal/varcal_linalg.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <utility>

namespace korva::varcal {

namespace {

// Column-major view: element (i, j), 0-based, of a matrix with leading dimension ld.
struct ColumnMajor {
    double* a;
    size_t ld;
    double& operator()(int i, int j) const { return a[size_t(i) + size_t(j) * ld]; }
};

}  // namespace

void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info) {
    *info = 0;
    if (!uplo || (*uplo != 'L' && *uplo != 'l')) *info = -1;
    else if (*n < 0) *info = -2;
    else if (*lda < std::max(1, *n)) *info = -4;
    if (*info != 0 || *n == 0) return;
    const int size = *n;
    const ColumnMajor A{a, size_t(*lda)};
    for (int j = 0; j < size; ++j) {
        // L(j, j) = sqrt(A(j, j) - the sum over k < j of L(j, k)^2), the terms added in k order.
        double ajj = A(j, j);
        double dot = 0;
        for (int k = 0; k < j; ++k) dot += A(j, k) * A(j, k);
        ajj -= dot;
        if (ajj <= 0 || std::isnan(ajj)) {
            A(j, j) = ajj;
            *info = j + 1;
            return;
        }
        ajj = std::sqrt(ajj);
        A(j, j) = ajj;
        if (j + 1 == size) break;
        // Column j below the diagonal: A(i, j) - the sum over k < j of L(i, k) L(j, k), taken
        // column k by column k, then scaled by 1 / L(j, j).
        for (int k = 0; k < j; ++k) {
            const double t = -A(j, k);
            for (int i = j + 1; i < size; ++i) A(i, j) += t * A(i, k);
        }
        const double r = 1.0 / ajj;
        for (int i = j + 1; i < size; ++i) A(i, j) *= r;
    }
}

void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info) {
    *info = 0;
    if (*m < 0) *info = -1;
    else if (*n < 0) *info = -2;
    else if (*lda < std::max(1, *m)) *info = -4;
    if (*info != 0 || *m == 0 || *n == 0) return;
    const int rows = *m, cols = *n, steps = std::min(rows, cols);
    const ColumnMajor A{a, size_t(*lda)};
    for (int j = 0; j < steps; ++j) {
        // The pivot: the first row at or below j with the largest magnitude in column j.
        int p = j;
        double largest = std::fabs(A(j, j));
        for (int i = j + 1; i < rows; ++i)
            if (std::fabs(A(i, j)) > largest) {
                largest = std::fabs(A(i, j));
                p = i;
            }
        ipiv[j] = p + 1;
        if (A(p, j) != 0) {
            if (p != j)
                for (int c = 0; c < cols; ++c) std::swap(A(j, c), A(p, c));
            // The multipliers: by the reciprocal unless it would overflow.
            if (std::fabs(A(j, j)) >= DBL_MIN) {
                const double r = 1.0 / A(j, j);
                for (int i = j + 1; i < rows; ++i) A(i, j) *= r;
            } else {
                for (int i = j + 1; i < rows; ++i) A(i, j) /= A(j, j);
            }
        } else if (*info == 0) {
            *info = j + 1;
        }
        // The trailing block less the outer product of the multipliers and row j, column by column.
        if (j + 1 < steps)
            for (int c = j + 1; c < cols; ++c) {
                if (A(j, c) == 0) continue;
                const double t = -A(j, c);
                for (int i = j + 1; i < rows; ++i) A(i, c) += A(i, j) * t;
            }
    }
}

void dgetri_(const int* n, double* a, const int* lda, const int* ipiv, double* work, const int* lwork, int* info) {
    *info = 0;
    if (*n < 0) *info = -1;
    else if (*lda < std::max(1, *n)) *info = -3;
    else if (*lwork < std::max(1, *n)) *info = -6;
    if (*info != 0) return;
    work[0] = std::max(1, *n);
    if (*n == 0) return;
    const int size = *n;
    const ColumnMajor A{a, size_t(*lda)};
    // U^-1 in place of U; an exactly zero diagonal element means there is none.
    for (int i = 0; i < size; ++i)
        if (A(i, i) == 0) {
            *info = i + 1;
            return;
        }
    for (int j = 0; j < size; ++j) {
        A(j, j) = 1.0 / A(j, j);
        const double ajj = -A(j, j);
        // Column j above the diagonal: the inverse's leading block (done) times it, then times -U^-1(j, j).
        for (int k = 0; k < j; ++k) {
            if (A(k, j) == 0) continue;
            const double t = A(k, j);
            for (int i = 0; i < k; ++i) A(i, j) += t * A(i, k);
            A(k, j) *= A(k, k);
        }
        for (int i = 0; i < j; ++i) A(i, j) *= ajj;
    }
    // Solve X L = U^-1 for X = (LU)^-1, last column first.
    for (int j = size - 1; j >= 0; --j) {
        for (int i = j + 1; i < size; ++i) {
            work[i] = A(i, j);
            A(i, j) = 0;
        }
        for (int c = j + 1; c < size; ++c) {
            const double t = -work[c];
            for (int i = 0; i < size; ++i) A(i, j) += t * A(i, c);
        }
    }
    // A^-1 = X P: undo the row interchanges as column interchanges, in reverse order.
    for (int j = size - 2; j >= 0; --j) {
        const int p = ipiv[j] - 1;
        if (p != j)
            for (int i = 0; i < size; ++i) std::swap(A(i, j), A(i, p));
    }
}

}  // namespace korva::varcal
