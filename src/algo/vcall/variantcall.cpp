// VariantCallAlgo and its engine: VCF header, annotations, dbSNP, step files and their merge, allele counting, records and genotype columns.
#include "algo/vcall/variantcall.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <stdexcept>

#include "algo/common/log10math.h"
#include "base/options.h"
#include "base/runstatus.h"
#include "base/timer.h"
#include "base/version.h"
#include "output/outputfiles.h"
#include "output/outputname.h"
#include "readdata/fasta.h"
#include "readdata/interval.h"
#include "readdata/iohandle.h"
#include "readdata/locus.h"
#include "readdata/mergepieces.h"
#include "readdata/read.h"
#include "readdata/readcache.h"
#include "readdata/readclip.h"
#include "readdata/vcfcache.h"

namespace korva::vcall {

namespace {

// Turns called sites and reference stretches into VCF or GVCF records, and sets up the header,
// annotations and options they depend on. The algorithm object fills the header, opens the final
// writer and hands settings to its engines; each engine works on one step at a time and writes to
// a temporary step file. Within a step, calcAlleleCount decides whether a site is emitted,
// emitVariant builds and writes it, and addRefConfidence grows the open reference block between
// sites. The first and the last block of a step are not written but travel in the result, so that
// mergeResult can join them with the neighbouring steps. init must therefore run before any shard
// begins, and beginShard before any record is written.
const char kDefaultBands[] = "1-60,60-99/10,99";

}  // namespace

// Plain substring search over the whole path, directories included, and the first hit in this
// order wins: "/ref/hg19/b37.fa" gives hg19. The constructor writes the result into the contig
// lines and openOutput looks the contigs up again by it, so both must see the same string.
const char* assemblyName(const std::string& path) {
    auto has = [&](const char* s) { return path.find(s) != std::string::npos; };
    if (has("hg18")) return "hg18";
    if (has("hg19")) return "hg19";
    if (has("b36")) return "b36";
    if (has("b37") || has("v37")) return "b37";
    if (has("hg38")) return "hg38";
    if (has("h38")) return "hg38";
    return "unknown";
}

// Narrows the half-open range [lower, upper) to the read and then, for short fragments, to the
// part before adapter sequence. The bounds only ever move inward, so a range that misses the read
// comes back with lower at or above upper; callers have to test for that, as readBaseAt does.
void clipToAdaptor(const Read* r, uint32_t& lower, uint32_t& upper) {
    lower = std::max(lower, r->start);
    upper = std::min(upper, r->end);
    if (r->tlen == 0 || r->tlen > 100) return;
    if (!r->pairedBothMapped()) return;
    const bool reverse = r->isReverse();
    if (!r->matesOnOppositeStrands() || r->mateStart < 0) return;
    // Widened to 64 bits because the sums below mix in the signed template length; in 32-bit
    // unsigned arithmetic a negative length would wrap around.
    const int64_t mateStart = r->mateStart;
    if (reverse) {
        // A reverse read running past its forward mate's start reads adapter before it.
        if (int64_t(r->end) > mateStart + 1) lower = std::max<uint32_t>(lower, uint32_t(mateStart));
    } else {
        // A forward read reads adapter beyond the fragment's end.
        if (int64_t(r->start) <= mateStart + r->tlen) {
            int64_t cut = int64_t(r->start) + std::abs(r->tlen) + 1;
            if (cut < int64_t(upper)) upper = uint32_t(cut);
        }
    }
}

// Finds the aligned block that covers pos and returns the read's base there. Returns 0 when there
// is no such base: pos lies outside the read, in the clipped adapter part, or in a deletion, which
// no match block covers. Callers must test for 0 before using the result as a base.
char readBaseAt(const Read* read, uint32_t pos) {
    CigarBlockIter it;
    read->initBlockIter(it, pos, pos + 1, kCigarClassMatch);
    uint32_t lo = it.winBegin, hi = it.winEnd;
    clipToAdaptor(read, lo, hi);
    if (pos < lo || pos >= hi) return 0;
    // The iterator gets the narrowed window before the first nextBlock call, so the walk keeps to
    // the range left after adapter clipping.
    it.winBegin = lo;
    it.winEnd = hi;
    while (read->nextBlock(it)) {
        if (pos < it.refBegin || pos >= it.refEnd) continue;
        // Inside a match block read and reference advance together: for a block starting at
        // reference 100 and read offset 5, position 110 is read offset 15.
        uint32_t off = it.readBegin + (pos - it.refBegin);
        if (off >= uint32_t(read->length)) return 0;
        return read->getSeq()[off];
    }
    return 0;
}

// Scans one read's likelihood row (entry 0 the reference, entry a the alternate alts[a - 1]) for
// the largest value and reports its lead over the runner-up in margin. With keptOnly, alternates
// of length 0 are passed over, but the index returned still counts them. A tie keeps the lower
// index and gives a margin of 0; a single candidate gives an infinite margin. A row that starts
// with NaN gives -1.
int bestAllele(const double* row, const std::vector<Allele>& alts, bool keptOnly, double& margin) {
    margin = 0;
    if (std::isnan(row[0])) return -1;
    int best = -1;
    double first = -INFINITY, second = -INFINITY;
    for (size_t a = 0; a <= alts.size(); ++a) {
        if (keptOnly && a > 0 && alts[a - 1].length == 0) continue;
        double v = row[a];
        if (best < 0 || v > first) {
            // The old leader becomes the runner-up before it is replaced; without this, values -5,
            // -3 would report a margin against minus infinity instead of 2.
            second = first;
            first = v;
            best = int(a);
        } else if (v > second) {
            second = v;
        }
    }
    margin = first - second;
    return best;
}

// ---- VariantCallAlgo ----

int64_t VariantCallAlgo::Result::memoryBytes() const {
    // Blocks may be unset or carry a start at or past their end; those count as nothing instead of
    // wrapping the unsigned difference. A trailing block of 100 positions alone gives 1024 + 1600
    // = 2624 bytes.
    auto held = [](const GQBlock& b) { return b.start < b.end ? int64_t(b.end - b.start) : 0; };
    return 1024 + 16 * (held(leadingBlock) + held(trailingBlock));
}

// Registers only the options a caller names, bound directly to this object's fields. The
// annotation handler keeps a reference to pending, so that vector must outlive the parsing of the
// options; its pieces take effect only once they are passed to applyAnnotationList.
void VariantCallAlgo::addCallerOptions(AlgoOptions& options, std::initializer_list<const char*> names,
                                       std::vector<std::string>& pending, bool allowGvcf) {
    for (const char* name : names) {
        const std::string n = name;
        if (n == "dbsnp") {
            options
                .custom("dbsnp", "dbSNP file",
                        [this](const char* v) {
                            dbsnpPath = v;
                            requireVcfContigs(context_ ? context_->reference : nullptr, v, false, name_);
                            return true;
                        })
                .letter('d');
        } else if (n == "annotation") {
            // Every comma-separated piece, empty ones included.
            options.custom("annotation", "Annotations to include, or exclude using '!' prefix", [&pending](const char* v) {
                const std::string arg = v;
                // "A,,B" yields the pieces "A", "" and "B", and an empty argument yields one empty
                // piece; applyAnnotationList skips the empty ones.
                for (size_t from = 0;;) {
                    const size_t comma = arg.find(',', from);
                    pending.push_back(arg.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
                    if (comma == std::string::npos) break;
                    from = comma + 1;
                }
                return true;
            });
        } else if (n == "call_conf") {
            // Phred-scaled confidences.
            options.real("call_conf", "Call confidence level (default: 30)", callConf).range(0, HUGE_VAL);
        } else if (n == "emit_conf") {
            options.real("emit_conf", "Emit confidence level (default: 30)", emitConf).range(0, HUGE_VAL);
        } else if (n == "emit_mode") {
            std::vector<std::pair<std::string, int>> modes = {
                {"variant", EMIT_VARIANT}, {"confident", EMIT_CONFIDENT}, {"all", EMIT_ALL}};
            // The gvcf mode is offered only to callers that pass allowGvcf, and the help text
            // below changes with it.
            if (allowGvcf) modes.emplace_back("gvcf", EMIT_GVCF);
            options
                .choice("emit_mode",
                        allowGvcf ? "Emit mode: variant, confident, all or gvcf\n(default: variant)"
                                  : "Emit mode: variant, confident or all (default: variant)",
                        emitMode, modes, true)
                .message(": unknown emit mode ");
        } else {
            // Reached only when a caller asks for a name this list does not have, which is an
            // error in the program and not in the user's input.
            throw std::logic_error("no caller option " + n);
        }
    }
}

// Fills the part of the header that is known before options are parsed: one contig line per
// reference sequence, the reference path and the sample columns. A missing context, reference or
// read input just leaves its part out.
VariantCallAlgo::VariantCallAlgo(DriverContext* ctx, const std::string& name) : TypedAlgo(ctx, name, MODE_TRAVERSAL) {
    // The Genotyper's set; the other callers choose their own set of the annotator table.
    annotationNames = defaultAnnotations(kAnnotateGenotyper);
    if (ctx && ctx->reference) {
        assembly_ = assemblyName(ctx->reference->path());
        std::vector<Contig> contigs;
        std::map<std::string, int> ids;
        ctx->reference->getContigs(contigs, ids);
        char len[16];
        for (const Contig& c : contigs) {
            snprintf(len, sizeof len, "%d", int(c.length));
            header.addDefinition("contig", c.name, "length", len, "assembly", assembly_.c_str(), nullptr);
        }
        header.addLine("reference", ("file://" + ctx->reference->path()).c_str());
    }
    if (ctx && ctx->reads)
        for (const char* s : ctx->reads->header.samples) header.addSample(s);
}

// Closing can throw, and an exception leaving a destructor would end the process through
// std::terminate, so the failure is recorded as the run's status instead.
VariantCallAlgo::~VariantCallAlgo() {
    if (!writer) return;
    try {
        writer->close();
    } catch (const std::exception& e) {
        setRunFailed(e);
    }
}

void VariantCallAlgo::addCommandLineHeader(int argc, char** argv) {
    std::string cmd = (context_ ? context_->commandLine : std::string()) + " --algo";
    for (int i = 0; i < argc; ++i) cmd += std::string(" ") + argv[i];
    // Escaped: a file name may hold a quote, a backslash or a line break.
    const std::string quoted = quotedHeaderValue(cmd);
    char date[32];
    time_t now = time(nullptr);
    struct tm tmv;
    // Uses UTC, which the trailing Z in the format states. The 20 characters of the timestamp, its
    // two quotes and the terminator fit the 32-byte buffer.
    gmtime_r(&now, &tmv);
    strftime(date, sizeof date, "\"%FT%TZ\"", &tmv);
    std::string version = std::string("\"") + kDriverVersion + "\"";
    header.addDefinition(("KorvamidCommandLine." + name_).c_str(), name_.c_str(), "Version", version.c_str(),
                         "Date", date, "CommandLine", quoted.c_str(), nullptr);
}

// Expands a comma-separated list into the ascending upper bounds of the genotype-quality bands.
// "1-60,60-99/10,99" becomes 1 to 59, then 60, 70, 80, 90, then 99, and INT_MAX is appended to
// close the last band. A null text gives just INT_MAX, that is, one band for everything. On a
// refusal bands is left empty and, if fault is given, it holds the reason.
bool VariantCallAlgo::parseGQBands(std::vector<int>& bands, const char* text, std::string* fault) {
    bands.clear();
    auto refuse = [&](const std::string& why) {
        if (fault) *fault = why;
        bands.clear();
        return false;
    };
    if (text) {
        std::string all(text);
        size_t from = 0;
        int64_t count = 0;
        while (from <= all.size()) {
            size_t comma = all.find(',', from);
            std::string item = all.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
            // lo, lo-hi or lo-hi/step, whole numbers, and nothing after them.
            long long lo = 0, hi = 0, step = 1;
            int n = 0;
            const char* s = item.c_str();
            char* end = nullptr;
            // strtoll reports overflow only through errno, so it has to be cleared first; one
            // check after all three numbers is enough because a successful call does not reset it.
            errno = 0;
            lo = strtoll(s, &end, 10);
            if (end != s) {
                n = 1;
                if (*end == '-') {
                    s = end + 1;
                    hi = strtoll(s, &end, 10);
                    // A dash or slash without a number after it sets n to 0, so "5-" and "5-9/"
                    // are refused below, not read as their valid beginning.
                    n = end != s ? 2 : 0;
                    if (n == 2 && *end == '/') {
                        s = end + 1;
                        step = strtoll(s, &end, 10);
                        n = end != s ? 3 : 0;
                    }
                }
            }
            if (n < 1 || *end) return refuse("\"" + item + "\" is not lo, lo-hi or lo-hi/step");
            if (errno == ERANGE) return refuse("\"" + item + "\" goes past " + std::to_string(INT_MAX));
            if (lo >= INT_MAX || (n > 1 && hi > INT_MAX))
                return refuse("\"" + item + "\" goes past " + std::to_string(INT_MAX));
            // A lone number is the range that holds just itself: "99" becomes 99-100, and the loop
            // below adds the one boundary 99.
            if (n == 1) hi = lo + 1;
            const long long last = bands.empty() ? 0 : bands.back();
            // Keeps the boundaries strictly ascending across items, which the binary search in
            // addRefConfidence needs. With no boundary yet the limit is 0, so the first one must
            // be at least 1; the band from 0 up to it is implied.
            if (lo <= last) return refuse("\"" + item + "\" starts at or below " + std::to_string(last));
            if (lo >= hi) return refuse("\"" + item + "\" ends at or below its start");
            if (step < 1) return refuse("\"" + item + "\" has a step below 1");
            // Genotype qualities run from 0 to 99: a list of more boundaries than kMaxGQBands
            // separates nothing more, and "1-2000000000" would fill the memory.
            count += (hi - lo - 1) / step + 1;
            if (count > kMaxGQBands)
                return refuse("the list makes more than " + std::to_string(kMaxGQBands) +
                              " band boundaries (genotype qualities run from 0 to 99)");
            for (long long b = lo; b < hi; b += step) bands.push_back(int(b));
            if (comma == std::string::npos) break;
            from = comma + 1;
        }
    }
    bands.push_back(INT_MAX);
    return true;
}

// Pieces act in order on the set already chosen, so position matters: "none" drops everything
// before it, and names after it start from an empty set. A "!" piece whose name is not in the set
// changes nothing. Unknown names are accepted here and reported by resolveAnnotations.
void VariantCallAlgo::applyAnnotationList(const std::vector<std::string>& pieces) {
    for (const std::string& p : pieces) {
        if (p.empty()) continue;
        if (p == "none")
            annotationNames.clear();
        else if (p[0] == '!')
            annotationNames.erase(p.substr(1));
        else
            annotationNames.insert(p);
    }
}

// Turns the chosen names into annotators and header declarations. It must run after the last
// change to annotationNames and before the header is written. An unknown name only brings a
// warning, and the run goes on without it.
void VariantCallAlgo::resolveAnnotations() {
    std::set<Annotator*> found;
    annotationKeys.clear();
    for (const std::string& name : annotationNames) {
        auto it = annotatorRegistry().find(name);
        if (it == annotatorRegistry().end()) {
            fprintf(stderr, "Unknown annotation %s\n", name.c_str());
            continue;
        }
        Annotator* a = it->second;
        annotationKeys.insert(name);
        // An annotator can provide several keys; only the one whose ID equals the chosen name is
        // declared. The table ends at the entry with a null ID, and kind 0 stands for INFO, other
        // kinds for FORMAT.
        for (const AnnotationKeyDesc* k = a->keys(); k->ID; ++k) {
            if (name != k->ID) continue;
            if (k->kind == 0)
                header.addInfo(k->ID, k->Number, k->Type, k->Description);
            else
                header.addFormat(k->ID, k->Number, k->Type, k->Description);
        }
        // A set, because two chosen names can lead to the same annotator, which must run only once
        // per site.
        found.insert(a);
    }
    annotators.clear();
    // Running order comes from annotatorOrder, not from the alphabetical order of the names.
    for (Annotator* a : annotatorOrder())
        if (found.count(a)) annotators.push_back(a);
}

// Prepares a traversal run: input and output checks first, then all header entries, and openOutput
// last, because that call writes the header and later additions would not reach the file.
// Non-traversal and help runs leave early and open nothing.
void VariantCallAlgo::init() {
    supportedModes_ |= MODE_SHARDED | MODE_NON_TRAVERSAL;
    Algo::init();
    const int mode = context_ ? context_->runMode : RUN_TRAVERSAL;
    if (mode == RUN_NON_TRAVERSAL || mode == RUN_HELP) return;
    // Records below call_conf carry LowQual: whenever they can be emitted, the filter is declared.
    if (callConf > emitConf || emitMode == EMIT_ALL)
        header.addDefinition("FILTER", "LowQual", "Description", "\"Low quality\"", nullptr);
    addRunInput(dbsnpPath, name_ + " --dbsnp", true);
    reserveRunOutput(outputPath, name_, vcfIndexKind(outputPath));
    checkOutputEnding(outputPath, name_, OutputFormat::Vcf, vcfWrites(name_));
    if (!dbsnpPath.empty()) {
        dbsnpReader = std::make_unique<VCFCache>(dbsnpPath.c_str());
        header.addInfo("DB", "0", "Flag", "\"dbSNP membership\"");
    }
    for (const char* id : {"GT", "AD", "DP", "GQ", "PL"}) header.addStandardFormat(id);
    if (emitMode == EMIT_GVCF) {
        if (header.samples.size() != 1)
            throw std::invalid_argument(name_ + ": Only a single sample is allowed in GVCF emit mode");
        header.addDefinition("ALT", "NON_REF", "Description",
                             "\"Represents any possible alternative allele at this location\"", nullptr);
        header.addInfo("END", "1", "Integer", "\"Stop position of the interval\"");
        header.addFormat("MIN_DP", "1", "Integer", "\"Minimum DP observed within the GVCF block\"");
        header.addFormat("SB", "4", "Integer",
                         "\"Per-sample component statistics which comprise the Fisher's Exact Test to detect strand "
                         "bias\"");
        if (gqBands.empty()) parseGQBands(gqBands, kDefaultBands);
        // Bands are half-open and chained, each starting where the last ended. The default list
        // gives GVCFBlock0-1, 1-2 and so on to 59-60, then 60-70, 70-80, 80-90, 90-99 and
        // 99-2147483647.
        int lower = 0;
        for (int upper : gqBands) {
            char key[64], value[96];
            snprintf(key, sizeof key, "GVCFBlock%d-%d", lower, upper);
            snprintf(value, sizeof value, "minGQ=%d(inclusive),maxGQ=%d(exclusive)", lower, upper);
            header.addLine(key, value);
            lower = upper;
        }
    }
    resolveAnnotations();
    addHeaderLines(header);
    openOutput();
}

// Creates the final writer that the engines later clone for their step files. In a sharded run the
// index is marked partial, since such an output is a piece for a later merge.
void VariantCallAlgo::openOutput() {
    const int mode = context_ ? context_->runMode : RUN_TRAVERSAL;
    GenomeIndex::Param param;
    param.type = "vcf";
    param.partial = mode == RUN_SHARDED;
    param.gvcf = emitMode == EMIT_GVCF;
    writer = std::make_unique<GVCFWriter>(name_, param);
    writer->open(outputPath.c_str());
    // Looks up the contig group under the assembly name that the constructor wrote into the contig
    // lines; the index gets its contigs only if that group exists and is not empty.
    auto groups = header.getContigs();
    auto g = groups.find(assembly_);
    if (g != groups.end() && !g->second.empty()) writer->index()->setContigs(g->second);
    writer->writeHeader(header);
}

// Moves one step's file, together with the edge blocks in its result, into the final output. Steps
// without a file are skipped, and the temporary file is removed only once the merge has returned
// without throwing.
void VariantCallAlgo::mergeResult(const Step&, std::unique_ptr<Result> r) {
    if (r->tempPath.empty() || !writer) return;
    writer->mergeFile(static_cast<GVCFWriter::Result*>(r.get()), r->tempPath.c_str());
    unlink(r->tempPath.c_str());
}

// Joins the finished pieces of a sharded run without any traversal. It makes its own writer and
// header checks, so init does not have to have opened an output.
void VariantCallAlgo::mergePartialFiles(int count, char** paths) {
    GenomeIndex::Param param;
    param.type = "vcf";
    const std::vector<std::string> list(paths, paths + count);
    for (const std::string& p : list) addRunInput(p, name_ + " --merge", true);
    reserveRunOutput(outputPath, name_, vcfIndexKind(outputPath));
    checkOutputEnding(outputPath, name_, OutputFormat::Vcf, vcfWrites(name_));
    // Every piece is read and checked against the others before the output is made.
    checkPieceFiles(name_, list);
    std::vector<VcfPiece> pieces;
    for (const std::string& p : list) pieces.push_back(readVcfPiece(name_, p));
    checkVcfPieces(name_, pieces, outputPath);
    std::unique_ptr<GVCFWriter> w(new GVCFWriter(name_, param));
    w->open(outputPath.c_str());
    try {
        for (const std::string& p : list) w->merge(p.c_str());
    } catch (...) {
        // Nothing of a merge that failed part-way goes under the output's name.
        w->abandon();
        throw;
    }
    w->close();
}

// ---- VariantCallAlgo::Engine ----

VariantCallAlgo::Engine::Engine(DriverContext* ctx, VariantCallAlgo* algo)
    : Algo::Engine(ctx, algo),
      vcAlgo(algo),
      header(&algo->header),
      annotators(&algo->annotators),
      outputPath(algo->outputPath),
      callConf(algo->callConf),
      emitConf(algo->emitConf),
      emitMode(algo->emitMode),
      gqBands(&algo->gqBands),
      priors(algo->priors) {
    // Each engine works on its own copy of the reader, because beginShard points it at the contig
    // of that engine's step.
    if (algo->dbsnpReader) dbsnpReader = std::make_unique<VCFCache>(*algo->dbsnpReader);
}

VariantCallAlgo::Engine::~Engine() = default;

// Clears everything the last step may have left, since an engine serves many steps, then opens a
// fresh temporary file. Without a final writer, without a contig, or for the step of reads without
// coordinates no file is opened, and output then silently drops what it is given.
void VariantCallAlgo::Engine::beginShard() {
    Algo::Engine::beginShard();
    currentBlock.reset();
    currentBlock.start = currentBlock.end = 0;
    firstBlock.reset();
    firstBlock.start = firstBlock.end = 0;
    firstHeld = false;
    record.clear();
    dbsnpRecords.clear();
    tempPath.clear();
    shardWriter.reset();
    const char* contig = context_->step.contig;
    if (!vcAlgo->writer || !contig || isNoCoor(contig)) return;
    shardWriter = vcAlgo->writer->clone();
    tempPath = shardTempName(outputPath);
    shardWriter->open(tempPath.c_str());
    shardWriter->beginContig(contig);
    if (dbsnpReader) dbsnpReader->setContig(contig);
}

// Ends the step: hands over the two edge blocks and the closed step file, then clears the engine's
// copies. In GVCF mode the leading block is the first one closed in the step and the trailing one
// is still open; both stay out of the step file, so that a block cut by a step border can be
// joined again.
std::unique_ptr<Algo::Result> VariantCallAlgo::Engine::takeResult() {
    auto r = std::make_unique<Result>();
    const Step& step = context_->step;
    if (emitMode == EMIT_GVCF) {
        // A block open at the end of a contig or an interval cannot continue into another step.
        if (!currentBlock.empty() && step.piece && step.end == step.piece->end) flushBlock();
        if (!firstHeld) {
            // Nothing closed in the step: its first block is empty where the open one starts.
            if (currentBlock.empty()) currentBlock.start = currentBlock.end = uint32_t(step.end);
            firstBlock.reset();
            firstBlock.start = firstBlock.end = currentBlock.start;
            firstHeld = true;
        }
        // emitVariant leaves start past end as its mark that a variant just ended; the merge gets
        // a plain empty block at the variant's end instead.
        if (currentBlock.end < currentBlock.start) currentBlock.end = currentBlock.start;  // after a variant
    } else {
        // Without reference blocks the edge blocks stay unset: the merge then keeps every record,
        // also one that overlaps a variant of the previous step.
        firstBlock.reset();
        firstBlock.start = firstBlock.end = 0;
        currentBlock.reset();
        currentBlock.start = currentBlock.end = 0;
    }
    std::swap(r->leadingBlock, firstBlock);
    std::swap(r->trailingBlock, currentBlock);
    if (shardWriter) {
        // The contig is ended before the file is closed, as it still fills the result that the
        // merge reads.
        shardWriter->endContig(*r);
        shardWriter->close();
        shardWriter.reset();
        r->tempPath = tempPath;
    }
    firstBlock.reset();
    currentBlock.reset();
    tempPath.clear();
    return r;
}

void VariantCallAlgo::Engine::output(VariantContext& rec) {
    IOHandle* out = shardWriter ? shardWriter->output() : nullptr;
    if (!out) return;
    bool wrote;
    {
        // The index entry covers the record's reference range, and the inner scope ends the guard
        // before a failed write is reported.
        VCFWriter::IndexEntryGuard guard(shardWriter.get(), uint32_t(rec.pos), uint32_t(rec.end));
        wrote = rec.write(out, header->samples);
    }
    if (!wrote) tempWriteFailed(out);
}

// Always throws, so callers need no return after it. The message names both the step file and the
// output it belongs to.
void VariantCallAlgo::Engine::tempWriteFailed(const IOHandle* out) const {
    // The handle keeps the reason of its failed block write; errno may have moved on since.
    const int saved = errno;
    std::string why = out ? out->error_string() : "";
    // A handle without an error of its own may report the text for "no error"; then errno decides,
    // and a general I/O error if that is 0 as well.
    if (why.empty() || why == strerror(0)) why = strerror(saved ? saved : EIO);
    fprintf(stderr, "%s: %s\n", tempPath.c_str(), why.c_str());  // as perror would, with the handle's reason
    throw InputError(vcAlgo->name() + ": failed to write to temp file " + tempPath + " (the step file of " +
                     outputPath + "): " + why);
}

// Closes the open reference block, if there is one, and leaves an empty block at its end so that
// the next positions continue without a gap. The first block closed in a step is kept in
// firstBlock for the merge; later ones are written at once, which keeps the step file in position
// order.
void VariantCallAlgo::Engine::flushBlock() {
    if (currentBlock.empty()) return;
    // Saved first, because the swap and the reset below both overwrite the block's own bounds.
    const uint32_t end = currentBlock.end;
    if (!firstHeld) {
        std::swap(firstBlock, currentBlock);
        firstHeld = true;
    } else if (blocksGoStraightOut()) {
        IOHandle* out = shardWriter ? shardWriter->output() : nullptr;
        if (out) {
            // One buffer per thread keeps its capacity from block to block, so that a long run of
            // short blocks does not allocate for each line.
            static thread_local std::string line;
            line.clear();
            formatBlockRecord(line, currentBlock, context_->step.contig ? context_->step.contig : "",
                              header->samples);
            ssize_t wrote;
            {
                VCFWriter::IndexEntryGuard guard(shardWriter.get(), currentBlock.start, currentBlock.end);
                wrote = out->write(line.data(), line.size());
            }
            if (wrote < 0 || out->error()) tempWriteFailed(out);
        }
    } else {
        // The slower way round: the block becomes a full record and goes through output like a
        // variant.
        const char* contig = context_->step.contig ? context_->step.contig : "";
        const char* sample = header->samples.empty() ? "samples" : header->samples[0].c_str();
        VariantContext block(currentBlock, contig, sample);
        output(block);
    }
    currentBlock.reset();
    currentBlock.start = currentBlock.end = end;
}

// Appends the whole VCF line for one reference block, line break included. The block is not const
// because finding the median reorders its depths.
void formatBlockRecord(std::string& out, GQBlock& block, const char* contig, const std::vector<std::string>& samples) {
    char num[16];
    auto appendInt = [&](int64_t v) { out.append(num, std::to_chars(num, num + sizeof num, v).ptr); };
    out += contig && *contig ? contig : ".";
    out += '\t';
    // Blocks are 0-based and half-open, VCF is 1-based and inclusive: start 99 and end 150 are
    // written as POS 100 and END=150, so only the start needs the added 1.
    appendInt(int64_t(int32_t(block.start)) + 1);
    out += "\t.\t";
    char c = block.ref.empty() ? 'N' : block.ref[0];
    if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
    out += c == 'A' || c == 'C' || c == 'G' || c == 'T' ? c : 'N';
    out += "\t<NON_REF>\t.\t.\tEND=";
    appendInt(int32_t(block.end));
    if (samples.empty()) {
        out += '\n';
        return;
    }
    const bool depth = !block.dp.empty(), pls = !block.minPL.empty();
    out += depth ? (pls ? "\tGT:DP:GQ:MIN_DP:PL" : "\tGT:DP:GQ:MIN_DP") : (pls ? "\tGT:GQ:PL" : "\tGT:GQ");
    // GQ: the gap between the two smallest PLs, at most 99; 99 for a lone PL.
    int gq = 0;
    if (block.minPL.size() == 1) {
        gq = 99;
    } else if (block.minPL.size() >= 2) {
        // Keeps the two smallest values in one pass. PLs 0,30,400 give a GQ of 30, and 0,120,1800
        // are cut to 99.
        int32_t a = INT32_MAX, b = INT32_MAX;
        for (int32_t pl : block.minPL) {
            if (pl < a) {
                b = a;
                a = pl;
            } else if (pl < b) {
                b = pl;
            }
        }
        const int64_t diff = int64_t(b) - a;
        gq = diff < 100 ? int(diff) : 99;
    }
    int32_t minDepth = 0, medianDepth = 0;
    if (depth) {
        // For an even count this is the upper of the two middle values: depths 10, 20, 30, 40 give
        // 30.
        auto mid = block.dp.begin() + ptrdiff_t(block.dp.size() / 2);
        std::nth_element(block.dp.begin(), mid, block.dp.end());
        medianDepth = *mid;
        // After nth_element nothing behind mid is smaller than *mid, so the minimum must lie in
        // the front part up to and including mid.
        minDepth = *std::min_element(block.dp.begin(), mid + 1);
    }
    // The values sit in the column of the first sample's name; other columns have none.
    for (const std::string& name : samples) {
        out += '\t';
        if (name != samples[0]) {
            out += "./.";
            continue;
        }
        // One 0 per chromosome copy: with a single alternate there is one PL more than copies, so
        // three PLs give "0/0".
        for (size_t i = 1; i < block.minPL.size(); ++i) {
            if (i > 1) out += '/';
            out += '0';
        }
        if (depth) {
            out += ':';
            appendInt(medianDepth);
        }
        out += ':';
        appendInt(gq);
        if (depth) {
            out += ':';
            appendInt(minDepth);
        }
        for (size_t i = 0; i < block.minPL.size(); ++i) {
            out += i ? ',' : ':';
            appendInt(block.minPL[i]);
        }
    }
    out += '\n';
}

// Adds the positions [begin, end) to the open block, starting a new one whenever the genotype
// quality leaves the current band. rows holds n + 1 log10 likelihoods per position, and refBases,
// depths and rows all start at begin. Calls must come in ascending order; positions already
// covered by a block or a variant are skipped.
void VariantCallAlgo::Engine::addRefConfidence(uint32_t begin, uint32_t end, const char* refBases,
                                               const int* depths, const double* rows, int n) {
    GQBlock& b = currentBlock;
    const int width = n + 1;
    // After a deletion at 100 with a REF of length 4 the block has start 104 and end 100; from
    // here on it is an empty block at 104, so positions 101 to 103 get no reference block on top
    // of the record.
    if (b.end < b.start) b.end = b.start;  // a variant just ended: blocks resume at its END
    if (end <= b.end) return;              // already covered
    if (begin > b.end) {
        // A gap closes the block whatever the band.
        if (!b.empty()) flushBlock();
        b.start = b.end = begin;
        if (end <= begin) {
            b.end = end;
            return;
        }
    } else if (begin < b.end) {
        const uint32_t skip = b.end - begin;
        // All three inputs have to advance by the same number of positions, or bases, depths and
        // likelihoods would no longer belong together.
        refBases += skip;
        depths += skip;
        rows += size_t(skip) * size_t(width);
        begin = b.end;
    }
    const std::vector<int>& bands = *gqBands;
    for (uint32_t p = begin; p < end; ++p, ++refBases, ++depths, rows += width) {
        double best = -INFINITY, second = -INFINITY;
        for (int j = 0; j < width; ++j) {
            if (rows[j] > best) {
                second = best;
                best = rows[j];
            } else if (rows[j] > second) {
                second = rows[j];
            }
        }
        // Capped in double first: an unbounded gap (one value, or an impossible genotype) is 99.
        const int gq = int(std::min(99.0, -10.0 * (second - best)));
        // The band is half-open: with boundaries 60 and 70, a quality of 69 stays in the block and
        // 70 opens the next.
        if (gq < b.minGQ || gq >= b.maxGQ) {
            // The end is not kept current inside the loop, so it has to be set before flushBlock,
            // which writes it and starts the next block from it.
            b.end = p;
            if (!b.empty()) flushBlock();
            // The first boundary above the quality is the new upper limit and the one before it
            // the lower: with the default list 65 gives 60 to 70, 0 gives 0 to 1, and 99 gives 99
            // to INT_MAX.
            auto upper = std::upper_bound(bands.begin(), bands.end(), gq);
            b.maxGQ = upper == bands.end() ? INT_MAX : *upper;
            b.minGQ = upper == bands.begin() ? 0 : *(upper - 1);
            b.start = b.end = p;
        }
        b.gq.push_back(gq);
        b.dp.push_back(*depths);
        if (b.minPL.empty()) b.minPL.assign(size_t(width), INT_MAX);
        for (int j = 0; j < width; ++j) {
            // PLs are taken relative to the best genotype of this position, and the block keeps
            // the minimum of each genotype over its positions. The comparison is made in double
            // because an impossible genotype has an infinite PL that cannot be cast to an integer.
            const double pl = std::round(-10.0 * (rows[j] - best));
            b.minPL[j] = std::min(b.minPL[j], pl < double(INT_MAX) ? int32_t(pl) : int32_t(INT_MAX));
        }
        b.ref.push_back(*refBases);
    }
    b.end = end;
}

// Runs the allele-count model over all samples and decides what becomes of the site. Returns the
// number of alternates above the emit threshold, -1 for a site to be written as reference, and 0
// for nothing to write. Outside GVCF mode, alternates that fail get length 0, which the later
// steps read as dropped; their places in the vector stay, so likelihood columns still match.
int VariantCallAlgo::Engine::calcAlleleCount(std::vector<Allele>& alts, std::vector<GenotypeLikelihoods>& gls,
                                             double& qual, int mode, bool snp, double callThreshold,
                                             double emitThreshold) {
    int total = 0, common = -1;
    bool mixed = false;
    for (const GenotypeLikelihoods& g : gls) {
        if (g.gl.empty()) continue;
        // The prior is chosen by the total number of chromosomes over the samples that have
        // likelihoods. The diploid model is used only if all of those have two copies; one sample
        // of another ploidy sends the whole site to the general model.
        total += g.ploidy;
        if (common < 0)
            common = g.ploidy;
        else if (common != g.ploidy)
            mixed = true;
    }
    if (total == 0) return 0;
    const std::vector<double>& pri = priors.get(total, snp);
    const int nAlts = int(alts.size());
    if (!mixed && common == 2)
        diploidModel_.compute(nAlts, gls, pri, alleleCounts);
    else
        generalModel_.compute(nAlts, gls, pri, alleleCounts);
    int passing = 0;
    for (int k = 0; k < nAlts; ++k) {
        // The log10 probability that the allele is absent, on the Phred scale: -4 becomes 40 and
        // passes a threshold of 30, -2 becomes 20 and does not.
        if (-10.0 * alleleCounts.alleleLog10PofZero[k] > emitThreshold)
            ++passing;
        else if (mode != EMIT_GVCF)
            alts[k].length = 0;
    }
    // With a passing alternate the quality states the confidence that the site varies; without
    // one, the confidence that it does not.
    qual = passing > 0 ? -10.0 * alleleCounts.log10PosteriorAC0 : -10.0 * alleleCounts.log10PosteriorACgt0;
    // Being below just one of the two thresholds does not stop the site; emitVariant marks it
    // LowQual if it falls short of callConf.
    if (mode != EMIT_ALL && qual < emitThreshold && qual < callThreshold) return 0;
    if (passing > 0) return passing;
    return mode == EMIT_CONFIDENT || mode == EMIT_ALL ? -1 : 0;
}

namespace {

// Symbolic allele texts ("<NON_REF>") compare by their one-byte code.
std::string comparableAllele(const char* text, size_t len) {
    if (len > 2 && text[0] == '<' && text[len - 1] == '>') {
        // A symbolic allele without a code becomes an empty text, which matches no alternate,
        // since emitVariant compares only those with a length above 0.
        const char* code = encodeSymbolicAllele(text, int(len));
        return code ? std::string(code) : std::string();
    }
    return std::string(text, len);
}

bool sameBases(const Allele& a, const std::string& s) {
    // The lengths are compared first, so memcmp never reads past the shorter of the two.
    return a.length == int(s.size()) && memcmp(a.bases, s.data(), s.size()) == 0;
}

}  // namespace

// Builds one record from a called site, writes it and moves the reference blocks past it. The
// order inside is fixed: variantType is set first because formatGenotypes depends on it, and the
// annotators run last because they get the genotypes and quality statistics it stores in site.
void VariantCallAlgo::Engine::emitVariant(int pos, const Allele& ref, std::vector<Allele>& alts,
                                          std::vector<GenotypeLikelihoods>& gls, std::list<Read*>* pileup,
                                          double qual, std::vector<ReadClip>* readClips,
                                          const double* readLikelihoods) {
    CallSite site;
    site.pos = pos;
    site.ref = &ref;
    site.alts = &alts;
    site.qual = qual;
    site.genotypeLikelihoods = &gls;
    site.pileup = pileup;
    site.readClips = readClips;
    site.readLikelihoods = readLikelihoods;
    site.emitMode = emitMode;
    site.alleleCounts = &alleleCounts;
    site.header = header;
    site.context = context_;
    site.keys = &vcAlgo->annotationKeys;
    {
        static TimerStats* annotateTimer = getTimer("annotate");
        ScopedTimer timer(annotateTimer);
        // INFO and FORMAT values a derived engine put in the record before the call go out with
        // it (the record is cleared after every site and at each step's start).
        record.alt.clear();
        for (const Allele& a : alts) {
            if (a.length == 0) continue;
            // Bit 2 marks an alternate whose length differs from REF, 1 a single-base change and 4
            // a change of several bases at equal length. An alternate equal to REF sets none, and
            // a site where no bit is set is treated as reference by formatGenotypes.
            if (a.length != ref.length)
                site.variantType |= 2;
            else if (memcmp(a.bases, ref.bases, size_t(a.length)) != 0)
                site.variantType |= a.length == 1 ? 1 : 4;
            Allele out = a;
            out.tail = 0;  // the ALT text is the allele's own bases
            record.alt.push_back(out);
        }
        record.chrom = context_->step.contig ? context_->step.contig : "";
        record.pos = pos;
        record.end = pos + ref.length;
        record.ref = ref;
        record.ref.tail = 0;
        record.qual = qual;
        formatGenotypes(site, record);
        for (Annotator* a : *annotators) a->annotate(record, site);
    }
    if (callConf > qual) record.addFilter("LowQual");
    // Walks the known variants in position order. Those behind this site are cleared for good, so
    // sites must be emitted in ascending order; the first one past it ends the search. A match
    // needs the same REF and at least one shared alternate that was not dropped, and the first
    // match supplies the ID.
    for (VCFCache::Record*& db : dbsnpRecords) {
        if (!db) continue;
        if (uint32_t(db->start) < uint32_t(pos)) {
            db = nullptr;  // later sites lie further on
            continue;
        }
        if (uint32_t(db->start) > uint32_t(pos)) break;
        const char* dbRef = db->ref();
        if (!sameBases(ref, comparableAllele(dbRef, strlen(dbRef)))) continue;
        bool matched = false;
        for (const char* p = db->alt(); *p && !matched;) {
            const char* comma = strchr(p, ',');
            size_t len = comma ? size_t(comma - p) : strlen(p);
            std::string alt = comparableAllele(p, len);
            for (const Allele& a : alts)
                if (a.length > 0 && sameBases(a, alt)) matched = true;
            p = comma ? comma + 1 : p + len;
        }
        if (matched) {
            record.id = db->id();
            record.setInfoFlag("DB");
            break;
        }
    }
    // The open block has to be closed before the record is written, or the step file would be out
    // of order.
    if (!currentBlock.empty()) {
        flushBlock();
    } else if (!firstHeld) {
        // Nothing came before this first variant of the step: an empty leading block at its
        // position tells the merge where the step's content starts.
        firstHeld = true;
        firstBlock.reset();
        firstBlock.start = firstBlock.end = uint32_t(record.pos);
    }
    output(record);
    // Start past end marks that a variant just ended: the next block starts at the record's end,
    // here pos plus the REF length. addRefConfidence and takeResult turn the mark into an ordinary
    // empty block before they use it.
    currentBlock.start = uint32_t(record.end);
    currentBlock.end = uint32_t(record.pos);
    record.clear();
}

// Fills the sample columns in two passes: GT, PL and GQ from the likelihoods, then AD, DP and SB
// from the reads. It also changes the site: the likelihoods of samples that end as no-calls are
// cleared, which makes the second pass skip them.
void VariantCallAlgo::Engine::formatGenotypes(CallSite& site, VariantContext& rec) {
    std::vector<Allele>& alts = *site.alts;
    std::vector<GenotypeLikelihoods>& gls = *site.genotypeLikelihoods;
    const int nAlts = int(alts.size());
    const bool variant = site.variantType != 0;
    const size_t nSamples = header->samples.size();
    site.bestGenotypes.assign(nSamples, std::vector<int>());
    // Output index of each allele (REF 0, kept alternates 1, 2, ...); -1 for dropped ones.
    std::vector<int> outIndex(nAlts + 1, 0);
    // With alternates of lengths 1, 0 and 1 the map is 0, 1, -1, 2: the third alternate is written
    // as allele 2 because the second is gone.
    for (int a = 1, next = 1; a <= nAlts; ++a) outIndex[a] = alts[a - 1].length > 0 ? next++ : -1;
    auto noCall = [&](const std::string& sample, int ploidy) {
        std::string gt;
        for (int c = 0; c < std::max(ploidy, 1); ++c) gt += c ? "/." : ".";
        rec.addFormat(sample.c_str(), "GT", "%s", gt.c_str());
    };
    int64_t gqSum = 0, gqCount = 0;
    double gqSquares = 0;
    GenotypeIndex gi;
    std::vector<int> pls;
    for (size_t i = 0; i < nSamples && i < gls.size(); ++i) {
        const std::string& sample = header->samples[i];
        GenotypeLikelihoods& g = gls[i];
        if (g.gl.empty()) {
            noCall(sample, g.ploidy);
            continue;
        }
        gi.reset(nAlts, g.ploidy);
        pls.clear();
        int best = INT_MAX, second = INT_MAX;
        int64_t sum = 0, count = 0;
        bool skipped = false;
        // The genotype index and the likelihood column advance in step over all alternates,
        // dropped ones included. Genotypes that use a dropped allele are only passed over, since
        // leaving them out of the enumeration would shift the later columns.
        for (int idx = 0; gi.index >= 0 && idx < int(g.gl.size()); ++idx) {
            bool dropped = false;
            for (int a = 1; a <= nAlts; ++a)
                if (outIndex[a] < 0 && gi.counts[a] > 0) dropped = true;
            if (dropped) {
                skipped = true;
            } else {
                int pl = int(std::lround(-10.0 * g.gl[idx]));
                pls.push_back(pl);
                if (pl < best) {
                    second = best;
                    best = pl;
                    site.bestGenotypes[i] = gi.counts;
                } else if (pl < second) {
                    second = pl;
                }
                sum += pl;
                ++count;
            }
            if (!gi.next()) break;
        }
        // With genotypes left out, the best remaining one need not be at 0, so the sum is taken
        // relative to it: three kept values of 20 give 60 - 3 * 20 = 0. A sum of 0 means that no
        // genotype is preferred, and at a variant site the sample then becomes a no-call.
        if (skipped) sum -= count * int64_t(best);
        if (count == 0 || (sum <= 0 && variant)) {
            g.gl.clear();
            site.bestGenotypes[i].clear();
            noCall(sample, g.ploidy);
            continue;
        }
        // Above 100 genotypes the PLs are left out, except for diploid samples of sites that come
        // with reads. The values are shifted so that the best genotype has 0.
        if (variant && (count <= 100 || (g.ploidy == 2 && (site.pileup || site.readClips))))
            for (int pl : pls) rec.addFormatInt(sample.c_str(), "PL", pl - best);
        std::string gt;
        const std::vector<int>& bc = site.bestGenotypes[i];
        // Alleles come in ascending order, each as often as the genotype holds it: counts 1, 0, 0,
        // 1 with output indexes 0, 1, -1, 2 give "0/2".
        for (int a = 0; a <= nAlts; ++a) {
            if (outIndex[a] < 0) continue;
            for (int c = 0; c < bc[a]; ++c) {
                if (!gt.empty()) gt += '/';
                gt += std::to_string(outIndex[a]);
            }
        }
        rec.addFormat(sample.c_str(), "GT", "%s", gt.c_str());
        if (variant) {
            int64_t gq = second == INT_MAX ? 99 : int64_t(second) - best;
            rec.addFormatInt(sample.c_str(), "GQ", int(std::min<int64_t>(gq, 99)));
            // The statistics use the gap before it is capped at 99, so the mean can be higher than
            // any GQ written.
            gqSum += gq;
            gqSquares += double(gq) * double(gq);
            ++gqCount;
        }
    }
    site.gqMean = gqCount ? double(gqSum) / double(gqCount) : NAN;
    // Sample standard deviation from running sums: qualities 10, 20 and 30 give (1400 - 20 * 60) /
    // 2 = 100 and so 10. With fewer than two samples it is NaN, and the mean is NaN with none.
    site.gqStdDev = gqCount > 1 ? std::sqrt((gqSquares - site.gqMean * double(gqSum)) / double(gqCount - 1)) : NAN;

    // Allele depths and depth per sample.
    uint8_t baseTable[256];
    if (site.pileup && !site.readClips) {
        // Maps a read base to its allele, with 255 for bases that belong to none. Only the first
        // base of each allele is looked at.
        memset(baseTable, 255, sizeof baseTable);
        baseTable[uint8_t(site.ref->bases[0])] = 0;
        for (int a = 1; a <= nAlts; ++a)
            if (alts[a - 1].bases) baseTable[uint8_t(alts[a - 1].bases[0])] = uint8_t(a);  // dropped ones too
    }
    std::vector<int> ad;
    for (size_t i = 0; i < nSamples && i < gls.size(); ++i) {
        GenotypeLikelihoods& g = gls[i];
        if (g.gl.empty()) continue;
        const std::string& sample = header->samples[i];
        const std::vector<int>& bc = site.bestGenotypes[i];
        // Without reads there is nothing to count. What remains is the phasing put into the record
        // earlier: a diploid sample with two copies of the same kept alternate carries it on both
        // haplotypes, so its PGT becomes 1|1.
        if (!site.readClips && !site.pileup) {
            const auto& pgt = rec.getFormat(sample.c_str(), "PGT");
            if (!pgt.empty() && g.ploidy == 2 && bc[0] == 0) {
                bool twice = false;
                for (int a = 1; a <= nAlts; ++a)
                    if (outIndex[a] >= 0 && bc[a] == 2) twice = true;
                if (twice) {
                    rec.eraseFormat(sample.c_str(), "PGT");
                    rec.addFormat(sample.c_str(), "PGT", "%s", "1|1");
                }
            }
            continue;
        }
        ad.assign(nAlts + 1, 0);
        int dp = 0;
        int sb[4] = {0, 0, 0, 0};
        auto sampleOf = [](const Read* r) { return r->rg ? r->rg->sampleIndex : -1; };
        auto isACGT = [](char b) { return b == 'A' || b == 'C' || b == 'G' || b == 'T'; };
        if (site.pileup && !site.readClips) {
            for (const Read* r : *site.pileup) {
                // Relies on the pileup being sorted by start: no later read can reach the site
                // either.
                if (r->start > uint32_t(site.pos)) break;
                if (r->end <= uint32_t(site.pos) || sampleOf(r) != int(i)) continue;
                char b = readBaseAt(r, uint32_t(site.pos));
                if (!b) continue;
                uint8_t a = baseTable[uint8_t(b)];
                // Reads with a dropped allele's base are counted in that allele's own slot, which
                // is never written, while DP still includes them.
                if (a != 255) ++ad[a];
                if (isACGT(b)) ++dp;
            }
        } else {
            const std::vector<ReadClip>& clips = *site.readClips;
            const int width = nAlts + 1;
            const bool pileupNotDiploid = site.pileup && g.ploidy != 2;
            for (size_t c = 0; c < clips.size(); ++c) {
                const Read* r = clips[c].read;
                if (!r || sampleOf(r) != int(i)) continue;
                // One row of nAlts + 1 likelihoods per clip, in the order of the clips, so the
                // index must count skipped clips too.
                const double* row = site.readLikelihoods ? site.readLikelihoods + c * width : nullptr;
                double margin = 0;
                int best = row ? bestAllele(row, alts, true, margin) : -1;
                if (pileupNotDiploid) {
                    char b = readBaseAt(r, uint32_t(site.pos));
                    if (b && isACGT(b)) ++dp;
                    if (best >= 0 && margin > 0.2) ++ad[best];
                    continue;
                }
                // With a pileup every clip of the sample adds to the depth; without one, only
                // clips that clearly favour an allele do, by a margin above 0.2.
                if (site.pileup) ++dp;
                if (best >= 0 && margin > 0.2) {
                    ++ad[best];
                    if (!site.pileup) ++dp;
                }
                if (emitMode == EMIT_GVCF && row) {
                    double m2 = 0;
                    // The strand counts let dropped alternates compete: a read that fits one of
                    // them best is left out, where AD gives it to the best kept allele. The order
                    // is reference forward, reference reverse, alternate forward, alternate
                    // reverse.
                    int all = bestAllele(row, alts, false, m2);
                    if (all >= 0 && m2 > 0.2) {
                        bool reverse = r->isReverse();

                        if (all == 0)
                            ++sb[reverse ? 1 : 0];
                        else if (outIndex[all] >= 0)
                            ++sb[reverse ? 3 : 2];
                    }
                }
            }
            if (emitMode == EMIT_GVCF)
                for (int v : sb) rec.addFormatInt(sample.c_str(), "SB", v);
        }
        // Slots of dropped alternates are left out, so AD has one value for REF and one for each
        // ALT of the record. Reference sites get DP without AD.
        if (variant)
            for (int a = 0; a <= nAlts; ++a)
                if (outIndex[a] >= 0) rec.addFormatInt(sample.c_str(), "AD", ad[a]);
        rec.addFormatInt(sample.c_str(), "DP", dp);
    }
}

}  // namespace korva::vcall
