// Tests of the mixture model: densities and factorisations, the dump, VBEM training, range tasks and thread independence.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "algo/varcal/varcal_gmm.h"
#include "base/thread_coop.h"

namespace korva::varcal {

namespace {

// Runs fn on a pool of `workers` task threads besides the calling body (threadCount() = workers + 1).
void withPool(int workers, const std::function<void(thread_coop*)>& fn) {
    thread_coop pool;
    // fn gets the pool from inside a spawned body, so the code under test hands out its range
    // tasks from there. Everything is captured by reference: whatever fn writes to must outlive
    // the joinAll() below, and is read by the tests only after it.
    pool.spawn([&] { fn(&pool); });
    // These bodies are empty on purpose; they are there only to raise the thread count.
    for (int i = 0; i < workers; ++i) pool.spawn([] {});
    pool.joinAll();
}

// A site with all annotations present; a test that wants a missing one sets isNull afterwards and
// the value in x stays behind.
VariantDatum point(std::vector<double> x) {
    VariantDatum d;
    // The size has to be read before x is moved from on the next line.
    d.isNull.assign(x.size(), false);
    d.x = std::move(x);
    return d;
}

// The pointers do not own the sites: v must stay alive and must not grow while they are in use.
// Scores are written through them, which is why the tests look for results in v itself.
std::vector<Datum*> pointers(std::vector<VariantDatum>& v) {
    std::vector<Datum*> out;
    for (auto& d : v) out.push_back(&d);
    return out;
}

// Two 2-D clusters: 70% around (-2, -1), 30% around (2.5, 2), unit-ish spread.
std::vector<VariantDatum> twoClusters(size_t n, uint64_t seed) {
    // The same seed gives the same sites. Each site takes one uniform draw for its cluster and
    // then two Gaussian draws, a before b, so changing this order changes all data sets built
    // here.
    JavaUtil::Random r{int64_t(seed)};
    std::vector<VariantDatum> v;
    for (size_t i = 0; i < n; ++i) {
        bool first = r.nextDouble() < 0.7;
        double a = r.nextGaussian() * (first ? 0.6 : 0.5), b = r.nextGaussian() * (first ? 0.5 : 0.7);
        v.push_back(first ? point({-2 + a, -1 + b}) : point({2.5 + a, 2 + b}));
    }
    return v;
}

// Returns what fn writes to standard error, and also serves to silence it when the result is
// ignored. GoogleTest allows one such capture at a time, so fn must not start another.
std::string capture(const std::function<void()>& fn) {
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(GaussianModel, DensitiesAgainstClosedForm) {
    // 1-D: mean 1, variance 4, x = 2.
    BayesianMultivariateGaussian g1(1);
    g1.mu[0] = 1;
    g1.sigma(0, 0) = 4;
    EXPECT_EQ(g1.precomputeForEvaluation(), 0);
    VariantDatum d1 = point({2});
    // The quadratic form is (2 - 1)^2 / 4 = 0.25, so the density is exp(-0.125) / sqrt(8 pi) and
    // its log10 about -0.7544.
    double want1 = std::log10(std::exp(-0.5 * 0.25) / std::sqrt(2 * M_PI * 4));
    EXPECT_NEAR(g1.log10Density(d1), want1, 1e-12 * std::fabs(want1));
    // 2-D with correlation.
    BayesianMultivariateGaussian g2(2);
    g2.mu[0] = 0.5;
    g2.mu[1] = -1;
    g2.sigma(0, 0) = 2;
    g2.sigma(0, 1) = g2.sigma(1, 0) = 0.6;
    g2.sigma(1, 1) = 1;
    g2.precomputeForEvaluation();
    VariantDatum d2 = point({1.5, 0.2});
    double det = 2 * 1 - 0.36, dx = 1.0, dy = 1.2;
    // The inverse of [2 0.6; 0.6 1] is [1 -0.6; -0.6 2] / 1.64. With dx = 1 and dy = 1.2 the form
    // is (1 - 1.44 + 2.88) / 1.64, about 1.488.
    double q = (1 * dx * dx - 2 * 0.6 * dx * dy + 2 * dy * dy) / det;
    double want2 = std::log10(std::exp(-0.5 * q) / (2 * M_PI * std::sqrt(det)));
    EXPECT_NEAR(g2.log10Density(d2), want2, 1e-12 * std::fabs(want2));
    // Both determinant routes start from sigma after the precomputation, so these checks would
    // also notice if that step overwrote the covariance.
    EXPECT_NEAR(luDeterminant(g2.sigma), det, 1e-15);
    EXPECT_NEAR(log10DetCholesky(g2.sigma), std::log10(det), 1e-14);
}

TEST(GaussianModel, OneDimensionAndMixture) {
    VarCalParam p;
    JavaUtil::Random r(1);
    GaussianMixtureModel m(1, 1, p, &r);
    // Weights are kept as log10, so 0 means a weight of 1 and adds nothing to the score.
    m.mixtureWeightLog10[0] = 0;
    m.gaussians[0]->mu[0] = 0;
    m.gaussians[0]->sigma(0, 0) = 4;
    VariantDatum d = point({2});
    // The first constant is -0.5 log10(e) and 2.5066 is sqrt(2 pi). The factor 0.25 is ((2 - 0) /
    // 4)^2: the one-annotation score divides by the diagonal element of sigma itself, and the same
    // 4 stands in the normalising term.
    EXPECT_DOUBLE_EQ(m.oneDimensionLog10Likelihood(d, 0),
                     -0.21714724095162588 * 0.25 - std::log10(2.5066282746310002 * 4));
    // The flag alone decides: x still holds 2, yet the score becomes NaN.
    d.isNull[0] = true;
    EXPECT_TRUE(std::isnan(m.oneDimensionLog10Likelihood(d, 0)));
    // K = 1: the mixture likelihood is the component's density, without draws or changes of x.
    m.gaussians[0]->precomputeForEvaluation();
    VariantDatum e = point({2});
    // Comparing the generator's state before and after is how the test sees that no random number
    // was drawn.
    uint64_t state = r.state;
    EXPECT_EQ(m.datumLog10Likelihood(e, r), m.gaussians[0]->log10Density(e));
    EXPECT_EQ(r.state, state);
    EXPECT_EQ(e.x[0], 2);
}

TEST(GaussianModel, FactorisationFailures) {
    DMatrix notPd(2, 2, 0.0);
    notPd(0, 0) = 1;
    notPd(0, 1) = notPd(1, 0) = 2;
    notPd(1, 1) = 1;  // eigenvalues 3 and -1: determinant -3
    // The fallback finds 1 * 1 - 2 * 2 = -3, which has no logarithm. The result is floored at the
    // smallest normal double, so callers get about -307.65 instead of NaN; the zero matrix below,
    // which would give minus infinity, ends at the same floor.
    std::string err = capture([&] { EXPECT_NEAR(log10DetCholesky(notPd), std::log10(2.2250738585072014e-308), 1e-12); });
    EXPECT_EQ(err, "Cholesky failed, fall back to LUDecomposition\n");
    DMatrix zero(2, 2, 0.0);
    err = capture([&] { EXPECT_EQ(log10DetCholesky(zero), std::log10(2.2250738585072014e-308)); });
    EXPECT_EQ(err, "Cholesky failed, fall back to LUDecomposition\n");
    // Exactly singular (repeated values): regularised once by the prior scale.
    MultivariateGaussian g(2);
    // All four elements are 1, so the determinant is 0. With 0.005 added to the diagonal it is
    // 1.005^2 - 1 = 0.010025 and the inverse exists. The return value 1 reports the repair, and
    // sigma keeps the enlarged diagonal, so the inverse belongs to the changed matrix.
    g.sigma(0, 0) = g.sigma(0, 1) = g.sigma(1, 0) = g.sigma(1, 1) = 1;
    EXPECT_EQ(g.invertSigma(), 1);
    EXPECT_EQ(g.sigma(0, 0), 1.005);
    DMatrix product = ublas::prod(g.sigma, g.sigmaInverse);
    EXPECT_NEAR(product(0, 0), 1, 1e-9);
    EXPECT_NEAR(product(0, 1), 0, 1e-9);
    // Singular even after regularisation: the model becomes invalid.
    VarCalParam p;
    JavaUtil::Random r(1);
    GaussianMixtureModel m(2, 2, p, &r);
    // The value cancels the regularisation exactly: the diagonal (0, -0.005) becomes (0.005, 0),
    // which is still singular.
    m.gaussians[1]->sigma(1, 1) = -0.005;
    m.gaussians[0]->sigma(0, 0) = m.gaussians[0]->sigma(1, 1) = 1;
    std::vector<VariantDatum> v = {point({0, 0})};
    capture([&] { VBEM::evaluateData(m, pointers(v), false); });
    EXPECT_FALSE(m.valid);
    // The message counts components from 1 while failedGaussian() counts from 0, so "2 of 2" goes
    // with index 1.
    EXPECT_EQ(m.failure(), "the covariance of Gaussian 2 of 2 is singular even with 0.005 added to its diagonal");
    EXPECT_EQ(m.failedGaussian(), 1);
}

TEST(GaussianModel, IllConditionedComponentIsScoredAndNoted) {
    // A component that sits on one value of an annotation: its variance there is a rounding
    // residue, so its density turns huge on that value and astronomically small beside it. It
    // is scored all the same, by its own inverse and determinant, and noted for one warning.
    struct Case {
        // Each case stands for the covariance [varianceX covariance; covariance 1]; sites goes
        // into probSum. For a covariance of 1 - 1e-13 the eigenvalues are about 2 and 1e-13, a
        // condition near 2e13 although both variances are 1.
        double varianceX, covariance, sites;
        bool noted;
    } cases[] = {
        {1.0, 0.0, 100, false},   // sound
        {1e-6, 0.0, 100, false},  // narrow, still a density one can trust (condition 1e6)
        {1e-13, 0.0, 100, true},  // condition 1e13
        {1.0, 0.9999999999999, 100, true},  // two annotations that move as one
        {1e-13, 0.0, 0.4, true},   // more Gaussians than sites: this one was left with a fraction of one
        {1.0, 0.0, 0.4, false},    // what matters is the covariance; the count only names the cause
    };
    for (const Case& c : cases) {
        VarCalParam p;
        JavaUtil::Random r(1);
        GaussianMixtureModel m(1, 2, p, &r);
        auto& g = *m.gaussians[0];
        // With one component of weight 1, the score of a site is just the density of that
        // component, which the closed form below can check.
        m.mixtureWeightLog10[0] = 0;
        g.sigma(0, 0) = c.varianceX;
        g.sigma(1, 1) = 1;
        g.sigma(0, 1) = g.sigma(1, 0) = c.covariance;
        g.probSum = c.sites;
        // The second point lies off the narrow axis: for a variance of 1e-13 its quadratic form is
        // about 0.25 / 1e-13 = 2.5e12, a log10 density near -5.4e11. The score stays finite only
        // because it is kept as a logarithm.
        std::vector<VariantDatum> v = {point({0, 0}), point({0.5, -1})};
        capture([&] { VBEM::evaluateData(m, pointers(v), false); });
        EXPECT_TRUE(m.valid) << c.varianceX << " " << c.covariance << ": " << m.failure();
        // An index of -1 together with a count of 0 means that no component was noted.
        EXPECT_EQ(m.weak.gaussian, c.noted ? 0 : -1) << c.varianceX << " " << c.covariance;
        EXPECT_EQ(m.weak.count, c.noted ? 1 : 0);
        if (c.noted) {
            EXPECT_EQ(m.weak.sites, c.sites);
            EXPECT_GT(m.weak.condition, kMaxCondition);
        }
        // The plain Gaussian density of the component, from its determinant and quadratic form.
        const double det = c.varianceX - c.covariance * c.covariance;
        for (const VariantDatum& d : v) {
            const double x = d.x[0], y = d.x[1];
            const double q = (x * x - 2 * c.covariance * x * y + c.varianceX * y * y) / det;
            const double want = -std::log10(2 * M_PI) - 0.5 * std::log10(det) - 0.5 * q / std::log(10.0);
            EXPECT_TRUE(std::isfinite(d.lod));
            // The scores run from about -0.8 to hundreds of billions below zero, so the tolerance
            // is relative for large values and absolute for those below 1 in size.
            EXPECT_NEAR(d.lod, want, 1e-6 * std::max(1.0, std::fabs(want))) << c.varianceX << " " << c.covariance;
        }
    }
    // Of several, the one that holds sites is named: its flat annotation says what to leave out.
    VarCalParam p;
    JavaUtil::Random r(1);
    GaussianMixtureModel m(3, 2, p, &r);
    // Components 0 and 2 are each flat in one annotation and component 1 is sound, so two are
    // counted. Component 2 must be named with its 40 sites, not component 0, which comes first but
    // holds only half a site.
    const double spreads[3][2] = {{1e-14, 0.5}, {1, 1}, {1, 1e-14}};
    const double sites[3] = {0.5, 50, 40};
    for (size_t k = 0; k < 3; ++k) {
        m.gaussians[k]->sigma(0, 0) = spreads[k][0];
        m.gaussians[k]->sigma(1, 1) = spreads[k][1];
        m.gaussians[k]->probSum = sites[k];
    }
    std::vector<VariantDatum> v = {point({0, 0})};
    capture([&] { VBEM::evaluateData(m, pointers(v), false); });
    EXPECT_TRUE(m.valid);
    EXPECT_EQ(m.weak.gaussian, 2);
    EXPECT_EQ(m.weak.count, 2);
    EXPECT_EQ(m.weak.sites, 40);
    EXPECT_TRUE(std::isfinite(v[0].lod));
}

TEST(GaussianModel, EmptiedComponentFailsTheModel) {
    // The final maximum-likelihood step gives a component without responsibility a mean and a
    // covariance of 0 / 0: every likelihood under the model would be no number, so the model
    // fails, naming the component. One with a trace of responsibility is scored.
    for (double trace : {0.0, 1e-200}) {
        VarCalParam p;
        JavaUtil::Random r(1);
        GaussianMixtureModel m(2, 2, p, &r);
        std::vector<VariantDatum> v = {point({0, 0}), point({1, 0.5}), point({-1, 0.2}), point({0.3, -0.7})};
        // responsibilities is indexed by component, then by site. The maximum-likelihood step
        // reads it directly, so no training is needed to reach the emptied state.
        m.responsibilities[0].assign(v.size(), 1.0);
        // A tiny but equal share cancels out of the mean: for 1e-200 the first coordinate is (0 +
        // 1 - 1 + 0.3) / 4 = 0.075, the same as for the full component. With 0 there is nothing to
        // divide by.
        m.responsibilities[1].assign(v.size(), trace);
        VBEM::evaluateModelParam(m, pointers(v));
        capture([&] { VBEM::evaluateData(m, pointers(v), false); });
        if (trace == 0) {
            EXPECT_FALSE(m.valid);
            EXPECT_EQ(m.failure(), "Gaussian 2 of 2 was left with none of the model's training sites, so its mean, its "
                                   "covariance and the likelihoods under the model are not numbers");
            EXPECT_EQ(m.failedGaussian(), 1);
            EXPECT_EQ(m.gaussians[1]->probSum, 0);
        } else {
            EXPECT_TRUE(m.valid) << m.failure();
            for (const VariantDatum& d : v) EXPECT_TRUE(std::isfinite(d.lod));
        }
    }
}

TEST(GaussianModel, ConditionEstimate) {
    DMatrix a(2, 2, 0.0), inv(2, 2, 0.0);
    a(0, 0) = 2, a(1, 1) = 0.5, inv(0, 0) = 0.5, inv(1, 1) = 2;
    // The estimate is the product of the two diagonal sums, (2 + 0.5) * (0.5 + 2) = 6.25. For
    // positive definite matrices a diagonal sum is at least the largest eigenvalue, so the
    // estimate does not fall below the true number.
    EXPECT_EQ(conditionEstimate(a, inv), 2.5 * 2.5);  // the true condition number is 4
    // An inverse with a negative diagonal element cannot belong to a positive definite matrix. Its
    // diagonal sum is now -1.5, and the estimate has to be infinite, since a negative product
    // would pass any upper limit.
    inv(1, 1) = -2;
    EXPECT_TRUE(std::isinf(conditionEstimate(a, inv)));
    EXPECT_TRUE(choleskyFactors(a));
    // The determinant is now 2 * 0.5 - 2 * 2 = -3, so no Cholesky factor exists.
    a(0, 1) = a(1, 0) = 2;
    EXPECT_FALSE(choleskyFactors(a));
}

TEST(GaussianModel, Dump) {
    VarCalParam p;
    JavaUtil::Random r(1);
    GaussianMixtureModel m(2, 2, p, &r);
    m.gaussians[0]->mu[0] = 1;
    m.gaussians[0]->mu[1] = -2.5;
    m.gaussians[0]->sigma(0, 0) = 2;
    m.gaussians[0]->sigma(1, 1) = 3;
    m.gaussians[0]->sigma(0, 1) = m.gaussians[0]->sigma(1, 0) = 0.5;
    m.gaussians[1]->sigma(0, 0) = m.gaussians[1]->sigma(1, 1) = 1;
    char* text = nullptr;
    size_t size = 0;
    // The stream allocates the buffer itself. text and size are dependable only after fclose, and
    // the buffer is the caller's to free, hence the copy into dump before free.
    FILE* f = open_memstream(&text, &size);
    m.print(f);
    fclose(f);
    std::string dump(text, size);
    free(text);
    // Equal weights: the higher index first.
    EXPECT_EQ(dump,
              "GaussianMixtureModel: \n"
              "Gaussians[1]:\n"
              "    mixtureWeightLog10 = -0.301030\n"
              "    hp_a = 20.000000, hp_b = 1.000000, hp_lambda = 0.001000, probSum = 0.000000, cachedDenomLog10 = "
              "0.000000, det = 1.000000\n"
              "    mu = [ 0.000000\t0.000000 ]\n"
              "    sigma = 1.000000\t0.000000\n"
              "            0.000000\t1.000000\n"
              "Gaussians[0]:\n"
              "    mixtureWeightLog10 = -0.301030\n"
              "    hp_a = 20.000000, hp_b = 1.000000, hp_lambda = 0.001000, probSum = 0.000000, cachedDenomLog10 = "
              "0.000000, det = 5.750000\n"
              "    mu = [ 1.000000\t-2.500000 ]\n"
              "    sigma = 2.000000\t0.500000\n"
              "            0.500000\t3.000000\n");
}

TEST(VBEMTraining, TwoClusters) {
    auto data = twoClusters(20000, 77);
    auto list = pointers(data);
    VarCalParam p;
    JavaUtil::Random r(47382911);
    // Four components are fitted to two clusters, so a cluster may end up shared by several and
    // others may be left nearly empty. The checks therefore look at sums per cluster, never at
    // single components.
    GaussianMixtureModel m(4, 2, p, &r);
    std::string err = capture([&] { m.trainVBEM(list); });
    // Group the components by the nearer true centre and sum their weights and weighted means.
    const double centres[2][2] = {{-2, -1}, {2.5, 2}};
    double weight[2] = {0, 0}, mean[2][2] = {{0, 0}, {0, 0}};
    for (size_t k = 0; k < m.gaussians.size(); ++k) {
        const auto& g = *m.gaussians[k];
        double w = std::pow(10.0, m.mixtureWeightLog10[k]);
        // The mean of a component with almost no weight says nothing about the data, so it is left
        // out.
        if (w < 1e-6) continue;
        int c = std::hypot(g.mu[0] - centres[0][0], g.mu[1] - centres[0][1]) <
                        std::hypot(g.mu[0] - centres[1][0], g.mu[1] - centres[1][1])
                    ? 0
                    : 1;
        weight[c] += w;
        mean[c][0] += w * g.mu[0];
        mean[c][1] += w * g.mu[1];
    }
    // The share of the first cluster in 20000 draws has a standard deviation of about 0.003, so
    // 0.02 leaves room for the sample and the fit.
    EXPECT_NEAR(weight[0], 0.7, 0.02);
    EXPECT_NEAR(weight[1], 0.3, 0.02);
    for (int c = 0; c < 2; ++c)
        for (int j = 0; j < 2; ++j) EXPECT_NEAR(mean[c][j] / weight[c], centres[c][j], 0.05) << c << " " << j;
    // The iteration lines stop once the change of the weights falls below the tolerance.
    size_t last = err.rfind("iter ");
    ASSERT_NE(last, std::string::npos) << err;
    int iter = -1;
    double delta = 1;
    ASSERT_EQ(sscanf(err.c_str() + last, "iter %d: mixture weight delta %lf", &iter, &delta), 2);
    EXPECT_LT(delta, p.prob_tol);
    // Together with the check on delta this tells convergence from merely using up the permitted
    // iterations.
    EXPECT_LT(iter, p.max_iter - 1);
    EXPECT_NE(err.find("Model after random init\nGaussianMixtureModel: \n"), std::string::npos);
    EXPECT_NE(err.find("Model after EM\nGaussianMixtureModel: \n"), std::string::npos);
}

TEST(VBEMTraining, SingleComponentAndIterationBounds) {
    auto data = twoClusters(3000, 5);
    auto list = pointers(data);
    VarCalParam p;
    p.max_iter = 1;  // below min_iter: exactly one iteration
    JavaUtil::Random r(3);
    GaussianMixtureModel m(1, 2, p, &r);
    std::string err = capture([&] { m.trainVBEM(list); });
    // The only component takes all responsibility, so its weight is exactly 1 and its mean is the
    // plain average of the sites. The tight bound below leaves no room for a pull of the prior on
    // the final mean.
    EXPECT_EQ(m.mixtureWeightLog10[0], 0);
    double mx = 0;
    for (auto& d : data) mx += d.x[0];
    EXPECT_NEAR(m.gaussians[0]->mu[0], mx / double(data.size()), 1e-9);
    size_t iters = 0;
    // The step of one after each hit keeps find from returning the same position for ever.
    for (size_t at = 0; (at = err.find("iter ", at)) != std::string::npos; ++at) ++iters;
    EXPECT_EQ(iters, 1u);
}

TEST(RangeTasks, PartsAndSeeds) {
    // The count is rounded up and is at least 1: even empty data form one part.
    EXPECT_EQ(VBEM::partCount(0, 1000), 1u);
    EXPECT_EQ(VBEM::partCount(1000, 1000), 1u);
    EXPECT_EQ(VBEM::partCount(1001, 1000), 2u);
    JavaUtil::Random g;
    // setSeed, as in Java, XORs the seed with a constant and keeps 48 bits, so the expected values
    // are scrambled states, not the seeds. The two parts must start from different states.
    g.setSeed(VBEM::partSeed(0, 0));
    EXPECT_EQ(g.state, 0xfffa40db9fd4ULL);
    g.setSeed(VBEM::partSeed(0, 1));
    EXPECT_EQ(g.state, 0xfffa40db9fd7ULL);
    std::vector<std::pair<size_t, size_t>> ranges;
    // Without a pool the ranges come in order, so the lambda can append without a lock. The last
    // range is cut at the end of the data.
    VBEM::runRanges(nullptr, 1001, 1000, [&](size_t a, size_t b, size_t) { ranges.emplace_back(a, b); });
    EXPECT_EQ(ranges, (std::vector<std::pair<size_t, size_t>>{{0, 1000}, {1000, 1001}}));
}

TEST(RangeTasks, EmptyDataAndContrast) {
    VarCalParam p;
    JavaUtil::Random r(9), copy(9);
    GaussianMixtureModel m(1, 1, p, &r);
    m.gaussians[0]->sigma(0, 0) = 1;
    std::vector<Datum*> none;
    EXPECT_EQ(capture([&] { VBEM::evaluateData(m, none, false); }), "evaluating 0 variants\n");
    // Two 32-bit steps bring the untouched copy level with r. Equality also shows that building
    // the model draws nothing.
    copy.next(32);
    copy.next(32);
    EXPECT_EQ(r.state, copy.state) << "the part seeds still take two steps";
    // An infinite positive score becomes a value in (2 min_accept_lod, min_accept_lod].
    std::vector<VariantDatum> v = {point({0.5}), point({0.5})};
    // With the last argument true, lod is an input: it must already hold the positive model's
    // score, which the call replaces by the contrast.
    v[0].lod = -INFINITY;
    v[1].lod = 1.0;
    v[1].prior = 2.0;
    capture([&] { VBEM::evaluateData(m, pointers(v), true); });
    EXPECT_GT(v[0].lod, 2 * p.min_accept_lod);
    EXPECT_LE(v[0].lod, p.min_accept_lod);
    // Written in this order because the comparison is exact: adding the three terms in another
    // order may round differently.
    EXPECT_EQ(v[1].lod, (2.0 - m.gaussians[0]->log10Density(v[1])) + 1.0);
}

TEST(RangeTasks, NaNClearsValidAndCulpritTies) {
    VarCalParam p;
    // The four sites form the parts {0, 1} and {2, 3}. The NaN at index 2 ends only the second
    // part, so site 0 is scored and site 3 keeps the marker 7.
    p.partsize = 2;
    JavaUtil::Random r(9);
    GaussianMixtureModel m(1, 2, p, &r);
    m.gaussians[0]->sigma(0, 0) = m.gaussians[0]->sigma(1, 1) = 1;
    std::vector<VariantDatum> v = {point({0, 0}), point({0, 0}), point({NAN, 0}), point({0, 0})};
    v[2].isNull.assign(2, false);  // a NaN value that is not marked missing
    for (auto& d : v) d.lod = 7;
    capture([&] { VBEM::evaluateData(m, pointers(v), false); });
    EXPECT_FALSE(m.valid);
    EXPECT_NE(v[0].lod, 7);
    EXPECT_EQ(v[3].lod, 7) << "the part stopped at the NaN";
    // Equal differences in both annotations: the first one is the culprit.
    JavaUtil::Random r2(1);
    GaussianMixtureModel pos(1, 2, p, &r2), neg(1, 2, p, &r2);
    for (auto* g : {pos.gaussians[0].get(), neg.gaussians[0].get()}) g->sigma(0, 0) = g->sigma(1, 1) = 1;
    // With unit variances and means 0 and 3, the point (1, 2) has squared distances 1 and 4 in the
    // first annotation but 4 and 1 in the second, so the second favours the negative model more.
    // For (1, 1) and (2, 2) both annotations give equal differences and the lower index wins.
    neg.gaussians[0]->mu[0] = neg.gaussians[0]->mu[1] = 3;
    std::vector<VariantDatum> c = {point({1, 1}), point({1, 2}), point({2, 2}), point({0, 0})};
    c[3].isNull.assign(2, true);
    findCulprit(pointers(c), pos, neg);
    EXPECT_EQ(c[0].culprit, 0);
    EXPECT_EQ(c[1].culprit, 1) << "the annotation nearer the negative model";
    EXPECT_EQ(c[2].culprit, 0);
    EXPECT_EQ(c[3].culprit, -1) << "all annotations missing";
}

TEST(RangeTasks, TaskExceptionReachesCaller) {
    withPool(3, [](thread_coop* pool) {
        int ran = 0;
        std::mutex lock;
        try {
            // Ten items with a part size of 1 give ten parts, run by several threads, so the
            // counter needs the lock. It is raised before the throw and therefore includes the two
            // failing parts.
            VBEM::runRanges(pool, 10, 1, [&](size_t first, size_t, size_t part) {
                {
                    std::lock_guard<std::mutex> g(lock);
                    ++ran;
                }
                if (part == 3 || part == 7) throw std::runtime_error("part " + std::to_string(part));
            });
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            // Two parts fail, and the one with the lower index must be reported whichever thread
            // gets there first; otherwise the message would vary between runs.
            EXPECT_STREQ(e.what(), "part 3");
        }
        EXPECT_EQ(ran, 10) << "every task ran before the exception was raised";
    });
}

namespace {

// Everything a run may not let depend on the number of threads: final scores, culprits, and the
// text printed during training and scoring.
struct RunOutcome {
    std::vector<double> lod;
    std::vector<int32_t> culprit;
    std::string dump;
};

// Trains both models and scores with missing annotations, on a pool of `workers` threads.
RunOutcome trainAndScore(int workers, int32_t consistent, int32_t nthr) {
    RunOutcome out;
    withPool(workers, [&](thread_coop* pool) {
        auto data = twoClusters(6000, 11);
        // Every seventh site loses one annotation, the first and second in turn (0, 7, 14 and so
        // on). Scoring such sites draws random numbers, which is where thread timing could leak
        // into the results.
        for (size_t i = 0; i < data.size(); i += 7) data[i].isNull[i % 2] = true;
        auto list = pointers(data);
        VarCalParam p;
        // 6000 sites make six parts, so there is work to spread over the threads.
        p.partsize = 1000;
        p.consistent = consistent;
        p.nthr = nthr;
        p.max_iter = 20;
        JavaUtil::Random r(47382911);
        // Both models share one generator, so the draws of the positive model shift those of the
        // negative one. The order of the calls below is part of the expected result.
        GaussianMixtureModel pos(3, 2, p, &r), neg(2, 2, p, &r);
        pos.pool = neg.pool = pool;
        testing::internal::CaptureStderr();
        pos.trainVBEM(list);
        VBEM::evaluateData(pos, list, false);
        // The negative model is trained on the sites the positive model scores lowest, so the
        // scoring above must come first. The list keeps the order of the data.
        std::vector<Datum*> worst;
        for (Datum* d : list)
            if (d->lod < -1.5) worst.push_back(d);
        neg.trainVBEM(worst);
        VBEM::evaluateData(neg, list, true);
        findCulprit(list, pos, neg);
        out.dump = testing::internal::GetCapturedStderr();
        // data lives only inside this body, so the results are copied out before it ends.
        for (auto& d : data) {
            out.lod.push_back(d.lod);
            out.culprit.push_back(d.culprit);
        }
    });
    return out;
}

}  // namespace

TEST(RangeTasks, ThreadIndependentResults) {
    // The run with one worker is the reference for the others.
    RunOutcome one = trainAndScore(1, 1, -1);
    ASSERT_FALSE(one.lod.empty());
    for (int workers : {2, 8}) {
        RunOutcome other = trainAndScore(workers, 1, -1);
        EXPECT_EQ(other.dump, one.dump) << workers;
        ASSERT_EQ(other.lod.size(), one.lod.size());
        // The bytes are compared, which is stricter than comparing values: even 0 and -0 would
        // count as different.
        EXPECT_EQ(memcmp(other.lod.data(), one.lod.data(), one.lod.size() * sizeof(double)), 0) << workers;
        EXPECT_EQ(other.culprit, one.culprit) << workers;
    }
}

TEST(RangeTasks, SharedGeneratorInPartOrder) {
    // consistent 0 and nthr 1: the parts run one after another on the model's generator, so the
    // scores equal those of one part covering all data.
    VarCalParam p;
    p.consistent = 0;
    p.nthr = 1;
    p.partsize = 3;
    JavaUtil::Random r1(5), r2(5);
    GaussianMixtureModel a(1, 2, p, &r1);
    p.partsize = 1000;
    GaussianMixtureModel b(1, 2, p, &r2);
    for (auto* g : {a.gaussians[0].get(), b.gaussians[0].get()}) g->sigma(0, 0) = g->sigma(1, 1) = 1;
    auto make = [] {
        std::vector<VariantDatum> v;
        for (int i = 0; i < 10; ++i) {
            v.push_back(point({0.1 * i, -0.1 * i}));
            // Each site lacks its second annotation, so each score depends on the generator's
            // position and a part run out of turn would show.
            v.back().isNull[1] = true;
        }
        return v;
    };
    // Scoring writes into the sites, so each model gets its own equal copy.
    auto va = make(), vb = make();
    withPool(4, [&](thread_coop* pool) {
        a.pool = pool;
        capture([&] { VBEM::evaluateData(a, pointers(va), false); });
    });
    capture([&] { VBEM::evaluateData(b, pointers(vb), false); });
    for (size_t i = 0; i < va.size(); ++i) EXPECT_EQ(va[i].lod, vb[i].lod) << i;
    // Equal final states show that both ways used the same number of draws, with none spent on
    // seeds for the parts.
    EXPECT_EQ(r1.state, r2.state);
}

}  // namespace korva::varcal
