// TNsnv algo: options, sample resolution, statistics tables, output headers, and the ordered merge of the step files.
#include "algo/onco/tnsnv.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <map>
#include <stdexcept>

#include "algo/common/tnsamples.h"
#include "base/fileptr.h"
#include "base/options.h"
#include "base/runstatus.h"
#include "base/thread_coop.h"
#include "base/timer.h"
#include "output/outputfiles.h"
#include "output/outputname.h"
#include "readdata/fasta.h"
#include "readdata/genomeindex.h"
#include "readdata/readcache.h"
#include "readdata/vcfheader.h"

namespace korva::onco {

// The function-local static is built on the first call and shared by the whole process. The
// constructor loads it from the environment, so any reader gets what the most recently constructed
// instance left in it.
DebugRegions& tnsnvDebugRegions() {
    static DebugRegions regions;
    return regions;
}

namespace {

// init() writes these names, tab separated and in this order, as the second line of the call stats
// output. The rows below that line come from step files that mergeResult() appends byte for byte,
// so nothing in this file matches a row's fields to these names: moving a name here moves only the
// heading.
const char* const kCallStatsColumns[] = {
    "contig", "position", "context", "ref_allele", "alt_allele", "tumor_name", "normal_name", "score", "dbsnp_site",
    "covered", "power", "tumor_power", "normal_power", "normal_power_nsp", "normal_power_wsp", "total_reads",
    "map_Q0_reads", "init_t_lod", "t_lod_fstar", "t_lod_fstar_forward", "t_lod_fstar_reverse", "tumor_f",
    "contaminant_fraction", "contaminant_lod", "t_q20_count", "t_ref_count", "t_alt_count", "t_ref_sum", "t_alt_sum",
    "t_ref_max_mapq", "t_alt_max_mapq", "t_ins_count", "t_del_count", "normal_best_gt", "init_n_lod", "normal_f",
    "n_q20_count", "n_ref_count", "n_alt_count", "n_ref_sum", "n_alt_sum", "power_to_detect_positive_strand_artifact",
    "power_to_detect_negative_strand_artifact", "strand_bias_counts", "tumor_alt_fpir_median", "tumor_alt_fpir_mad",
    "tumor_alt_rpir_median", "tumor_alt_rpir_mad", "observed_in_normals_count", "failure_reasons", "judgement",
};
// Guards the literal 51 in the loop of init() that prints the names: adding or dropping a column
// stops the build until both places agree.
static_assert(sizeof kCallStatsColumns / sizeof kCallStatsColumns[0] == 51);

TemplateAlgoBuilder<TNsnv> tnsnvBuilder("TNsnv", "TNsnv");

}  // namespace

// Works in a fixed order: bind the options to members, parse, check the inputs, build the models,
// then resolve the samples from the read groups. Faults in the arguments or samples are thrown as
// std::invalid_argument. No output is opened here; that is left to init().
TNsnv::TNsnv(DriverContext* context, int argc, char** argv) : TypedAlgo(context, argv[0], MODE_TRAVERSAL) {
    AlgoOptions options(name_, AlgoOptions::Unknown::Perror);
    options.text("dbsnp", "dbSNP file", dbsnpPath_);
    options.text("normal_sample", "Normal sample name", normalName_);
    options.text("tumor_sample", "Tumor sample name", tumorName_);
    options.paths("cosmic", "Cosmic file", cosmicPaths_);
    options.paths("pon", "Panel-of-normal file", ponPaths_);
    options.text("call_stats_out", "Call stats output file", paths_[CALL_STATS]);
    options.text("stdcov_out", "Standard coverage output file", paths_[STD_COV]);
    options.text("q20cov_out", "Q20 coverage output file", paths_[Q20_COV]);
    options.text("power_out", "Power output file", paths_[POWER]);
    options.text("tumor_depth_out", "Tumor read depth output file", paths_[TUMOR_DEPTH]);
    options.text("normal_depth_out", "Normal read depth output file", paths_[NORMAL_DEPTH]);
    options.flag("detect_pon", "Turn on PON VCF generation mode", p_.detectPon);
    // Shares its target with --tumor_sample, so the sample checks and the VCF header deal with one
    // tumor name whichever option set it.
    options.text("pon_sample", "Sample name used in PON mode", tumorName_);
    options.flag("out_only_pass", nullptr, p_.outOnlyPass);
    // LOD thresholds take any number; fractions, ratios and the strand power 0 to 1 (the power's
    // allele fraction above 0); counts, offsets and quality sums 0 or more; qualities 0 to 255.
    options.real("min_init_tumor_lod", "Minimum tumor LOD for candidate selection (default: 4.0)", p_.minInitTumorLod);
    options.real("min_tumor_lod", "Minimum tumor LOD (default: 6.3)", p_.minTumorLod);
    options.real("contamination_frac", "Estimated contamination fraction (default: 0.02)", p_.contaminationFrac)
        .range(0, 1);
    options.real("min_cell_mutation_frac", "Minimum fraction of mutated cells (default: 0)", p_.minCellMutationFrac)
        .range(0, 1);
    options.real("min_normal_lod", "Minimum normal LOD (default: 2.2)", p_.minNormalLod);
    options.real("min_strand_bias_lod", "Minimum strand bias LOD (default: 2.0)", p_.minStrandBiasLod);
    options.real("min_strand_bias_power", "Minimum strand bias power (default: 0.9)", p_.minStrandBiasPower).range(0, 1);
    options.real("min_dbsnp_normal_lod", "Minimum normal LOD at dbSNP locus (default: 5.5)", p_.minDbsnpNormalLod);
    options.real("min_normal_allele_frac", "Minimum normal allele fraction (default: 0)", p_.minNormalAlleleFrac)
        .range(0, 1);
    options.real("min_tumor_allele_frac", "Minimum tumor allele frac (default: 0.005)", p_.minTumorAlleleFrac)
        .range(0, 1);
    options.integer("min_base_qual", "Minimum base quality to consider (default: 5)", p_.minBaseQual).range(0, 255);
    options.integer("max_indel", "Maximum number of reads with nearby indel (default: 3)", p_.maxIndel)
        .range(0, INT32_MAX);
    options.real("max_read_clip_frac", "Maximum ratio of softclip reads (default: 0.3)", p_.maxReadClipFrac).range(0, 1);
    options.real("max_mapq0_frac", "Maximum ratio of mapqual 0 reads (default: 0.5)", p_.maxMapq0Frac).range(0, 1);
    options.real("min_pir_median", "Minimum median of in-read-offset (default: 10.)", p_.minPirMedian)
        .range(0, HUGE_VAL);
    options.real("min_pir_mad", "Minimum MAD of in-read-offset (default: 3.)", p_.minPirMad).range(0, HUGE_VAL);
    // Kept in 8 bits: a value outside 0..255 would silently wrap.
    options
        .custom("max_alt_mapq", "Minimum tumor max mapqual of alt allele reads\n(default: 20)",
                [this](const char* v) {
                    // The value is parsed and range checked in a wide type before the cast, so 300
                    // is refused by the false return and does not turn into 44 (300 - 256).
                    long long m = 0;
                    if (!parseWholeInteger(v, 0, 255, m)) return false;
                    p_.maxAltMapq = uint8_t(m);
                    return true;
                })
        .namedMessage()
        .integral()
        .range(0, 255)
        .startsAt([this] { return std::to_string(p_.maxAltMapq); });
    options.integer("max_normal_alt_cnt", "Maximum number of normal alt allele reads (default: 2)", p_.maxNormalAltCnt)
        .range(0, INT32_MAX);
    options
        .integer("max_normal_alt_qsum", "Maximum normal alt allele qual score sum (default: 20)", p_.maxNormalAltQsum)
        .range(0, INT32_MAX);
    options.real("max_normal_alt_frac", "Maximum normal alt allele fraction (default: 0.03)", p_.maxNormalAltFrac)
        .range(0, 1);
    options.real("power_allele_frac", "Allele frac used in power calc (default: 0.3)", p_.powerAlleleFrac)
        .range(0, 1)
        .openBelow();
    options.flag("out_all_locus", nullptr, p_.outAllLocus);
    options.flag("out_all_allele", nullptr, p_.outAllAllele);
    options.flag("verbose_wiggle_file", nullptr, p_.verboseWiggle);
    // Help returns before the inputs are looked at and before models_ is built. init() takes the
    // null models_ as the sign that there is nothing to set up.
    if (helpMode()) {
        options.printUsage(stderr, "driver -i input.bam -r reference.fasta [driver_options] \\\n         --algo %s [algo_options] output.vcf[.gz]");
        return;
    }
    // parse() yields the index of the first argument that is no option. Exactly one must remain:
    // with argc 6, an index of 5 passes, 6 means no output was given and 4 means one too many.
    optind = options.parse(argc, argv);
    tnsnvDebugRegions().loadFromEnvironment();
    if (optind >= argc) throw std::invalid_argument(name_ + ": missing output file");
    if (optind + 1 < argc) throw std::invalid_argument(name_ + ": extra argument after output");
    // The context pointer is tested first because it may be null. Past these checks the
    // constructor uses context_ and its reads without testing them again.
    const bool haveReads = context_ && context_->reads;
    const bool haveRef = context_ && context_->reference;
    if (!haveRef) throw std::invalid_argument(name_ + (haveReads ? ": missing reference" : ": missing reference and bam input"));
    if (!haveReads) throw std::invalid_argument(name_ + ": missing bam input");
    // The VCF is the one output given by position and not by an option, which is why its entry in
    // the option table of init() is empty.
    paths_[VCF] = argv[optind];
    supportedModes_ |= MODE_SHARDED;

    // The larger of the two fractions counts: 0.02 contamination with a cell fraction of 0 gives
    // 0.02, while a cell fraction of 0.1 would raise it to 0.1. It must be set before the model
    // settings below copy it.
    p_.somaticFraction = std::max(p_.minCellMutationFrac, p_.contaminationFrac);
    {
        // The timer is looked up once for the process, and the enclosing block ends the
        // measurement as soon as the models are constructed, leaving sample resolution out of it.
        static TimerStats* cacheTimer = getTimer("algo_cache_init");
        ScopedTimer t(cacheTimer);
        tnsnv::ModelSettings s;
        s.minBaseQual = p_.minBaseQual;
        s.somaticFraction = p_.somaticFraction;
        s.minTumorLod = p_.minTumorLod;
        s.powerAlleleFrac = p_.powerAlleleFrac;
        s.minStrandBiasLod = p_.minStrandBiasLod;
        s.minNormalLod = p_.minNormalLod;
        s.minDbsnpNormalLod = p_.minDbsnpNormalLod;
        // The power tables are filled on the run's pool as its threads start (createEngine waits).
        models_ = std::make_unique<tnsnv::Models>(s, context_->pool);
    }

    // A lambda, so the explanatory text is put together only when a check fails, from the sample
    // names as they stand at that moment.
    auto sampleFault = [&] { return sampleChoiceFault(context_->reads->header.readGroups, tumorName_, normalName_); };
    // Finds the sample index of each role. Read groups of a sample already taken are skipped, so
    // several per sample are fine: indices 0, 0, 1 with names T, T, N set tumorId_ to 0, skip the
    // second group and set normalId_ to 1. An index of -1 means not found yet.
    for (const ReadGroup& rg : context_->reads->header.readGroups) {
        if (rg.sampleIndex == tumorId_ || rg.sampleIndex == normalId_) continue;
        const std::string sm = rg.sample ? rg.sample : "";
        bool tumor;
        // PON mode takes each remaining read group as tumor without comparing names, so reads with
        // two different sample indices end in the multiple tumor error below.
        if (p_.detectPon) tumor = true;
        else if (sm == tumorName_) tumor = true;
        else if (sm == normalName_) tumor = false;
        else throw std::invalid_argument(name_ + ": unmatched sample name\n" + sampleFault());
        if (tumor) {
            if (tumorId_ != -1) throw std::invalid_argument(name_ + ": multiple tumor sample id");
            tumorId_ = rg.sampleIndex;
            // With no name given, as PON mode allows, the name found in the reads is adopted, so
            // that the VCF header has a sample name to show.
            if (tumorName_.empty()) tumorName_ = sm;
        } else {
            if (normalId_ != -1) throw std::invalid_argument(name_ + ": multiple normal sample id");
            normalId_ = rg.sampleIndex;
        }
    }
    if (tumorId_ == -1) throw std::invalid_argument(name_ + ": tumor sample id not initialized\n" + sampleFault());
    // The normal is optional: without a name normalId_ stays -1 and the run is tumor only. A name
    // that matched no read group is an error and not a silent change to tumor only.
    if (!normalName_.empty() && normalId_ == -1)
        throw std::invalid_argument(name_ + ": normal sample id not initialized\n" + sampleFault());
}

// The VCF writer is closed here and not in finish(), which handles the plain files alone. A close
// error is recorded as a run failure, because an exception leaving a destructor would end the
// process.
TNsnv::~TNsnv() {
    if (writer_) {
        try {
            writer_->close();
        } catch (const std::exception& e) {
            setRunFailed(e);
        }
    }
    // Outputs still open here belong to a run that did not finish: they are no outputs.
    for (int k = 0; k < kOutputs; ++k) {
        // finish() sets each handle it closed to null, so a handle that is still set marks an
        // output that was never completed.
        if (!files_[k]) continue;
        fclose(files_[k]);
        files_[k] = nullptr;
        discardOutput(pending_[k]);
    }
}

// Closes each plain output and moves it to its final name. A failure is recorded and the loop goes
// on, so one bad file does not cost the others. The VCF has no handle in files_ and is passed
// over.
void TNsnv::finish() {
    for (int k = 0; k < kOutputs; ++k) {
        if (!files_[k]) continue;
        const int err = closeWritten(files_[k]);
        // Cleared before the error is handled, so the destructor will not close the same handle a
        // second time.
        files_[k] = nullptr;
        if (err) {
            // A failed close can mean that buffered data was not written, so the temporary file is
            // dropped and the final name is not given to an incomplete output.
            discardOutput(pending_[k]);
            setRunFailed((name_ + ": failed to close output file " + paths_[k] + ", " + strerror(err)).c_str());
            continue;
        }
        try {
            commitOutput(pending_[k], paths_[k]);
        } catch (const std::exception& e) {
            setRunFailed(e);
        }
    }
}

// Relies on the sample names the constructor settled and on a reference being present. init()
// calls it once, before any records are merged.
void TNsnv::buildVcfHeader(VCFHeader& h) const {
    std::vector<Contig> contigs;
    std::map<std::string, int> ids;
    context_->reference->getContigs(contigs, ids);
    const std::string& ref = context_->reference->path();
    // The assembly is guessed from the reference path: the first name in the list found anywhere
    // in it wins, and "v37" also counts as b37. So "human_g1k_v37.fasta" gives b37, and a path
    // with none of the names keeps hg19.
    std::string assembly = "hg19";
    for (const char* a : {"hg18", "hg19", "b36", "b37", "hg38"}) {
        if (ref.find(a) != std::string::npos || (strcmp(a, "b37") == 0 && ref.find("v37") != std::string::npos)) {
            assembly = a;
            break;
        }
    }
    for (const Contig& c : contigs)
        h.addDefinition("contig", c.name, "length", std::to_string(c.length).c_str(), "assembly", assembly.c_str(),
                        nullptr);
    h.addLine("reference", ("file://" + ref).c_str());
    h.addDefinition("FILTER", "PASS", "Description", "\"Accept as a confident somatic mutation\"", nullptr);
    h.addDefinition("FILTER", "REJECT", "Description", "\"Rejected as a confident somatic mutation\"", nullptr);
    h.addStandardFormat("AD");
    h.addFormat("BQ", "A", "Float", "\"Average base quality for reads supporting alleles\"");
    h.addFormat("DP", "1", "Integer", "\"Approximate read depth (reads with MQ=255 or with bad mates are filtered)\"");
    h.addFormat("FA", "A", "Float", "\"Allele fraction of the alternate allele with regard to reference\"");
    h.addStandardFormat("GQ");
    h.addStandardFormat("GT");
    h.addStandardFormat("PL");
    h.addFormat("SS", "1", "Integer",
                "\"Variant status relative to non-adjacent Normal,0=wildtype,1=germline,2=somatic,3=LOH,4=post-"
                "transcriptional modification,5=unknown\"");
    h.addInfo("DB", "0", "Flag", "\"dbSNP Membership\"");
    h.addInfo("MQ0", "1", "Integer", "\"Total Mapping Quality Zero Reads\"");
    h.addInfo("SOMATIC", "0", "Flag", "\"Somatic event\"");
    h.addInfo("VT", "1", "String", "\"Variant type, can be SNP, INS or DEL\"");
    // Tumor is added first, then the normal if there is one; a tumor-only run declares a single
    // sample.
    h.addSample(tumorName_.c_str());
    if (!normalName_.empty()) h.addSample(normalName_.c_str());
}

// Registers all inputs and outputs first, then checks the known-site files, and only then opens
// the caches and output files, so a bad argument is found before the outputs are opened for
// writing. The file headers come last and must be in place before mergeResult() appends anything.
void TNsnv::init() {
    Algo::init();
    if (!models_) return;  // help mode
    // The counter is shared by all instances and raised atomically, so each initialised instance
    // gets its own key, starting at 1.
    static std::atomic<uint64_t> instances{0};
    memoKey_ = ++instances;
    addRunInput(dbsnpPath_, name_ + " --dbsnp", true);
    for (const std::string& p : cosmicPaths_) addRunInput(p, name_ + " --cosmic", true);
    for (const std::string& p : ponPaths_) addRunInput(p, name_ + " --pon", true);
    // Indexed by the output enum, so the entries must keep its order: call stats, VCF, then the
    // five tracks. The tracks have to stay at the end, since the loop below and mergeResult()
    // treat everything from STD_COV on as a track.
    static const char* const kOption[kOutputs] = {" --call_stats_out", "", " --stdcov_out", " --q20cov_out",
                                                  " --power_out", " --tumor_depth_out", " --normal_depth_out"};
    for (int k = 0; k < kOutputs; ++k) {
        if (paths_[k].empty()) continue;
        if (k == VCF) {
            reserveRunOutput(paths_[k], name_, vcfIndexKind(paths_[k]));
        } else if (!addRunOutput(paths_[k], name_ + kOption[k])) {
            perror(paths_[k].c_str());
            throw InputError(name_ + ": failed to open output file");
        }
    }
    if (!paths_[VCF].empty()) checkOutputEnding(paths_[VCF], name_, OutputFormat::Vcf, vcfWrites(name_));
    // Known sites on contigs the reference lacks would flag nothing: refused like every VCF input.
    std::vector<const std::string*> sites;
    if (!dbsnpPath_.empty()) sites.push_back(&dbsnpPath_);
    for (const std::string& p : cosmicPaths_) sites.push_back(&p);
    for (const std::string& p : ponPaths_) sites.push_back(&p);
    // All site files are checked before the first cache is created. The list holds pointers to the
    // path members, which stay unchanged meanwhile.
    for (const std::string* p : sites)
        requireVcfContigs(context_ ? context_->reference : nullptr, p->c_str(), false, name_);
    if (!dbsnpPath_.empty()) dbsnp_ = std::make_unique<VCFCache>(dbsnpPath_.c_str());
    for (const std::string& p : cosmicPaths_) cosmic_.push_back(std::make_unique<VCFCache>(p.c_str()));
    for (const std::string& p : ponPaths_) pon_.push_back(std::make_unique<VCFCache>(p.c_str()));
    for (int k = 0; k < kOutputs; ++k) {
        if (paths_[k].empty()) continue;
        if (k == VCF) {
            GenomeIndex::Param ip;
            ip.type = "vcf";
            // A sharded run covers only part of the genome, so its index is marked as partial.
            ip.partial = context_->runMode == RUN_SHARDED;
            writer_ = std::make_unique<VCFWriter>(name_, ip);
            writer_->open(paths_[k].c_str());
            // files_[VCF] stays null, which is what makes finish(), the destructor and the plain
            // copies in mergeResult() leave the VCF to its writer.
            continue;
        }
        // Written under a temporary name, renamed into place when complete.
        files_[k] = openPendingOutput(paths_[k], pending_[k]);
        // Outputs opened in earlier rounds stay in files_ when this throws; the destructor closes
        // and discards them.
        if (!files_[k]) {
            perror(paths_[k].c_str());
            throw InputError(name_ + ": failed to open output file");
        }
    }
    if (files_[CALL_STATS]) {
        fputs("##korvamd onco1Algo\n", files_[CALL_STATS]);
        for (size_t c = 0; c < 51; ++c) {
            fputs(kCallStatsColumns[c], files_[CALL_STATS]);
            fputc(c + 1 < 51 ? '\t' : '\n', files_[CALL_STATS]);
        }
    }
    // The index gets the same contig list, in reference order, that the header lines were made
    // from.
    if (writer_) {
        VCFHeader header;
        buildVcfHeader(header);
        writer_->writeHeader(header);
        std::vector<Contig> contigs;
        std::map<std::string, int> ids;
        context_->reference->getContigs(contigs, ids);
        writer_->index()->setContigs(contigs);
    }
    // The track line is written once per file. The fixedStep lines that position the values follow
    // from mergeResult(), as the steps arrive.
    for (int k = STD_COV; k < kOutputs; ++k)
        if (files_[k]) fputs("track type=wiggle_0 name=SomaticCoverage\n", files_[k]);
}

// Appends the whole of inPath to out, first by kernel copy and then through a buffer for the rest.
// It throws InputError unless every byte measured at the start was copied. The caller keeps
// ownership of out and deletes the step file itself.
void appendStepFile(FILE* out, const std::string& inPath, const std::string& outPath, const std::string& algo) {
    FILE* in = fopen(inPath.c_str(), "r");
    if (!in) {
        perror(inPath.c_str());
        throw InputError(algo + ": failed to open temp file " + inPath);
    }
    try {
        // The length is measured once by seeking to the end. It bounds both copy loops and is what
        // the final count is compared with.
        if (fseek(in, 0, SEEK_END) != 0) throw InputError("Failed to read " + inPath + ": " + strerror(errno));
        const long length = ftell(in);
        if (length < 0 || fseek(in, 0, SEEK_SET) != 0)
            throw InputError("Failed to read " + inPath + ": " + strerror(errno));
        // The kernel copy writes at the descriptor's offset and knows nothing of stdio's buffer.
        // Without this flush, a fixedStep line just printed by mergeResult() could land after the
        // values it introduces.
        if (fflush(out) != 0) throw InputError("Failed to write " + outPath + ": " + strerror(errno));
        // The kernel copies between the two files where it can, without a pass through this
        // process's memory; what it cannot copy goes through the buffer below.
        long copied = 0;
        bool kernelCopied = false;
        // A call may copy less than asked, so the loop carries on from the count so far: of 5000
        // bytes, a first call that moves 4096 leaves 904 to ask for at offset 4096.
        for (loff_t from = 0; copied < length; from = copied) {
            const ssize_t got = copy_file_range(fileno(in), &from, fileno(out), nullptr, size_t(length - copied), 0);
            // Zero or an error, such as a file system that does not support the call, is no
            // failure here: the buffered loop takes over from the bytes already copied.
            if (got <= 0) break;
            copied += long(got);
            kernelCopied = true;
        }
        // The kernel moved the descriptor's offset behind stdio's back. Seeking to the end brings
        // the stream in line again before anything more is written through it.
        if (kernelCopied && fseek(out, 0, SEEK_END) != 0)
            throw InputError("Failed to write " + outPath + ": " + strerror(errno));
        // The kernel read through an explicit offset, which leaves the position of in untouched,
        // so the stream must skip the copied part or those bytes would be appended twice.
        if (copied < length && fseek(in, copied, SEEK_SET) != 0)
            throw InputError("Failed to read " + inPath + ": " + strerror(errno));
        char buf[1024];
        while (copied < length) {
            const size_t want = size_t(std::min<long>(long(sizeof buf), length - copied));
            const size_t got = fread(buf, 1, want, in);
            // End of file and a read error both stop the loop; the length check below turns either
            // into an exception.
            if (got == 0) break;
            if (fwrite(buf, 1, got, out) != got)
                throw InputError("Failed to write " + outPath + ": " + strerror(errno));
            copied += long(got);
        }
        if (copied != length)
            throw InputError("Failed to read " + inPath + ": copied " + std::to_string(copied) + " of " +
                             std::to_string(length) + " bytes");
        // Flushing now brings write errors to light while the step file still exists, as the
        // caller deletes it only after a normal return.
        if (fflush(out) != 0 || ferror(out)) throw InputError("Failed to write " + outPath + ": " + strerror(errno));
    } catch (...) {
        fclose(in);
        throw;
    }
    if (fclose(in) != 0) throw InputError("Failed to read " + inPath + ": " + strerror(errno));
}

// Appends one step's files to the run's outputs. Continuity of the tracks is judged against the
// previous call through mergedContig_ and mergedNext_, which have no lock, so calls must come one
// at a time and in genome order.
void TNsnv::mergeResult(const Step&, std::unique_ptr<Result> result) {
    Result* r = result.get();
    bool header = false;
    if (!r->noTrackValue) {
        // A new fixedStep line is needed only where the values do not continue the last ones. If
        // the previous step on the contig ended with next position 1000, a step that starts at
        // 1000 just adds values, while one that starts at 1200 needs a header. Verbose mode writes
        // one for each step that has values.
        header = firstMerge_ || r->contig != mergedContig_ || r->firstTrackPos != mergedNext_ || p_.verboseWiggle;
        firstMerge_ = false;
        mergedContig_ = r->contig;
        mergedNext_ = r->nextTrackPos;
    }
    // Each plain output is appended by its own task (the five tracks are large); the VCF goes
    // through its writer meanwhile.
    auto append = [this, r, header](int k) {
        const std::string& path = r->paths[k];
        if (k >= STD_COV) {
            // A step without track values has its track files deleted unmerged. The merge state
            // above was left alone too, so the next step is compared with the last one that had
            // values.
            if (r->noTrackValue) {
                unlink(path.c_str());
                return;
            }
            // Track positions are 0-based here and wiggle starts are 1-based: position 1200 is
            // written as start=1201.
            if (header) fprintf(files_[k], "fixedStep chrom=%s start=%lld step=1\n", r->contig.c_str(),
                                (long long)(r->firstTrackPos + 1));
        }
        appendStepFile(files_[k], path, paths_[k], name_);
        unlink(path.c_str());
    };
    thread_coop* pool = context_ ? context_->pool : nullptr;
    std::vector<std::future<void>> copies;
    for (int k = 0; k < kOutputs; ++k) {
        if (r->paths[k].empty() || k == VCF || !files_[k]) continue;
        // Each task gets its own copy of the lambda and writes to a different output stream, so
        // the tasks need no lock among themselves. They do share r, which must outlive them.
        if (pool) copies.push_back(pool->submit([append, k] { append(k); }));
        else append(k);
    }
    std::exception_ptr failure;
    if (!r->paths[VCF].empty()) {
        try {
            if (writer_) writer_->mergeFile(r, r->paths[VCF].c_str());
            unlink(r->paths[VCF].c_str());
        } catch (...) {
            // Kept and not thrown at once: leaving now would destroy the result, and its paths,
            // while the copy tasks still read them.
            failure = std::current_exception();
        }
    }
    // After this no task uses r any longer, so errors can be collected and thrown.
    if (pool) pool->waitAll(copies.begin(), copies.end());
    for (auto& c : copies) {
        try {
            // get() rethrows what a task threw. Each future is asked, but only the first failure
            // is kept, and one from the VCF merge comes before those of the copies.
            c.get();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace korva::onco
