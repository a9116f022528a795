// Read metrics framework: per-read accumulators (ReadMetrics), their factories, and the algo base that counts every read once and writes the sectioned report.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "driver/algo.h"
#include "readdata/locus.h"

namespace korva::inline readdata {
class Read;
class BAMRead;
}

namespace korva::metrics {

// A base that names no call: N (either case) or the dot of a matching-base notation.
inline bool isNoCall(char b) { return b == 'N' || b == 'n' || b == '.'; }

// One accumulator of one kind of statistic. Accumulators of one concrete type add up with merge.
//
// How ReadMetricsAlgo drives a metric (all a metric needs to know of it):
// - each step of the run fills a fresh accumulator: handleRead is called once for every read of
//   the input, whatever the step layout (a read belongs to the step its start falls in; unplaced
//   reads come last), reads of a window in start order;
// - the run total, made when the algo is built, takes every step's accumulator through merge, in
//   genome order; only the run total is finished and written;
// - at the end of the run: finish once, then for each of its sectionCount sections the title
//   line, the section's lines and an empty line, each line ended by '\n'. The algo's metrics are
//   written one after another in the order the algo added them.
class ReadMetrics {
public:
    virtual ~ReadMetrics() = default;
    // Accounts one read; read is null for a read that is not a BAM record. ref holds the reference
    // bases from refStart on (NUL past the contig end or without a reference), covering at least
    // the read's aligned span.
    virtual void handleRead(const BAMRead* read, const std::string& ref, Locus refStart) = 0;
    // Adds other (same concrete type, else std::bad_cast) into this one.
    virtual void merge(const ReadMetrics& other) = 0;
    virtual void reset() = 0;
    // Derives ratios and summary values; called once, just before output.
    virtual void finish() = 0;
    virtual int sectionCount() const = 0;
    // One title line per section, no line end.
    virtual void titles(std::vector<std::string>& out) const = 0;
    // Per section, its data lines, no line ends.
    virtual void lines(std::vector<std::vector<std::string>>& out) const = 0;
    virtual int64_t readCount() const = 0;
};

// Creates accumulators of one concrete type and owns their parameter block; it must outlive
// every accumulator it created (they point at its parameters).
class ReadMetricsFactory {
public:
    virtual ~ReadMetricsFactory() = default;
    virtual std::unique_ptr<ReadMetrics> create() const = 0;
};

using ReadMetricsList = std::vector<std::unique_ptr<ReadMetrics>>;

// Base of the read-metric algos: engines hand each read to one accumulator per factory exactly
// once; the merger adds each step's accumulators into the run totals; deleting the algo writes
// every accumulator's sections (title, lines, empty line) into the output.
class ReadMetricsAlgo : public TypedAlgo<ReadMetricsAlgo> {
public:
    class Engine;
    class Result;

    ReadMetricsAlgo(DriverContext* context, const std::string& name);
    // Writes the report (not in help mode); failures are reported through setRunFailed.
    ~ReadMetricsAlgo() override;

    // The run-mode check; the report is written only by an algo that passed it (a failed creation
    // removes the output it opened).
    void init() override;
    std::unique_ptr<Algo::Engine> createEngine(DriverContext* walkerContext, int index) override;
    bool ignoresNoCoor() const override { return false; }
    // Adds the step's accumulators into the totals, position by position, and deletes the result.
    virtual void mergeResult(const Step& step, std::unique_ptr<Result> result);

    const ReadMetricsList& totals() const { return merged_; }
    const std::vector<std::unique_ptr<ReadMetricsFactory>>& factories() const { return factories_; }
    // Writes every total's sections to out; throws std::runtime_error on a metric whose title or
    // line sections disagree with its section count.
    static void writeReport(FILE* out, const std::vector<ReadMetrics*>& metrics);

protected:
    // Common argument checks of the concrete constructors, in order: the input and reference
    // requirements, then the output opened with mode "w" (InputError on failure).
    void requireInputs();
    // prefix starts the error text ("cannot open file " follows it).
    void openOutput(const std::string& path, const std::string& prefix = "");
    // Opens a new file that becomes path when closeReport commits it (pending names it until
    // then); a run that ends before leaves path as it was.
    static FILE* openReport(const std::string& path, const std::string& prefix, std::string& pending);
    // Closes a report stream and renames it into place; write and close failures go through
    // setRunFailed and drop the file. Without written, the report is dropped unreported.
    void closeReport(FILE*& f, const std::string& path, const std::string& pending, bool written = true);
    // Takes a factory and makes its run-total accumulator.
    void addFactory(std::unique_ptr<ReadMetricsFactory> factory);

    std::string outputPath_;
    FILE* out_ = nullptr;
    bool ready_ = false;    // init passed
    std::string pending_;   // the output's name until it is complete
    ReadMetricsList merged_;
    std::vector<std::unique_ptr<ReadMetricsFactory>> factories_;
};

class ReadMetricsAlgo::Result : public Algo::Result {
public:
    ReadMetricsList metrics;  // position i made by factory i
};

class ReadMetricsAlgo::Engine : public Algo::Engine {
public:
    Engine(DriverContext* context, ReadMetricsAlgo* algo);
    ~Engine() override;

    void beginShard() override;
    void process(Locus begin, Locus end) override;
    void processNoCoor() override;
    std::unique_ptr<Algo::Result> takeResult() override;
    // Hands reads (all starting at or after lo) to every accumulator with the reference under
    // them; hi is the largest read end. windowEnd is the end of the current window.
    virtual void handleReads(const std::vector<Read*>& reads, Locus lo, Locus windowEnd, Locus hi);

    // Lower bound of the starts of the reads a window counts: the window start, except in the
    // first window of a piece, where reads starting in the gap after the previous piece of the
    // same contig (or anywhere before the contig's first piece) are taken too.
    static Locus lowerBound(const Step& step, Locus windowStart);

protected:
    ReadMetricsList metrics_;
    const std::vector<std::unique_ptr<ReadMetricsFactory>>* factories_;
    std::vector<Read*> fetched_;
    std::vector<Read*> kept_;
    std::string ref_;
};

}  // namespace korva::metrics
