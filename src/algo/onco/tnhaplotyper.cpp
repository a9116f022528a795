// TNhaplotyper algo: option table and value parser, sample matching, pair-HMM set-up, known-site readers, VCF header and registration.
#include "algo/onco/tnhaplotyper.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/assembler/assemblyoptions.h"
#include "algo/common/log10math.h"
#include "algo/common/tnsamples.h"
#include "algo/onco/tnsnv_models.h"
#include "base/options.h"
#include "base/runstatus.h"
#include "output/outputfiles.h"
#include "output/outputname.h"
#include "readdata/fasta.h"
#include "readdata/readcache.h"

namespace korva::onco {

using assembler::AssemblyRowsOf;
using assembler::addAssemblyOptions;
using assembler::kmerSizesRefusal;
using assembler::warnAssembly;
using pairhmm::PairHMM;
using vcall::EMIT_VARIANT;
using vcall::VariantCallAlgo;

namespace {

// Each row holds both log10 and plain forms so callers can index by quality instead of calling pow
// and log10 per base. For q = 10, e is 0.1, so entry 3 is 0.9, entry 4 is 0.3, entry 5 is about
// 0.033 and entry 1 is the log10 of 0.45 + 0.0167.
std::array<std::array<double, 7>, 257> buildQualErrorTable() {
    std::array<std::array<double, 7>, 257> t{};
    const double log2 = std::log10(2.0);
    for (int q = 0; q <= 256; ++q) {
        const double e = std::pow(10.0, -q / 10.0);
        auto& r = t[size_t(q)];
        // At q = 0 the error e is 1, so this entry and entry 6 are minus infinity and entries 3
        // and 4 are 0; code that adds the logs has to cope with that.
        r[0] = std::log10(1 - e);
        r[2] = -q / 10.0 - 0.47712125471966244;
        // Reads r[0], so it has to stay after that assignment. Subtracting log2 from both terms
        // halves them, which turns (1 - e) and e/3 into (1 - e)/2 and e/6 before they are summed
        // in log space.
        r[1] = jacobianLog10Sum(r[0] - log2, std::log10(e / 3) - log2);
        r[3] = 1 - e;
        r[4] = (1 - e) / 3;
        r[5] = e / 3;
        r[6] = std::log10(2 * (1 - e) / 3);
    }
    return t;
}

}  // namespace

// Filled by a run-time call during static initialisation, so static initialisers in other source
// files cannot count on finding it ready.
const std::array<std::array<double, 7>, 257> qualErrorTable = buildQualErrorTable();

namespace {

TemplateAlgoBuilder<TNhaplotyper> tnhaplotyperBuilder("TNhaplotyper", "TNhaplotyper");

}  // namespace

// The one instance is built on the first call and shared by all objects of this class, so the
// regions in force are those of the latest option parse, whichever object ran it.
DebugRegions& TNhaplotyper::debugRegions() {
    static DebugRegions regions;
    return regions;
}

// Assigning a fresh Param restores the initialisers written in the struct but leaves sample names
// and file paths alone, as they live outside param_.
void TNhaplotyper::setDefaults() {
    param_ = Param();
}

// Works in two passes: this table splits argv into rows and values and finds the positional
// arguments, then parseOptions builds a second table and applies the values from the multimap.
TNhaplotyper::TNhaplotyper(DriverContext* context, int argc, char** argv) : VariantCallAlgo(context, argv[0]) {
    setDefaults();
    addCommandLineHeader(argc, argv);
    AlgoOptions table(name_, AlgoOptions::Unknown::Perror);
    addOptions(table, true);
    // Help returns before parseOptions, so pairhmm_ stays null; init() relies on exactly that to
    // stop early.
    if (helpMode()) {
        table.printUsage(stderr, "driver -i input.bam -r reference.fasta [driver_options] \\\n         --algo %s [algo_options] output.vcf[.gz]");
        return;
    }
    int first = 0;
    std::multimap<std::string, const char*> options;
    for (const auto& [row, value] : table.collect(argc, argv, &first)) {
        const std::string key = row->name();
        // A repeated list option accumulates; any other keeps its last value.
        if (key != "cosmic" && key != "pon") options.erase(key);
        // Because earlier values were erased, "--kmer_sizes 15 --kmer_sizes +35" ends as 10,25,35:
        // only "+35" survives, and it appends to the defaults. Two --pon values both stay, in the
        // order given.
        options.emplace(key, value);
    }
    // The getopt global is moved to the first positional argument, and what remains from there is
    // handed on as the output arguments.
    optind = first;
    parseOptions(options, argc - optind, argv + optind, true);
}

// Only the pointers to the argument texts are copied into the multimap, so the texts must stay
// valid until the constructor returns.
TNhaplotyper::TNhaplotyper(DriverContext* context, const char* name, const std::map<std::string, const char*>& options,
                           int argc, char** args, bool strict)
    : TNhaplotyper(context, name, std::multimap<std::string, const char*>(options.begin(), options.end()), argc, args,
                   strict) {}

TNhaplotyper::TNhaplotyper(DriverContext* context, const char* name,
                           const std::multimap<std::string, const char*>& options, int argc, char** args, bool strict)
    : VariantCallAlgo(context, name) {
    setDefaults();
    parseOptions(options, argc, args, strict);
}

TNhaplotyper::~TNhaplotyper() = default;

// The rows write straight into param_ and the name and path members through captured references,
// so a table must not be used after this object is gone.
void TNhaplotyper::addOptions(AlgoOptions& options, bool strict) {
    Param& p = param_;
    // Table rows that no value is read for: on the command line they end the run.
    auto refused = [this, strict](const char* key) {
        return [this, strict, key](const char*) {
            if (!strict) return true;
            perror(key);
            throw std::invalid_argument(name_ + ": unknown option");
        };
    };
    AssemblyRowsOf assembly;
    assembly.phasing = refused("phasing");
    assembly.lastAssembleMode = 4;
    addAssemblyOptions(options,
                       {p.min_base_qual, p.pcr_indel_model, p.phmm_chunk_size, p.prune_factor, p.assemble_mode,
                        p.resample_depth, p.resample_read_len, p.fg},
                       assembly);
    // When the tumour name is given and this stays empty, the run is tumour-only: normalIndex_ may
    // remain -1 and the VCF gets a single sample column.
    options.text("normal_sample", nullptr, normalName_);
    options.text("tumor_sample", nullptr, tumorName_);
    // The contig check runs while options are still being applied, before parseOptions has
    // established that a reference exists, hence the null passed when there is no context.
    options.custom("dbsnp", "dbSNP file", [this](const char* v) {
        dbsnpPath = v;
        // A whole-genome dbSNP names contigs a reference may lack (chrM, decoys): those are passed over.
        requireVcfContigs(context_ ? context_->reference : nullptr, v, false, name_);
        return true;
    });
    options.paths("cosmic", "Cosmic file", cosmicPaths_);
    options.paths("pon", "Panel-of-normal file", ponPaths_);
    options.flag("detect_pon", "Turn on PON VCF generation mode", p.detect_pon);
    // Shares its target with tumor_sample. Options are applied in key order, so when both are
    // given tumor_sample comes later and wins.
    options.text("pon_sample", "Sample name used in PON mode", tumorName_);
    // LOD thresholds take any number; counts and quality sums 0 or more, fractions 0 to 1.
    options.real("min_init_tumor_lod", "Minimum tumorLOD for candidate selection (default: 4.0)", p.min_init_tumor_lod);
    options.real("min_init_normal_lod", "Minimum normalLOD for candidate selection (default: 0.5)", p.min_init_normal_lod);
    options.real("min_tumor_lod", "Minimum tumorLOD (default: 6.3)", p.min_tumor_lod);
    options.real("min_normal_lod", "Minimum normalLOD (default: 2.2)", p.min_normal_lod);
    options.real("min_dbsnp_normal_lod", "Minimum normalLOD at dbSNP site (default: 5.5)", p.min_dbsnp_normal_lod);
    options.integer("max_normal_alt_cnt", nullptr, p.max_normal_alt_cnt).range(0, INT32_MAX);
    options.integer("max_normal_alt_qsum", nullptr, p.max_normal_alt_qsum).range(0, INT32_MAX);
    options.real("max_normal_alt_frac", nullptr, p.max_normal_alt_frac).range(0, 1);
    options.real("min_tumor_allele_frac", nullptr, p.min_tumor_allele_frac).range(0, 1);
    options
        .real("tumor_contamination_frac", "Estimated tumor contamination fraction (default: 0.)",
              p.tumor_contamination_frac)
        .range(0, 1);
    options
        .real("normal_contamination_frac", "Estimated normal contamination fraction (default: 0.)",
              p.normal_contamination_frac)
        .range(0, 1);
    // 0 downsamples by read, any other value (1, the default) the other way.
    options.integer("contamination_downsample_mode", nullptr, p.contamination_downsample_mode);
    // A leading '+' appends to the current list; the numbers are read with base 0 (0x.. and
    // 0.. forms are hexadecimal and octal), each ending at the next comma or the end. The list
    // must hold a size; one the assembler cannot build yields nothing (warned).
    options
        .custom("kmer_sizes", nullptr,
                [this, &p](const char* v) {
                    // With the current list 10,25, the text "15,20" gives 15,20 while "+35,0x2d"
                    // gives 10,25,35,45. A lone "+" leaves the list as it is, but an empty text
                    // clears it and is refused.
                    const char* text = v;
                    std::list<int> sizes = p.kmer_sizes;
                    if (*text == '+') ++text;
                    else sizes.clear();
                    const auto refuse = [&] { throw std::invalid_argument(kmerSizesRefusal(name_, text)); };
                    // The condition tests the start of the text, not s, so it only guards against
                    // an empty list. After a trailing comma, as in "10,", the loop runs once more,
                    // strtol finds no digits and the value is refused.
                    for (const char* s = text; *text;) {
                        char* end = nullptr;
                        // strtol leaves errno alone on success, so a stale ERANGE from an earlier
                        // call would otherwise refuse a good number.
                        errno = 0;
                        const long k = strtol(s, &end, 0);
                        // ERANGE catches values beyond long, and the INT bounds catch those that
                        // fit a 64-bit long only, such as 3000000000. strtol skips leading blanks,
                        // so "10, 25" passes, but "10 ,25" stops at the blank and is refused.
                        if (end == s || (*end != ',' && *end != '\0') || errno == ERANGE || k < INT_MIN || k > INT_MAX)
                            refuse();
                        sizes.push_back(int(k));
                        if (*end == '\0') break;
                        s = end + 1;
                    }
                    if (sizes.empty()) refuse();
                    // Stored only once the whole text has parsed, so a refused list leaves the
                    // previous sizes in place.
                    p.kmer_sizes = std::move(sizes);
                    return true;
                })
        .integral();
    auto wholeInt = [](const char* v, int& out) {
        long long n = 0;
        if (!parseWholeInteger(v, INT32_MIN, INT32_MAX, n)) return false;
        out = int(n);
        return true;
    };
    options
        .custom("min_mapq", nullptr,
                [&p, wholeInt](const char* v) {
                    int q = 0;
                    if (!wholeInt(v, q) || q < 0 || q > 255) return false;
                    // One option sets three thresholds together: the assembler's, the read and
                    // clip filter's and the active-locus detection's. Without it, the assembler's
                    // keeps its own default while the other two stay at 20.
                    p.fg.minMappingQuality = p.min_mapq_filter = p.min_mapq_locus = q;
                    return true;
                })
        .integral()
        .range(0, 255);
    // Bit 0 of the value sets the switch.
    options
        .custom("no_mapq_cap", nullptr,
                [&p, wholeInt](const char* v) {
                    int b = 0;
                    if (!wholeInt(v, b)) return false;
                    // Only bit 0 changes, so ignore_normal_lod_loc survives: flags 2 with value 1
                    // gives 3. A value of 2 has bit 0 clear and turns the switch off.
                    p.flags = uint8_t((p.flags & ~1) | (b & 1));
                    return true;
                })
        .integral();
    options
        .custom("ignore_normal_lod_loc", nullptr,
                [&p, wholeInt](const char* v) {
                    int b = 0;
                    if (!wholeInt(v, b)) return false;
                    // The value's bit 0 is shifted into bit 1 of the flags: flags 1 with value 1
                    // gives 3, and value 0 brings it back to 1.
                    p.flags = uint8_t((p.flags & ~2) | ((b & 1) << 1));
                    return true;
                })
        .integral();
    options.custom("output_original_names", nullptr, refused("output_original_names"), no_argument);
}

// Turns settings into a ready algo in a fixed order: options, the output path, the check for reads
// and reference, sample matching, then the pair-HMM, which needs the matched normal index. Faults
// are thrown as invalid_argument.
void TNhaplotyper::parseOptions(const std::multimap<std::string, const char*>& options, int argc, char** args,
                                bool strict) {
    Param& p = param_;
    // These fields return to their defaults on each parse, whereas others, such as the LOD
    // thresholds, keep what an earlier parse set. This has to come before any option is applied,
    // since a "+" k-mer list extends the sizes set here.
    p.prune_factor = 2;
    p.min_base_qual = 10;
    p.phmm_chunk_size = 12800;
    p.pcr_indel_model = 1;
    p.assemble_mode = 1;
    p.resample_depth = 10000;
    p.resample_read_len = 100;
    p.fg.fg_extend_softclip_thresh = -10;
    p.min_tumor_allele_frac = 0.001f;
    p.kmer_sizes = {10, 25};

    AlgoOptions table(name_);
    addOptions(table, strict);
    for (const auto& [key, value] : options) {
        const AlgoOptions::Row* row = table.find(key);
        if (!row) {
            // Without strict, names that have no row are skipped, so a caller may pass a map that
            // also holds options meant for something else.
            if (!strict) continue;
            perror(key.c_str());
            throw std::invalid_argument(name_ + ": unknown option");
        }
        // A flag arrives from the option map with a null value and is applied as empty text.
        table.apply(*row, value ? value : "");
    }

    if (argc < 1) throw std::invalid_argument(name_ + ": missing output file");
    if (argc > 1) throw std::invalid_argument(name_ + ": extra argument after output");
    outputPath = args[0];
    const bool haveReads = context_ && context_->reads;
    const bool haveRef = context_ && context_->reference;
    // The reference is tested first and its message also covers absent reads, so a run lacking
    // both gets one combined message. Past the next line context_, its reads and its reference are
    // known to be set.
    if (!haveRef) throw std::invalid_argument(name_ + (haveReads ? ": missing reference" : ": missing reference and bam input"));
    if (!haveReads) throw std::invalid_argument(name_ + ": missing bam input");
    warnAssembly(p.assemble_mode, 4, false, std::vector<int>(p.kmer_sizes.begin(), p.kmer_sizes.end()));

    debugRegions().parse(getenv("dbgloc"));

    tumorIndex_ = normalIndex_ = -1;
    auto sampleFault = [&] { return sampleChoiceFault(context_->reads->header.readGroups, tumorName_, normalName_); };
    for (const ReadGroup& rg : context_->reads->header.readGroups) {
        const int s = rg.sampleIndex;
        // Several read groups may share a sample; once the sample's index is matched, the rest are
        // skipped here. The "multiple" errors below therefore mean two different sample indexes
        // carrying the same name.
        if (s == tumorIndex_ || s == normalIndex_) continue;
        const std::string sm = rg.sample ? rg.sample : "";
        // The tumour name is tested first, so if both options give the same name the sample counts
        // as tumour, normalIndex_ stays -1 and the check after the loop ends the run.
        if (sm == tumorName_) {
            if (tumorIndex_ != -1) throw std::invalid_argument(name_ + ": multiple tumor sample id");
            tumorIndex_ = s;
        } else if (sm == normalName_) {
            if (normalIndex_ != -1) throw std::invalid_argument(name_ + ": multiple normal sample id");
            normalIndex_ = s;
        } else {
            // Each sample in the input must be the tumour or the normal; a third one stops the run
            // instead of being ignored.
            throw std::invalid_argument(name_ + ": unmatched sample name\n" + sampleFault());
        }
    }
    // A missing normal is reported under the tumour's text too; the line after it tells them apart.
    if (tumorIndex_ == -1 || (!normalName_.empty() && normalIndex_ == -1))
        throw std::invalid_argument(name_ + ": no tumor sample id\n" + sampleFault());

    // Must follow the sample matching, as it takes normalIndex_, which is -1 when there is no
    // normal.
    pairhmm_ = std::make_unique<PairHMM>(PairHMM::tumorNormal, p.pcr_indel_model, normalIndex_);
    if (p.noMapqCap()) pairhmm_->parseParams({{"tumor:mapQualCap", 60.0}});

    emitMode = EMIT_VARIANT;
    annotationNames = vcall::defaultAnnotations(vcall::kAnnotateTNhaplotyper);
}

// Registers and checks paths first, then opens the known-site readers, and opens the output last,
// when the header lines and annotations are in place.
void TNhaplotyper::init() {
    supportedModes_ |= MODE_SHARDED | MODE_NON_TRAVERSAL;
    Algo::init();
    if (!pairhmm_) return;  // help mode
    const int mode = context_ ? context_->runMode : RUN_TRAVERSAL;
    // A non-traversal run stops here with no known-site reader, header line or output file set up
    // by this method.
    if (mode == RUN_NON_TRAVERSAL) return;
    addRunInput(dbsnpPath, name_ + " --dbsnp", true);
    for (const std::string& path : cosmicPaths_) addRunInput(path, name_ + " --cosmic", true);
    for (const std::string& path : ponPaths_) addRunInput(path, name_ + " --pon", true);
    reserveRunOutput(outputPath, name_, vcfIndexKind(outputPath));
    checkOutputEnding(outputPath, name_, OutputFormat::Vcf, vcfWrites(name_));
    // Sites on contigs the reference lacks would mark nothing: refused like the dbSNP file.
    for (const auto* list : {&cosmicPaths_, &ponPaths_})
        for (const std::string& path : *list)
            requireVcfContigs(context_ ? context_->reference : nullptr, path.c_str(), false, name_);
    if (!dbsnpPath.empty()) dbsnpReader = std::make_unique<VCFCache>(dbsnpPath.c_str());
    // Readers are appended in path order, so cosmic_[k] belongs to cosmicPaths_[k]; pon_ follows
    // ponPaths_ in the same way.
    for (const std::string& path : cosmicPaths_) cosmic_.push_back(std::make_unique<VCFCache>(path.c_str()));
    for (const std::string& path : ponPaths_) pon_.push_back(std::make_unique<VCFCache>(path.c_str()));
    addHeaderLines(header);
    resolveAnnotations();
    openOutput();
}

void TNhaplotyper::addHeaderLines(VCFHeader& h) {
    static const char* const kFilters[][2] = {
        {"alt_allele_in_normal", "\"Evidence seen in the normal sample\""},
        {"clustered_events", "\"Clustered events observed in the tumor\""},
        {"germline_risk", "\"Evidence indicates this site is germline, not somatic\""},
        {"homologous_mapping_event", "\"More than three events were observed in the tumor\""},
        {"multi_event_alt_allele_in_normal", "\"Multiple events observed in tumor and normal\""},
        {"panel_of_normals", "\"Seen in at least 2 samples in the panel of normals\""},
        {"str_contraction", "\"Site filtered due to contraction of short tandem repeat region\""},
        {"t_lod_fstar", "\"Tumor does not meet likelihood threshold\""},
        {"triallelic_site", "\"Site filtered because more than two alt alleles pass tumor LOD\""},
    };
    // The descriptions carry their own double quotes because the text goes into the header line as
    // given; a new filter needs its quotes too.
    for (const auto& f : kFilters) h.addDefinition("FILTER", f[0], "Description", f[1], nullptr);
    h.addStandardFormat("AD");
    h.addFormat("AF", "1", "Float", "\"Allele fraction of the event in the tumor\"");
    h.addFormat("DP", "1", "Integer", "\"Approximate read depth (reads with MQ=255 or with bad mates are filtered)\"");
    h.addStandardFormat("GQ");
    h.addStandardFormat("GT");
    h.addFormat("PGT", "1", "String",
                "\"Physical phasing haplotype information, describing how the alternate alleles are phased in relation "
                "to one another\"");
    h.addFormat("PID", "1", "String",
                "\"Physical phasing ID information, where each unique ID within a given sample (but not across "
                "samples) connects records within a phasing group\"");
    h.addStandardFormat("PL");
    h.addInfo("DB", "0", "Flag", "\"dbSNP Membership\"");
    // ECNT, HCNT, NLOD, PON and TLOD are declared String although they describe numbers, while
    // MAX_ED and MIN_ED are Integer. Code that fills a field has to use the type declared here.
    h.addInfo("ECNT", "1", "String", "\"Number of events in this haplotype\"");
    h.addInfo("HCNT", "1", "String", "\"Number of haplotypes that support this variant\"");
    h.addInfo("MAX_ED", "1", "Integer", "\"Maximum distance between events in this active region\"");
    h.addInfo("MIN_ED", "1", "Integer", "\"Minimum distance between events in this active region\"");
    h.addInfo("NLOD", "1", "String", "\"Normal LOD score\"");
    h.addInfo("PON", "1", "String", "\"Count from Panel of Normals\"");
    h.addInfo("TLOD", "1", "String", "\"Tumor LOD score\"");
    // htslib refuses an empty sample name: without a normal sample only the tumour column is written.
    h.clearSamples();
    // The tumour is column 0 and the normal, when present, column 1; per-sample values must be
    // written in that order.
    h.addSample(tumorName_.c_str());
    if (normalIndex_ >= 0) h.addSample(normalName_.c_str());
}

// The engine works on the walker's own context but keeps a raw pointer back to this algo, so the
// algo must outlive its engines.
std::unique_ptr<Algo::Engine> TNhaplotyper::createEngine(DriverContext* walkerContext, int) {
    return std::make_unique<Engine>(walkerContext, this);
}

}  // namespace korva::onco
