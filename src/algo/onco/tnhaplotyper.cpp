// TNhaplotyper algo: option table and value parser, sample matching, pair-HMM set-up, known-site readers, VCF header and registration.
#include "algo/onco/tnhaplotyper.h"

#include <strings.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/common/log10math.h"
#include "algo/common/tnsamples.h"
#include "algo/onco/tnsnv_models.h"
#include "base/options.h"
#include "base/outputfiles.h"
#include "base/runstatus.h"
#include "readdata/fasta.h"
#include "readdata/readcache.h"

namespace korva {

namespace onco {

namespace {

std::array<std::array<double, 7>, 257> buildQualErrorTable() {
    std::array<std::array<double, 7>, 257> t{};
    const double log2 = std::log10(2.0);
    for (int q = 0; q <= 256; ++q) {
        const double e = std::pow(10.0, -q / 10.0);
        auto& r = t[size_t(q)];
        r[0] = std::log10(1 - e);
        r[2] = -q / 10.0 - 0.47712125471966244;
        r[1] = jacobianLog10Sum(r[0] - log2, std::log10(e / 3) - log2);
        r[3] = 1 - e;
        r[4] = (1 - e) / 3;
        r[5] = e / 3;
        r[6] = std::log10(2 * (1 - e) / 3);
    }
    return t;
}

}  // namespace

const std::array<std::array<double, 7>, 257> qualErrorTable = buildQualErrorTable();

}  // namespace onco

namespace {

// Rows without help text are not printed in the usage.
const OptionEntry kTNhaplotyperOptions[] = {
    {"min_base_qual", 1, 0, "Minimum base quality to consider (default: 10)"},
    {"pcr_indel_model", 1, 0, "PCR indel error model: none, hostile, aggressive,\nor conservative (default: conservative)"},
    {"phasing", 1, 0, nullptr},
    {"phmm_chunk_size", 1, 0, nullptr},
    {"prune_factor", 1, 0, "Pruning factor in the kmer graph (default: 2)"},
    {"assemble_mode", 1, 0, nullptr},
    {"resample_depth", 1, 0, nullptr},
    {"resample_read_len", 1, 0, nullptr},
    {"fg_min_base_qual", 1, 0, nullptr},
    {"fg_min_depth", 1, 0, nullptr},
    {"fg_min_indel_support", 1, 0, nullptr},
    {"fg_min_indel_ratio", 1, 0, nullptr},
    {"fg_min_snp_support", 1, 0, nullptr},
    {"fg_min_snp_ratio", 1, 0, nullptr},
    {"fg_min_scaffold_support", 1, 0, nullptr},
    {"fg_max_haplotype", 1, 0, nullptr},
    {"fg_extend_softclip", 1, 0, nullptr},
    {"fg_extend_softclip_thresh", 1, 0, nullptr},
    {"normal_sample", 1, 0, nullptr},
    {"tumor_sample", 1, 0, nullptr},
    {"dbsnp", 1, 0, "dbSNP file"},
    {"cosmic", 1, 0, "Cosmic file"},
    {"pon", 1, 0, "Panel-of-normal file"},
    {"detect_pon", 0, 0, "Turn on PON VCF generation mode"},
    {"pon_sample", 1, 0, "Sample name used in PON mode"},
    {"min_init_tumor_lod", 1, 0, "Minimum tumorLOD for candidate selection (default: 4.0)"},
    {"min_init_normal_lod", 1, 0, "Minimum normalLOD for candidate selection (default: 0.5)"},
    {"min_tumor_lod", 1, 0, "Minimum tumorLOD (default: 6.3)"},
    {"min_normal_lod", 1, 0, "Minimum normalLOD (default: 2.2)"},
    {"min_dbsnp_normal_lod", 1, 0, "Minimum normalLOD at dbSNP site (default: 5.5)"},
    {"max_normal_alt_cnt", 1, 0, nullptr},
    {"max_normal_alt_qsum", 1, 0, nullptr},
    {"max_normal_alt_frac", 1, 0, nullptr},
    {"min_tumor_allele_frac", 1, 0, nullptr},
    {"tumor_contamination_frac", 1, 0, "Estimated tumor contamination fraction (default: 0.)"},
    {"normal_contamination_frac", 1, 0, "Estimated normal contamination fraction (default: 0.)"},
    {"contamination_downsample_mode", 1, 0, nullptr},
    {"kmer_sizes", 1, 0, nullptr},
    {"min_mapq", 1, 0, nullptr},
    {"no_mapq_cap", 1, 0, nullptr},
    {"ignore_normal_lod_loc", 1, 0, nullptr},
    {"output_original_names", 0, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};
static_assert(sizeof kTNhaplotyperOptions / sizeof kTNhaplotyperOptions[0] == 43);

const char* const kPcrModels[] = {"NONE", "HOSTILE", "AGGRESSIVE", "CONSERVATIVE"};

const char* const kDefaultAnnotations[] = {"AC",  "AF",  "AN",           "DP",           "MLEAC",
                                           "MLEAF", "MQ", "MQ0",         "QD",           "FS",
                                           "SOR", "BaseQRankSum", "ClippingRankSum", "MQRankSum", "ReadPosRankSum",
                                           "InbreedingCoeff", "ExcessHet"};

TemplateAlgoBuilder<TNhaplotyper> tnhaplotyperBuilder("TNhaplotyper", "TNhaplotyper");

}  // namespace

DebugRegions& TNhaplotyper::debugRegions() {
    static DebugRegions regions;
    return regions;
}

void TNhaplotyper::setDefaults() {
    param_ = Param();
}

TNhaplotyper::TNhaplotyper(DriverContext* context, int argc, char** argv) : VariantCallAlgo(context, argv[0]) {
    setDefaults();
    addCommandLineHeader(argc, argv);
    if (helpMode()) {
        printUsage(argv[0]);
        return;
    }
    OptionTable table(kTNhaplotyperOptions);
    std::multimap<std::string, const char*> options;
    int index = 0;
    for (int c; (c = table.parse(argc, argv, &index)) != -1;) {
        if (c != 0) {
            char text[32];
            snprintf(text, sizeof text, "option %c", c);
            perror(text);
            throw std::invalid_argument(name_ + ": unknown option ");
        }
        const std::string key = kTNhaplotyperOptions[index].name;
        // A repeated list option accumulates; any other keeps its last value.
        if (key != "cosmic" && key != "pon") options.erase(key);
        options.emplace(key, optarg);
    }
    parseOptions(options, argc - optind, argv + optind, true);
}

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

void TNhaplotyper::printUsage(const char* name) const {
    fprintf(stderr,
            "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n         --algo %s "
            "[algo_options] output.vcf[.gz]\n\n",
            name, name);
    fprintf(stderr, "Options for %s:\n", name);
    OptionTable(kTNhaplotyperOptions).printUsage(stderr, nullptr);
}

void TNhaplotyper::parseOptions(const std::multimap<std::string, const char*>& options, int argc, char** args,
                                bool strict) {
    Param& p = param_;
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

    for (const auto& [key, value] : options) {
        const char* v = value ? value : "";
        auto i = [&] { return int(strtol(v, nullptr, 10)); };
        auto d = [&] { return strtod(v, nullptr); };
        auto f = [&] { return float(strtod(v, nullptr)); };
        auto qual = [&](const char* what) {
            long q = strtol(v, nullptr, 10);
            if (q < 0 || q > 255) throw std::invalid_argument(name_ + ": invalid " + what + " " + v);
            return int(q);
        };
        if (key == "min_base_qual") p.min_base_qual = qual("min_base_qual");
        else if (key == "fg_min_base_qual") p.fg.fg_min_base_qual = qual("fg_min_base_qual");
        else if (key == "pcr_indel_model") {
            int model = -1;
            for (int m = 0; m < 4; ++m)
                if (strcasecmp(v, kPcrModels[m]) == 0) model = m;
            if (model < 0) throw std::invalid_argument(name_ + ": invalid PCR indel model " + v);
            p.pcr_indel_model = model;
        } else if (key == "phmm_chunk_size") p.phmm_chunk_size = i();
        else if (key == "prune_factor") p.prune_factor = i();
        else if (key == "assemble_mode") p.assemble_mode = i();
        else if (key == "resample_depth") p.resample_depth = i();
        else if (key == "resample_read_len") p.resample_read_len = i();
        else if (key == "fg_min_depth") p.fg.fg_min_depth = i();
        else if (key == "fg_min_indel_support") p.fg.fg_min_indel_support = i();
        else if (key == "fg_min_indel_ratio") p.fg.fg_min_indel_ratio = d();
        else if (key == "fg_min_snp_support") p.fg.fg_min_snp_support = i();
        else if (key == "fg_min_snp_ratio") p.fg.fg_min_snp_ratio = d();
        else if (key == "fg_min_scaffold_support") p.fg.fg_min_scaffold_support = i();
        else if (key == "fg_max_haplotype") p.fg.fg_max_haplotype = i();
        else if (key == "fg_extend_softclip") p.fg.fg_extend_softclip = i() == 1;
        else if (key == "fg_extend_softclip_thresh") p.fg.fg_extend_softclip_thresh = i();
        else if (key == "normal_sample") normalName_ = v;
        else if (key == "tumor_sample" || key == "pon_sample") tumorName_ = v;
        else if (key == "dbsnp") {
            dbsnpPath = v;
            if (!checkVcfContigs(context_ ? context_->reference : nullptr, v, true))
                throw std::invalid_argument(name_ + ": Contigs in vcf " + dbsnpPath +
                                            " are not compatible with reference");
        } else if (key == "cosmic") cosmicPaths_.push_back(v);
        else if (key == "pon") ponPaths_.push_back(v);
        else if (key == "detect_pon") p.detect_pon = true;
        else if (key == "min_init_tumor_lod") p.min_init_tumor_lod = f();
        else if (key == "min_init_normal_lod") p.min_init_normal_lod = d();
        else if (key == "min_tumor_lod") p.min_tumor_lod = f();
        else if (key == "min_normal_lod") p.min_normal_lod = d();
        else if (key == "min_dbsnp_normal_lod") p.min_dbsnp_normal_lod = f();
        else if (key == "max_normal_alt_cnt") p.max_normal_alt_cnt = i();
        else if (key == "max_normal_alt_qsum") p.max_normal_alt_qsum = i();
        else if (key == "max_normal_alt_frac") p.max_normal_alt_frac = d();
        else if (key == "min_tumor_allele_frac") p.min_tumor_allele_frac = f();
        else if (key == "tumor_contamination_frac") p.tumor_contamination_frac = d();
        else if (key == "normal_contamination_frac") p.normal_contamination_frac = d();
        else if (key == "contamination_downsample_mode") p.contamination_downsample_mode = i();
        else if (key == "kmer_sizes") {
            const char* text = v;
            if (*text == '+') ++text;
            else p.kmer_sizes.clear();
            const char* s = text;
            for (;;) {
                char* end = nullptr;
                errno = 0;
                long k = strtol(s, &end, 0);
                if (end == s || (*end != ',' && *end != '\0'))
                    throw std::invalid_argument(name_ + ": kmer size list " + text);
                p.kmer_sizes.push_back(int(k));
                if (*end == '\0') break;
                s = end + 1;
            }
        } else if (key == "min_mapq") {
            p.fg.minMappingQuality = p.min_mapq_filter = p.min_mapq_locus = i();
        } else if (key == "no_mapq_cap") {
            p.flags = uint8_t((p.flags & ~1) | (i() & 1));
        } else if (key == "ignore_normal_lod_loc") {
            p.flags = uint8_t((p.flags & ~2) | ((i() & 1) << 1));
        } else if (strict) {
            perror(key.c_str());
            throw std::invalid_argument(name_ + ": unknown option");
        }
    }

    if (argc < 1) throw std::invalid_argument(name_ + ": missing output file");
    if (argc > 1) throw std::invalid_argument(name_ + ": extra argument after output");
    outputPath = args[0];
    const bool haveReads = context_ && context_->reads;
    const bool haveRef = context_ && context_->reference;
    if (!haveRef) throw std::invalid_argument(name_ + (haveReads ? ": missing reference" : ": missing reference and bam input"));
    if (!haveReads) throw std::invalid_argument(name_ + ": missing bam input");

    debugRegions().parse(getenv("dbgloc"));

    tumorIndex_ = normalIndex_ = -1;
    auto sampleFault = [&] { return sampleChoiceFault(context_->reads->header.readGroups, tumorName_, normalName_); };
    for (const ReadGroup& rg : context_->reads->header.readGroups) {
        const int s = rg.sampleIndex;
        if (s == tumorIndex_ || s == normalIndex_) continue;
        const std::string sm = rg.sample ? rg.sample : "";
        if (sm == tumorName_) {
            if (tumorIndex_ != -1) throw std::invalid_argument(name_ + ": multiple tumor sample id");
            tumorIndex_ = s;
        } else if (sm == normalName_) {
            if (normalIndex_ != -1) throw std::invalid_argument(name_ + ": multiple normal sample id");
            normalIndex_ = s;
        } else {
            throw std::invalid_argument(name_ + ": unmatched sample name\n" + sampleFault());
        }
    }
    // A missing normal is reported under the tumour's text too; the line after it tells them apart.
    if (tumorIndex_ == -1 || (!normalName_.empty() && normalIndex_ == -1))
        throw std::invalid_argument(name_ + ": no tumor sample id\n" + sampleFault());

    pairhmm_ = std::make_unique<PairHMM>(PairHMM::tumorNormal, p.pcr_indel_model, normalIndex_);
    if (p.noMapqCap()) pairhmm_->parseParams({{"tumor:mapQualCap", 60.0}});

    emitMode = EMIT_VARIANT;
    for (const char* a : kDefaultAnnotations) annotationNames.erase(a);
}

void TNhaplotyper::init() {
    supportedModes_ |= MODE_SHARDED | MODE_NON_TRAVERSAL;
    Algo::init();
    if (!pairhmm_) return;  // help mode
    const int mode = context_ ? context_->runMode : RUN_TRAVERSAL;
    if (mode == RUN_NON_TRAVERSAL) return;
    addRunInput(dbsnpPath, name_ + " --dbsnp", true);
    for (const std::string& path : cosmicPaths_) addRunInput(path, name_ + " --cosmic", true);
    for (const std::string& path : ponPaths_) addRunInput(path, name_ + " --pon", true);
    addRunOutput(outputPath, name_, true);
    // Sites on contigs the reference lacks would mark nothing: refused like the dbSNP file.
    for (const auto* list : {&cosmicPaths_, &ponPaths_})
        for (const std::string& path : *list)
            if (!checkVcfContigs(context_ ? context_->reference : nullptr, path.c_str(), false))
                throw std::invalid_argument(name_ + ": Contigs in vcf " + path + " are not compatible with reference");
    if (!dbsnpPath.empty()) dbsnpReader = std::make_unique<VCFCache>(dbsnpPath.c_str());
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
    h.addInfo("ECNT", "1", "String", "\"Number of events in this haplotype\"");
    h.addInfo("HCNT", "1", "String", "\"Number of haplotypes that support this variant\"");
    h.addInfo("MAX_ED", "1", "Integer", "\"Maximum distance between events in this active region\"");
    h.addInfo("MIN_ED", "1", "Integer", "\"Minimum distance between events in this active region\"");
    h.addInfo("NLOD", "1", "String", "\"Normal LOD score\"");
    h.addInfo("PON", "1", "String", "\"Count from Panel of Normals\"");
    h.addInfo("TLOD", "1", "String", "\"Tumor LOD score\"");
    for (const char* a : {"ALT_F1R2", "ALT_F2R1", "REF_F1R2", "REF_F2R1", "FOXOG", "QSS", "RPA", "RU", "STR"})
        annotationNames.insert(a);
    // htslib refuses an empty sample name: without a normal sample only the tumour column is written.
    h.clearSamples();
    h.addSample(tumorName_.c_str());
    if (normalIndex_ >= 0) h.addSample(normalName_.c_str());
}

Algo::Engine* TNhaplotyper::createEngine(DriverContext* walkerContext, int) {
    return new Engine(walkerContext, this);
}

}  // namespace korva
