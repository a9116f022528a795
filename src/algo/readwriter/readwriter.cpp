// The ReadWriter algo: option parsing, output header, per-step shard writing and the merge of the shards into the final BAM file.
#include "algo/readwriter/readwriter.h"

#include <getopt.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/options.h"
#include "base/runstatus.h"
#include "base/timer.h"
#include "base/version.h"
#include "output/outputfiles.h"
#include "output/outputname.h"
#include "readdata/bamrecord.h"
#include "readdata/bamwriter.h"
#include "readdata/cram/cramwriter.h"
#include "readdata/interval.h"
#include "readdata/locus.h"
#include "readdata/mergedheader.h"
#include "readdata/read.h"
#include "readdata/readcache.h"

namespace korva::readwriter {

namespace {

const char* const kReadWriterSynopsis = "driver -i input.bam [driver_options] \\\n         --algo %s [algo_options] output.bam";

struct ScratchRecord {
    BamRecord rec{};
    ~ScratchRecord() { free(rec.data); }
};

}  // namespace

ReadWriter::ReadWriter(DriverContext* context, const std::string& name) : TypedAlgo(context, name, MODE_TRAVERSAL) {}

ReadWriter::ReadWriter(DriverContext* context, int argc, char** argv) : ReadWriter(context, argv[0]) {
    appendCommandLine(argc, argv);
    if (helpMode()) {
        printUsage(argv[0]);
        return;
    }
    AlgoOptions options(name_);
    addWriterOptions(options);
    optind = options.parse(argc, argv);
    if (optind >= argc) throw std::invalid_argument(name_ + ": missing output file");
    if (optind + 1 < argc) throw std::invalid_argument(name_ + ": extra argument after output");
    if (!context_ || !context_->reads) throw std::invalid_argument(name_ + ": missing bam input");
    outputPath_ = argv[optind];
    // Checked before anything is opened: an empty name or a folder is never an output file.
    if (outputPath_.empty()) throw std::invalid_argument(name_ + ": empty output file name");
    struct stat st;
    if (outputPath_.back() == '/' || (stat(outputPath_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
        throw InputError(name_ + ": output file " + outputPath_ + " is a folder");
    supportedModes_ |= MODE_SHARDED;
}

ReadWriter::~ReadWriter() {
    // The output is completed here, after every thread has ended; a failure (full disk at the
    // last block or the index) fails the run instead of leaving a silently broken file.
    if (final_) {
        try {
            // A failed run (an earlier output that could not be completed) keeps no output.
            if (runFailed()) final_->discard();
            else final_->close();
        } catch (const std::exception& e) {
            setRunFailed(e);
        }
        final_.reset();
    }
    if (header_) {
        bamHeaderFree(header_);
        free(header_);
    }
}

void ReadWriter::addWriterOptions(AlgoOptions& options) {
    // The level: digits only, 0 to 9.
    options.integer("bam_compression", "BAM compression: 0-9, 0-faster, 9-better (default: 6)", level_)
        .range(0, 9)
        .message(": bam_compression must be a number from 0 to 9", false)
        .boundsInMessage()
        .group(OptionGroup::Writer);
    // Either word in any letter case; the lower-case word is kept.
    options.choice("output_format", "Output file format: BAM or CRAM (default: BAM)", outputFormat_, {"bam", "cram"}, true)
        .message(": output_format must be BAM or CRAM", false)
        .group(OptionGroup::Writer);
    options.text("cram_options", "CRAM output options", cramOptionsText_).group(OptionGroup::Writer);
}

void ReadWriter::appendCommandLine(int argc, char** argv) {
    commandLine_ = context_ ? context_->commandLine : std::string();
    commandLine_ += " --algo";
    for (int i = 0; i < argc; ++i) {
        commandLine_ += " ";
        commandLine_ += argv[i];
    }
}

void ReadWriter::printUsage(const char* name) {
    AlgoOptions options(name);
    addWriterOptions(options);
    options.printUsage(stderr, kReadWriterSynopsis);
}

void ReadWriter::init() {
    Algo::init();
    if (outputPath_.empty()) return;  // help mode
    if (!context_ || !context_->reads) throw std::invalid_argument(name_ + ": missing bam input");
    const MergedHeader& merged = context_->reads->header;
    // A tab or line break in an argument would cut the header line.
    std::string cl = commandLine_;
    for (char& c : cl)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    std::string pg = makeHeaderLine("PG", {{"ID", "korvamid-" + name_}, {"VN", kDriverVersion}, {"CL", cl}});
    header_ = makeBamHeader("@HD\tVN:1.5\tSO:coordinate", merged.contigs, merged.m5, merged.rgLines, {pg},
                            merged.coLines);
    const bool formatGiven = !outputFormat_.empty();
    if (!formatGiven) outputFormat_ = outputPath_.ends_with(".cram") ? "cram" : "bam";
    // Never one of the files the run reads or writes (a folder that cannot be written is
    // reported by the writer as it opens).
    const bool cram = outputFormat_ == "cram";
    reserveRunOutput(outputPath_, name_, cram ? IndexKind::cram : IndexKind::bam);
    // Nor a name that promises another format ("out.sam", "x.vcf"), before anything is written.
    const std::string writes = !formatGiven ? name_ + " writes BAM (.bam) or CRAM (.cram)"
                               : cram       ? "--output_format CRAM writes CRAM (.cram)"
                                            : "--output_format BAM writes BAM (.bam)";
    checkOutputEnding(outputPath_, name_, cram ? OutputFormat::Cram : OutputFormat::Bam, writes);
    std::unique_ptr<ParallelReadWriterBase> writer;
    if (outputFormat_ == "bam") {
        writer = std::make_unique<ParallelBamWriter>(outputPath_);
    } else {
        std::string fault;
        if (!cramOptionsText_.empty() && !cramOptionsParse(cramOptionsText_, cramOptions_, &fault)) {
            cramOptionsHelp();
            throw std::runtime_error("cram option parsing error\n" + name_ + " --cram_options " + cramOptionsText_ +
                                     ": " + fault + " (the supported keys are listed above)");
        }
        writer = std::make_unique<ParallelCramWriter>(outputPath_, context_->reference,
                                                      cramOptions_.empty() ? nullptr : &cramOptions_);
    }
    writer->open(header_, level_);
    final_ = std::move(writer);
}

void ReadWriter::mergeResult(const Step&, std::unique_ptr<Result> r) {
    // The writer takes the result by its shard part.
    final_->merge(std::move(r));
}

std::unique_ptr<Algo::Engine> ReadWriter::createEngine(DriverContext* walkerContext, int) {
    return std::make_unique<Engine>(walkerContext, this);
}

ReadWriter::Engine::Engine(DriverContext* context, ReadWriter* algo) : Algo::Engine(context, algo), writer_(algo) {
    if (algo->outputFormat_ == "bam") {
        shard_ = std::make_unique<BamWriter>(algo->outputPath_);
        return;
    }
    // The option bases_per_container is the base count the first container starts from.
    const auto& options = algo->cramOptions_;
    int64_t baseCount = 0;
    auto it = options.find("bases_per_container");
    if (it != options.end()) baseCount = strtoll(it->second.c_str(), nullptr, 10);
    shard_ = std::make_unique<CramWriter>(algo->outputPath_, context->reference, options.empty() ? nullptr : &options,
                                          baseCount);
}

ReadWriter::Engine::~Engine() = default;

void ReadWriter::Engine::beginShard() {
    Algo::Engine::beginShard();
    const Step& step = context_->step;
    shard_->open(step.stepNumber, writer_->header_, false, writer_->level_, true);
    // BAM blocks of every step are compressed on the run's task pool, so that walkers without
    // a step left help the last ones finish. CRAM containers are encoded on it only in the
    // step of unmapped reads: elsewhere each container would start its compression trials
    // afresh.
    bool bam = writer_->outputFormat_ == "bam";
    if (context_->pool && step.contig && (bam || isNoCoor(step.contig))) shard_->setThreadPool(context_->pool);
}

void ReadWriter::Engine::process(Locus begin, Locus end) {
    static TimerStats* fetchTimer = getTimer("fetch");
    static TimerStats* writeTimer = getTimer("write");
    start = end;
    const Step& step = context_->step;
    ReadCache* cache = context_->reads;
    if (!cache) return;
    // Reads are written in the window where they start. The first window of a region also
    // takes the reads that start before it and overlap it, back to the end of the previous
    // region of the same contig (those overlap no earlier region, so nobody else writes them).
    Locus minStart = begin;
    if (step.piece && begin == step.piece->start) {
        minStart = 0;
        // Pieces are one array in run order: the region before this one sits just before it.
        if (step.pieceIndex > 0) {
            const Interval& prev = step.piece[-1];
            if (prev.contig && step.contig && strcmp(prev.contig, step.contig) == 0) minStart = prev.end;
        }
    }
    reads_.clear();
    {
        ScopedTimer t(fetchTimer);
        cache->fetch(begin, end, 0, reads_);
    }
    ScopedTimer t(writeTimer);
    writeReads(reads_, minStart);
}

void ReadWriter::Engine::processNoCoor() {
    static TimerStats* fetchTimer = getTimer("fetch");
    static TimerStats* writeTimer = getTimer("write");
    reads_.clear();
    {
        ScopedTimer t(fetchTimer);
        context_->reads->fetchAll(0, reads_);
    }
    ScopedTimer t(writeTimer);
    writeReads(reads_, 0);
}

void ReadWriter::Engine::writeReads(const std::vector<Read*>& reads, Locus minStart) {
    ScratchRecord scratch;
    for (const Read* r : reads) {
        if (r->start < minStart) continue;
        r->encode(scratch.rec);
        write(&scratch.rec);
    }
}

void ReadWriter::Engine::write(BamRecord* record) {
    // BAM writers raise their own errors; a writer that only reports a refusal must not lose
    // the record silently.
    if (shard_->write(record) < 0)
        throw InputError("Failed to write to file " + shard_->fileName + ", record " + bamRecordName(record));
}

std::unique_ptr<Algo::Result> ReadWriter::Engine::takeResult() {
    shard_->close();
    return std::make_unique<ReadWriter::Result>(shard_->fileName, shard_->takeData());
}

namespace {
TemplateAlgoBuilder<ReadWriter> readWriterBuilder("ReadWriter", "ReadWriter");
}  // namespace

}  // namespace korva::readwriter
