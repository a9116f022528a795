// CoverageMetrics algo: options, read-group partitions and labels, the per-locus report assembled from step files, region accumulation and the final reports.
#include "algo/metrics/coveragemetrics.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>

#include <unistd.h>

#include "base/fileptr.h"
#include "base/options.h"
#include "base/runstatus.h"
#include "base/timer.h"
#include "output/outputfiles.h"
#include "readdata/fasta.h"
#include "readdata/interval.h"
#include "readdata/readcache.h"

namespace korva::metrics {

namespace {

// The place in this array is also the field's bit in the partition flags, its index in
// CoverageNames::names and the number fieldOf takes. Changing the order here means changing all of
// these together.
const char* const kFieldWords[5] = {"sample", "readgroup", "library", "platform", "center"};
// Runs parallel to kFieldWords. The sample has no prefix, because label writes its name first
// without one.
const char* const kFieldPrefix[5] = {"", "rg", "lb", "pl", "cn"};

int32_t fieldOf(const PartitionKey& k, int f) {
    switch (f) {
        case 0: return k.sample;
        case 1: return k.readGroup;
        case 2: return k.library;
        case 3: return k.platform;
        default: return k.center;
    }
}

std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats into a fixed buffer and, if the text does not fit, again into a string of the exact
// length. A result of 600 characters needs 601 bytes in the second pass, for the closing zero that
// resize then removes. A formatting error gives an empty string.
std::string fmt(const char* format, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n < int(sizeof buf)) return std::string(buf, size_t(std::max(n, 0)));
    std::string s(size_t(n) + 1, '\0');
    // The first vsnprintf has used up the argument list, so it has to be started again for the
    // second one.
    va_start(ap, format);
    vsnprintf(s.data(), s.size(), format, ap);
    va_end(ap);
    s.resize(size_t(n));
    return s;
}

}  // namespace

// Turns a comma separated list into one bit for each field. "sample,library" gives 1 | 4 = 5, the
// same as in the other order, and a repeated word changes nothing. Empty text gives 0, an unknown
// word gives -1, and so does an empty piece such as the one after a closing comma. -2 means
// readgroup was combined with another field.
int32_t parsePartition(const std::string& text) {
    if (text.empty()) return 0;
    int32_t flags = 0;
    bool readGroup = false, other = false;
    size_t pos = 0;
    for (;;) {
        const size_t comma = text.find(',', pos);
        const std::string piece = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        int f = 0;
        while (f < 5 && piece != kFieldWords[f]) ++f;
        if (f == 5) return -1;
        flags |= 1 << f;
        (f == 1 ? readGroup : other) = true;
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    if (readGroup && other) return -2;
    return flags;
}

// Writes the words in the order of the bits, not in the order the user gave them, so flags 5
// always reads "sample_library". The name ends up in report file names and in the header of the
// per-locus output.
std::string partitionName(int32_t flags) {
    std::string s;
    for (int f = 0; f < 5; ++f) {
        if (!(flags & (1 << f))) continue;
        if (!s.empty()) s += '_';
        s += kFieldWords[f];
    }
    return s;
}

// Numbers the distinct values of each field in order of first appearance and gives every distinct
// read-group ID a slot. slotOf leads from a read group's header index to that slot. If indexes 0
// and 1 carry the same ID, both lead to slot 0 and their reads are counted together.
void CoverageNames::build(const std::vector<ReadGroup>& readGroups) {
    std::map<std::string, int32_t> tables[5];
    for (auto& n : names) n.clear();
    keys.clear();
    slotOf.assign(readGroups.size(), 0);
    auto enter = [&](int f, const char* name) -> int32_t {
        // A tag that is absent becomes -1, which label prints as "null". A read group without an
        // ID is entered as an empty string instead, because its number serves as a slot and must
        // not be negative.
        if (!name) return -1;
        auto [it, added] = tables[f].emplace(name, int32_t(tables[f].size()));
        if (added) names[f].push_back(name);
        return it->second;
    };
    for (const ReadGroup& rg : readGroups) {
        PartitionKey k;
        k.readGroup = enter(1, rg.id ? rg.id : "");
        k.sample = enter(0, rg.sample);
        k.platform = enter(3, rg.platform);
        k.library = enter(2, rg.library);
        k.center = enter(4, rg.center);
        // The index comes from the read-group record, not from its position in the vector, so it
        // is checked against the table's size before use.
        if (size_t(rg.index) < slotOf.size()) slotOf[size_t(rg.index)] = k.readGroup;
        // A second record of one ID (another input) has the same tags: its slot's key stands.
        if (size_t(k.readGroup) == keys.size()) keys.push_back(k);
    }
}

// Builds the text that names a key in headers and reports. The sample comes first whether or not
// its bit is set, then each other field in the flags with its prefix. Sample S1 with library L1
// and flags 5 gives "S1_lb_L1".
std::string CoverageNames::label(const PartitionKey& key) const {
    auto name = [&](int f, int32_t i) -> std::string {
        return i >= 0 && size_t(i) < names[f].size() ? names[f][size_t(i)] : std::string("null");
    };
    std::string s = name(0, key.sample);
    for (int f = 1; f < 5; ++f) {
        if (!(key.flags & (1 << f))) continue;
        s += '_';
        s += kFieldPrefix[f];
        s += '_';
        s += name(f, fieldOf(key, f));
    }
    return s;
}

CoverageMetrics::CoverageMetrics(DriverContext* context, int argc, char** argv)
    : TypedAlgo(context, argv[0], MODE_TRAVERSAL) {
    // A set, so that a partition asked for twice is reported once and the partitions end up
    // ordered by their flags, whatever the order on the command line.
    std::set<int32_t> parts;
    AlgoOptions options(name_);
    // Qualities: a minimum of -1 (the default) counts every read or base; a maximum of 255 or
    // more leaves none out.
    options.integer("min_map_qual", "Minimum mapping quality (default: -1)", rules.minMapQual).range(-1, 255);
    options.integer("max_map_qual", "Maximum mapping quality (default: 2147483647)", rules.maxMapQual)
        .range(0, INT32_MAX);
    options.integer("min_base_qual", "Minimum base quality (default: -1)", rules.minBaseQual).range(-1, 255);
    options.integer("max_base_qual", "Maximum base quality (default: 127)", rules.maxBaseQual).range(0, INT32_MAX);
    // 0 counts overlapping mates twice, 1 once from the first, any other value once where they agree.
    options.integer("count_type", "Count type for overlapping reads (default: 0)", rules.countType);
    options.custom("gene_list", "Gene list file", [this](const char* v) {
        auto table = std::make_unique<RefSeqTable>();
        std::map<std::string, uint32_t> lengths;
        // With a reference at hand, the contig names and lengths go to the gene table's loader.
        // Without one the loader gets a null pointer and not an empty map.
        if (context_ && context_->reference) {
            std::vector<Contig> contigs;
            std::map<std::string, int> ids;
            context_->reference->getContigs(contigs, ids);
            for (const Contig& c : contigs) lengths.emplace(c.name, c.length);
        }
        if (!table->load(v, lengths.empty() ? nullptr : &lengths))
            throw InputError(name_ + ": failed to load " + std::string(v));
        addRunInput(v, name_ + " --gene_list");
        // Assigned only after a successful load. A non-null genes_ is what switches on the gene
        // totals and the gene_summary report.
        genes_ = std::move(table);
        return true;
    });
    options.flag("print_base_counts", "Print base counts to per-locus output", printBaseCounts);
    options.flag("omit_base_output", "Skip output at each base", omitBaseOutput);
    options.flag("omit_locus_stat", "Skip statistics per locus", omitLocusStat);
    options.flag("omit_interval_stat", "Skip statistics per interval", omitIntervalStat);
    options.flag("omit_sample_stat", "Skip statistics per sample", omitSampleStat);
    options.flag("include_ref_N", "Include sites with reference set to N", includeRefN);
    options.flag("ignore_del_sites", "Ignore sites in deletions", rules.ignoreDelSites);
    options.flag("include_del", "Include deletions. Also add deletion counts", rules.includeDel);
    // Each occurrence of the option adds one partition with its own set of reports. The handler
    // turns the two error codes of parsePartition into different messages.
    options
        .custom("partition",
                   "Partition: readgroup or comma separated combination of sample, platform, library, center "
                   "(default: sample)",
                   [&](const char* v) {
                       const int32_t p = parsePartition(v);
                       if (p == -1) throw std::invalid_argument(name_ + ": unknown partition " + v);
                       if (p == -2)
                           throw std::invalid_argument(name_ + ": unsupported partition " + v +
                                                       ", readdgroup cannot combine with the others");
                       parts.insert(p);
                       return true;
                   })
        .words({"sample", "readgroup", "library", "platform", "center"});
    // Each occurrence adds one depth threshold.
    options.integers("cov_thresh", "Percent coverage threshold in statistics", covThresh).range(0, INT32_MAX);
    // Depths up to 2^24 (the table has one entry a depth); bins are numbered in 16 bits.
    options.integer("histogram_low", "Histogram lowest depth (default: 1)", histogram.low).range(0, (1 << 24) - 1);
    options.integer("histogram_high", "Histogram highest depth (default: 500)", histogram.high).range(1, 1 << 24);
    options.integer("histogram_bin_count", "Histogram bin count for depth (default: 499)", histogram.binCount)
        .range(1, INT16_MAX - 2);
    options
        .choice("histogram_scale", "Histogram bin value scale: log or linear (default: log)", histogram.scale,
                {{"linear", 0}, {"log", 1}})
        .message(": unknown histogram_scale ");
    // Help needs the options declared above but no output name, reference or reads, so it leaves
    // before those are checked.
    if (helpMode()) {
        options.printUsage(stderr, "driver -i input.bam -r reference.fasta [driver_options] \\\n         --algo %s [algo_options] depth");
        return;
    }
    optind = options.parse(argc, argv);
    // From here down the settings depend on the parsed options. The counter keeps letters only
    // when they will be asked for; otherwise it takes the cheaper path with depths alone.
    rules.baseCounts = printBaseCounts;
    partitions.assign(parts.begin(), parts.end());
    coverageHistogramBins(histogram);
    // Exactly one argument may remain after the options, the output path. The report names are
    // built from it by adding suffixes.
    if (optind >= argc) throw std::invalid_argument(name_ + ": missing output file");
    if (optind + 1 < argc) throw std::invalid_argument(name_ + ": extra argument after output");
    outputPath = argv[optind];
    const bool hasRef = context_ && context_->reference, hasReads = context_ && context_->reads;
    if (!hasRef) throw std::invalid_argument(name_ + (hasReads ? ": missing reference" : ": missing reference and bam input"));
    if (!hasReads) throw std::invalid_argument(name_ + ": missing bam input");
    // The defaults are filled in after parsing, because the options add to these lists. A default
    // put in earlier would stay beside the values the user chose.
    if (covThresh.empty()) covThresh.push_back(15);
    if (partitions.empty()) partitions.push_back(kPartSample);
    setReadGroups(context_->reads->header.readGroups);
}

// Derives all tables that depend on the read groups: the names, the sorted keys of each partition,
// and for each slot the column of its key. With slots 0 and 1 of one sample and slot 2 of another
// that sorts after it, the sample partition has two keys and slotColumn holds 0, 0, 1. The names
// must be built first, since keyOf reads them.
void CoverageMetrics::setReadGroups(const std::vector<ReadGroup>& readGroups) {
    if (partitions.empty()) partitions.push_back(kPartSample);
    names.build(readGroups);
    partitionKeys.assign(partitions.size(), {});
    slotColumn.assign(partitions.size(), {});
    for (size_t k = 0; k < partitions.size(); ++k) {
        std::set<PartitionKey> distinct;
        for (int s = 0; s < names.slots(); ++s) distinct.insert(names.keyOf(s, partitions[k]));
        partitionKeys[k].assign(distinct.begin(), distinct.end());
        for (int s = 0; s < names.slots(); ++s) {
            const PartitionKey key = names.keyOf(s, partitions[k]);
            // The search always succeeds, because the same keys were put into the set just before.
            // It needs the vector in the set's order, which the copy preserves.
            auto it = std::lower_bound(partitionKeys[k].begin(), partitionKeys[k].end(), key);
            slotColumn[k].push_back(int32_t(it - partitionKeys[k].begin()));
        }
    }
    // Every gene lists every key, also one that no region reaches.
    geneCoverage_.clear();
    if (genes_) {
        // Entry 0 takes the regions that meet no gene, so the gene with index g sits at g + 1.
        // writeIntervalSummary uses the same shift.
        geneCoverage_.resize(genes_->genesByIndex().size() + 1);
        geneCoverage_[0].name = "UNKNOWN";
        for (size_t g = 0; g < genes_->genesByIndex().size(); ++g)
            geneCoverage_[g + 1].name = genes_->genesByIndex()[g]->name;
        for (GeneCoverage& gc : geneCoverage_)
            for (int32_t flags : partitions)
                for (int s = 0; s < names.slots(); ++s) {
                    const PartitionKey key = names.keyOf(s, flags);
                    auto& m = gc.stats.partitions[flags];
                    if (m.find(key) == m.end()) m.emplace(key, PartitionStats{}).first->second.key = key;
                }
    }
}

// Must name the columns in the order in which addPositions writes them: locus, total, one average
// for each partition, then partition by partition a depth for each key, with its base counts if
// asked for. With the per-locus output left out there is no header either.
std::string CoverageMetrics::locusHeader() const {
    if (omitBaseOutput) return "";
    std::string h = "Locus\tTotal_Depth";
    for (int32_t flags : partitions) h += "\t" + partitionName(flags) + "_Average_Depth";
    for (const auto& keys : partitionKeys)
        for (const PartitionKey& k : keys) {
            const std::string label = names.label(k);
            h += "\t" + label + "_Depth";
            if (printBaseCounts) h += "\t" + label + "_base_counts";
        }
    return h + "\n";
}

CoverageMetrics::~CoverageMetrics() {
    if (out_) fclose(out_);
    for (auto& [flags, f] : intervalStreams_)
        if (f) fclose(f);
    for (Pending& p : reports_) {
        if (p.f) fclose(p.f);
        discardOutput(p.pending);
    }
    discardOutput(outPending_);
}

// Claims every output name and opens the per-locus output before any data is read, so a bad path
// stops the run at the start. In help mode nothing is reserved or opened.
void CoverageMetrics::init() {
    Algo::init();
    if (context_ && context_->runMode == RUN_HELP) return;
    // Every report the run may write is known now, before any work. Reports are named after the
    // output: a device or pipe (/dev/null, a FIFO) takes the per-locus lines only.
    reserveRunOutput(outputPath, name_);
    noReports_ = isDirectOutput(outputPath);
    if (noReports_)
        fprintf(stderr, "Warning: %s: %s is a device or pipe, the reports named after it are not written\n",
                name_.c_str(), outputPath.c_str());
    // This list has to agree with the suffixes and omit options used by the write methods below. A
    // report added there needs its name reserved here. gene_summary depends only on a gene list
    // being loaded.
    for (int32_t flags : noReports_ ? std::vector<int32_t>() : partitions) {
        std::vector<const char*> kinds;
        if (!omitSampleStat) kinds.insert(kinds.end(), {"summary", "statistics"});
        if (!omitLocusStat) kinds.insert(kinds.end(), {"cumulative_coverage_counts", "cumulative_coverage_proportions"});
        if (!omitIntervalStat) kinds.insert(kinds.end(), {"interval_summary", "interval_statistics"});
        if (genes_) kinds.push_back("gene_summary");
        for (const char* kind : kinds) reserveRunOutput(reportPath(flags, kind), name_);
    }
    // The lines go to a pending file, which finish moves to the real name once everything is
    // written.
    outPending_ = createPendingOutput(outputPath);
    out_ = openOutputStream(outPending_, "w");
    if (!out_)
        throw InputError(name_ + ": cannot open file " + outputPath + ", " + strerror(errno));
    const std::string header = locusHeader();
    if (!header.empty()) fputs(header.c_str(), out_);
}

// Opens a report under a pending name and notes it in reports_, which closeReport searches and
// finish uses for the renaming. When the reports are not wanted the stream leads to /dev/null, so
// the write methods need no special case.
FILE* CoverageMetrics::openReport(const std::string& path) {
    Pending p;
    p.path = path;
    p.pending = noReports_ ? std::string() : createPendingOutput(path);
    p.f = noReports_ ? fopen("/dev/null", "w") : openOutputStream(p.pending, "w");
    if (!p.f) {
        // Saved at once, because discarding the pending file can change errno before the message
        // is made.
        const int e = errno;
        discardOutput(p.pending);
        throw InputError(name_ + ": cannot open file " + path + ", " + strerror(e));
    }
    reports_.push_back(p);
    return p.f;
}

void CoverageMetrics::closeReport(FILE* f) {
    for (Pending& p : reports_) {
        if (p.f != f) continue;
        // Cleared before closing, so the entry no longer refers to the stream if the close reports
        // an error and this throws. The entry itself stays in the list, as finish still needs its
        // names.
        p.f = nullptr;
        if (const int err = closeWritten(f))
            throw InputError(name_ + ": failed to write output file " + p.path + ", " + strerror(err));
        return;
    }
}

std::string CoverageMetrics::reportPath(int32_t flags, const char* suffix) const {
    return outputPath + "." + partitionName(flags) + "_" + suffix;
}

std::unique_ptr<Algo::Engine> CoverageMetrics::createEngine(DriverContext* walkerContext, int) {
    return std::make_unique<Engine>(walkerContext, this);
}

// Takes over one step's result: the text is appended to the per-locus output, the statistics go to
// the current region. The lines land in the order of the calls, so the steps must arrive in genome
// order for the output to be sorted.
void CoverageMetrics::mergeResult(const Step& step, std::unique_ptr<Result> result) {
    static TimerStats* timer = getTimer("CoverageMetrics::merge");
    ScopedTimer t(timer);
    Result& r = *result;
    if (!r.tempPath.empty()) {
        FILE* in = fopen(r.tempPath.c_str(), "r");
        if (!in) throw InputError(name_ + ": cannot open file " + r.tempPath + ", " + strerror(errno));
        char buf[16384];
        // A read of zero bytes ends the loop both at the end of the file and on an error; ferror
        // tells them apart afterwards. Where errno was not set, the message falls back to EIO.
        for (size_t n; (n = fread(buf, 1, sizeof buf, in)) > 0;) {
            if (fwrite(buf, 1, n, out_) != n) {
                const std::string why = strerror(errno ? errno : EIO);
                fclose(in);
                throw InputError(name_ + ": failed to write output file " + outputPath + ", " + why);
            }
        }
        const std::string why = ferror(in) ? strerror(errno ? errno : EIO) : "";
        fclose(in);
        if (!why.empty()) throw InputError(name_ + ": failed to read " + r.tempPath + ", " + why);
        // Removed only after its whole content has been handed to the output stream.
        unlink(r.tempPath.c_str());
    }
    if (!step.piece) {  // no region record: the statistics count for the run only
        total_ += r.stats;
        return;
    }
    // Steps of one region must follow each other. For pieces A, A, B the second step adds to A and
    // the third writes A out and starts B. If A came back later it would get a second line in the
    // interval summary. Regions are compared by address, and the interval must stay alive until
    // flushRegion has read it.
    if (haveRegion_ && currentRegion_ == step.piece) {
        current_ += r.stats;
        return;
    }
    if (haveRegion_) flushRegion();
    current_ = std::move(r.stats);
    currentRegion_ = step.piece;
    haveRegion_ = true;
}

// Closes the current region: its statistics join the run's total and its interval line is written.
// Because the total grows only here for steps with a region, a report made from total_ before the
// last flush would lack that region.
void CoverageMetrics::flushRegion() {
    total_ += current_;
    writeIntervalSummary(*currentRegion_, current_);
    current_ = CoverageStats{};
    currentRegion_ = nullptr;
    haveRegion_ = false;
}

// Writes the reports at the end of the run, and does its work once even if called again. The order
// matters: the last region is flushed first, since it feeds the totals, the interval summary and
// the gene counts. All streams are closed and checked before the first rename, so a failed write
// is noticed while no report has its final name yet.
void CoverageMetrics::finish() {
    if (finished_ || !out_) return;
    finished_ = true;
    if (runFailed()) return;  // the destructor removes what was written
    if (haveRegion_) flushRegion();
    writeSummary();
    writeStatistics();
    writeCumulativeCoverage();
    for (auto& [flags, f] : intervalStreams_) {
        // The map's entry is emptied before the close, so that the stream is not left there if
        // closeReport throws.
        FILE* s = f;
        f = nullptr;
        closeReport(s);
    }
    writeIntervalStatistics();
    writeGeneSummary();
    const int err = closeWritten(out_);
    out_ = nullptr;
    if (err) throw InputError(name_ + ": failed to write output file " + outputPath + ", " + strerror(err));
    // Every report is complete: rename them into place, the per-locus report last.
    for (Pending& p : reports_) {
        if (!p.pending.empty()) commitOutput(p.pending, p.path);
        p.pending.clear();
    }
    commitOutput(outPending_, outputPath);
    outPending_.clear();
}

// Writes a row for each key of a partition and a closing Total row. The reports are made from
// total_, so the last region must have been flushed. A partition without keys gets no file.
void CoverageMetrics::writeSummary() {
    if (omitSampleStat) return;
    for (const auto& [flags, keys] : total_.partitions) {
        if (keys.empty()) continue;
        FILE* f = openReport(reportPath(flags, "summary"));
        std::string s = "sample_id\ttotal\tmean\tgranular_Q1\tgranular_median\tgranular_Q3";
        for (int32_t t : covThresh) s += fmt("\t%%_bases_above_%d", t);
        s += "\n";
        for (const auto& [key, ps] : keys) {
            // The mean is taken over all counted loci of the run, including those of depth 0. The
            // tiny addend keeps the division defined when there are no loci and does not show in
            // two decimals: 3000 bases over 100 loci print as 30.00.
            const double mean = ps.depthSum == 0 ? 0.0 : double(ps.depthSum) / (double(total_.loci) + 1e-12);
            s += fmt("%s\t%ld\t%.2f\t%s\t%s\t%s", names.label(key).c_str(), long(ps.depthSum), mean,
                     granularQuantile(ps, 0.25).c_str(), granularQuantile(ps, 0.5).c_str(),
                     granularQuantile(ps, 0.75).c_str());
            for (int32_t t : covThresh) s += fmt("\t%.1f", percentAtOrAbove(ps, t));
            s += "\n";
        }
        s += fmt("%s\t%ld\t%.2f\tN/A\tN/A\tN/A\n", "Total", long(total_.depthSum),
                 double(total_.depthSum) / (double(total_.loci) + 1e-12));
        fputs(s.c_str(), f);
        closeReport(f);
    }
}

// Writes the depth histogram of each key, one column a bin. The number of columns is read from the
// first key, which works for the others because the engine gives every key as many bins as the
// histogram has bounds.
void CoverageMetrics::writeStatistics() {
    if (omitSampleStat) return;
    for (const auto& [flags, keys] : total_.partitions) {
        if (keys.empty()) continue;
        FILE* f = openReport(reportPath(flags, "statistics"));
        const int n = int(keys.begin()->second.counts.size());
        std::string s = "Sources_of_reads";
        for (int j = 1; j < n; ++j) s += fmt("\tfrom_%d_to_%d)", histogram.bound(j - 1), histogram.bound(j));
        // The loop above names the n - 1 closed bins. This adds the open one, so that the header
        // has as many columns as each row has counts.
        if (n > 0) s += fmt("\tfrom_%d_to_inf", histogram.bound(n - 1));
        s += "\n";
        for (const auto& [key, ps] : keys) {
            s += names.label(key);
            for (int64_t c : ps.counts) s += fmt("\t%ld", long(c));
            s += "\n";
        }
        fputs(s.c_str(), f);
        closeReport(f);
    }
}

void CoverageMetrics::writeCumulativeCoverage() {
    if (omitLocusStat) return;
    for (const auto& [flags, keys] : total_.partitions) {
        if (keys.empty()) continue;
        const int n = int(keys.begin()->second.counts.size());
        std::string header;
        for (int i = 0; i < n; ++i) header += fmt("\tgte_%d", histogram.bound(i));
        header += "\n";
        std::string counts = header, proportions = header;
        for (const auto& [key, ps] : keys) {
            const std::string label = names.label(key);
            counts += label;
            proportions += label;
            std::vector<int64_t> c(ps.counts.size() + 1, 0);
            // Sums from the deepest bin down, so c[i] is the number of loci in bin i or deeper.
            // Counts 5, 3, 2 become 10, 5, 2. The extra entry at the end is 0 and starts the sum.
            // c[0] is then the number of all loci, and the proportions here are 1.00, 0.50 and
            // 0.20.
            for (size_t i = ps.counts.size(); i-- > 0;) c[i] = c[i + 1] + ps.counts[i];
            for (size_t i = 0; i < ps.counts.size(); ++i) {
                counts += fmt("\t%ld", long(c[i]));
                proportions += fmt("\t%.2f", c[0] ? double(c[i]) / double(c[0]) : 0.0);
            }
            counts += "\n";
            proportions += "\n";
        }
        FILE* f = openReport(reportPath(flags, "cumulative_coverage_counts"));
        fputs(counts.c_str(), f);
        closeReport(f);
        f = openReport(reportPath(flags, "cumulative_coverage_proportions"));
        fputs(proportions.c_str(), f);
        closeReport(f);
    }
}

// Does three things with a finished region: it notes the keys' median depths for the interval
// statistics, writes the region's line, and adds the region to a gene. A region in which no locus
// was counted has no partitions, so it gets no line.
void CoverageMetrics::writeIntervalSummary(const Interval& region, const CoverageStats& stats) {
    for (const auto& [flags, keys] : stats.partitions) {
        if (keys.empty()) continue;
        // How many keys reach a median depth in this region.
        std::vector<AtLeastRow>& rows = atLeast_[flags];
        if (rows.empty()) rows.assign(keys.size(), AtLeastRow{std::vector<int64_t>(histogram.bounds.size(), 0), 0});
        std::vector<int> medians;
        for (const auto& [key, ps] : keys) {
            // The median is the lower bound of the first bin at which the running count reaches
            // half the loci. With 10 loci in bins of 2, 4 and 4, half is 5, the sums run 2, 6, and
            // the second bin is taken. Without loci it stays at the first bin.
            const double half = double(ps.loci) / 2.0;
            size_t bin = 0;
            if (half > 0) {
                int64_t run = 0;
                for (; bin < ps.counts.size(); ++bin) {
                    run += ps.counts[bin];
                    if (double(run) >= half) break;
                }
                if (bin >= ps.counts.size()) bin = ps.counts.empty() ? 0 : ps.counts.size() - 1;
            }
            medians.push_back(histogram.bound(int(bin)));
        }
        // In falling order, the value at index k is the depth that at least k + 1 keys reach.
        // Medians 10, 30, 20 become 30, 20, 10: one key reaches 30, two reach 20 and three reach
        // 10. Each value is entered once in its row.
        std::sort(medians.begin(), medians.end(), std::greater<int>());
        if (rows.size() < medians.size())
            rows.resize(medians.size(), AtLeastRow{std::vector<int64_t>(histogram.bounds.size(), 0), 0});
        for (size_t k = 0; k < medians.size(); ++k) {
            ++rows[k].counts[size_t(histogram.binOf(medians[k]))];
            ++rows[k].regions;
        }
        // Skips only this partition's line. The gene totals after the loop are still gathered, so
        // this must not become a return.
        if (omitIntervalStat) continue;
        FILE*& f = intervalStreams_[flags];
        std::string s;
        // The file is opened with the first region that has a line, and its header is made from
        // that region's keys. Later lines fit below it because every key is recorded at every
        // counted position, so each region lists the same keys in the same order.
        if (!f) {
            f = openReport(reportPath(flags, "interval_summary"));
            s = "Target\ttotal_coverage\taverage_coverage";
            for (const auto& [key, ps] : keys) {
                const std::string l = names.label(key);
                const char* c = l.c_str();
                s += fmt("\t%s_total_cvg\t%s_mean_cvg\t%s_granular_Q1\t%s_granular_median\t%s_granular_Q3", c, c, c,
                         c, c);
                for (int32_t t : covThresh) s += fmt("\t%s_%%_above_%d", c, t);
            }
            s += "\n";
        }
        // The interval is zero based with an open end, the report one based with both ends
        // included. A region from 99 to 200 is written as 100-200, so only the start is shifted.
        s += fmt("%s:%u-%u\t%ld\t%.2f", region.contig, region.start + 1, region.end, long(stats.depthSum),
                 double(stats.depthSum) / (double(stats.loci) + 1e-12));
        for (const auto& [key, ps] : keys) {
            const double mean = ps.depthSum == 0 ? 0.0 : double(ps.depthSum) / (double(stats.loci) + 1e-12);
            s += fmt("\t%ld\t%.2f\t%s\t%s\t%s", long(ps.depthSum), mean, granularQuantile(ps, 0.25).c_str(),
                     granularQuantile(ps, 0.5).c_str(), granularQuantile(ps, 0.75).c_str());
            for (int32_t t : covThresh) s += fmt("\t%.1f", percentAtOrAbove(ps, t));
        }
        s += "\n";
        fputs(s.c_str(), f);
    }
    if (!genes_ || stats.loci == 0) return;
    std::vector<RefSeqGene*> hit;
    // The gene lookup takes signed 32-bit positions, so an end beyond that range is cut to the
    // largest one.
    genes_->findGenes(region.contig, int32_t(region.start), int32_t(std::min<Locus>(region.end, INT32_MAX)), hit);
    // A region that meets several genes counts for the first only.
    GeneCoverage& g = hit.empty() ? geneCoverage_[0] : geneCoverage_[size_t(hit[0]->index) + 1];
    g.stats += stats;
}

// Reports, for each number of keys, how many regions have at least that many keys with a median of
// a given depth or more. The rows hold plain counts for each bin until now, and the sum from the
// deepest bin down makes them cumulative.
void CoverageMetrics::writeIntervalStatistics() {
    if (omitIntervalStat) return;
    for (const auto& [flags, rows] : atLeast_) {
        if (rows.empty()) continue;
        FILE* f = openReport(reportPath(flags, "interval_statistics"));
        std::string s;
        for (size_t i = 0; i < rows[0].counts.size(); ++i) s += fmt("\tdepth>=%d", histogram.bound(int(i)));
        s += "\n";
        for (size_t k = 0; k < rows.size(); ++k) {
            s += fmt("At_least_%d_samples", int(k + 1));
            std::vector<int64_t> c(rows[k].counts.size() + 1, 0);
            for (size_t i = rows[k].counts.size(); i-- > 0;) c[i] = c[i + 1] + rows[k].counts[i];
            for (size_t i = 0; i < rows[k].counts.size(); ++i) s += fmt("\t%ld", long(c[i]));
            s += "\n";
        }
        fputs(s.c_str(), f);
        closeReport(f);
    }
}

// Writes one row for each gene with any depth, with the regions outside all genes gathered under
// UNKNOWN. The streams stay open across the genes, one for each partition, and are closed together
// at the end.
void CoverageMetrics::writeGeneSummary() {
    if (!genes_) return;
    std::map<int32_t, FILE*> streams;
    for (const GeneCoverage& g : geneCoverage_) {
        for (const auto& [flags, keys] : g.stats.partitions) {
            FILE*& f = streams[flags];
            std::string s;
            // The header is written with the first entry, even if that entry gets no row itself.
            // As setReadGroups lists every key for every entry, the columns are complete although
            // the first one may never have met a region.
            if (!f) {
                f = openReport(reportPath(flags, "gene_summary"));
                s = "Gene\ttotal_coverage\taverage_coverage";
                for (const auto& [key, ps] : keys) {
                    const std::string l = names.label(key);
                    const char* c = l.c_str();
                    s += fmt("\t%s_total_cvg\t%s_mean_cvg\t%s_granular_Q1\t%s_granular_median\t%s_granular_Q3", c, c,
                             c, c, c);
                    for (int32_t t : covThresh) s += fmt("\t%s_%%_above_%d", c, t);
                }
                s += "\n";
            }
            // A gene without any depth is left out of the report. The string is then empty, or
            // holds just the header.
            if (g.stats.depthSum != 0) {
                s += fmt("%s\t%ld\t%.2f", g.name.c_str(), long(g.stats.depthSum),
                         double(g.stats.depthSum) / (double(g.stats.loci) + 1e-12));
                for (const auto& [key, ps] : keys) {
                    // Here the key's own loci are the divisor. A key without depth gets a tiny
                    // value that prints as 0.00.
                    const double mean = ps.depthSum == 0 ? 1e-12 : double(ps.depthSum) / (double(ps.loci) + 1e-12);
                    s += fmt("\t%ld\t%.2f\t%s\t%s\t%s", long(ps.depthSum), mean, granularQuantile(ps, 0.25).c_str(),
                             granularQuantile(ps, 0.5).c_str(), granularQuantile(ps, 0.75).c_str());
                    for (int32_t t : covThresh) s += fmt("\t%.1f", percentAtOrAbove(ps, t));
                }
                s += "\n";
            }
            fputs(s.c_str(), f);
        }
    }
    for (auto& [flags, f] : streams) closeReport(f);
}

namespace {
TemplateAlgoBuilder<CoverageMetrics> coverageMetricsBuilder("CoverageMetrics", "Metrics");
}

}  // namespace korva::metrics
