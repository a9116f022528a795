// Gaussian mixture model of VarCal: factorisations, densities, likelihoods, VBEM training and range tasks.
#include "algo/varcal/varcal_gmm.h"

#include <alloca.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <exception>
#include <future>
#include <stdexcept>
#include <string>

#include <boost/math/special_functions/digamma.hpp>

#include "algo/varcal/varcal_linalg.h"
#include "base/thread_coop.h"
#include "base/timer.h"

namespace korva::varcal {

namespace {

constexpr double kLog10TwoPi = 0.798179868358115;
// Minus half of log10(e): it turns a squared Mahalanobis distance straight into the log10 of the
// Gaussian exponent, so a distance of 2 gives about -0.434.
constexpr double kMinusHalfLog10E = -0.21714724095162588;
constexpr double kSqrtTwoPi = 2.5066282746310002;
constexpr double kLn2 = 0.6931471805599453;
constexpr double kLn10 = 2.302585092994046;
// Floor for a determinant that comes out zero, negative or NaN, so that its logarithm stays finite
// (about -708.4 in natural log, -307.7 in log10).
constexpr double kSmallestNormal = 2.2250738585072014e-308;


// Evaluated in long double and rounded once to double. A result that is not finite throws here
// rather than spreading into the cached denominators of precomputeVB.
double digammaChecked(double x) {
    double v = double(boost::math::digamma(static_cast<long double>(x)));
    if (!std::isfinite(v)) throw std::overflow_error("digamma: overflow at " + std::to_string(x));
    return v;
}

// The factor of a symmetric matrix by Cholesky, or the LU determinant when that fails; natural log.
double lnDetCholesky(const DMatrix& sigma) {
    int n = int(sigma.size1());
    if (n < 1) return 0;
    std::vector<double> a(sigma.data().begin(), sigma.data().end());
    int info = 0;
    dpotrf_("L", &n, a.data(), &n, &info);
    if (info != 0) {
        fprintf(stderr, "Cholesky failed, fall back to LUDecomposition\n");
        double d = luDeterminant(sigma);
        if (!(d > 0)) d = kSmallestNormal;
        return std::log(d);
    }
    double s = 0;
    // The determinant is the squared product of the factor's diagonal, hence the doubled sum. For
    // diag(4, 9) the factor has 2 and 3, and 2 * (ln 2 + ln 3) = ln 36.
    for (int i = 0; i < n; ++i) s += std::log(a[size_t(i) * n + i]);
    return 2 * s;
}

// 10^x through exp: about twice as fast as pow and as deterministic, whatever the thread count.
inline double pow10(double x) { return std::exp(x * kLn10); }

// A datum without missing bits marks a missing annotation by NaN in x; once isNull has entries,
// only the bits count.
bool isMissing(const Datum& d, size_t j) { return d.isNull.empty() ? std::isnan(d.x[j]) : bool(d.isNull[j]); }

}  // namespace

// The largest term is factored out before leaving log space, so that it becomes 1 and cannot
// underflow. Two terms of -400 would both be 0 as plain doubles, but here give log10(2) - 400,
// about -399.7. No terms give minus infinity, the log of an empty sum.
double log10SumLog10(const double* t, size_t n) {
    if (n == 0) return -INFINITY;
    double m = t[0];
    for (size_t k = 1; k < n; ++k)
        if (t[k] > m) m = t[k];
    double s = 0;
    for (size_t k = 0; k < n; ++k) s += pow10(t[k] - m);
    return std::log10(s) + m;
}

// sigmaInverse starts without values and the row pointers start null, so invertSigma must run
// before a density is taken.
MultivariateGaussian::MultivariateGaussian(int32_t d)
    : dim(d), mu(size_t(d), 0.0), sigma(size_t(d), size_t(d), 0.0), sigmaInverse(size_t(d), size_t(d)),
      inverseRows(size_t(d), nullptr) {}

// No square root is taken: assignNearest only compares these distances, and the order is the same.
double MultivariateGaussian::squaredDistance(const std::vector<double>& x) const {
    double s = 0;
    for (int32_t i = 0; i < dim; ++i) {
        double v = mu[size_t(i)] - x[size_t(i)];
        s += v * v;
    }
    return s;
}

// Returns 0 when sigma inverts as it stands, 1 when it needed the ridge on its diagonal, and 2
// when both attempts failed, in which case sigmaInverse keeps its former values. The ridge goes
// into sigma itself, so a determinant taken afterwards belongs to the same matrix as the inverse.
// Callers must therefore invert first and take the determinant second.
int MultivariateGaussian::invertSigma() {
    int n = int(sigma.size1());
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::vector<double> a(sigma.data().begin(), sigma.data().end());
        std::vector<int> pivots(size_t(n) + 1);
        std::vector<double> work(std::max(1, n * n));
        int lwork = std::max(1, n * n), info = 0;
        if (n > 0) {
            dgetrf_(&n, &n, a.data(), &n, pivots.data(), &info);
            // dgetri works on the LU factors and pivots left by dgetrf and also reports a zero
            // pivot through info, so one test below covers both steps.
            if (info == 0) dgetri_(&n, a.data(), &n, pivots.data(), work.data(), &lwork, &info);
        }
        if (info == 0) {
            std::copy(a.begin(), a.end(), sigmaInverse.data().begin());
            refreshRows();
            return attempt;
        }
        // Exactly singular (repeated annotation values): regularise by the prior scale once.
        for (int i = 0; i < n; ++i) sigma(size_t(i), size_t(i)) += 0.005;
    }
    refreshRows();
    return 2;
}

// The pointers reach into the storage of sigmaInverse, so they must be taken again whenever that
// storage may have been replaced; a mere change of values leaves them good.
void MultivariateGaussian::refreshRows() {
    for (int32_t i = 0; i < dim; ++i) inverseRows[size_t(i)] = &sigmaInverse(size_t(i), 0);
}

// Each coordinate is uniform in [-4, 4); a draw of 0.25 gives -2. The number and order of draws
// are part of a reproducible run, since later steps go on with the same generator.
void MultivariateGaussian::initRandomMu(JavaUtil::Random& random) {
    for (int32_t j = 0; j < dim; ++j) mu[size_t(j)] = random.nextDouble() * 8.0 - 4.0;
}

// Fills a lower triangular matrix and multiplies it by its transpose. The diagonal entries have
// magnitudes in [0.55, 1.8), never zero, so the product is symmetric and positive definite. Each
// entry takes two draws, value then sign, column by column; changing that order changes the
// starting model for a given seed.
void MultivariateGaussian::initRandomSigma(JavaUtil::Random& random) {
    const size_t n = size_t(dim);
    DMatrix r(n, n, 0.0);
    for (int32_t c = 0; c < dim; ++c)
        for (int32_t row = c; row < dim; ++row) {
            double v = random.nextDouble() * 1.25 + 0.55;
            double s = random.nextBoolean() ? -1.0 : 1.0;
            r(size_t(row), size_t(c)) = v * s;
        }
    sigma = ublas::prod(r, ublas::trans(r));
}

// Multiplies the diagonal of U and flips the sign once per row exchange. For the matrix with rows
// (0, 1) and (1, 0) the pivots are 2 and 2, so only the first step counts as an exchange and the
// result is -1. info is not needed: an exactly singular matrix leaves a zero on the diagonal and
// the product becomes 0.
double luDeterminant(const DMatrix& m) {
    int n = int(m.size1());
    if (n < 1) return 1;
    std::vector<double> a(m.data().begin(), m.data().end());
    std::vector<int> pivots(size_t(n) + 1);
    int info = 0;
    dgetrf_(&n, &n, a.data(), &n, pivots.data(), &info);
    double det = 1;
    for (int i = 0; i < n; ++i) {
        double v = a[size_t(i) * n + i];
        // LAPACK pivots are 1-based, so row i stayed in place when its pivot is i + 1.
        det *= pivots[size_t(i)] != i + 1 ? -v : v;
    }
    return det;
}

// Same method as lnDetCholesky, but in log10, the base that precomputeForEvaluation needs.
double log10DetCholesky(const DMatrix& sigma) {
    int n = int(sigma.size1());
    std::vector<double> a(sigma.data().begin(), sigma.data().end());
    int info = 0;
    if (n > 0) dpotrf_("L", &n, a.data(), &n, &info);
    if (info != 0) {
        fprintf(stderr, "Cholesky failed, fall back to LUDecomposition\n");
        double d = luDeterminant(sigma);
        // The negated comparison also catches NaN, which a test for d <= 0 would let through.
        if (!(d > 0)) d = kSmallestNormal;
        return std::log10(d);
    }
    if (n < 1) return 0;
    double s = 0;
    for (int i = 0; i < n; ++i) s += std::log10(a[size_t(i) * n + i]);
    return 2 * s;
}

BayesianMultivariateGaussian::BayesianMultivariateGaussian(int32_t d)
    : MultivariateGaussian(d), meanScatter(size_t(d), size_t(d), 0.0), scatter(size_t(d), size_t(d), 0.0) {}

// Prepares log10Density for scoring with a plain Gaussian: the cached term is the log10 of its
// normalising constant. With two dimensions and a determinant of 1 it is -0.798. It replaces
// whatever precomputeVB cached, and the status is that of invertSigma.
int BayesianMultivariateGaussian::precomputeForEvaluation() {
    int status = invertSigma();
    cachedDenomLog10 = (0.5 * -double(dim)) * kLog10TwoPi - 0.5 * log10DetCholesky(sigma);
    return status;
}

// Prepares log10Density for an E step. sigma is here the undivided scatter that finishSigma leaves
// in variational mode, so its inverse times hp_a is the expected precision. The cached term joins
// the expected log weight, half the expected log determinant of the precision and the correction
// for the uncertain mean. lambdaSum must cover all components, or their weights would not be
// comparable.
int BayesianMultivariateGaussian::precomputeVB(double lambdaSum) {
    int status = invertSigma();
    sigmaInverse *= hp_a;
    refreshRows();
    double g = 0;
    // The argument must stay positive for each dimension, so hp_a has to exceed dim - 1;
    // prior_counts supplies that margin even for a component that holds almost no data.
    for (int32_t j = 0; j < dim; ++j) g += digammaChecked((hp_a - j) * 0.5);
    double lnDet = lnDetCholesky(sigma);
    double t = (dim * kLn2 + (g - lnDet)) * 0.5;
    double a = digammaChecked(hp_lambda);
    double b = digammaChecked(lambdaSum);
    // The sum is in natural log and is divided by ln 10 to match the log10 quadratic term. The
    // last part is -dim / (2 * hp_b): with dim 4 and hp_b 20 it takes off 0.1.
    cachedDenomLog10 = ((a - b) + t + (-double(dim)) / (hp_b + hp_b)) / kLn10;
    return status;
}

// Computes the quadratic form row by row and adds the cached term, so its meaning depends on which
// precompute method ran last. It only reads the component, which lets range tasks call it at the
// same time. Missing annotations get no special treatment; datumLog10Likelihood sends such data
// elsewhere.
double BayesianMultivariateGaussian::log10Density(const Datum& datum) const {
    const size_t n = size_t(dim);
    double* d = static_cast<double*>(alloca(n * sizeof(double)));
    const double* x = datum.x.data();
    for (size_t i = 0; i < n; ++i) d[i] = x[i] - mu[i];
    double q = 0;
    for (size_t i = 0; i < n; ++i) {
        const double* row = inverseRows[i];
        double v = 0;
        for (size_t j = 0; j < n; ++j) v += row[j] * d[j];
        q += v * d[i];
    }
    return q * kMinusHalfLog10E + cachedDenomLog10;
}

void BayesianMultivariateGaussian::resetAccumulators(size_t parts, bool maximumLikelihood) {
    const size_t n = size_t(dim);
    // In variational mode the tiny start value keeps the division in finishMu defined for a
    // component without data. In maximum likelihood mode the sum is exact, and an emptied
    // component gets a mean of 0/0, which checkNumbers reports.
    probSum = maximumLikelihood ? 0.0 : 1e-10;
    mu = DVector(n, 0.0);
    sigma = DMatrix(n, n, 0.0);
    meanScatter = DMatrix(n, n, 0.0);
    scatter = DMatrix(n, n, 0.0);
    // One slot per part lets each task write without a lock and lets the sums be merged later in a
    // fixed order.
    partProbSum.assign(parts, 0.0);
    partMuSum.assign(parts, DVector(n, 0.0));
    partSigmaSum.assign(parts, DMatrix(n, n, 0.0));
}

// Merges the parts by index, not by completion, so rounding does not depend on scheduling. mu is
// left as the plain weighted mean, because the covariance pass centres on it; finishSigma blends
// in the prior afterwards.
void BayesianMultivariateGaussian::finishMu(size_t parts, const DVector& priorMu, double shrinkage) {
    for (size_t p = 0; p < parts; ++p) {
        probSum += partProbSum[p];
        mu += partMuSum[p];
    }
    mu /= probSum;
    meanWeight = probSum / (shrinkage + probSum);
    priorMeanWeight = 1 - meanWeight;
    // This is N * shrinkage / (N + shrinkage), the weight of the gap between data mean and prior
    // mean. With N = 3 and shrinkage 1, meanWeight and w are both 0.75; with shrinkage 0 the gap
    // adds nothing.
    double w = meanWeight * shrinkage;
    const size_t n = size_t(dim);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j) meanScatter(i, j) = (w * (mu[i] - priorMu[i])) * (mu[j] - priorMu[j]);
}

// Must follow finishMu and the covariance pass, as it uses meanWeight, meanScatter and the part
// sums. In variational mode sigma stays an undivided scatter and the hyperparameters are renewed
// for the next E step. In maximum likelihood mode sigma is divided into a covariance and the
// hyperparameters keep their old values.
void BayesianMultivariateGaussian::finishSigma(size_t parts, const DVector& priorMu, const DMatrix& priorSigma,
                                               bool maximumLikelihood, double shrinkage, double dirichlet,
                                               double priorCounts) {
    const size_t n = size_t(dim);
    for (size_t p = 0; p < parts; ++p) scatter += partSigmaSum[p];
    // The tasks fill only the upper triangle, so the lower one is mirrored before the matrix is
    // used as a symmetric one.
    for (size_t a = 0; a < n; ++a)
        for (size_t b = 0; b < a; ++b) scatter(a, b) = scatter(b, a);
    sigma += scatter;
    sigma += priorSigma;
    sigma += meanScatter;
    // The blend has to wait until here: meanScatter and the scatter were both built around the
    // unblended mean.
    for (size_t i = 0; i < n; ++i) mu[i] = meanWeight * mu[i] + priorMeanWeight * priorMu[i];
    if (!maximumLikelihood) {
        hp_a = priorCounts + probSum;
        hp_b = shrinkage + probSum;
        hp_lambda = probSum + dirichlet;
    } else {
        sigma /= probSum;
    }
}

void BayesianMultivariateGaussian::dump(FILE* out, const char* prefix) const {
    char buf[128];
    fprintf(out, "%shp_a = %f, hp_b = %f, hp_lambda = %f, probSum = %f, cachedDenomLog10 = %f, det = %f\n", prefix,
            hp_a, hp_b, hp_lambda, probSum, cachedDenomLog10, luDeterminant(sigma));
    std::string line = std::string(prefix) + "mu = [ ";
    for (size_t i = 0; i < size_t(dim); ++i) {
        snprintf(buf, sizeof buf, "%5.6f\t", mu[i]);
        line += buf;
    }
    line.pop_back();
    line += " ]";
    fprintf(out, "%s\n", line.c_str());
    for (size_t i = 0; i < size_t(dim); ++i) {
        line = i == 0 ? std::string(prefix) + "sigma = " : "        " + std::string(prefix);
        for (size_t j = 0; j < size_t(dim); ++j) {
            snprintf(buf, sizeof buf, "%5.6f\t", sigma(i, j));
            line += buf;
        }
        if (!line.empty() && line.back() == '\t') line.pop_back();
        fprintf(out, "%s\n", line.c_str());
    }
}

// Starts with equal weights (for 8 components, log10(1/8) = -0.903 each) and a prior covariance of
// 0.005 on the diagonal. The hyperparameters need values now because the first E step runs before
// any M step has set them.
GaussianMixtureModel::GaussianMixtureModel(int32_t k, int32_t d, const VarCalParam& p, JavaUtil::Random* r)
    : numGaussians(k), param(p), priorMu(size_t(d), 0.0), priorSigma(size_t(d), size_t(d), 0.0), random(r) {
    for (int32_t i = 0; i < d; ++i) priorSigma(size_t(i), size_t(i)) = 1.0 / 200;
    for (int32_t i = 0; i < k; ++i) {
        auto g = std::make_unique<BayesianMultivariateGaussian>(d);
        g->hp_a = param.prior_counts;
        g->hp_b = param.shrinkage;
        g->hp_lambda = param.dirichlet;
        g->cachedDenomLog10 = 0;
        gaussians.push_back(std::move(g));
    }
    mixtureWeightLog10.assign(size_t(k), std::log10(1.0 / k));
    responsibilities.assign(size_t(k), {});
}

// Status 1, an inverse that needed the ridge, passes. A failure is recorded rather than thrown, so
// the caller carries on until something looks at valid. The message counts components from 1, the
// stored index from 0.
void GaussianMixtureModel::checkInverse(int status, size_t k) {
    if (status != 2) return;
    fail("the covariance of Gaussian " + std::to_string(k + 1) + " of " + std::to_string(gaussians.size()) +
             " is singular even with 0.005 added to its diagonal",
         int32_t(k));
}

// Looks for the trace of a division by a zero probSum in finishMu or finishSigma. It has to run
// before the factorisations, so that the recorded reason names the empty component and not a
// failed inverse.
void GaussianMixtureModel::checkNumbers(size_t k) {
    const BayesianMultivariateGaussian& g = *gaussians[k];
    bool numbers = true;
    for (size_t i = 0; i < size_t(g.dim); ++i) {
        numbers = numbers && std::isfinite(g.mu[i]);
        for (size_t j = 0; j < size_t(g.dim); ++j) numbers = numbers && std::isfinite(g.sigma(i, j));
    }
    if (numbers) return;
    fail("Gaussian " + std::to_string(k + 1) + " of " + std::to_string(gaussians.size()) +
             " was left with none of the model's training sites, so its mean, its covariance and the likelihoods "
             "under the model are not numbers",
         int32_t(k));
}

void GaussianMixtureModel::findWeakComponents() {
    weak = Weak();
    // Components that hold sites first: the annotation one of them collapsed onto names the
    // remedy, which an emptied component cannot.
    for (bool filled : {true, false})
        for (size_t k = 0; k < gaussians.size(); ++k) {
            const BayesianMultivariateGaussian& g = *gaussians[k];
            // A covariance of full rank needs at least dim + 1 points, since one is used up by the
            // mean: with 7 annotations, 8 sites. Written as a negation so that a NaN sum counts as
            // too few.
            const bool few = !(g.probSum >= g.dim + 1);
            // Each component passes this test in exactly one of the two rounds, so none is counted
            // twice.
            if (few == filled) continue;
            // What matters is the covariance; a count of sites too small for it only names the cause.
            const double c = conditionEstimate(g.sigma, g.sigmaInverse);
            if (choleskyFactors(g.sigma) && c <= kMaxCondition) continue;
            // Only the first weak component is described; later ones just raise the count.
            if (weak.count++ == 0) {
                weak.gaussian = int32_t(k);
                weak.condition = c;
                weak.sites = g.probSum;
            }
        }
}

// Keeps the first reason and ignores later ones, as several tasks may fail at once. The lock
// guards the text and the index, while valid is atomic because evaluateRange polls it without the
// lock.
void GaussianMixtureModel::fail(const std::string& why, int32_t gaussian) {
    std::lock_guard<std::mutex> g(failLock_);
    if (failure_.empty()) {
        failure_ = why;
        failedGaussian_ = gaussian;
    }
    valid.store(false, std::memory_order_relaxed);
}

// Returns a copy made under the lock, so the caller's text cannot change while another task fails.
std::string GaussianMixtureModel::failure() const {
    std::lock_guard<std::mutex> g(failLock_);
    return failure_;
}

int32_t GaussianMixtureModel::failedGaussian() const {
    std::lock_guard<std::mutex> g(failLock_);
    return failedGaussian_;
}

bool choleskyFactors(const DMatrix& m) {
    int n = int(m.size1());
    if (n < 1) return true;
    std::vector<double> a(m.data().begin(), m.data().end());
    int info = 0;
    dpotrf_("L", &n, a.data(), &n, &info);
    return info == 0;
}

// For a positive definite matrix the trace is at least the largest eigenvalue and the trace of the
// inverse at least one over the smallest, so the product is an upper bound of the condition
// number. For diag(100, 1) it is 101 * 1.01 = 102.01 against a true 100. A trace that is zero,
// negative or NaN gives infinity, so it fails any limit.
double conditionEstimate(const DMatrix& a, const DMatrix& inverse) {
    double ta = 0, ti = 0;
    for (size_t i = 0; i < a.size1(); ++i) {
        ta += a(i, i);
        ti += inverse(i, i);
    }
    // Both traces of a positive definite matrix and its inverse are positive.
    if (!(ta > 0) || !(ti > 0)) return INFINITY;
    return ta * ti;
}

// Turns the probSum values into log10 weights that sum to 1 and returns the total absolute change,
// which trainVBEM uses as its stopping measure. Sums of 30 and 10 give weights 0.75 and 0.25, or
// -0.125 and -0.602; coming from equal weights (-0.301 each) the change is 0.176 + 0.301 = 0.477.
double GaussianMixtureModel::normalizeMixtureWeights() {
    const size_t k = gaussians.size();
    double total = 0;
    for (const auto& g : gaussians) total += g->probSum;
    std::vector<double> w(k);
    for (size_t i = 0; i < k; ++i) w[i] = std::log10(gaussians[i]->probSum / total);
    double m = w.empty() ? 0 : w[0];
    for (size_t i = 1; i < k; ++i)
        if (w[i] > m) m = w[i];
    double s = 0;
    for (size_t i = 0; i < k; ++i) {
        w[i] = pow10(w[i] - m);
        s += w[i];
    }
    double delta = 0;
    for (size_t i = 0; i < k; ++i) {
        w[i] = std::log10(w[i] / s);
        delta += std::fabs(mixtureWeightLog10[i] - w[i]);
    }
    mixtureWeightLog10 = w;
    return delta;
}

// One missing bit is enough to take the sampling path, which overwrites entries of d.x; that is
// why d is not const. A complete datum draws nothing from r.
double GaussianMixtureModel::datumLog10Likelihood(Datum& d, JavaUtil::Random& r) const {
    for (size_t j = 0; j < d.isNull.size(); ++j)
        if (d.isNull[j]) return marginalLog10Likelihood(d, r);
    const size_t k = gaussians.size();
    double* t = static_cast<double*>(alloca(k * sizeof(double)));
    for (size_t i = 0; i < k; ++i) t[i] = mixtureWeightLog10[i] + gaussians[i]->log10Density(d);
    return log10SumLog10(t, k);
}

// Averages the mixture's probability, not its logarithm, over standard normal draws for the
// missing annotations, and takes log10 at the end. If all samples underflow, the result is minus
// infinity, a case evaluateRange handles. The last draws stay in d.x, while the missing bits are
// untouched.
double GaussianMixtureModel::marginalLog10Likelihood(Datum& d, JavaUtil::Random& r) const {
    const size_t k = gaussians.size();
    double* t = static_cast<double*>(alloca(k * sizeof(double)));
    auto probability = [&]() {
        for (size_t i = 0; i < k; ++i) t[i] = mixtureWeightLog10[i] + gaussians[i]->log10Density(d);
        double m = t[0];
        for (size_t i = 1; i < k; ++i)
            if (t[i] > m) m = t[i];
        double s = 0;
        for (size_t i = 0; i < k; ++i) s += pow10(t[i] - m);
        return pow10(m) * s;
    };
    std::vector<size_t> missing;
    for (size_t j = 0; j < d.x.size(); ++j)
        if (isMissing(d, j)) missing.push_back(j);
    double sum = 0;
    int64_t count = 0;
    const int32_t iterations = param.iter_for_marginal;
    // Mode 0 redraws one missing annotation at a time while the others keep their current values;
    // the other mode redraws all of them for each sample. Both take iterations * missing samples:
    // 20 iterations and 3 missing annotations make 60, but the second mode draws 180 numbers for
    // them.
    if (param.iter_for_marginal_mode == 0) {
        for (size_t j : missing)
            for (int32_t i = 0; i < iterations; ++i) {
                d.x[j] = r.nextGaussian();
                sum += probability();
                ++count;
            }
    } else {
        int64_t rounds = int64_t(iterations) * int64_t(missing.size());
        for (int64_t i = 0; i < rounds; ++i) {
            for (size_t j : missing) d.x[j] = r.nextGaussian();
            sum += probability();
            ++count;
        }
    }
    return std::log10(sum / double(count));
}

// NaN tells findCulprit that annotation a is missing and must be left out. Only mu, sigma and the
// mixture weights are read, so no inverse or cached term is involved.
double GaussianMixtureModel::oneDimensionLog10Likelihood(const Datum& d, int32_t a) const {
    if (isMissing(d, size_t(a))) return NAN;
    const size_t k = gaussians.size();
    double* t = static_cast<double*>(alloca(k * sizeof(double)));
    for (size_t i = 0; i < k; ++i) {
        const auto& g = *gaussians[i];
        // The variance stands in for the deviation here: the value only ranks annotations.
        double v = g.sigma(size_t(a), size_t(a));
        double z = (d.x[size_t(a)] - g.mu[size_t(a)]) / v;
        t[i] = mixtureWeightLog10[i] + kMinusHalfLog10E * (z * z) - std::log10(kSqrtTwoPi * v);
    }
    return log10SumLog10(t, k);
}

void GaussianMixtureModel::print(FILE* out) const {
    fprintf(out, "GaussianMixtureModel: \n");
    std::vector<std::pair<double, size_t>> order;
    for (size_t i = 0; i < gaussians.size(); ++i) order.emplace_back(mixtureWeightLog10[i], i);
    std::sort(order.begin(), order.end());
    // The pairs are sorted upwards and walked backwards, so the heaviest component is printed
    // first under its own index.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        fprintf(out, "Gaussians[%zu]:\n", it->second);
        fprintf(out, "    mixtureWeightLog10 = %f\n", it->first);
        gaussians[it->second]->dump(out, "    ");
    }
}

// Alternates E and M steps from a random start until the weights settle, then refits once by
// maximum likelihood. That last fit uses the responsibilities of the final E step, so data must
// keep its order and size throughout.
void GaussianMixtureModel::trainVBEM(const std::vector<Datum*>& data) {
    VBEM::initRandomModel(*this, data, param.kmeans_iter);
    fprintf(stderr, "Model after random init\n");
    print(stderr);
    static TimerStats* mstepTimer = getTimer("VBEM::MStep");
    for (int32_t i = 0; i < param.max_iter; ++i) {
        VBEM::EStep(*this, data);
        {
            ScopedTimer t(mstepTimer);
            VBEM::MStep(data, responsibilities, gaussians, priorMu, priorSigma, pool, param.shrinkage,
                        param.dirichlet, param.prior_counts, param.partsize, false);
        }
        double delta = normalizeMixtureWeights();
        fprintf(stderr, "iter %d: mixture weight delta %.5f\n", i, delta);
        // The test counts finished rounds from 1: with min_iter 2 the loop cannot stop before the
        // round with i = 1, however small the first change was.
        if (i >= param.min_iter - 1 && delta < param.prob_tol) break;
    }
    VBEM::evaluateModelParam(*this, data);
    fprintf(stderr, "Model after EM\n");
    print(stderr);
}

}  // namespace korva::varcal

namespace VBEM {

using korva::getTimer;
using korva::varcal::pow10;
using korva::ScopedTimer;
using korva::TimerStats;

// Rounds up without computing n + partsize. With parts of 131072, 262144 data make 2 parts and
// 262145 make 3. No data still count as one empty part, so per-part accumulators are never empty.
size_t partCount(size_t n, int32_t partsize) {
    return n == 0 ? 1 : (n - 1) / size_t(partsize) + 1;
}

// Calls body(first, end, part) for consecutive half-open ranges. The split depends on n and
// partsize alone, not on the threads, which keeps sums taken per part reproducible. Without a pool
// the parts run in order on the calling thread; with one they may overlap, so a body may write
// only to its own data and its own part's slot.
void runRanges(thread_coop* pool, size_t n, int32_t partsize,
               const std::function<void(size_t, size_t, size_t)>& body) {
    const size_t parts = partCount(n, partsize);
    auto range = [&](size_t p) {
        size_t first = p * size_t(partsize);
        return std::make_pair(std::min(first, n), std::min(first + size_t(partsize), n));
    };
    if (!pool) {
        for (size_t p = 0; p < parts; ++p) {
            auto [first, end] = range(p);
            body(first, end, p);
        }
        return;
    }
    std::vector<std::future<void>> futures;
    futures.reserve(parts);
    for (size_t p = 0; p < parts; ++p) {
        auto [first, end] = range(p);
        // The bounds and p are copied because they change or end with each turn of the loop, while
        // body outlives the tasks thanks to the wait below.
        futures.push_back(pool->submit([&body, first = first, end = end, p]() { body(first, end, p); }));
    }
    // All tasks must end before an exception leaves, since they still refer to body and to what it
    // captured. Of several exceptions, the one of the lowest part is rethrown.
    pool->waitAll(futures.begin(), futures.end());
    std::exception_ptr error;
    for (auto& f : futures) {
        try {
            f.get();
        } catch (...) {
            if (!error) error = std::current_exception();
        }
    }
    if (error) std::rethrow_exception(error);
}

// Places the means by k-means and only then draws the covariances, which the first E step needs to
// invert. All draws happen on the calling thread, so the start depends on the seed and the data,
// not on scheduling.
void initRandomModel(GaussianMixtureModel& model, const std::vector<Datum*>& data, int32_t kmeansIter) {
    ScopedTimer t(getTimer("VBEM::initRandomModel"));
    for (auto& g : model.gaussians) g->initRandomMu(*model.random);
    for (int32_t i = 0; i < kmeansIter; ++i) {
        assignNearest(model, data);
        updateMeans(model, data);
    }
    for (auto& g : model.gaussians) {
        g->probSum = 1.0 / double(model.gaussians.size());
        g->initRandomSigma(*model.random);
    }
}

void assignNearest(GaussianMixtureModel& model, const std::vector<Datum*>& data) {
    runRanges(model.pool, data.size(), model.param.partsize, [&](size_t first, size_t end, size_t) {
        for (size_t i = first; i < end; ++i) {
            Datum& d = *data[i];
            double best = DBL_MAX;
            d.nearestGaussian = nullptr;
            for (auto& g : model.gaussians) {
                double dist = g->squaredDistance(d.x);
                // The strict comparison gives a tie to the component with the lower index. If no
                // distance compares below the limit, as with NaN, the pointer stays null and
                // updateMeans leaves the datum out.
                if (dist < best) {
                    best = dist;
                    d.nearestGaussian = g.get();
                }
            }
        }
    });
}

// Relies on the pointers set by assignNearest just before. Each part adds into its own counts and
// sums, and the merge runs in part order so that rounding is repeatable.
void updateMeans(GaussianMixtureModel& model, const std::vector<Datum*>& data) {
    const size_t k = model.gaussians.size();
    const size_t dim = model.priorMu.size();
    for (auto& g : model.gaussians) g->mu = DVector(dim, 0.0);
    const size_t parts = partCount(data.size(), model.param.partsize);
    std::vector<std::vector<int32_t>> counts(parts, std::vector<int32_t>(k, 0));
    std::vector<std::vector<double>> sums(parts, std::vector<double>(k * dim, 0.0));
    runRanges(model.pool, data.size(), model.param.partsize, [&](size_t first, size_t end, size_t p) {
        std::vector<int32_t>& c = counts[p];
        std::vector<double>& s = sums[p];
        for (size_t i = first; i < end; ++i) {
            const Datum& d = *data[i];
            for (size_t g = 0; g < k; ++g)
                if (d.nearestGaussian == model.gaussians[g].get()) {
                    ++c[g];
                    for (size_t j = 0; j < dim; ++j) s[g * dim + j] += d.x[j];
                    break;
                }
        }
    });
    std::vector<int64_t> total(k, 0);
    for (size_t p = 0; p < parts; ++p)
        for (size_t g = 0; g < k; ++g) {
            for (size_t j = 0; j < dim; ++j) model.gaussians[g]->mu[j] += sums[p][g * dim + j];
            total[g] += counts[p][g];
        }
    for (size_t g = 0; g < k; ++g) {
        // A component that attracted no data would have no mean, so it gets a fresh random one and
        // may win data in the next round.
        if (total[g] == 0) model.gaussians[g]->initRandomMu(*model.random);
        else model.gaussians[g]->mu /= double(total[g]);
    }
}

// Refreshes the cached terms of the components, then fills responsibilities[component][datum] so
// that they sum to 1 over the components of each datum. The caches and the array sizes must be
// ready before the tasks start, since those only read the first and write separate elements of the
// second.
void EStep(GaussianMixtureModel& model, const std::vector<Datum*>& data) {
    static TimerStats* timer = getTimer("VBEM::EStep");
    static TimerStats* taskTimer = getTimer("EStep_compute");
    ScopedTimer t(timer);
    double lambdaSum = 0;
    for (auto& g : model.gaussians) lambdaSum += g->hp_lambda;
    for (size_t k = 0; k < model.gaussians.size(); ++k) {
        model.checkInverse(model.gaussians[k]->precomputeVB(lambdaSum), k);
        model.responsibilities[k].resize(data.size());
    }
    const size_t k = model.gaussians.size();
    runRanges(model.pool, data.size(), model.param.partsize, [&](size_t first, size_t end, size_t) {
        ScopedTimer tt(taskTimer);
        // Taken once per range, not per datum: stack memory from alloca is released only when the
        // function returns.
        double* t = static_cast<double*>(alloca(k * sizeof(double)));
        for (size_t i = first; i < end; ++i) {
            const Datum& d = *data[i];
            // No mixture weight is added, because precomputeVB has already put the expected log
            // weight into the cached term.
            for (size_t g = 0; g < k; ++g) t[g] = model.gaussians[g]->log10Density(d);
            double m = t[0];
            for (size_t g = 1; g < k; ++g)
                if (t[g] > m) m = t[g];
            double s = 0;
            for (size_t g = 0; g < k; ++g) {
                t[g] = pow10(t[g] - m);
                s += t[g];
            }
            // Log densities of -5 and -6 become 1 and 0.1 after the shift by the maximum, and so
            // responsibilities of 0.909 and 0.091.
            for (size_t g = 0; g < k; ++g) model.responsibilities[g][i] = t[g] / s;
        }
    });
}

// Makes two passes over the data, as the scatter must be centred on means that are final only
// after the first pass is merged. resp must hold one row per component, each at least as long as
// data.
void MStep(const std::vector<Datum*>& data, const std::vector<std::vector<double>>& resp,
           std::vector<std::unique_ptr<BayesianMultivariateGaussian>>& gaussians, const DVector& priorMu,
           const DMatrix& priorSigma, thread_coop* pool, double shrinkage, double dirichlet, double priorCounts,
           int32_t partsize, bool maximumLikelihood) {
    static TimerStats* muTimer = getTimer("accumMu_compute");
    static TimerStats* sigmaTimer = getTimer("accumSigma_compute");
    const size_t parts = partCount(data.size(), partsize);
    const size_t k = gaussians.size();
    const size_t dim = priorMu.size();
    for (auto& g : gaussians) g->resetAccumulators(parts, maximumLikelihood);
    runRanges(pool, data.size(), partsize, [&](size_t first, size_t end, size_t p) {
        ScopedTimer t(muTimer);
        std::vector<double> local(k, 0.0);
        std::vector<double*> sums(k);
        for (size_t g = 0; g < k; ++g) sums[g] = &gaussians[g]->partMuSum[p][0];
        for (size_t i = first; i < end; ++i) {
            const double* x = data[i]->x.data();
            for (size_t g = 0; g < k; ++g) {
                double r = resp[g][i];
                local[g] += r;
                double* s = sums[g];
                for (size_t j = 0; j < dim; ++j) s[j] += r * x[j];
            }
        }
        for (size_t g = 0; g < k; ++g) gaussians[g]->partProbSum[p] += local[g];
    });
    for (auto& g : gaussians) g->finishMu(parts, priorMu, shrinkage);
    runRanges(pool, data.size(), partsize, [&](size_t first, size_t end, size_t p) {
        ScopedTimer t(sigmaTimer);
        std::vector<double> local(k * dim * dim, 0.0);
        std::vector<double> d(dim);
        for (size_t i = first; i < end; ++i) {
            const double* x = data[i]->x.data();
            for (size_t g = 0; g < k; ++g) {
                double r = resp[g][i];
                const DVector& mu = gaussians[g]->mu;
                for (size_t j = 0; j < dim; ++j) d[j] = x[j] - mu[j];
                double* m = &local[g * dim * dim];
                for (size_t a = 0; a < dim; ++a) {
                    double da = d[a] * r;
                    // Only b >= a is filled, about half the work; finishSigma mirrors the rest.
                    for (size_t b = a; b < dim; ++b) m[a * dim + b] += d[b] * da;
                }
            }
        }
        // Summing in a local block and copying it once at the end keeps tasks from writing to
        // neighbouring shared memory in the inner loop.
        for (size_t g = 0; g < k; ++g)
            std::copy(local.begin() + long(g * dim * dim), local.begin() + long((g + 1) * dim * dim),
                      gaussians[g]->partSigmaSum[p].data().begin());
    });
    for (auto& g : gaussians)
        g->finishSigma(parts, priorMu, priorSigma, maximumLikelihood, shrinkage, dirichlet, priorCounts);
}

// One M step with zero priors in maximum likelihood mode: sigma, an undivided scatter during
// training, becomes the covariance that scoring expects, and the mean loses its pull towards the
// prior. The weights are then taken from the new sums.
void evaluateModelParam(GaussianMixtureModel& model, const std::vector<Datum*>& data) {
    ScopedTimer t(getTimer("VBEM::evaluateModelParam"));
    const size_t dim = model.priorMu.size();
    MStep(data, model.responsibilities, model.gaussians, DVector(dim, 0.0), DMatrix(dim, dim, 0.0), model.pool, 0, 0,
          0, model.param.partsize, true);
    model.normalizeMixtureWeights();
}

// Mixes base and part index in unsigned arithmetic, where overflow simply wraps. With base 0,
// parts 0 and 1 get -1640531527 and -1640531526. The result depends on nothing else, so a part
// gets the same seed whichever thread runs it.
int32_t partSeed(int32_t base, size_t part) {
    uint32_t b = uint32_t(base);
    uint32_t mix = uint32_t(part) + 0x9e3779b9u + (b << 6) + uint32_t(base >> 2);
    return int32_t(b ^ mix);
}

// The plain pass stores the likelihood in lod; the contrastive pass, run later with the other
// model, turns it into prior - l + lod. With lod -3, prior 0.5 and l = -7 the score is 4.5.
// Running the passes in the other order would combine the wrong values.
void evaluateRange(GaussianMixtureModel& model, const std::vector<Datum*>& data, size_t first, size_t end,
                   bool contrastive, JavaUtil::Random& random) {
    for (size_t i = first; i < end; ++i) {
        // Checked for each datum, so a failure in one range soon stops the others. Scores written
        // before that stay in place.
        if (!model.valid.load(std::memory_order_relaxed)) return;
        Datum& d = *data[i];
        double l = model.datumLog10Likelihood(d, random);
        if (std::isnan(l)) {
            model.fail("the likelihood of a site under it is not a number");
            return;
        }
        if (!contrastive) d.lod = l;
        else if (std::isinf(d.lod)) d.lod = model.param.min_accept_lod * (random.nextDouble() + 1.0);
        else d.lod = (d.prior - l) + d.lod;
    }
}

void evaluateData(GaussianMixtureModel& model, const std::vector<Datum*>& data, bool contrastive) {
    ScopedTimer t(getTimer("VBEM::evaluateData"));
    // Done once per model, before any task starts. The order matters: checkNumbers looks at the
    // raw fit, the precompute step then replaces the inverse left from training, and
    // findWeakComponents needs that new inverse.
    if (!model.readyForEvaluation) {
        for (size_t k = 0; k < model.gaussians.size(); ++k) {
            model.checkNumbers(k);
            model.checkInverse(model.gaussians[k]->precomputeForEvaluation(), k);
        }
        // An ill-conditioned or nearly empty component is scored like any other; the caller says so.
        model.findWeakComponents();
        model.readyForEvaluation = true;
    }
    fprintf(stderr, "evaluating %lu variants\n", (unsigned long)data.size());
    int32_t threads = model.param.nthr;
    if (threads < 1 && model.pool) threads = int32_t(model.pool->threadCount()) - 1;
    const size_t parts = partCount(data.size(), model.param.partsize);
    std::vector<JavaUtil::Random> generators;
    if (model.param.consistent != 0 || threads > 1) {
        // Takes a single draw from the model's generator however many parts there are, so its
        // later sequence does not depend on the data size.
        int32_t base = int32_t(uint32_t(uint64_t(model.random->nextLong())));
        generators.resize(parts);
        for (size_t p = 0; p < parts; ++p) generators[p].setSeed(int64_t(partSeed(base, p)));
    }
    bool own = model.param.consistent != 0 || (model.pool && threads > 1);
    // With a generator per part, the draws depend on partsize and the seed, not on the number of
    // threads. Changing partsize changes the scores of data with missing annotations.
    if (own) {
        runRanges(model.pool, data.size(), model.param.partsize, [&](size_t first, size_t end, size_t p) {
            evaluateRange(model, data, first, end, contrastive, generators[p]);
        });
    } else {
        // Without a pool on purpose: all parts share the model's generator, which must be used by
        // one thread and in data order.
        runRanges(nullptr, data.size(), model.param.partsize, [&](size_t first, size_t end, size_t) {
            evaluateRange(model, data, first, end, contrastive, *model.random);
        });
    }
}

}  // namespace VBEM

namespace korva::varcal {

// Picks the annotation where the positive model falls furthest behind the negative one.
// Differences of 1.2, -0.4 and 0.3 give culprit 1. Ties go to the lower index, and -1 remains when
// no annotation could be compared. Both models are only read, so the ranges can share them.
void findCulprit(const std::vector<Datum*>& data, GaussianMixtureModel& positive, GaussianMixtureModel& negative) {
    ScopedTimer t(getTimer("findCulprit"));
    VBEM::runRanges(positive.pool, data.size(), positive.param.partsize, [&](size_t first, size_t end, size_t) {
        for (size_t i = first; i < end; ++i) {
            Datum& d = *data[i];
            double best = DBL_MAX;
            d.culprit = -1;
            for (size_t j = 0; j < d.x.size(); ++j) {
                double g = positive.oneDimensionLog10Likelihood(d, int32_t(j));
                double b = negative.oneDimensionLog10Likelihood(d, int32_t(j));
                if (!std::isnan(g) && !std::isnan(b) && g - b < best) {
                    best = g - b;
                    d.culprit = int32_t(j);
                }
            }
        }
    });
}

}  // namespace korva::varcal
