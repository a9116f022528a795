// Mean base quality per sequencing cycle and the count of bases per quality value.
#include "algo/metrics/qualitymetrics.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "readdata/read.h"

namespace korva::metrics {

namespace {

// Reads both metrics leave out: QC-failed or unmapped as the flags say, secondary, supplementary.
inline bool skipped(const Read* read, const QualityMetricFlags& f) {
    // The flags switch only the first two tests; a read that is not primary is left out whatever
    // they say.
    return (read->isQcFail() && f.skipQcFail) || (read->isUnmapped() && f.skipUnmapped) || !read->isPrimary();
}

// fmt must take exactly an int and then a double, in that order. Output longer than the buffer is
// cut to 511 characters, and a formatting error gives an empty string.
std::string format2(const char* fmt, int a, double b) {
    char buf[512];
    int n = snprintf(buf, sizeof buf, fmt, a, b);
    return std::string(buf, size_t(n > 0 ? std::min<int>(n, sizeof buf - 1) : 0));
}

void printQualityUsage(const std::string& name, const char* example) {
    fprintf(stderr,
            "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
            "         --algo %s %s\n\n",
            name.c_str(), name.c_str(), example);
}

}  // namespace

// The metric keeps a pointer to this builder's flags, not a copy, so the builder must outlive the
// metrics it creates.
std::unique_ptr<ReadMetrics> MeanQualityByCycleMetricBuilder::create() const {
    return std::make_unique<MeanQualityByCycleMetric>(&flags);
}

// Keeps the four vectors at one common length, which merge() and lines() rely on when they index
// all of them up to sumA_.size(). It never shrinks them, and new cycles start at zero.
void MeanQualityByCycleMetric::grow(size_t n) {
    if (n <= sumA_.size()) return;
    sumA_.resize(n, 0.0);
    sumB_.resize(n, 0.0);
    countA_.resize(n, 0);
    countB_.resize(n, 0);
}

void MeanQualityByCycleMetric::handleRead(const BAMRead* read, const std::string&, Locus) {
    if (!read || skipped(read, *flags_)) return;
    ++reads_;
    // The original-quality variant counts the read but adds no qualities. Its vectors stay empty,
    // and that is how titles() and lines() know to give an empty title and no rows.
    if (flags_->oq) return;
    const int32_t L = read->length;
    if (L <= 0) return;
    grow(size_t(L));
    const uint8_t* q = read->getQual();
    const bool groupB = read->isPaired() && read->isSecondOfPair();
    double* sum = groupB ? sumB_.data() : sumA_.data();
    int64_t* count = groupB ? countB_.data() : countA_.data();
    // Reverse-strand reads are stored reverse-complemented, so the last stored base was sequenced
    // first. For L = 100, stored base 0 goes to index 99, which is cycle 100; without the flip,
    // early and late cycles would mix.
    if (read->isReverse()) {

        for (int32_t i = 0; i < L; ++i) {
            sum[L - 1 - i] += q[i];
            ++count[L - 1 - i];
        }
    } else {
        for (int32_t i = 0; i < L; ++i) {
            sum[i] += q[i];
            ++count[i];
        }
    }
}

void MeanQualityByCycleMetric::merge(const ReadMetrics& other) {
    auto& o = dynamic_cast<const MeanQualityByCycleMetric&>(other);
    reads_ += o.reads_;
    // The other accumulator may have seen longer reads, so this one is widened before the loop
    // indexes it. If the other is shorter, the later cycles here keep their values.
    grow(o.sumA_.size());
    for (size_t i = 0; i < o.sumA_.size(); ++i) {
        sumA_[i] += o.sumA_[i];
        sumB_[i] += o.sumB_[i];
        countA_[i] += o.countA_[i];
        countB_[i] += o.countB_[i];
    }
}

void MeanQualityByCycleMetric::reset() {
    sumA_.clear();
    sumB_.clear();
    countA_.clear();
    countB_.clear();
    reads_ = 0;
}

void MeanQualityByCycleMetric::titles(std::vector<std::string>& out) const {
    if (!flags_->oq) out.assign(1, "CYCLE\tMEAN_QUALITY\t");
    else out.assign(1, sumA_.empty() ? "" : "CYCLE\tMEAN_ORIGINAL_QUALITY\t");
}

void MeanQualityByCycleMetric::lines(std::vector<std::vector<std::string>>& out) const {
    out.assign(1, {});
    // This is the longest read length seen in either group, since both grow together. It is also
    // the offset for second reads: with n = 150 their cycle 1 is printed as 151, even if the first
    // reads were shorter.
    const size_t n = sumA_.size();
    if (!n) return;
    auto& section = out[0];
    // A cycle no base of the group reaches (second reads longer than every first read, or the
    // other way round) has no mean and gets no line, as in Picard's table; the cycles after it
    // keep their numbers.
    for (size_t c = 1; c <= n; ++c)
        if (countA_[c - 1] > 0)
            section.push_back(format2("%d\t%lf\t", int(c), sumA_[c - 1] / double(countA_[c - 1])));
    bool anyB = false;
    for (int64_t v : countB_) anyB |= v > 0;
    if (!anyB) return;
    for (size_t c = 1; c <= n; ++c)
        if (countB_[c - 1] > 0)
            section.push_back(format2("%d\t%lf\t", int(n + c), sumB_[c - 1] / double(countB_[c - 1])));
}

std::unique_ptr<ReadMetrics> QualityDistributionMetricBuilder::create() const {
    return std::make_unique<QualityDistributionMetric>(&flags);
}

// Unlike the per-cycle metric, the original-quality variant returns before counting the read. Its
// reads_ stays 0, which titles() and lines() use to leave the section empty.
void QualityDistributionMetric::handleRead(const BAMRead* read, const std::string&, Locus) {
    if (!read || skipped(read, *flags_) || flags_->oq) return;
    ++reads_;
    const int32_t L = read->length;
    if (L <= 0) return;
    const uint8_t* q = read->getQual();
    // A null seq turns the no-call test off, so with everyBase set the sequence is not fetched at
    // all.
    const char* seq = flags_->everyBase ? nullptr : read->getSeq();
    for (int32_t i = 0; i < L; ++i) {
        if (seq && isNoCall(seq[i])) continue;
        // The test also keeps the index inside counts_, which has kQualities slots.
        if (q[i] < kQualities) ++counts_[q[i]];
    }
}

void QualityDistributionMetric::merge(const ReadMetrics& other) {
    auto& o = dynamic_cast<const QualityDistributionMetric&>(other);
    reads_ += o.reads_;
    // The table has a fixed size, so accumulators add slot by slot with no resizing, in any order
    // of merging.
    for (int i = 0; i < kQualities; ++i) counts_[i] += o.counts_[i];
}

void QualityDistributionMetric::reset() {
    for (int64_t& c : counts_) c = 0;
    reads_ = 0;
}

void QualityDistributionMetric::titles(std::vector<std::string>& out) const {
    if (!flags_->oq) out.assign(1, "QUALITY\tCOUNT_OF_Q\t");
    else out.assign(1, reads_ > 0 ? "QUALITY\tCOUNT_OF_OQ\t" : "");
}

void QualityDistributionMetric::lines(std::vector<std::vector<std::string>>& out) const {
    out.assign(1, {});
    if (flags_->oq && reads_ <= 0) return;
    char buf[64];
    for (int q = 0; q < kQualities; ++q) {
        // Quality values that were not seen get no row, so the printed values can have gaps.
        if (!counts_[q]) continue;
        int n = snprintf(buf, sizeof buf, "%d\t%ld\t", q, long(counts_[q]));
        out[0].emplace_back(buf, size_t(n));
    }
}

// Takes exactly one argument after the algo name, the output file, and throws
// std::invalid_argument otherwise. Help mode returns before that check.
MeanQualityByCycle::MeanQualityByCycle(DriverContext* context, int argc, char** argv)
    : ReadMetricsAlgo(context, argv[0]) {
    if (helpMode()) {
        printQualityUsage(name_, "mq_metrics.txt");
        return;
    }
    if (argc < 2) throw std::invalid_argument(name_ + ": missing output file");
    if (argc > 2) throw std::invalid_argument(name_ + ": extra argument after output");
    requireInputs();
    openOutput(argv[1]);
    QualityMetricFlags f;
    addFactory(std::make_unique<MeanQualityByCycleMetricBuilder>(f));
    // The first builder already holds its own copy of f, so changing oq here affects only the
    // second one. The plain variant is thus added first and the original-quality variant after it.
    f.oq = true;
    addFactory(std::make_unique<MeanQualityByCycleMetricBuilder>(f));
}

QualDistribution::QualDistribution(DriverContext* context, int argc, char** argv) : ReadMetricsAlgo(context, argv[0]) {
    if (helpMode()) {
        printQualityUsage(name_, "qd_metrics.txt");
        return;
    }
    if (argc < 2) throw std::invalid_argument(name_ + ": missing output file");
    if (argc > 2) throw std::invalid_argument(name_ + ": extra argument after output");
    requireInputs();
    openOutput(argv[1]);
    // Starts from the defaults: QC-failed reads are skipped, unmapped reads are kept and no-call
    // bases are left out. The two builders differ only in oq.
    QualityMetricFlags f;
    addFactory(std::make_unique<QualityDistributionMetricBuilder>(f));
    f.oq = true;
    addFactory(std::make_unique<QualityDistributionMetricBuilder>(f));
}

namespace {
// These objects are built during static initialization, not by a call in this code, and each ties
// an algo class to the name given as its first argument.
TemplateAlgoBuilder<MeanQualityByCycle> meanQualityByCycleBuilder("MeanQualityByCycle", "Metrics");
TemplateAlgoBuilder<QualDistribution> qualDistributionBuilder("QualDistribution", "Metrics");
}  // namespace

}  // namespace korva::metrics
