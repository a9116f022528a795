// ApplyVarCal: options, header of the filtered copy, per-window matching of recalibration records, FILTER choice and step merge.
#include "algo/varcal/applyvarcal.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/varcal/varcal_data.h"
#include "base/linereader.h"
#include "base/options.h"
#include "base/runstatus.h"
#include "base/strings.h"
#include "base/timer.h"
#include "output/outputfiles.h"
#include "output/outputname.h"
#include "readdata/fasta.h"
#include "readdata/iohandle.h"

namespace korva::varcal {

namespace {

// Copies a call set record by record, adding the INFO items of the matching recalibration record
// and setting FILTER from the VQSLOD score. The constructor reads the options and the tranches,
// and init opens both inputs and writes the header, which has to be in place before any step's
// records follow it. Each engine then matches and writes the records of its step to a temporary
// file of its own, and mergeResult joins that file to the output. Engines read the options and
// tranches from the shared algo and write back to it only through countSite, which takes a lock.
// At the end, finish judges from those counts whether the two files belong together.
constexpr double kLowest = -1.7976931348623157e308;

// The header lines of a VCF file, each with a "\n" end whatever end it had ("\r\n" from a file
// written on Windows, none on the last line); a NUL byte is refused, and a header line longer
// than a record may be is skipped as the header reader skips it.
class HeaderLines {
public:
    HeaderLines(IOHandle* in, const std::string& path)
        : in_(handleLineSource(in), path, static_cast<size_t>(maxVcfRecordSize()), "VCF file") {
        in_.cutLongLines();
    }
    bool next(std::string& line) {
        // Only a cut line that starts with '#' is passed over. A cut data line is still handed
        // out, so the caller sees that the header has ended.
        do {
            if (!in_.next()) return false;
        } while (in_.cut() && in_.line()[0] == '#');
        line = in_.line();
        line += '\n';
        return true;
    }

private:
    LineReader in_;
};

}  // namespace

ApplyVarCal::ApplyVarCal(DriverContext* context, int argc, char** argv) : TypedAlgo(context, argv[0], MODE_TRAVERSAL) {
    sensitivity = 0;
    // The lowest double marks a cut-off that was not given. The checks after parsing compare
    // against it to refuse both options together and to fall back to a cut-off of 0 when neither
    // is set.
    vqslodCutoff = kLowest;
    std::string sensitivityText, varTypeText;
    AlgoOptions options(name_);
    options
        .custom("vcf", "VCF file",
                [this](const char* v) {
                    vcf = v;
                    requireVcfContigs(context_ ? context_->reference : nullptr, v, true, name_);
                    return true;
                })
        .letter('v');
    options
        .custom("var_type", "Variant type: SNP, INDEL, or BOTH (default: SNP)",
                [this, &varTypeText](const char* v) {
                    // A number stands for its mask of variant types: 1 SNP, 2 INDEL, 3 both; other
                    // bits select nothing.
                    int32_t mask = 0;
                    if (!parseVarTypeOption(v, mask)) return false;
                    varTypeMask = mask;
                    varTypeText = v;
                    return true;
                })
        .namedMessage()
        .words({"SNP", "INDEL", "BOTH"})
        .startsAt([this] { return std::string(variantModelName(varTypeMask)); });
    options.custom("recal", "Recalibration file, output from algo VarCal ", [this](const char* v) {
        recal = v;
        // Contigs the reference lacks (a decoy VarCal saw) are passed over; a length mismatch is not.
        requireVcfContigs(context_ ? context_->reference : nullptr, v, false, name_);
        return true;
    });
    options.custom("ignore_input_filters", "Comma separated list of variant filters to ignore", [this](const char* v) {
        std::vector<std::string> pieces;
        splitToList(v, ",", pieces);
        // A "." is the VCF's mark for no filter and not a code; passesFilters accepts it without
        // its being in the set.
        for (const std::string& p : pieces)
            if (p != ".") ignoredFilters.insert(p);
        return true;
    });
    options.text("tranches_file", "Tranches file, output from algo VarCal", tranchesFile);
    // A truth sensitivity in percent; 0 (the default) filters by --vqslod_cutoff instead.
    options
        .custom("sensitivity", "Truth sensitivity level (default: 0)",
                [&](const char* v) {
                    double level = 0;
                    if (!parseWholeReal(v, level) || level < 0 || level > 100) return false;
                    sensitivity = level;
                    sensitivityText = v;
                    return true;
                })
        .namedMessage()
        .range(0, 100)
        .startsAt([this] {
            char text[32];
            snprintf(text, sizeof text, "%.17g", sensitivity);
            return std::string(text);
        });
    options.real("vqslod_cutoff", "VQSLOD score cutoff", vqslodCutoff).namedMessage();
    if (helpMode()) {
        options.printUsage(stderr, "driver -r reference.fasta [driver_options] \\\n         --algo %s --vcf input.vcf --var_type SNP \\\n         --recal recal.vcf --sensitivity 99 \\\n         --tranches_file tranches_file [algo_options] output.recal.vcf");
        return;
    }
    optind = options.parse(argc, argv);
    // Only the two low bits of the mask select records. Mask 5 gives 5 & 3 = 1, so SNP records are
    // recalibrated; mask 4 gives 4 & 3 = 0, so no record is.
    if (varTypeMask < 1 || varTypeMask > 3)
        fprintf(stderr,
                "Warning: --var_type %s is read as a mask of variant types (1 SNP, 2 INDEL): %s records are "
                "recalibrated, %s copied unchanged\n",
                varTypeText.c_str(), varTypeSelection(varTypeMask), (varTypeMask & 3) == 0 ? "all" : "the others");
    if (optind >= argc) throw std::invalid_argument(name_ + ": missing output file");
    if (optind + 1 < argc) throw std::invalid_argument(name_ + ": extra argument after output");
    if (!context_ || !context_->reference) throw std::invalid_argument(name_ + ": missing reference");
    if (vcf.empty()) throw std::invalid_argument(name_ + ": missing input vcf file");
    if (recal.empty()) throw std::invalid_argument(name_ + ": missing option --recal");
    if (tranchesFile.empty()) throw std::invalid_argument(name_ + ": missing option --tranches_file");
    if (sensitivity > 0 && vqslodCutoff != kLowest)
        throw std::invalid_argument(name_ + ": cannot set both --sensitivity and --vqslod_cutoff");
    // This must follow the check for both options: once the marker is replaced by 0, a cut-off
    // that was given can no longer be told from one that was not.
    if (sensitivity == 0 && vqslodCutoff == kLowest) vqslodCutoff = 0;
    addRunInput(vcf, name_ + " --vcf", true);
    addRunInput(recal, name_ + " --recal", true);
    addRunInput(tranchesFile, name_ + " --tranches_file");
    tranches = readTranchesFile(tranchesFile);
    if (tranches.empty()) {
        if (sensitivity > 0)
            throw std::invalid_argument(name_ + ": no tranche at or above sensitivity " + sensitivityText + " in " +
                                        tranchesFile);
        fprintf(stderr, "Warning: no tranche in the tranches file.\n");
    } else {
        // Keeps the tranches at or above the level asked for. With levels 100, 99.9, 99 and 90 in
        // that order, a sensitivity of 99 keeps the first three, and 99.5 keeps 100 and 99.9. The
        // last one kept is taken as the lowest level and sets the PASS threshold, so the list has
        // to run from the highest sensitivity down to the lowest.
        std::vector<std::unique_ptr<Tranche>> kept;
        for (auto& t : tranches)
            if (t->targetTruthSensitivity >= sensitivity) kept.push_back(std::move(t));
        tranches = std::move(kept);
        if (tranches.empty()) {
            // Filtering by a level no tranche reaches would silently pass everything.
            if (sensitivity > 0)
                throw std::invalid_argument(name_ + ": no tranche at or above sensitivity " + sensitivityText + " in " +
                                            tranchesFile);
            fprintf(stderr, "Warning: no tranche in the tranches file.\n");
        }
    }
    // Tranches of another model would cut at levels of another model's scores (in cutoff mode the
    // tranches decide nothing, and neither do they when the mask selects no type: every record is
    // copied unchanged, as the warning above says).
    for (const auto& t : tranches)
        if (sensitivity > 0 && (varTypeMask & 3) != 0 && t->model != (varTypeMask & 3))
            throw std::invalid_argument(name_ + ": tranches file " + tranchesFile + " holds tranches of the " +
                                        variantModelName(t->model) + " model (" + t->name + "), but --var_type is " +
                                        (*variantModelName(varTypeMask & 3) ? variantModelName(varTypeMask & 3)
                                                                            : std::to_string(varTypeMask).c_str()));
    if (sensitivity > 0 && !tranches.empty() && tranches.back()->targetTruthSensitivity != sensitivity) {
        // A level between two tranches takes the next higher one: said, so that the filter is not
        // read as the level asked for.
        const Tranche& used = *tranches.back();
        fprintf(stderr,
                "%s: --sensitivity %s uses the tranche at %.2f in %s (the lowest at or above it): records with a "
                "VQSLOD below %.4f are filtered\n",
                name_.c_str(), sensitivityText.c_str(), used.targetTruthSensitivity, tranchesFile.c_str(),
                used.minVQSLod);
    }
    outputPath = argv[optind];
    context_->reference->getContigs(contigs, contigIds);
    GenomeIndex::Param ip;
    ip.type = "vcf";
    ip.partial = context_->runMode == RUN_SHARDED;
    // Help mode returns before this point, and init and the destructor recognise it by the null
    // writer.
    writer = std::make_unique<VCFWriter>(name_, ip);
}

ApplyVarCal::~ApplyVarCal() {
    if (!writer) return;
    // A destructor is noexcept by default, so an exception leaving it would terminate the process.
    // A failed close is recorded as a failed run instead.
    try {
        writer->close();
    } catch (const std::exception& e) {
        setRunFailed(e);
    }
}

void ApplyVarCal::init() {
    Algo::init();
    if (!writer) return;  // help mode
    callReader = std::make_unique<VCFCache>(vcf.c_str());
    recalReader = std::make_unique<VCFCache>(recal.c_str());
    reserveRunOutput(outputPath, name_, vcfIndexKind(outputPath));
    checkOutputEnding(outputPath, name_, OutputFormat::Vcf, vcfWrites(name_));
    writer->open(outputPath.c_str());
    writer->index()->setContigs(contigs);
    copyHeader();
}

// Reads the recalibration header first, for its INFO lines, and then walks the input header. INFO
// and FILTER lines are held back in sorted sets, which also drop exact repeats, and are written
// just before the #CHROM line; other header lines go out at once in their old order.
void ApplyVarCal::copyHeader() {
    auto open = [&](const std::string& path) {
        // Cleared first so that an old error is not reported as the reason. If the open fails
        // without setting errno, the message falls back to ENOENT.
        errno = 0;
        std::unique_ptr<IOHandle> h = openIOHandle(path.c_str(), "r");
        if (!h) throw InputError(name_ + ": Failed to open file " + path + ", " + strerror(errno ? errno : ENOENT));
        return h;
    };
    std::set<std::string> infoLines, filterLines;
    std::string line;
    {
        auto in = open(recal);
        HeaderLines lines(in.get(), recal);
        bool vqslod = false;
        while (lines.next(line) && !line.starts_with("#CHROM")) {
            if (line.starts_with("##INFO")) infoLines.insert(line);
            vqslod |= line.starts_with("##INFO=<ID=VQSLOD,");
        }
        // The call set itself, or any VCF that is not a recalibration file, would filter nothing.
        if (!vqslod)
            throw InputError(name_ + ": " + recal + " is not a recalibration file from VarCal: its header defines no " +
                             "INFO VQSLOD");
    }
    // Starts of the FILTER definitions this run writes itself. Input lines that begin with one are
    // dropped, so a call set that was filtered before does not end up with two definitions of one
    // ID. The closing comma makes the ID match whole: "<ID=A," does not match "<ID=A+,".
    std::vector<std::string> prefixes;
    char buf[4096];
    if (sensitivity > 0) {
        // The last tranche gets no line because scores at or above its threshold are PASS. With
        // thresholds -20, -3 and 2, the first tranche covers -20 to below -3, the second -3 to
        // below 2, and the first name with "+" covers everything below -20. These ranges have to
        // stay in step with chooseFilter.
        for (size_t i = 0; i + 1 < tranches.size(); ++i) {
            const Tranche& t = *tranches[i];
            prefixes.push_back("##FILTER=<ID=" + t.name + ",");
            snprintf(buf, sizeof buf,
                     "##FILTER=<ID=%s,Description=\"Truth sensitivity tranche level for %s model at VQS Lod: %f <= x < "
                     "%f\">\n",
                     t.name.c_str(), variantModelName(t.model), t.minVQSLod, tranches[i + 1]->minVQSLod);
            filterLines.insert(buf);
        }
        if (!tranches.empty()) {
            const Tranche& t = *tranches[0];
            prefixes.push_back("##FILTER=<ID=" + t.name + "+,");
            snprintf(buf, sizeof buf,
                     "##FILTER=<ID=%s+,Description=\"Truth sensitivity tranche level for %s model at VQS Lod < %f\">\n",
                     t.name.c_str(), variantModelName(t.model), t.minVQSLod);
            filterLines.insert(buf);
        }
    } else {
        prefixes.push_back("##FILTER=<ID=LOW_VQSLOD,");
        snprintf(buf, sizeof buf, "##FILTER=<ID=LOW_VQSLOD,Description=\"VQSLOD < %f\">\n", vqslodCutoff);
        filterLines.insert(buf);
    }
    IOHandle* out = writer->output();
    auto write = [&](const std::string& text) {
        if (out->write(text.data(), text.size()) < 0)
            throw InputError(name_ + ": failed to write vcf header to file " + outputPath);
    };
    auto in = open(vcf);
    HeaderLines lines(in.get(), vcf);
    while (lines.next(line)) {
        if (line.starts_with("#CHROM")) {
            for (const std::string& l : filterLines) write(l);
            for (const std::string& l : infoLines) write(l);
            write(line);
            break;
        }
        if (line[0] != '#') break;  // data without a column line: no header to complete
        if (line.starts_with("##INFO")) {
            infoLines.insert(line);
        } else if (line.starts_with("##FILTER")) {
            bool replaced = false;
            for (const std::string& p : prefixes) replaced |= line.starts_with(p);
            if (!replaced) filterLines.insert(line);
        } else {
            write(line);
        }
    }
}

// Engines call this while they work through their steps, hence the lock. The missing site with the
// lowest contig and position is kept, not the first to arrive, so the message does not depend on
// the order in which steps are processed.
void ApplyVarCal::countSite(bool scored, int32_t contig, uint32_t pos, const std::string& what) {
    std::lock_guard<std::mutex> g(countLock_);
    ++expected_;
    if (scored) return;
    ++missing_;
    if (contig < firstContig_ || (contig == firstContig_ && pos < firstPos_)) {
        firstContig_ = contig;
        firstPos_ = pos;
        firstMissing_ = what;
    }
}

void ApplyVarCal::finish() {
    // This also covers a run in which no site was expected: both counts are then 0, and the
    // equality test below would otherwise fail the run.
    if (missing_ == 0) return;
    const std::string counts = std::to_string(missing_) + " of the " + std::to_string(expected_) +
                               " sites of " + vcf + " that VarCal scores";
    if (missing_ == expected_)
        throw InputError(name_ + ": none of the " + std::to_string(expected_) + " sites of " + vcf +
                         " that VarCal scores has a record in " + recal + " (the first is " + firstMissing_ +
                         "): the recalibration file comes from another call set, or from another --var_type or "
                         "--ignore_input_filters");
    fprintf(stderr, "Warning: %s: %s have no record in %s (the first is %s); their FILTER is left as it was\n",
            name_.c_str(), counts.c_str(), recal.c_str(), firstMissing_.c_str());
}

void ApplyVarCal::mergeResult(const Step&, std::unique_ptr<Result> r) {
    // The path is empty when takeResult found no writer, so there is no temporary file to merge or
    // delete.
    if (r->tempPath.empty()) return;
    writer->mergeFile(r.get(), r->tempPath.c_str());
    unlink(r->tempPath.c_str());
}

std::unique_ptr<Algo::Engine> ApplyVarCal::createEngine(DriverContext* walkerContext, int) {
    return std::make_unique<Engine>(walkerContext, this);
}

// Thresholds rise with the index, so the search starts at the strictest. With thresholds -20, -3
// and 2, a score of 2.5 is PASS, 0 gets the name of tranche 1, -10 the name of tranche 0, and -25
// the name of tranche 0 with "+".
std::string ApplyVarCal::chooseFilter(double v) const {
    if (trancheMode()) {
        const size_t n = tranches.size();
        if (v >= tranches[n - 1]->minVQSLod) return "PASS";
        // k is tested before it is decremented, so the loop visits n - 2 down to 0 and ends
        // without using a wrapped index. With a single tranche the body does not run.
        for (size_t k = n - 1; k-- > 0;)
            if (v >= tranches[k]->minVQSLod) return tranches[k]->name;
        return tranches[0]->name + "+";
    }
    // A score that is not a number passes no cut-off.
    return std::isnan(v) || vqslodCutoff > v ? "LOW_VQSLOD" : "PASS";
}

void ApplyVarCal::ParsedRecord::parse(const VCFCache::Record& rec) {
    // Only a pointer is kept, and format reads the untouched columns through it, so the record
    // must outlive this object's use. The object itself is reused from record to record, which is
    // why the lists are cleared here.
    record = &rec;
    alleleClass = classifyAlleles(rec.ref(), rec.alt());
    filters.clear();
    splitToList(rec.filter(), ";", filters);
    // INFO items split at ';' (empty pieces before a separator kept, an empty last one not), each at its
    // first '='; a later item of the same key wins. Parsed in place: this runs once per copied record.
    info.clear();
    const char* item = rec.info();
    if (strcmp(item, ".") == 0) return;
    while (*item) {
        const char* stop = strchr(item, ';');
        size_t len = stop ? size_t(stop - item) : strlen(item);
        // The search is bounded by the item's length; otherwise the flag DB in "DB;DP=10" would
        // take the '=' of the item after it.
        const char* eq = static_cast<const char*>(memchr(item, '=', len));
        std::string key(item, eq ? size_t(eq - item) : len);
        // A flag and a key with nothing after its '=' are both stored with an empty value, and
        // format writes both as the bare key.
        std::string value = eq ? std::string(eq + 1, item + len) : std::string();
        info.insert_or_assign(std::move(key), std::move(value));
        if (!stop) break;
        item = stop + 1;
    }
}

void ApplyVarCal::ParsedRecord::dropFilters(const std::set<std::string>& codes) {
    if (codes.empty()) return;
    // This can leave the list empty. addFilter then stores the new code alone, so a site whose
    // only filter was an ignored one can become PASS.
    filters.erase(std::remove_if(filters.begin(), filters.end(), [&](const std::string& f) { return codes.count(f) > 0; }),
                  filters.end());
}

// Applies the same test as VarCal's parseRecord: PASS in any letter case, other codes compared
// exactly. The two must agree, or countSite would expect scores for sites that VarCal left out.
bool ApplyVarCal::ParsedRecord::passesFilters(const std::set<std::string>& ignored) const {
    for (const std::string& f : filters)
        if (!f.empty() && f != "." && strcasecmp(f.c_str(), "PASS") != 0 && !ignored.count(f)) return false;
    return true;
}

void ApplyVarCal::ParsedRecord::addFilter(const std::string& code) {
    if (filters.empty()) {
        filters.push_back(code);
        return;
    }
    const std::string& first = filters[0];
    if (first.empty() || first == "." || strcasecmp(first.c_str(), "PASS") == 0) {
        filters.assign(1, code);
        return;
    }
    // Reached only when the list starts with a real code, which a good score must not hide: "q10"
    // given PASS stays "q10", while "q10" given LOW_VQSLOD becomes "q10;LOW_VQSLOD".
    if (code == "PASS") return;
    for (const std::string& f : filters)
        if (f == code) return;
    filters.push_back(code);
}

void ApplyVarCal::ParsedRecord::format(std::string& out) const {
    const VCFCache::Record& r = *record;
    out.clear();
    out += r.chrom();
    out += '\t';
    // The stored start is 0-based and the POS column is 1-based.
    out += std::to_string(uint32_t(r.start) + 1);
    std::string filterText, infoText;
    if (filters.empty()) filterText = "PASS";
    for (size_t i = 0; i < filters.size(); ++i) {
        if (i) filterText += ';';
        filterText += filters[i];
    }
    if (info.empty()) infoText = ".";
    for (const auto& [key, value] : info) {
        if (!infoText.empty()) infoText += ';';
        infoText += key;
        if (!value.empty()) {
            infoText += '=';
            infoText += value;
        }
    }
    const char* columns[] = {r.id(), r.ref(), r.alt(), r.qual(), filterText.c_str(), infoText.c_str(), r.format(),
                             r.sample()};
    // Columns are trimmed only from the end. With FORMAT and sample text both empty, last goes
    // from 7 to 5 and the line ends after INFO; an empty column before that still gets its tab, so
    // later ones keep their place.
    int last = 7;
    while (last > 0 && !*columns[last]) --last;
    for (int c = 0; c <= last; ++c) {
        out += '\t';
        out += columns[c];
    }
    out += '\n';
}

// Copies give each engine readers of its own to move through a contig. The algo's readers are set
// in init, so an engine made earlier would have none, and process would then write nothing.
ApplyVarCal::Engine::Engine(DriverContext* context, ApplyVarCal* algo) : Algo::Engine(context, algo), apply_(algo) {
    if (algo->callReader) calls_ = std::make_unique<VCFCache>(*algo->callReader);
    if (algo->recalReader) recal_ = std::make_unique<VCFCache>(*algo->recalReader);
}

void ApplyVarCal::Engine::beginShard() {
    Algo::Engine::beginShard();
    tempPath_ = shardTempName(apply_->outputPath);
    // The clone takes the records of this step alone and lives until takeResult closes it, so
    // beginShard has to come before process and takeResult after the step's last window.
    writer_ = apply_->writer->clone();
    writer_->open(tempPath_.c_str());
    writer_->beginContig(context_->step.contig);
    if (calls_) calls_->setContig(context_->step.contig);
    if (recal_) recal_->setContig(context_->step.contig);
}

void ApplyVarCal::Engine::process(Locus winStart, Locus winEnd) {
    static TimerStats* fetchTimer = getTimer("fetch_db");
    start = winEnd;
    ScopedTimer t(fetchTimer);
    if (!calls_) return;
    recalRecords_.clear();
    // Several recalibration records can share a start, such as a SNP and a deletion at one
    // position, so each start maps to all their indexes in recalRecords_ and END tells them apart.
    std::multimap<uint32_t, size_t> byStart;
    if (recal_) {
        recal_->advance(winStart, winEnd);
        recal_->query(winStart, winEnd, recalRecords_);
        for (size_t i = 0; i < recalRecords_.size(); ++i) byStart.emplace(uint32_t(recalRecords_[i]->start), i);
    }
    callRecords_.clear();
    calls_->advance(winStart, winEnd);
    calls_->query(winStart, winEnd, callRecords_);
    ParsedRecord rec, cal;
    for (const VCFCache::Record* r : callRecords_) {
        uint32_t s = uint32_t(r->start);
        // A query can also return a record that began in an earlier window and reaches into this
        // one. Taking only those that start inside the window writes each record once.
        if (s < winStart || s >= winEnd) continue;
        rec.parse(*r);
        // A site with any indel allele counts as INDEL even if it also has a SNP allele, the same
        // choice collectData makes when VarCal gathers its sites.
        int type = (rec.alleleClass & kAlleleIndel) ? 2 : 1;
        if (rec.alleleClass != 0 && (type & apply_->varTypeMask) != 0) {
            // The recalibration record of a site ends where the site's REF ends.
            long end = long(s) + long(strlen(r->ref()));
            // A 0-based start plus the REF length equals the 1-based last position. For POS 101
            // and REF ACG, s is 100 and end is 103, so the record with END=103 matches.
            auto range = byStart.equal_range(s);
            bool matched = false;
            for (auto it = range.first; it != range.second; ++it) {
                const VCFCache::Record& cr = *recalRecords_[it->second];
                cal.parse(cr);
                checkRecal(cr, cal);
                // checkRecal has thrown if END is absent, so the iterator can be used without a
                // test.
                auto e = cal.info.find("END");
                if (int32_t(strtol(e->second.c_str(), nullptr, 10)) != end) continue;
                // Items of the recalibration record join those of the site; the site keeps its
                // own values, its own END included.
                for (const auto& [key, value] : cal.info)
                    if (key != "END") rec.info.emplace(key, value);
                matched = true;
                break;
            }
            // Must be worked out before the filters are edited below: a LOW_VQSLOD added by this
            // run would make the site look as if an input filter had kept it out of VarCal.
            const bool collected = rec.passesFilters(apply_->ignoredFilters);
            // The score may be one the input record already carried, since merging does not
            // overwrite existing keys. Such a site counts as scored even without a matching
            // record.
            auto v = rec.info.find("VQSLOD");
            if (v != rec.info.end()) {
                // An input filter listed in --ignore_input_filters did not keep the site from being
                // scored: the score's verdict replaces it. Other input filters stay beside it.
                rec.dropFilters(apply_->ignoredFilters);
                rec.addFilter(apply_->chooseFilter(strtod(v->second.c_str(), nullptr)));
            }
            // A site VarCal collects has a recalibration record unless the files do not belong
            // together; a site an input filter kept out of VarCal has none, and that is as it should be.
            if (collected) {
                // A contig unknown to the reference sorts after the known ones but still below
                // INT32_MAX, the starting value of firstContig_, so it can be reported when no
                // other site is missing.
                auto c = apply_->contigIds.find(r->chrom());
                apply_->countSite(matched || v != rec.info.end(), c == apply_->contigIds.end() ? INT32_MAX - 1 : c->second,
                                  s, std::string(r->chrom()) + ":" + std::to_string(s + 1) + " " + r->ref() + ">" +
                                         r->alt());
            }
        }
        rec.format(line_);
        // The guard lives to the end of the loop body and so spans the write of this line.
        VCFWriter::IndexEntryGuard guard(writer_.get(), s, uint32_t(r->end));
        if (writer_->output()->write(line_.data(), line_.size()) < 0)
            throw InputError(apply_->name() + ": failed to write " + tempPath_ + ", " +
                             writer_->output()->error_string());
    }
}

void ApplyVarCal::Engine::checkRecal(const VCFCache::Record& r, const ParsedRecord& cal) const {
    // This always throws, which is why the code below uses the iterators without testing them
    // again.
    auto fail = [&](const std::string& what) {
        throw InputError(apply_->name() + ": recalibration file " + apply_->recal + ", record " + r.chrom() + ":" +
                         std::to_string(uint32_t(r.start) + 1) + ": " + what);
    };
    auto e = cal.info.find("END");
    if (e == cal.info.end()) fail("no INFO END");
    long long endValue = 0;
    // r.start is 0-based, so for POS 101 the lowest END accepted is 101, that of a one-base REF.
    // The upper bound keeps the value within int32_t, to which process converts it.
    if (!parseWholeInteger(e->second, 1, INT32_MAX, endValue) || endValue <= r.start)
        fail("END " + e->second + " is not a position after POS");
    char* stop = nullptr;
    auto v = cal.info.find("VQSLOD");
    if (v == cal.info.end()) fail("no INFO VQSLOD");
    double lod = strtod(v->second.c_str(), &stop);
    // The empty text needs its own test, because strtod returns 0 for it and leaves stop at the
    // end of the string. "2.5x" is refused for what follows the number, and "1e999" because it
    // overflows to infinity.
    if (v->second.empty() || *stop || !std::isfinite(lod)) fail("VQSLOD " + v->second + " is not a finite number");
}

std::unique_ptr<Algo::Result> ApplyVarCal::Engine::takeResult() {
    auto r = std::make_unique<Result>();
    if (writer_) {
        r->tempPath = tempPath_;
        // The result receives its index entries before the writer is closed and released;
        // mergeResult needs both these entries and the finished file.
        writer_->endContig(*r);
        writer_->close();
        writer_.reset();
    }
    return r;
}

TemplateAlgoBuilder<ApplyVarCal> applyVarCalBuilder("ApplyVarCal", "VarCal");

}  // namespace korva::varcal
