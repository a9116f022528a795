// Walker and merger thread bodies.
#include "driver/walker.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>

#include "base/runstatus.h"
#include "base/sysinfo.h"
#include "base/thread_coop.h"
#include "base/timer.h"
#include "driver/driver.h"
#include "driver/sharder.h"
#include "readdata/cram/cramimpl.h"
#include "readdata/fasta.h"
#include "readdata/locus.h"
#include "readdata/readcache.h"

namespace korva::inline driver {

namespace {

// Whatever escapes a thread body ends the run: one line saying what went wrong (or what
// ran out), the unfinished outputs removed. The status is 1 for a failure of the walker's own
// read path; one that escaped an algo's code is 1 only for input errors and resources running
// out, 255 otherwise.
[[noreturn]] void threadFailed(bool inAlgo) {
    std::exception_ptr e = std::current_exception();
    abortRun(alreadyReported(e) ? std::string() : describeException(e), inAlgo ? algoFailureStatus(e) : 1);
}

}  // namespace

// What a walker reads (its reference copy, cloned inputs and read cache) and the engines that read
// it. A walker that fails ends the run from its thread body while all of this still stands: pool
// tasks its engines queued may be running on other threads over its reads (another walker runs
// them while it waits), and an engine's destructor may wait for tasks no thread runs any more.
// abortRun ends the process before any of it goes. A walker that finishes lets it go in reverse
// order of the members: the read cache (its cursors read the clones), the clones, then the
// reference copy with the CRAM reference slices made from it.
struct Walker::State {
    std::unique_ptr<FastaReference, ReferenceClose> reference;
    std::vector<std::unique_ptr<BAMHandle>> clones;
    std::unique_ptr<ReadCache> cache;  // its cursors read the clones
    DriverContext ctx;
    std::vector<std::unique_ptr<Algo::Engine>> engines;
};

void Walker::operator()() {
    State state;
    try {
        run(state);
    } catch (...) {
        threadFailed(inAlgo_);
    }
}

void Walker::run(State& state) {
    static TimerStats* advanceTimer = getTimer("advance");
    static TimerStats* noCoorTimer = getTimer("exec_no_coor");
    const DriverOptions& opt = *options_;

    // Private reference copy, cloned inputs and the walker's own read cache over them.
    std::unique_ptr<FastaReference, ReferenceClose>& reference = state.reference;
    const RunInputs& run = *opt.run;
    if (run.reference) reference.reset(run.reference->copy().release());
    std::vector<std::unique_ptr<BAMHandle>>& clones = state.clones;
    std::vector<BAMHandle*> inputs;
    for (const auto& h : run.inputs) {
        clones.emplace_back(h->clone());
        if (!clones.back()) throw InputError("Cannot reopen input file " + h->path);
        if (auto* cram = dynamic_cast<CRAMImpl*>(clones.back().get())) cram->setReference(reference.get());
        inputs.push_back(clones.back().get());
    }
    if (!inputs.empty()) {
        state.cache = std::make_unique<ReadCache>(inputs);
        // The run's cache has said what binds and what does not: the walkers' copies bind quietly.
        if (!run.qualCalTables.empty()) state.cache->setQualCalTables(run.qualCalTableList(), true);
        if (state.cache->header.checkReference(*contigs_) < 0) throw ReportedError("contig order error");
    }
    ReadCache* cache = state.cache.get();
    if (!reference && !cache) throw std::invalid_argument("No read input or reference file set");

    DriverContext& ctx = state.ctx;
    ctx.runMode = opt.runMode;
    ctx.reference = reference.get();
    ctx.reads = cache;
    ctx.intervals = opt.intervals.get();
    ctx.commandLine = opt.commandLine;
    ctx.pool = pool_;
    ctx.pieces = opt.pieces;
    std::vector<std::unique_ptr<Algo::Engine>>& engines = state.engines;
    // inAlgo_ is set while the algos' code runs and cleared around the walker's own reading: an
    // exception leaves it as it was where it was thrown.
    inAlgo_ = true;
    for (size_t j = 0; j < algos_.size(); ++j) engines.push_back(algos_[j]->createEngine(&ctx, int(j)));
    inAlgo_ = false;

    const Locus window = opt.windowLength ? opt.windowLength : 1;
    int64_t readsBefore = 0;
    Step& step = ctx.step;
    while (scheduler_->next(step, number_)) {
        TimerStats stepStats;
        ScopedTimer stepTimer(&stepStats);
        double started = opt.debugLevel ? nowSeconds() : 0;

        ctx.contig = cache ? cache->setContig(step.contig) : nullptr;
        if (!ctx.contig) {
            auto it = contigIds_->find(step.contig);
            if (it == contigIds_->end() || it->second < 0 || size_t(it->second) >= contigs_->size())
                throw InputError(std::string("Unknown contig ") + step.contig);
            ctx.contig = &(*contigs_)[size_t(it->second)];
        }

        Locus lo = step.end, hi = step.start;
        inAlgo_ = true;
        for (const auto& e : engines) {
            e->beginShard();
            lo = std::min(lo, e->start);
            hi = std::max(hi, e->end);
        }
        inAlgo_ = false;
        if (isNoCoor(step.contig)) {
            if (cache) {
                ScopedTimer t(noCoorTimer);
                // Batches of up to 100,000 unmapped reads: each loaded batch goes to every engine.
                while (cache->fetchNoCoor(100000) > 0) {
                    inAlgo_ = true;
                    for (const auto& e : engines) e->processNoCoor();
                    inAlgo_ = false;
                }
            }
        } else {
            lo = std::max(lo, ctx.contig->start);
            hi = std::min(hi, ctx.contig->length);
            for (uint64_t pos = step.start; pos < step.end; pos += window) {
                Locus windowEnd = Locus(std::min<uint64_t>(pos + window, step.end));
                if (cache) {
                    // Timed only when there are reads to load: the timer's two getrusage calls
                    // per window would otherwise be the whole cost of a window.
                    ScopedTimer t(advanceTimer);
                    Locus upTo = windowEnd == step.end ? hi : windowEnd;
                    if (upTo > lo && cache) cache->advance(lo, upTo);
                }
                lo = windowEnd;
                inAlgo_ = true;
                for (const auto& e : engines) {
                    e->process(Locus(pos), windowEnd);
                    lo = std::min(lo, e->start);
                }
                inAlgo_ = false;
            }
        }
        Sharder::Results results;
        results.reserve(engines.size());
        inAlgo_ = true;
        for (const auto& e : engines) results.push_back(e->takeResult());
        inAlgo_ = false;
        stepTimer.stop();
        int64_t readCount = cache ? int64_t(cache->readCount) : 0;
        int64_t stepReads = readCount - readsBefore;
        if (opt.debugLevel) {
            double secs = nowSeconds() - started;
            int mem = int(peakRssBytes() >> 20);
            if (opt.debugLevel > 10)
                fprintf(stderr, "%d: %s:%u-%u finished in %.3f s, mem = %dM\n", step.stepNumber, step.contig,
                        step.start, step.end, secs, mem);
            else
                fprintf(stderr, "%d: %s:%u-%u finished in %.3f s, %ld reads, mem = %dM\n", step.stepNumber,
                        step.contig, step.start, step.end, secs, long(stepReads), mem);
        }
        scheduler_->fileStep(step, std::move(results), stepStats.user.load(), stepStats.system.load());
        pool_->runQueued();
        readsBefore = readCount;
    }
    inAlgo_ = true;
    for (size_t j = 0; j < algos_.size(); ++j) algos_[j]->retireEngine(std::move(engines[j]));
    inAlgo_ = false;
}

void Merger::operator()() {
    try {
        run();
    } catch (...) {
        threadFailed(true);  // the merger runs the algos' merge and finish
    }
}

void Merger::run() {
    Sharder::Finished batch;
    while (scheduler_->takeMergeable(batch)) {
        for (auto& [step, results] : batch) {
            int64_t memory = 0;
            for (const auto& r : results)
                if (r) memory += r->memoryBytes();
            for (size_t j = 0; j < algos_.size() && j < results.size(); ++j)
                if (results[j]) algos_[j]->merge(step, std::move(results[j]));
            scheduler_->releaseMerged(memory);
        }
    }
    for (Algo* a : algos_) a->finish();
}

}  // namespace korva::inline driver
