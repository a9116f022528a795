// Gaussian mixture model of VarCal: components with inverses and determinants by the project's own factorisations, mixture likelihoods with marginalised missing annotations, VBEM training and thread-independent range tasks.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/numeric/ublas/matrix.hpp>
#include <boost/numeric/ublas/vector.hpp>

#include "algo/varcal/varcal_data.h"
#include "algo/varcal/varcal_random.h"

namespace korva::inline base {
class thread_coop;
}

namespace korva::varcal {

namespace ublas = boost::numeric::ublas;
// std::vector storage: uBLAS's own array type relies on allocator members that C++20 removed.
using DVector = ublas::vector<double, std::vector<double>>;
using DMatrix = ublas::matrix<double, ublas::row_major, std::vector<double>>;

class MultivariateGaussian {
public:
    explicit MultivariateGaussian(int32_t dim);
    virtual ~MultivariateGaussian() = default;

    double squaredDistance(const std::vector<double>& x) const;
    // sigmaInverse = sigma^-1 by LU factors. An exactly singular sigma gets the prior scale (0.005)
    // added to its diagonal and is inverted once more. 0: inverted; 1: regularised and inverted;
    // 2: still singular (sigmaInverse holds no inverse).
    int invertSigma();
    void refreshRows();
    // Uniform means in [-4, 4).
    void initRandomMu(JavaUtil::Random& random);
    // sigma = R R^T with R lower triangular, entries of magnitude in [0.55, 1.8) and random sign.
    void initRandomSigma(JavaUtil::Random& random);

    int32_t dim;
    DVector mu;
    DMatrix sigma;
    DMatrix sigmaInverse;
    std::vector<const double*> inverseRows;
};

// Determinant by LU factors (1 for an empty matrix).
double luDeterminant(const DMatrix& a);
// log10 of the determinant by Cholesky factors; a matrix that is not positive definite prints
// "Cholesky failed, fall back to LUDecomposition" and uses the LU determinant (at least the
// smallest normal double).
double log10DetCholesky(const DMatrix& sigma);

class BayesianMultivariateGaussian : public MultivariateGaussian {
public:
    explicit BayesianMultivariateGaussian(int32_t dim);

    // Scoring form: sigmaInverse, inverseRows and the log10 normalising constant. Returns the
    // invertSigma status.
    int precomputeForEvaluation();
    // Training form: sigmaInverse scaled by hp_a and the variational constant. Returns the
    // invertSigma status. Throws on a digamma pole.
    int precomputeVB(double lambdaSum);
    // log10 of the density at the datum's x (no allocation).
    double log10Density(const Datum& d) const;
    void resetAccumulators(size_t parts, bool maximumLikelihood);
    void finishMu(size_t parts, const DVector& priorMu, double shrinkage);
    void finishSigma(size_t parts, const DVector& priorMu, const DMatrix& priorSigma, bool maximumLikelihood,
                     double shrinkage, double dirichlet, double priorCounts);
    void dump(FILE* out, const char* prefix) const;

    double probSum = 0;
    double hp_a = 0;
    double hp_b = 0;
    double hp_lambda = 0;
    double cachedDenomLog10 = 0;
    DMatrix meanScatter;
    DMatrix scatter;
    double meanWeight = 0;
    double priorMeanWeight = 0;
    std::vector<double> partProbSum;
    std::vector<DVector> partMuSum;
    std::vector<DMatrix> partSigmaSum;
};

class GaussianMixtureModel {
public:
    // The build: K components of dimension D with the priors of param.
    GaussianMixtureModel(int32_t numGaussians, int32_t dim, const VarCalParam& param, JavaUtil::Random* random);
    virtual ~GaussianMixtureModel() = default;

    void trainVBEM(const std::vector<Datum*>& data);
    double normalizeMixtureWeights();
    double datumLog10Likelihood(Datum& d, JavaUtil::Random& random) const;
    double marginalLog10Likelihood(Datum& d, JavaUtil::Random& random) const;
    // Ranks culprits only: the variance stands where the deviation belongs.
    double oneDimensionLog10Likelihood(const Datum& d, int32_t a) const;
    void print(FILE* out) const;
    // Marks the model failed (valid false) when status is 2: the covariance of component k stayed
    // singular after its diagonal was raised, so it has no inverse to score with.
    void checkInverse(int status, size_t k);
    // Marks the model failed when the mean or covariance of component k is not a number (the final
    // maximum-likelihood step gave it no site at all): every likelihood under the model would be one.
    void checkNumbers(size_t k);
    // Notes in weak the components whose scoring covariance is not positive definite or so
    // ill-conditioned that their densities get extreme (a component sitting on a value most of its
    // data share, or resting on fewer sites than a covariance of dim annotations needs). They are
    // scored all the same; the caller says so once.
    void findWeakComponents();
    // Clears valid and keeps the first reason given (and the component it names, or -1). Safe
    // from any thread.
    void fail(const std::string& why, int32_t gaussian = -1);
    // The first reason given, and its component.
    std::string failure() const;
    int32_t failedGaussian() const;

    int32_t numGaussians;
    VarCalParam param;
    DVector priorMu;
    DMatrix priorSigma;
    std::vector<std::unique_ptr<BayesianMultivariateGaussian>> gaussians;
    std::vector<double> mixtureWeightLog10;
    std::vector<std::vector<double>> responsibilities;
    // Ill-conditioned components, scored all the same: the one a warning names (of those that
    // hold enough sites for a covariance the first, else the first of all; -1 when none), its
    // condition estimate and sites, and how many there are.
    struct Weak {
        int32_t gaussian = -1;
        double condition = 0;
        double sites = 0;
        int32_t count = 0;
    } weak;
    bool readyForEvaluation = false;
    std::atomic<bool> valid{true};
    JavaUtil::Random* random;
    thread_coop* pool = nullptr;

private:
    mutable std::mutex failLock_;
    std::string failure_;
    int32_t failedGaussian_ = -1;
};

// Whether a symmetric matrix has a Cholesky factor (is numerically positive definite).
bool choleskyFactors(const DMatrix& a);
// trace(a) * trace(a^-1) for a covariance and its inverse: within a factor of D^2 of the
// condition number, and cheap. Not a number or infinite when the inverse is.
double conditionEstimate(const DMatrix& a, const DMatrix& inverse);
// Components whose condition estimate exceeds this are ill-conditioned: their densities can reach
// 10^(10^12), and the contrast of two models near them is noise.
constexpr double kMaxCondition = 1e12;

// log10 of the sum of 10^t over the terms.
double log10SumLog10(const double* t, size_t n);

}  // namespace korva::varcal

namespace VBEM {

using korva::varcal::BayesianMultivariateGaussian;
using korva::varcal::Datum;
using korva::varcal::DMatrix;
using korva::varcal::DVector;
using korva::varcal::GaussianMixtureModel;
using korva::thread_coop;

// Runs body(first, end, part) for the parts of partsize items of [0, n) (one empty part when n
// is 0): as tasks on the pool when there is one, else in order on the calling thread. After all
// tasks ended, the first exception of a part (in part order) is rethrown here.
void runRanges(thread_coop* pool, size_t n, int32_t partsize,
               const std::function<void(size_t first, size_t end, size_t part)>& body);
size_t partCount(size_t n, int32_t partsize);

void initRandomModel(GaussianMixtureModel& model, const std::vector<Datum*>& data, int32_t kmeansIter);
void assignNearest(GaussianMixtureModel& model, const std::vector<Datum*>& data);
void updateMeans(GaussianMixtureModel& model, const std::vector<Datum*>& data);
void EStep(GaussianMixtureModel& model, const std::vector<Datum*>& data);
void MStep(const std::vector<Datum*>& data, const std::vector<std::vector<double>>& responsibilities,
           std::vector<std::unique_ptr<BayesianMultivariateGaussian>>& gaussians, const DVector& priorMu,
           const DMatrix& priorSigma, thread_coop* pool, double shrinkage, double dirichlet, double priorCounts,
           int32_t partsize, bool maximumLikelihood);
void evaluateModelParam(GaussianMixtureModel& model, const std::vector<Datum*>& data);
// Sets every datum's lod: the positive model's log10 likelihood, or (contrastive) the prior plus
// the positive minus this model's log10 likelihood.
void evaluateData(GaussianMixtureModel& model, const std::vector<Datum*>& data, bool contrastive);
void evaluateRange(GaussianMixtureModel& model, const std::vector<Datum*>& data, size_t first, size_t end,
                   bool contrastive, JavaUtil::Random& random);
// The part generator seed of part p for a base value.
int32_t partSeed(int32_t base, size_t part);

}  // namespace VBEM

namespace korva::varcal {

// Every datum's culprit: the annotation whose value alone favours the negative model most.
void findCulprit(const std::vector<Datum*>& data, GaussianMixtureModel& positive, GaussianMixtureModel& negative);

}  // namespace korva::varcal
