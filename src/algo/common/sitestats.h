// Statistics of the site annotators: Fisher's exact test and the symmetric odds ratio on strand tables, the exact Hardy-Weinberg test for excess heterozygosity, and the Wilcoxon-Mann-Whitney rank-sum test.
#pragma once

#include <vector>

namespace korva::inline common {

// Strand table: REF forward, REF reverse, ALT forward, ALT reverse.
using StrandTable = int[4];

// Two-sided p-value of the table's margins; a table of more than 400 reads is first scaled to about
// 200 (each cell times 200 / total, truncated), in place.
double fisherExactTest(StrandTable table);
// Hypergeometric probability of exactly this table given its margins.
double fisherTableProbability(const StrandTable table);
// Symmetric odds ratio; every cell gets +1 in place first, so one-strand tables stay finite.
double strandOddsRatio(StrandTable table);
// One-sided exact test for an excess of heterozygotes (half weight on the observed count). The
// homozygous counts are swapped in place so that the first one is the rarer.
double hardyWeinbergExactTest(int& homRef, int het, int& homVar);
// z of the rank-sum test of the alternate values against the reference ones; NaN when either is empty.
double rankSumTest(const std::vector<double>& alt, const std::vector<double>& ref);
// Null probability that the Mann-Whitney U of samples of sizes m and n is exactly u.
double mannWhitneyUProbability(int m, int n, int u);

}  // namespace korva::inline common
