// Dense factorisations of VarCal's small covariance matrices: Cholesky, LU with partial pivoting and the inverse from the LU factors, in a fixed order of operations.
#pragma once

namespace korva::varcal {

// The three routines take LAPACK's arguments and give its results: column-major storage with
// leading dimension lda, 1-based pivot indices and INFO (0: done; -i: argument i is wrong; i > 0:
// the factorisation stopped at row or column i). They are the unblocked algorithms, each step a
// plain loop in one order, so a result depends on the matrix alone and never on the CPU. The
// matrices of the model are a few rows wide: blocking would gain nothing.

// Cholesky factor of a symmetric positive definite n x n matrix. Only uplo "L" (or "l") is
// accepted: the lower triangle is read and overwritten by L with A = L L^T; the strict upper
// triangle is left alone. INFO = j when the leading minor of order j is not positive definite
// (the diagonal element j then holds the non-positive or NaN value found).
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);

// LU factorisation of an m x n matrix with row interchanges: A = P L U, L unit lower
// triangular (its ones not stored), U upper triangular; row i was swapped with row ipiv[i]
// (1-based). INFO = j when U(j, j) is exactly zero: the factors are complete, but U is singular.
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);

// Inverse of an n x n matrix from its dgetrf_ factors, in place. work must hold lwork >= n
// doubles (work[0] gets n, the size it uses). INFO = i when U(i, i) is exactly zero: the matrix
// is singular and a holds no inverse.
void dgetri_(const int* n, double* a, const int* lda, const int* ipiv, double* work, const int* lwork, int* info);

}  // namespace korva::varcal
