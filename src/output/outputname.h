// Output names checked against what is written under them: an ending that names another format, and "-".
#pragma once

#include <string>

namespace korva::inline output {

// What an algo writes under its output name.
enum class OutputFormat {
    Bam,   // BAM: BGZF, so a ".gz" or ".bgz" ending is no lie
    Cram,  // CRAM
    Vcf,   // VCF text, BGZF-compressed when the name ends in ".gz"
};

// Refuses an output name whose ending names a format or a compression other than what is written
// under it: "out.sam" for BAM, "calls.bcf" or "calls.vcf.bgz" for VCF, "x.bam" for CRAM, an index
// ending (".bai", ".tbi", ...) for any. An ending that names nothing known ("calls", "out.txt",
// "x.coverage", "score.txt.gz") is no claim and passes; so does a device or pipe (/dev/stdout, a
// FIFO), which keeps no file under its name. Endings are compared in any letter case, so "x.CRAM"
// is a claim of CRAM. Throws InputError "<what>: output file <path> is named as <format> (.<ending>),
// but <writes>", writes saying what is written ("Haplotyper writes VCF (.vcf, ...)").
void checkOutputEnding(const std::string& path, const std::string& what, OutputFormat written,
                       const std::string& writes);

// The formats a VCF-writing algo writes, for checkOutputEnding: "<algo> writes VCF (...)".
std::string vcfWrites(const std::string& algo);

// Refuses the name "-": it is no standard output here but a file of that name (with its index
// beside it). Throws InputError naming what. Devices such as /dev/stdout are written directly.
void refuseDashOutput(const std::string& path, const std::string& what);

}  // namespace korva::inline output
