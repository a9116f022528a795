// probe vcf-copy and vcf-windows: copy-and-index of a VCF file, and window-by-window reading through VCFCache.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "probe.h"
#include "readdata/fasta.h"
#include "readdata/vcfcache.h"
#include "readdata/vcfheader.h"
#include "readdata/vcfwriter.h"

using namespace korva;

namespace {

int vcfCopy(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: vcf-copy <in.vcf|-> [out.vcf[.gz]]\n");
        return 1;
    }
    try {
        copyAndIndexVcf(argv[1], argc == 3 ? argv[2] : nullptr);
    } catch (const std::exception& e) {
        fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}

// Prints a record's line with its columns joined by tabs again.
void printRecord(const VCFCache::Record& r, std::string& buf) {
    const char* end = r.sample() + strlen(r.sample());
    buf.assign(r.line, end - r.line);
    for (char& c : buf)
        if (c == '\0') c = '\t';
    buf += '\n';
    fwrite(buf.data(), 1, buf.size(), stdout);
}

// Reads a contig window by window and prints each record once, in the window where it starts.
// With --stats, the number of loads and of loads through the index go to standard error.
int vcfWindows(int argc, char** argv) {
    bool stats = false;
    std::vector<char*> args;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--stats")) stats = true;
        else args.push_back(argv[i]);
    }
    if (args.size() != 3 || atol(args[2]) <= 0) {
        fprintf(stderr, "usage: vcf-windows <file.vcf[.gz]> <contig> <window> [--stats]\n");
        return 1;
    }
    const char* contig = args[1];
    uint32_t window = static_cast<uint32_t>(atol(args[2]));
    try {
        VCFCache cache(args[0]);
        VCFCache reader(cache);  // the copy an engine would use
        VCFHeader header;
        reader.getHeader(header);
        uint64_t length = 1u << 29;
        for (auto& [assembly, list] : header.getContigs())
            for (const Contig& c : list)
                if (!strcmp(c.name, contig) && c.length != UINT32_MAX) length = c.length;
        reader.setContig(contig);
        std::vector<VCFCache::Record*> records;
        std::string buf;
        uint64_t count = 0;
        for (uint64_t w = 0; w < length; w += window) {
            uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(w + window, length));
            reader.advance(static_cast<uint32_t>(w), end);
            records.clear();
            reader.query(static_cast<uint32_t>(w), end, records);
            for (VCFCache::Record* r : records) {
                uint32_t s = static_cast<uint32_t>(r->start);
                if (s >= w) {
                    printRecord(*r, buf);
                    ++count;
                }
            }
        }
        if (stats)
            fprintf(stderr, "records %llu loads %llu indexed %llu\n", (unsigned long long)count,
                    (unsigned long long)reader.loads(), (unsigned long long)reader.indexedLoads());
    } catch (const std::exception& e) {
        fflush(stdout);
        fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return fflush(stdout) == 0 ? 0 : 1;
}

// The contig check of a VCF input against a reference; exit 1 when it fails.
int vcfContigs(int argc, char** argv) {
    bool report = argc == 4 && !strcmp(argv[3], "--report");
    if (argc != 3 && !report) {
        fprintf(stderr, "usage: vcf-contigs <ref.fa> <file.vcf[.gz]> [--report]\n");
        return 1;
    }
    try {
        FastaReference ref(argv[1]);
        if (!checkVcfContigs(&ref, argv[2], report)) {
            fprintf(stderr, "Contigs in vcf %s are not compatible with reference\n", argv[2]);
            return 1;
        }
    } catch (const std::exception& e) {
        fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}

probe::Register vcfioCommand1("vcf-copy", "<in.vcf|-> [out.vcf[.gz]]  copy and index (or index in place)", vcfCopy);
probe::Register vcfioCommand2("vcf-windows", "<file.vcf[.gz]> <contig> <window> [--stats]  records window by window", vcfWindows);
probe::Register vcfioCommand3("vcf-contigs", "<ref.fa> <file.vcf[.gz]> [--report]  contig check against the reference", vcfContigs);

}  // namespace
