// The RNASplitReadsAtJunction algo and its engine: options, the lagging window scheme, writing of the pieces and the junction histograms.
#include "algo/readproc/rnasplit.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/fileptr.h"
#include "base/options.h"
#include "base/runstatus.h"
#include "base/timer.h"
#include "output/outputfiles.h"
#include "readdata/fasta.h"
#include "readdata/interval.h"
#include "readdata/read.h"
#include "readdata/readcache.h"

namespace korva::readproc {

using readwriter::ReadWriter;

namespace {

int64_t floor0(int64_t v) { return v < 0 ? 0 : v; }

int largestKey(const std::map<int, int>& h) { return h.empty() ? 0 : h.rbegin()->first; }

// A record buffer reused by the writes of one window, freed however the window ends.
struct OwnedRecord {
    BamRecord rec{};
    OwnedRecord() = default;
    OwnedRecord(const OwnedRecord&) = delete;
    OwnedRecord& operator=(const OwnedRecord&) = delete;
    ~OwnedRecord() { free(rec.data); }
};

}  // namespace

std::string rnaHistogramText(const std::map<int, int>& h) {
    std::string out;
    if (h.empty()) return out;
    const int64_t k = h.rbegin()->first;
    // Bin width 1, 2 or 5 times a power of ten from the first digit of (K + 10) / 20; at least 1,
    // also when that value is 0 (every key below 10).
    const std::string digits = std::to_string((k + 10) / 20);
    int64_t w = 1;
    switch (digits[0]) {
        case '2': w = 2; break;
        case '3': case '4': case '5': w = 5; break;
        case '6': case '7': case '8': case '9': w = 10; break;
        default: w = 1;
    }
    for (size_t i = 1; i < digits.size(); ++i) w *= 10;
    const int64_t bins = (k < 0 ? 0 : k / w) + 1;
    std::vector<int64_t> sums(size_t(bins), 0);
    for (const auto& kv : h)
        if (kv.first >= 0) sums[size_t(kv.first / w)] += kv.second;
    char line[64];
    for (int64_t j = 0; j < bins; ++j) {
        snprintf(line, sizeof line, "%d %d\n", int(j * w), int(sums[size_t(j)]));
        out += line;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// The algo

RNASplitReadsAtJunction::RNASplitReadsAtJunction(DriverContext* context, int argc, char** argv)
    : TypedAlgo(context, argv[0]) {
    appendCommandLine(argc, argv);
    AlgoOptions options(name_);
    addWriterOptions(options);
    // Margins in bases; each walker holds four times the read-ahead margin of reference, and no
    // spliced read reaches 10 Mb beyond its window.
    options.integer("readahead", nullptr, readahead_).range(0, 10000000);
    options.integer("readbehind", nullptr, readbehind_).range(0, INT32_MAX);
    options.text("splices_hist", nullptr, splicesHistPath_);
    options.text("reads_hist", nullptr, readsHistPath_);
    options.custom("reassign_mapq", "Set mapq mapping as mapq_from:mapq_to", [this](const char* v) {
        // Two whole integers around one ':'.
        const char* colon = strchr(v, ':');
        long long from = 0, to = 0;
        if (!colon || !parseWholeInteger(std::string(v, colon).c_str(), INT32_MIN, INT32_MAX, from) ||
            !parseWholeInteger(colon + 1, INT32_MIN, INT32_MAX, to))
            throw std::invalid_argument(name_ + ": invalid reassign_mapq value, \"from:to\" expected");
        if (from < 0 || from > 255 || to < 0 || to > 255)
            throw std::invalid_argument(name_ + ": invalid mapq values, [0,255] expected");
        mapqFrom_ = int(from);
        mapqTo_ = int(to);
        return true;
    });
    options.flag("ignore_overhang", "Do not fix overhanging sections of the reads", ignoreOverhang_);
    options.integer("overhang_max_bases", "Maximum bases in overhang, no clip if > (default: 40)", overhangMaxBases_)
        .range(0, INT32_MAX);
    options
        .integer("overhang_max_mismatches", "Maximum mismatches in overhang, clip if > (default: 1)",
                 overhangMaxMismatches_)
        .range(0, INT32_MAX);
    if (helpMode()) {
        help_ = true;
        options.printUsage(stderr, "driver -i input.bam -r reference.fasta [driver_options] \\\n         --algo %s --reassign_mapq 255:60 [algo_options] output.bam");
        return;
    }
    optind = options.parse(argc, argv);
    if (optind >= argc) throw std::invalid_argument(name_ + ": missing output file");
    if (optind + 1 < argc) throw std::invalid_argument(name_ + ": extra argument after output");
    outputPath_ = argv[optind];
    supportedModes_ |= MODE_SHARDED | MODE_NON_TRAVERSAL;
    const bool haveReads = context_ && context_->reads;
    if (!context_ || !context_->reference)
        throw std::invalid_argument(name_ + (haveReads ? ": missing reference" : ": missing reference and bam input"));
    if (!haveReads) throw std::invalid_argument(name_ + ": missing bam input");
    // The histograms are written at the end: their names are taken now, before any work.
    for (const auto& [path, option] : {std::make_pair(&splicesHistPath_, " --splices_hist"),
                                       std::make_pair(&readsHistPath_, " --reads_hist")})
        if (!path->empty() && !addRunOutput(*path, name_ + option))
            throw InputError(name_ + ": cannot open file " + *path + ", " + strerror(errno));
}

RNASplitReadsAtJunction::~RNASplitReadsAtJunction() {
    if (help_ || outputPath_.empty()) return;
    fprintf(stderr, "max reads per step %d\n", largestKey(readsHist_));
    fprintf(stderr, "max splices per step %d\n", largestKey(splicesHist_));
    for (const auto& [path, hist] : {std::make_pair(&readsHistPath_, &readsHist_),
                                     std::make_pair(&splicesHistPath_, &splicesHist_)}) {
        if (path->empty() || !finished_ || runFailed()) continue;
        std::string pending;
        FILE* f = openPendingOutput(*path, pending);
        if (!f) {
            setRunFailed((name_ + ": cannot open file " + *path + ", " + strerror(errno)).c_str());
            continue;
        }
        const std::string text = rnaHistogramText(*hist);
        const bool whole = fwrite(text.data(), 1, text.size(), f) == text.size();
        if (const int err = closeWritten(f); err || !whole) {
            discardOutput(pending);
            setRunFailed((name_ + ": failed to write output file " + *path + ", " + strerror(err ? err : EIO)).c_str());
            continue;
        }
        try {
            commitOutput(pending, *path);
        } catch (const std::exception& e) {
            setRunFailed(e);
        }
    }
}

void RNASplitReadsAtJunction::mergeResult(const Step& step, std::unique_ptr<Result> r) {
    for (const auto& kv : r->readsHist) readsHist_[kv.first] += kv.second;
    for (const auto& kv : r->splicesHist) splicesHist_[kv.first] += kv.second;
    ReadWriter::mergeResult(step, std::move(r));
}

std::unique_ptr<Algo::Engine> RNASplitReadsAtJunction::createEngine(DriverContext* walkerContext, int) {
    return std::make_unique<Engine>(walkerContext, this);
}

// ---------------------------------------------------------------------------------------------
// The engine

RNASplitReadsAtJunction::Engine::Engine(DriverContext* context, RNASplitReadsAtJunction* algo)
    : ReadWriter::Engine(context, algo), rna_(algo) {
    splitter_.maxOverhangBases = algo->overhangMaxBases_;
    splitter_.maxOverhangMismatches = algo->overhangMaxMismatches_;
    splitter_.ignoreOverhang = algo->ignoreOverhang_ != 0;
    splitter_.readahead = algo->readahead_;
}

void RNASplitReadsAtJunction::Engine::beginShard() {
    ReadWriter::Engine::beginShard();
    const Step& step = context_->step;
    start = locusSub(step.start, rna_->readbehind_);
    end = locusAdd(step.end, rna_->readahead_);
    readsHist_.clear();
    splicesHist_.clear();
    refFirst_ = refEnd_ = 0;  // a new step may be on another contig
    refShort_ = false;
}

void RNASplitReadsAtJunction::Engine::processReads(int64_t lo, int64_t hi, const std::vector<Read*>& reads,
                                                   std::vector<RnaPiece>& out, int64_t minStart) {
    int pieces = 0, junctions = 0;
    splitter_.processReads(lo, hi, reads, out, pieces, junctions, minStart);
    readsHist_[pieces] += 1;
    splicesHist_[junctions] += 1;
}

void RNASplitReadsAtJunction::Engine::process(Locus begin, Locus windowEnd) {
    static TimerStats* fetchTimer = getTimer("fetch");
    static TimerStats* writeTimer = getTimer("write");
    const Step& step = context_->step;
    const int64_t r = rna_->readahead_, ws = begin, we = windowEnd;
    start = locusSub(windowEnd, rna_->readbehind_);
    // The window's records lag it by readahead bases, so that each sees the reads and junctions
    // up to readahead bases beyond it; the last window of the step catches up.
    const int64_t lo = std::max<int64_t>(step.start, floor0(ws - r));
    const int64_t hi = windowEnd == step.end ? we : floor0(we - r);
    if (hi <= lo || !context_->reference) return;
    reads_.clear();
    if (context_->reads) {
        ScopedTimer t(fetchTimer);
        context_->reads->fetch(locusSub(Locus(lo), r), locusAdd(Locus(hi), r), 0, reads_);
    }
    const int64_t from = floor0(lo - 2 * r), to = hi + 2 * r;
    if (reads_.empty()) {
        // Nothing to split or write (most windows of a sparse data set): the window only counts
        // in the histograms, where the reference has bases.
        const FaiEntry* contig = context_->reference->index().find(step.contig);
        if (!contig || from >= int64_t(contig->length)) return;
        processReads(lo, hi, reads_, pieces_, lo);
        pieces_.clear();
        return;
    }
    {
        // Windows overlap by 4 * readahead bases and move by one window: fetch a chunk well
        // ahead instead of every window's bases. The splitter sees the window's own range.
        if (from < refFirst_ || (to > refEnd_ && !refShort_)) {
            constexpr int64_t kChunk = 64 * 1024;
            const int64_t want = std::max(to - from, kChunk);
            refBuffer_.resize(size_t(want));
            const int n = context_->reference->fetch(step.contig, Locus(from), Locus(from + want), &refBuffer_[0]);
            refFirst_ = from;
            refEnd_ = from + std::max(n, 0);
            refShort_ = n < want;
        }
        const int64_t until = std::min(to, refEnd_);
        if (until <= from) return;
        splitter_.setReference(refBuffer_.data() + (from - refFirst_), from, until);
    }
    int64_t adjLo = lo;
    if (step.piece && lo == int64_t(step.piece->start)) {
        adjLo = 0;
        if (step.pieceIndex > 0) {
            const Interval& prev = step.piece[-1];
            if (prev.contig && step.contig && strcmp(prev.contig, step.contig) == 0) adjLo = prev.end;
        }
    }
    pieces_.clear();
    processReads(lo, hi, reads_, pieces_, adjLo);
    ScopedTimer w(writeTimer);
    // Records are made here, straight into the scratch record, with their tags updated in the
    // same pass.
    OwnedRecord scratch;
    // Records are written in coordinate order, not in the order their reads lie in memory:
    // fetch the reads a few records ahead.
    constexpr size_t kAhead = 8;
    for (size_t i = 0; i < pieces_.size(); ++i) {
        if (i + kAhead < pieces_.size()) __builtin_prefetch(pieces_[i + kAhead].read);
        if (i + kAhead / 2 < pieces_.size()) {
            const BamRecord& r = pieces_[i + kAhead / 2].read->record();
            for (int32_t k = 0; k < r.data_len; k += 64) __builtin_prefetch(r.data + k);
        }
        const RnaPiece& p = pieces_[i];
        const int64_t s = int64_t(int32_t(Locus(p.start))), e = p.end;
        if (!(adjLo <= s && s < hi && Locus(p.start) >= Locus(adjLo) && e >= lo)) continue;
        splitter_.encodeForOutput(p, scratch.rec, tagReference_);
        if (rna_->mapqFrom_ >= 0 && scratch.rec.mapq == rna_->mapqFrom_) scratch.rec.mapq = uint8_t(rna_->mapqTo_);
        write(&scratch.rec);
    }
    pieces_.clear();
}

const char* RNASplitReadsAtJunction::Engine::TagReference::bases(int64_t first, int64_t end) {
    Engine& e = *engine_;
    if (first >= e.refFirst_ && end <= e.refEnd_) return e.refBuffer_.data() + (first - e.refFirst_);
    const char* contig = e.context_->step.contig;
    e.tagRef_.resize(size_t(end - first));
    const int n = e.context_->reference->fetch(contig, Locus(first), Locus(end), &e.tagRef_[0]);
    if (n != end - first) throw InputError(e.rna_->name() + ": cannot read the reference at " + contig);
    return e.tagRef_.data();
}

std::unique_ptr<Algo::Result> RNASplitReadsAtJunction::Engine::takeResult() {
    shard_->close();
    auto result = std::make_unique<Result>(shard_->fileName, shard_->takeData());
    result->readsHist = readsHist_;
    result->splicesHist = splicesHist_;
    return result;
}

namespace {
TemplateAlgoBuilder<RNASplitReadsAtJunction> rnaSplitBuilder("RNASplitReadsAtJunction", "RNASplitReadsAtJunction");
}  // namespace

}  // namespace korva::readproc
