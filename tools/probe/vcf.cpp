// probe subcommands of the VCF record and header code: header round trip and a demonstration writer.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <memory>

#include "probe.h"
#include "readdata/gqblock.h"
#include "readdata/iohandle.h"
#include "readdata/vcfheader.h"
#include "readdata/vcfrecord.h"

using namespace korva;

namespace {

int finish(IOHandle& out) {
    if (out.flush() < 0 || out.error()) {
        fprintf(stderr, "Failed to write standard output: %s\n", out.error_string());
        return 1;
    }
    return 0;
}

// Reads the header of a VCF file (plain or BGZF) and writes it back on standard output.
int headerRoundTrip(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "Usage: probe vcf-header-roundtrip <file.vcf[.gz]>\n");
        return 1;
    }
    std::unique_ptr<IOHandle> in(openIOHandle(argv[1], "r"));
    if (!in) return 1;
    VCFHeader h;
    h.read(in.get(), argv[1]);
    if (in->error()) {
        fprintf(stderr, "Failed to read %s: %s\n", argv[1], in->error_string());
        return 1;
    }
    POSIXIOHandle out(STDOUT_FILENO, true);
    const bool wrote = h.write(&out);
    return finish(out) != 0 || !wrote ? 1 : 0;
}

// Writes a small two-sample VCF with symbolic alleles, an ALT tail, lower-case and IUPAC REF
// bases, a gVCF block record and missing values.
int writeDemo(int argc, char** argv) {
    VCFHeader h;
    h.addDefinition("contig", "chr1", "length", "2300000", nullptr);
    h.addDefinition("contig", "chr2", "length", "1200000", nullptr);
    h.addDefinition("ALT", "NON_REF", "Description", "\"Represents any possible alternative allele at this location\"",
                    nullptr);
    h.addDefinition("ALT", "*:DEL", "Description", "\"Represents any possible spanning deletion allele\"", nullptr);
    h.addDefinition("FILTER", "LowQual", "Description", "\"Low quality\"", nullptr);
    h.addInfo("END", "1", "Integer", "\"Stop position of the interval\"");
    h.addInfo("DP", "1", "Integer", "\"Approximate read depth, some reads may have been filtered\"");
    h.addInfo("AF", "A", "Float", "\"Allele frequency, for each ALT allele, in the same order as listed\"");
    h.addInfo("DB", "0", "Flag", "\"dbSNP membership\"");
    for (const char* id : {"PL", "GT", "GQ", "DP", "AD"}) h.addStandardFormat(id);
    h.addFormat("MIN_DP", "1", "Integer", "\"Minimum DP observed within the GVCF block\"");
    h.addLine("source", "probe vcf-write-demo");
    h.addSample("S1");
    h.addSample("S2");

    POSIXIOHandle out(STDOUT_FILENO, true);
    if (!h.write(&out)) return finish(out);

    VariantContext vc;
    // Lower-case REF, a deletion.
    vc.chrom = "chr1";
    vc.pos = 99;
    vc.end = 103;
    vc.ref = Allele{"acgt", 4};
    vc.alt = {Allele{"a", 1}};
    vc.qual = 50;
    vc.filter = "PASS";
    vc.addInfoInt("DP", 10);
    vc.addInfo("AF", "%.3f", 0.25);
    vc.addFormat("S1", "GT", "%s", "0/1");
    vc.addFormatInt("S1", "DP", 6);
    vc.addFormatInt("S1", "AD", 3);
    vc.addFormatInt("S1", "AD", 3);
    vc.addFormat("S2", "GT", "%s", "0/0");
    vc.addFormatInt("S2", "DP", 4);
    if (!vc.write(&out, h.samples)) return finish(out);

    // IUPAC REF, written as N.
    vc.clear();
    vc.chrom = "chr1";
    vc.pos = 199;
    vc.end = 200;
    vc.ref = Allele{"R", 1};
    vc.alt = {Allele{"C", 1}};
    vc.qual = 3.5;
    vc.addFilter("LowQual");
    vc.addFormat("S1", "GT", "%s", "0/1");
    if (!vc.write(&out, h.samples)) return finish(out);

    // A gVCF reference block record.
    GQBlock b;
    b.minGQ = 20;
    b.maxGQ = 30;
    b.start = 299;
    b.end = 304;
    b.ref = {'g', 'A', 'A', 'C', 'G'};
    b.dp = {10, 10, 10, 12, 12};
    b.gq = {25, 25, 27, 27, 27};
    b.minPL = {0, 30, 300};
    VariantContext block(b, "chr1", "S1");
    if (!block.write(&out, h.samples)) return finish(out);

    // An ALT with a REF tail, the spanning-deletion code and the star allele.
    vc.clear();
    vc.chrom = "chr1";
    vc.pos = 399;
    vc.end = 402;
    vc.ref = Allele{"GAT", 3};
    vc.alt = {Allele{"C", 1, 0, 2}, Allele{encodeSymbolicAllele("<*:DEL>", 7), 1}, starAllele};
    vc.setInfoFlag("DB", true);
    vc.addFormat("S1", "GT", "%s", "1/2");
    vc.addFormat("S2", "GT", "%s", "0/3");
    if (!vc.write(&out, h.samples)) return finish(out);

    // QUAL 0, an ID, a <NON_REF> ALT beside a SNP, a sample without values.
    vc.clear();
    vc.chrom = "chr2";
    vc.pos = 9;
    vc.end = 10;
    vc.id = "rs123";
    vc.ref = Allele{"t", 1};
    vc.alt = {Allele{"c", 1}, nonRefAllele};
    vc.qual = 0;
    vc.addFormat("S1", "GT", "%s", "1/1");
    for (int pl : {90, 9, 0, 90, 9, 90}) vc.addFormatInt("S1", "PL", pl);
    if (!vc.write(&out, h.samples)) return finish(out);
    return finish(out);
}

probe::Register vcfCommand1("vcf-header-roundtrip", "<file.vcf[.gz]>  read a VCF header and write it to stdout", headerRoundTrip);
probe::Register vcfCommand2("vcf-write-demo", "  write a small demonstration VCF to stdout", writeDemo);

}  // namespace
