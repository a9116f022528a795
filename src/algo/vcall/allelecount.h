// Exact allele-count models (bi- and multi-allelic, any ploidy and the all-diploid forms), their priors, and the VCF genotype order.
#pragma once

#include <map>
#include <vector>

#include "readdata/vcfrecord.h"  // Allele: the callers' allele lists

namespace korva::vcall {

// Per-sample log10 genotype likelihoods in VCF genotype order; an empty `gl` means no data.
struct GenotypeLikelihoods {
    int id = 0;  // the caller's own; the models never read it
    int ploidy = 0;
    std::vector<double> gl;
};

// Output of the allele-count models. The two vectors are emptied at the start of every computation.
struct AlleleCountResult {
    double log10LikelihoodAC0 = 0;    // normalised in log space together with the next field
    double log10LikelihoodACgt0 = 0;
    double log10PriorAC0 = 0;         // prior vector entry 0
    double log10PriorACgt0 = 0;       // log10 of the summed prior of every AC >= 1
    double log10PosteriorAC0 = 0;     // normalised together with the next field
    double log10PosteriorACgt0 = 0;
    std::vector<int> mleCounts;               // per alternate allele: its maximum-likelihood count
    std::vector<double> alleleLog10PofZero;   // per alternate allele: log10 posterior that its count is 0
};

// log10 priors of the total alternate count AC for N chromosomes, cached per N, one cache for SNP
// sites (theta 0.001) and one for other sites (theta 1.25e-4): entry i >= 1 is log10(theta / i),
// entry 0 takes the rest. One instance per engine.
class AlleleCountPriors {
public:
    // Throws std::runtime_error "Invalid sum of priors" when the entries i >= 1 sum above 1.
    const std::vector<double>& get(int numChr, bool snp);

private:
    std::map<int, std::vector<double>> snp_;
    std::map<int, std::vector<double>> other_;
};

// Enumerates genotypes (copy counts per allele, reference first, summing to the ploidy) in VCF
// order. For a diploid over alleles 0, 1, 2: 0/0, 0/1, 1/1, 0/2, 1/2, 2/2.
struct GenotypeIndex {
    int index = -1;           // position of `counts` in VCF order; -1 past the end
    int ploidy = 0;
    std::vector<int> counts;  // one count per allele

    GenotypeIndex() = default;
    // Start state over alts + 1 alleles: every copy on the reference, index 0 (-1 when ploidy is 0).
    GenotypeIndex(int alts, int ploidy) { reset(alts, ploidy); }
    void reset(int alts, int ploidy);

    // Steps to the next genotype; false (and index -1) past the last one.
    bool next();
    // Sets one allele's count; `index` is stale until recalc.
    void set(int allele, int c);
    // Position of `counts` in VCF order: with the genotype's alleles a1 <= ... <= aP, the sum over m
    // of the binomial coefficient (a_m + m - 1) over m. Stored in `index` and returned.
    int recalc();
};

// Number of genotypes of a ploidy over a number of alleles: (alleles + ploidy - 1) over ploidy.
int genotypeCount(int alleles, int ploidy);

// The models take the number of alternate alleles, the per-sample likelihoods over the reference and
// every alternate allele, and the priors of AlleleCountPriors::get for the total ploidy of the samples
// with data. Samples whose likelihoods sum to -0.1 or more carry no information and are left out.
// Each model keeps its work buffers between sites: one instance per engine.

// One alternate allele, any ploidies.
class BiAllelicACModel {
public:
    void compute(int alts, const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& log10Priors,
                 AlleleCountResult& result);

private:
    std::vector<int> samples_;   // informative sample indexes
    std::vector<int> chrSoFar_;  // chromosomes of the informative samples before and including each
    std::vector<double> rows_;   // the last maxPloidy + 1 rows of partial likelihoods, one value per sample
    std::vector<double> lik_;    // L(AC) for every AC computed
};

// One alternate allele, every informative sample diploid: closed-form coefficients.
class BiAllelicDiploidACModel {
public:
    void compute(int alts, const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& log10Priors,
                 AlleleCountResult& result);

private:
    std::vector<int> samples_;
    std::vector<double> rows_;  // three rolling rows
    std::vector<double> lik_;
};

// Any number of alternate alleles, any ploidies: one biallelic pass per allele, then one on the
// count of non-reference copies for the site values.
class MultiAllelicACModel {
public:
    void compute(int alts, const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& log10Priors,
                 AlleleCountResult& result);

private:
    BiAllelicACModel bi_;
    AlleleCountResult part_;
    std::vector<std::vector<GenotypeLikelihoods>> perAllele_;  // [allele 1..alts, then the site] x sample
    GenotypeIndex genotype_;
    std::vector<double> l0_, l1_, key_;
    std::vector<int> order_;
};

// The all-diploid form of MultiAllelicACModel.
class MultiAllelicDiploidACModel {
public:
    void compute(int alts, const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& log10Priors,
                 AlleleCountResult& result);

private:
    BiAllelicDiploidACModel bi_;
    AlleleCountResult part_;
    std::vector<std::vector<GenotypeLikelihoods>> perAllele_;
    std::vector<double> group_;
    std::vector<double> l0_, l1_, key_;
    std::vector<int> order_;
};

}  // namespace korva::vcall
