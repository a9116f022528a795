// Tests of the output-name checks: endings that claim another format than the one written, and "-".
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/runstatus.h"
#include "output/outputname.h"

namespace korva {

namespace {

// The message of the refusal, or "" when the name passes.
std::string refusal(const std::string& path, OutputFormat format) {
    try {
        checkOutputEnding(path, "Algo", format, "Algo writes X");
    } catch (const InputError& e) {
        return e.what();
    }
    return "";
}

struct EndingCase {
    const char* path;
    OutputFormat format;
    const char* claim;  // "names (.ending)" of the message; null when the name passes
    const char* advice = "";  // what the message adds after what is written
};

TEST(OutputEnding, NamesAgainstWhatIsWritten) {
    const std::vector<EndingCase> cases = {
        // BAM: its own ending, any unknown one, and gzip endings (BAM is BGZF) over BAM or nothing known.
        {"out.bam", OutputFormat::Bam, nullptr},
        {"dir.v2/out", OutputFormat::Bam, nullptr},
        {"out.BAM", OutputFormat::Bam, nullptr},
        {"out.bam.gz", OutputFormat::Bam, nullptr},
        {"out.gz", OutputFormat::Bam, nullptr},
        {"sample.dedup", OutputFormat::Bam, nullptr},
        {".bam", OutputFormat::Bam, nullptr},
        {"out.sam", OutputFormat::Bam, "SAM (.sam)"},
        {"out.CRAM", OutputFormat::Bam, "CRAM (.CRAM)"},
        {"out.cram.gz", OutputFormat::Bam, "CRAM (.cram)"},
        {"out.vcf.gz", OutputFormat::Bam, "VCF (.vcf)"},
        {"out.bam.xz", OutputFormat::Bam, "xz-compressed (.xz)"},
        {"out.bam.bai", OutputFormat::Bam, "a BAM index (.bai)"},
        {"reads.fastq", OutputFormat::Bam, "FASTQ (.fastq)"},
        // CRAM: nothing compressed, no other format.
        {"out.cram", OutputFormat::Cram, nullptr},
        {"out", OutputFormat::Cram, nullptr},
        {"out.bam", OutputFormat::Cram, "BAM (.bam)"},
        {"out.cram.gz", OutputFormat::Cram, "gzip-compressed (.gz)"},
        {"out.cram.crai", OutputFormat::Cram, "a CRAM index (.crai)"},
        // VCF: plain under any name that claims nothing else, BGZF only under ".gz".
        {"calls.vcf", OutputFormat::Vcf, nullptr},
        {"calls.vcf.gz", OutputFormat::Vcf, nullptr},
        {"calls.g.vcf.gz", OutputFormat::Vcf, nullptr},
        {"calls.gvcf.gz", OutputFormat::Vcf, nullptr},
        {"calls.VCF", OutputFormat::Vcf, nullptr},
        {"calls", OutputFormat::Vcf, nullptr},
        {"calls.txt", OutputFormat::Vcf, nullptr},
        {"score.txt.gz", OutputFormat::Vcf, nullptr},
        {"x.gz", OutputFormat::Vcf, nullptr},
        {"calls.bcf", OutputFormat::Vcf, "BCF (.bcf)"},
        {"calls.bam", OutputFormat::Vcf, "BAM (.bam)"},
        {"calls.vcf.bgz", OutputFormat::Vcf, "BGZF-compressed (.bgz)"},
        {"calls.vcf.GZ", OutputFormat::Vcf, "gzip-compressed (.GZ)",
         "; write the ending in lower case (calls.vcf.gz) for BGZF-compressed VCF"},
        {"OUT.VCF.Gz", OutputFormat::Vcf, "gzip-compressed (.Gz)",
         "; write the ending in lower case (OUT.VCF.gz) for BGZF-compressed VCF"},
        {"OUT.VCF.gz", OutputFormat::Vcf, nullptr},
        {"calls.vcf.zst", OutputFormat::Vcf, "zstd-compressed (.zst)"},
        {"calls.sam.gz", OutputFormat::Vcf, "SAM (.sam)"},
        {"calls.bed.gz", OutputFormat::Vcf, "BED (.bed)"},
        {"calls.vcf.gz.tbi", OutputFormat::Vcf, "a tabix index (.tbi)"},
        {"calls.vcf.idx", OutputFormat::Vcf, "a VCF index (.idx)"},
        {"ref.fa", OutputFormat::Vcf, "FASTA (.fa)"},
    };
    for (const EndingCase& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string got = refusal(c.path, c.format);
        if (!c.claim) {
            EXPECT_EQ(got, "");
            continue;
        }
        EXPECT_EQ(got, std::string("Algo: output file ") + c.path + " is named as " + c.claim + ", but Algo writes X" +
                           c.advice);
    }
}

TEST(OutputEnding, DevicesAndPipesAreWrittenAsTheyAre) {
    // A FIFO keeps nothing under its name, whatever that claims.
    char folder[] = "/tmp/korva-outputname-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string fifo = std::string(folder) + "/pipe.sam";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(refusal(fifo, OutputFormat::Bam), "");
    // A regular file of that name is no device.
    const std::string file = std::string(folder) + "/file.sam";
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_NE(refusal(file, OutputFormat::Bam), "");
    unlink(fifo.c_str());
    unlink(file.c_str());
    rmdir(folder);
}

TEST(OutputEnding, WritesOfVcfAlgos) {
    EXPECT_EQ(vcfWrites("Haplotyper"), "Haplotyper writes VCF (.vcf, or BGZF-compressed .vcf.gz)");
}

TEST(DashOutput, RefusedByNameOnly) {
    try {
        refuseDashOutput("-", "Dedup --metrics");
        FAIL() << "not refused";
    } catch (const InputError& e) {
        EXPECT_STREQ(e.what(), "Dedup --metrics: output file name - is refused: it would make a file named -; name "
                               "/dev/stdout to write on standard output");
    }
    for (const char* name : {"./-", "/dev/stdout", "--", "-.bam", "a-"}) EXPECT_NO_THROW(refuseDashOutput(name, "X"));
}

}  // namespace

}  // namespace korva
