// VarCal: variant quality score recalibration: collects call-set sites with their annotations and resource labels, trains two Gaussian mixture models, writes the recalibration VCF, tranches and plot data.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algo/varcal/varcal_data.h"
#include "algo/varcal/varcal_random.h"
#include "driver/algo.h"
#include "readdata/vcfcache.h"

namespace korva::inline base {
class AlgoOptions;
}

namespace korva::varcal {

class GaussianMixtureModel;
class Tranche;

class VarCal : public TypedAlgo<VarCal> {
public:
    using Param = VarCalParam;
    class Engine;
    class Result;

    // One training resource: its reader, label and flags.
    struct Resource {
        std::unique_ptr<VCFCache> reader;
        std::string label;
        bool known = false;
        bool training = false;
        bool bad = false;
        bool truth = false;
        bool consensus = false;
        double prior = 0.0;  // phred
    };

    // Parses the option group; throws std::invalid_argument "<name>: <reason>".
    VarCal(DriverContext* context, int argc, char** argv);
    ~VarCal() override;

    void init() override;
    void mergeResult(const Step& step, std::unique_ptr<Result> result);
    std::unique_ptr<Algo::Engine> createEngine(DriverContext* walkerContext, int index) override;
    // The training run on the merger thread.
    void finish() override;

    // "label,key=value,...": flags and prior; opens the reader on path unless openReader is false.
    // Throws std::invalid_argument "cannot parse training data source <text>" without a comma.
    // What is wrong with the items of a parameter text (a flag other than true or false, a prior
    // that is not a phred number, an unknown key), or "" when nothing is.
    static std::string resourceParamFault(const std::string& text);
    static void parseResourceParam(Resource& resource, const std::string& path, const std::string& text,
                                   bool openReader = true);
    // Appends one datum per record starting in [start, end) of the collected type that passes the FILTER test.
    void collectData(Locus start, Locus end, const std::vector<VCFCache::Record*>& records, bool aggre,
                     std::vector<VariantDatum>& out) const;
    // Fills datum from record; false when the FILTER test rejects it.
    bool parseRecord(const VCFCache::Record& record, VariantDatum& datum) const;

    // MQ logit, jitter of discrete annotations near zero, the max-MQ warning.
    void prepareAnnotations();
    // Standardises by the training sites, fills missing values, marks outliers, reorders the
    // annotations. Throws std::runtime_error for annotations that cannot be standardised.
    void normalizeData();
    // The line that says no collected site is a training site (and why), or "" when some is.
    std::string noTrainingSites() const;
    // x = x * sigma + mean for every annotation.
    void denormalize(const std::vector<Datum*>& list) const;
    static std::string assemblyName(const std::string& referencePath);

    // Steps of the training run after the annotation preparation.
    void recalibrate();
    void writeRecalVcf(const std::vector<Datum*>& list);
    // The tranches of the list at the tranche levels (90, 99, 99.9 and 100 when none was given).
    std::vector<std::unique_ptr<Tranche>> makeTranches(const std::vector<Datum*>& list);
    // Every number the outputs get must be finite. Each check is true when it holds; otherwise it
    // fails the run ("VarCal failed" and a line naming what is not finite) and is false. The
    // scores name how many are not finite and the first such site, the tranches the number and
    // the tranche's level.
    bool finiteScores(const std::vector<Datum*>& list);
    bool finiteTranches(const std::vector<std::unique_ptr<Tranche>>& tranches);
    // Every VQSLOD within scoreBound() on either side; otherwise the run fails naming the count,
    // the first site and cause() (why and what to change), and the result is false. Tranche
    // cut-offs are VQSLODs of the list: they stay within too.
    bool boundedScores(const std::vector<Datum*>& list, const std::function<std::string()>& cause);
    // The larger of kMinScoreBound and twice |--min_accept_lod| (a site outside every Gaussian
    // scores between --min_accept_lod and twice it).
    double scoreBound() const { return std::max(kMinScoreBound, 2 * std::fabs(param.min_accept_lod)); }
    static constexpr double kMinScoreBound = 4000;  // twice the default --min_accept_lod
    void writePlotData(const std::vector<Datum*>& sample, GaussianMixtureModel& positive,
                       GaussianMixtureModel& negative);

    // Settings and state (read by tests).
    int32_t varTypeMask = 1;
    std::string varTypeText = "SNP";
    bool allPoly = false;
    int allPolyChoice_ = 0;  // all_poly: "true" 1, "false" 0
    double targetTitv = 2.15;
    int32_t plotSampleSize = 1000;
    int32_t plotSimuSteps = 60;
    std::vector<std::string> annotations;
    std::string outputPath;
    std::string plotFile;
    std::string vcf;
    std::vector<double> trancheLevels;
    std::string tranchesFile;
    std::set<std::string> ignoredFilters;
    std::vector<std::string> aggregatePaths;
    std::vector<std::pair<std::string, std::string>> resourcePairs;
    std::vector<VariantDatum> data;
    std::vector<double> mean;
    std::vector<double> sigma;
    Param param;
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIds;
    int64_t seed = 47382911;
    std::unique_ptr<JavaUtil::Random> random;
    std::vector<std::unique_ptr<VCFCache>> aggregateReaders;
    std::vector<std::unique_ptr<Resource>> resources;
    std::unique_ptr<VCFCache> inputReader;

private:
    // The option rows; a --resource waits in waitingResource for its --resource_param.
    void addOptions(AlgoOptions& options, std::string& waitingResource);
    // One warning line for each option value whose effect will surprise: a --var_type number
    // other than 1, 2 or 3 (what its mask collects), a --target_titv (read by nothing).
    void warnUnusualOptions() const;
    // A model failed or a training list was empty: "VarCal failed", the reason on the next line,
    // no output, failed run.
    void fail(const char* why);
    // fail() with a line naming the model, its reason and the remedy.
    void failModel(const GaussianMixtureModel& model, const char* which, const std::vector<Datum*>& trainedOn);
    // One warning line when the model scores with ill-conditioned components, naming one of them,
    // its cause and the remedy.
    void warnWeak(const GaussianMixtureModel& model, const char* which, const std::vector<Datum*>& trainedOn) const;
    // Whether the option that sets the size of this model ("positive" or "negative") is --max_neg_gaussians.
    bool negativeOption(const char* which) const;
    // ", with almost no spread in <annotation>" for component k, or "" when no variance is a number.
    std::string flattest(const GaussianMixtureModel& model, int32_t k) const;
    // "use fewer --max_gaussians (this model had K) or leave out ..." for a model and its training list.
    std::string remedy(const GaussianMixtureModel& model, const char* which,
                       const std::vector<Datum*>& trainedOn) const;

    // The annotation with the largest share of one value among the list's sites, and that share.
    std::string nearConstantAnnotation(const std::vector<Datum*>& list, double& share) const;
    // The number of Gaussians a model gets: at most what its training sites can fit, said when lowered.
    int32_t gaussiansThatFit(int32_t wanted, size_t sites, size_t n, const char* which) const;
    // A model of `wanted` Gaussians over n annotations trained on the list; trained again with fewer, said in one
    // line each time, while training leaves a Gaussian on too few sites for a covariance. A single Gaussian on
    // too few sites comes back failed.
    std::unique_ptr<GaussianMixtureModel> trainModel(int32_t wanted, const std::vector<Datum*>& list, size_t n,
                                                     const char* which, thread_coop* pool);
    // "Gaussian g of K of the <which> model ... is ill-conditioned (...)" for the model's weak Gaussian.
    std::string describeWeak(const GaussianMixtureModel& model, const char* which) const;
    // Why scores went out of bounds and what to change: the weak Gaussian of either model, or the general remedy.
    std::string boundCause(const GaussianMixtureModel& positive, const std::vector<Datum*>& positiveSites,
                           const GaussianMixtureModel& negative, const std::vector<Datum*>& negativeSites) const;
};

class VarCal::Result : public Algo::Result {
public:
    std::vector<VariantDatum> data;
};

class VarCal::Engine : public Algo::Engine {
public:
    Engine(DriverContext* context, VarCal* algo);
    void beginShard() override;
    void process(Locus start, Locus end) override;
    std::unique_ptr<Algo::Result> takeResult() override;
    // Labels the step's data from the resource records of [start, end).
    void annotateResources(Locus start, Locus end);

    std::vector<std::unique_ptr<VCFCache>> aggregates;
    std::vector<std::unique_ptr<Resource>> resources;
    std::unique_ptr<VCFCache> input;
    std::vector<VCFCache::Record*> records;
    std::vector<VariantDatum> data;

private:
    VarCal* varcal_;
    std::multimap<int32_t, size_t> byPosition_;  // the step's data by position, grown per window
    size_t indexed_ = 0;                          // data already in byPosition_
};

}  // namespace korva::varcal
