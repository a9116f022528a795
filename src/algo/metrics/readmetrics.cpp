// Read metrics framework: engines that count every read once, the ordered merge of step accumulators and the sectioned report.
#include "algo/metrics/readmetrics.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/fileptr.h"
#include "base/runstatus.h"
#include "output/outputfiles.h"
#include "readdata/fasta.h"
#include "readdata/interval.h"
#include "readdata/locus.h"
#include "readdata/read.h"
#include "readdata/readcache.h"

namespace korva::metrics {

// Counts each read of a run once and writes the totals as a sectioned text report. Engines fill
// fresh accumulators step by step, takeResult hands them over, and mergeResult adds them by
// position into the totals that addFactory made. Factories must therefore all be added before the
// first shard begins. The report goes to a pending output, which the destructor fills and
// closeReport then renames into place or drops; without a passed init it is dropped.
ReadMetricsAlgo::ReadMetricsAlgo(DriverContext* context, const std::string& name)
    : TypedAlgo(context, name, MODE_TRAVERSAL) {}

ReadMetricsAlgo::~ReadMetricsAlgo() {
    const bool help = context_ && context_->runMode == RUN_HELP;
    if (out_) {
        bool written = ready_ && !help;
        if (written) {
            // An exception must not leave a destructor, so a failure here marks the run as failed
            // and drops the pending output instead of committing half a report.
            try {
                std::vector<ReadMetrics*> totals;
                for (const auto& m : merged_) totals.push_back(m.get());
                writeReport(out_, totals);
            } catch (const std::exception& e) {
                setRunFailed(e, name_ + ": ");
                written = false;
            }
        }
        closeReport(out_, outputPath_, pending_, written);
    }
}

void ReadMetricsAlgo::init() {
    Algo::init();
    ready_ = true;
}

void ReadMetricsAlgo::writeReport(FILE* out, const std::vector<ReadMetrics*>& metrics) {
    std::vector<std::string> titles;
    std::vector<std::vector<std::string>> lines;
    for (ReadMetrics* m : metrics) {
        // finish changes the metric and is meant to run once, so the same totals must not be
        // written twice.
        m->finish();
        const size_t n = size_t(m->sectionCount());
        titles.clear();
        lines.clear();
        m->titles(titles);
        // Both counts are checked before this metric prints anything, because the loop below
        // indexes titles and lines up to n. Sections of earlier metrics are already in the stream
        // by then.
        if (titles.size() != n) throw std::runtime_error("titles.size() != nType");
        m->lines(lines);
        if (lines.size() != n) throw std::runtime_error("lines.size() != nType");
        for (size_t s = 0; s < n; ++s) {
            fprintf(out, "%s\n", titles[s].c_str());
            for (const std::string& l : lines[s]) fprintf(out, "%s\n", l.c_str());
            fputc('\n', out);
        }
    }
}

void ReadMetricsAlgo::requireInputs() {
    const bool hasRef = context_ && context_->reference;
    const bool hasReads = context_ && context_->reads;
    if (!hasRef) throw std::invalid_argument(name_ + (hasReads ? ": missing reference" : ": missing reference and bam input"));
    if (!hasReads) throw std::invalid_argument(name_ + ": missing bam input");
}

FILE* ReadMetricsAlgo::openReport(const std::string& path, const std::string& prefix, std::string& pending) {
    FILE* f = openPendingOutput(path, pending);
    if (!f) throw InputError(prefix + "cannot open file " + path + ", " + strerror(errno));
    return f;
}

void ReadMetricsAlgo::openOutput(const std::string& path, const std::string& prefix) {
    outputPath_ = path;
    out_ = openReport(path, prefix, pending_);
}

void ReadMetricsAlgo::closeReport(FILE*& f, const std::string& path, const std::string& pending, bool written) {
    if (!f) return;
    bool ok = written;
    // Read before the close, as the stream cannot be asked afterwards; it only selects the wording
    // of the message.
    const bool earlier = ferror(f) != 0;
    if (const int err = closeWritten(f); err && written) {
        // A write that failed before the close, or the close.
        setRunFailed((name_ + (earlier ? ": failed to write output file " : ": failed to close output file ") + path +
                      ", " + strerror(err)).c_str());
        ok = false;
    }
    // f is the caller's own pointer, so clearing it makes a second call return at once.
    f = nullptr;
    if (!ok) {
        discardOutput(pending);
        return;
    }
    try {
        commitOutput(pending, path);
    } catch (const std::exception& e) {
        setRunFailed(e, name_ + ": ");
    }
}

void ReadMetricsAlgo::addFactory(std::unique_ptr<ReadMetricsFactory> factory) {
    // Create before the move empties the pointer. Both lists grow together, so total i always
    // belongs to factory i.
    merged_.push_back(factory->create());
    factories_.push_back(std::move(factory));
}

void ReadMetricsAlgo::mergeResult(const Step&, std::unique_ptr<Result> result) {
    // The loop pairs accumulators by index, so a result of another length must stop here.
    if (result->metrics.size() != merged_.size()) throw std::runtime_error(name_ + ": step result of another algo");
    for (size_t i = 0; i < merged_.size(); ++i) merged_[i]->merge(*result->metrics[i]);
}

std::unique_ptr<Algo::Engine> ReadMetricsAlgo::createEngine(DriverContext* walkerContext, int) {
    return std::make_unique<Engine>(walkerContext, this);
}

ReadMetricsAlgo::Engine::Engine(DriverContext* context, ReadMetricsAlgo* algo)
    : Algo::Engine(context, algo), factories_(&algo->factories()) {}

ReadMetricsAlgo::Engine::~Engine() = default;

void ReadMetricsAlgo::Engine::beginShard() {
    if (context_->runMode == RUN_HELP) return;
    Algo::Engine::beginShard();
    metrics_.clear();
    metrics_.reserve(factories_->size());
    for (const auto& f : *factories_) metrics_.push_back(f->create());
}

// With pieces 100-200 and 300-400 on one contig, the window starting at 300 gets the bound 200, so
// a read from 250 to 320 is counted there. A later window starting at 350 keeps 350.
Locus ReadMetricsAlgo::Engine::lowerBound(const Step& step, Locus windowStart) {
    const Interval* piece = step.piece;
    if (!piece || windowStart != piece->start) return windowStart;
    if (step.pieceIndex > 0) {
        const Interval* prev = piece - 1;
        if (prev->contig == piece->contig ||
            (prev->contig && piece->contig && strcmp(prev->contig, piece->contig) == 0))
            return prev->end;
    }
    return 0;
}

void ReadMetricsAlgo::Engine::process(Locus begin, Locus wend) {
    start = wend;
    if (!context_->reads) return;
    const Locus lo = lowerBound(context_->step, begin);
    fetched_.clear();
    context_->reads->fetch(begin, wend, 0, fetched_);
    kept_.clear();
    Locus hi = 0;
    for (Read* r : fetched_) {
        // A read that starts before the bound belongs to an earlier window. For a window at 1000,
        // a read from 990 to 1090 is dropped here, which keeps it from being counted twice.
        if (r->start < lo) continue;
        kept_.push_back(r);
        // Reads may end past the window, so the reference span follows the largest end and not
        // wend.
        hi = std::max(hi, r->end);
    }
    handleReads(kept_, lo, wend, hi);
}

void ReadMetricsAlgo::Engine::processNoCoor() {
    if (!context_->reads) return;
    fetched_.clear();
    context_->reads->fetchAll(0, fetched_);
    // The dummy span 0 to 1 only gets the reads past the hi <= lo test in handleReads.
    handleReads(fetched_, 0, 1, 1);
}

void ReadMetricsAlgo::Engine::handleReads(const std::vector<Read*>& reads, Locus lo, Locus, Locus hi) {
    if (reads.empty() || hi <= lo) return;
    // The reads arrive sorted by start, so the reference is needed from the first read's start
    // only: a piece's first window may reach back to position 0.
    Locus refStart = lo;
    const char* contig = context_->step.contig;
    const bool coordinates = contig && !isNoCoor(contig);
    if (coordinates) {
        refStart = hi;
        for (const Read* r : reads) refStart = std::min(refStart, r->start);
        refStart = std::max(refStart, lo);
        // A read without length at the very end would leave an empty span; falling back to lo,
        // which is below hi, keeps ref_ non-empty.
        if (refStart >= hi) refStart = lo;
    }
    // Filling with NUL first gives metrics a defined value wherever no base is loaded.
    ref_.assign(size_t(hi - refStart), '\0');
    if (context_->reference && coordinates) {
        // The error text gives 1-based positions: the half-open span 99 to 200 is printed as
        // 100-200.
        if (context_->reference->fetch(contig, refStart, hi, ref_.data()) < 0)
            throw InputError(algo_->name() + ": failed to read the reference at " + contig + ":" +
                             std::to_string(refStart + 1) + "-" + std::to_string(hi));
    }
    for (Read* r : reads) {
        const BAMRead* b = dynamic_cast<const BAMRead*>(r);
        for (const auto& m : metrics_) m->handleRead(b, ref_, refStart);
    }
}

std::unique_ptr<Algo::Result> ReadMetricsAlgo::Engine::takeResult() {
    auto r = std::make_unique<ReadMetricsAlgo::Result>();
    // The swap leaves metrics_ empty, so beginShard must run again before more reads are counted.
    r->metrics.swap(metrics_);
    return r;
}

}  // namespace korva::metrics
