// GC bias metrics: per-class window and read-start counts from a running GC count, normalized coverage, base quality from errors, AT/GC dropout.
#include "algo/metrics/gcbias.h"

#include <getopt.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <stdexcept>

#include "base/options.h"
#include "base/runstatus.h"
#include "output/outputfiles.h"
#include "readdata/fasta.h"
#include "readdata/locus.h"
#include "readdata/read.h"

namespace korva::metrics {

namespace {

// Clearing bit 2 maps 'G' (0x47) onto 'C' (0x43), so one comparison covers both. Lower-case
// letters keep bit 0x20 and do not match.
inline bool isGC(char b) { return (static_cast<unsigned char>(b) & 0xFB) == 'C'; }
// Clears bit 0x20 only in bytes above 'Z', so 'a' becomes 'A' while '=' or '*' pass through
// unchanged.
inline char upper(char b) { return static_cast<unsigned char>(b) > 'Z' ? char(b & ~0x20) : b; }

std::string formatLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string formatLine(const char* fmt, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the full text would have needed, which can exceed the buffer.
    // The clamp cuts such a line to 2047 characters and turns an error (negative n) into an empty
    // string.
    return std::string(buf, size_t(std::clamp(n, 0, int(sizeof buf) - 1)));
}

}  // namespace

int32_t gcOfWindow(const std::string& ref, Locus refStart, Locus begin, Locus end, GcWindowState& s) {
    // Shifts the pointer by refStart so that base[p] takes contig positions directly; ref has to
    // hold the whole of [begin, end).
    const char* base = ref.data() - refStart;
    if (s.resetCounts) {
        s.resetCounts = false;
        s.gcCount = s.nCount = 0;
        for (Locus p = begin; p < end; ++p) {
            s.gcCount += isGC(base[p]);
            s.nCount += base[p] == 'N';
        }
    } else {
        // Moving one base to the right brings in base end - 1 and drops the previous window's
        // first base. That base was saved in firstBase, so ref need not reach back to it.
        const char in = base[end - 1];
        s.gcCount += isGC(in) - isGC(s.firstBase);
        s.nCount += (in == 'N') - (s.firstBase == 'N');
    }
    s.firstBase = base[begin];
    // The counts are already updated here, so a window rejected for its N still leaves a state the
    // next one can slide from.
    if (s.nCount > 4) return -1;
    // N stays in the denominator and the division truncates: 40 G or C plus 4 N in a 100-base
    // window is class 40.
    const uint32_t gc = uint32_t(s.gcCount) * 100u / uint32_t(end - begin);
    return int32_t(std::min(gc, 100u));
}

int64_t countReadErrors(const Read* read, const std::string& ref, Locus refStart, bool bisulfite) {
    // Stops the walk where ref ends, for a read that reaches past the fetched bases; the sum is
    // taken in 64 bits so it cannot wrap.
    const Locus limit = Locus(std::min<uint64_t>(read->end, uint64_t(refStart) + ref.size()));
    const int32_t L = read->length;
    const char* seq = L > 0 ? read->getSeq() : nullptr;
    const bool reverse = read->isReverse();
    int64_t errors = 0;
    CigarBlockIter it;
    read->initBlockIter(it, read->start, limit, kCigarClassMatch | kCigarClassIns | kCigarClassDel);
    while (read->nextBlock(it)) {
        if (it.cls == kCigarClassIns) {
            errors += it.readEnd - it.readBegin;
        } else if (it.cls == kCigarClassDel) {
            errors += it.refEnd - it.refBegin;
        } else if (seq) {
            // A block that begins before refStart is compared from refStart on. The read offset is
            // still measured from the block's own start, so both sides stay aligned.
            for (Locus p = std::max(it.refBegin, refStart); p < it.refEnd; ++p) {
                const uint32_t off = it.readBegin + (p - it.refBegin);
                // The CIGAR may describe more bases than the read stores; comparison ends with the
                // stored ones.
                if (off >= uint32_t(L)) break;
                const char r = upper(ref[p - refStart]), b = upper(seq[off]);
                if (r == b) continue;
                if (bisulfite && ((!reverse && r == 'C' && b == 'T') || (reverse && r == 'G' && b == 'A'))) continue;
                ++errors;
            }
        }
    }
    return errors;
}

// The metric keeps a pointer to this builder's params, so the builder has to outlive the metrics
// it creates.
std::unique_ptr<ReadMetrics> GCBiasMetricMetricBuilder::create() const { return std::make_unique<GCBiasMetric>(&params); }

void GCBiasMetric::handleRead(const BAMRead*, const std::string&, Locus) {
    throw std::runtime_error("Not support handleRead in GCBiasMetric");
}

// Adds the raw counts only. Rows and dropouts are derived from them by finish(), so merging
// belongs before it. A metric of another type makes the cast throw std::bad_cast.
void GCBiasMetric::merge(const ReadMetrics& other) {
    auto& o = dynamic_cast<const GCBiasMetric&>(other);
    for (int g = 0; g < kClasses; ++g) {
        windowsByGc[g] += o.windowsByGc[g];
        readStartsByGc[g] += o.readStartsByGc[g];
        basesByGc[g] += o.basesByGc[g];
        errorsByGc[g] += o.errorsByGc[g];
    }
    totalClusters += o.totalClusters;
    alignedReads += o.alignedReads;
}

void GCBiasMetric::reset() {
    for (int g = 0; g < kClasses; ++g) windowsByGc[g] = readStartsByGc[g] = basesByGc[g] = errorsByGc[g] = 0;
    totalClusters = alignedReads = 0;
    // Empty rows also let finish() compute again.
    rows.clear();
    atDropout = gcDropout = 0;
}

void GCBiasMetric::finish() {
    // Filled rows mark the work as done, so a second call neither appends them twice nor
    // recomputes the dropouts.
    if (!rows.empty()) return;
    uint64_t totalWindows = 0, totalStarts = 0;
    for (int g = 0; g < kClasses; ++g) {
        totalWindows += windowsByGc[g];
        totalStarts += readStartsByGc[g];
    }
    // With no windows this is not a usable number, but then the loop below skips each class and
    // nothing reads it.
    const double meanStarts = double(totalStarts) / double(totalWindows);
    for (int g = 0; g < kClasses; ++g) {
        // The per-window ratios below divide by this count. Read starts in a skipped class still
        // weigh in totalStarts.
        if (!windowsByGc[g]) continue;
        GcBiasRow r;
        r.gc = g;
        r.windows = int32_t(windowsByGc[g]);
        r.readStarts = int64_t(readStartsByGc[g]);
        // A class with errors but no stored bases (reads without bases) has quality 0.
        if (errorsByGc[g] && basesByGc[g]) {
            const double rate = std::max(double(errorsByGc[g]) / double(basesByGc[g]), 1e-20);
            // Phred scale: 1 error in 1000 bases gives 30.
            r.meanBaseQuality = int32_t(std::lround(-10.0 * std::log10(rate)));
        }
        // Without a read start anywhere there is no mean to normalize by: no class has coverage.
        if (totalStarts > 0) {
            // Starts per window in the class over starts per window overall. With 100 starts in
            // 1000 windows the mean is 0.1; a class with 2 starts in 10 windows has 0.2, so its
            // coverage is 2.0.
            r.normalizedCoverage = (double(readStartsByGc[g]) / double(windowsByGc[g])) / meanStarts;
            // The square root of the count is its Poisson error, scaled like the coverage: 2
            // starts in 10 windows at mean 0.1 give 1.41.
            r.errorBarWidth = std::sqrt(double(readStartsByGc[g])) / double(windowsByGc[g]) / meanStarts;
        }
        rows.push_back(r);
    }
    atDropout = gcDropout = 0;
    if (totalStarts == 0) return;
    for (const GcBiasRow& r : rows) {
        // Percentage points by which the class's share of windows exceeds its share of read
        // starts. Class 30 with 5% of the windows and 3% of the starts adds 2 to atDropout.
        // Classes with more than their share add nothing, and class 50 adds to both sums.
        const double x = (double(windowsByGc[r.gc]) / double(totalWindows) -
                          double(readStartsByGc[r.gc]) / double(totalStarts)) * 100.0;
        if (x > 0) {
            if (r.gc <= 50) atDropout += x;
            if (r.gc >= 50) gcDropout += x;
        }
    }
}

void GCBiasMetric::titles(std::vector<std::string>& out) const {
    // The title ends in a tab, as each row written by lines() does.
    out.assign(1, "GC\tWINDOWS\tREAD_STARTS\tMEAN_BASE_QUALITY\tNORMALIZED_COVERAGE\tERROR_BAR_WIDTH\t");
}

void GCBiasMetric::lines(std::vector<std::vector<std::string>>& out) const {
    out.assign(1, {});
    for (const GcBiasRow& r : rows)
        out[0].push_back(formatLine("%d\t%d\t%ld\t%d\t%lf\t%lf\t", r.gc, r.windows, long(r.readStarts),
                                    r.meanBaseQuality, r.normalizedCoverage, r.errorBarWidth));
}

void GCBiasMetric::summaryTitles(std::string& out) const {
    out = "WINDOW_SIZE\tTOTAL_CLUSTERS\tALIGNED_READS\tAT_DROPOUT\tGC_DROPOUT\t";
}

void GCBiasMetric::summaryLines(std::vector<std::string>& out) const {
    out.assign(1, formatLine("%d\t%ld\t%ld\t%lf\t%lf\t", params_->windowSize, long(totalClusters),
                             long(alignedReads), atDropout, gcDropout));
}

GCBias::GCBias(DriverContext* context, int argc, char** argv) : ReadMetricsAlgo(context, argv[0]) {
    AlgoOptions options(name_, AlgoOptions::Unknown::ThrowChar);
    options.text("summary", "GCBias summary metrics file", summaryPath_);
    // Help returns before files are opened, so summary_ stays null and the destructor has nothing
    // to write.
    if (helpMode()) {
        options.printUsage(stderr, "driver -i input.bam -r reference.fasta [driver_options] \\\n         --algo %s --summary gc_summary.txt gc_metrics.txt");
        return;
    }
    // parse() gives the index of the first argument that is not an option; exactly one must
    // remain, the detail table's path.
    optind = options.parse(argc, argv);
    if (optind >= argc) throw std::invalid_argument("GCBias: missing output file");
    if (optind + 1 < argc) throw std::invalid_argument(name_ + ": extra argument after output");
    requireInputs();
    if (summaryPath_.empty()) throw std::invalid_argument(name_ + ": missing option --summary");
    openOutput(argv[optind]);
    if (!addRunOutput(summaryPath_, name_ + " --summary"))
        throw InputError("cannot open file " + summaryPath_ + ", " + strerror(errno));
    summary_ = openReport(summaryPath_, "", summaryPending_);
    // The constructor adds this one factory, which is why the destructor and the engine take the
    // metric at index 0.
    addFactory(std::make_unique<GCBiasMetricMetricBuilder>());
}

GCBias::~GCBias() {
    const bool help = context_ && context_->runMode == RUN_HELP;
    if (!summary_) return;
    // An incomplete or help run closes the report with the written flag false instead of filling
    // it.
    if (!ready_ || help) {
        closeReport(summary_, summaryPath_, summaryPending_, false);
        return;
    }
    bool written = true;
    // An exception leaving a destructor would end the process, so a failure is recorded as the
    // run's status and passed to closeReport through written.
    try {
        auto& m = dynamic_cast<GCBiasMetric&>(*merged_.at(0));
        // The summary needs the dropouts, which exist only after finish(); a later finish() on the
        // same metric returns at once if there are rows.
        m.finish();
        std::string title;
        std::vector<std::string> lines;
        m.summaryTitles(title);
        m.summaryLines(lines);
        fprintf(summary_, "%s\n", title.c_str());
        for (const std::string& l : lines) fprintf(summary_, "%s\n", l.c_str());
        fputc('\n', summary_);
    } catch (const std::exception& e) {
        setRunFailed(e, name_ + ": ");
        written = false;
    }
    closeReport(summary_, summaryPath_, summaryPending_, written);
}

std::unique_ptr<Algo::Engine> GCBias::createEngine(DriverContext* walkerContext, int) {
    return std::make_unique<Engine>(walkerContext, this);
}

// Drops the classes and running counts of the previous shard, since its positions do not continue
// into this one. The fresh state asks for a full count at the first window.
void GCBias::Engine::beginShard() {
    if (context_->runMode != RUN_HELP) ReadMetricsAlgo::Engine::beginShard();
    gcByPosition_.clear();
    positionBase_ = 0;
    state_ = GcWindowState{};
    firstWindow_ = true;
}

// Computes the class of each new window start once, keeps the classes in gcByPosition_ for later
// calls, then looks each read up there. Windows come first because the reads of this call need
// their classes.
void GCBias::Engine::handleReads(const std::vector<Read*>& reads, Locus lo, Locus windowEnd, Locus hi) {
    start = windowEnd;
    auto* metric = static_cast<GCBiasMetric*>(metrics_.at(0).get());
    const Locus W = Locus(metric->params()->windowSize);
    const Step& step = context_->step;
    // The first window of a piece may take reads from far back (position 0, or the end of the
    // previous piece); windows before the earliest read that are not in the step are never
    // counted nor looked up, so the reference is read from there on only.
    if (firstWindow_) {
        Locus from = step.start;
        for (const Read* r : reads) from = std::min(from, r->start);
        lo = std::max(lo, from);
    }
    const Locus limit = std::max(windowEnd, hi);
    // A reverse read's window starts a full window before its end, possibly before lo, hence the
    // extra W bases. Near the contig start the range begins at 0, as Locus is unsigned.
    const Locus fetchStart = lo >= W ? lo - W : 0;
    const char* contig = step.contig;
    // W bases past limit are needed so that a window starting just below limit is complete.
    ref_.assign(size_t(limit) + W - fetchStart, '\0');
    if (context_->reference && contig && !isNoCoor(contig)) {
        int n = context_->reference->fetch(contig, fetchStart, limit + W, ref_.data());
        if (n < 0) throw InputError(std::string("cannot fetch ref in contig ") + contig);
        // Near the contig end fetch returns fewer bases; the shorter size then bounds the window
        // loop through fits.
        ref_.resize(size_t(n));
    }

    Locus next;
    if (firstWindow_) {
        firstWindow_ = false;
        gcByPosition_.assign(size_t(limit - fetchStart), 0);
        next = fetchStart;
    } else {
        // First window start without a class: the new work resumes where the previous call's table
        // ended.
        next = Locus(positionBase_ + gcByPosition_.size());
        // The table may already reach past this call's limit, and those classes are kept.
        const size_t size = std::max<size_t>(limit - fetchStart, next > fetchStart ? next - fetchStart : 0);
        std::vector<int32_t> v(size, 0);
        // Moves the classes still needed to the front. With base 1000, 500 entries and fetchStart
        // 1200, entries 200 to 499 become 0 to 299, and next is 1500.
        if (next > fetchStart && fetchStart >= positionBase_) {
            const size_t from = fetchStart - positionBase_;
            std::copy(gcByPosition_.begin() + long(std::min(from, gcByPosition_.size())), gcByPosition_.end(), v.begin());
        }
        gcByPosition_.swap(v);
    }
    positionBase_ = fetchStart;

    const uint64_t fits = uint64_t(fetchStart) + ref_.size();
    // Starts at next rather than at lo because gcOfWindow slides from the window before; e has to
    // advance by one without gaps.
    for (Locus e = next; e < limit && uint64_t(e) + W < fits; ++e) {
        const int32_t g = gcOfWindow(ref_, fetchStart, e, e + W, state_);
        gcByPosition_[e - fetchStart] = g;
        // Windows ahead of step.start serve lookups only and are not counted here. Position 0 is
        // left out, matching the reads skipped for ws <= 0 below.
        if (g >= 0 && e >= step.start && e < step.end && e != 0) ++metric->windowsByGc[g];
    }

    for (const Read* r : reads) {
        // Counts a pair once, through its first read, and an unpaired read by itself; unmapped
        // reads are included because the test for them follows.
        if (!(r->isPaired() && !r->isFirstOfPair())) ++metric->totalClusters;
        if (r->isUnmapped()) continue;
        // Signed, since a reverse read ending at 60 with a 100-base window gives -40 and must be
        // skipped rather than wrap. A forward read starting at 500 looks up 501.
        const int64_t ws = r->isReverse() ? int64_t(r->end) - W : int64_t(r->start) + 1;

        ++metric->alignedReads;
        if (ws <= 0) continue;
        // A window start at or past the limit has no computed class: the read counts in the
        // totals only.
        if (ws >= int64_t(limit) || ws < int64_t(positionBase_)) continue;
        const size_t idx = size_t(ws - positionBase_);
        if (idx >= gcByPosition_.size()) continue;
        const int32_t c = gcByPosition_[idx];
        // The window has more than 4 N, so the read stays in the totals but in no class.
        if (c < 0) continue;
        ++metric->readStartsByGc[c];
        metric->basesByGc[c] += uint64_t(std::max(r->length, 0));
        metric->errorsByGc[c] += uint64_t(countReadErrors(r, ref_, fetchStart, metric->params()->bisulfite));
    }
}

namespace {
// Constructed during static initialization with the algorithm's name and group.
TemplateAlgoBuilder<GCBias> gcBiasBuilder("GCBias", "Metrics");
}

}  // namespace korva::metrics
