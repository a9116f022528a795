// Records VarCal collects and its mixture model scores (Datum, VariantDatum), the model options (VarCalParam) and the allele classes of a VCF record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korva::varcal {

class BayesianMultivariateGaussian;

// Model options of VarCal, copied whole into every GaussianMixtureModel.
struct VarCalParam {
    double shrinkage = 1.0;
    double dirichlet = 0.001;
    double prior_counts = 20.0;
    double max_mq = 0;  // 0: MQ is not put on a logit scale
    int32_t max_gaussians = -1;  // -1 until the option parser resolves it by variant type
    int32_t max_neg_gaussians = 2;
    int32_t kmeans_iter = 100;
    int32_t max_iter = 150;
    int32_t min_iter = 2;
    int32_t min_training_variants = 1000;
    int32_t iter_for_marginal = 20;
    int32_t iter_for_marginal_mode = 0;
    double std_thresh = 10.0;
    double prob_tol = 0.002;
    double min_accept_lod = -2000.0;
    double bad_lod_thresh = -5.0;
    int32_t nthr = -1;
    int32_t consistent = 1;
    int32_t partsize = 131072;
};

// One point of the model: annotation values with their missing bits, prior, score and culprit.
class Datum {
public:
    Datum() = default;
    virtual ~Datum() = default;
    // Data move from engine to result to the algo's list: the vectors must move, not copy.
    Datum(const Datum&) = default;
    Datum(Datum&&) noexcept = default;
    Datum& operator=(const Datum&) = default;
    Datum& operator=(Datum&&) noexcept = default;
    // x gets n entries (new ones 0.0), isNull n bits (new ones set).
    virtual void resize(size_t n) {
        x.resize(n, 0.0);
        isNull.resize(n, true);
    }

    double prior = 2.0;  // phred while collected, log10 odds once the step result is taken
    double lod = 0;
    BayesianMultivariateGaussian* nearestGaussian = nullptr;
    int32_t culprit = -1;
    std::vector<double> x;
    std::vector<bool> isNull;
};

// One call-set site with its labels from the resources.
class VariantDatum : public Datum {
public:
    bool known = false;
    bool truth = false;
    bool training = false;
    bool bad = false;
    bool ti = false;
    bool snp = false;
    bool outlier = false;
    bool aggre = false;
    int32_t cc = 0;  // consensus resources at the site
    int16_t alleleClass = 1;
    int16_t altCount = 1;
    double qual = 0;
    int32_t position = 0;   // 0-based POS
    int32_t refLength = 0;
    int32_t contig = -1;    // index in the reference dictionary
};

// Allele class bits of a record.
enum : int16_t { kAlleleSnp = 1, kAlleleIndel = 2, kAlleleMnp = 4 };

// ORs, over the comma-separated ALT alleles that are non-empty and differ from REF, 1 (SNP:
// one base against one), 4 (MNP: equal lengths above one) or 2 (INDEL: other lengths).
// "." and the symbolic alleles <NON_REF> and <*> add nothing. altCount gets the number of pieces.
int16_t classifyAlleles(const char* ref, const char* alt, int16_t* altCount = nullptr);

}  // namespace korva::varcal
