// TNnovo algo: option routing to the inner short-variant caller and evidence collector, the combined engine, the end-of-run detection and the merge of both call sets into one indexed VCF.
#include "algo/onco/tnnovo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "algo/assembler/assemblyoptions.h"
#include "algo/onco/tnhaplotypernovo.h"
#include "algo/sv/svdetect.h"
#include "algo/sv/tnsv.h"
#include "base/linereader.h"
#include "base/options.h"
#include "base/process.h"
#include "base/runstatus.h"
#include "base/timer.h"
#include "output/outputfiles.h"
#include "output/outputname.h"
#include "readdata/fasta.h"
#include "readdata/genomeindex.h"
#include "readdata/iohandle.h"
#include "readdata/readcache.h"
#include "readdata/vcfcache.h"
#include "readdata/vcfheader.h"
#include "readdata/vcfwriter.h"

namespace korva::onco {

using assembler::AssemblyRowsOf;
using assembler::addAssemblyOptions;
using sv::SvDetectStatus;
using sv::TNsv;
using sv::detectStructuralVariants;

namespace {

TemplateAlgoBuilder<TNnovo> tnnovoBuilder("TNnovo", "__INTERNAL__");

// The groups TNnovo routes its options by: to the evidence collector, to the short-variant
// caller (as well as the assembly group), or to both.
constexpr uint32_t kToSv = OptionGroup::FirstFree;
constexpr uint32_t kToCaller = OptionGroup::FirstFree << 1;
// Handed-on numbers read here first, so that a bad one fails before any inner algo is made.
constexpr uint32_t kReadFirst = OptionGroup::FirstFree << 2;

const char* const kHapFile = "novo_hap.vcf";
const char* const kSvDataFile = "novo_sv.data";
const char* const kSvFile = "novo_sv.vcf";
const char* const kMapPrefix = "sv_map_tmp";

// Live engines of every TNnovo: the final run waits until the walkers have released theirs,
// since the inner algos go away with it.
std::mutex g_engineLock;
std::condition_variable g_engineGone;

std::pair<std::string, std::string> splitPath(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// One data line of the merge: its text (line end kept), contig index, [start, end) and, for
// SV records, the mask window.
struct MergeRecord {
    std::string text;
    int32_t contig = -1;
    int32_t start = 0;
    int32_t end = 0;
    int32_t maskStart = 0;
    int32_t maskEnd = 0;
};

// Data lines of a VCF text stream, each with its line end; lines beginning with '#' are skipped.
class DataLines {
public:
    DataLines(IOHandle* in, const std::string& path)
        : in_(handleLineSource(in), path, static_cast<size_t>(maxVcfRecordSize()), "VCF file") {}
    bool next(std::string& line) {
        while (in_.next()) {
            if (in_.line()[0] == '#') continue;
            line = in_.line();
            line += '\n';
            return true;
        }
        return false;
    }
    uint64_t lineNo() const { return uint64_t(in_.lineNumber()); }

private:
    LineReader in_;
};

// Parses text into rec (contig index from the numbering); false, with a warning, for a line
// that does not parse or names a contig outside the numbering.
bool parseRecord(const std::string& text, const std::map<std::string, int32_t>& numbering, const std::string& path,
                 uint64_t lineNo, MergeRecord& rec, std::string* info) {
    std::string copy = text;
    while (!copy.empty() && (copy.back() == '\n' || copy.back() == '\r')) copy.pop_back();
    VCFCache::Record r;
    if (VCFCache::parseLine(r, copy.data()) != 0) {
        fprintf(stderr, "Warning: %s: line %llu is not a VCF record; skipped\n", path.c_str(),
                (unsigned long long)lineNo);
        return false;
    }
    auto it = numbering.find(r.chrom());
    if (it == numbering.end()) {
        fprintf(stderr, "Warning: %s: line %llu names contig %s, which the reference lacks; skipped\n", path.c_str(),
                (unsigned long long)lineNo, r.chrom());
        return false;
    }
    rec.text = text;
    rec.contig = it->second;
    rec.start = r.start;
    rec.end = r.end;
    if (info) *info = r.info();
    return true;
}

// The merged output's writer: a merge that fails part-way drops its output (and index) instead
// of putting a partial file in place of the output (VCFWriter::abandon).
using MergeWriter = VCFWriter;

// The integer at text, 0 when none.
long leadingInt(const char* text) { return text ? strtol(text, nullptr, 10) : 0; }

int32_t clampInt(long long v) { return int32_t(std::clamp<long long>(v, INT32_MIN, INT32_MAX)); }

}  // namespace

// ---------------------------------------------------------------- the merge

void svMaskRange(const char* info, int32_t start, int32_t end, int32_t ext, int32_t& maskStart, int32_t& maskEnd) {
    long long lo = start, hi = end;
    // The first ";"-separated token that begins with "END=" (not CIEND=).
    for (const char* t = info; t && *t;) {
        if (strncmp(t, "END=", 4) == 0) {
            hi = leadingInt(t + 4);
            break;
        }
        const char* semi = strchr(t, ';');
        if (!semi) break;
        t = semi + 1;
    }
    if (info && strstr(info, "IMPRECISE")) {
        if (const char* cipos = strstr(info, "CIPOS=")) {
            lo += leadingInt(cipos + 6);
            if (lo < 0) lo = 0;
        }
        if (const char* ciend = strstr(info, "CIEND=")) {
            if (const char* comma = strchr(ciend, ',')) hi += leadingInt(comma + 1);
            if (hi < 0) hi = 0;
        }
    }
    maskStart = lo > ext ? clampInt(lo - ext) : 0;
    maskEnd = clampInt(hi + ext);
}

void addSvHeaderLines(VCFHeader& header) {
    static const char* const kInfos[][4] = {
        {"SVTYPE", "1", "String", "\"Type of structural variant\""},
        {"SVLEN", ".", "Integer", "\"Difference in length between REF and ALT alleles\""},
        {"END", "1", "Integer", "\"End position of the variant described in this record\""},
        {"CIPOS", "2", "Integer", "\"Confidence interval around POS for imprecise variants\""},
        {"CIEND", "2", "Integer", "\"Confidence interval around END for imprecise variants\""},
        {"IMPRECISE", "0", "Flag", "\"Imprecise structural variation\""},
        {"SOMATIC", "0", "Flag", "\"Somatic structural variation\""},
    };
    for (const auto& i : kInfos)
        if (!header.findDefinition("INFO", i[0])) header.addInfo(i[0], i[1], i[2], i[3]);
    static const char* const kAlts[][2] = {
        {"DEL", "\"Deletion\""},
        {"DUP", "\"Duplication\""},
        {"INV", "\"Inversion\""},
    };
    for (const auto& a : kAlts)
        if (!header.findDefinition("ALT", a[0])) header.addDefinition("ALT", a[0], "Description", a[1], nullptr);
    if (!header.findDefinition("FORMAT", "GT")) header.addStandardFormat("GT");
}

std::string svLineForSamples(const std::string& line, size_t samples) {
    // The first eight columns stay as written; FORMAT and the sample columns are rebuilt.
    size_t cut = 0;
    int tabs = 0;
    for (; cut < line.size(); ++cut) {
        if (line[cut] == '\t' && ++tabs == 8) break;
        if (line[cut] == '\n' || line[cut] == '\r') break;
    }
    std::string out = line.substr(0, cut);
    if (samples > 0) {
        out += "\tGT";
        for (size_t k = 0; k < samples; ++k) out += "\t./.";
    }
    out += '\n';
    return out;
}

void mergeNovoOutputs(const std::string& hapPath, const std::string& svPath, const std::string& output,
                      const std::vector<std::string>& contigs, int32_t maskExt) {
    std::map<std::string, int32_t> numbering;
    for (size_t k = 0; k < contigs.size(); ++k) numbering.emplace(contigs[k], int32_t(k));

    std::unique_ptr<IOHandle> hapIn(openIOHandle(hapPath.c_str(), "r"));
    if (!hapIn) throw InputError("Failed to open file " + hapPath + ", " + strerror(errno));
    std::unique_ptr<IOHandle> svIn(openIOHandle(svPath.c_str(), "r"));
    if (!svIn) throw InputError("Failed to open file " + svPath + ", " + strerror(errno));

    VCFHeader header;
    header.read(hapIn.get(), hapPath);
    if (hapIn->seek(0, SEEK_SET) != 0)
        throw InputError("Failed to read " + hapPath + ": " + hapIn->error_string());
    addSvHeaderLines(header);
    const size_t samples = header.samples.size();

    // Every SV record in memory (they are few), ordered by contig and start.
    std::vector<MergeRecord> svs;
    {
        DataLines reader(svIn.get(), svPath);
        std::string line, info;
        while (reader.next(line)) {
            MergeRecord rec;
            if (!parseRecord(line, numbering, svPath, reader.lineNo(), rec, &info)) continue;
            rec.text = svLineForSamples(line, samples);
            if (maskExt != -1) svMaskRange(info.c_str(), rec.start, rec.end, maskExt, rec.maskStart, rec.maskEnd);
            svs.push_back(std::move(rec));
        }
    }
    std::stable_sort(svs.begin(), svs.end(), [](const MergeRecord& a, const MergeRecord& b) {
        return a.contig != b.contig ? a.contig < b.contig : uint32_t(a.start) < uint32_t(b.start);
    });
    // Per contig, the records in start order have non-decreasing mask starts; the running
    // largest mask end of each prefix tells whether any window of the prefix reaches a call.
    std::vector<int32_t> reach(svs.size());
    for (size_t k = 0; k < svs.size(); ++k)
        reach[k] = (k > 0 && svs[k - 1].contig == svs[k].contig) ? std::max(reach[k - 1], svs[k].maskEnd)
                                                                 : svs[k].maskEnd;
    auto masked = [&](const MergeRecord& h) {
        if (maskExt == -1) return false;
        auto first = std::lower_bound(svs.begin(), svs.end(), h.contig,
                                      [](const MergeRecord& s, int32_t c) { return s.contig < c; });
        // The last record of the contig whose window starts before the call ends.
        auto last = std::partition_point(first, svs.end(), [&](const MergeRecord& s) {
            return s.contig == h.contig && s.maskStart < h.end;
        });
        if (last == first) return false;
        return reach[size_t(last - svs.begin()) - 1] > h.start;
    };

    GenomeIndex::Param param;
    param.type = "vcf";
    MergeWriter writer("TNnovo", param);
    writer.open(output.c_str());
    try {
    std::vector<Contig> list;
    for (const std::string& c : contigs) list.push_back(Contig{c.c_str(), 0, 0});
    writer.index()->setContigs(list);
    writer.writeHeader(header);
    IOHandle* out = writer.output();
    VCFWriter::Result done;
    int32_t current = -1;
    auto endContig = [&]() {
        writer.endContig(done);
        writer.finishContig(std::move(done.ci));
    };
    auto write = [&](const MergeRecord& r) {
        if (r.contig != current) {
            if (current >= 0) endContig();
            current = r.contig;
            writer.beginContig(contigs[size_t(r.contig)].c_str());
        }
        VCFWriter::IndexEntryGuard guard(&writer, uint32_t(r.start), uint32_t(r.end));
        if (out->write(r.text.data(), r.text.size()) != ssize_t(r.text.size()))
            throw InputError("TNnovo: failed to write to file " + output + ", " + out->error_string());
    };

    size_t next = 0;
    DataLines reader(hapIn.get(), hapPath);
    std::string line;
    MergeRecord h;
    while (reader.next(line)) {
        if (!parseRecord(line, numbering, hapPath, reader.lineNo(), h, nullptr)) continue;
        // SV records up to the call's position go first (first at equal positions).
        while (next < svs.size() && (svs[next].contig < h.contig ||
                                     (svs[next].contig == h.contig && uint32_t(svs[next].start) <= uint32_t(h.start))))
            write(svs[next++]);
        if (!masked(h)) write(h);
    }
    while (next < svs.size()) write(svs[next++]);
    if (current >= 0) endContig();
    } catch (...) {
        writer.abandon();
        throw;
    }
    writer.close();
}

// ---------------------------------------------------------------- the algo

TNnovo::TNnovo(DriverContext* context, int argc, char** argv) : TypedAlgo(context, argv[0], MODE_TRAVERSAL) {
    bool mapGiven = false;
    AlgoOptions options(name_, AlgoOptions::Unknown::Perror);
    // Rows handed on are only collected here; the inner algos read their values.
    auto route = [&](const char* name, const char* help, uint32_t to, int argKind = required_argument) {
        options.custom(name, help, [](const char*) { return true; }, argKind).group(to);
    };
    int32_t unreadNumber = 0;
    for (const TNsv::NumberRow& r : TNsv::kNumberRows)
        options.integer(r.name, nullptr, unreadNumber).range(r.lowest, INT32_MAX).group(kToSv | kReadFirst);
    route("normal_sample", nullptr, kToSv | kToCaller);
    route("tumor_sample", nullptr, kToSv | kToCaller);
    TNhaplotyper::Param unread;
    AssemblyRowsOf assembly;
    assembly.minBaseQualHelp = "Minimal base quality to consider (default: 10)";
    assembly.phasing = [](const char*) { return true; };
    assembly.lastAssembleMode = 4;
    addAssemblyOptions(options,
                       {unread.min_base_qual, unread.pcr_indel_model, unread.phmm_chunk_size, unread.prune_factor,
                        unread.assemble_mode, unread.resample_depth, unread.resample_read_len, unread.fg},
                       assembly);
    route("dbsnp", "dbSNP file", kToCaller);
    route("cosmic", "Cosmic file", kToCaller);
    route("pon", "Panel-of-normal file", kToCaller);
    route("detect_pon", "Turn on PON VCF generation mode", kToCaller, no_argument);
    route("pon_sample", "Sample name used in PON mode", kToCaller);
    route("min_init_tumor_lod", "Minimum tumorLOD for canidate selection (default: 4.0)", kToCaller);
    route("min_init_normal_lod", "Minimum normalLOD for canidate selection (default: 0.5)", kToCaller);
    route("min_tumor_lod", "Minimum tumorLOD (default: 6.3)", kToCaller);
    route("min_normal_lod", "Minimum normalLOD (default: 2.2)", kToCaller);
    route("min_dbsnp_normal_lod", "Minimum normalLOD at dbSNP site (default: 5.5)", kToCaller);
    for (const char* name : {"max_normal_alt_cnt", "max_normal_alt_qsum", "max_normal_alt_frac", "min_tumor_allele_frac"})
        route(name, nullptr, kToCaller);
    route("tumor_contamination_frac", "Estimated tumor contamination fraction (default: 0.)", kToCaller);
    route("normal_contamination_frac", "Estimated normal contamination fraction (default: 0.)", kToCaller);
    for (const char* name : {"contamination_downsample_mode", "kmer_sizes", "min_mapq", "no_mapq_cap",
                             "ignore_normal_lod_loc"})
        route(name, nullptr, kToCaller);
    options.integer("call_mode", nullptr, unreadNumber).group(kToCaller | kReadFirst);
    // Bases either side of an SV call; -1 masks nothing.
    options.integer("sv_mask_ext", "Mask range for detected sv (default: 1000)", maskExt_).range(-1, INT32_MAX);
    options.custom("sv_map_cmd", "Command to re-align low mapping qual reads", [&](const char* v) {
        mapCommand_ = v;
        mapGiven = true;
        return true;
    });
    options.flag("output_sv_pileup", nullptr, outputPileup_);
    options.flag("sv_debug", nullptr, svDebug_);
    if (helpMode()) {
        options.printUsage(stderr, "driver -i input.bam -r reference.fasta [driver_options] \\\n         --algo %s [algo_options] output.vcf[.gz]");
        return;
    }
    int first = 0;
    for (const auto& [row, value] : options.collect(argc, argv, &first)) {
        const std::string key = row->name();
        if (row->inGroup(kToSv)) svOptions_[key] = value ? value : "";
        if (row->inGroup(kToCaller | OptionGroup::Assembly)) {
            // Repeated known-site lists accumulate; any other option keeps its last value.
            if (key != "cosmic" && key != "pon") hapOptions_.erase(key);
            hapOptions_.emplace(key, value);
        }
        if (row->rowGroup() == OptionGroup::Own || row->inGroup(kReadFirst)) options.apply(*row, value);
    }
    optind = first;
    const int nargs = argc - optind;
    if (nargs < 1) throw std::invalid_argument(name_ + ": missing output file");
    if (nargs > 1) throw std::invalid_argument(name_ + ": extra argument after output");
    outputPath_ = argv[optind];
    if (mapGiven) {
        std::string error, program;
        if (!splitCommandWords(mapCommand_, mapWords_, error))
            throw std::invalid_argument(name_ + ": invalid sv_map_cmd: " + error);
        if (!findProgram(mapWords_[0], &program))
            throw std::invalid_argument(name_ + ": cannot run sv_map_cmd " + mapWords_[0]);
        addRunInput(program, name_ + " --sv_map_cmd");
    }
    if (outputPileup_ && context_ && context_->reads)
        for (const Contig& c : context_->reads->header.contigs)
            for (const char* kind : {"sv_normal_pileup_", "sv_tumor_pileup_"})
                addRunInput(kind + std::string(c.name) + ".bpu", name_ + " --output_sv_pileup");
    // The output is written at the end of the run: a name that cannot be taken fails now (a
    // folder that cannot be written, when the private folder is made below).
    reserveRunOutput(outputPath_, name_, vcfIndexKind(outputPath_));

    // The intermediate files live in a folder of their own beside the output (or in the
    // temporary folder for a device or pipe), private to this run.
    const std::string file = splitPath(outputPath_).second;
    std::string pattern = workFolderOf(outputPath_) + "/." + file + ".novo-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data()))
        throw InputError(name_ + ": cannot create a folder for intermediate files beside " + outputPath_ + ": " +
                         strerror(errno));
    folder_ = name.data();
    registerCleanup(folder_, true);
    addPrivateFolder(folder_);  // the inner outputs are read back before the run ends
    try {
        std::string hapPath = folder_ + "/" + kHapFile, svPath = folder_ + "/" + kSvDataFile;
        char* hapArgs[] = {hapPath.data()};
        hap_ = std::make_unique<TNhaplotyperNovo>(context, "TNhaplotyer", hapOptions_, 1, hapArgs);
        char* svArgs[] = {svPath.data()};
        sv_ = std::make_unique<TNsv>(context, "TNsv", svOptions_, 1, svArgs);
    } catch (...) {
        hap_.reset();
        sv_.reset();
        removeFolder();
        throw;
    }
}

TNnovo::~TNnovo() {
    // A run that never reached its end closes the inner outputs here; they go with the folder.
    sv_.reset();
    hap_.reset();
    removeFolder();
}

void TNnovo::removeFolder() {
    if (folder_.empty()) return;
    if (keepFolder_) {
        unregisterCleanup(folder_);
    } else {
        removeFolderWithFiles(folder_);
        unregisterCleanup(folder_);
    }
    folder_.clear();
}

void TNnovo::init() {
    // Detection needs the evidence of the whole genome: no sharded runs.
    Algo::init();
    if (!hap_) return;  // help mode
    hap_->init();
    sv_->init();
    // Once the inner algos have named what they read (a clash with one of those is said first).
    checkOutputEnding(outputPath_, name_, OutputFormat::Vcf, vcfWrites(name_));
}

void TNnovo::mergeResult(const Step& step, std::unique_ptr<Result> r) {
    if (r->hap) hap_->merge(step, std::move(r->hap));
    if (r->sv) sv_->merge(step, std::move(r->sv));
}

std::unique_ptr<Algo::Engine> TNnovo::createEngine(DriverContext* walkerContext, int index) {
    return std::make_unique<Engine>(walkerContext, this, index);
}

namespace {
// Engines alive per algo, and whether its final run has begun (no inner engines after that).
std::map<const TNnovo*, std::pair<int, bool>> g_engines;
}  // namespace

TNnovo::Engine::Engine(DriverContext* context, TNnovo* algo, int index) : Algo::Engine(context, algo), novo_(algo) {
    std::lock_guard<std::mutex> g(g_engineLock);
    auto& state = g_engines[algo];
    if (state.second) return;  // a walker that came after the last step
    hap_ = algo->hap_->createEngine(context, index);
    try {
        sv_ = algo->sv_->createEngine(context, index);
    } catch (...) {
        hap_.reset();
        throw;
    }
    ++state.first;
}

TNnovo::Engine::~Engine() {
    if (!hap_ && !sv_) return;
    hap_.reset();
    sv_.reset();
    std::lock_guard<std::mutex> g(g_engineLock);
    --g_engines[novo_].first;
    g_engineGone.notify_all();
}

void TNnovo::Engine::widen() {
    start = std::min(hap_->start, sv_->start);
    end = std::max(hap_->end, sv_->end);
}

void TNnovo::Engine::beginShard() {
    Algo::Engine::beginShard();
    if (!hap_) return;
    hap_->beginShard();
    sv_->beginShard();
    widen();
}

void TNnovo::Engine::process(Locus begin, Locus end) {
    if (!hap_) return;
    hap_->process(begin, end);
    sv_->process(begin, end);
    widen();
}

std::unique_ptr<Algo::Result> TNnovo::Engine::takeResult() {
    if (!hap_) return std::make_unique<Result>(nullptr, nullptr);
    std::unique_ptr<Algo::Result> h = hap_->takeResult();
    std::unique_ptr<Algo::Result> s = sv_->takeResult();
    return std::make_unique<Result>(std::move(h), std::move(s));
}

void TNnovo::finish() {
    if (!hap_) return;
    {
        // The walkers release their engines after their last step, which may be later than the
        // last merge: the inner algos stay until every inner engine is gone.
        std::unique_lock<std::mutex> g(g_engineLock);
        auto& state = g_engines[this];
        state.second = true;
        g_engineGone.wait(g, [&] { return state.first == 0; });
        g_engines.erase(this);
    }
    // Closing the inner outputs: the short-variant VCF with its index, the evidence file.
    hap_.reset();
    sv_.reset();
    if (runFailed()) return;  // some part of the run failed: nothing to detect from

    const std::string evidence = folder_ + "/" + kSvDataFile, svCalls = folder_ + "/" + kSvFile;
    std::vector<std::string> pileups;
    if (outputPileup_) pileups = {"sv_normal_pileup", "sv_tumor_pileup"};
    const char* reference = context_ && context_->reference ? context_->reference->path().c_str() : nullptr;
    SvDetectStatus status;
    {
        ScopedTimer timer(getTimer("sv_detect"));
        status = detectStructuralVariants(evidence.c_str(), svCalls.c_str(), reference, pileups, svDebug_, mapWords_,
                                          folder_ + "/" + kMapPrefix);
    }
    if (status == SvDetectStatus::Failed) {
        setRunFailed();
    } else {
        std::vector<std::string> contigs;
        if (context_ && context_->reads)
            for (const Contig& c : context_->reads->header.contigs) contigs.push_back(c.name);
        try {
            ScopedTimer timer(getTimer("novo_merge"));
            mergeNovoOutputs(folder_ + "/" + kHapFile, svCalls, outputPath_, contigs, maskExt_);
        } catch (const std::exception& e) {
            setRunFailed(e);
        }
        // The direct calls are in the output, which stands; the run still fails.
        if (status == SvDetectStatus::RealignFailed) setRunIncomplete();
    }
    if (svDebug_) {
        keepFolder_ = true;
        fprintf(stderr, "%s: intermediate files kept in %s\n", name_.c_str(), folder_.c_str());
    }
}

}  // namespace korva::onco
