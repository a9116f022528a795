// GVCFtyper: options, input checks and header merge, and the per-position merge of gVCF records into joint calls.
#include "algo/vcall/gvcftyper.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "base/linereader.h"
#include "base/options.h"
#include "base/runstatus.h"
#include "base/timer.h"
#include "output/outputfiles.h"
#include "readdata/fasta.h"
#include "readdata/locus.h"

namespace korva::vcall {

namespace {

// Ploidies above this are not genotyped (genotype counts grow as C(alleles + P - 1, P)).
constexpr int kMaxPloidy = 64;

// One-byte codes for symbolic alleles sit below 0x20, under the letters, '*' and '.', so this test
// alone tells a code from sequence. The uint8_t cast keeps bytes of 0x80 and above from comparing
// as negative numbers and passing.
bool isSymbolic(const Allele& a) { return a.length == 1 && uint8_t(a.bases[0]) < 0x20; }
bool isNonRef(const Allele& a) { return a.length == 1 && a.bases[0] == char(kNonRefAlleleCode); }
bool isStar(const Allele& a) { return a.length == 1 && a.bases[0] == '*'; }

// One ALT item as an allele: symbolic texts become their one-byte code ("<*:DEL>" reads as "*");
// an unknown symbolic text gets length 0 and takes no part.
Allele altItem(const char* text, size_t len) {
    // The allele points into the caller's text and is not terminated, so it is valid only while
    // that text lives and must be read with its length.
    Allele a;
    a.bases = text;
    a.length = int(len);
    if (len == 9 && memcmp(text, "<NON_REF>", 9) == 0) {  // the common case, without a table search
        a.bases = nonRefAllele.bases;
        a.length = 1;
    } else if (len > 2 && text[0] == '<' && text[len - 1] == '>') {
        const char* code = encodeSymbolicAllele(text, int(len));
        // A deletion written as a symbolic allele becomes the same '*' as a plain one, so isStar
        // is the only test later steps need for either spelling.
        if (code[0] == char(kDelAlleleCode)) {
            a.bases = starAllele.bases;
            a.length = 1;
        } else {
            a.bases = code;
            a.length = code[0] ? 1 : 0;
        }
    }
    return a;
}

// True when an ALT column holds an allele that can be merged (not ".", "*", <NON_REF> or <*:DEL>).
bool hasRealAllele(const char* alt) {
    // Walks the column in place and stops at the first usable allele. An empty column, an empty
    // item or an unknown symbolic text does not count, so a pure reference block gives false.
    for (const char* p = alt; *p;) {
        const char* comma = strchr(p, ',');
        size_t len = comma ? size_t(comma - p) : strlen(p);
        if (len > 0 && !(len == 1 && (p[0] == '.' || p[0] == '*'))) {
            Allele a = altItem(p, len);
            if (a.length > 0 && !isNonRef(a) && !isStar(a)) return true;
        }
        if (!comma) break;
        p = comma + 1;
    }
    return false;
}

// Splits text at sep into (pointer, length) pieces; at most `limit` pieces (the last runs to the end).
void splitFields(const char* text, const char* end, char sep, std::vector<std::pair<const char*, size_t>>& out) {
    // The pieces point into text and nothing is copied. There is one piece more than there are
    // separators: empty text gives one empty piece, and a trailing separator gives an empty last
    // piece, so out is never empty on return.
    out.clear();
    const char* p = text;
    for (;;) {
        const char* q = static_cast<const char*>(memchr(p, sep, size_t(end - p)));
        if (!q) {
            out.emplace_back(p, size_t(end - p));
            return;
        }
        out.emplace_back(p, size_t(q - p));
        p = q + 1;
    }
}

// An empty piece counts as missing too, just like ".".
bool isDot(const std::pair<const char*, size_t>& f) { return f.second == 0 || (f.second == 1 && f.first[0] == '.'); }

// Reads a leading run of digits and ignores the rest, so "." and an empty piece both give 0.
// Callers that must tell a missing value from zero test isDot first.
int toInt(const char* p, size_t len) {
    long v = 0;
    bool neg = false;
    size_t i = 0;
    if (i < len && (p[i] == '-' || p[i] == '+')) neg = p[i++] == '-';
    // Clamping after each digit makes an overlong number saturate at INT_MAX instead of growing
    // with its length.
    for (; i < len && p[i] >= '0' && p[i] <= '9'; ++i) v = std::min<long>(v * 10 + (p[i] - '0'), INT_MAX);
    return int(neg ? -v : v);
}

// A whole INFO value that reads as one decimal number; integer is true when it is digits only.
bool decimalValue(const char* p, size_t len, double& value, bool& integer) {
    // The limit of 63 characters leaves room for the terminator in buf below.
    if (len == 0 || len > 63) return false;
    integer = true;
    for (size_t i = 0; i < len; ++i) {
        char c = p[i];
        if (c >= '0' && c <= '9') continue;
        // A sign, a point or an exponent clears the flag, so "-5" is a valid value but does not
        // count as an integer.
        integer = false;
        if (c != '.' && c != '-' && c != '+' && c != 'e' && c != 'E') return false;
    }
    // strtod needs a terminated string, while the value in the record is followed by ';' and the
    // next item, hence the copy.
    char buf[64];
    memcpy(buf, p, len);
    buf[len] = 0;
    char* endp = nullptr;
    value = strtod(buf, &endp);
    // The end check rejects texts made of allowed characters that are not one number, such as
    // "1-2" or "3e". The finite check rejects a value that overflows, such as "1e999".
    return endp == buf + len && std::isfinite(value);
}

// INFO keys that annotateAttributes leaves out of its summary over the inputs. Allele counts and
// frequencies of single inputs do not combine into a joint value by a median, and END describes
// the extent of one input's record.
const char* const kSkippedInfo[] = {"AC", "AF", "AN", "MLEAC", "MLEAF", "END", "DB", "ExcessHet"};

}  // namespace

// Returns the number of alleles, which callers use as the ploidy: "0/1" gives 2 and "1" gives 1. A
// "." allele is stored as 0, so "./." still gives 2 but cannot be told from "0/0" in out.
int parseGenotypeAlleles(const char* text, size_t length, std::vector<int>& out) {
    out.clear();
    size_t i = 0;
    for (;;) {
        size_t j = i;
        while (j < length && text[j] != '/' && text[j] != '|') ++j;
        out.push_back(toInt(text + i, j - i));
        if (j >= length) break;
        i = j + 1;
    }
    return int(out.size());
}

// Keeps one entry per comma-separated item, with unreadable items as 0, so the size of out can be
// checked against the number of alleles or genotypes. Empty text gives a single 0.
void parseIntList(const char* text, size_t length, std::vector<int>& out) {
    out.clear();
    size_t i = 0;
    for (;;) {
        size_t j = i;
        while (j < length && text[j] != ',') ++j;
        out.push_back(toInt(text + i, j - i));
        if (j >= length) break;
        i = j + 1;
    }
}

// ---- GVCFtyper ----

GVCFtyper::GVCFtyper(DriverContext* ctx, int argc, char** argv) : VariantCallAlgo(ctx, argv[0]) {
    addCommandLineHeader(argc, argv);
    const char* n = name_.c_str();
    bool mergeFlag = false;
    AlgoOptions options(name_);
    options.text("dbsnp", "dbSNP file", dbsnpPath).letter('d');
    options.paths("vcf", "Input gVCF file", inputPaths).letter('v');
    // Phred-scaled confidences.
    options.real("call_conf", "Call confidence level (default: 30)", callConf).range(0, HUGE_VAL);
    options.real("emit_conf", "Emit confidence level (default: 30)", emitConf).range(0, HUGE_VAL);
    options.integer("max_alt_alleles", "Maximum number of alternate alleles (default: 100)", maxAltAlleles)
        .range(0, INT_MAX)
        .message(": invalid max_alt_alleles ");
    options.flag("merge", nullptr, mergeFlag);
    // Help mode leaves the object without output path, inputs or merged header, since none of the
    // checks below have run.
    if (helpMode()) {
        options.printUsage(stderr,
                           "driver -r reference.fasta [driver_options] \\\n         --algo %s -v input.g.vcf[.gz] "
                           "[algo_options] output.vcf[.gz]\nOr,\n  driver -r reference.fasta [driver_options] "
                           "\\\n         --algo %s [algo_options] output.vcf[.gz] input.g.vcf[.gz] ...");
        return;
    }
    // optind is the first argument that is not an option. That one is the output path, and what
    // follows is either more inputs or, with --merge, the partial files.
    optind = options.parse(argc, argv);
    if (optind >= argc) throw std::invalid_argument(name_ + ": missing output file");
    outputPath = argv[optind];
    // Merging partial files uses neither the reference nor the inputs, so this branch returns
    // before the input checks and the header merge.
    if (mergeFlag) {
        if (!ctx || ctx->runMode != RUN_NON_TRAVERSAL)
            throw std::invalid_argument(name_ + ": --merge must not have input reference or bam files");
        if (optind + 1 >= argc) throw std::invalid_argument(name_ + ": no partial files for merge");
        mergePartialFiles(argc - optind - 1, argv + optind + 1);
        return;
    }
    for (int i = optind + 1; i < argc; ++i) inputPaths.push_back(argv[i]);
    // Only a "-" in the last place means a list on standard input; it is replaced by the paths
    // read, one per line, with empty lines skipped.
    if (!inputPaths.empty() && inputPaths.back() == "-") {
        inputPaths.pop_back();
        // Whole lines: a path is never cut; a NUL byte or an endless line is no list of paths.
        LineReader in(stdin, "(standard input)", kMaxTextLine, "list of input files");
        while (in.next())
            if (!in.line().empty()) inputPaths.push_back(in.line());
    }
    if (inputPaths.empty()) throw std::invalid_argument(name_ + ": missing input vcf files");
    for (size_t i = 0; i < inputPaths.size(); ++i)
        if (std::find(inputPaths.begin(), inputPaths.begin() + long(i), inputPaths[i]) != inputPaths.begin() + long(i))
            fprintf(stderr, "Warning: %s: input file %s specified more than once\n", n, inputPaths[i].c_str());
    if (!ctx || !ctx->reference) throw std::invalid_argument(name_ + ": missing reference");
    // Contig checks come before checkInputs, so a file that does not match the reference is
    // refused before its header is merged.
    if (!dbsnpPath.empty())
        requireVcfContigs(ctx->reference, dbsnpPath.c_str(), false, name_, VcfRefusalWording::JointCaller);
    for (const std::string& path : inputPaths)
        requireVcfContigs(ctx->reference, path.c_str(), true, name_, VcfRefusalWording::JointCaller);
    // Fills inputReaders, inputSampleIndex and the merged header. Each Engine reads them in its
    // constructor, so they have to be complete before createEngine is called.
    checkInputs();
    annotationNames = defaultAnnotations(kAnnotateGVCFtyper);
}

GVCFtyper::~GVCFtyper() = default;

void GVCFtyper::checkInputs() {
    // inputPaths, inputReaders, inputSampleIndex and warned_ share one index, the input's position
    // on the command line. Repeated paths keep their slot so the indexes stay aligned.
    inputSampleIndex.assign(inputPaths.size(), {});
    inputReaders.clear();
    // The input that brought each sample name, so a name met again can name both files.
    std::map<std::string, size_t> sampleInput;
    for (size_t i = 0; i < inputPaths.size(); ++i) {
        const std::string& path = inputPaths[i];
        addRunInput(path, name_ + " input", true);
        inputReaders.push_back(std::make_unique<VCFCache>(path.c_str()));
        VCFHeader h;
        inputReaders.back()->getHeader(h);
        // A gVCF is recognised by three header marks together: the NON_REF ALT definition, the
        // INFO END definition and at least one GVCFBlock line. An ordinary VCF with END alone is
        // refused.
        bool blocks = false;
        for (const std::string& line : h.lines)
            if (line.compare(0, 9, "GVCFBlock") == 0) blocks = true;
        if (!h.findDefinition("ALT", "NON_REF") || !h.findDefinition("INFO", "END") || !blocks)
            throw std::invalid_argument(name_ + ": Input file " + path + " is not a gvcf file");
        // Without its column line a file's samples are unknown and its records would feed no column.
        if (!h.columnLine)
            throw std::invalid_argument(name_ + ": input file " + path + " has no #CHROM line, so its samples are unknown");
        if (h.samples.empty())
            throw std::invalid_argument(name_ + ": input file " + path + " has no sample column");
        // A path given twice is only a warning (above) and its second copy feeds nothing; one
        // sample name in two files (one sample called twice, or two samples named alike) would
        // silently keep only the first file's column.
        bool repeatedPath = std::find(inputPaths.begin(), inputPaths.begin() + long(i), path) != inputPaths.begin() + long(i);
        // The name checks are skipped for a repeated path, since each of its samples would
        // otherwise clash with the first copy and turn the warning into an error.
        for (size_t c = 0; c < h.samples.size() && !repeatedPath; ++c) {
            const std::string& sample = h.samples[c];
            if (std::find(h.samples.begin(), h.samples.begin() + long(c), sample) != h.samples.begin() + long(c))
                throw std::invalid_argument(name_ + ": sample " + sample + " is named twice in input file " + path);
            // emplace leaves an existing entry alone, so when the name is not fresh, it->second is
            // still the input that brought it first and can be named in the message.
            auto [it, fresh] = sampleInput.emplace(sample, i);
            if (!fresh)
                throw std::invalid_argument(name_ + ": sample " + sample + " is in both input files " +
                                            inputPaths[it->second] + " and " + path +
                                            "; each sample may come from one input only");
        }
        // Fills, for each sample column of this input, its index in the merged header. The engine
        // skips a column whose index is negative.
        if (!header.merge(h, inputSampleIndex[i]))
            throw std::invalid_argument(name_ + ": Incompatible input file " + path);
    }
    // The joint output has no reference blocks, so the definitions that describe them go. This has
    // to follow the loop, because every merge brings them in again. It also affects records:
    // Engine::output erases FORMAT and INFO keys that have no definition.
    header.removeLinesByKeyPrefix("GVCFBlock");
    header.removeDefinition("ALT", "NON_REF");
    header.removeInfoDefinition("END");
    header.removeFormatDefinition("MIN_DP");
    header.removeFormatDefinition("SB");
    for (const char* id : {"AC", "AF", "AN", "MLEAC", "MLEAF", "QD", "FS", "SOR", "MQ", "RAW_MQ"})
        header.removeInfoDefinition(id);
    // Before C++20 a new array of std::atomic<bool> has no defined initial values, so the loop
    // stores false in each one before warnUnusable can read them.
    warned_.reset(new std::atomic<bool>[inputPaths.size()]);
    for (size_t i = 0; i < inputPaths.size(); ++i) warned_[i] = false;
}

void GVCFtyper::warnUnusable(size_t input, const char* contig, int pos) {
    // exchange returns the old value and sets the flag in one step, so each input warns once even
    // when several engines find bad records at the same time. pos is 0-based and is printed
    // 1-based.
    if (!warned_ || input >= inputPaths.size() || warned_[input].exchange(true)) return;
    fprintf(stderr,
            "Warning: %s: input file %s has PL, AD or GT values that do not fit the record's alleles at %s:%d; "
            "that sample is skipped there\n",
            name_.c_str(), inputPaths[input].c_str(), contig, pos + 1);
}

std::unique_ptr<Algo::Engine> GVCFtyper::createEngine(DriverContext* walkerContext, int) {
    return std::make_unique<Engine>(walkerContext, this);
}

// ---- GVCFtyper::Engine ----

GVCFtyper::Engine::Engine(DriverContext* ctx, GVCFtyper* algo)
    : VariantCallAlgo::Engine(ctx, algo), gtAlgo(algo), sampleIndex_(algo->inputSampleIndex) {
    // Each engine builds its own readers from the shared ones, because it sets their contig and
    // advances them through its own shards. readers_, scans_ and events_ all run parallel to the
    // inputs.
    for (const auto& r : algo->inputReaders) readers_.push_back(std::make_unique<VCFCache>(*r));
    scans_.resize(readers_.size());
    events_.resize(readers_.size());
    nSamples_ = int(header->samples.size());
    likelihoods_.resize(size_t(nSamples_));
    // Entry s of likelihoods_ and attrs_ belongs to sample s of the merged header. The ploidy of 2
    // is a starting value; mergeGenotypes overwrites it with the one read from the sample's GT.
    for (int s = 0; s < nSamples_; ++s) {
        likelihoods_[size_t(s)].id = s;
        likelihoods_[size_t(s)].ploidy = 2;
    }
    attrs_.resize(size_t(nSamples_));
    // The IDs are collected once here so that output can test each key of each record with a set
    // lookup instead of searching the header.
    auto ids = [&](const char* key, std::set<std::string>& out) {
        auto it = header->definitions.find(key);
        if (it != header->definitions.end())
            for (const auto& d : it->second) out.insert(d.id);
    };
    ids("FORMAT", definedFormat_);
    ids("INFO", definedInfo_);
}

GVCFtyper::Engine::~Engine() = default;

void GVCFtyper::Engine::beginShard() {
    VariantCallAlgo::Engine::beginShard();
    // The scans hold plain pointers to records queried for the previous shard, so they are emptied
    // before the readers are moved to another contig.
    for (InputScan& s : scans_) {
        s.records.clear();
        s.active.clear();
        s.next = 0;
    }
    const char* contig = context_->step.contig;
    // A shard without a contig, or the one for reads without coordinates, has no variant
    // positions, so the readers are left where they are.
    if (!contig || isNoCoor(contig)) return;
    for (auto& r : readers_) r->setContig(contig);
}

// Last filter before the base class writes the record. mergeGenotypes and annotateAttributes can
// copy over keys such as MIN_DP without checking them, because a key with no definition in the
// merged header is erased here.
void GVCFtyper::Engine::output(VariantContext& rec) {
    for (auto& [sample, keys] : rec.format)
        for (auto it = keys.begin(); it != keys.end();)
            it = definedFormat_.count(it->first) ? std::next(it) : keys.erase(it);
    for (auto it = rec.info.begin(); it != rec.info.end();)
        it = definedInfo_.count(it->first) ? std::next(it) : rec.info.erase(it);
    VariantCallAlgo::Engine::output(rec);
}

void GVCFtyper::Engine::process(Locus start, Locus end) {
    static TimerStats* tFetchRef = getTimer("fetch_ref");
    static TimerStats* tFetchDb = getTimer("fetch_db");
    static TimerStats* tFetchVc = getTimer("fetch_vc");
    static TimerStats* tCall = getTimer("call");
    // Set before any early return, so a window that yields nothing still counts as done. The
    // parameter hides the member of the same name, hence this->.
    this->start = end;
    if (end <= start || !shardWriter) return;
    const char* contig = context_->step.contig;
    {
        ScopedTimer timer(tFetchRef);
        refWindow_.resize(end - start);
        int got = context_->reference->fetch(contig, start, end, refWindow_.data());
        if (got < 0)
            throw InputError(gtAlgo->name() + ": cannot read reference bases of " + contig + ":" +
                             std::to_string(start + 1) + "-" + std::to_string(end));
        // A short fetch is normal at the end of a contig and only narrows the window: start 1000,
        // end 2000 and 400 bases fetched give refEnd 1400. Everything below uses refEnd instead of
        // end.
        if (got == 0) return;
        refStart = start;
        refEnd = start + Locus(got);
    }
    if (dbsnpReader) {
        ScopedTimer timer(tFetchDb);
        dbsnpRecords.clear();
        dbsnpReader->advance(start, refEnd);
        dbsnpReader->query(start, refEnd, dbsnpRecords);
    }
    sites_.clear();
    {
        ScopedTimer timer(tFetchVc);
        for (size_t i = 0; i < readers_.size(); ++i) {
            InputScan& s = scans_[i];
            s.records.clear();
            s.active.clear();
            s.next = 0;
            // Readers are advanced to the window start before the query, so windows of a shard
            // have to come in ascending order.
            readers_[i]->advance(start, refEnd);
            readers_[i]->query(start, refEnd, s.records);
            // Only positions where some record starts with an allele to merge can give a site.
            for (VCFCache::Record* r : s.records) {
                // The query also returns records that began in an earlier window and reach into
                // this one. They stay in s.records as covering records, but are neither checked
                // again nor allowed to open a site.
                if (uint32_t(r->start) < start || uint32_t(r->start) >= refEnd) continue;
                checkRecord(i, *r);
                if (hasRealAllele(r->alt())) sites_.push_back(Locus(r->start));
            }
        }
        // Several inputs often start a record at the same position. Sorting also matters for the
        // loop below, whose cursors only move forward.
        std::sort(sites_.begin(), sites_.end());
        sites_.erase(std::unique(sites_.begin(), sites_.end()), sites_.end());
    }
    ScopedTimer timer(tCall);
    for (Locus p : sites_) {
        // One forward sweep per input: s.next passes over records as they start and s.active holds
        // those still covering p, so each record enters once per window however many sites there
        // are. This relies on records being ordered by start.
        for (size_t i = 0; i < scans_.size(); ++i) {
            InputScan& s = scans_[i];
            while (s.next < s.records.size() && uint32_t(s.records[s.next]->start) <= p)
                s.active.push_back(s.records[s.next++]);
            // A record's end is exclusive: one with start 99 and end 102 covers 99 to 101 and is
            // dropped at p = 102.
            s.active.erase(std::remove_if(s.active.begin(), s.active.end(),
                                          [p](VCFCache::Record* r) { return uint32_t(r->end) <= p; }),
                           s.active.end());
            // A record starting at p wins over one that merely covers it, since only the former
            // has alleles anchored there. Among several of either kind the first in input order is
            // taken, so an input contributes one record per site.
            VCFCache::Record* chosen = nullptr;
            for (VCFCache::Record* r : s.active)
                if (uint32_t(r->start) == p) {
                    chosen = r;
                    break;
                }
            if (!chosen && !s.active.empty()) chosen = s.active.front();
            // A null record means this input has nothing at p. The other fields of the event then
            // still hold an earlier site's values, so users of events_ test record first.
            events_[i].record = chosen;
            if (chosen) buildEvent(i, chosen, uint32_t(chosen->start) == p, events_[i]);
        }
        callSite(p);
    }
}

void GVCFtyper::Engine::checkRecord(size_t input, const VCFCache::Record& rec) {
    const char* contig = context_->step.contig;
    // fail throws, so the checks after each call can rely on the condition that was just tested.
    auto fail = [&](const std::string& what) {
        throw InputError(gtAlgo->name() + ": input file " + gtAlgo->inputPaths[input] + ", record " + contig + ":" +
                         std::to_string(uint32_t(rec.start) + 1) + ": " + what);
    };
    // One sample column per sample of the file's header: a line that lost its columns would
    // otherwise read as no-calls.
    const size_t want = sampleIndex_[input].size();
    size_t columns = 0;
    // Columns are tabs plus one, but only when both texts are non-empty; otherwise the count stays
    // 0 instead of reading an empty string as one column.
    if (*rec.format() && *rec.sample()) {
        columns = 1;
        for (const char* p = rec.sample(); (p = strchr(p, '\t')) != nullptr; ++p) ++columns;
    }
    if (!*rec.format()) fail("no FORMAT column");
    if (columns != want)
        fail(std::to_string(columns) + " sample column" + (columns == 1 ? "" : "s") + " where the header names " +
             std::to_string(want));
    // REF must be the reference's bases there: a file of another reference (or a damaged REF)
    // would be genotyped against alleles that are not in the genome. Ambiguity codes match any base.
    const char* ref = rec.ref();
    const size_t len = strlen(ref);
    if (len == 0 || (len == 1 && ref[0] == '.')) fail("no REF allele");
    const Locus first = Locus(rec.start);
    std::string beyond;
    // REF may run beyond the fetched window, in which case the missing bases are read separately.
    // With refEnd 2000, a start of 1998 and five REF bases, beyond holds the three bases at 2000
    // to 2002. At the end of a contig this fetch comes back short and the record is refused.
    if (first + len > refEnd) {
        beyond.resize(first + len - refEnd);
        int got = context_->reference->fetch(contig, refEnd, Locus(first + len), beyond.data());
        if (got < int(beyond.size()))
            fail("REF " + std::string(ref) + " runs past the end of " + contig);
    }
    auto acgt = [](char c) {
        c = char(toupper(uint8_t(c)));
        return c == 'A' || c == 'C' || c == 'G' || c == 'T';
    };
    for (size_t k = 0; k < len; ++k) {
        const Locus pos = first + Locus(k);
        char genome = pos < refEnd ? refWindow_[pos - refStart] : beyond[pos - refEnd];
        // The comparison ignores case and needs a plain base on both sides, so soft-masked
        // reference bases match and an N on either side is accepted.
        if (acgt(ref[k]) && acgt(genome) && toupper(uint8_t(ref[k])) != toupper(uint8_t(genome))) {
            std::string bases;
            // The bases quoted in the message are capped at 64, so a very long deletion does not
            // flood it.
            for (size_t j = 0; j < len && j < 64; ++j) {
                const Locus q = first + Locus(j);
                bases += char(toupper(uint8_t(q < refEnd ? refWindow_[q - refStart] : beyond[q - refEnd])));
            }
            fail("REF " + std::string(ref, std::min<size_t>(len, 64)) + " does not match the reference (" + bases +
                 "); was the file made with another reference?");
        }
        if (!isalpha(uint8_t(ref[k])))
            fail("REF " + std::string(ref, std::min<size_t>(len, 64)) + " holds a character that is not a base");
    }
}

bool GVCFtyper::Engine::buildEvent(size_t, VCFCache::Record* rec, bool startsHere, Event& ev) {
    ev.record = rec;
    ev.startsHere = startsHere;
    // The event borrows the record's REF and ALT text, so it is valid only as long as the record
    // is.
    ev.ref.bases = rec->ref();
    ev.ref.length = int(strlen(ev.ref.bases));
    ev.ref.flag = 0;
    ev.ref.tail = 0;
    ev.alts.clear();
    const char* alt = rec->alt();
    // An empty ALT list is a valid event: the record then supports only the reference and is
    // expected to have a single PL value.
    if (alt[0] == 0 || (alt[0] == '.' && alt[1] == 0)) return true;
    for (const char* p = alt;;) {
        const char* comma = strchr(p, ',');
        size_t len = comma ? size_t(comma - p) : strlen(p);
        // An item that cannot be used is kept with length 0 instead of being left out, because
        // position j in alts must remain ALT number j + 1 in the record's PL, AD and GT values.
        ev.alts.push_back(altItem(p, len));
        if (!comma) break;
        p = comma + 1;
    }
    return true;
}

void GVCFtyper::Engine::callSite(Locus p) {
    // Merged REF: the longest REF among records starting here that bring an allele to merge.
    int L = 0;
    const Event* refEvent = nullptr;
    size_t room = 0, count = 0;
    // Finds the merged REF and, in the same pass, an upper bound for extended_: each allele can
    // gain at most L bases. With L = 4 and three alleles of lengths 1, 1 and 2, the room is 4 + 3
    // * 4 + 1 = 17.
    for (Event& ev : events_) {
        if (!ev.record || !ev.startsHere) continue;
        bool real = false;
        for (const Allele& a : ev.alts) {
            if (a.length > 0 && !isNonRef(a) && !isStar(a)) real = true;
            room += size_t(a.length);
            ++count;
        }
        // The strict comparison keeps the first input's REF among equally long ones. As
        // checkRecord compared them all with the reference, shorter REFs are taken as prefixes of
        // this one.
        if (real && ev.ref.length > L) {
            L = ev.ref.length;
            refEvent = &ev;
        }
    }
    if (!refEvent) return;
    Allele ref = refEvent->ref;
    room += count * size_t(L) + 1;
    alleles_.clear();
    extended_.clear();
    extended_.reserve(room);  // no reallocation below: extended alleles point into it
    starAppended_ = false;
    bool spanning = false;
    // Sets the flag that ties each event allele to the merged list: a value of 1 or more is its
    // 1-based place in alleles_, -1 is a deletion standing for "*", and 0 is <NON_REF>. A length
    // of 0 takes the allele out.
    for (Event& ev : events_) {
        if (!ev.record) continue;
        for (Allele& a : ev.alts) {
            if (a.length == 0) continue;
            if (isNonRef(a)) {
                a.flag = 0;
                continue;
            }
            // The record began before p, so its alleles have no form of their own here. One
            // shorter than its REF is a deletion spanning p and becomes "*"; an insertion or
            // substitution is dropped, and mergeGenotypes no longer refers to it.
            if (!ev.startsHere) {
                if (a.length < ev.ref.length) {
                    a.flag = -1;
                    spanning = true;
                } else {
                    a.length = 0;
                }
                continue;
            }
            if (isStar(a)) {
                a.flag = -1;
                spanning = true;
                continue;
            }
            // Example: with merged REF ACGT, a record AC to A lacks the last two bases, so A
            // becomes AGT and the event reads ACGT to AGT. Symbolic alleles are codes, not
            // sequence, and are left as they are.
            if (ev.ref.length < L && !isSymbolic(a)) {
                // Extend with the merged REF's last bases so every allele spans the same REF.
                size_t from = extended_.size();
                if (extended_.size() + size_t(a.length + L - ev.ref.length) > extended_.capacity()) {
                    a.length = 0;  // cannot happen: room was reserved above
                    continue;
                }
                extended_.append(a.bases, size_t(a.length));
                extended_.append(ref.bases + ev.ref.length, size_t(L - ev.ref.length));
                a.bases = extended_.data() + from;
                a.length += L - ev.ref.length;
            }
            // Matching after the extension lets the same change written with different REF lengths
            // share one entry. found is 1-based, so 0 means no match yet.
            int found = 0;
            for (size_t m = 0; m < alleles_.size() && !found; ++m)
                if (alleles_[m].length == a.length && memcmp(alleles_[m].bases, a.bases, size_t(a.length)) == 0)
                    found = int(m) + 1;
            if (!found) {
                Allele merged;
                merged.bases = a.bases;
                merged.length = a.length;
                alleles_.push_back(merged);
                found = int(alleles_.size());
            }
            a.flag = found;
        }
    }
    // Judged on merged lengths: an allele as long as the merged REF changes bases but not length.
    // The flag is handed to calcAlleleCount.
    bool snp = false;
    for (const Allele& a : alleles_)
        if (a.length == L) snp = true;
    // One "*" stands for all spanning deletions and is always put last. limitAlleles and
    // mergeGenotypes depend on this, addressing it as index n while starAppended_ is set.
    if (spanning) {
        Allele star;
        star.bases = starAllele.bases;
        star.length = 1;
        alleles_.push_back(star);
        starAppended_ = true;
        if (L == 1) snp = true;
    }
    if (alleles_.empty()) return;
    if (gtAlgo->maxAltAlleles > 0 && int(alleles_.size()) > gtAlgo->maxAltAlleles) limitAlleles();

    // Cleared for all samples, because mergeGenotypes fills only those with usable data here. A
    // sample it skips must be left with empty likelihoods and present false, not with the previous
    // site's values.
    for (GenotypeLikelihoods& g : likelihoods_) g.gl.clear();
    for (GenotypeAttr& a : attrs_) {
        a.ad.clear();
        a.dp = 0;
        a.present = false;
        a.other.clear();
    }
    inputDp_.assign(events_.size(), 0);
    for (size_t i = 0; i < events_.size(); ++i)
        if (events_[i].record) mergeGenotypes(i, events_[i]);

    // Everything put into alleles_ above has a length over 0, so a zero length from here on marks
    // an allele this call did not keep. Entries are not removed, so indexes into ad and gl stay
    // valid.
    double qual = NAN;
    if (calcAlleleCount(alleles_, likelihoods_, qual, EMIT_VARIANT, snp, callConf, emitConf) == 0) return;

    // Common suffix of REF and every kept allele ("*" keeps it at 0).
    int k = ref.length - 1;
    // A site whose only kept allele is "*" has no variant of its own; it belongs to a deletion
    // that started earlier, so nothing is written.
    bool onlyStar = true;
    for (const Allele& a : alleles_) {
        if (a.length == 0 || isSymbolic(a)) {
            if (a.length > 0) onlyStar = false;
            continue;
        }
        if (!isStar(a)) onlyStar = false;
        // At most length - 1 bases may go, so every allele keeps at least one.
        k = std::min(k, a.length - 1);
    }
    if (onlyStar) return;
    // Each allele can only lower k, so what remains is the suffix shared by all. If REF is CTTT
    // and CTT is the one allele kept, k starts at 2, both trailing Ts match, and the site is
    // written as CT to C.
    for (const Allele& a : alleles_) {
        if (a.length == 0 || isSymbolic(a)) continue;
        int c = 0;
        while (c < k && a.bases[a.length - 1 - c] == ref.bases[ref.length - 1 - c]) ++c;
        k = c;
    }

    const int n = int(alleles_.size());
    int64_t dpSum = 0;
    for (int s = 0; s < nSamples_; ++s) {
        GenotypeAttr& at = attrs_[size_t(s)];
        if (!at.present) continue;
        const char* name = header->samples[size_t(s)].c_str();
        for (int m = 0; m <= n; ++m) {
            if (m > 0 && alleles_[size_t(m - 1)].length == 0) continue;
            // Without AD values the whole depth is credited to REF and 0 to each ALT, as fits a
            // reference block that gives a depth only.
            int v = at.ad.empty() ? (m == 0 ? at.dp : 0) : at.ad[size_t(m)];
            record.addFormatInt(name, "AD", v);
        }
        record.addFormatInt(name, "DP", at.dp);
        dpSum += at.dp;
        for (const auto& [key, text] : at.other) record.addFormat(name, key.c_str(), "%s", text.c_str());
    }
    annotateAttributes(dpSum);

    // Trimming changes lengths only, as the bases are shared with the input records and extended_.
    ref.length -= k;
    for (Allele& a : alleles_)
        if (a.length > 0 && !isSymbolic(a)) a.length -= k;
    emitVariant(int(p), ref, alleles_, likelihoods_, nullptr, qual, nullptr, nullptr);
}

void GVCFtyper::Engine::limitAlleles() {
    const int n = int(alleles_.size());
    const int limit = gtAlgo->maxAltAlleles;
    // sums_[m] collects the evidence for merged allele m over all samples as PL differences from
    // homozygous reference, so it is 0 or negative and lower means stronger. Slot 0, for REF, is
    // not used in the ranking.
    sums_.assign(size_t(n) + 1, 0.0);
    std::vector<std::pair<const char*, size_t>> fields, formats;
    std::vector<int> stands, carriedMerged, spans;
    for (size_t i = 0; i < events_.size(); ++i) {
        Event& ev = events_[i];
        if (!ev.record) continue;
        const int nAlt = int(ev.alts.size());
        const char* fmt = ev.record->format();
        splitFields(fmt, fmt + strlen(fmt), ':', formats);
        int gtPos = -1, plPos = -1;
        for (size_t f = 0; f < formats.size(); ++f) {
            if (formats[f].second == 2 && !memcmp(formats[f].first, "GT", 2)) gtPos = int(f);
            if (formats[f].second == 2 && !memcmp(formats[f].first, "PL", 2)) plPos = int(f);
        }
        if (plPos < 0) continue;
        // Marks the merged alleles this input has itself. The first one it lacks, g, is the one
        // its <NON_REF> allele votes for below; g stays 0 when it has them all.
        carriedMerged.assign(size_t(n) + 1, 0);
        spans.clear();
        int nonRef = 0;
        for (int j = 0; j < nAlt; ++j) {
            const Allele& a = ev.alts[size_t(j)];
            if (a.length == 0) continue;
            if (isNonRef(a) && !nonRef) nonRef = j + 1;
            if (a.flag >= 1) carriedMerged[size_t(a.flag)] = 1;
            if (a.flag == -1) spans.push_back(j + 1);
        }
        if (starAppended_ && !spans.empty()) carriedMerged[size_t(n)] = 1;
        int g = 0;
        for (int m = 1; m <= n && !g; ++m)
            if (!carriedMerged[size_t(m)]) g = m;
        const char* text = ev.record->sample();
        const char* lineEnd = text + strlen(text);
        const std::vector<int>& columns = sampleIndex_[i];
        for (size_t col = 0; col < columns.size() && text <= lineEnd; ++col) {
            const char* tab = static_cast<const char*>(memchr(text, '\t', size_t(lineEnd - text)));
            const char* colEnd = tab ? tab : lineEnd;
            const char* colStart = text;
            text = tab ? tab + 1 : lineEnd + 1;
            if (columns[col] < 0) continue;
            splitFields(colStart, colEnd, ':', fields);
            if (size_t(plPos) >= fields.size() || isDot(fields[size_t(plPos)])) continue;
            int P = 2;
            if (gtPos >= 0 && size_t(gtPos) < fields.size())
                P = parseGenotypeAlleles(fields[size_t(gtPos)].first, fields[size_t(gtPos)].second, scratch_);
            parseIntList(fields[size_t(plPos)].first, fields[size_t(plPos)].second, pl_);
            // PL must have one value per genotype of the record's own alleles: two ALTs in a
            // diploid make 6. The check also protects the indexing of pl_ below, so a sample that
            // fails it casts no vote.
            if (P > kMaxPloidy || int(pl_.size()) != (nAlt == 0 ? 1 : genotypeCount(nAlt + 1, P))) {
                gtAlgo->warnUnusable(i, context_->step.contig, ev.record->start);
                continue;
            }
            if (nAlt == 0) continue;
            // In VCF order the last genotype made of alleles 0 to a is the homozygous one for a,
            // so genotypeCount(a + 1, P) - 1 is its index. For a diploid and a = 2 that is 6 - 1 =
            // 5, genotype 2/2.
            int chosen = spans.empty() ? 0 : spans[0];
            for (size_t c = 1; c < spans.size(); ++c)
                if (pl_[size_t(genotypeCount(spans[c] + 1, P) - 1)] < pl_[size_t(genotypeCount(chosen + 1, P) - 1)])
                    chosen = spans[c];
            // stands[j] is the merged allele that the record's ALT j votes for, or 0 for none. An
            // allele's own match comes before the <NON_REF> and "*" roles.
            stands.assign(size_t(nAlt) + 1, 0);
            for (int j = 1; j <= nAlt; ++j) {
                const Allele& a = ev.alts[size_t(j - 1)];
                if (a.length == 0) continue;
                if (a.flag >= 1)
                    stands[size_t(j)] = a.flag;
                else if (j == nonRef && g > 0)
                    stands[size_t(j)] = g;
                else if (j == chosen && starAppended_)
                    stands[size_t(j)] = n;
            }
            // next() is called before the first test, so the search starts after homozygous
            // reference, whose PL is the value to beat. If no genotype with a voting allele is
            // strictly better, best stays empty and the sample casts no vote.
            int lowest = pl_[0];
            std::vector<int> best;
            own_.reset(nAlt, P);
            while (own_.next()) {
                bool holds = false;
                for (int j = 1; j <= nAlt; ++j)
                    if (own_.counts[size_t(j)] > 0 && stands[size_t(j)] > 0) holds = true;
                if (holds && pl_[size_t(own_.index)] < lowest) {
                    lowest = pl_[size_t(own_.index)];
                    best = own_.counts;
                }
            }
            if (best.empty()) continue;
            // Example: PL 60,0,80 makes 0/1 the best genotype and adds 0 - 60 = -60 to its allele.
            // Each allele in the genotype gets the full amount once, whatever its copy number.
            for (int j = 1; j <= nAlt; ++j)
                if (best[size_t(j)] > 0 && stands[size_t(j)] > 0) sums_[size_t(stands[size_t(j)])] += lowest - pl_[0];
        }
    }
    // Keep the `limit` alleles with the most negative sums; ties in allele order.
    std::vector<double> order(sums_.begin() + 1, sums_.end());
    // The caller ensures 0 < limit < n, so limit - 1 is a valid position. The partial sort runs on
    // a copy because sums_ must stay in allele order.
    std::nth_element(order.begin(), order.begin() + (limit - 1), order.end());
    const double T = order[size_t(limit - 1)];
    std::vector<int> newIndex(size_t(n) + 1, 0);
    int kept = 0;
    // Alleles strictly below T go first and number fewer than limit; ties at T then fill the rest.
    // Sums -60, -10, 0, -10 with limit 2 give T = -10 and keep alleles 1 and 2.
    for (int m = 1; m <= n; ++m)
        if (sums_[size_t(m)] < T) newIndex[size_t(m)] = 1;
    for (int m = 1; m <= n; ++m) kept += newIndex[size_t(m)];
    for (int m = 1; m <= n && kept < limit; ++m)
        if (!newIndex[size_t(m)] && sums_[size_t(m)] == T) {
            newIndex[size_t(m)] = 1;
            ++kept;
        }
    // newIndex turns from a keep mark into the allele's 1-based place in the shorter list. The
    // order is preserved, so a kept "*" is still last.
    std::vector<Allele> compact;
    for (int m = 1; m <= n; ++m)
        if (newIndex[size_t(m)]) {
            compact.push_back(alleles_[size_t(m - 1)]);
            newIndex[size_t(m)] = int(compact.size());
        }
    const bool starKept = starAppended_ && newIndex[size_t(n)] > 0;
    // Event flags must follow the new numbering, since mergeGenotypes uses them as indexes into
    // alleles_. Alleles that were cut get length 0, which removes them from all later steps.
    for (Event& ev : events_) {
        if (!ev.record) continue;
        for (Allele& a : ev.alts) {
            if (a.length == 0) continue;
            if (a.flag >= 1) {
                if (newIndex[size_t(a.flag)])
                    a.flag = newIndex[size_t(a.flag)];
                else
                    a.length = 0;
            } else if (a.flag == -1 && !starKept) {
                a.length = 0;
            }
        }
    }
    if (starAppended_ && !starKept) starAppended_ = false;
    alleles_.swap(compact);
}

void GVCFtyper::Engine::parseFormat(const char* fmt) {
    // Records of one input mostly share their FORMAT text: parse it again only when it changes.
    if (layout_.text == fmt) return;
    layout_.text = fmt;
    // -1 marks a key that the FORMAT text does not have. keys and carried run parallel to the
    // sample fields, so field f is described by entry f of both.
    layout_.gt = layout_.pl = layout_.ad = layout_.dp = layout_.minDp = -1;
    layout_.keys.clear();
    layout_.carried.clear();
    splitFields(fmt, fmt + strlen(fmt), ':', formats_);
    for (size_t f = 0; f < formats_.size(); ++f) {
        std::string key(formats_[f].first, formats_[f].second);
        // Carried fields are copied to the output as text. GT, PL, AD, DP and GQ are not, because
        // they are rebuilt from merged data or left to the call itself.
        bool carried = false;
        if (key == "GT")
            layout_.gt = int(f);
        else if (key == "PL")
            layout_.pl = int(f);
        else if (key == "AD")
            layout_.ad = int(f);
        else if (key == "DP")
            layout_.dp = int(f);
        else if (key != "GQ")
            carried = true;  // MIN_DP as well
        if (key == "MIN_DP") layout_.minDp = int(f);
        layout_.keys.push_back(std::move(key));
        layout_.carried.push_back(carried);
    }
    if (fmt[0] == 0) layout_.pl = -1;
}

void GVCFtyper::Engine::mergeGenotypes(size_t input, Event& ev) {
    VCFCache::Record* rec = ev.record;
    parseFormat(rec->format());
    const int gtPos = layout_.gt, plPos = layout_.pl, adPos = layout_.ad, dpPos = layout_.dp;
    const int minDpPos = layout_.minDp;
    std::vector<std::pair<const char*, size_t>>& fields = fields_;
    // Without PL there is nothing to genotype with, so the input's samples remain as callSite
    // cleared them.
    if (plPos < 0) return;
    const int nAlt = int(ev.alts.size());
    const int n = int(alleles_.size());
    int nonRef = 0;
    std::vector<int>& spans = spans_;
    spans.clear();
    for (int j = 0; j < nAlt; ++j) {
        const Allele& a = ev.alts[size_t(j)];
        if (a.length == 0) continue;
        if (isNonRef(a) && !nonRef) nonRef = j + 1;
        if (a.flag == -1) spans.push_back(j + 1);
    }
    // map_[m] is the record's own allele that answers for merged allele m. It starts as <NON_REF>,
    // which stands for any allele the record did not name, or as 0, its REF, when there is none.
    map_.assign(size_t(n) + 1, nonRef);
    map_[0] = 0;
    for (int j = nAlt - 1; j >= 0; --j) {  // backwards, so the first of two equal alleles wins
        const Allele& a = ev.alts[size_t(j)];
        if (a.length > 0 && a.flag >= 1 && a.flag <= n) map_[size_t(a.flag)] = j + 1;
    }
    if (starAppended_ && !spans.empty()) map_[size_t(n)] = spans[0];

    const char* text = rec->sample();
    const char* lineEnd = text + strlen(text);
    const std::vector<int>& columns = sampleIndex_[input];
    // One column per sample of this input. After the last column text is set past lineEnd, which
    // ends the loop.
    for (size_t col = 0; col < columns.size() && text <= lineEnd; ++col) {
        const char* tab = static_cast<const char*>(memchr(text, '\t', size_t(lineEnd - text)));
        const char* colEnd = tab ? tab : lineEnd;
        const char* colStart = text;
        text = tab ? tab + 1 : lineEnd + 1;
        const int s = columns[col];
        if (s < 0 || s >= nSamples_) continue;
        splitFields(colStart, colEnd, ':', fields);
        if (size_t(plPos) >= fields.size() || isDot(fields[size_t(plPos)])) continue;
        int P = 2;
        if (gtPos >= 0 && size_t(gtPos) < fields.size())
            P = parseGenotypeAlleles(fields[size_t(gtPos)].first, fields[size_t(gtPos)].second, scratch_);
        parseIntList(fields[size_t(plPos)].first, fields[size_t(plPos)].second, pl_);
        // With no ALT a single PL is expected; otherwise one for each genotype. The ploidy limit
        // is tested first, so genotypeCount is not run on larger values.
        bool fits = P <= kMaxPloidy && int(pl_.size()) == (nAlt == 0 ? 1 : genotypeCount(nAlt + 1, P));
        bool adGiven = adPos >= 0 && size_t(adPos) < fields.size();
        bool adDot = adGiven && isDot(fields[size_t(adPos)]);
        // An AD list must cover REF and each ALT, as it is indexed through map_ below. A "." is
        // accepted and later becomes zeros.
        if (fits && adGiven && !adDot) {
            parseIntList(fields[size_t(adPos)].first, fields[size_t(adPos)].second, ad_);
            fits = int(ad_.size()) == nAlt + 1;
        }
        if (!fits) {
            gtAlgo->warnUnusable(input, context_->step.contig, rec->start);
            continue;
        }
        // Of several spanning deletions, the one this sample most likely carries stands for "*".
        if (starAppended_ && spans.size() > 1) {
            int chosen = spans[0];
            for (size_t c = 1; c < spans.size(); ++c)
                if (pl_[size_t(genotypeCount(spans[c] + 1, P) - 1)] < pl_[size_t(genotypeCount(chosen + 1, P) - 1)])
                    chosen = spans[c];
            // Each column that gets here sets this entry anew, so one sample's choice does not
            // carry over to the next.
            map_[size_t(n)] = chosen;
        }
        GenotypeLikelihoods& g = likelihoods_[size_t(s)];
        g.ploidy = P;
        g.gl.clear();
        // Visits the merged genotypes in order and looks up each one's PL under the record's own
        // alleles. Example: the record has T,<NON_REF> and the merged list is C,T, so map_ is
        // 0,2,1; genotype 0/C becomes 0/2, index 3, and C/T becomes 1/2, index 4.
        merged_.reset(n, P);
        do {
            int idx = 0;
            if (nAlt > 0) {
                if (P == 2) {
                    int two[2] = {0, 0}, c = 0;
                    for (int m = 0; m <= n && c < 2; ++m)
                        for (int r = 0; r < merged_.counts[size_t(m)] && c < 2; ++r) two[c++] = map_[size_t(m)];
                    // The mapping need not keep the order of alleles, so the pair is sorted before
                    // the diploid index formula, which needs the smaller allele first.
                    int j = std::min(two[0], two[1]), kk = std::max(two[0], two[1]);
                    idx = kk * (kk + 1) / 2 + j;
                } else if (P == 1) {
                    for (int m = 0; m <= n; ++m)
                        if (merged_.counts[size_t(m)] > 0) idx = map_[size_t(m)];
                } else {
                    // For other ploidies the genotype is rebuilt as copy counts. Counts are added,
                    // not assigned, because several merged alleles can map to the same own allele,
                    // typically <NON_REF>.
                    own_.reset(nAlt, P);
                    for (int j = 0; j <= nAlt; ++j) own_.set(j, 0);
                    for (int m = 0; m <= n; ++m)
                        if (merged_.counts[size_t(m)] > 0)
                            own_.set(map_[size_t(m)], own_.counts[size_t(map_[size_t(m)])] + merged_.counts[size_t(m)]);
                    idx = own_.recalc();
                }
            }
            // PL is -10 times a log10 likelihood, so 30 becomes -3. For a record without ALT idx
            // stays 0, and all genotypes get the same value and favour none.
            g.gl.push_back(-0.1 * pl_[size_t(idx)]);
        } while (merged_.next());

        GenotypeAttr& at = attrs_[size_t(s)];
        at.present = true;
        at.dp = 0;
        if (dpPos >= 0 && size_t(dpPos) < fields.size() && !isDot(fields[size_t(dpPos)]))
            at.dp = toInt(fields[size_t(dpPos)].first, fields[size_t(dpPos)].second);
        // MIN_DP, where present, replaces DP: for a reference block it is the lowest depth within
        // it, which holds at any position the block covers.
        if (minDpPos >= 0 && size_t(minDpPos) < fields.size() && !isDot(fields[size_t(minDpPos)]))
            at.dp = toInt(fields[size_t(minDpPos)].first, fields[size_t(minDpPos)].second);
        inputDp_[input] += std::max(at.dp, 0);
        at.ad.clear();
        // ad stays empty when the sample has no AD field, which tells callSite to fall back on the
        // depth. A merged allele the record does not name gets the <NON_REF> count.
        if (adGiven) {
            at.ad.resize(size_t(n) + 1, 0);
            if (!adDot)
                for (int m = 0; m <= n; ++m) at.ad[size_t(m)] = ad_[size_t(map_[size_t(m)])];
        }
        at.other.clear();
        // A sample may have fewer fields than FORMAT has keys, since VCF allows trailing ones to
        // be left off, so both sizes bound the loop.
        for (size_t f = 0; f < layout_.keys.size() && f < fields.size(); ++f)
            if (layout_.carried[f] && !isDot(fields[f]))
                at.other.emplace_back(layout_.keys[f], std::string(fields[f].first, fields[f].second));
    }
}

void GVCFtyper::Engine::annotateAttributes(int64_t dpSum) {
    // Only the values are cleared; the keys stay in the map for reuse at the next site. Keys with
    // no value at this site are therefore skipped when writing.
    for (auto& [key, entry] : infoValues_) entry.second.clear();
    bool anyDp = false;
    // Joint MQ: the root mean square of the MAPQs that each input's RAW_MQ summed, over the reads
    // they came from (that record's INFO DP, else its samples' DP). Only records that carry
    // RAW_MQ count; a sample seen through a reference block brings no MAPQs, so its depth
    // neither adds to nor takes from the count. Example: RAW_MQ 90000 over DP 25 and 43200 over
    // DP 12 give sqrt(133200 / 37) = 60.00, whatever the other samples' genotypes.
    double rawSum = 0;
    int64_t mqReads = 0;
    bool anyRaw = false;
    std::vector<std::pair<const char*, size_t>> items;
    for (size_t e = 0; e < events_.size(); ++e) {
        const Event& ev = events_[e];
        if (!ev.record) continue;
        const char* info = ev.record->info();
        if (info[0] == 0 || (info[0] == '.' && info[1] == 0)) continue;
        splitFields(info, info + strlen(info), ';', items);
        // NAN and -1 mean that the record gave no usable RAW_MQ or no whole-number DP.
        double raw = NAN;
        int64_t reads = -1;
        for (const auto& [item, len] : items) {
            const char* eq = static_cast<const char*>(memchr(item, '=', len));
            if (!eq) continue;
            const size_t keyLen = size_t(eq - item);
            const bool isDp = keyLen == 2 && !memcmp(item, "DP", 2);
            // A record that only spans p adds its depth and nothing else, as its other annotations
            // describe the position where it starts.
            if (!ev.startsHere && !isDp) continue;
            bool skip = false;
            for (const char* s : kSkippedInfo)
                if (strlen(s) == keyLen && !memcmp(s, item, keyLen)) skip = true;
            if (skip) continue;
            double value;
            bool integer;
            // Flags, texts and comma-separated lists have no single number to summarise and are
            // left out.
            if (!decimalValue(eq + 1, len - keyLen - 1, value, integer)) continue;
            auto& entry = infoValues_[std::string(item, keyLen)];
            // entry.first tells whether every value so far was an integer. It is reset with the
            // first value of a site, and one decimal value switches the whole key to float output.
            if (entry.second.empty()) entry.first = true;
            if (!integer) entry.first = false;
            entry.second.push_back(value);
            if (isDp) anyDp = true;
            if (ev.startsHere && isDp && integer) reads = int64_t(value);
            if (ev.startsHere && keyLen == 6 && !memcmp(item, "RAW_MQ", 6) && value >= 0) raw = value;
        }
        if (std::isnan(raw)) continue;
        // The fallback is the depth that mergeGenotypes summed over this input's used samples.
        if (reads < 0) reads = inputDp_[e];
        if (reads <= 0) continue;  // MAPQs of no read: nothing to average
        rawSum += raw;
        mqReads += reads;
        anyRaw = true;
    }
    // No record here had a numeric INFO DP, so the site depth is the sum of the sample depths that
    // callSite wrote.
    if (!anyDp) {
        auto& entry = infoValues_["DP"];
        entry.first = true;
        entry.second.assign(1, double(dpSum));
    }
    for (auto& [key, entry] : infoValues_) {
        std::vector<double>& v = entry.second;
        if (v.empty()) continue;
        // Depth and RAW_MQ are totals over reads, so they add up across inputs; other keys are
        // per-record statistics and are reduced to a median.
        if (key == "DP") {
            double sum = 0;
            for (double x : v) sum += x;
            record.addInfoInt("DP", int(std::min<double>(sum, INT_MAX)));
        } else if (key == "RAW_MQ") {
            double sum = 0;
            for (double x : v) sum += x;
            record.addInfoFloat("RAW_MQ", sum);
        } else if (key == "MQ" && anyRaw) {
            continue;  // computed from RAW_MQ below
        } else {
            std::sort(v.begin(), v.end());
            // For an even count this takes the upper of the two middle values instead of their
            // mean: 10, 20, 30, 40 gives 30. The result is thus a value some input reported, and
            // integers stay integers.
            double median = v[v.size() / 2];
            // The value is clamped before the cast, because converting a double outside the range
            // of int is undefined behaviour.
            if (entry.first)
                record.addInfoInt(key.c_str(), int(std::max<double>(std::min<double>(median, INT_MAX), INT_MIN)));
            else
                record.addInfoFloat(key.c_str(), median);
        }
    }
    // With an MQ of its own the record keeps it: the site annotation does not work it out again.
    if (anyRaw) record.addInfoFloat("MQ", std::sqrt(rawSum / double(mqReads)));
}

namespace {

// Constructing this object at program start registers the algorithm under the name used with
// --algo; nothing else in the code needs to refer to it.
TemplateAlgoBuilder<GVCFtyper> gvcftyperBuilder("GVCFtyper", "GVCFtyper");

}  // namespace

}  // namespace korva::vcall
