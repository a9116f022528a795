// The QualCal algo and engine: options and run modes, read-group slots, per-window collection, engine sums, and the outputs written at teardown.
#include "algo/readproc/qualcal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <tuple>

#include "algo/readproc/qualcal_table.h"
#include "base/options.h"
#include "base/runstatus.h"
#include "base/timer.h"
#include "output/outputfiles.h"
#include "readdata/fasta.h"
#include "readdata/interval.h"
#include "readdata/mergepieces.h"
#include "readdata/read.h"
#include "readdata/readcache.h"
#include "readdata/vcfcache.h"

namespace korva::readproc {

namespace {

// Registers the table (or plot) written at the end as an output of the run; false when its
// name cannot be written.
bool canCreate(const std::string& path, const std::string& owner) { return addRunOutput(path, owner); }

}  // namespace

// Three kinds of run part ways after parsing. Merge sums its part files right here, plot only
// records its inputs, and a traversal sets up read-group slots and known-site readers for the
// engines. In each case the destructor does the writing. A throw from here means that the
// destructor never runs, so a rejected command line writes no table.
QualCal::QualCal(DriverContext* context, int argc, char** argv) : TypedAlgo(context, argv[0], MODE_TRAVERSAL) {
    stats.init(0);
    bool mergeMode = false, plotMode = false;
    std::string before, after, qcal;
    AlgoOptions options(name_);
    options
        .custom("known_sites", "VCF file of known indels",
                [this](const char* v) {
                    knownSites.push_back(v);
                    requireVcfContigs(context_ ? context_->reference : nullptr, v, false, name_);
                    return true;
                })
        .letter('k');
    options.flag("merge", nullptr, mergeMode);
    options.flag("plot", "Plot mode", plotMode);
    options.text("before", "'before' calibration table (plot mode only)", before);
    options.text("after", "'after' calibration table (plot mode only)", after);
    options.text("qcal", "'other' calibration table (plot mode only)", qcal);
    // Help comes after the options are registered, so that printRows can list them. Returning here
    // leaves outputPath empty, which the destructor takes into account when a write fails.
    if (helpMode()) {
        fprintf(stderr,
                "Usage for %s (calibration mode):\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                "         --algo %s [algo_options] output.txt\nor in plot mode,\n"
                "  driver --algo %s --plot [plot_options] plot.txt\n\n",
                argv[0], argv[0], argv[0]);
        fprintf(stderr, "Options for %s:\n", argv[0]);
        options.printRows(stderr);
        return;
    }
    optind = options.parse(argc, argv);
    if (optind >= argc) throw std::invalid_argument("QualCal: missing output file");
    if (optind + 1 < argc && !mergeMode) throw std::invalid_argument(name_ + ": extra argument after output");
    outputPath = argv[optind];
    supportedModes_ |= MODE_SHARDED | MODE_NON_TRAVERSAL;
    // Without a context there is nothing to traverse, so the run is treated as merge or plot.
    const int mode = context_ ? context_->runMode : RUN_NON_TRAVERSAL;
    if (mode == RUN_NON_TRAVERSAL) {
        if (!mergeMode && !plotMode)
            throw std::invalid_argument(
                "QualCal: --merge or --plot option is expected, or missing input reference and bam files");
        if (mergeMode && plotMode)
            throw std::invalid_argument("QualCal: --merge and --plot options are mutally exclusive");
        if (mergeMode) {
            if (optind + 1 >= argc) throw std::invalid_argument("QualCal: no partial files for merge");
            // The arguments after the output are the parts: with optind 3, argv[3] is the output
            // and argv[4] onwards are read.
            for (int i = optind + 1; i < argc; ++i) addRunInput(argv[i], name_ + " --merge");
            // The parts are read and checked before the output is made.
            checkPieceFiles(name_, std::vector<std::string>(argv + optind + 1, argv + argc));
            // Every part must have the shape and the read groups of the parts before it.
            for (int i = optind + 1; i < argc; ++i) {
                // The first part has no predecessor to match, so it is read with a null name list;
                // later parts are given the names that stats holds by then.
                stats.add(stats.readPart(argv[i], i == optind + 1 ? nullptr : &stats.slotNames));
            }
            if (!canCreate(outputPath, name_)) throw InputError("Error: failed to open table file " + outputPath);
            return;
        }
        // The inputs are stored in the order before, after, qcal, whatever their order on the
        // command line.
        for (const auto& [path, label, option] : {std::make_tuple(before, "Before", " --before"),
                                                  std::make_tuple(after, "After", " --after"),
                                                  std::make_tuple(qcal, "QCal", " --qcal")}) {
            if (path.empty()) continue;
            addRunInput(path, name_ + option);
            plotInputs.emplace_back(path, label);
        }
        // The destructor chooses between plot and table output by whether plotInputs is empty, so
        // a plot run must not get past this point without an input.
        if (plotInputs.empty()) throw std::invalid_argument("QualCal: no input for plot");
        if (!canCreate(outputPath, name_))
            throw InputError("QualCal: failed to open csv file " + outputPath + " for writing");
        return;
    }
    if (mergeMode) throw std::invalid_argument("QualCal: --merge must not have input reference or bam files");
    if (plotMode) throw std::invalid_argument("QualCal: --plot must not have input reference or bam files");
    const bool haveReads = context_ && context_->reads;
    if (!context_ || !context_->reference)
        throw std::invalid_argument(name_ + (haveReads ? ": missing reference" : ": missing reference and bam input"));
    if (!haveReads) throw std::invalid_argument(name_ + ": missing bam input");
    for (const std::string& p : knownSites) addRunInput(p, name_ + " --known_sites", true);
    if (!canCreate(outputPath, name_)) throw InputError("Error: failed to open table file " + outputPath);
    // The slots must exist before createEngine is called, because each engine sizes its table and
    // fills its bindings from the two maps set here.
    registerReadGroups(context_->reads->header.readGroups);
    for (const std::string& p : knownSites) knownSiteReaders.push_back(std::make_unique<VCFCache>(p.c_str()));
}

// Groups without an ID or a platform get a warning and no slot. Only null pointers count as
// missing. The Engine constructor repeats this test before its at() lookups, so the two conditions
// must change together.
void QualCal::registerReadGroups(const std::vector<ReadGroup>& groups) {
    if (groups.empty()) fprintf(stderr, "Warning: No read group or platform information. QualCal is skipped!\n");
    for (const ReadGroup& g : groups) {
        if (!g.id) {
            fprintf(stderr, "Warning: Missing read group name for QualCal!\n");
            if (!g.platform) fprintf(stderr, "Warning: Missing platform information for QualCal!\n");
            continue;
        }
        if (!g.platform) {
            fprintf(stderr, "Warning: Missing platform information for QualCal!\n");
            continue;
        }
        readGroupSlotOf[g.id] = stats.addReadGroup(g.id);
        // The map is keyed by platform name, so groups that share a platform share one entry.
        platformCodeOf[g.platform] = QualCalStats::platformCode(g.platform);
    }
}

QualCal::~QualCal() {
    // Nothing is thrown from here: failures mark the run failed with their message.
    try {
        if (plotInputs.empty()) {
            // A sharded run sees only its share of the data, so it writes a part file that a later
            // --merge run can sum.
            const bool partial = context_ && context_->runMode == RUN_SHARDED;
            // A failed write marks the run failed only if there was an output path, which help
            // mode lacks, and no earlier failure is on record.
            if (!stats.write(outputPath, partial) && !outputPath.empty() && !runFailed())
                setRunFailed(nullptr);
        } else {
            writePlotCsv();
        }
    } catch (const std::exception& e) {
        setRunFailed(e);
    }
}

// Results carry no data: the counts stay in each engine's own stats until retireEngine adds them.
void QualCal::mergeResult(const Step&, std::unique_ptr<Result>) {}

std::unique_ptr<Algo::Engine> QualCal::createEngine(DriverContext* walkerContext, int) {
    return std::make_unique<Engine>(walkerContext, this);
}

void QualCal::retireEngine(std::unique_ptr<Algo::Engine> engine) {
    // The algo's stats are shared by all engines, so the lock keeps two retiring engines from
    // adding to them at once.
    std::lock_guard<std::mutex> lock(mutex_);
    std::unique_ptr<Engine> own = castOwned<Engine>(std::move(engine), "unexpected engine", name_);
    stats.addStats(own->stats);
}

// ---- the engine ----

QualCal::Engine::Engine(DriverContext* context, QualCal* algo)
    : Algo::Engine(context, algo), collector_(stats) {
    // The table gets as many slots as the algo has registered, so a slot number means the same in
    // both when retireEngine adds them.
    stats.init(static_cast<int>(algo->readGroupSlotOf.size()));
    if (context_ && context_->reads) {
        for (const ReadGroup& g : context_->reads->header.readGroups) {
            QualCalBinding b;
            if (g.id && g.platform) {
                b.table = 0;
                b.readGroup = algo->readGroupSlotOf.at(g.id);
                b.platform = algo->platformCodeOf.at(g.platform);
            }
            // A binding is pushed even for a skipped group, with its defaults left in place, so
            // that index i in bindings_ stays header read group i.
            bindings_.push_back(b);
        }
    }
    // Each engine makes its own readers from the algo's, because setContig and advance are called
    // on them as that engine moves along.
    for (const auto& v : algo->knownSiteReaders) known_.push_back(std::make_unique<VCFCache>(*v));
}

QualCal::Engine::~Engine() = default;

void QualCal::Engine::beginShard() {
    Algo::Engine::beginShard();
    // The queries in process pass positions only, so the readers must be on the shard's contig
    // before the first window.
    for (const auto& v : known_) v->setContig(context_->step.contig);
}

void QualCal::Engine::process(Locus start, Locus windowEnd) {
    static TimerStats* fetchReads = getTimer("fetch_reads");
    static TimerStats* fetchRef = getTimer("fetch_ref");
    static TimerStats* fetchVcf = getTimer("fetch_vcf");
    static TimerStats* update = getTimer("update");
    end = windowEnd;
    // A read is counted in the window where it starts; in the first window of an interval also
    // when it starts before it, unless the interval before it on the same contig covered that.
    int64_t threshold = start;
    const Interval* piece = context_->step.piece;
    if (piece && start == piece->start) {
        // Zero admits every fetched read that starts before the interval, which is right when no
        // earlier interval lies on this contig.
        threshold = 0;
        if (context_->step.pieceIndex > 0) {
            const Interval* prev = piece - 1;
            // With intervals 100-200 and 300-400, the first window of the second has threshold
            // 200: a read starting at 250 that reaches 300 is counted, while one starting at 150
            // was already taken by the first interval.
            if (prev->contig && piece->contig && std::strcmp(prev->contig, piece->contig) == 0) threshold = prev->end;
        }
    }
    {
        ScopedTimer t(fetchReads);
        reads_.clear();
        context_->reads->fetch(start, windowEnd, kFilterUsualSkip, reads_);

        size_t kept = 0;
        for (Read* r : reads_) {
            // Mapping quality 255 means unavailable in SAM, so such reads are dropped along with
            // those of quality 0. Survivors move down in place and keep their order.
            if (r->mapq == 0 || r->mapq == 255 || static_cast<int64_t>(r->start) < threshold) continue;
            reads_[kept++] = r;
        }
        reads_.resize(kept);
    }
    if (reads_.empty()) return;
    const int64_t contigLength = context_->contig ? context_->contig->length : 0;
    int64_t minStart = INT64_MAX, maxEnd = 0, refStart = INT64_MAX, refEnd = 0;
    QualCalClip clip;
    for (const Read* r : reads_) {
        // Only the reach of the clip, baqStart to baqEnd, is used here: the reference has to be
        // fetched once, wide enough for every read of the window.
        collector_.clipRead(*r, false, contigLength, clip);
        minStart = std::min<int64_t>(minStart, r->start);
        maxEnd = std::max<int64_t>(maxEnd, r->end);
        refStart = std::min(refStart, clip.baqStart);
        refEnd = std::max(refEnd, clip.baqEnd);
    }
    // Past this check the reference span is at least one base long, since the next two lines only
    // widen it around minStart and maxEnd.
    if (maxEnd <= minStart) return;
    refStart = std::min(refStart, minStart);
    refEnd = std::max(refEnd, maxEnd);
    int got = 0;
    {
        ScopedTimer t(fetchRef);
        refBuffer_.resize(static_cast<size_t>(refEnd - refStart));
        got = context_->reference->fetch(context_->step.contig, static_cast<Locus>(refStart),
                                         static_cast<Locus>(refEnd), refBuffer_.data());
    }
    if (got < 1) return;
    // The fetch may return fewer bases than requested. With refStart 990, maxEnd 1150 and 100
    // bases returned, the known-site query is cut to 1090.
    const int64_t clampedEnd = std::min<int64_t>(maxEnd, refStart + got);
    {
        ScopedTimer t(fetchVcf);
        intervals_.clear();
        // The query reaches one base past the reads on both sides. At minStart 0 it stays at 0,
        // because -1 would wrap to a huge value in the uint32_t cast below.
        const int64_t qs = minStart > 0 ? minStart - 1 : 0, qe = clampedEnd + 1;
        std::vector<VCFCache::Record*> records;
        for (const auto& v : known_) {
            records.clear();
            v->advance(static_cast<Locus>(qs), static_cast<Locus>(qe));
            v->query(static_cast<uint32_t>(qs), static_cast<uint32_t>(qe), records);
            for (const VCFCache::Record* rec : records) {
                const int64_t rs = static_cast<uint32_t>(rec->start), re = static_cast<uint32_t>(rec->end);
                if (re <= qs) continue;
                // Stopping here relies on records coming in order of start; the end test above can
                // only skip, since a later record may still reach the window.
                if (rs >= qe) break;
                const int64_t a = std::max(rs, qs), b = std::min(re, qe);
                // Offsets count from minStart and can be -1: with minStart 1000, a record at
                // 995-1003 is cut to 999-1003 and stored as (-1, 3). Each file's intervals follow
                // those of the one before, so the whole list need not be sorted.
                if (a < b) intervals_.emplace_back(static_cast<int32_t>(a - minStart), static_cast<int32_t>(b - minStart));
            }
        }
    }
    ScopedTimer t(update);
    // The intervals are relative to minStart but the buffer begins at refStart, so both origins
    // are passed. Only the first got bytes of the buffer hold fetched reference.
    collector_.collectWindow(minStart, refStart, refBuffer_.data(), got, intervals_, reads_, contigLength, bindings_);
}

namespace {
TemplateAlgoBuilder<QualCal> gQualCalBuilder("QualCal", "QualCal");
}  // namespace

}  // namespace korva::readproc
