// LocusCollector: options, per-step score-info files and their merge in genome order into the text or table form.
#include "algo/dedup/locuscollector.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/fileptr.h"
#include "base/options.h"
#include "base/runstatus.h"
#include "base/timer.h"
#include "output/outputfiles.h"
#include "output/outputname.h"
#include "readdata/interval.h"
#include "readdata/readcache.h"

namespace korva::dedup {

namespace {

// Skips a run of digits; null when there is none.
const char* digits(const char* p) {
    if (*p < '0' || *p > '9') return nullptr;
    while (*p >= '0' && *p <= '9') ++p;
    return p;
}

// What follows "OUT_" in a temporary name: N (a step), tmp_G or tmp_G_B, the latter two
// optionally with ".tmp", ".idx", ".gz" or ".gz.tbi".
bool isTemporaryName(const char* rest) {
    const char* p = digits(rest);
    if (p) return *p == 0;
    if (strncmp(rest, "tmp_", 4) != 0 || !(p = digits(rest + 4))) return false;
    if (*p == '_' && !(p = digits(p + 1))) return false;
    return *p == 0 || strcmp(p, ".tmp") == 0 || strcmp(p, ".idx") == 0 || strcmp(p, ".gz") == 0 ||
           strcmp(p, ".gz.tbi") == 0;
}

// The run's temporary files are named after the output: OUT_<step>, OUT_tmp_<group>[_<block>]
// and what hangs off those. A file of such a name that is already there is somebody's own and
// stops the run before anything is written.
void checkTemporaryNames(const std::string& name, const std::string& output) {
    std::string dir = ".", base = output;
    size_t slash = output.rfind('/');
    if (slash != std::string::npos) {
        dir = slash == 0 ? "/" : output.substr(0, slash);
        base = output.substr(slash + 1);
    }
    DIR* d = opendir(dir.c_str());
    if (!d) return;  // the exclusive creation of every temporary file still refuses to overwrite
    std::string prefix = base + "_";
    std::string found;
    while (dirent* e = readdir(d)) {
        const char* n = e->d_name;
        if (strncmp(n, prefix.c_str(), prefix.size()) != 0) continue;
        if (isTemporaryName(n + prefix.size())) {
            found = slash == std::string::npos ? std::string(n) : dir + "/" + n;
            break;
        }
    }
    closedir(d);
    if (!found.empty())
        throw InputError(name + ": file " + found +
                         " is in the way of the run's temporary files; remove it or choose another output name");
}

}  // namespace

LocusCollector::LocusCollector(DriverContext* context, int argc, char** argv)
    : TypedAlgo(context, argv[0], MODE_TRAVERSAL) {
    if (context_ && context_->intervals) throw std::invalid_argument("LocusCollector: interval not supported.");
    AlgoOptions options(name_);
    // Margins in bases (0 or less counts as not given; twice the read-ahead margin is still a
    // position).
    options.integer("readahead", nullptr, opt_.readahead).range(INT32_MIN, INT32_MAX / 2);
    options.integer("readbehind", nullptr, opt_.readbehind);
    options.choice("fun", "Function (default: score_info)", opt_.fun, {{"score_info", 0}, {"fixmate", 1}})
        .message(": unknown function ");
    options.integer("pair_start_dist_thr", nullptr, opt_.pairStartDistThr).range(0, INT32_MAX);
    // "vcf" gives the VCF form, any other word the table form ("table", "TABLE", ...).
    options.text("score_info_format", nullptr, opt_.scoreInfoFormat);
    // 0 turns the neighbour reduction off, anything else on.
    options.integer("score_info_reduce", nullptr, opt_.scoreInfoReduce);
    options.custom(
        "fixmate", nullptr,
        [this](const char*) {
            opt_.fixmate |= 1;
            return true;
        },
        no_argument);
    // Lines per block file of the merger.
    options.integer("block_size", nullptr, blockSize_).range(1, INT32_MAX);
    if (helpMode()) {
        options.printUsage(stderr, "driver -i input.bam [driver_options] \\\n         --algo %s --fun score_info [algo_options] score.txt[.gz]");
        return;
    }
    optind = options.parse(argc, argv);
    if (opt_.fun == 1) opt_.fixmate += 2;
    if (optind >= argc) throw std::invalid_argument(name_ + ": missing output file");
    if (optind + 1 < argc) throw std::invalid_argument(name_ + ": extra argument after output");
    if (!context_ || !context_->reads) throw std::invalid_argument(name_ + ": missing bam input");
    outputPath_ = argv[optind];
    checkTemporaryNames(name_, outputPath_);
    // Both forms take their name now, before any work (the VCF form is written at the end).
    const IndexKind index = opt_.scoreInfoFormat == "vcf" ? vcfIndexKind(outputPath_) : IndexKind::none;
    if (!addRunOutput(outputPath_, name_, index))
        throw InputError("LocusCollector: cannot open file " + outputPath_ + ", " + strerror(errno));
    if (opt_.scoreInfoFormat == "vcf") checkOutputEnding(outputPath_, name_, OutputFormat::Vcf, vcfWrites(name_));
    if (opt_.scoreInfoFormat != "vcf") {
        // Written under a temporary name, renamed into place when complete.
        out_ = openPendingOutput(outputPath_, pending_);
        if (!out_)
            throw InputError("LocusCollector: cannot open file " + outputPath_ + ", " + strerror(errno));
    }
    // Both forms look 600 bases ahead and 1200 behind unless told otherwise: with less, a read
    // whose key-sharing read starts in the next window would be dropped by the reduction.
    if (opt_.readahead <= 0) opt_.readahead = 600;
    if (opt_.readbehind <= 0) opt_.readbehind = 2 * opt_.readahead;
    if (opt_.scoreInfoFormat == "vcf")
        merger_ = std::make_unique<VcfMerger>(context_->reads->header.contigs, outputPath_, blockSize_, context_->pool);
    // What Dedup needs to know of this run: the margins and the far-mate distance it selected
    // with, whether it reduced, and in a sharded run the ground it covered (from its steps).
    settings_.readahead = opt_.readahead;
    settings_.readbehind = opt_.readbehind;
    settings_.pairStartDistThr = opt_.pairStartDistThr;
    settings_.reduced = opt_.scoreInfoReduce != 0 && opt_.fixmate == 0;
    settings_.sharded = context_->runMode == RUN_SHARDED;
    supportedModes_ |= MODE_SHARDED;
}

LocusCollector::~LocusCollector() {
    if (out_) {
        // The run never finished: the text output is not written.
        fclose(out_);
        discardOutput(pending_);
    }
    if (merger_ && !finished_) {
        // The run never finished: the block files go, the output is not written.
        merger_->discard();
    }
}

std::unique_ptr<Algo::Engine> LocusCollector::createEngine(DriverContext* walkerContext, int) {
    return std::make_unique<Engine>(walkerContext, this);
}

void LocusCollector::mergeResult(const Step& step, std::unique_ptr<Result> r) {
    if (settings_.sharded && step.contig && !isNoCoor(step.contig) && step.start < step.end) {
        std::vector<ScoreInfoSettings::Region>& list = settings_.regions;
        if (!list.empty() && list.back().contig == step.contig && list.back().end == step.start)
            list.back().end = step.end;
        else
            list.push_back(ScoreInfoSettings::Region{step.contig, step.start, step.end});
    }
    FILE* in = fopen(r->path.c_str(), "r");
    if (!in) throw InputError("LocusCollector: cannot open file " + r->path + ", " + strerror(errno));
    FilePtr owner(in);
    if (merger_) {
        merger_->addFile(in, r->path);
    } else {
        char buf[16384];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, in)) > 0)
            if (fwrite(buf, 1, n, out_) != n)
                throw InputError("LocusCollector: failed to write file " + outputPath_ + ", " + strerror(errno));
        if (ferror(in)) throw InputError("LocusCollector: failed to read file " + r->path + ", " + strerror(errno));
    }
    owner.reset();
    unlink(r->path.c_str());
    for (auto& [k, v] : r->counters) counters_[k] += v;
}

void LocusCollector::finish() {
    finished_ = true;
    if (out_) {
        FILE* f = out_;
        out_ = nullptr;
        writeTableSettings(f, settings_);
        if (const int err = closeWritten(f)) {
            std::string msg = "LocusCollector: failed to write file " + outputPath_ + ", " + strerror(err);
            discardOutput(pending_);
            setRunFailed(msg.c_str());
        } else {
            try {
                commitOutput(pending_, outputPath_);
            } catch (const std::exception& e) {
                setRunFailed(e);
            }
        }
    }
    for (auto& [k, v] : counters_) fprintf(stderr, "%s %lu\n", k.c_str(), static_cast<unsigned long>(v));
    if (merger_) {
        merger_->headerLines = settings_.headerLines();
        merger_->finish();
        merger_.reset();
    }
}

LocusCollector::Engine::Engine(DriverContext* context, LocusCollector* algo)
    : Algo::Engine(context, algo), lc_(algo), outputPath_(algo->outputPath()) {}

LocusCollector::Engine::~Engine() {
    if (fp_) {
        fclose(fp_);
        unlink(stepPath_.c_str());
    }
}

void LocusCollector::Engine::beginShard() {
    Algo::Engine::beginShard();
    const Options& o = lc_->options();
    const Step& step = context_->step;
    windows_.begin(step.piece ? step.piece->start : step.start, step.piece ? step.piece->end : step.end, step.start,
                   step.end, o.readahead, o.readbehind);
    start = windows_.needFrom();
    end = windows_.needTo();
    stepPath_ = shardTempName(outputPath_);
    fp_ = createStepFile(stepPath_);
    if (!fp_) throw InputError(algo_->name() + ": cannot open file " + stepPath_ + ", " + strerror(errno));
    counters_.clear();
}

void LocusCollector::Engine::process(Locus, Locus we) {
    static TimerStats* calcTimer = getTimer("calc");
    windows_.take(context_->reads, we, reads_, [this](int s, int e, const std::vector<Read*>& reads) {
        ScopedTimer t(calcTimer);
        processReads(s, e, reads);
    });
    start = windows_.needFrom();
}

void LocusCollector::Engine::processReads(int s, int e, const std::vector<Read*>& reads) {
    const Options& o = lc_->options();
    scoreInfoWrite(context_, s, e, reads, o, fp_, counters_, o.fixmate);
}

std::unique_ptr<Algo::Result> LocusCollector::Engine::takeResult() {
    auto r = std::make_unique<LocusCollector::Result>();
    r->path = stepPath_;
    r->counters = counters_;
    if (fp_) {
        FILE* f = fp_;
        fp_ = nullptr;
        if (const int err = closeWritten(f))
            throw InputError(algo_->name() + ": failed to write file " + stepPath_ + ", " + strerror(err));
    }
    return r;
}

namespace {
TemplateAlgoBuilder<LocusCollector> gLocusCollectorBuilder("LocusCollector", "Dedup");
}

}  // namespace korva::dedup
