// Dedup: options, library table, score-info stores, per-window marking or mate fixing, per-step results, the summary and the metrics file.
#include "algo/dedup/dedup.h"

#include <getopt.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/fileptr.h"
#include "base/options.h"
#include "base/runstatus.h"
#include "base/timer.h"
#include "output/outputfiles.h"
#include "readdata/bamrecord.h"
#include "readdata/interval.h"
#include "readdata/locus.h"
#include "readdata/mergepieces.h"
#include "readdata/read.h"
#include "readdata/readcache.h"
#include "readdata/vcfcache.h"
#include "readdata/vcfheader.h"
#include "readdata/writerbase.h"

namespace korva::dedup {

using readwriter::ReadWriter;

namespace {

// A position above INT32_MAX becomes INT32_MAX instead of wrapping to a negative int; the window
// functions take int bounds.
int clampInt(Locus v) { return static_cast<int>(std::min<Locus>(v, INT32_MAX)); }

// One record buffer reused for the reads of a window. It is released with free, so whatever fills
// rec.data must allocate it with malloc or realloc; the zeroed rec makes the destructor harmless
// when no read was encoded.
struct Scratch {
    BamRecord rec{};
    ~Scratch() { free(rec.data); }
};

// A library that no read reached (only zero counters) is left out of the reports.
bool unused(const CounterMap& c) {
    for (auto& [k, v] : c)
        if (v) return false;
    return true;
}

// libs holds one entry per read group and the library of reads without one at the end. With 3 read
// groups it has 4 entries: index 2 passes the test (3 < 4), while index 3, a negative index or a
// read without a group falls to the last entry.
int libraryOfRead(const Read& r, const std::vector<int>& libs) {
    if (r.rg && r.rg->index >= 0 && static_cast<size_t>(r.rg->index) + 1 < libs.size()) return libs[r.rg->index];
    return libs.back();
}

// The text form lists the contigs of the inputs it was written from, in their order: a file
// whose list differs was written from other inputs or against another reference.
void checkScoreInfoContigs(const VCFCache& reader, const VCFHeader& h, const std::vector<Contig>& inputs) {
    std::vector<Contig> listed;
    // The header keeps its contigs in groups, so they are strung together into one list that can
    // be compared position by position with the contigs of the inputs.
    for (auto& [assembly, group] : h.getContigs()) listed.insert(listed.end(), group.begin(), group.end());
    std::string what;
    for (size_t i = 0; what.empty() && i < listed.size() && i < inputs.size(); ++i) {
        if (strcmp(listed[i].name, inputs[i].name) == 0 && listed[i].length == inputs[i].length) continue;
        what = "its contig " + std::to_string(i + 1) + " is " + listed[i].name + " of length " +
               (listed[i].length == UINT32_MAX ? std::string("unknown") : std::to_string(listed[i].length)) +
               " where the inputs have " + inputs[i].name + " of length " + std::to_string(inputs[i].length);
    }
    // Reached with what still empty only when the common prefix agrees, so the difference left to
    // look for is a list that is longer or shorter.
    if (what.empty() && listed.size() != inputs.size())
        what = "its header lists " + std::to_string(listed.size()) + " contigs where the inputs have " +
               std::to_string(inputs.size());
    if (!what.empty())
        throw InputError("Dedup: score info file " + reader.path() + " was not written from these inputs: " + what +
                         "; it must come from a LocusCollector run over the same inputs and reference");
}

// "a", "a and b", "a, b and c": the score-info files for a message.
std::string fileList(const std::vector<std::string>& paths) {
    std::string s = paths.size() == 1 ? "score info file " : "score info files ";
    for (size_t i = 0; i < paths.size(); ++i) s += (i == 0 ? "" : i + 1 == paths.size() ? " and " : ", ") + paths[i];
    return s;
}

// "a, b, c": the libraries of a metrics part for a message.
std::string libraryList(const std::vector<std::string>& names) {
    if (names.empty()) return "no library";
    std::string s;
    // Five names at most are spelled out: seven libraries give the first five and then "... (7
    // libraries)". An empty name is shown as (unnamed) so that it does not vanish between two
    // commas.
    for (size_t i = 0; i < names.size() && i < 5; ++i)
        s += (i ? ", " : "") + (names[i].empty() ? "(unnamed)" : names[i]);
    if (names.size() > 5) s += ", ... (" + std::to_string(names.size()) + " libraries)";
    return s;
}

// Every line of a metrics part ends with a line end: a part without one at its end was cut short.
void refuseCutShort(const char* path) {
    FILE* f = fopen(path, "rb");
    if (!f) return;  // the reader names the file
    FilePtr owner(f);
    if (fseeko(f, -1, SEEK_END) != 0) return;  // empty, or not a file one can seek in
    if (fgetc(f) != '\n')
        throw InputError(std::string("Dedup: metrics file ") + path + " ends inside a line: the file is cut short");
}

}  // namespace

// Does the checking and loading of the whole run, so that a bad option or file stops it before any
// read is processed. It leaves early in help mode, in a run without traversal that only names its
// output, and after a merge of partial metrics. Only a traversal run gets as far as loading the
// score info and numbering the libraries, so code shared with the other runs, such as the
// destructor, must cope with empty tables.
Dedup::Dedup(DriverContext* context, int argc, char** argv) : TypedAlgo(context, argv[0]) {
    appendCommandLine(argc, argv);
    AlgoOptions options(name_);
    bool merge = false;
    addWriterOptions(options);
    // Nonzero: 5' positions count soft clips.
    options.integer("clip", nullptr, params_.clip);
    options.choice("fun", nullptr, fun_, {{"dedup", 0}, {"fixmate", 1}}).message(": unknown function ");
    options.flag("merge", nullptr, merge);
    options.text("metrics", "Output dedup metrics file", metricsPath_);
    // Distances in bases or flow-cell pixels: 0 or less (-1 as a rule) turns the optical search
    // off; a margin of 0 or less counts as not given, and twice the read-ahead margin is still a
    // position.
    options.integer("optical_dup_pix_dist", "Optical duplicate distance (default: 100)", opticalDistance_);
    options.integer("pair_start_dist_thr", nullptr, params_.pairStartDistThr).range(0, INT32_MAX);
    options.integer("readahead", nullptr, params_.readahead).range(INT32_MIN, INT32_MAX / 2);
    options.integer("readbehind", nullptr, params_.readbehind);
    options.flag("optical_dup_histogram", nullptr, opticalHistogram_);
    options.flag("rmdup", "Remove duplicates", rmdup_);
    options.custom(
        "fixmate", nullptr,
        [this](const char*) {
            fixmate_ |= 1;
            return true;
        },
        no_argument);
    options.flag("fixisize", nullptr, fixisize_);
    options.paths("score_info", "Input score info file, output from algo LocusCollector, required", scoreInfoPaths_);
    options.choice("score_info_format", nullptr, params_.scoreInfoFormat, {"table", "vcf"})
        .message(": unknown score info format. 'table' or 'vcf' only", false);
    if (helpMode()) {
        help_ = true;
        options.printUsage(stderr, "driver -i input.bam [driver_options] \\\n         --algo %s --score_info score.txt[.gz] [algo_options] output.bam");
        return;
    }
    optind = options.parse(argc, argv);
    // --fixmate sets bit 0 and --fun fixmate adds 2, so the value is 0 to 3: 1 for marking with
    // mate fixing, 2 or 3 for mate fixing by itself. Tests for nonzero therefore cover both.
    if (fun_ == 1) fixmate_ += 2;
    if (optind >= argc) throw std::invalid_argument(name_ + ": missing output file");
    if (optind + 1 < argc && !merge) throw std::invalid_argument(name_ + ": extra argument after output");
    supportedModes_ |= MODE_SHARDED | MODE_NON_TRAVERSAL;
    const int mode = context_ ? context_->runMode : RUN_TRAVERSAL;
    if (mode == RUN_NON_TRAVERSAL) {
        if (!merge) {
            outputPath_ = argv[optind];
            return;
        }
        // In a merge run the first positional argument is the metrics file to write, replacing any
        // --metrics value, and the arguments after it are the partial files. No outputPath_ is
        // set, as no reads are written.
        mergeRun_ = true;
        metricsPath_ = argv[optind];
        if (optind + 1 >= argc) throw std::invalid_argument("Dedup: no partial files for merge");
        for (int i = optind + 1; i < argc; ++i) addRunInput(argv[i], name_ + " --merge");
        // The parts are read and checked before the output is made.
        checkPieceFiles(name_, std::vector<std::string>(argv + optind + 1, argv + argc));
        mergePartialMetrics(argc - optind - 1, argv + optind + 1);
        reserveMetrics();
        return;
    }
    outputPath_ = argv[optind];
    if (merge) throw std::invalid_argument("Dedup: --merge must not have input reference or bam files");
    if (!context_ || !context_->reads) throw std::invalid_argument(name_ + ": missing bam input");
    if (scoreInfoPaths_.empty()) throw std::invalid_argument("Dedup: missing score_info file");
    for (const std::string& p : scoreInfoPaths_) addRunInput(p, name_ + " --score_info", true);
    // The metrics are written at the end: their name is taken now, before any work.
    if (!metricsPath_.empty()) reserveMetrics();
    // The read-ahead margin has to be settled before the read-behind margin, which is derived from
    // it: with neither given they become 600 and 1200, and with --readahead 1000 alone, 1000 and
    // 2000.
    if (params_.readahead <= 0) params_.readahead = 600;
    if (params_.readbehind <= 0) params_.readbehind = 2 * params_.readahead;

    // The form: as given, or detected per file (all files must agree). An empty file tells no
    // form: a text-form file holds at least its header, a table-form file of a run without
    // records is empty.
    std::string form = params_.scoreInfoFormat;
    std::vector<const std::string*> empty;
    {
        std::string first;
        for (const std::string& path : scoreInfoPaths_) {
            struct stat st;
            if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
                empty.push_back(&path);
                continue;
            }
            // A form given on the command line skips the detection but not the search for empty
            // files above, which is needed to refuse an empty file of the text form.
            if (!params_.scoreInfoFormat.empty()) continue;
            std::string f = isVcfFile(path.c_str()) ? "vcf" : "table";
            // The first file with content decides the form and the later ones are held against it;
            // its path is kept for the message about a disagreement.
            if (first.empty()) {
                first = path;
                form = f;
            } else if (f != form) {
                throw std::invalid_argument("Dedup: score info files " + first + " and " + path + " are in different format");
            }
        }
    }
    // When no form was given and each file is empty, form is still the empty string and the run is
    // refused here too. An empty file beside files detected as tables passes.
    if (!empty.empty() && form != "table")
        throw InputError("Dedup: score info file " + *empty[0] +
                         " is empty (0 bytes): LocusCollector writes a header even when no read needs a record, so it"
                         " is no score info file of the text form (a table-form file without records is empty: give"
                         " --score_info_format table for it)");
    params_.scoreInfoFormat = form;
    const MergedHeader& header = context_->reads->header;
    for (size_t i = 0; i < header.contigs.size(); ++i) contigIndex_.emplace(header.contigs[i].name, static_cast<int32_t>(i));
    // The table form is loaded whole into one store that the engines share. The text form is kept
    // as open readers, which each engine copies and queries window by window, while recordKeys_ is
    // loaded from the same files to answer holdsRecordOf for any read of the run.
    if (form == "table") {
        std::vector<uint32_t> lengths;
        for (const Contig& c : header.contigs) lengths.push_back(c.length);
        table_ = std::make_unique<MateInfoByMap>(&scoreInfoPaths_, std::move(lengths));
        table_->loadScoreInfo();
        readSettings(table_->settingLines());
    } else {
        std::vector<std::vector<std::string>> lines;
        for (const std::string& path : scoreInfoPaths_) {
            readers_.push_back(std::make_unique<VCFCache>(path.c_str()));
            VCFHeader h;
            readers_.back()->getHeader(h);
            // The contigs are checked before h.lines is moved away below and before the settings
            // are read, so a file from another reference is reported as such and not by some later
            // symptom.
            checkScoreInfoContigs(*readers_.back(), h, header.contigs);
            lines.push_back(std::move(h.lines));
        }
        readSettings(lines);
        recordKeys_.load(scoreInfoPaths_, contigIndex_);
    }
    // The files tell how they were written (nothing: LocusCollector's defaults).
    if (params_.clip == 0 && written_.reduced)
        fprintf(stderr,
                "Warning: --clip 0 needs a score-info file written by LocusCollector with --score_info_reduce 0; %s was"
                " written with the reduction\n",
                fileList(scoreInfoPaths_).c_str());
    if (params_.pairStartDistThr != written_.pairStartDistThr)
        fprintf(stderr,
                "Warning: --pair_start_dist_thr must be the value the score-info file was written with: %s was written"
                " with %d, Dedup was given %d\n",
                fileList(scoreInfoPaths_).c_str(), written_.pairStartDistThr, params_.pairStartDistThr);
    // Without a metrics file the optical search is switched off, whatever distance was given. This
    // has to follow the option parsing and precede the first window, since dedupWindow hands the
    // value to markDup.
    if (metricsPath_.empty()) opticalDistance_ = -1;

    // Libraries are numbered in order of first appearance, and read groups of one library share
    // its number. Libraries A, B, A give the names A, B and the read-group entries 0, 1, 0; the
    // block below then adds the unnamed library as 2 and ends the list with it: 0, 1, 0, 2. Reads
    // find their library by the read group's index, so one entry must be pushed per read group, in
    // header order.
    for (const ReadGroup& rg : header.readGroups) {
        std::string lib = rg.library ? rg.library : "";
        auto it = libraryIndex_.find(lib);
        if (it == libraryIndex_.end()) {
            it = libraryIndex_.emplace(lib, static_cast<int>(libraryNames_.size())).first;
            libraryNames_.push_back(lib);
        }
        libraryOfReadGroup_.push_back(it->second);
    }
    // Reads without a read group count under the library of the empty name.
    auto it = libraryIndex_.find("");
    // fallbackLibrary_ is set only when the unnamed library has to be made up here. If a read
    // group of the inputs has no library itself, the empty name is already numbered and is
    // reported like the others, even with zero counts.
    if (it == libraryIndex_.end()) {
        fallbackLibrary_ = static_cast<int>(libraryNames_.size());
        it = libraryIndex_.emplace("", fallbackLibrary_).first;
        libraryNames_.push_back("");
    }
    libraryOfReadGroup_.push_back(it->second);
    // Counters and histograms run parallel to libraryNames_, so they are sized once the last
    // library is known. The engines size theirs by the library count as well, which lets
    // mergeResult add them index by index.
    counters_.assign(libraryNames_.size(), CounterMap());
    histograms_.assign(libraryNames_.size(), Histogram(1.0, 1.0, 2147483647.0));
}

// The summary is printed and the metrics file is written on destruction, when the results of the
// steps have been merged. A merge run has nothing to traverse and so needs no finished_; a
// traversal run does, and must not have been marked as failed.
Dedup::~Dedup() {
    if (help_) return;
    printSummary();
    // A run that failed, or never started, has no complete counts: an earlier metrics file
    // stays as it was.
    if (!metricsPath_.empty() && (mergeRun_ || (finished_ && !runFailed()))) {
        DupMetricsInput in;
        in.counters = counters_;
        std::vector<std::string> names = libraryNames_;
        // The made-up unnamed library is the last one, so popping the back of both lists drops it
        // and keeps names and counters aligned. The size test guards that assumption.
        if (fallbackLibrary_ >= 0 && static_cast<size_t>(fallbackLibrary_) + 1 == in.counters.size() &&
            unused(in.counters.back())) {
            in.counters.pop_back();
            names.pop_back();
        }
        in.names = &names;
        // An exception that left a destructor would end the process, so a failed write is turned
        // into the failed state of the run.
        try {
            writeDupMetrics(in, metricsPath_.c_str(), context_ ? context_->runMode : RUN_TRAVERSAL);
        } catch (const std::exception& e) {
            std::string msg = e.what();
            while (!msg.empty() && msg.back() == '\n') msg.pop_back();
            setRunFailed(msg.c_str());
        }
    }
}

void Dedup::reserveMetrics() {
    // The message below is built from errno, so no call that could change it belongs between a
    // failed addRunOutput and the throw.
    if (addRunOutput(metricsPath_, name_ + " --metrics")) return;
    throw InputError("Failed to open file " + metricsPath_ + " for write, " + strerror(errno));
}

void Dedup::printSummary() const {
    for (size_t j = 0; j < counters_.size(); ++j) {
        if (static_cast<int>(j) == fallbackLibrary_ && unused(counters_[j])) continue;
        fprintf(stderr, "library %s:\n", j < libraryNames_.size() ? libraryNames_[j].c_str() : "");
        for (auto& [k, v] : counters_[j]) fprintf(stderr, "%s %ld\n", k.c_str(), static_cast<long>(v));
        // A merge run leaves the constructor before histograms_ is sized, so its libraries print
        // their counters without the optical part.
        if (j >= histograms_.size()) continue;
        const Histogram& h = histograms_[j];
        auto it = counters_[j].find("optical_dup");
        long opt = it == counters_[j].end() ? 0 : static_cast<long>(it->second);
        fprintf(stderr, "optical dup clusters %lld, maxdup %ld, total optical dup pairs %ld\n",
                static_cast<long long>(h.total()), static_cast<long>(h.bins.size()), opt);
        if (opticalHistogram_) {
            fprintf(stderr, "optical duplicates histogram:\n");
            // A bin is printed by its lower value: with the size and minimum of 1 set in the
            // constructor, bin 0 is shown as 1 and bin 4 as 5.
            for (size_t b = 0; b < h.bins.size(); ++b) fprintf(stderr, "%f %d\n", b * h.binsize + h.min, h.bins[b]);
        }
    }
}

void Dedup::mergePartialMetrics(int count, char** paths) {
    // The libraries every part lists: the inputs' libraries, and the unnamed one last when
    // reads without a library were counted in that part.
    std::vector<std::string> libraries;
    for (int i = 0; i < count; ++i) {
        // The counters of the parts gather in counters_ by library index, which makes sense only
        // if the parts number their libraries alike; the comparison below refuses them otherwise.
        std::vector<std::string> names = readPartialMetrics(paths[i], counters_);
        refuseCutShort(paths[i]);
        // The first non-empty list supplies the names for the output, with its unnamed library if
        // it has one. The comparison below works on a copy without that entry, because a part
        // lists it only when it counted such reads: A, B in one part and A, B, "" in another count
        // as equal, and the third counter gets its empty name after the loop.
        if (libraryNames_.empty()) libraryNames_ = names;
        if (!names.empty() && names.back().empty()) names.pop_back();
        if (i == 0) {
            libraries = names;
        } else if (names != libraries) {
            throw InputError("Dedup: partial files " + std::string(paths[0]) + " and " + paths[i] +
                             " list other libraries: " + libraryList(libraries) + " in " + paths[0] + ", " +
                             libraryList(names) + " in " + paths[i] + "; they are no parts of one run");
        }
    }
    // Counters of a library index beyond the listed names are kept under the empty name.
    while (libraryNames_.size() < counters_.size()) libraryNames_.push_back("");
    // Covers the opposite case, a part that lists more names than it has counters, so that the two
    // lists end with the same length.
    counters_.resize(std::max(counters_.size(), libraryNames_.size()));
}

// Takes the settings the score-info files were written with, one list of header lines per file in
// the order of scoreInfoPaths_. It leaves the common selection in written_ and the covered regions
// in covered_ or coversAll_, on which the later checks for missing records rest.
void Dedup::readSettings(const std::vector<std::vector<std::string>>& lines) {
    bool all = false;
    for (size_t i = 0; i < lines.size() && i < scoreInfoPaths_.size(); ++i) {
        ScoreInfoSettings s;
        const std::string problem = s.read(lines[i]);
        if (!problem.empty())
            throw InputError("Dedup: score info file " + scoreInfoPaths_[i] + " is damaged: " + problem);
        // Files of one selection only: Dedup checks the records against a replay of it.
        if (i > 0 && !s.sameSelection(written_))
            throw InputError("Dedup: score info files " + scoreInfoPaths_[0] + " and " + scoreInfoPaths_[i] +
                             " were written with other LocusCollector settings (" + written_.optionText() + " and " +
                             s.optionText() + "); give the files of one LocusCollector setting");
        if (i == 0) written_ = s;
        // A file of a run over the whole genome covers all; a sharded run's file its regions.
        if (!s.sharded) all = true;
        // Regions are collected per contig from the files of the sharded runs; they are half-open,
        // the end lying outside. They stay unsorted until the loop at the end.
        for (const ScoreInfoSettings::Region& r : s.regions) covered_[r.contig].emplace_back(r.start, r.end);
    }
    coversAll_ = all;
    if (coversAll_) {
        // One file of an unrestricted run covers the genome, so the regions of any sharded files
        // beside it no longer matter and covers answers from coversAll_.
        covered_.clear();
        return;
    }
    for (auto& [contig, list] : covered_) {
        // Sorting by start lets one pass join regions that overlap or touch: 0-100, 100-200 and
        // 150-300 become 0-300. The binary search in covers needs this sorted list without
        // overlaps.
        std::sort(list.begin(), list.end());
        std::vector<std::pair<Locus, Locus>> merged;
        for (const auto& r : list) {
            if (!merged.empty() && r.first <= merged.back().second) merged.back().second = std::max(merged.back().second, r.second);
            else merged.push_back(r);
        }
        list = std::move(merged);
    }
}

bool Dedup::covers(int32_t tid, Locus pos) const {
    if (coversAll_) return true;
    const std::vector<Contig>& contigs = context_->reads->header.contigs;
    if (tid < 0 || static_cast<size_t>(tid) >= contigs.size()) return false;
    auto it = covered_.find(contigs[size_t(tid)].name);
    if (it == covered_.end()) return false;
    const auto& list = it->second;
    // Finds the first region starting after pos; the one before it is the only region that can
    // hold pos. With 0-300 and 500-600, position 550 is inside the second, while 300 looks at the
    // first and is outside because ends are exclusive. A position before the first region finds no
    // predecessor and is not covered.
    auto after = std::upper_bound(list.begin(), list.end(), pos,
                                  [](Locus p, const std::pair<Locus, Locus>& r) { return p < r.first; });
    return after != list.begin() && pos < std::prev(after)->second;
}

std::string Dedup::coverageText() const {
    std::string s;
    size_t n = 0;
    // Walks the contigs in header order, so the regions are listed as the inputs order them. Five
    // are printed, from 1 and with the end included (0-1000 becomes 1-1000), but n goes on
    // counting so that the tail can state the total.
    for (const Contig& c : context_->reads->header.contigs) {
        auto it = covered_.find(c.name);
        if (it == covered_.end()) continue;
        for (const auto& r : it->second)
            if (n++ < 5)
                s += (s.empty() ? "" : ", ") + it->first + ":" + std::to_string(uint64_t(r.first) + 1) + "-" +
                     std::to_string(r.second);
    }
    if (n > 5) s += ", ... (" + std::to_string(n) + " regions)";
    return n == 0 ? std::string("no region") : s;
}

int32_t Dedup::contigIndex(const char* name) const {
    // A null name and a name the inputs do not have both give -1.
    auto it = name ? contigIndex_.find(name) : contigIndex_.end();
    return it == contigIndex_.end() ? -1 : it->second;
}

bool Dedup::holdsRecordOf(const Read& r) const {
    // Either store answers for the whole run and not just for the current window.
    // checkRecordsWritten needs that, since in the text form a read's record is filed at its mate,
    // which may lie on another contig.
    return table_ ? table_->holdsRecordOf(r) : recordKeys_.holdsRecordOf(r);
}

std::string Dedup::otherInputsMessage() const {
    return "Dedup: " + fileList(scoreInfoPaths_) + ": " + std::to_string(unheldRecords_) + " of " +
           std::to_string(unheldRecords_ + heldRecords_) +
           " records checked name no read the inputs hold at the position of the record's mate (the first: " +
           firstUnheld_ + "); it must come from a LocusCollector run over the same inputs";
}

void Dedup::finish() {
    // The writer finishes first, then the share of held records over the run is judged. 1 held
    // against 10 unheld is refused (10 < 11), 2 against 18 passes (20 < 20 is false), and fewer
    // than 10 unheld records are too few to judge by. finished_ is set last, so a refusal here
    // also keeps the destructor from writing metrics.
    ReadWriter::finish();
    // Inputs whose mate fields point at reads filtered away leave many records unheld; a file
    // written from other inputs has hardly any record held: fewer than one in ten.
    if (unheldRecords_ >= 10 && heldRecords_ * 10 < heldRecords_ + unheldRecords_) throw InputError(otherInputsMessage());
    finished_ = true;
}

// Takes the result of one step into the totals of the run. The tallies of held and unheld records
// come first because the missing-record check below uses them; the counters and histograms are
// added only after the checks, so a step that is refused adds nothing to the metrics.
void Dedup::mergeResult(const Step& step, std::unique_ptr<Result> r) {
    heldRecords_ += r->heldRecords;
    unheldRecords_ += r->unheldRecords;
    if (firstUnheld_.empty()) firstUnheld_ = r->firstUnheld;
    // The faults of the files are taken in genome order: the first step that shows one names it.
    if (!r->tableUnheld.empty()) throw InputError(r->tableUnheld);
    // The two faults are kept apart by the engine: an absent record whose position lies in no
    // region the files cover points to a shard file that was not given, while missingRecords
    // counts those the files should have held.
    if (r->uncovered > 0)
        throw InputError("Dedup: " + fileList(scoreInfoPaths_) + (scoreInfoPaths_.size() == 1 ? " of a LocusCollector run restricted by --shard covers "
                                                       : " of LocusCollector runs restricted by --shard cover ") + coverageText() + " only, not " +
                         r->firstUncoveredAt + ", where LocusCollector writes the record this run needs of " +
                         r->firstUncoveredOf + " (" +
                         (r->uncovered == 1 ? std::string("the only such record")
                                            : "the first of " + std::to_string(r->uncovered) + " such records") +
                         " in " + step.contig + ":" + std::to_string(int64_t(step.start) + 1) + "-" +
                         std::to_string(step.end) +
                         "); give Dedup the score info file of every LocusCollector shard (--score_info once per "
                         "file) or that of a LocusCollector run over the whole genome");
    if (r->missingRecords > 0) {
        // A file of other inputs shows by its own records too: most of those checked name no read.
        if (unheldRecords_ > 0 && heldRecords_ * 10 < heldRecords_ + unheldRecords_)
            throw InputError(otherInputsMessage());
        throw InputError("Dedup: " + fileList(scoreInfoPaths_) + " holds no record of " + r->firstMissing +
                         ", which LocusCollector writes from these inputs (" +
                         (r->missingRecords == 1 ? std::string("the only such read")
                                                 : "the first of " + std::to_string(r->missingRecords) + " such reads") +
                         " in " + step.contig + ":" + std::to_string(int64_t(step.start) + 1) + "-" +
                         std::to_string(step.end) + "); it must come from a LocusCollector run over the same inputs");
    }
    for (size_t j = 0; j < r->counters.size() && j < counters_.size(); ++j)
        for (auto& [k, v] : r->counters[j]) counters_[j][k] += v;
    for (size_t j = 0; j < r->histograms.size() && j < histograms_.size(); ++j) histograms_[j] += r->histograms[j];
    // The result is given away here, so whatever Dedup needs from it must have been read before
    // this call.
    ReadWriter::mergeResult(step, std::move(r));
}

std::unique_ptr<Algo::Engine> Dedup::createEngine(DriverContext* walkerContext, int) {
    return std::make_unique<Engine>(walkerContext, this);
}

Dedup::Engine::Engine(DriverContext* context, Dedup* algo)
    : ReadWriter::Engine(context, algo), dedup_(algo), counters_(algo->libraryCount()),
      histograms_(algo->libraryCount(), Histogram(1.0, 1.0, 2147483647.0)) {
    // Each engine gets its own copies of the readers, because a reader holds a contig and a
    // position that the engine moves along with its windows. Counters and histograms are per
    // engine too and meet again in mergeResult.
    for (auto& r : algo->scoreInfoReaders()) readers_.push_back(std::make_unique<VCFCache>(*r));
}

Dedup::Engine::~Engine() = default;

void Dedup::Engine::beginShard() {
    ReadWriter::Engine::beginShard();
    const DedupParams& p = dedup_->params();
    // The range of input the step needs, wider than the step by the margins: with the defaults, a
    // step of 10000-20000 needs 8800-20600. It is widened again below if the record check reaches
    // further.
    start = locusSub(context_->step.start, p.readbehind);
    end = locusAdd(context_->step.end, p.readahead);
    // An engine handles one step after another, so the tallies of the previous step are cleared
    // here. takeResult copies them and leaves them in place; without the clearing they would be
    // counted twice.
    for (auto& c : counters_) c.clear();
    for (auto& h : histograms_) h.clear();
    heldRecords_ = unheldRecords_ = 0;
    firstUnheld_.clear();
    tableUnheld_.clear();
    missingRecords_ = 0;
    firstMissing_.clear();
    uncovered_ = 0;
    firstUncoveredAt_.clear();
    firstUncoveredOf_.clear();
    // The step of reads without coordinates has no contig to set on the readers and no record
    // windows to begin.
    if (context_->step.contig && !isNoCoor(context_->step.contig)) {
        for (auto& r : readers_) r->setContig(context_->step.contig);
        // LocusCollector's windows run over whole contigs (it takes no intervals), with the
        // margins the files were written with.
        if (const Contig* c = context_->contig) {
            const ScoreInfoSettings& w = dedup_->written();
            recordWindows_.begin(c->start, c->length, context_->step.start, context_->step.end, w.readahead,
                                 w.readbehind);
            // The files may have been written with larger margins than this run uses. The replay
            // of LocusCollector's windows needs its reads at those margins, so the range grows to
            // the wider of the two.
            start = std::min(start, recordWindows_.needFrom());
            end = std::max(end, recordWindows_.needTo());
        }
    }
}

const MateInfoBase* Dedup::Engine::store() const {
    // The table store serves the whole run. The text store holds the records of the current window
    // only, since process refills it, so no pointer into it may be kept from one window to the
    // next.
    if (dedup_->tableStore()) return dedup_->tableStore();
    return &vcfStore_;
}

// Gives the lower bound that ownedRead gets for a window. At the start of a piece it reaches back
// to the end of the previous piece on the contig, or to 0 if there is none, so that reads starting
// in the gap belong to this piece. With pieces 0-1000 and 5000-6000, the window starting at 5000
// gets 1000; a window further inside a piece gets its own start.
int Dedup::Engine::ownedLow(int procStart) const {
    const Step& step = context_->step;
    if (step.piece && static_cast<Locus>(procStart) == step.piece->start) {
        if (step.pieceIndex > 0) {
            // Stepping back one element is valid only because pieceIndex is above 0: the pieces
            // lie in one array.
            const Interval& prev = step.piece[-1];
            if (prev.contig && step.contig && strcmp(prev.contig, step.contig) == 0) return clampInt(prev.end);
        }
        return 0;
    }
    return procStart;
}

// Decides reads a read-ahead margin behind the window's end, so that reads needed for the decision
// have been seen. With the default margins and a step of 10000-30000, the window 10000-20000
// fetches 8800-20000 and decides 10000-19400; the next, 20000-30000, fetches 18800-30600 and
// decides 19400-30000. The decided ranges must meet without gap or overlap, or reads would be lost
// or written twice.
void Dedup::Engine::process(Locus ws, Locus we) {
    static TimerStats* fetchTimer = getTimer("fetch");
    static TimerStats* advanceTimer = getTimer("vcfadvance");
    static TimerStats* calcTimer = getTimer("calc");
    const DedupParams& p = dedup_->params();
    const Step& step = context_->step;
    // The next window begins at we and fetches from here, so the input has to be kept from this
    // position on. checkRecordsWritten may lower it further.
    start = locusSub(we, p.readbehind);
    window_.clear();
    const Locus fetchFrom = locusSub(ws, p.readbehind);
    Locus from = fetchFrom;
    Locus to = we == step.end ? locusAdd(we, p.readahead) : we;
    {
        ScopedTimer t(fetchTimer);
        if (context_->reads) context_->reads->fetch(from, to, 0, window_);
    }
    if (!readers_.empty() && !window_.empty()) {
        // A fetched read may start before the range it was fetched for, so the records are queried
        // from the earliest read start; otherwise the records at such reads would be absent from
        // the store.
        for (const Read* r : window_) from = std::min(from, r->start);
        ScopedTimer t(advanceTimer);
        vcfStore_.clear();
        const std::vector<std::string>& paths = dedup_->scoreInfoPaths();
        for (size_t i = 0; i < readers_.size(); ++i) {
            // The store is cleared once per window and filled from each file in turn, with the
            // path beside the records. finish closes the filling and has to come before the first
            // lookup.
            records_.clear();
            readers_[i]->advance(from, to);
            readers_[i]->query(from, to, records_);
            vcfStore_.add(records_, i < paths.size() ? paths[i] : std::string());
        }
        vcfStore_.finish();
    }
    ScopedTimer t(calcTimer);
    Locus procStart = std::max(step.start, locusSub(ws, p.readahead));
    // Within the step the last readahead positions are left to the next window. At the step's end
    // there is no next window, so the rest is decided now, which is why the fetch above went
    // beyond the step.
    Locus procEnd = we == step.end ? step.end : locusSub(we, p.readahead);
    // Every read starting from fetchFrom on is in the window.
    checkRecordsHeld(std::max<Locus>(fetchFrom, static_cast<Locus>(std::max(0, ownedLow(clampInt(procStart))))), procEnd);
    processReads(clampInt(procStart), clampInt(procEnd), window_);
    if (!dedup_->coversAll()) checkMatesCovered(ownedLow(clampInt(procStart)), clampInt(procStart), clampInt(procEnd));
    checkRecordsWritten(we);
}

void Dedup::Engine::noteUncovered(const std::string& at, const std::string& of) {
    // Counts each case but keeps the text of the first, which is what the message in mergeResult
    // names.
    if (uncovered_++ > 0) return;
    firstUncoveredAt_ = at;
    firstUncoveredOf_ = of;
}

// For files of sharded runs: an owned primary read with a distant mate needs the record written
// where the mate lies, so that position must be in a covered region. Without this check, a pair
// reaching into a shard whose file was not given would be decided without its mate's score.
void Dedup::Engine::checkMatesCovered(int low, int procStart, int procEnd) {
    if (!context_->reads) return;
    const std::vector<Contig>& contigs = context_->reads->header.contigs;
    const int dist = dedup_->params().pairStartDistThr;
    const bool fixing = dedup_->fixmate() != 0 || dedup_->fun() == 1;
    for (const Read* r : window_) {
        if (!ownedRead(*r, low, procStart, procEnd) || !r->isPrimary() || !r->isPaired() || r->mateTid < 0) continue;
        // An unmapped mate matters only when mate fields are being fixed.
        if (r->isMateUnmapped() && !fixing) continue;
        // A mate is distant on another contig or from the threshold on: with a threshold of 300, a
        // mate at 1300 of a read at 1000 is distant, one at 1299 is not.
        const bool far = (r->tid >= 0 && r->tid != r->mateTid) ||
                         std::llabs(static_cast<long long>(static_cast<int32_t>(r->start)) - r->mateStart) >= dist;
        if (!far || dedup_->covers(r->mateTid, static_cast<Locus>(r->mateStart))) continue;
        const char* mateContig = static_cast<size_t>(r->mateTid) < contigs.size() ? contigs[size_t(r->mateTid)].name : "?";
        noteUncovered(std::string(mateContig) + ":" + std::to_string(int64_t(r->mateStart) + 1),
                      std::string("the mate of read ") + r->name + " at " + context_->step.contig + ":" +
                          std::to_string(int64_t(r->start) + 1));
    }
}

// Replays the choice of reads that LocusCollector makes and asks for a record of each chosen read.
// It catches files that lack records, which checkRecordsHeld cannot see because it starts from the
// records that exist.
void Dedup::Engine::checkRecordsWritten(Locus we) {
    if ((readers_.empty() && !dedup_->tableStore()) || !context_->contig || !context_->reads) return;
    // The reads LocusCollector writes a record for at its narrowest: with --score_info_reduce 1 and
    // without --fixmate (any other setting writes these and more).
    ScoreInfoOptions narrowest;
    // The threshold must be the one the files were written with, not the one given to this run;
    // otherwise the replay would choose other reads and report records missing that were never
    // due.
    narrowest.pairStartDistThr = dedup_->written().pairStartDistThr;
    narrowest.scoreInfoReduce = 1;
    const std::vector<Contig>& contigs = context_->reads->header.contigs;
    recordWindows_.take(context_->reads, we, recordReads_, [&](int s, int e, const std::vector<Read*>& reads) {
        selectScoreInfoReads(s, e, reads, narrowest, 0, selected_);
        for (const ScoreInfoRead& x : selected_) {
            const Read& r = *x.read;
            // Reads without a mate position are passed over, as are those whose record is found.
            if (r.mateStart < 0 || dedup_->holdsRecordOf(r)) continue;
            // An absent record is blamed on coverage first: outside the covered regions it was not
            // to be expected in these files, and only inside them does it count as missing.
            if (!dedup_->covers(r.tid, r.start)) {
                noteUncovered(std::string(context_->step.contig) + ":" + std::to_string(int64_t(r.start) + 1),
                              std::string("read ") + r.name);
                continue;
            }
            if (missingRecords_++ > 0) continue;
            const char* mateContig =
                static_cast<size_t>(r.mateTid) < contigs.size() ? contigs[size_t(r.mateTid)].name : "?";
            firstMissing_ = std::string("read ") + r.name + " at " + context_->step.contig + ":" +
                            std::to_string(int64_t(r.start) + 1) + " (its mate at " + mateContig + ":" +
                            std::to_string(int64_t(r.mateStart) + 1) + ")";
        }
    });
    // The replayed windows lag behind this one and may need earlier reads than the next fetch
    // does, so the position to keep input from moves back to what they still need.
    start = std::min(start, recordWindows_.needFrom());
}

// Looks for records in the range lo to hi that have no read in the window. In the table form one
// such record condemns the file; in the text form the counts are summed up and judged over the run
// in finish and mergeResult.
void Dedup::Engine::checkRecordsHeld(Locus lo, Locus hi) {
    const MateInfoEntry* first = nullptr;
    size_t inRange = 0;
    if (const MateInfoByMap* table = dedup_->tableStore()) {
        // A table record is filed under its own read, which the inputs hold whatever its mate
        // fields say: one record without its read is proof enough.
        const int32_t contig = dedup_->contigIndex(context_->step.contig);
        if (contig < 0) return;
        // Once a fault is noted for the step, the later windows skip the search, so the message
        // keeps naming the first.
        if (!tableUnheld_.empty() || countUnheld(table->entries(contig), lo, hi, window_, true, &first, &inRange) == 0)
            return;
        tableUnheld_ = "Dedup: " + fileList(dedup_->scoreInfoPaths()) + " holds a record of read " + first->name +
                       " at " + context_->step.contig + ":" + std::to_string(int64_t(first->pos) + 1) +
                       " that the inputs do not hold there as recorded; it must come from a LocusCollector run over"
                       " the same inputs";
        return;
    }
    // A text record is filed under its read's mate, which mate fields left stale (reads filtered
    // away, the very case mate fixing repairs) point at in vain: only the share of held records
    // over the run tells a file of other inputs.
    if (readers_.empty() || window_.empty() || dedup_->fixmate() != 0) return;
    const size_t unheld = countUnheld(vcfStore_.entries(), lo, hi, window_, false, &first, &inRange);
    unheldRecords_ += unheld;
    // countUnheld reports through inRange how many records it looked at, so the held ones are the
    // rest: 50 looked at with 3 unheld adds 47 here.
    heldRecords_ += inRange - unheld;
    if (first && firstUnheld_.empty())
        firstUnheld_ = std::string("read ") + first->name + " at " + context_->step.contig + ":" +
                       std::to_string(int64_t(first->pos) + 1);
}

void Dedup::Engine::processReads(int procStart, int procEnd, const std::vector<Read*>& reads) {
    if (dedup_->fun() == 1) fixMateWindow(procStart, procEnd, reads);
    else dedupWindow(procStart, procEnd, reads);
}

// Writes the repaired mate fields into the encoded record and counts what changed. The read itself
// stays as it was, so later uses of r->flag see the input's flag.
void Dedup::Engine::applyFix(const Read* r, BamRecord& rec, CounterMap& c) {
    auto it = fixes_.find(r);
    if (it == fixes_.end()) return;
    const MateFix& f = it->second;
    uint16_t nf = static_cast<uint16_t>(f.flag);
    if (nf != rec.flag) {
        // The exclusive or keeps the bits that differ: going from flag 99 to 67 clears the
        // mate-reverse bit and counts one R_errors. Other bits that change are written without
        // being counted.
        if ((nf ^ rec.flag) & kFlagMateUnmapped) ++c["U_errors"];
        if ((nf ^ rec.flag) & kFlagMateReverse) ++c["R_errors"];
        rec.flag = nf;
    }
    // The insert size is corrected and counted only with --fixisize; without it a differing value
    // stays as it is in the input.
    if (dedup_->fixisize() && f.isize != rec.isize) {
        rec.isize = f.isize;
        ++c["isize_errors"];
    }
}

// Lets markDup fill dups_, the counters and histograms and, when fixing, fixes_, then writes the
// owned reads in window order. The window also holds reads of the margins, which take part in the
// decision but are written by the window or step that owns them.
void Dedup::Engine::dedupWindow(int procStart, int procEnd, const std::vector<Read*>& reads) {
    static TimerStats* writeTimer = getTimer("write");
    dups_.clear();
    const bool fixing = dedup_->fixmate() != 0;
    if (fixing) fixes_.clear();
    const int low = ownedLow(procStart);
    const std::vector<int>& libs = dedup_->libraryOfReadGroup();
    markDup(dedup_->params(), store(), low, procStart, procEnd, reads, dups_, libs, counters_, dedup_->opticalDistance(),
            histograms_, fixing ? &fixes_ : nullptr);
    ScopedTimer t(writeTimer);
    Scratch scratch;
    // Reads with a bit of this mask keep the duplicate bit they came with. Mate fixing takes the
    // unmapped bit out of the mask, so unmapped primary reads then have their duplicate bit set
    // afresh too.
    const uint32_t candMask = fixing ? kFlagNotPrimary : kFlagNotPrimary | kFlagUnmapped;
    for (const Read* r : reads) {
        if (!ownedRead(*r, low, procStart, procEnd)) continue;
        CounterMap& c = counters_[libraryOfRead(*r, libs)];
        bool dup = dups_.count(r) != 0;
        // duped is the sum of duped_paired and duped_unpaired, while duped_chimeric_paired is a
        // further count over the same reads and not a third part of the sum. The counting comes
        // before the --rmdup exit, so removed duplicates still appear in the metrics.
        if (dup) {
            ++c["duped"];
            if (r->pairedWithMappedMate()) ++c["duped_paired"];
            else ++c["duped_unpaired"];
            if (r->tid >= 0 && r->mateTid >= 0 && r->tid != r->mateTid) ++c["duped_chimeric_paired"];
            if (dedup_->rmdup()) continue;
        }
        r->encode(scratch.rec);
        // The fix replaces the whole flag, so it has to come before the duplicate bit is set
        // below; the other way round it could undo the marking.
        if (fixing) applyFix(r, scratch.rec, c);
        // Every read the window decides carries the duplicate bit exactly when it is a duplicate, so a
        // marked input is marked afresh rather than keeping earlier flags on kept copies.
        if (!(r->flag & candMask))
            scratch.rec.flag = static_cast<uint16_t>(dup ? scratch.rec.flag | kFlagDuplicate : scratch.rec.flag & ~kFlagDuplicate);

        write(&scratch.rec);
    }
}

// The counterpart of dedupWindow for --fun fixmate: it has the same ownership rule and write order
// but searches no duplicates, so --rmdup has no effect and the counters gain only the error counts
// of applyFix.
void Dedup::Engine::fixMateWindow(int procStart, int procEnd, const std::vector<Read*>& reads) {
    static TimerStats* writeTimer = getTimer("write");
    fixes_.clear();
    const int low = ownedLow(procStart);
    const std::vector<int>& libs = dedup_->libraryOfReadGroup();
    fixMate(dedup_->params(), store(), low, procStart, procEnd, reads, fixes_);
    ScopedTimer t(writeTimer);
    Scratch scratch;
    for (const Read* r : reads) {
        if (!ownedRead(*r, low, procStart, procEnd)) continue;
        r->encode(scratch.rec);
        applyFix(r, scratch.rec, counters_[libraryOfRead(*r, libs)]);
        write(&scratch.rec);
    }
}

// Reads without coordinates have no position to compare, so they are counted as unmapped under
// their library and written as they are, without marking or mate fixing.
void Dedup::Engine::processNoCoor() {
    static TimerStats* fetchTimer = getTimer("fetch");
    static TimerStats* writeTimer = getTimer("write");
    window_.clear();
    {
        ScopedTimer t(fetchTimer);
        context_->reads->fetchAll(0, window_);
    }
    ScopedTimer t(writeTimer);
    Scratch scratch;
    const std::vector<int>& libs = dedup_->libraryOfReadGroup();
    for (const Read* r : window_) {
        ++counters_[libraryOfRead(*r, libs)]["unmapped"];
        r->encode(scratch.rec);
        write(&scratch.rec);
    }
}

std::unique_ptr<Algo::Result> Dedup::Engine::takeResult() {
    // The output piece is closed before its name and data are taken, so that the result holds the
    // finished piece.
    shard_->close();
    auto r = std::make_unique<Dedup::Result>(shard_->fileName, shard_->takeData());
    r->counters = counters_;
    r->histograms = histograms_;
    r->heldRecords = heldRecords_;
    r->unheldRecords = unheldRecords_;
    r->firstUnheld = firstUnheld_;
    r->tableUnheld = tableUnheld_;
    r->missingRecords = missingRecords_;
    r->firstMissing = firstMissing_;
    r->uncovered = uncovered_;
    r->firstUncoveredAt = firstUncoveredAt_;
    r->firstUncoveredOf = firstUncoveredOf_;
    return r;
}

namespace {
TemplateAlgoBuilder<Dedup> gDedupBuilder("Dedup", "Dedup");
}

}  // namespace korva::dedup
