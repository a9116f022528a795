// VariantEvaluator: options and tracks, site parsing and pairing per start, step cells and their merge, the report file.
#include "algo/varcal/variantevaluator.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/options.h"
#include "base/runstatus.h"
#include "base/timer.h"
#include "output/outputfiles.h"
#include "readdata/vcfrecord.h"

namespace korva::varcal {

namespace {

// The text need not end at len, so the closing '>' is looked up by length. "<DEL>" passes; "<>"
// fails because something must stand between the brackets.
bool symbolic(const char* text, int32_t len) { return len > 2 && text[0] == '<' && text[len - 1] == '>'; }

// A plain allele points into the caller's text without a copy, so it is valid only as long as the
// record that owns the text. A symbolic one points to its code instead and gets length 1, which
// lets operator== treat both kinds alike.
VariantEvaluator::Allele makeAllele(const char* text, int32_t len) {
    VariantEvaluator::Allele a;
    if (symbolic(text, len)) {
        a.text = encodeSymbolicAllele(text, len);
        a.len = 1;
    } else {
        a.text = text;
        a.len = len;
    }
    return a;
}

}  // namespace

bool VariantEvaluator::Allele::operator==(const Allele& o) const {
    return len == o.len && (len == 0 || memcmp(text, o.text, size_t(len)) == 0);
}

// Walks the comma-separated ALT column once and ORs in one type bit per kind of ALT. With REF A
// and ALT "G,AT" the G sets 1 and the AT sets 2: type 3, altCount 2, and alt holds G.
void VariantEvaluator::Site::parse(const VCFCache::Record* rec, int32_t trackIndex) {
    *this = Site();
    record = rec;
    track = trackIndex;
    // The track is set before this return because CompRod and EvalRod pick their state from it
    // even when a pair has no record on that side.
    if (!rec) return;
    const char* refText = rec->ref();
    const int32_t refLen = int32_t(strlen(refText));
    const char* altColumn = rec->alt();
    const char* p = altColumn;
    for (bool first = true;; first = false) {
        const char* comma = strchr(p, ',');
        int32_t len = comma ? int32_t(comma - p) : int32_t(strlen(p));
        // "." means no ALT: it is not counted, and len 0 keeps it out of the type test below, so a
        // record with ALT "." ends with type 0 and altCount 0.
        if (len == 1 && p[0] == '.') len = 0;
        else ++altCount;
        if (first) {
            ref = makeAllele(refText, refLen);
            alt = len == 0 ? Allele{p, int32_t(strlen(altColumn))} : makeAllele(p, len);
        }
        if (len != 0 && (len != refLen || memcmp(p, refText, size_t(len)) != 0)) {
            // Symbolic must be tested first: "<DEL>" against a five-base REF has equal length and
            // would pass for an MNP. Of the rest, A to G is a SNP, AT to GC an MNP and A to ATG an
            // indel.
            if (symbolic(p, len)) type |= 8;
            else if (len == 1 && refLen == 1) type |= 1;
            else if (len == refLen) type |= 4;
            else type |= 2;
        }
        if (!comma) break;
        p = comma + 1;
    }
}

// Gives 2 for an exact match, 1 for a loose one, 0 for none. A side with type 0 matches anything
// loosely; otherwise the whole bit sets must agree, so type 3 does not match type 1. Just the
// first ALT is compared: A to "G,T" and A to "G,C" give 2.
int32_t VariantEvaluator::Site::matchLevel(const Site& e, const Site& c) {
    if (e.type == 0 || c.type == 0) return 1;
    if (e.type != c.type) return 0;
    return e.alt == c.alt && e.ref == c.ref ? 2 : 1;
}

// REF sits at index 0, which is why callers that want the ALT alleles start at 1. Unlike parse,
// this keeps "." as an allele of length 1.
std::vector<VariantEvaluator::Allele> VariantEvaluator::Site::alleles(const Site& site) {
    std::vector<Allele> out;
    out.push_back(site.ref);
    if (!site.record) return out;
    const char* p = site.record->alt();
    for (;;) {
        const char* comma = strchr(p, ',');
        int32_t len = comma ? int32_t(comma - p) : int32_t(strlen(p));
        out.push_back(len == 0 ? Allele{p, int32_t(strlen(p))} : makeAllele(p, len));
        if (!comma) break;
        p = comma + 1;
    }
    return out;
}

// Asks whether all alleles of a occur in b, whatever their REF or ALT role, so A to G equals G to
// A. Extra alleles in b do no harm: A to G against A to "G,T" is true, with the arguments swapped
// it is false. The first branch gives biallelic sites the same test without building lists.
bool VariantEvaluator::Site::sameAlleles(const Site& a, const Site& b) {
    if (a.altCount == 1 && b.altCount == 1)
        return (a.ref == b.ref || a.ref == b.alt) && (a.alt == b.ref || a.alt == b.alt);
    std::vector<Allele> la = alleles(a), lb = alleles(b);
    for (const Allele& x : la) {
        bool found = false;
        for (const Allele& y : lb) found = found || x == y;
        if (!found) return false;
    }
    return true;
}

namespace {

// Reads an integer as "%d" would (leading blanks, a sign, digits); false without digits.
bool readInt(const char*& p, const char* end, long& out) {
    while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f')) ++p;
    bool neg = false;
    if (p < end && (*p == '+' || *p == '-')) neg = *p++ == '-';
    const char* digits = p;
    long v = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        // Growth stops after ten digits, while the loop still consumes the rest so that p ends
        // past the whole number.
        if (v < 1000000000L) v = v * 10 + (*p - '0');
        ++p;
    }
    if (p == digits) return false;
    out = neg ? -v : v;
    return true;
}

// Reads the first two allele numbers at the start of a sample field. "./.:10" gives 0, "0/0" 1,
// "1|1" 2, and both "0/1" and "1/2" give 3, as their numbers differ. A half call such as "./1"
// fails in readInt and gives -1.
int32_t genotypeClass(const char* f, const char* end) {
    const size_t n = size_t(end - f);
    if (n >= 3 && f[0] == '.' && (f[1] == '/' || f[1] == '|') && f[2] == '.') return 0;
    long a = 0, b = 0;
    const char* p = f;
    if (!readInt(p, end, a) || p >= end) return -1;
    char sep = *p++;
    // "%d" skips blanks before the second number, a tab included; within one field there is none.
    if (!readInt(p, end, b)) return -1;
    // Tested once both numbers are read: "1:20" parses as 1 and 20 and is turned away here by its
    // ':'.
    if (sep != '/' && sep != '|') return -1;
    if (a == 0 && b == 0) return 1;
    return a == b ? 2 : 3;
}

}  // namespace

// Splits the sample text at tabs, so entry k belongs to sample column k; VariantSummary relies on
// that order for its per-sample cells.
std::vector<int32_t> VariantEvaluator::Site::genotypeClasses(const Site& site) {
    std::vector<int32_t> out;
    const char* text = site.record ? site.record->sample() : "";
    if (!*text) {
        out.push_back(-1);
        return out;
    }
    for (const char* p = text;;) {
        const char* tab = strchr(p, '\t');
        const char* end = tab ? tab : p + strlen(p);
        out.push_back(genotypeClass(p, end));
        if (!tab) break;
        p = tab + 1;
    }
    return out;
}

// rec must not be null; the callers test that first. The whole text is compared, so a value such
// as "q10" counts as filtered.
bool VariantEvaluator::Site::filtered(const VCFCache::Record* rec) {
    const char* f = rec->filter();
    return !(*f == 0 || strcmp(f, ".") == 0 || strcmp(f, "PASS") == 0);
}

// A Result owns its cells. mergeResult sets the entries it takes over to null so that nothing is
// freed twice; totals, also a Result, frees the merged counters in the end.
VariantEvaluator::Result::~Result() {
    for (Evaluation* c : cells) delete c;
}

// Option callbacks gather the tracks into two name-to-path maps, which then become parallel name,
// path and reader vectors whose index is the track number. The callbacks do not clear pending, so
// a second --eval or --comp under the same name ends in the duplicate error.
VariantEvaluator::VariantEvaluator(DriverContext* context, int argc, char** argv)
    : TypedAlgo(context, argv[0], MODE_TRAVERSAL) {
    std::map<std::string, std::string> compMap, evalMap;
    std::vector<std::string> knownValues;
    std::string pending;
    FastaReference* reference = context_ ? context_->reference : nullptr;
    auto addTrack = [&](std::map<std::string, std::string>& map, const std::string& name, const char* path) {
        // A second file under one name would silently replace the first.
        if (!map.emplace(name, path).second) throw std::invalid_argument(name_ + ": duplicate track name " + name);
    };
    auto check = [&](const char* path, bool report) { requireVcfContigs(reference, path, report, name_); };
    AlgoOptions options(name_);
    options
        .custom("dbsnp", "dbSNP file",
                [&](const char* v) {
                    check(v, false);
                    addTrack(compMap, "dbsnp", v);
                    return true;
                })
        .letter('d');
    options.paths("known", "Known variants file", knownValues).letter('k');
    options.custom("comp", "Comparison file", [&](const char* v) {
        check(v, true);
        addTrack(compMap, pending.empty() ? "comp" : pending, v);
        return true;
    });
    options.custom("eval", "Evaluation file (required)", [&](const char* v) {
        check(v, true);
        addTrack(evalMap, pending.empty() ? "eval" : pending, v);
        return true;
    });
    options.text("name", "Track name for the next comp or eval file", pending);
    // Stands after the option declarations so that the usage text can list them. No readers are
    // made, which is how init recognises help mode.
    if (helpMode()) {
        options.printUsage(stderr, "driver -r reference.fasta [driver_options] \\\n         --algo %s [algo_options] --eval eval.vcf report.txt");
        return;
    }
    optind = options.parse(argc, argv);
    if (optind >= argc) throw std::invalid_argument(name_ + ": missing output file");
    if (optind + 1 < argc) throw std::invalid_argument(name_ + ": extra argument after output");
    if (!reference) throw std::invalid_argument(name_ + ": missing reference");
    outputPath = argv[optind];
    if (evalMap.empty()) throw std::invalid_argument(name_ + ": no evaluation track");
    // The map yields sorted names, so track numbers do not follow the command line: "comp" becomes
    // 0 and "dbsnp" 1, whichever was given first.
    for (const auto& [name, path] : compMap) {
        compNames.push_back(name);
        compPaths.push_back(path);
    }
    for (const auto& [name, path] : evalMap) {
        evalNames.push_back(name);
        evalPaths.push_back(path);
    }
    // A --known value names a comp track, or else a file: the comp tracks reading that file (by
    // any path). A value that names none would leave every site novel without a word.
    for (const std::string& v : knownValues) {
        bool named = false;
        for (size_t i = 0; i < compNames.size(); ++i)
            if (compNames[i] == v) {
                knownComps.insert(int32_t(i));
                named = true;
            }
        // A track name wins over a path; the file test runs only for values that name no track.
        if (named) continue;
        struct stat known {};
        // Device and inode are compared below, so a link or another spelling of the path still
        // finds its track. If stat fails, only equal text matches.
        const bool file = stat(v.c_str(), &known) == 0;
        for (size_t i = 0; i < compPaths.size(); ++i) {
            struct stat comp {};
            if (compPaths[i] == v || (file && stat(compPaths[i].c_str(), &comp) == 0 && comp.st_dev == known.st_dev &&
                                      comp.st_ino == known.st_ino)) {
                knownComps.insert(int32_t(i));
                named = true;
            }
        }
        if (named) continue;
        std::string tracks;
        for (size_t i = 0; i < compNames.size(); ++i)
            tracks += (i ? ", " : "") + compNames[i] + " (" + compPaths[i] + ")";
        throw std::invalid_argument(name_ + ": --known " + v + " names no comparison track: " +
                                    (compNames.empty()
                                         ? std::string("the run has none (give the file with --dbsnp or --comp as well)")
                                         : "give the name or the file of one of " + tracks));
    }
    // Novelty counts a site known only through a comp track that --known names, so a dbSNP track alone
    // leaves every site novel: said once, so that such a report is not read as a finding.
    if (!compNames.empty() && knownComps.empty())
        fprintf(stderr, "Warning: no comparison track is named by --known, so every evaluated site counts as novel%s\n",
                compMap.count("dbsnp") ? " (--known dbsnp counts dbSNP sites as known)" : "");
    for (const std::string& p : evalPaths) evalReaders.push_back(std::make_unique<VCFCache>(p.c_str()));
    for (const std::string& p : compPaths) compReaders.push_back(std::make_unique<VCFCache>(p.c_str()));
}

VariantEvaluator::~VariantEvaluator() {
    // A run that ended before finish leaves no report.
    if (out_) {
        fclose(out_);
        discardOutput(pending_);
    }
}

// Builds strata and evaluators first, since their numbers fix the size of the cell array, then
// opens the report. With two comp tracks and one eval track there are 8 * 2 * 1 * 1 * 3 = 48
// cells.
void VariantEvaluator::init() {
    Algo::init();
    if (evalReaders.empty()) return;  // help mode
    // Without comp tracks one empty comp state stands for "no comparison": every record is novel.
    compStates = compNames.empty() ? 1 : compNames.size();
    std::vector<std::string> compStateNames = compNames.empty() ? std::vector<std::string>{"none"} : compNames;
    stratifiers = makeStratifiers(compStateNames, evalNames, knownComps);
    // The evaluators keep a reference to totals.processedLoci, which grows in mergeResult, and
    // read it when rows are printed.
    evaluators = makeEvaluators(totals.processedLoci);
    cellCount = int32_t(evaluators.size());
    stateNames.clear();
    for (const auto& s : stratifiers) {
        stateNames.push_back(s->states());
        cellCount *= int32_t(stateNames.back().size());
    }
    // A cell that stays null marks a stratum that counted nothing; it gets no report rows.
    totals.cells.assign(size_t(cellCount), nullptr);
    // The report is created before the pass, so that a bad path fails before any work. It is
    // written under a temporary name and never replaces one of the run's inputs.
    for (const std::string& p : evalPaths) addRunInput(p, name_ + " --eval", true);
    for (const std::string& p : compPaths) addRunInput(p, name_ + " --comp", true);
    if (!addRunOutput(outputPath, name_)) {
        perror(outputPath.c_str());
        throw InputError(name_ + ": failed to open output file");
    }
    try {
        pending_ = createPendingOutput(outputPath);
    } catch (const std::runtime_error&) {
        perror(outputPath.c_str());
        throw InputError(name_ + ": failed to open output file");
    }
    out_ = openOutputStream(pending_, "w");
    if (!out_) {
        perror(outputPath.c_str());
        discardOutput(pending_);
        throw InputError(name_ + ": failed to open output file");
    }
}

std::unique_ptr<Algo::Engine> VariantEvaluator::createEngine(DriverContext* walkerContext, int) {
    return std::make_unique<Engine>(walkerContext, this);
}

// Takes over the shard's counters: the first one for a cell is adopted as it is, later ones are
// added to it and deleted. The evaluator is the fastest index, so i % ne finds the one that knows
// the counter's type: with 8 evaluators, cell 19 is evaluator 3 of combination 2.
void VariantEvaluator::mergeResult(const Step&, std::unique_ptr<Result> r) {
    totals.processedLoci += r->processedLoci;
    const size_t ne = evaluators.size();
    for (size_t i = 0; i < r->cells.size() && i < totals.cells.size(); ++i) {
        Evaluation*& from = r->cells[i];
        if (!from) continue;
        if (!totals.cells[i]) {
            totals.cells[i] = from;
        } else {
            evaluators[i % ne]->merge(totals.cells[i], from);
            delete from;
        }
        from = nullptr;
    }
}

// Every combination of the marked states gets the pair. With two comp tracks and one eval track, a
// known pair on comp track 1 falls into combinations 3 (all) and 4 (known), hence cells 24 to 31
// and 32 to 39. The cells may still be null; the evaluators create them on demand.
void VariantEvaluator::evaluate(const SitePair& pair, std::vector<Evaluation*>& cells,
                                std::vector<std::vector<uint8_t>>& bits) const {
    bits.resize(stratifiers.size());
    for (size_t k = 0; k < stratifiers.size(); ++k) stratifiers[k]->stratify(pair, bits[k]);
    const size_t ne = evaluators.size();
    forEachCombination(bits, [&](int64_t c, const std::vector<int32_t>&) {
        for (size_t e = 0; e < ne; ++e) evaluators[e]->update(cells[size_t(c) * ne + e], pair);
    });
}

void VariantEvaluator::finish() {
    if (!out_) return;
    bool ok = writeReport(out_);
    // fclose stands on the left so that it runs even after a failed write. It also flushes, so its
    // result can reveal a late write error.
    ok = fclose(out_) == 0 && ok;
    out_ = nullptr;
    if (!ok) {
        fprintf(stderr, "%s: failed to write %s: %s\n", name_.c_str(), outputPath.c_str(), strerror(errno));
        discardOutput(pending_);
        setRunFailed();
        return;
    }
    try {
        commitOutput(pending_, outputPath);
    } catch (const std::exception& e) {
        setRunFailed(e);
    }
}

// The row count in a table head is worked out before the rows are printed, so both loops must skip
// the same null cells.
bool VariantEvaluator::writeReport(FILE* out) const {
    const size_t ne = evaluators.size();
    const int64_t combos = ne ? int64_t(cellCount) / int64_t(ne) : 0;
    fprintf(out, "#:GATKReport.v1.1:%zu\n", ne);
    std::vector<int32_t> states(stratifiers.size());
    for (size_t e = 0; e < ne; ++e) {
        const Evaluator& ev = *evaluators[e];
        const auto cols = ev.columns();
        int64_t rows = 0;
        for (int64_t c = 0; c < combos; ++c)
            if (totals.cells[size_t(c) * ne + e]) rows += ev.rowsPerStratum();
        fprintf(out, "#:GATKTable:%d:%d:", int(1 + stratifiers.size() + cols.size()), int(rows));
        for (size_t k = 0; k <= stratifiers.size(); ++k) fputs("%s:", out);
        for (const auto& col : cols) fprintf(out, "%s:", col.header);
        fputs(";\n", out);
        fprintf(out, "#:GATKTable:%s:%s\n", ev.name().c_str(), ev.description().c_str());
        fputs(ev.name().c_str(), out);
        for (const auto& s : stratifiers) fprintf(out, "\t%s", s->name().c_str());
        for (const auto& col : cols) fprintf(out, "\t%s", col.name);
        fputc('\n', out);
        for (int64_t c = 0; c < combos; ++c) {
            const Evaluation* cell = totals.cells[size_t(c) * ne + e];
            if (!cell) continue;
            int64_t rest = c;
            // Undoes the index built by forEachCombination, last stratifier first. With two comp
            // tracks and one eval track, combination 4 gives Novelty 4 % 3 = 1 and leaves 1, which
            // passes the two single-state stratifiers and becomes CompRod 1.
            for (size_t k = stratifiers.size(); k-- > 0;) {
                const int64_t n = int64_t(stateNames[k].size());
                states[k] = int32_t(rest % n);
                rest /= n;
            }
            for (int r = 0; r < ev.rowsPerStratum(); ++r) {
                fputs(ev.name().c_str(), out);
                for (size_t k = 0; k < stratifiers.size(); ++k)
                    fprintf(out, "\t%s", stateNames[k][size_t(states[k])].c_str());
                ev.printRow(out, cell, r);
                fputc('\n', out);
            }
        }
        fputc('\n', out);
    }
    // The error flag stays set once raised, so one test covers all the writes above.
    return !ferror(out);
}

VariantEvaluator::Engine::Engine(DriverContext* context, VariantEvaluator* algo) : Algo::Engine(context, algo), ve_(algo) {
    for (const auto& r : algo->evalReaders) evalReaders_.push_back(std::make_unique<VCFCache>(*r));
    for (const auto& r : algo->compReaders) compReaders_.push_back(std::make_unique<VCFCache>(*r));
}

VariantEvaluator::Engine::~Engine() {
    for (Evaluation* c : cells_) delete c;
}

void VariantEvaluator::Engine::beginShard() {
    Algo::Engine::beginShard();
    for (auto& r : evalReaders_) r->setContig(context_->step.contig);
    for (auto& r : compReaders_) r->setContig(context_->step.contig);
    processedLoci_ = 0;
    // takeResult leaves the vector empty, so it is refilled with nulls here. This must happen
    // before process, because evaluate indexes the whole range.
    cells_.resize(size_t(ve_->cellCount), nullptr);
}

void VariantEvaluator::Engine::process(Locus winStart, Locus winEnd) {
    static TimerStats* fetchTimer = getTimer("fetch");
    static TimerStats* evalTimer = getTimer("eval");
    start = winEnd;
    byStart_.clear();
    {
        ScopedTimer t(fetchTimer);
        auto gather = [&](std::vector<std::unique_ptr<VCFCache>>& readers, bool eval) {
            for (size_t i = 0; i < readers.size(); ++i) {
                records_.clear();
                readers[i]->advance(winStart, winEnd);
                readers[i]->query(winStart, winEnd, records_);
                for (const VCFCache::Record* r : records_) {
                    const uint32_t s = uint32_t(r->start);
                    // A record belongs to the window that holds its start, so one that spans a
                    // border is counted once.
                    if (s < winStart || s >= winEnd) continue;  // began in an earlier window
                    SitePair p;
                    (eval ? p.eval : p.comp).parse(r, int32_t(i));
                    byStart_[s].push_back(p);
                }
            }
        };
        // Eval records must go in first: the pairing below relies on them forming the front of
        // each position's vector.
        gather(evalReaders_, true);
        gather(compReaders_, false);
    }
    {
        ScopedTimer t(evalTimer);
        const size_t nEval = ve_->evalNames.size();
        const size_t nComp = ve_->compStates;
        for (auto& [pos, pairs] : byStart_) {
            size_t E = 0;
            while (E < pairs.size() && !pairs[E].comp.record) ++E;
            for (size_t I = 0; I < nEval; ++I) {
                for (size_t J = 0; J < nComp; ++J) {
                    // Clears the matches left from the previous round and sets track I, so that a
                    // comp record that stays unmatched is still counted under this eval track.
                    for (size_t c = E; c < pairs.size(); ++c)
                        if (pairs[c].comp.track == int32_t(J)) pairs[c].eval.parse(nullptr, int32_t(I));
                    for (size_t p = 0; p < E; ++p) {
                        SitePair& ep = pairs[p];
                        if (ep.eval.track != int32_t(I)) continue;
                        ep.comp.parse(nullptr, int32_t(J));
                        int32_t w = 0;
                        // With match levels 1, 2, 2 the first sets the comp side, the second
                        // replaces it because w is still 1, and the third changes nothing because
                        // w is 2.
                        for (size_t c = E; c < pairs.size(); ++c) {
                            SitePair& cp = pairs[c];
                            if (cp.comp.track != int32_t(J)) continue;
                            const int32_t d = Site::matchLevel(ep.eval, cp.comp);
                            if (d == 0) continue;
                            // The first match is kept, replaced once by the first exact one.
                            if ((d >= 2 && w <= 1) || !ep.comp.record) ep.comp = cp.comp;
                            w = std::max(w, d);
                            // Marks the comp record as matched even if another one was kept, so
                            // that the last loop leaves it out.
                            cp.eval = ep.eval;
                        }
                    }
                    // An eval record without a match is evaluated too; its comp side is empty but
                    // carries track J.
                    for (size_t p = 0; p < E; ++p)
                        if (pairs[p].eval.track == int32_t(I)) ve_->evaluate(pairs[p], cells_, bits_);
                    // Comp records that no eval record matched go in alone. TiTvVariantEvaluator
                    // and ValidationReport use them; the other evaluators return early.
                    for (size_t c = E; c < pairs.size(); ++c)
                        if (pairs[c].comp.track == int32_t(J) && !pairs[c].eval.record)
                            ve_->evaluate(pairs[c], cells_, bits_);
                }
            }
        }
    }
    // Adds the whole window whether or not it held records, since this is the denominator of the
    // per-locus rates.
    processedLoci_ += uint64_t(winEnd - winStart);
}

// The swap hands over the counters without a copy and leaves the engine with none, so they have
// one owner at a time.
std::unique_ptr<Algo::Result> VariantEvaluator::Engine::takeResult() {
    auto r = std::make_unique<Result>();
    r->cells.swap(cells_);
    r->processedLoci = processedLoci_;
    processedLoci_ = 0;
    return r;
}

TemplateAlgoBuilder<VariantEvaluator> variantEvaluatorBuilder("VariantEvaluator", "VariantEvaluator");

}  // namespace korva::varcal
