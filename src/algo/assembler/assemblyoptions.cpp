// The assembly option rows shared by the haplotype callers.
#include "algo/assembler/assemblyoptions.h"

#include "base/options.h"

namespace korva::assembler {

void addAssemblyOptions(AlgoOptions& options, const AssemblyTargets& t, const AssemblyRowsOf& rows) {
    const uint32_t g = OptionGroup::Assembly;
    options.integer("min_base_qual", rows.minBaseQualHelp, t.minBaseQual)
        .range(0, 255)
        .message(": invalid min_base_qual ")
        .group(g);
    options
        .choice("pcr_indel_model", "PCR indel error model: none, hostile, aggressive,\nor conservative (default: conservative)",
                t.pcrIndelModel, {{"NONE", 0}, {"HOSTILE", 1}, {"AGGRESSIVE", 2}, {"CONSERVATIVE", 3}}, true)
        .message(": invalid PCR indel model ")
        .group(g);
    AlgoOptions::Row& phasing = options.custom("phasing", rows.phasingHelp, rows.phasing).group(g);
    if (rows.phasingNumber) phasing.integral().range(-1, 1);
    // Read-haplotype cells per pair-HMM task; 0 scores a region in one call.
    options.integer("phmm_chunk_size", nullptr, t.phmmChunkSize).range(0, INT32_MAX).group(g);
    options.integer("prune_factor", "Pruning factor in the kmer graph (default: 2)", t.pruneFactor)
        .range(0, INT32_MAX)
        .group(g);
    options.integer("assemble_mode", nullptr, t.assembleMode).range(0, rows.lastAssembleMode).group(g);
    options.integer("resample_depth", nullptr, t.resampleDepth).range(0, INT32_MAX).group(g);
    // The depth window holds one depth a base over about a read's length.
    options.integer("resample_read_len", nullptr, t.resampleReadLen).range(1, 10000000).group(g);
    FeatureAssemblerParams& fg = t.fg;
    options.integer("fg_min_base_qual", nullptr, fg.fg_min_base_qual)
        .range(0, 255)
        .message(": invalid fg_min_base_qual ")
        .group(g);
    options.integer("fg_min_depth", nullptr, fg.fg_min_depth).range(0, INT32_MAX).group(g);
    options.integer("fg_min_indel_support", nullptr, fg.fg_min_indel_support).range(0, INT32_MAX).group(g);
    options.real("fg_min_indel_ratio", nullptr, fg.fg_min_indel_ratio).range(0, 1).group(g);
    options.integer("fg_min_snp_support", nullptr, fg.fg_min_snp_support).range(0, INT32_MAX).group(g);
    options.real("fg_min_snp_ratio", nullptr, fg.fg_min_snp_ratio).range(0, 1).group(g);
    options.integer("fg_min_scaffold_support", nullptr, fg.fg_min_scaffold_support).range(0, INT32_MAX).group(g);
    options.integer("fg_max_haplotype", nullptr, fg.fg_max_haplotype).range(0, INT32_MAX).group(g);
    options
        .custom("fg_extend_softclip", nullptr,
                [&fg](const char* v) {
                    long long n = 0;
                    if (!parseWholeInteger(v, INT32_MIN, INT32_MAX, n)) return false;
                    fg.fg_extend_softclip = n == 1;
                    return true;
                })
        .integral()
        .group(g);
    // A score: any whole number.
    options.integer("fg_extend_softclip_thresh", nullptr, t.fg.fg_extend_softclip_thresh).group(g);
}

std::string kmerSizesBounds(const std::string& algo) {
    return algo + ": --kmer_sizes must be from " + std::to_string(kMinKmerSize) + " to " +
           std::to_string(kMaxKmerSize) + " (each size, separated by commas)";
}

}  // namespace korva::assembler
