// TNsv algo: option parsing and sample matching, per-step evidence files and their ordered merge into the output.
#include "algo/sv/tnsv.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "algo/common/tnsamples.h"
#include "base/fileptr.h"
#include "base/options.h"
#include "base/runstatus.h"
#include "base/timer.h"
#include "output/outputfiles.h"
#include "readdata/readcache.h"

namespace korva::sv {

namespace {

TemplateAlgoBuilder<TNsv> tnsvBuilder("TNsv", "__INTERNAL__");

}  // namespace

// The defaults named in the help texts repeat the initialisers in Params, so a changed default
// must be edited in both places. The last column is the lower bound that addOptions hands to
// range.
const TNsv::NumberRow TNsv::kNumberRows[5] = {
    {"max_locus_gap", "Clip positions within this distance join one site (default: 0)", &Params::maxLocusGap, 0},
    {"min_read_support", "A site is written when its supports sum above this (default: 3)", &Params::minReadSupport, 0},
    {"max_seq_padding", "Accepted and ignored (default: 150)", &Params::maxSeqPadding, INT32_MIN},
    {"min_mut_len", "Shortest clip of a breakpoint consensus (default: 10)", &Params::minMutLen, 1},
    {"init_min_read_support", "A consensus needs more agreeing tumour reads than this (default: 1)",
     &Params::initMinReadSupport, 0},
};

// In help mode the constructor returns before applyOptions, so outputPath_ stays empty and init
// opens no output.
TNsv::TNsv(DriverContext* context, int argc, char** argv) : TypedAlgo(context, argv[0], MODE_TRAVERSAL) {
    AlgoOptions options(name_, AlgoOptions::Unknown::Perror);
    addOptions(options);
    if (helpMode()) {
        options.printUsage(stderr, "driver -r ref.fa -i tumor.bam -i normal.bam [driver_options] \\\n         --algo %s [algo_options] evidence.txt");
        return;
    }
    optind = 0;  // full re-initialisation of getopt for this group
    const int first = options.parse(argc, argv);
    // The map is empty because addOptions bound the rows to the members and parse has already
    // filled them; only the positional arguments remain.
    applyOptions({}, argc - first, argv + first);
}

TNsv::TNsv(DriverContext* context, const std::string& name, const std::map<std::string, std::string>& options,
           int argc, char** argv)
    : TypedAlgo(context, name, MODE_TRAVERSAL) {
    applyOptions(options, argc, argv);
}

void TNsv::addOptions(AlgoOptions& options) {
    options.setHelpColumn(26);
    options.text("tumor_sample", "Sample name (SM) of the tumour reads", tumorSample_);
    options.text("normal_sample", "Sample name (SM) of the normal reads (none: tumour only)", normalSample_);
    // The member pointer r.field picks the params_ field that the row fills, so a new integer
    // setting needs a Params field and a table row, not another line here.
    for (const NumberRow& r : kNumberRows) options.integer(r.name, r.help, params_.*r.field).range(r.lowest, INT32_MAX);
}

// Runs from both constructors, before init creates the output, so a bad option, argument count,
// input or sample name throws without touching the output path.
void TNsv::applyOptions(const std::map<std::string, std::string>& values, int nargs, char** args) {
    if (!values.empty()) {
        AlgoOptions options(name_);
        addOptions(options);
        for (const auto& [key, value] : values) {
            const AlgoOptions::Row* row = options.find(key);
            if (!row) {
                perror(key.c_str());
                throw std::invalid_argument(name_ + ": unknown option");
            }
            options.apply(*row, value.c_str());
        }
    }
    if (nargs < 1) throw std::invalid_argument(name_ + ": missing output file");
    if (nargs > 1) throw std::invalid_argument(name_ + ": extra argument after output");
    // The value is compared with a fresh Params, so passing the default explicitly gives no
    // warning.
    if (params_.maxSeqPadding != Params().maxSeqPadding)
        fprintf(stderr, "Warning: --max_seq_padding is accepted and read by nothing: no output changes\n");
    bool haveReads = context_ && context_->reads;
    bool haveRef = context_ && context_->reference;
    if (!haveRef) throw std::invalid_argument(name_ + (haveReads ? ": missing reference" : ": missing reference and bam input"));
    if (!haveReads) throw std::invalid_argument(name_ + ": missing bam input");
    outputPath_ = args[0];
    supportedModes_ |= MODE_SHARDED;

    // Kept as a lambda so that the explanation is put together only when a sample check fails.
    auto sampleFault = [&] { return sampleChoiceFault(context_->reads->header.readGroups, tumorSample_, normalSample_); };
    // Turns the sample names into sample indexes. With read groups of indexes 0, 0, 1 and samples
    // T, T, N, the first sets tumorIndex_ to 0, the second is skipped as known, and the third sets
    // normalIndex_ to 1.
    for (const ReadGroup& rg : context_->reads->header.readGroups) {
        if (rg.sampleIndex == tumorIndex_ || rg.sampleIndex == normalIndex_) continue;
        const char* sm = rg.sample;
        if (sm && tumorSample_ == sm) {
            // Groups of the index already found were skipped above, so a set tumorIndex_ here
            // means that one sample name covers two indexes.
            if (tumorIndex_ != -1 && tumorIndex_ != rg.sampleIndex)
                throw std::invalid_argument(name_ + ": multiple tumor sample id");
            tumorIndex_ = rg.sampleIndex;
        } else if (sm && normalSample_ == sm) {
            if (normalIndex_ != -1 && normalIndex_ != rg.sampleIndex)
                throw std::invalid_argument(name_ + ": multiple normal sample id");
            normalIndex_ = rg.sampleIndex;
        } else {
            // A read group of a third sample stops the run instead of being ignored, also in a
            // tumour-only run.
            throw std::invalid_argument(name_ + ": unmatched sample name\n" + sampleFault());
        }
    }
    // Also reached when the header has no read groups, since the loop then sets nothing.
    if (tumorIndex_ == -1) throw std::invalid_argument(name_ + ": tumor sample id not initialized\n" + sampleFault());
    // If both options name the same sample, the tumour branch takes its groups, normalIndex_ stays
    // -1 and this check throws.
    if (!normalSample_.empty() && normalIndex_ == -1)
        throw std::invalid_argument(name_ + ": normal sample id not initialized\n" + sampleFault());
}

TNsv::~TNsv() {
    if (!out_) return;
    // Closing comes before the rename because buffered bytes may still fail to reach the file at
    // this point.
    const int err = closeWritten(out_);
    out_ = nullptr;
    // The output is renamed into place only when the run wrote it whole.
    if (err) {
        discardOutput(pending_);
        // Failures are recorded on the run, not thrown: an exception leaving a destructor would
        // terminate the process.
        setRunFailed((name_ + ": failed to close output file " + outputPath_ + ", " + strerror(err)).c_str());
    } else if (runFailed()) {
        discardOutput(pending_);
    } else {
        try {
            commitOutput(pending_, outputPath_);
        } catch (const std::exception& e) {
            setRunFailed(e);
        }
    }
}

void TNsv::init() {
    Algo::init();
    if (outputPath_.empty()) return;
    reserveRunOutput(outputPath_, name_);
    pending_ = createPendingOutput(outputPath_);
    out_ = openOutputStream(pending_, "w");
    if (!out_) {
        // discardOutput may change errno, so the open error is saved and put back for perror.
        int e = errno;
        discardOutput(pending_);
        errno = e;
        perror(outputPath_.c_str());
        throw InputError(name_ + ": failed to open output file");
    }
}

void copyFileBlocks(FILE* out, FILE* in, int64_t length, const std::string& inPath, const std::string& outPath) {
    // The rewind is needed because mergeResult leaves the stream at its end after measuring the
    // length.
    if (fseek(in, 0, SEEK_SET) != 0) throw InputError("Failed to read " + inPath + ": " + strerror(errno));
    char buf[1024];
    int64_t copied = 0;
    while (copied < length) {
        // A length of 2500 is copied as blocks of 1024, 1024 and 452 bytes; a short read just
        // leaves more for the next round.
        size_t want = size_t(std::min<int64_t>(int64_t(sizeof buf), length - copied));
        size_t got = fread(buf, 1, want, in);
        if (got == 0) break;
        if (fwrite(buf, 1, got, out) != got)
            throw InputError("Failed to write " + outPath + ": " + strerror(errno));
        copied += int64_t(got);
    }
    if (copied != length) {
        std::string why = ferror(in) ? strerror(errno) : "file ended early";
        throw InputError("Failed to read " + inPath + ": copied " + std::to_string(copied) + " of " +
                         std::to_string(length) + " bytes (" + why + ")");
    }
}

void TNsv::mergeResult(const Step&, std::unique_ptr<Result> r) {
    if (outputPath_.empty() || !out_) return;
    FILE* in = fopen(r->path.c_str(), "r");
    if (!in) {
        perror(r->path.c_str());
        throw InputError(name_ + ": failed to open temp file " + r->path);
    }
    try {
        if (fseek(in, 0, SEEK_END) != 0) throw InputError("Failed to read " + r->path + ": " + strerror(errno));
        long length = ftell(in);
        if (length < 0) throw InputError("Failed to read " + r->path + ": " + strerror(errno));
        copyFileBlocks(out_, in, length, r->path, outputPath_);
        // fwrite may only fill the buffer, so flushing after each step makes a full disk show up
        // here, while the step file still exists.
        if (fflush(out_) != 0 || ferror(out_))
            throw InputError("Failed to write " + outputPath_ + ": " + strerror(errno));
    } catch (...) {
        // The rethrow skips the unlink below, so a step file that could not be merged stays on
        // disk.
        fclose(in);
        throw;
    }
    fclose(in);
    unlink(r->path.c_str());
}

// The engine keeps a plain pointer to this object and reads its settings, tumour index and output
// path through it, so the TNsv must outlive its engines.
std::unique_ptr<Algo::Engine> TNsv::createEngine(DriverContext* walkerContext, int) {
    return std::make_unique<Engine>(walkerContext, this);
}

TNsv::Engine::Engine(DriverContext* context, TNsv* algo) : Algo::Engine(context, algo), sv_(algo) {}

TNsv::Engine::~Engine() {
    if (tmp_) fclose(tmp_);
}

void TNsv::Engine::beginShard() {
    Algo::Engine::beginShard();
    // process uses end as the limit of the last window, so cutting it here keeps that fetch within
    // the contig.
    if (context_->contig && context_->contig->length < end) end = context_->contig->length;
    // A file is still open here only if the previous step ended without takeResult.
    if (tmp_) {
        fclose(tmp_);
        tmp_ = nullptr;
    }
    tmpPath_.clear();
    // Without an output path tmp_ stays null, and scanReads then writes nothing.
    if (sv_->outputPath_.empty()) return;
    tmpPath_ = shardTempName(sv_->outputPath_);
    tmp_ = createStepFile(tmpPath_);
    if (!tmp_) {
        perror(tmpPath_.c_str());
        throw InputError(sv_->name() + ": failed to open temp file " + tmpPath_);
    }
}

void TNsv::Engine::process(Locus begin, Locus wend) {
    static TimerStats* execTimer = getTimer("Engine_exec");
    static TimerStats* fetchTimer = getTimer("fetch");
    ScopedTimer timer(execTimer);
    Locus fetchBegin = begin;
    // Only the window that closes the step runs to end. With a contig of 950 bases and a step
    // ending at 1000, that window stops at 950 at the latest.
    Locus fetchEnd = wend == context_->step.end ? end : wend;
    start = wend;
    reads_.clear();
    if (fetchBegin < fetchEnd && context_->reads) {
        ScopedTimer t(fetchTimer);
        context_->reads->fetch(fetchBegin, fetchEnd, kFlagUnmapped, reads_);

    }
    if (!reads_.empty())
        scanReads(context_->step.contig, fetchBegin, fetchEnd, reads_, sv_->params_, sv_->tumorIndex_, tmp_);
}

// The step file must be closed before its path is handed on, because mergeResult reopens it by
// name and measures its length.
std::unique_ptr<Algo::Result> TNsv::Engine::takeResult() {
    auto result = std::make_unique<Result>(tmpPath_);
    if (tmp_) {
        const int err = closeWritten(tmp_);
        // Cleared before the throw so that the destructor does not close the same stream twice.
        tmp_ = nullptr;
        if (err) {
            throw InputError(sv_->name() + ": failed to write tmp file " + tmpPath_ + ", " + strerror(err));
        }
    }
    return result;
}

}  // namespace korva::sv
