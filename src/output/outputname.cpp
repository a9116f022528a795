// Output names checked against what is written under them: the endings that name a format, and "-".
#include "output/outputname.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstring>

#include "base/runstatus.h"

namespace korva::inline output {

namespace {

enum class EndingKind { Format, Compression };

struct Ending {
    const char* ending;  // without the dot, compared in any letter case
    const char* names;   // what the message says it names
    EndingKind kind;
};

// Endings that name a file format or a compression. Anything else ("txt", "coverage", "out", a
// sample name with a dot) is no claim about the bytes.
constexpr Ending kEndings[] = {
    {"bam", "BAM", EndingKind::Format},
    {"cram", "CRAM", EndingKind::Format},
    {"sam", "SAM", EndingKind::Format},
    {"vcf", "VCF", EndingKind::Format},
    {"gvcf", "VCF", EndingKind::Format},
    {"bcf", "BCF", EndingKind::Format},
    {"fa", "FASTA", EndingKind::Format},
    {"fasta", "FASTA", EndingKind::Format},
    {"fna", "FASTA", EndingKind::Format},
    {"fq", "FASTQ", EndingKind::Format},
    {"fastq", "FASTQ", EndingKind::Format},
    {"bed", "BED", EndingKind::Format},
    {"bai", "a BAM index", EndingKind::Format},
    {"crai", "a CRAM index", EndingKind::Format},
    {"csi", "a CSI index", EndingKind::Format},
    {"tbi", "a tabix index", EndingKind::Format},
    {"idx", "a VCF index", EndingKind::Format},
    {"fai", "a FASTA index", EndingKind::Format},
    {"gz", "gzip-compressed", EndingKind::Compression},
    {"bgz", "BGZF-compressed", EndingKind::Compression},
    {"bz2", "bzip2-compressed", EndingKind::Compression},
    {"xz", "xz-compressed", EndingKind::Compression},
    {"zst", "zstd-compressed", EndingKind::Compression},
};

const Ending* knownEnding(const std::string& text) {
    if (text.empty()) return nullptr;
    for (const Ending& e : kEndings)
        if (strcasecmp(e.ending, text.c_str()) == 0) return &e;
    return nullptr;
}

bool is(const Ending* e, const char* ending) { return e && strcasecmp(e->ending, ending) == 0; }

// The last two endings of the file name ("calls.vcf.gz": "vcf" and "gz"); empty when absent. A
// dot that starts the name (".hidden") begins no ending.
void endingsOf(const std::string& path, std::string& inner, std::string& last) {
    const size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    inner.clear();
    last.clear();
    const size_t dot = base.rfind('.');
    if (dot == std::string::npos || dot == 0) return;
    last = base.substr(dot + 1);
    const size_t dot2 = base.rfind('.', dot - 1);
    if (dot2 == std::string::npos || dot2 == 0) return;
    inner = base.substr(dot2 + 1, dot - dot2 - 1);
}

}  // namespace

void checkOutputEnding(const std::string& path, const std::string& what, OutputFormat written,
                       const std::string& writes) {
    // A device or pipe keeps nothing under its name: whatever it is called, it is written as it is.
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return;
    std::string innerText, lastText;
    endingsOf(path, innerText, lastText);
    const Ending* last = knownEnding(lastText);
    if (!last) return;
    const Ending* inner = knownEnding(innerText);
    const Ending* wrong = nullptr;  // the ending whose claim is false
    const std::string* wrongText = nullptr;
    auto refuse = [&](const Ending* e, const std::string& text) {
        wrong = e;
        wrongText = &text;
    };
    // The compressed form: what the name says lies inside must be what is written.
    auto checkInner = [&](const char* format) {
        if (inner && inner->kind == EndingKind::Format && !is(inner, format)) refuse(inner, innerText);
    };
    switch (written) {
        case OutputFormat::Bam:
            if (last->kind == EndingKind::Compression) {
                // BAM is BGZF: a gzip reader takes it as it is.
                if (is(last, "gz") || is(last, "bgz")) checkInner("bam");
                else refuse(last, lastText);
            } else if (!is(last, "bam")) {
                refuse(last, lastText);
            }
            break;
        case OutputFormat::Cram:
            if (!is(last, "cram")) refuse(last, lastText);
            break;
        case OutputFormat::Vcf:
            if (last->kind == EndingKind::Compression) {
                // Only a name ending in ".gz" (so written) is compressed: ".GZ" or ".bgz" get plain text.
                if (lastText == "gz") {
                    if (!is(inner, "gvcf")) checkInner("vcf");
                } else {
                    refuse(last, lastText);
                }
            } else if (!is(last, "vcf") && !is(last, "gvcf")) {
                refuse(last, lastText);
            }
            break;
    }
    if (!wrong) return;
    std::string advice;
    // A VCF is compressed only under a name ending in ".gz" as written: "OUT.VCF.GZ" means that.
    if (written == OutputFormat::Vcf && wrong == last && is(last, "gz"))
        advice = "; write the ending in lower case (" + path.substr(0, path.size() - lastText.size()) +
                 "gz) for BGZF-compressed VCF";
    throw InputError(what + ": output file " + path + " is named as " + wrong->names + " (." + *wrongText + "), but " +
                     writes + advice);
}

std::string vcfWrites(const std::string& algo) { return algo + " writes VCF (.vcf, or BGZF-compressed .vcf.gz)"; }

void refuseDashOutput(const std::string& path, const std::string& what) {
    if (path != "-") return;
    throw InputError(what + ": output file name - is refused: it would make a file named -; name /dev/stdout to " +
                     "write on standard output");
}

}  // namespace korva::inline output
