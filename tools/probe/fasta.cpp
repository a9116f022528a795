// Probe subcommands of the reference reader and intervals: fa-fetch, intervals.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "probe.h"
#include "readdata/fasta.h"
#include "readdata/interval.h"

using namespace korva;

namespace {

// fa-fetch REF CONTIG BEG END: prints the bases of [BEG, END) (0-based) on one line.
int faFetch(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "Usage: fa-fetch <ref.fa> <contig> <beg> <end>\n");
        return 1;
    }
    FastaReference ref(argv[1]);
    // Read through a per-thread copy, as the walkers do.
    auto copy = ref.copy();
    unsigned long beg = strtoul(argv[3], nullptr, 10), end = strtoul(argv[4], nullptr, 10);
    if (beg > 0xFFFFFFFFul || end > 0xFFFFFFFFul) {
        fprintf(stderr, "Position out of range\n");
        return 1;
    }
    std::string out(end > beg ? end - beg : 0, '\0');
    int n = copy->fetch(argv[2], static_cast<Locus>(beg), static_cast<Locus>(end), out.data());
    if (n < 0) {
        fprintf(stderr, "Failed to fetch %s:%lu-%lu\n", argv[2], beg, end);
        return 1;
    }
    fwrite(out.data(), 1, static_cast<size_t>(n), stdout);
    fputc('\n', stdout);
    return 0;
}

// intervals [--pad N] SPEC...: loads each file or region string, pads, merges and prints the map.
int intervals(int argc, char** argv) {
    int pad = 0;
    int i = 1;
    if (argc > 2 && std::string(argv[1]) == "--pad") {
        pad = atoi(argv[2]);
        i = 3;
    }
    if (i >= argc) {
        fprintf(stderr, "Usage: intervals [--pad N] <file|regions>...\n");
        return 1;
    }
    IntervalSet set;
    for (; i < argc; ++i) {
        FILE* f = fopen(argv[i], "r");
        bool ok;
        if (f) {
            fclose(f);
            ok = set.load(argv[i]);
        } else {
            ok = set.parseRegions(argv[i]);
        }
        if (!ok) return 1;
    }
    set.pad(pad);
    set.sortAndMerge();
    IntervalMap map;
    set.toIntervalMap(map);
    for (auto& [name, v] : map)
        for (auto& iv : v) printf("%s\t%u\t%u\n", name.c_str(), iv.start, iv.end);
    return 0;
}

probe::Register fastaCommand1("fa-fetch", "<ref.fa> <contig> <beg> <end>   bases of [beg, end), upper-cased", faFetch);
probe::Register fastaCommand2("intervals", "[--pad N] <file|regions>...   padded and merged intervals, 0-based", intervals);

}  // namespace
