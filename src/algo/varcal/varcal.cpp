// VarCal option parsing, per-window data collection with resource labels, hand-over to the merger, and annotation preparation and normalisation.
#include "algo/varcal/varcal.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/varcal/varcal_gmm.h"
#include "algo/varcal/varcal_tranche.h"
#include "base/options.h"
#include "base/runstatus.h"
#include "base/strings.h"
#include "base/timer.h"
#include "output/outputfiles.h"
#include "output/outputname.h"
#include "readdata/fasta.h"

namespace korva::varcal {

namespace {

// Discrete annotations that pile up at zero and get a little noise there.
const char* const kJitterAnnotations[] = {"HaplotypeScore", "FS", "InbreedingCoeff", "SQR"};

}  // namespace

VarCal::VarCal(DriverContext* context, int argc, char** argv) : TypedAlgo(context, argv[0], MODE_TRAVERSAL) {
    varTypeText = "SNP";
    std::string waitingResource;
    AlgoOptions options(name_);
    addOptions(options, waitingResource);
    if (helpMode()) {
        options.printUsage(stderr,
                           "driver -r reference.fasta [driver_options] \\\n         --algo %s --vcf input.vcf --var_type SNP "
                           "\\\n         --resource resource.vcf --resource_param resource_params \\\n         "
                           "--annotation AN1 --annotation AN2 --plot_file plot_data_output \\\n         --tranches_file "
                           "tranches_file [algo_options] recal.vcf");
        return;
    }
    optind = options.parse(argc, argv);
    warnUnusualOptions();
    allPoly = allPolyChoice_ == 1;
    if (!waitingResource.empty()) throw std::invalid_argument(name_ + ": --resource_param need follow --resource");
    if (param.max_gaussians < 0) param.max_gaussians = varTypeMask == 2 ? 4 : 8;
    fprintf(stderr, "maxGaussians = %d\n", param.max_gaussians);
    if (optind >= argc) throw std::invalid_argument(name_ + ": missing output file");
    if (optind + 1 < argc) throw std::invalid_argument(name_ + ": extra argument after output");
    if (!context_ || !context_->reference) throw std::invalid_argument(name_ + ": missing reference");
    if (vcf.empty()) throw std::invalid_argument(name_ + ": missing input vcf file");
    if (resourcePairs.empty()) throw std::invalid_argument(name_ + ": missing options --resource and --resource_param");
    if (tranchesFile.empty()) throw std::invalid_argument(name_ + ": missing option --tranches_file");
    if (annotations.empty()) throw std::invalid_argument(name_ + ": missing option --annotation");
    // The Wishart prior of a Gaussian over n annotations needs more than n - 1 degrees of freedom.
    if (!(param.prior_counts > double(annotations.size()) - 1))
        throw std::invalid_argument(name_ + ": --prior_counts must be more than the number of annotations less one (" +
                                    std::to_string(annotations.size() - 1) + ")");
    outputPath = argv[optind];
    context_->reference->getContigs(contigs, contigIds);
    if (seed == 0) {
        seed = readRandomSeed();
        fprintf(stderr, "random seed = %lld\n", (long long)seed);
    }
    random = std::make_unique<JavaUtil::Random>(seed);
    for (int i = 0; i < 801; ++i) random->next(32);
}

VarCal::~VarCal() = default;

void VarCal::warnUnusualOptions() const {
    if (varTypeMask < 1 || varTypeMask > 3)
        fprintf(stderr, "Warning: --var_type %s is read as a mask of variant types (1 SNP, 2 INDEL): %s sites are collected\n",
                varTypeText.c_str(), varTypeSelection(varTypeMask));
    if (targetTitv != 2.15) fprintf(stderr, "Warning: --target_titv is accepted and read by nothing: no output changes\n");
}

void VarCal::addOptions(AlgoOptions& options, std::string& waiting) {
    // Integer options: whole numbers from lo to hi; reals: whole finite numbers (an infinite
    // threshold or score would reach the outputs), within bounds where their meaning has them.
    // A bad value is refused as "<algo>: invalid <option> <text>".
    auto integer = [&](const char* name, const char* help, int32_t& field, double lo, double hi = INT32_MAX) {
        AlgoOptions::Row& row = options.integer(name, help, field).namedMessage();
        if (lo > INT32_MIN || hi < INT32_MAX) row.range(lo, hi);
    };
    auto real = [&](const char* name, const char* help, double& field) -> AlgoOptions::Row& {
        return options.real(name, help, field).namedMessage();
    };
    options
        .custom("vcf", "VCF file",
                [this](const char* v) {
                    vcf = v;
                    requireVcfContigs(context_ ? context_->reference : nullptr, v, true, name_);
                    return true;
                })
        .letter('v');
    options
        .custom("var_type", "Variant type: SNP, INDEL, or BOTH (default: SNP)",
                [this](const char* v) {
                    // A number stands for its mask of variant types: 1 SNP, 2 INDEL, 3 both; other
                    // bits are kept (5 collects SNP data, and its tranches are SNP tranches).
                    int32_t mask = 0;
                    if (!parseVarTypeOption(v, mask)) return false;
                    varTypeMask = mask;
                    varTypeText = v;
                    return true;
                })
        .namedMessage()
        .words({"SNP", "INDEL", "BOTH"})
        .startsAt([this] { return std::string(variantModelName(varTypeMask)); });
    options.custom("resource", "Resource VCF file name", [this, &waiting](const char* v) {
        if (!waiting.empty()) throw std::invalid_argument(name_ + ": --resource_param need follow --resource");
        waiting = v;
        requireVcfContigs(context_ ? context_->reference : nullptr, v, false, name_);
        return true;
    });
    options.custom("resource_param", "Resource params, must be paired with --resource", [this, &waiting](const char* v) {
        if (waiting.empty()) throw std::invalid_argument(name_ + ": --resource_param need follow --resource");
        // A text without a comma fails when the resources are opened, with its own message.
        const std::string fault = resourceParamFault(v);
        if (!fault.empty()) throw std::invalid_argument(name_ + ": --resource_param " + v + ": " + fault);
        resourcePairs.emplace_back(waiting, v);
        waiting.clear();
        return true;
    });
    options.custom("aggregate_data", "Aggregate VCF file", [this](const char* v) {
        aggregatePaths.push_back(v);
        // Checked as a resource is: contigs the reference lacks (a decoy) are passed over.
        requireVcfContigs(context_ ? context_->reference : nullptr, v, false, name_);
        return true;
    });
    options.custom("annotation", "Annotation", [this](const char* v) {
        if (std::find(annotations.begin(), annotations.end(), v) != annotations.end())
            throw std::invalid_argument(name_ + ": --annotation " + v + " duplicated");
        annotations.push_back(v);
        return true;
    });
    // A truth sensitivity in percent (0: the cut-off lies above every truth site).
    options.reals("tranche", "truth sensitivity level (default: [90,99,99.9,100])", trancheLevels)
        .range(0, 100)
        .namedMessage();
    options.choice("all_poly", nullptr, allPolyChoice_, {{"true", 1}, {"false", 0}}).namedMessage();
    options.custom("ignore_input_filters", "Comma separated list of variant filters to ignore", [this](const char* v) {
        std::vector<std::string> pieces;
        splitToList(v, ",", pieces);
        for (const std::string& p : pieces)
            if (p != ".") ignoredFilters.insert(p);
        return true;
    });
    integer("max_gaussians", "Maximum of gaussians for the positive model\n(default: 8/SNP, 4/INDEL)",
            param.max_gaussians, 1);
    integer("max_neg_gaussians", "Maximum of gaussians for the negative model (default: 2)", param.max_neg_gaussians, 1);
    // 0 draws a seed.
    options.integer("srand", "random seed", seed).namedMessage();
    // Nonzero: one generator per part.
    integer("consistent", "Consistent result, independent of threads (default: 1)", param.consistent, INT32_MIN);
    integer("partsize", nullptr, param.partsize, 1);
    // The prior weights of the Gaussians: above 0 (an empty Gaussian divides by them), and each
    // plus the sites, summed over the Gaussians, still a number for the digamma function.
    real("shrinkage", "shrinkage parameter in VBEM (default: 1.0)", param.shrinkage).range(0, 1e300).openBelow();
    real("dirichlet", "dirichlet parameter in VBEM (default: 0.001)", param.dirichlet).range(0, 1e300).openBelow();
    real("prior_counts", "prior counts in VBEM (default 20.)", param.prior_counts).range(0, 1e300).openBelow();
    // 0 or below: MQ is not transformed.
    real("max_mq", "Maximum MQ", param.max_mq);
    // Iteration counts, as many as asked for: the k-means rounds never stop early (each is a
    // pass over every site); the VBEM rounds stop when the weights settle.
    integer("kmeans_iter", "K-means iteration (default: 100)", param.kmeans_iter, 0);
    integer("max_iter", "Maximum of VBEM iterations (default: 150)", param.max_iter, 1);
    integer("min_iter", "Minimum of VBEM iterations (default: 2)", param.min_iter, 0);
    integer("min_training_variants", "Minimum training variants", param.min_training_variants, 0);
    // In standard deviations; 0 would make every site an outlier.
    real("std_thresh", "Annotation divergence value in stdev for outliers\n(default: 10)", param.std_thresh)
        .range(0, HUGE_VAL)
        .openBelow();
    real("prob_tol", "VBEM convergence tolerance", param.prob_tol).range(0, HUGE_VAL);
    // Scores below it are drawn between twice it and it: twice it must still be a number.
    real("min_accept_lod", nullptr, param.min_accept_lod).range(-1e300, 1e300);
    real("bad_lod_thresh", "Bad lod threhsold (default: -5.)", param.bad_lod_thresh);
    options.text("tranches_file", "Tranches output file", tranchesFile);
    integer("plot_sample_size", "Plot sample size (default: 1000)", plotSampleSize, 0);
    // The plot grid holds (steps + 1) x (steps + 1) points for each pair of annotations.
    integer("plot_simu_steps", "Plot simuation steps (default: 60)", plotSimuSteps, 1);
    options.text("plot_file", "Plot datat output file", plotFile);
    // Stored, read by nothing.
    real("target_titv", "Target Ti/Tv ratio (default: 2.15)", targetTitv);
    // Draws per missing annotation (each a density of every Gaussian).
    integer("iter_for_marginal", nullptr, param.iter_for_marginal, 1);
    // 0 draws one missing annotation at a time, anything else all of them together.
    integer("iter_for_marginal_mode", nullptr, param.iter_for_marginal_mode, INT32_MIN);
    // Below 1: the run's walker threads (-1, the default). It picks how the scoring parts draw
    // their random numbers, and starts no thread of its own.
    integer("nthr", "Thread count", param.nthr, INT32_MIN);
}

std::string VarCal::resourceParamFault(const std::string& text) {
    size_t comma = text.find(',');
    if (comma == std::string::npos) return "";
    std::map<std::string, std::string> items;
    splitKeyValues(text.substr(comma + 1), ",", "=", items);
    for (const auto& [key, value] : items) {
        if (key == "known" || key == "training" || key == "bad" || key == "truth" || key == "consensus") {
            if (value.empty()) return key + " has no value (" + key + "=true or " + key + "=false)";
            if (value != "true" && value != "false") return key + "=" + value + " is neither true nor false";
        } else if (key == "prior") {
            // Phred scale: 0 is no confidence; beyond 3000 the error rate 10^(-prior/10) is no longer a double.
            double v = 0;
            if (!parseWholeReal(value.c_str(), v))
                return "prior " + value + " is not a number";
            if (v < 0 || v > 3000) return "prior " + value + " is outside 0 to 3000 (phred scale)";
        } else {
            return "unknown key " + key + " (the keys are known, training, bad, truth, consensus and prior)";
        }
    }
    return "";
}

void VarCal::parseResourceParam(Resource& resource, const std::string& path, const std::string& text,
                                bool openReader) {
    size_t comma = text.find(',');
    if (comma == std::string::npos) throw std::invalid_argument("cannot parse training data source " + text);
    const std::string fault = resourceParamFault(text);
    if (!fault.empty()) throw std::invalid_argument("--resource_param " + text + ": " + fault);
    resource.label = text.substr(0, comma);
    std::map<std::string, std::string> items;
    splitKeyValues(text.substr(comma + 1), ",", "=", items);
    for (const auto& [key, value] : items) {
        bool on = value == "true";
        if (key == "known") resource.known = on;
        else if (key == "training") resource.training = on;
        else if (key == "bad") resource.bad = on;
        else if (key == "truth") resource.truth = on;
        else if (key == "consensus") resource.consensus = on;
        else if (key == "prior") resource.prior = strtod(value.c_str(), nullptr);
    }
    if (openReader) resource.reader = std::make_unique<VCFCache>(path.c_str());
}

void VarCal::init() {
    Algo::init();
    if (context_ && context_->runMode == RUN_HELP) return;
    addRunInput(vcf, name_ + " --vcf", true);
    for (const auto& [path, text] : resourcePairs) addRunInput(path, name_ + " --resource", true);
    for (const std::string& path : aggregatePaths) addRunInput(path, name_ + " --aggregate_data", true);
    // The outputs are written after training: their names are taken now, before any work.
    if (!addRunOutput(outputPath, name_, vcfIndexKind(outputPath)))
        throw InputError(name_ + ": failed to open output file " + outputPath + ", " + strerror(errno));
    checkOutputEnding(outputPath, name_, OutputFormat::Vcf, vcfWrites(name_));
    for (const std::string* path : {&tranchesFile, &plotFile})
        if (!path->empty() && !addRunOutput(*path, name_ + (path == &plotFile ? " --plot_file" : " --tranches_file")))
            throw InputError("cannot open file " + *path + ", " + strerror(errno));
    for (const std::string& path : aggregatePaths) aggregateReaders.push_back(std::make_unique<VCFCache>(path.c_str()));
    for (const auto& [path, text] : resourcePairs) {
        auto r = std::make_unique<Resource>();
        parseResourceParam(*r, path, text);
        resources.push_back(std::move(r));
    }
    if (!vcf.empty()) inputReader = std::make_unique<VCFCache>(vcf.c_str());
}

std::unique_ptr<Algo::Engine> VarCal::createEngine(DriverContext* walkerContext, int) {
    return std::make_unique<Engine>(walkerContext, this);
}

void VarCal::mergeResult(const Step&, std::unique_ptr<Result> r) {
    if (data.empty()) data = std::move(r->data);
    else data.insert(data.end(), std::make_move_iterator(r->data.begin()), std::make_move_iterator(r->data.end()));
}

void VarCal::collectData(Locus start, Locus end, const std::vector<VCFCache::Record*>& records, bool aggre,
                         std::vector<VariantDatum>& out) const {
    for (const VCFCache::Record* rec : records) {
        Locus s = Locus(rec->start);
        if (s < start || s >= end) continue;  // began in an earlier window
        VariantDatum d;
        d.aggre = aggre;
        d.alleleClass = classifyAlleles(rec->ref(), rec->alt(), &d.altCount);
        if (d.alleleClass == 0) continue;
        int type = (d.alleleClass & kAlleleIndel) ? 2 : 1;
        if ((type & varTypeMask) == 0) continue;
        if (parseRecord(*rec, d)) out.push_back(std::move(d));
    }
}

bool VarCal::parseRecord(const VCFCache::Record& rec, VariantDatum& d) const {
    d.position = rec.start;
    d.refLength = int32_t(strlen(rec.ref()));
    auto it = contigIds.find(rec.chrom());
    d.contig = it == contigIds.end() ? -1 : it->second;
    d.snp = d.alleleClass == kAlleleSnp && d.altCount == 1;
    if (d.snp) {
        int diff = std::abs(int(rec.alt()[0]) - int(rec.ref()[0]));
        d.ti = diff == 6 || diff == 17;
    }
    d.qual = strtod(rec.qual(), nullptr);
    const char* filter = rec.filter();
    if (*filter) {
        std::vector<std::string> pieces;
        splitToList(filter, ";", pieces);
        for (const std::string& p : pieces) {
            if (p.empty() || p == "." || strcasecmp(p.c_str(), "PASS") == 0) continue;
            if (!ignoredFilters.count(p)) return false;
        }
    }
    // INFO items "key=value" split at ';' (a later item of the same key wins); a flag or an
    // empty value is a missing value, as is an absent key. So is a value with no leading number
    // (the VCF's missing value ".", "NA"): read as 0 it would enter the model as measured, and 0 is
    // a common real value (FS=0). A value with one keeps it ("3,4" reads as 3). So is a value that
    // is no finite number ("inf", "Infinity", "nan", or one beyond the range of a double): one
    // infinity among the training values would make the annotation's mean infinite and leave
    // nothing to normalise.
    const size_t n = annotations.size();
    d.x.assign(n, NAN);
    const char* item = rec.info();
    while (*item) {
        const char* stop = strchr(item, ';');
        size_t len = stop ? size_t(stop - item) : strlen(item);
        const char* eq = static_cast<const char*>(memchr(item, '=', len));
        size_t keyLen = eq ? size_t(eq - item) : len;
        for (size_t j = 0; j < n; ++j) {
            const std::string& a = annotations[j];
            if (a.size() != keyLen || memcmp(a.data(), item, keyLen) != 0) continue;
            double v = NAN;
            if (eq && eq + 1 < item + len) {
                const std::string text(eq + 1, item + len);
                char* end = nullptr;
                const double read = strtod(text.c_str(), &end);
                if (end != text.c_str()) v = read;
            }
            d.x[j] = std::isfinite(v) ? v : NAN;
        }
        if (!stop) break;
        item = stop + 1;
    }
    return true;
}

VarCal::Engine::Engine(DriverContext* context, VarCal* algo) : Algo::Engine(context, algo), varcal_(algo) {
    for (const auto& r : algo->aggregateReaders) aggregates.push_back(std::make_unique<VCFCache>(*r));
    for (const auto& r : algo->resources) {
        auto copy = std::make_unique<Resource>();
        copy->label = r->label;
        copy->known = r->known;
        copy->training = r->training;
        copy->bad = r->bad;
        copy->truth = r->truth;
        copy->consensus = r->consensus;
        copy->prior = r->prior;
        if (r->reader) copy->reader = std::make_unique<VCFCache>(*r->reader);
        resources.push_back(std::move(copy));
    }
    if (algo->inputReader) input = std::make_unique<VCFCache>(*algo->inputReader);
}

void VarCal::Engine::beginShard() {
    Algo::Engine::beginShard();
    const char* contig = context_->step.contig;
    for (auto& a : aggregates) a->setContig(contig);
    for (auto& r : resources)
        if (r->reader) r->reader->setContig(contig);
    if (input) input->setContig(contig);
    byPosition_.clear();
    indexed_ = 0;
}

void VarCal::Engine::process(Locus winStart, Locus winEnd) {
    static TimerStats* fetchTimer = getTimer("fetch_db");
    start = winEnd;
    records.clear();
    {
        ScopedTimer t(fetchTimer);
        if (input) {
            input->advance(winStart, winEnd);
            input->query(winStart, winEnd, records);
            varcal_->collectData(winStart, winEnd, records, false, data);
        }
        for (auto& a : aggregates) {
            std::vector<VCFCache::Record*> list;
            a->advance(winStart, winEnd);
            a->query(winStart, winEnd, list);
            varcal_->collectData(winStart, winEnd, list, true, data);
        }
    }
    annotateResources(winStart, winEnd);
}

void VarCal::Engine::annotateResources(Locus winStart, Locus winEnd) {
    for (; indexed_ < data.size(); ++indexed_) byPosition_.emplace(data[indexed_].position, indexed_);
    if (byPosition_.empty()) return;
    std::vector<VCFCache::Record*> list;
    for (auto& res : resources) {
        if (!res->reader) continue;
        list.clear();
        res->reader->advance(winStart, winEnd);
        res->reader->query(winStart, winEnd, list);
        for (const VCFCache::Record* rec : list) {
            auto range = byPosition_.equal_range(rec->start);
            if (range.first == range.second) continue;
            int16_t cls = classifyAlleles(rec->ref(), rec->alt());
            const char* filter = rec->filter();
            bool filterOk = !*filter || strcmp(filter, ".") == 0 || strcasecmp(filter, "PASS") == 0;
            bool altDot = strcmp(rec->alt(), ".") == 0;
            for (auto it = range.first; it != range.second; ++it) {
                VariantDatum& d = data[it->second];
                d.bad |= res->bad;
                if (cls == 0 || (cls & kAlleleIndel) != (d.alleleClass & kAlleleIndel)) continue;
                if (altDot || !filterOk) continue;
                d.known |= res->known;
                d.truth |= res->truth;
                d.training |= res->training;
                if (res->consensus) d.cc += 1;
                d.prior = std::max(res->prior, d.prior);
            }
        }
    }
}

std::unique_ptr<Algo::Result> VarCal::Engine::takeResult() {
    for (VariantDatum& d : data) {
        double p = std::pow(10.0, -d.prior / 10.0);
        d.prior = std::log10(1 - p) - std::log10(1 - (1 - p));
    }
    auto r = std::make_unique<Result>();
    r->data = std::move(data);
    data.clear();
    byPosition_.clear();
    indexed_ = 0;
    return r;
}

std::string VarCal::assemblyName(const std::string& path) {
    static const char* const kNames[][2] = {{"hg18", "hg18"}, {"hg19", "hg19"}, {"b36", "b36"},
                                            {"b37", "b37"},   {"v37", "b37"},   {"hg38", "hg38"}};
    for (const auto& n : kNames)
        if (path.find(n[0]) != std::string::npos) return n[1];
    return "hg19";
}

void VarCal::prepareAnnotations() {
    std::vector<size_t> jitter;
    for (const char* name : kJitterAnnotations)
        for (size_t j = 0; j < annotations.size(); ++j)
            if (strcasecmp(annotations[j].c_str(), name) == 0) jitter.push_back(j);
    long mq = -1;
    for (size_t j = 0; j < annotations.size(); ++j)
        if (strcasecmp(annotations[j].c_str(), "MQ") == 0) mq = long(j);
    const double maxMq = param.max_mq;
    const double logitMax = maxMq > 0 ? std::log((maxMq + 0.01) / 0.01) : 0;
    double largest = 0;
    for (VariantDatum& d : data) {
        for (size_t j : jitter)
            if (j < d.x.size() && !std::isnan(d.x[j]) && std::fabs(d.x[j]) < 0.01) d.x[j] += 0.01 * random->nextGaussian();
        if (mq < 0 || size_t(mq) >= d.x.size() || std::isnan(d.x[mq]) || maxMq < 0) continue;
        double& v = d.x[mq];
        if (maxMq > 0) {
            if (v > largest) largest = v;
            if (v >= maxMq + 1e-6) {
                v = NAN;
            } else {
                v = std::log((v + 0.01) / (maxMq + 0.01 - v));
                if (std::fabs(v - logitMax) < 0.01) v += 0.05 * random->nextGaussian();
            }
        } else if (std::fabs(v) < 0.01) {
            v += 0.05 * random->nextGaussian();
        }
    }
    if (maxMq > 0 && largest >= maxMq + 1e-6)
        fprintf(stderr, "maximum values of MQ in the vcf files is %f, bigger than --max_mq %f\n", largest, maxMq);
}

void VarCal::normalizeData() {
    const size_t n = annotations.size();
    mean.assign(n, 0.0);
    sigma.assign(n, 0.0);
    std::vector<double> sum(n, 0.0);
    std::vector<int64_t> count(n, 0);
    for (const VariantDatum& d : data) {
        if (!d.training) continue;
        for (size_t j = 0; j < n; ++j)
            if (!d.isNull[j]) {
                sum[j] += d.x[j];
                ++count[j];
            }
    }
    bool meanOk = true, sigmaOk = false;
    for (size_t j = 0; j < n; ++j) {
        mean[j] = count[j] ? sum[j] / double(count[j]) : NAN;
        meanOk &= !std::isnan(mean[j]);
    }
    if (meanOk) {
        std::vector<double> squares(n, 0.0);
        for (const VariantDatum& d : data) {
            if (!d.training) continue;
            for (size_t j = 0; j < n; ++j)
                if (!d.isNull[j]) squares[j] += (d.x[j] - mean[j]) * (d.x[j] - mean[j]);
        }
        sigmaOk = true;
        for (size_t j = 0; j < n; ++j) {
            sigma[j] = count[j] ? std::sqrt(squares[j] / double(count[j])) : NAN;
            sigmaOk &= !std::isnan(sigma[j]);
        }
        // A value so far out that its standard form is no finite number (1e308 over a deviation
        // of 0.5) is taken as missing too: the models could give it no likelihood.
        if (sigmaOk)
            for (size_t j = 0; j < n; ++j)
                for (VariantDatum& d : data) {
                    if (!d.isNull[j]) {
                        d.x[j] = (d.x[j] - mean[j]) / sigma[j];
                        if (std::isfinite(d.x[j])) continue;
                        d.isNull[j] = true;
                    }
                    d.x[j] = 0.1 * random->nextGaussian();
                }
    }
    for (size_t j = 0; j < n; ++j) {
        fprintf(stderr, "an[%d] %s: mean = %f sigma = %f\n", int(j), annotations[j].c_str(), mean[j], sigma[j]);
        char buf[1024];
        if (std::isnan(mean[j])) {
            snprintf(buf, sizeof buf,
                     "There is no training data for annotation %s for var_type %s. Please remove %s from annotations\n",
                     annotations[j].c_str(), varTypeText.c_str(), annotations[j].c_str());
            throw InputError(buf + noTrainingSites());
        }
        // Values are finite, but their sums need not be: training values near the largest double
        // give an infinite mean or deviation, and then no standard units at all.
        if (std::isinf(mean[j]) || (meanOk && !std::isfinite(sigma[j]))) {
            snprintf(buf, sizeof buf,
                     "Training data is too large to normalise for annotation %s for var_type %s (mean = %g sigma = "
                     "%g). Please remove %s from annotations\n",
                     annotations[j].c_str(), varTypeText.c_str(), mean[j], sigma[j], annotations[j].c_str());
            throw InputError(buf);
        }
        // Deviations exist only when every annotation has a mean; a missing mean is reported
        // for its own annotation instead of a zero deviation for an earlier one.
        if (meanOk && sigma[j] < 1e-5) {
            snprintf(buf, sizeof buf,
                     "Training data is constant for annotation %s for var_tpe %s. Please remove %s from annotations\n",
                     annotations[j].c_str(), varTypeText.c_str(), annotations[j].c_str());
            throw InputError(buf);
        }
    }
    for (VariantDatum& d : data)
        for (size_t j = 0; j < n; ++j)
            if (std::fabs(d.x[j]) > param.std_thresh) {
                d.outlier = true;
                break;
            }
    // Annotations that tell training sites from the rest best come first.
    std::vector<double> other(n, 0.0);
    std::vector<int64_t> otherCount(n, 0);
    for (const VariantDatum& d : data) {
        if (d.training) continue;
        for (size_t j = 0; j < n; ++j)
            if (!d.isNull[j]) {
                other[j] += d.x[j];
                ++otherCount[j];
            }
    }
    std::vector<std::pair<double, size_t>> keys(n);
    for (size_t j = 0; j < n; ++j) {
        double m = otherCount[j] ? other[j] / double(otherCount[j]) : NAN;
        keys[j] = {-std::fabs(mean[j] - m), j};
    }
    // A NaN key (no value outside the training sites) goes after every number.
    std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
        bool an = std::isnan(a.first), bn = std::isnan(b.first);
        if (an != bn) return bn;
        if (!an && a.first != b.first) return a.first < b.first;
        return a.second < b.second;
    });
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = keys[i].second;
    auto permute = [&](auto& v) {
        auto copy = v;
        for (size_t i = 0; i < n; ++i) v[i] = copy[order[i]];
    };
    permute(annotations);
    permute(mean);
    permute(sigma);
    for (VariantDatum& d : data) {
        permute(d.x);
        permute(d.isNull);
    }
    fprintf(stderr, "reorder annotations by order of ");
    for (size_t i = 0; i < n; ++i) fprintf(stderr, "%s(%f) ", annotations[i].c_str(), sigma[i]);
    fprintf(stderr, "\n");
}

std::string VarCal::noTrainingSites() const {
    // The annotation is not at fault when no site is a training site at all: say what is.
    for (const VariantDatum& d : data)
        if (d.training) return "";
    std::string names;
    for (const auto& r : resources)
        if (r->training) names += (names.empty() ? "" : ", ") + r->label;
    if (names.empty())
        return name_ + ": no resource is a training resource: give one --resource_param with training=true";
    return name_ + ": none of the " + std::to_string(data.size()) + " collected sites of " + vcf +
           " is at a site of the training resources (" + names +
           "): do they hold sites of this call set, of its variant type (" + varTypeText + "), that PASS?";
}

void VarCal::denormalize(const std::vector<Datum*>& list) const {
    for (Datum* d : list)
        for (size_t j = 0; j < d->x.size() && j < mean.size(); ++j) d->x[j] = d->x[j] * sigma[j] + mean[j];
}

void VarCal::finish() {
    fprintf(stderr, "data size = %lu\n", (unsigned long)data.size());
    prepareAnnotations();
    {
        ScopedTimer t(getTimer("vqsr::recalibrate"));
        recalibrate();
    }
    // The readers stay until the algo is deleted: walkers may still hold copies sharing their indexes.
    random.reset();
}

TemplateAlgoBuilder<VarCal> varCalBuilder("VarCal", "VarCal");

}  // namespace korva::varcal
