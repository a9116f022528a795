// The VarCal training run: normalisation, the positive and negative models, scores and culprits, the recalibration VCF, tranches and plot data.
#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <tuple>

#include "algo/varcal/varcal.h"
#include "algo/varcal/varcal_gmm.h"
#include "algo/varcal/varcal_tranche.h"
#include "base/runstatus.h"
#include "base/timer.h"
#include "output/outputfiles.h"
#include "readdata/fasta.h"
#include "readdata/genomeindex.h"
#include "readdata/iohandle.h"
#include "readdata/vcfheader.h"
#include "readdata/vcfwriter.h"

namespace korva::varcal {

// Reports and flags the run without throwing, so a caller has to return by itself afterwards, as
// recalibrate does with "return fail(...)". A null why prints the first line alone.
void VarCal::fail(const char* why) {
    fprintf(stderr, "VarCal failed\n");
    if (why) fprintf(stderr, "%s\n", why);
    setRunFailed();
}

// Works by sorting the values that are present, so that equal ones become neighbours, and taking
// the longest run over their count: 60, 40, 60, 60 sorts to 40, 60, 60, 60, a run of 3 and a share
// of 0.75. Of annotations with equal shares the first stays. With no values at all, the name is
// empty and share is 0.
std::string VarCal::nearConstantAnnotation(const std::vector<Datum*>& list, double& share) const {
    // The annotation whose most common value is shared by the largest part of the list: such a
    // pile of equal values is what a Gaussian collapses onto.
    std::string best;
    share = 0;
    std::vector<double> values;
    for (size_t j = 0; j < annotations.size(); ++j) {
        values.clear();
        for (const Datum* d : list)
            if (j < d->x.size() && !(j < d->isNull.size() && d->isNull[j])) values.push_back(d->x[j]);
        // Skips an annotation that is missing at every site, which would otherwise divide by a
        // count of zero below.
        if (values.empty()) continue;
        std::sort(values.begin(), values.end());
        size_t run = 1, longest = 1;
        for (size_t i = 1; i < values.size(); ++i) {
            run = values[i] == values[i - 1] ? run + 1 : 1;
            longest = std::max(longest, run);
        }
        double s = double(longest) / double(values.size());
        if (s > share) {
            share = s;
            best = annotations[j];
        }
    }
    return best;
}

// Names the option whose change has an effect. With 8 for --max_gaussians and 2 for
// --max_neg_gaussians the negative model gets 2, so its own option is named; with 2 and 4,
// lowering the 4 to 3 would still leave 2, so --max_gaussians is named.
bool VarCal::negativeOption(const char* which) const {
    // The negative model's count is the smaller of the two options; of equal ones its own.
    return !strcmp(which, "negative") && param.max_neg_gaussians <= param.max_gaussians;
}

// Returns a fragment to append to a sentence, hence the leading comma. It is empty when k is -1
// (the failure named no component) or out of range, and when no variance on the diagonal is
// finite.
std::string VarCal::flattest(const GaussianMixtureModel& model, int32_t k) const {
    // The annotation in which component k has the least spread (of those with a number).
    if (k < 0 || size_t(k) >= model.gaussians.size()) return "";
    const DMatrix& sigma = model.gaussians[size_t(k)]->sigma;
    // SIZE_MAX stands for "none found yet". It has to be tested before sigma(flat, flat) is read,
    // or the first comparison would index outside the matrix.
    size_t flat = SIZE_MAX;
    for (size_t j = 0; j < sigma.size1() && j < annotations.size(); ++j)
        if (std::isfinite(sigma(j, j)) && (flat == SIZE_MAX || sigma(j, j) < sigma(flat, flat))) flat = j;
    return flat == SIZE_MAX ? "" : ", with almost no spread in " + annotations[flat];
}

// Collects the option changes that apply to this model and joins them with the advice on
// annotations, as in "use A, B or leave out C". A positive model of one Gaussian has no option to
// change, so it gets the last part alone. trainedOn must be the list this model was trained on,
// since its size and its values are quoted.
std::string VarCal::remedy(const GaussianMixtureModel& model, const char* which,
                           const std::vector<Datum*>& trainedOn) const {
    std::vector<std::string> ways;
    if (model.gaussians.size() > 1)
        ways.push_back(std::string("fewer ") + (negativeOption(which) ? "--max_neg_gaussians" : "--max_gaussians") +
                       " (this model had " + std::to_string(model.gaussians.size()) + ")");
    if (!strcmp(which, "negative")) {
        // The negative model trains on the sites scoring below the threshold: a higher one gives it more.
        char threshold[64];
        snprintf(threshold, sizeof threshold, "%g", param.bad_lod_thresh);
        ways.push_back("a higher --bad_lod_thresh (" + std::to_string(trainedOn.size()) + " sites scored below " +
                       threshold + ")");
    }
    double share = 0;
    const std::string annotation = nearConstantAnnotation(trainedOn, share);
    std::string leaveOut = "leave out an annotation that is nearly constant";
    // An annotation is named only when at least a quarter of its values are equal; below that the
    // advice stays general. The percentage is rounded down, so a share of 0.9996 gives
    // floor(999.6) / 10 = 99.9% and not a false 100.0%.
    if (!annotation.empty() && share >= 0.25) {
        char pct[32];
        snprintf(pct, sizeof pct, "%.1f%%", std::floor(1000 * share) / 10);
        leaveOut = "leave out the annotation " + annotation + " (" + pct + " of the model's " +
                   std::to_string(trainedOn.size()) + " training sites share one value of it)";
    }
    // The first way carries the word "use", later ones follow after commas, and "or" is put in
    // only if there was a way at all.
    std::string text = ways.empty() ? "" : "use " + ways[0];
    for (size_t i = 1; i < ways.size(); ++i) text += ", " + ways[i];
    return text + (text.empty() ? "" : " or ") + leaveOut;
}

// Chooses the advice by cause, the most specific first: a lone Gaussian with fewer sites than
// annotations plus one, then a component that training left without sites, then ill-shaped data in
// general. It ends in fail(), so the caller must return after it.
void VarCal::failModel(const GaussianMixtureModel& model, const char* which, const std::vector<Datum*>& trainedOn) {
    // One line after "VarCal failed": the model, what went wrong and what to change.
    std::string why = model.failure();
    if (why.empty()) why = "its likelihoods are not numbers";
    std::string line = name_ + ": the " + which + " model cannot be scored: " + why;
    const int32_t k = model.failedGaussian();
    // With five annotations 6 sites are needed: a single Gaussian on 5 sites takes the first
    // branch, where asking for fewer Gaussians would be useless.
    const size_t needed = annotations.size() + 1;
    if (model.gaussians.size() == 1 && trainedOn.size() < needed) {
        // One Gaussian on too few sites: more sites or fewer annotations.
        line += "; use " +
                std::string(!strcmp(which, "negative") ? "a higher --bad_lod_thresh" : "more training sites") +
                " or fewer annotations";
    } else if (k >= 0 && size_t(k) < model.gaussians.size() && !(model.gaussians[size_t(k)]->probSum > 0)) {
        // Training emptied a component: the count of those that kept sites says how many the data hold.
        size_t held = 0;
        // Adds the comparison as 0 or 1. A component whose probSum is NaN compares false and is
        // not counted, in line with the negated test that led here.
        for (const auto& g : model.gaussians) held += g->probSum > 0;
        line += "; use fewer " + std::string(negativeOption(which) ? "--max_neg_gaussians" : "--max_gaussians") +
                " (" + std::to_string(held) + " of this model's " + std::to_string(model.gaussians.size()) +
                " Gaussians kept sites)";
    } else {
        line += flattest(model, k) + "; " + remedy(model, which, trainedOn);
    }
    fail(line.c_str());
}

// Only prints: a weak model is still used, and the run is not marked as failed.
void VarCal::warnWeak(const GaussianMixtureModel& model, const char* which,
                      const std::vector<Datum*>& trainedOn) const {
    // One line per model, however many of its components are weak.
    if (model.weak.gaussian < 0) return;
    const std::string line = "Warning: " + name_ + ": " + describeWeak(model, which) +
                             ": it is scored as it is, so VQSLODs near it can be extreme; " +
                             remedy(model, which, trainedOn);
    fprintf(stderr, "%s\n", line.c_str());
}

// Gives a clause without a final full stop, because warnWeak and boundCause each continue the
// sentence. Gaussians are numbered from 1 in the text but from 0 in weak.
std::string VarCal::describeWeak(const GaussianMixtureModel& model, const char* which) const {
    const GaussianMixtureModel::Weak& w = model.weak;
    if (w.gaussian < 0) return "";
    const int32_t dim = model.gaussians[size_t(w.gaussian)]->dim;
    char buf[64];
    std::string line = "Gaussian " + std::to_string(w.gaussian + 1) + " of " +
                       std::to_string(model.gaussians.size()) + " of the " + which + " model";
    // Written as a negation so that a NaN site count also counts as too few. For five annotations
    // anything under 6 sites is reported.
    if (!(w.sites >= dim + 1)) {
        snprintf(buf, sizeof buf, "%.2g", w.sites);
        line += std::string(" rests on ") + buf + " sites, too few for a covariance of " + std::to_string(dim) +
                " annotations, and";
    }
    // Reusing buf is fine here because the site count was already copied into line. A condition
    // that is NaN, infinite or not positive is printed as "infinite".
    snprintf(buf, sizeof buf, "%.3g", w.condition);
    line += std::string(" is ill-conditioned (condition number about ") +
            (std::isfinite(w.condition) && w.condition > 0 ? buf : "infinite") + ")";
    line += flattest(model, w.gaussian);
    // The count includes the Gaussian already named, so 3 weak ones read "2 more of its Gaussians
    // are like it" and 2 read "1 more of its Gaussians is like it".
    if (w.count > 1)
        line += " (" + std::to_string(w.count - 1) + " more of its Gaussians " + (w.count > 2 ? "are" : "is") +
                " like it)";
    return line;
}

// Caps the count before training; trainModel may lower it further afterwards. For five annotations
// and 100 sites, 100 / 21 gives 4, so a wanted 8 becomes 4 with a message, while a wanted 3 passes
// silently.
int32_t VarCal::gaussiansThatFit(int32_t wanted, size_t sites, size_t n, const char* which) const {
    // A full Gaussian of n annotations has n means, n(n+1)/2 covariances and a weight to fit:
    // (n+1)(n+2)/2 numbers, so it needs at least that many sites (21 for five annotations).
    const size_t each = (n + 1) * (n + 2) / 2;
    // At least one Gaussian is allowed even when the division gives 0, as with 10 sites for 21
    // numbers; trainModel then judges whether one can be fitted. The upper limit is applied before
    // the cast so that a huge site count cannot overflow int32_t.
    const int32_t fit = int32_t(std::max<size_t>(1, std::min<size_t>(sites / each, INT32_MAX)));
    if (wanted <= fit) return wanted;
    fprintf(stderr,
            "%s: the %s model gets %d Gaussian%s instead of %d: its %zu training site%s fit%s at most %d of %zu "
            "annotation%s (%zu sites each)\n",
            name_.c_str(), which, fit, fit == 1 ? "" : "s", wanted, sites, sites == 1 ? "" : "s",
            sites == 1 ? "s" : "", fit, n, n == 1 ? "" : "s", each);
    return fit;
}

// Returns a model in every case, possibly one with valid cleared, so the caller must check valid
// before scoring with it. The loop ends because a retry happens only when some component fell
// short: the next count is the number kept, or 1, and is below k. Each try starts a new model but
// goes on with the same random generator, so a retry depends on the draws made before it.
std::unique_ptr<GaussianMixtureModel> VarCal::trainModel(int32_t wanted, const std::vector<Datum*>& list, size_t n,
                                                         const char* which, thread_coop* pool) {
    // n sites span at most n - 1 directions about their mean: a Gaussian left on fewer than n + 1
    // sites has a singular covariance, and its densities (and every VQSLOD near it) mean nothing.
    // Such a model is trained again with the Gaussians that kept enough sites, down to one.
    const double needed = double(n) + 1;
    for (int32_t k = wanted;;) {
        auto model = std::make_unique<GaussianMixtureModel>(k, int32_t(n), param, random.get());
        // Has to be set before training, which spreads its work over this pool; with a null pool
        // the parts run on the calling thread.
        model->pool = pool;
        model->trainVBEM(list);
        int32_t kept = 0, few = 0, first = -1;
        for (size_t g = 0; g < model->gaussians.size(); ++g) {
            // A probSum of NaN fails this comparison and so counts among the components with too
            // few sites.
            if (model->gaussians[g]->probSum >= needed) {
                ++kept;
            } else if (few++ == 0) {
                first = int32_t(g);
            }
        }
        // One Gaussian holds every site: with enough of them, what it lacks is for the scoring checks to name.
        if (few == 0 || (k == 1 && list.size() >= n + 1)) return model;
        char sites[64];
        // Rounded down so that the message cannot contradict itself: 5.97 sites where 6 are needed
        // print as 5.9, not 6.0. Zero, negative and NaN sums print as 0.0.
        const double least = model->gaussians[size_t(first)]->probSum;
        snprintf(sites, sizeof sites, "%.1f", least > 0 ? std::floor(10 * least) / 10 : 0.0);
        const std::string covariance = "a covariance of " + std::to_string(n) + " annotation" + (n == 1 ? "" : "s");
        // Nothing is left to reduce, so the model is returned marked as failed. If training had
        // already given a reason, that one stays, because the model keeps the first.
        if (k == 1) {
            model->fail("its " + std::to_string(list.size()) + " training site" + (list.size() == 1 ? " is" : "s are") +
                            " too few for " + covariance + " (" + std::to_string(n + 1) + " needed)",
                        0);
            return model;
        }
        // If 5 of 8 Gaussians kept enough sites the next try has 5; if none did it has 1, since a
        // model without components could not be trained.
        const int32_t next = std::max<int32_t>(1, kept);
        std::string line = name_ + ": the " + which + " model gets " + std::to_string(next) + " Gaussian" +
                           (next == 1 ? "" : "s") + " instead of " + std::to_string(k) + ": training left ";
        if (few == 1)
            line += "Gaussian " + std::to_string(first + 1) + " of " + std::to_string(k) + " on " + sites +
                    " sites, fewer than " + covariance + " needs (" + std::to_string(n + 1) + ")";
        else
            line += std::to_string(few) + " of its " + std::to_string(k) + " Gaussians on fewer sites than " +
                    covariance + " needs (" + std::to_string(n + 1) + "; Gaussian " + std::to_string(first + 1) +
                    " on " + sites + ")";
        fprintf(stderr, "%s; it is trained again\n", line.c_str());
        k = next;
    }
}

// Runs the stages in a fixed order, because lod changes its meaning on the way: after the first
// model it is that model's log10 likelihood, by which the negative sites are picked, and after the
// second it is the final score. The checks on scores and tranches return before either output is
// written.
void VarCal::recalibrate() {
    // Having no data is not a failure: both outputs are still written, without any records, and
    // the run is not flagged.
    if (data.empty()) {
        std::vector<Datum*> none;
        writeRecalVcf(none);
        writeTranchesFile(makeTranches(none), tranchesFile);
        fprintf(stderr, "could not find training data. Skip the recalibration.\n");
        return;
    }
    // Missing values: NaN, and whatever else is no finite number by now (an MQ of -0.01 has an
    // infinite logit), which no mean or deviation could take in.
    const size_t n = data[0].x.size();
    for (VariantDatum& d : data) {
        d.isNull.assign(n, false);
        for (size_t j = 0; j < n; ++j) d.isNull[j] = !std::isfinite(d.x[j]);
    }
    {
        ScopedTimer t(getTimer("vqsr::normalizeData"));
        normalizeData();
    }
    // These lists hold addresses of elements of data, so data must not grow, shrink or be
    // reordered while they are in use.
    std::vector<Datum*> all, positive, negative, output;
    all.reserve(data.size());
    for (VariantDatum& d : data) {
        all.push_back(&d);
        if (d.training && !d.outlier) positive.push_back(&d);
    }
    // A short list only adds a warning to this line; training goes on with what there is. An empty
    // list is what stops the run.
    fprintf(stderr, "positive training data size %lu%s\n", (unsigned long)positive.size(),
            int64_t(positive.size()) < param.min_training_variants ? " (Wanring: too few training variants sites!)" : "");
    if (positive.empty()) return fail("VarCal: no positive training data");
    thread_coop* pool = context_ ? context_->pool : nullptr;
    std::unique_ptr<GaussianMixtureModel> goodModel;
    {
        ScopedTimer t(getTimer("vqsr::trainGoodModel"));
        goodModel = trainModel(gaussiansThatFit(param.max_gaussians, positive.size(), n, "positive"), positive, n,
                               "positive", pool);
        // Scoring can itself mark the model as failed, which is why valid is tested before this
        // call and again after it. All sites are scored, not just the training ones, since the
        // negative set is drawn from the whole data.
        if (goodModel->valid) VBEM::evaluateData(*goodModel, all, false);
    }
    GaussianMixtureModel& good = *goodModel;
    if (!good.valid) return failModel(good, "positive", positive);
    warnWeak(good, "positive", positive);
    for (VariantDatum& d : data) {
        // Here lod is still the positive model's likelihood. Infinite values are excluded by name
        // and NaN by the comparison. Training sites are not excluded, so one site can be in both
        // training lists and carry both flags in the VCF.
        if (!d.outlier && !std::isinf(d.lod) && d.lod < param.bad_lod_thresh) {
            d.bad = true;
            negative.push_back(&d);
        }
        // Sites with aggre set can take part in training but are not written. They also miss the
        // contrastive scoring below, so their lod stays the positive model's likelihood.
        if (!d.aggre) output.push_back(&d);
    }
    fprintf(stderr, "negative training data size %lu\n", (unsigned long)negative.size());
    if (negative.empty()) {
        char buf[256];
        snprintf(buf, sizeof buf, "VarCal: no negative training data below bad_lod_thresh %f", param.bad_lod_thresh);
        return fail(buf);
    }
    std::unique_ptr<GaussianMixtureModel> badModel;
    {
        ScopedTimer t(getTimer("vqsr::trainBadModel"));
        badModel = trainModel(
            gaussiansThatFit(std::min(param.max_gaussians, param.max_neg_gaussians), negative.size(), n, "negative"),
            negative, n, "negative", pool);
        // Turns the likelihood in lod into the final score, so it must run after the positive
        // scoring and once only. With a prior of 2, a positive likelihood of -3 and a negative one
        // of -8, the score is 2 - 3 + 8 = 7.
        if (badModel->valid) VBEM::evaluateData(*badModel, output, true);
    }
    GaussianMixtureModel& bad = *badModel;
    if (!good.valid) return failModel(good, "positive", positive);
    if (!bad.valid) return failModel(bad, "negative", negative);
    warnWeak(bad, "negative", negative);
    // Every number the outputs get must be finite: the scores first, then the tranches made from
    // them, all before either file is written.
    if (!finiteScores(output)) return;
    // The cause is passed as a function so that its text is put together only when a score is out
    // of bounds.
    if (!boundedScores(output, [&] { return boundCause(good, positive, bad, negative); })) return;
    findCulprit(output, good, bad);
    auto tranches = makeTranches(output);
    if (!finiteTranches(tranches)) return;
    writeRecalVcf(output);
    writeTranchesFile(tranches, tranchesFile);

    // The plot sample: random picks of the plain, positive and negative lists, in data order.
    std::vector<Datum*> plain;
    for (VariantDatum& d : data)
        if (!d.training && !d.bad && !d.outlier) plain.push_back(&d);
    // The shuffles reorder the training lists in place, which is harmless only because both models
    // are finished with them. They share one generator, so changing their order or number changes
    // the sample drawn for a given seed.
    random->shuffle(plain);
    random->shuffle(positive);
    random->shuffle(negative);
    std::vector<Datum*> sample;
    for (auto* list : {&plain, &positive, &negative})
        sample.insert(sample.end(), list->begin(), list->begin() + std::min<size_t>(size_t(plotSampleSize), list->size()));
    std::sort(sample.begin(), sample.end());  // the data live in one vector: address order is data order
    // Duplicates come from sites that are in both the positive and the negative list. unique drops
    // neighbours only, so it relies on the sort above.
    sample.erase(std::unique(sample.begin(), sample.end()), sample.end());
    random->shuffle(sample);
    // Must stay the last step: it converts the x of the sampled sites back to original units in
    // place, and the models expect normalised values.
    if (!plotFile.empty()) writePlotData(sample, good, bad);
}

// Expects the records of a contig to follow one another in list, since each change of contig
// closes one section and opens the next. An empty list yields a header only.
void VarCal::writeRecalVcf(const std::vector<Datum*>& list) {
    GenomeIndex::Param ip;
    ip.type = "vcf";
    VCFWriter writer(name_, ip);
    writer.open(outputPath.c_str());
    VCFHeader h;
    h.addInfo("END", "1", "Integer", "\"Stop position of the interval\"");
    h.addInfo("NEGATIVE_TRAIN_SITE", "0", "Flag",
              "\"This variant was used to build the negative training set of bad variants\"");
    h.addInfo("POSITIVE_TRAIN_SITE", "0", "Flag",
              "\"This variant was used to build the positive training set of good variants\"");
    h.addInfo("VQSLOD", "1", "Float",
              "\"Log odds ratio of being a true variant versus being false under the trained gaussian mixture model\"");
    h.addInfo("culprit", "1", "String",
              "\"The annotation which was the worst performing in the Gaussian mixture model, likely the reason why "
              "the variant was filtered out\"");
    const std::string refPath = context_->reference->path();
    const std::string assembly = assemblyName(refPath);
    for (const Contig& c : contigs)
        h.addDefinition("contig", c.name, "length", std::to_string(c.length).c_str(), "assembly", assembly.c_str(),
                        nullptr);
    h.addLine("reference", ("file://" + refPath).c_str());
    writer.index()->setContigs(contigs);
    writer.writeHeader(h);
    IOHandle* out = writer.output();
    // Differs from every valid index and also from -1, the value for a site without a contig, so
    // the first record opens a section even then.
    int32_t current = -2;
    char line[1024];
    for (const Datum* p : list) {
        const auto& d = *static_cast<const VariantDatum*>(p);
        if (d.contig != current) {
            VCFWriter::Result done;
            writer.endContig(done);
            writer.finishContig(std::move(done.ci));
            current = d.contig;
            writer.beginContig(d.contig >= 0 ? contigs[size_t(d.contig)].name : ".");
        }
        const char* culprit = d.culprit >= 0 && size_t(d.culprit) < annotations.size()
                                  ? annotations[size_t(d.culprit)].c_str()
                                  : "NULL";
        char info[512];
        // position is 0-based. For position 99 and refLength 3 the record has POS 100 and END 102,
        // and the index entry below covers 99 to 102 with the end excluded.
        snprintf(info, sizeof info, "END=%d%s%s;VQSLOD=%.4f;culprit=%s", d.position + d.refLength,
                 d.bad ? ";NEGATIVE_TRAIN_SITE" : "", d.training ? ";POSITIVE_TRAIN_SITE" : "", d.lod, culprit);
        int len = snprintf(line, sizeof line, "%s\t%d\t.\tN\t<VQSR>\t.\t.\t%s\n",
                           d.contig >= 0 ? contigs[size_t(d.contig)].name : ".", d.position + 1, info);
        VCFWriter::IndexEntryGuard guard(&writer, uint32_t(d.position), uint32_t(d.position + d.refLength));
        // snprintf returns the length the full text would have had, which can exceed the buffer;
        // the limit keeps the write within the characters really stored.
        if (out->write(line, size_t(std::min<int>(len, int(sizeof line) - 1))) < 0)
            throw InputError(name_ + ": failed to write " + outputPath + ", " + out->error_string());
    }
    writer.close();
}

std::vector<std::unique_ptr<Tranche>> VarCal::makeTranches(const std::vector<Datum*>& list) {
    // The defaults are stored in the member, so they remain in force for later calls.
    if (trancheLevels.empty()) trancheLevels = {100, 99.9, 99, 90};
    ScopedTimer t(getTimer("vqsr::createTranches"));
    return calculateTranches(list, trancheLevels, varTypeMask);
}

bool VarCal::finiteScores(const std::vector<Datum*>& list) {
    size_t count = 0;
    const VariantDatum* first = nullptr;
    // The counter is raised only for a score that is not finite, because of the short circuit, and
    // first is set when it was still 0. The cast holds because the list points into data, whose
    // elements are VariantDatum.
    for (const Datum* d : list)
        if (!std::isfinite(d->lod) && count++ == 0) first = static_cast<const VariantDatum*>(d);
    if (count == 0) return true;
    char value[64];
    snprintf(value, sizeof value, "%f", first->lod);
    const std::string site = (first->contig >= 0 && size_t(first->contig) < contigs.size()
                                  ? contigs[size_t(first->contig)].name
                                  : std::string(".")) +
                             ":" + std::to_string(first->position + 1);
    const std::string line = name_ + ": the VQSLOD of " + std::to_string(count) + " of " +
                             std::to_string(list.size()) + " sites is not a finite number (the first is " + site +
                             ", " + value + ")";
    fail(line.c_str());
    return false;
}

// Relies on finiteScores having passed: a NaN compares false with the bound and would slip through
// here. A score exactly at the bound is accepted.
bool VarCal::boundedScores(const std::vector<Datum*>& list, const std::function<std::string()>& cause) {
    // A VQSLOD beyond the bound on either side comes from a density that no spread of the data
    // supports (a Gaussian collapsed onto one value). --min_accept_lod sets the score of a site
    // outside every Gaussian, between it and twice it, so the bound widens with it; a small
    // --min_accept_lod never narrows it below the default's, where ordinary scores lie far inside.
    const double bound = scoreBound();
    size_t count = 0;
    const VariantDatum* first = nullptr;
    for (const Datum* d : list)
        if (std::fabs(d->lod) > bound && count++ == 0) first = static_cast<const VariantDatum*>(d);
    if (count == 0) return true;
    char numbers[160];
    snprintf(numbers, sizeof numbers, " sites is beyond %g to %g, the larger of %g and twice --min_accept_lod", -bound,
             bound, kMinScoreBound);
    char score[64];
    snprintf(score, sizeof score, "%d, %g): ", first->position + 1, first->lod);
    const std::string line =
        name_ + ": the VQSLOD of " + std::to_string(count) + " of " + std::to_string(list.size()) + numbers +
        " (the first is " +
        (first->contig >= 0 && size_t(first->contig) < contigs.size() ? contigs[size_t(first->contig)].name : ".") +
        ":" + score + cause();
    fail(line.c_str());
    return false;
}

// Answers with the first of the two models that has a weak component, and falls back to general
// advice when neither has one.
std::string VarCal::boundCause(const GaussianMixtureModel& positive, const std::vector<Datum*>& positiveSites,
                               const GaussianMixtureModel& negative, const std::vector<Datum*>& negativeSites) const {
    // The ill-conditioned Gaussians are where such densities come from; the negative model's first.
    for (auto [model, which, sites] : {std::tuple(&negative, "negative", &negativeSites),
                                       std::tuple(&positive, "positive", &positiveSites)})
        if (model->weak.gaussian >= 0) return describeWeak(*model, which) + "; " + remedy(*model, which, *sites);
    return "use fewer --max_gaussians or --max_neg_gaussians, or leave out an annotation that is nearly constant";
}

// Stops at the first number that is not finite and names it with its tranche. An empty set of
// tranches passes.
bool VarCal::finiteTranches(const std::vector<std::unique_ptr<Tranche>>& tranches) {
    for (const auto& t : tranches) {
        const std::pair<const char*, double> numbers[] = {{"minVQSLod", t->minVQSLod},
                                                          {"knownTiTv", t->knownTiTv},
                                                          {"novelTiTv", t->novelTiTv}};
        for (const auto& [what, v] : numbers) {
            if (std::isfinite(v)) continue;
            char line[256];
            snprintf(line, sizeof line,
                     "%s: the %s of the tranche at truth sensitivity %.2f is not a finite number (%f)", name_.c_str(),
                     what, t->targetTruthSensitivity, v);
            fail(line);
            return false;
        }
    }
    return true;
}

// Writes two sections for every pair of annotations i < j (10 pairs for five annotations): the
// sampled sites, then a grid scored by both models over the sample's range. x must arrive
// normalised; the grid is laid out and scored in those units and converted only for printing.
void VarCal::writePlotData(const std::vector<Datum*>& sample, GaussianMixtureModel& positive,
                           GaussianMixtureModel& negative) {
    const size_t n = annotations.size();
    std::vector<std::string> labels = annotations;
    if (param.max_mq > 0)
        for (std::string& l : labels)
            if (strcasecmp(l.c_str(), "MQ") == 0) l = "logit_MQ";
    // The ranges are taken before the sample is denormalised below, because the grid must be in
    // the units the models were trained in. All sampled sites count towards them, including the
    // plain ones that are not printed.
    std::vector<double> lo(n, 0.0), hi(n, 0.0);
    for (size_t k = 0; k < n; ++k)
        for (size_t s = 0; s < sample.size(); ++s) {
            double v = sample[s]->x[k];
            if (s == 0 || v < lo[k]) lo[k] = v;
            if (s == 0 || v > hi[k]) hi[k] = v;
        }
    denormalize(sample);
    const int32_t steps = plotSimuSteps;
    // Both ends of a range are grid points, so 2 steps give 3 values a side and 9 points. The
    // product is kept in 64 bits: 100000 steps already make more than 10^10 points.
    const uint64_t side = uint64_t(steps) + 1;
    const uint64_t points = side * side;
    // The grid is scored in passes of at most kPlotGridPass points, in point order: one pass for
    // a grid of up to 1000 steps, so that a grid of any size holds a bounded number of points.
    constexpr uint64_t kPlotGridPass = 1001 * 1001;
    std::vector<VariantDatum> grid(sample.empty() ? 0 : size_t(std::min(points, kPlotGridPass)));
    std::vector<Datum*> gridList;
    for (VariantDatum& g : grid) {
        g.resize(n);
        gridList.push_back(&g);
    }
    // Written under a pending name, renamed into place when complete.
    std::string pending;
    FILE* f = openPendingOutput(plotFile, pending);
    if (!f) throw InputError("cannot open file " + plotFile + ", " + strerror(errno));
    auto drop = [&pending](FILE* file) {
        fclose(file);
        discardOutput(pending);
    };
    // Closes the file and discards the pending output if scoring or writing throws. pending is
    // declared earlier, so it still exists when the guard runs.
    std::unique_ptr<FILE, decltype(drop)> guard(f, drop);
    const char* type = varTypeText.c_str();
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j) {
            fprintf(f, "#%s_vqsr_data_%zu_%zu\n", type, i, j);
            fprintf(f, "%s,%s,outcome,traning,known\n", labels[i].c_str(), labels[j].c_str());
            for (const Datum* p : sample) {
                const auto& d = *static_cast<const VariantDatum*>(p);
                // The plain sites have neither flag and are dropped here; they have only widened
                // the range of the grid.
                if (!d.training && !d.bad) continue;
                int outcome = !(d.lod < param.bad_lod_thresh) ? 1 : -1;
                fprintf(f, "%.4f,%.4f,%d,%d,%d\n", d.x[i], d.x[j], outcome, d.bad ? -1 : 1, d.known ? 1 : -1);
            }
            fprintf(f, "#%s_vqsr_simu_%zu_%zu\n", type, i, j);
            fprintf(f, "%s,%s,lod\n", labels[i].c_str(), labels[j].c_str());
            // Also keeps the loop below from running forever, as it advances by the size of the
            // grid.
            if (grid.empty()) continue;  // an empty sample spans no grid
            double di = (hi[i] - lo[i]) / steps, dj = (hi[j] - lo[j]) / steps;
            for (uint64_t first = 0; first < points; first += grid.size()) {
                // With 1500 steps there are 1501 * 1501 = 2253001 points: two passes of 1002001
                // and a last one of 248999.
                const size_t count = size_t(std::min<uint64_t>(grid.size(), points - first));
                std::vector<Datum*> shorter;  // the last pass of a grid scored in several
                if (count < gridList.size()) shorter.assign(gridList.begin(), gridList.begin() + long(count));
                const std::vector<Datum*>& pass = count < gridList.size() ? shorter : gridList;
                for (size_t k = 0; k < count; ++k) {
                    // Point numbers run through b fastest: with 3 values a side, point 5 is a = 1,
                    // b = 2.
                    const uint64_t a = (first + k) / side, b = (first + k) % side;
                    VariantDatum& g = grid[k];
                    // The grid objects are reused, and the previous pass left converted values in
                    // x, so prior, x and isNull are all set anew. Marking the other annotations as
                    // missing has the models marginalise them, and a prior of 0 leaves the plain
                    // difference of the two likelihoods.
                    g.prior = 0;
                    std::fill(g.x.begin(), g.x.end(), 0.0);
                    g.isNull.assign(n, true);
                    g.isNull[i] = g.isNull[j] = false;
                    g.x[i] = double(a) * di + lo[i];
                    g.x[j] = double(b) * dj + lo[j];
                }
                // The positive model goes first, since the contrastive call subtracts from the lod
                // it leaves.
                VBEM::evaluateData(positive, pass, false);
                VBEM::evaluateData(negative, pass, true);
                denormalize(pass);
                for (size_t k = 0; k < count; ++k) {
                    const VariantDatum& g = grid[k];
                    // Limits the plotted score to -4 to 4. NaN needs its own test, as
                    // std::max(-4.0, NaN) would return -4.
                    double lod = std::isnan(g.lod) ? 4.0 : std::min(4.0, std::max(-4.0, g.lod));
                    fprintf(f, "%.4f,%.4f,%.4f\n", g.x[i], g.x[j], lod);
                }
                if (ferror(f)) break;  // a full device: the close below reports it
            }
        }
    bool bad = ferror(f) != 0;
    // Released before the explicit fclose, or the guard would close the same file a second time.
    // fclose is the first operand below, so it runs even when an error was already seen.
    guard.release();
    if (fclose(f) != 0 || bad) {
        // The message is saved first because discarding the pending file may change errno.
        std::string err = strerror(errno);
        discardOutput(pending);
        throw InputError("cannot write file " + plotFile + ", " + err);
    }
    commitOutput(pending, plotFile);
}

}  // namespace korva::varcal
