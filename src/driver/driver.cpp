// Driver entry: command line (driver options, algo groups, run mode), help and version, run set-up and teardown.
#include "driver/driver.h"

#include <sys/stat.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <strings.h>
#include <unistd.h>

#include "base/options.h"
#include "base/runstatus.h"
#include "base/sysinfo.h"
#include "base/thread_coop.h"
#include "base/timer.h"
#include "base/version.h"
#include "driver/sharder.h"
#include "driver/walker.h"
#include "output/outputfiles.h"
#include "readdata/alignfile.h"
#include "readdata/bamindex.h"
#include "readdata/cram/cramimpl.h"
#include "readdata/cram/cramref.h"
#include "readdata/fasta.h"
#include "readdata/locus.h"
#include "readdata/qualcaltable.h"
#include "readdata/readcache.h"

namespace korva::inline driver {

int32_t g_progressFlag = 1;

namespace {

// More walker threads than this is a typing error, not a machine.
constexpr long kMaxThreads = 4096;

int processorCount() {
    int n = get_nprocs();
    return n < 0 ? 0 : n;
}

}  // namespace

void ReferenceClose::operator()(FastaReference* reference) const {
    CramRef::drop(reference);
    delete reference;
}

RunInputs::RunInputs() = default;
RunInputs::~RunInputs() = default;

std::vector<BAMHandle*> RunInputs::inputList() const {
    std::vector<BAMHandle*> list;
    for (const auto& h : inputs) list.push_back(h.get());
    return list;
}

std::vector<QualCalTable*> RunInputs::qualCalTableList() const {
    std::vector<QualCalTable*> list;
    for (const auto& t : qualCalTables) list.push_back(t.get());
    return list;
}

std::vector<Algo*> RunInputs::algoList() const {
    std::vector<Algo*> list;
    for (const auto& a : algos) list.push_back(a.get());
    return list;
}

void RunInputs::closeAlgos() {
    for (auto& a : algos) a.reset();
    algos.clear();
}

void RunInputs::abandonAlgos() {
    for (auto& a : algos) (void)a.release();
    algos.clear();
}

bool parseMemorySize(const char* text, int64_t& out) {
    long long v = 0;
    const char* rest = nullptr;
    if (!parseLeadingInteger(skipPlusSign(text), LLONG_MIN, LLONG_MAX, v, &rest)) return false;
    int shift = 0;
    switch (*rest) {
        case 0: break;
        case 'K': case 'k': shift = 10; break;
        case 'M': case 'm': shift = 20; break;
        case 'G': case 'g': shift = 30; break;
        default: return false;
    }
    if (v > (INT64_MAX >> shift)) out = INT64_MAX;
    else if (v < (INT64_MIN >> shift)) out = INT64_MIN;
    else out = int64_t(v) * (int64_t(1) << shift);
    return true;
}

namespace {

// Prints the option's message and ends the run with status 1.
[[noreturn]] void optionError(const char* fmt, const char* a, const char* b = nullptr) {
    fprintf(stderr, fmt, a, b);
    throw ReportedError("option error");
}

// One "--algo" group: argv index of the "--algo" argument and the number of arguments in the group.
struct AlgoGroup {
    int first;
    int count;  // including "--algo"
};

// --interval: a readable file is loaded, anything else is taken as region strings; repeated
// options add up like the parts of one comma list.
void addIntervalOption(DriverOptions& opt, const char* text) {
    auto set = std::make_unique<IntervalSet>();
    bool isFile = access(text, R_OK) == 0;
    bool ok = isFile ? set->load(text) : set->parseRegions(text);
    if (!ok) throw ReportedError("interval error");  // the set printed its line
    if (set->skippedLines() > 0)
        fprintf(stderr, "Warning: %lld %s of %s %s not an interval and %s passed over, the first at %s\n",
                (long long)set->skippedLines(), set->skippedLines() == 1 ? "line" : "lines", text,
                set->skippedLines() == 1 ? "is" : "are", set->skippedLines() == 1 ? "was" : "were",
                set->firstSkipped().c_str());
    // A file that holds no interval adds nothing: when it is all the run has, the run stops at
    // "Empty input intervals", and this line says which file it was.
    if (isFile && set->totalCount() == 0) {
        const long long lines = set->lineCount();
        fprintf(stderr, "Warning: interval file %s holds no interval (%s)\n", text,
                lines == 0 ? "the file is empty"
                           : (std::to_string(lines) + (lines == 1 ? " line, not an interval" : " lines, none an interval"))
                                 .c_str());
    }
    if (isFile) addRunInput(text, "interval file");
    else
        for (std::string& item : numberLikeItems(text))
            opt.numberLikeItems.emplace_back("--interval " + std::string(text), std::move(item));
    if (!opt.intervals) opt.intervals = std::move(set);
    else opt.intervals->append(*set);
}

// --shard_param STEP[/WINDOW]: positive decimal lengths (a '+' taken), parsed whole; false leaves
// both as they were.
bool shardParamOption(DriverOptions& opt, const char* text) {
    std::string copy = text;
    size_t slash = copy.find('/');
    long long step = 0, window = opt.windowLength;
    const std::string stepText = copy.substr(0, slash);
    if (!parseWholeInteger(skipPlusSign(stepText.c_str()), 1, UINT32_MAX, step)) return false;
    if (slash != std::string::npos) {
        const std::string windowText = copy.substr(slash + 1);
        if (!parseWholeInteger(skipPlusSign(windowText.c_str()), 1, UINT32_MAX, window)) return false;
    }
    opt.stepLength = uint32_t(step);
    opt.windowLength = uint32_t(window);
    return true;
}

// --shard: comma-separated regions added to the shard map; repeatable.
void addShardOption(DriverOptions& opt, const char* text) {
    std::string copy = text;
    if (!parseRegionList(copy.data(), opt.shardMap)) throw ReportedError("shard error");
    for (std::string& item : numberLikeItems(text))
        opt.numberLikeItems.emplace_back("--shard " + std::string(text), std::move(item));
}

// --cram_read_options: key=value pairs applied to every CRAM input; an unknown key or a bad
// value prints the key list and ends the run.
void addCramReadOptions(DriverOptions& opt, const char* text) {
    if (!cramOptionsParse(text, opt.cramReadOptions)) {
        cramOptionsHelp();
        throw ReportedError("option error");
    }
}

void prepareIntervals(DriverOptions& opt) {
    if (!opt.intervals) return;
    opt.intervals->pad(opt.intervalPadding);
    opt.intervals->sortAndMerge();
    opt.intervals->toIntervalMap(opt.intervalMap);
}

// getopt_long names an abbreviation that fits several long options ("--sha" for --shard_group_ref_len,
// --shard_group_chr_num, --shard and --shard_param) in its own words, or takes it for the first of
// them when they share a value: the driver's words are read first as getopt_long will read them
// (a value given apart after an option that needs one is skipped), and the first such abbreviation
// is refused, naming the options it could mean. An exact name is never ambiguous. The words after
// --version are not read: it prints the version and ends the run whatever follows it.
void refuseAmbiguousAbbreviation(int argc, char** argv, const OptionTable& table) {
    for (int i = 1; i < argc; ++i) {
        const char* text = argv[i];
        if (!strcmp(text, "--")) return;
        if (text[0] != '-' || !text[1]) continue;
        if (text[1] != '-') {
            // A short option that needs its value takes the next word when nothing follows the letter.
            for (const OptionEntry& e : table.entries())
                if (e.shortLetter == text[1] && e.argKind == required_argument && !text[2]) ++i;
            continue;
        }
        const std::string given(text + 2, strcspn(text + 2, "="));
        std::vector<const OptionEntry*> fits;
        const OptionEntry* exact = nullptr;
        for (const OptionEntry& e : table.entries()) {
            if (given == e.name) exact = &e;
            else if (!strncmp(e.name, given.c_str(), given.size())) fits.push_back(&e);
        }
        if (!exact && fits.size() >= 2) {
            std::string names;
            for (size_t k = 0; k < fits.size(); ++k)
                names += std::string(k == 0 ? "" : k + 1 == fits.size() ? " or " : ", ") + "--" + fits[k]->name;
            optionError("Ambiguous option --%s: it could mean %s\n", given.c_str(), names.c_str());
        }
        const OptionEntry* taken = exact ? exact : fits.size() == 1 ? fits[0] : nullptr;
        // --version ends the run before any later word is looked at.
        if (taken && !strcmp(taken->name, "version")) return;
        if (taken && taken->argKind == required_argument && !strchr(text, '=')) ++i;
    }
}

// Parses the driver part argv[0..argc) into opt through its rows, in command-line order;
// false when the run ends here (--version, printed before any later option is looked at).
// Errors throw ReportedError after their line.
bool parseDriverOptions(int argc, char** argv, const AlgoOptions& rows, OptionTable& table, DriverOptions& opt) {
    int index = 0;
    refuseAmbiguousAbbreviation(argc, argv, table);
    for (int c; (c = table.parse(argc, argv, &index)) != -1;) {
        const AlgoOptions::Row* row = c == 0 ? rows.rows()[size_t(index)].get() : nullptr;
        for (const auto& r : rows.rows())
            if (c != 0 && r->letter() == c) row = r.get();
        if (!row) {
            fprintf(stderr, "Unknown option\n");
            printDriverUsage(argv[0], table);
            throw ReportedError("option error");
        }
        try {
            rows.apply(*row, optarg);
        } catch (const std::invalid_argument& e) {
            optionError("%s\n", e.what());
        }
        if (opt.showVersion) {
            printf("%s\n", kDriverVersion);
            return false;
        }
    }
    // getopt_long has moved the words that are no option to the end: any is a slip ("-i a.bam
    // b.bam" runs on a.bam alone), never passed over.
    if (optind < argc)
        optionError("Unexpected argument %s before the first --algo: every driver option names its own flag (-i "
                    "before each input file), and algo options follow --algo NAME\n",
                    argv[optind]);
    return true;
}

// Decides the run mode and prepares the intervals; contradictions throw InputError.
void decideRunMode(DriverOptions& opt) {
    bool noData = opt.inputPaths.empty() && opt.referencePath.empty();
    bool sharded = !opt.shardMap.empty();
    if (opt.runMode < 0) opt.runMode = noData ? RUN_NON_TRAVERSAL : (sharded ? RUN_SHARDED : RUN_TRAVERSAL);
    if (noData && (opt.runMode == RUN_TRAVERSAL || opt.runMode == RUN_SHARDED))
        throw InputError("No input bam file or reference file is specified");
    if (sharded && opt.runMode != RUN_SHARDED) throw InputError("Non-sharded mode with --shard options");
    if (opt.shardGroupRefLen <= 0) opt.shardGroupRefLen = 1;
    prepareIntervals(opt);
}

// Help mode: every group prints its algo's help. Returns the exit status: 1 when an algo's
// options were refused (its line printed) or a name is no algo (the algos are listed after it),
// else 0.
int runHelp(char** argv, const std::vector<AlgoGroup>& groups, const OptionTable& table) {
    if (groups.empty()) {
        printDriverUsage(argv[0], table);
        return 0;
    }
    DriverContext ctx;
    ctx.runMode = RUN_HELP;
    int status = 0;
    for (size_t g = 0; g < groups.size(); ++g) {
        if (g) fprintf(stderr, "\n");
        if (groups[g].count < 2) {
            fprintf(stderr, "Missing algo name\n");
            continue;
        }
        optind = 1;
        try {
            // The algo prints its help as it is made, and goes at once.
            if (!createAlgo(&ctx, groups[g].count - 1, argv + groups[g].first + 1)) {
                printAlgoList();
                status = 1;
            }
        } catch (const std::exception& e) {
            fprintf(stderr, "%s\n", e.what());
            return 1;
        }
    }
    return status;
}

// Pieces: whole contigs, or the intervals clipped to the contigs (in contig-list order).
// With restricted set (an --interval was given), an empty map gives no piece at all: a
// target list that came out empty (an inverted region, padding that shrank it away) must
// not turn into a whole-genome run.
std::vector<Interval> buildPieces(const std::vector<Contig>& contigs, IntervalMap& intervals, bool restricted) {
    std::vector<Interval> pieces;
    if (intervals.empty()) {
        if (restricted) return pieces;
        for (const Contig& c : contigs) pieces.push_back(Interval{c.name, c.start, c.length});
        return pieces;
    }
    // An interval past its contig's end is clipped to it, with one warning for the run that
    // names the first such interval: a list made for another reference build shows at once.
    int64_t pastEnd = 0;
    std::string firstPastEnd;
    for (const Contig& c : contigs) {
        auto it = intervals.find(c.name);
        if (it == intervals.end()) continue;
        for (const Interval& iv : it->second) {
            if (iv.end != Interval::kOpenEnd && iv.end > c.length && !isNoCoor(c.name) && pastEnd++ == 0)
                firstPastEnd = iv.toString() + " runs past the end of " + c.name + " (length " + std::to_string(c.length) + ")";
            const Locus end = std::min(iv.end, c.length);
            pieces.push_back(Interval{c.name, std::min(std::max(iv.start, c.start), end), end});
        }
        intervals.erase(it);
    }
    if (pastEnd > 0)
        fprintf(stderr, "Warning: interval %s; clipped to the contig end%s\n", firstPastEnd.c_str(),
                pastEnd > 1 ? (", as are " + std::to_string(pastEnd - 1) + " more intervals").c_str() : "");
    // One line for the run: a list made for another reference build can name thousands of contigs.
    if (!intervals.empty())
        fprintf(stderr, "Unknown contig %s, ignored%s\n", intervals.begin()->first.c_str(),
                intervals.size() > 1
                    ? (", as are " + std::to_string(intervals.size() - 1) + " more contigs of the intervals").c_str()
                    : "");
    return pieces;
}

Step recordOf(const std::vector<Interval>& pieces, size_t i, Locus start, Locus end) {
    Step r;
    r.contig = pieces[i].contig;
    r.start = start;
    r.end = end;
    r.pieceIndex = int32_t(i);
    r.stepNumber = 0;
    r.piece = &pieces[i];
    return r;
}

// Step records: one per piece, or in sharded mode the pieces intersected with the shard regions.
std::vector<Step> buildStepRecords(const std::vector<Interval>& pieces, DriverOptions& opt) {
    std::vector<Step> records;
    if (opt.runMode != RUN_SHARDED) {
        for (size_t i = 0; i < pieces.size(); ++i) records.push_back(recordOf(pieces, i, pieces[i].start, pieces[i].end));
        return records;
    }
    mergeIntervalMap(opt.shardMap);
    static const std::vector<Interval> kNone;
    const std::vector<Interval>* shards = &kNone;
    const char* contig = nullptr;
    size_t cursor = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
        const Interval& p = pieces[i];
        if (!contig || strcmp(contig, p.contig) != 0) {
            contig = p.contig;
            cursor = 0;
            auto it = opt.shardMap.find(p.contig);
            shards = it == opt.shardMap.end() ? &kNone : &it->second;
        }
        if (isNoCoor(p.contig)) {
            if (cursor < shards->size()) {
                const Interval& s = (*shards)[cursor];
                records.push_back(recordOf(pieces, i, std::max(s.start, p.start), std::min(s.end, p.end)));
            }
            continue;
        }
        while (cursor < shards->size() && (*shards)[cursor].end <= p.start) ++cursor;
        while (cursor < shards->size() && (*shards)[cursor].start < p.end) {
            const Interval& s = (*shards)[cursor];
            records.push_back(recordOf(pieces, i, std::max(s.start, p.start), std::min(s.end, p.end)));
            if (s.end > p.end) break;  // stays current for the next piece
            ++cursor;
        }
    }
    return records;
}

// One file given twice as an input, by any path (a link, a hard link, "./a.bam"), would feed
// every read of it twice: refused, naming both paths. A path that cannot be looked up is left to
// the opening, which names it.
void refuseRepeatedInputs(const std::vector<std::string>& paths) {
    std::vector<std::pair<std::pair<dev_t, ino_t>, const std::string*>> seen;
    for (const std::string& path : paths) {
        struct stat st;
        if (stat(path.c_str(), &st) != 0) continue;
        for (const auto& [id, first] : seen)
            if (id == std::make_pair(st.st_dev, st.st_ino))
                throw InputError("Input file " + path + " is the same file as input " + *first +
                                 ": every read of it would be used twice");
        seen.emplace_back(std::make_pair(st.st_dev, st.st_ino), &path);
    }
}

// The first names of a list, joined by ", ", and how many more there are.
std::string someNames(const std::vector<std::string>& names) {
    constexpr size_t kShown = 10;
    std::string text;
    for (size_t k = 0; k < names.size() && k < kShown; ++k) text += (k ? ", " : "") + names[k];
    if (names.size() > kShown) text += " and " + std::to_string(names.size() - kShown) + " more";
    return text;
}

// A -q table that knows none of the inputs' read groups (another sample's table) would leave
// every quality as it was: refused, naming its read groups and the inputs'. A table that knows
// some of them is bound as the read cache binds it, with its warnings.
void refuseForeignTables(const std::vector<std::string>& paths, const RunInputs& run) {
    std::vector<std::string> inputGroups;
    for (const ReadGroup& rg : run.cache->header.readGroups)
        if (rg.id) inputGroups.push_back(rg.id);
    for (size_t k = 0; k < run.qualCalTables.size(); ++k) {
        const QualCalTable& table = *run.qualCalTables[k];
        bool knows = false;
        for (const std::string& id : inputGroups) knows |= table.readGroupIndex(id) >= 0;
        if (knows) continue;
        const std::vector<std::string> ids = table.readGroupIds();
        throw InputError("-q table " + paths[k] +
                         " holds none of the inputs' read groups: the table's read groups are " +
                         (ids.empty() ? std::string("none") : someNames(ids)) + "; the inputs' are " +
                         (inputGroups.empty() ? std::string("none") : someNames(inputGroups)));
    }
}

// A Picard list whose @SQ lines are not the reference's (or the inputs') contigs was made for
// another reference: checkHeader said where they differ, this names the list.
[[noreturn]] void refuseIntervalHeader(const IntervalSet& set, const std::string& against) {
    std::string files;
    for (const std::string& f : set.headerFiles()) files += (files.empty() ? "" : " and ") + f;
    throw InputError("Interval list " + files + " does not fit " + against +
                     ": its @SQ header lines must name the same contigs, in the same order, with the same lengths");
}

// A locus copied with separators ("chr1:1,000,000-2,000,000") falls apart at its commas into
// items such as "000": one that names no contig is refused here, before the run passes it over
// as an unknown contig and runs on one base.
void refuseNumberLikeItems(const DriverOptions& opt, const std::map<std::string, int>& contigIds, const char* of) {
    for (const auto& [option, item] : opt.numberLikeItems)
        if (!contigIds.count(item))
            throw InputError("Invalid " + option + ": " + item + " is not a contig of the " + of +
                             "; write positions without separators (1000000, not 1,000,000)");
}

// Set-up and pass of a non-help run: opens the inputs into run, creates the algos and runs the
// threads over the steps.
void setUpAndRun(char** argv, const std::vector<AlgoGroup>& groups, DriverOptions& opt, RunInputs& run,
                 thread_coop* pool, std::string& report) {
    DriverContext& ctx = run.context;
    ctx.runMode = opt.runMode;
    ctx.commandLine = opt.commandLine;
    ctx.pool = pool;

    std::vector<Contig> contigs;
    std::map<std::string, int> contigIds;
    int cramInputs = 0;
    if (!opt.referencePath.empty()) {
        run.reference.reset(new FastaReference(opt.referencePath.c_str()));
        addRunInput(opt.referencePath, "reference");
        addRunInput(run.reference->indexPath(), "reference index");
    }
    FastaReference* reference = run.reference.get();
    ctx.reference = reference;
    refuseRepeatedInputs(opt.inputPaths);
    report += "input file size:";
    for (const std::string& path : opt.inputPaths) {
        struct stat st;
        report += " " + std::to_string(stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1LL);
        run.inputs.emplace_back(openAlignmentFile(path, reference, true));
        BAMHandle* h = run.inputs.back().get();
        // No output may replace a file the run reads, indexes included.
        addRunInput(path, "input");
        for (const std::string& p : {bamIndexPath(path), path + ".crai", path + ".csi"}) addRunInput(p, "input index");
        if (auto* cram = dynamic_cast<CRAMImpl*>(h)) {
            ++cramInputs;
            if (!opt.cramReadOptions.empty()) cramOptionsApply(cram, opt.cramReadOptions);
        }
    }
    report += "\nalgo:";
    if (!run.inputs.empty()) {
        run.cache = std::make_unique<ReadCache>(run.inputList());
        for (const std::string& path : opt.qualCalPaths) {
            run.qualCalTables.emplace_back(loadQualCalTable(path, false));
            addRunInput(path, "-q table");
        }
        refuseForeignTables(opt.qualCalPaths, run);
        if (!run.qualCalTables.empty()) run.cache->setQualCalTables(run.qualCalTableList());
    }
    ReadCache* cache = run.cache.get();
    ctx.reads = cache;
    if (opt.runMode == RUN_TRAVERSAL || opt.runMode == RUN_SHARDED) {
        if (reference) {
            reference->getContigs(contigs, contigIds);
            refuseNumberLikeItems(opt, contigIds, "reference");
            if (cache && cache->header.checkReference(contigs) < 0) throw ReportedError("contig order error");
            if (opt.intervals && !opt.intervals->checkHeader(contigs, 0))
                refuseIntervalHeader(*opt.intervals, "the reference " + reference->path());
        }
        if (cache) {
            // The inputs' merged contigs, in reference order when there is a reference, make the list.
            contigs = cache->header.contigs;
            if (!reference) contigIds.clear();
            for (size_t k = 0; k < contigs.size(); ++k) contigIds[contigs[k].name] = int(k);
            if (!reference) refuseNumberLikeItems(opt, contigIds, "inputs");
            if (opt.intervals && !opt.intervals->checkHeader(contigs, 1))
                refuseIntervalHeader(*opt.intervals, "the inputs");
        }
    }
    ctx.intervals = opt.intervals.get();
    for (const AlgoGroup& g : groups) {
        if (g.count < 2) throw InputError("Missing algo name");
        optind = 1;
        std::unique_ptr<Algo> algo = createAlgo(&ctx, g.count - 1, argv + g.first + 1);
        if (!algo) throw ReportedError("unknown algo");
        report += " " + algo->name();
        run.algos.push_back(std::move(algo));
    }
    // Every input and output is known: what ended runs left beside the outputs is cleared now.
    sweepRunOutputs();
    const std::vector<Algo*> algos = run.algoList();
    report += "\n";
    if (cramInputs) {
        if (opt.debugLevel > 0) opt.debugLevel += 10;
    } else {
        report += "reads: " + std::to_string(cache ? cache->countIndexedReads() : 0) + "\n";
    }

    if (opt.runMode != RUN_NON_TRAVERSAL) {
        bool anyWantsNoCoor = false;
        for (Algo* a : algos) anyWantsNoCoor |= !a->ignoresNoCoor();
        if (!anyWantsNoCoor) opt.skipNoCoor = 1;
        if (!opt.skipNoCoor) {
            contigIds[kNoCoor] = int(contigs.size());
            contigs.push_back(Contig{kNoCoor, 0, 0});
        }
        std::vector<Interval> pieces = buildPieces(contigs, opt.intervalMap, opt.intervals != nullptr);
        std::vector<Step> records = buildStepRecords(pieces, opt);
        opt.pieces = &pieces;
        uint64_t total = 0, steps = 0;
        for (const Step& r : records) {
            if (r.start < r.end) total += r.end - r.start;
            steps += r.start < r.end ? (uint64_t(r.end - r.start) + opt.stepLength - 1) / opt.stepLength : 1;
        }
        if (steps > uint64_t(INT32_MAX))  // step numbers are 32-bit
            throw InputError("Too many steps (" + std::to_string(steps) + ") for step length " + std::to_string(opt.stepLength));
        if (total > 0) report += "contig: " + std::to_string(pieces.size()) + " intervals " + std::to_string(total) + " bases\n";
        else if (pieces.empty()) throw InputError("Empty input intervals");

        auto sharder = std::make_unique<Sharder>(records, opt);
        ScopedTimer execute(getTimer("execute"));
        try {
            pool->spawn(Merger(sharder.get(), algos));
            for (int w = 0; w < opt.threadCount; ++w)
                pool->spawn(Walker(sharder.get(), &contigs, &contigIds, &opt, algos, pool, w));
        } catch (...) {
            // The threads already started cannot be called back: the run ends here.
            std::string why = describeException(std::current_exception());
            abortRun("Cannot start the run's threads: " + why);
        }
        pool->joinAll();
        execute.stop();
    }
}

// Set-up, run and teardown of a non-help run.
int runDriver(char** argv, const std::vector<AlgoGroup>& groups, DriverOptions& opt) {
    std::string report = "sw version: ";
    report += kDriverVersion;
    report += "\n";
    report += getSystemInfo();
    report += "threads: " + std::to_string(opt.threadCount) + " max " + std::to_string(processorCount()) + "\n";
    auto pool = std::make_unique<thread_coop>(getTimer("idle"));
    auto run = std::make_unique<RunInputs>();
    opt.run = run.get();
    // The outputs are renamed into place together at the end, once every algo has finished.
    holdCommitsForRun();
    try {
        setUpAndRun(argv, groups, opt, *run, pool.get(), report);
    } catch (...) {
        // driverMain prints the line (a file error printed its own, naming the file) and ends
        // the run with status 1. The algos made so far are not destroyed: they would finish
        // outputs of a run that never started (their pending files go at exit).
        run->abandonAlgos();
        throw;
    }

    // Teardown: algos close their outputs in their destructors, in creation order; then every
    // output of a run that did not fail is renamed into place, and none of a run that did; then
    // the step folders go with whatever a failed step left in them, then the inputs.
    run->closeAlgos();
    if (runFailed()) {
        discardRunOutputs();
    } else {
        try {
            commitRunOutputs();
        } catch (const ReportedError&) {
            setRunFailed();  // its line is out, printed before a signal held in the commit could end the run
        } catch (const std::exception& e) {
            setRunFailed(e);
        }
    }
    removeStepFolders();
    forgetRunFiles();
    opt.run = nullptr;
    run.reset();
    // What could not be removed is tried once more and named now, before the report, not as the process exits.
    removeRegistered();
    printTimers(report, false);
    fputs(report.c_str(), stderr);
    fflush(stderr);
    pool.reset();
    return runFailed() || runIncomplete() ? 1 : 0;
}

}  // namespace

namespace {
int runMain(int argc, char** argv);
}  // namespace

void addDriverOptionRows(AlgoOptions& rows, DriverOptions& opt) {
    opt.threadCount = std::max(1, processorCount());  // a run needs at least one walker
    // Each refusal is one line of its own, the value in it; none adds a line of bounds. Numbers
    // are read as strtol reads them, so "+2" is 2; a blank before the digits is still refused.
    rows.text("reference", "Reference file (FASTA)", opt.referencePath).letter('r');
    rows.paths("input", "Read sequence input file (BAM/CRAM)", opt.inputPaths).letter('i');
    rows.paths("qual_cal", "Base quality calibration table", opt.qualCalPaths).letter('q');
    rows.integer("thread_count", "Number of threads", opt.threadCount)
        .plusSign()
        .letter('t')
        .range(1, kMaxThreads)
        .boundsInMessage()
        .message("Invalid thread count ");
    rows.custom("interval", "Interval string or file (BED/Picard)", [&opt](const char* text) {
        addIntervalOption(opt, text);
        return true;
    });
    rows.integer("interval_padding", "Amount to pad all intervals", opt.intervalPadding)
        .plusSign()
        .message("Invalid --interval_padding ");
    rows.flag("skip_no_coor", "Skip unmapped reads", opt.skipNoCoor);
    rows.flag("passthru", nullptr, opt.runMode, RUN_NON_TRAVERSAL);
    rows.custom("scheduler_capacity", nullptr,
                [&opt](const char* text) {
                    long long v = 0;
                    if (!parseWholeInteger(skipPlusSign(text), 1, INT32_MAX, v)) return false;
                    opt.schedulerCapacity = uint32_t(v);
                    return true;
                })
        .range(1, INT32_MAX)
        .integral()
        .boundsInMessage()
        .message("Invalid --scheduler_capacity ")
        .startsAt([&opt] { return std::to_string(opt.schedulerCapacity); });
    rows.integer("shard_group_ref_len", nullptr, opt.shardGroupRefLen).plusSign().message("Invalid --shard_group_ref_len ");
    rows.integer("shard_group_chr_num", nullptr, opt.shardGroupChrNum)
        .plusSign()
        .range(1, INT32_MAX)
        .boundsInMessage()
        .message("Invalid --shard_group_chr_num ");
    rows.choice("inter_shard_group_steal_policy", nullptr, opt.interStealPolicy, {{"least", 0}, {"most", 1}, {"random", 2}},
                true)
        .message("Invalid --inter_shard_group_steal_policy ", true, ", least/most/random expected");
    rows.choice("intra_shard_group_steal_policy", nullptr, opt.intraStealPolicy, {{"first", 0}, {"last", 1}, {"random", 2}},
                true)
        .message("Invalid --intra_shard_group_steal_policy ", true, ", first/last/random expected");
    // Nothing could ever be held back under a capacity of 0 or less: refused, not a stall.
    rows.custom("scheduler_memory_capacity", nullptr,
                [&opt](const char* text) {
                    int64_t bytes = 0;
                    if (!parseMemorySize(text, bytes) || bytes <= 0) return false;
                    opt.schedulerMemoryCapacity = bytes;
                    return true;
                })
        .message("Invalid scheduler_memory_capacity ")
        .startsAt([&opt] { return std::to_string(opt.schedulerMemoryCapacity); });
    rows.custom("shard", nullptr, [&opt](const char* text) {
        addShardOption(opt, text);
        return true;
    });
    // Cutting and walking advance by these lengths: 0 would never end.
    rows.custom("shard_param", nullptr, [&opt](const char* text) { return shardParamOption(opt, text); })
        .message("Invalid --shard_param ", true, ", step and window lengths must be positive")
        .startsAt([&opt] { return std::to_string(opt.stepLength) + "/" + std::to_string(opt.windowLength); });
    rows.integer("debug", nullptr, opt.debugLevel).plusSign().message("Invalid --debug ");
    rows.integer("progress", nullptr, g_progressFlag).plusSign().message("Invalid --progress ");
    rows.custom("cram_read_options", nullptr, [&opt](const char* text) {
        addCramReadOptions(opt, text);
        return true;
    });
    rows.flag("version", "Display version string", opt.showVersion);
    rows.flag("help", "Display help information", opt.runMode, RUN_HELP).letter('h');
}

void printAlgoList() {
    fprintf(stderr, "Available algos:\n");
    for (const std::string& name : listAlgoNames()) fprintf(stderr, "  %s\n", name.c_str());
}

void printDriverUsage(const char* program, const OptionTable& table) {
    fprintf(stderr, "Usage: %s [options] --algo <algo_name> [algo_options]\n", program);
    table.printUsage(stderr, "\nOptions:");
    fprintf(stderr, "\nFor algo specific help information, type\n");
    fprintf(stderr, "    %s --help --algo <algo_name>\n", program);
    fprintf(stderr, "\n");
    printAlgoList();
}

int driverMain(int argc, char** argv) {
    // Before any file is opened: the descriptors an output may name (/dev/fd/N) are those the run was given.
    noteGivenDescriptors();
    // Whatever escapes the run (memory or threads running out while setting up) ends it with
    // one line saying what, never an abort.
    try {
        return runMain(argc, argv);
    } catch (...) {
        std::exception_ptr e = std::current_exception();
        abortRun(alreadyReported(e) ? std::string() : describeException(e));
    }
}

namespace {

int runMain(int argc, char** argv) {
    DriverOptions opt;
    AlgoOptions rows("");
    addDriverOptionRows(rows, opt);
    OptionTable table(rows.entries());
    if (argc <= 1) {
        printDriverUsage(argv[0], table);
        return 0;
    }
    std::vector<AlgoGroup> groups;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--algo") != 0) continue;
        if (!groups.empty()) groups.back().count = i - groups.back().first;
        groups.push_back({i, argc - i});
    }
    int driverArgc = groups.empty() ? argc : groups.front().first;

    opt.commandLine = argv[0];
    for (int i = 1; i < driverArgc; ++i) opt.commandLine += std::string(" ") + argv[i];

    if (!parseDriverOptions(driverArgc, argv, rows, table, opt)) return 0;
    decideRunMode(opt);
    if (opt.runMode == RUN_HELP) return runHelp(argv, groups, table);
    if (groups.empty()) {
        fprintf(stderr, "Please specify at least one algo.\n");
        printDriverUsage(argv[0], table);
        return 1;
    }
    return runDriver(argv, groups, opt);
}

}  // namespace

}  // namespace korva::inline driver
