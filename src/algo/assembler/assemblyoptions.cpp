// The assembly option rows shared by the haplotype callers.
#include "algo/assembler/assemblyoptions.h"

#include <cstdio>

#include "base/options.h"

namespace korva::assembler {

// Registers the command-line rows that tune assembly and provides the messages for settings that
// cannot be used. Each row writes through a reference the caller supplies, so those variables must
// outlive the parsing of the options. Values outside a row's range are refused while parsing,
// whereas settings that are readable but useless are let through. For those, a separate check
// prints warnings to stderr and changes nothing.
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
    // The caller supplies the reader, as the meaning of the value differs between callers. The row
    // is kept by reference because its integral mark is added only when that reader takes a
    // number.
    AlgoOptions::Row& phasing = options.custom("phasing", rows.phasingHelp, rows.phasing).group(g);
    if (rows.phasingNumber) phasing.integral();
    // Read-haplotype cells per pair-HMM task; below 1 scores a region in one call.
    options.integer("phmm_chunk_size", nullptr, t.phmmChunkSize).group(g);
    // The upper bound is simply the largest int, so in effect only negative values are refused
    // here and in the count rows below.
    options.integer("prune_factor", "Pruning factor in the kmer graph (default: 2)", t.pruneFactor)
        .range(0, INT32_MAX)
        .group(g);
    // Any other value than the choices runs no assembler (see warnAssembly).
    options.integer("assemble_mode", nullptr, t.assembleMode).group(g);
    options.integer("resample_depth", nullptr, t.resampleDepth).range(0, INT32_MAX).group(g);
    // The depth window holds one depth a base over about a read's length.
    options.integer("resample_read_len", nullptr, t.resampleReadLen).range(1, 10000000).group(g);
    // This is an alias of the caller's struct, not a copy. The reader lambda below captures it by
    // reference and so still reaches that struct after this function has returned.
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
                    // Returning false rejects the text and leaves the field as it was.
                    if (!parseWholeInteger(v, INT32_MIN, INT32_MAX, n)) return false;
                    // Only 1 turns it on. Other whole numbers, such as 0, 2 or -1, are accepted
                    // and turn it off.
                    fg.fg_extend_softclip = n == 1;
                    return true;
                })
        .integral()
        .group(g);
    // A score: any whole number.
    options.integer("fg_extend_softclip_thresh", nullptr, t.fg.fg_extend_softclip_thresh).group(g);
}

// The algorithm name is repeated because the message has two lines and each needs its own prefix.
// The text is joined to a string, so it must not be null.
std::string kmerSizesRefusal(const std::string& algo, const char* text) {
    return algo + ": kmer size list " + text + "\n" + algo +
           ": --kmer_sizes must be whole numbers separated by commas, at least one";
}

// The two checks are independent: a mode outside the choices together with an unusable k-mer size
// prints both warnings.
void warnAssembly(int assembleMode, int lastAssembleMode, bool gvcf, const std::vector<int>& kmerSizes) {
    // The upper limit depends on the caller: mode 4 draws the warning when lastAssembleMode is 3,
    // but not when it is 4.
    if (assembleMode < 0 || assembleMode > lastAssembleMode)
        fprintf(stderr,
                "Warning: --assemble_mode %d runs no assembler (0 to %d choose them): no haplotype is built, so no "
                "variant is called%s\n",
                assembleMode, lastAssembleMode, gvcf ? " and every active region is written as reference" : "");
    // Collects the unusable sizes in the order given; both bounds are themselves usable. The list
    // 3, 10, 600 gives "3, 600".
    std::string unbuilt;
    for (int k : kmerSizes)
        if (k < kMinKmerSize || k > kMaxKmerSize) unbuilt += (unbuilt.empty() ? "" : ", ") + std::to_string(k);
    // Mode 2 uses the feature graph alone, so k-mer sizes play no part and the warning would only
    // mislead.
    if (!unbuilt.empty() && assembleMode != 2)
        fprintf(stderr,
                "Warning: --kmer_sizes: the read-threading assembler builds no graph of k-mer size %s (it builds %d "
                "to %d): such a size yields nothing, the others go on\n",
                unbuilt.c_str(), kMinKmerSize, kMaxKmerSize);
}

}  // namespace korva::assembler
