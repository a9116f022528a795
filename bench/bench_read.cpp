// Micro-benchmarks of the reference reader (against htslib's faidx) and of the read record: building, block walks, clips.
#include <benchmark/benchmark.h>
#include <htslib/faidx.h>

#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "readdata/fasta.h"
#include "readdata/readclip.h"

using namespace korva;

namespace {

// Times the reference reader and the BAM read code on synthetic data. The fetch and copy
// benchmarks share one generated FASTA file, which the first call to fastaPath writes, so the
// reader and htslib's faidx see the same bases. The read benchmarks take records from benchRecord,
// wrap them in BAMRead and time construction, a block walk or clip building. Input is prepared
// before the timing loops, so its cost stays out of the results.
constexpr int kContigLength = 8'000'000;

// A 60-column FASTA of one soft-masked contig with its .fai, written once per process.
const std::string& fastaPath() {
    // The static initialiser runs the lambda on the first call and later calls return the stored
    // path. The process id in the name keeps concurrent runs from writing the same file.
    static std::string path = [] {
        std::string p = "/tmp/korva_bench_ref_" + std::to_string(getpid()) + ".fa";
        std::mt19937 rng(11);
        FILE* f = fopen(p.c_str(), "w");
        fputs(">c1\n", f);
        std::string line;
        // The last line is short: 8,000,000 bases fill 133,333 lines of 60 and leave 20 for the
        // final one, hence the second bound in the inner loop.
        for (int i = 0; i < kContigLength; i += 60) {
            line.clear();
            for (int k = 0; k < 60 && i + k < kContigLength; ++k) line += "ACGTacgt"[rng() % 8];
            fprintf(f, "%s\n", line.c_str());
        }
        fclose(f);
        FILE* fai = fopen((p + ".fai").c_str(), "w");
        // The index is written by hand and must match the layout above: the sequence starts at
        // byte 4, after the four bytes of ">c1" and its newline, and a line holds 60 bases in 61
        // bytes.
        fprintf(fai, "c1\t%d\t4\t60\t61\n", kContigLength);
        fclose(fai);
        std::atexit([] {
            remove(fastaPath().c_str());
            remove((fastaPath() + ".fai").c_str());
        });
        return p;
    }();
    return path;
}

void BM_FastaFetchSequential(benchmark::State& st) {
    FastaReference ref(fastaPath().c_str());
    auto copy = ref.copy();
    const Locus w = static_cast<Locus>(st.range(0));
    std::vector<char> buf(w);
    Locus pos = 0;
    for (auto _ : st) {
        // Going back to 0 before a window would pass the contig end keeps the requests full
        // length. With w = 1000 the last window is 7,999,000 to 8,000,000, then the walk starts
        // again.
        if (pos + w > kContigLength) pos = 0;
        benchmark::DoNotOptimize(copy->fetch("c1", pos, pos + w, buf.data()));
        pos += w;
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * w);
}

void BM_FastaFetchRandom(benchmark::State& st) {
    FastaReference ref(fastaPath().c_str());
    const Locus w = static_cast<Locus>(st.range(0));
    std::vector<char> buf(w);
    std::mt19937 rng(3);
    for (auto _ : st) {
        // The start is below kContigLength - w, so the window fits; w must stay smaller than the
        // contig or the modulus would be zero. The draw itself is part of the timed work.
        Locus pos = rng() % (kContigLength - w);
        benchmark::DoNotOptimize(ref.fetch("c1", pos, pos + w, buf.data()));
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * w);
}

// htslib's faidx over the same windows (it allocates and returns a new string per fetch).
void BM_HtslibFaidxSequential(benchmark::State& st) {
    faidx_t* fai = fai_load(fastaPath().c_str());
    const hts_pos_t w = st.range(0);
    hts_pos_t pos = 0, len;
    for (auto _ : st) {
        if (pos + w > kContigLength) pos = 0;
        // faidx takes an inclusive end, hence the - 1: for w = 1000 the first call asks for 0 to
        // 999, the same bases as the half-open 0 to 1000 given to FastaReference.
        char* s = faidx_fetch_seq64(fai, "c1", pos, pos + w - 1, &len);
        benchmark::DoNotOptimize(s);
        // The caller owns the returned string, so the release is timed together with the fetch.
        free(s);
        pos += w;
    }
    fai_destroy(fai);
    st.SetBytesProcessed(int64_t(st.iterations()) * w);
}

void BM_FastaCopy(benchmark::State& st) {
    FastaReference ref(fastaPath().c_str());
    for (auto _ : st) benchmark::DoNotOptimize(ref.copy());
}

BENCHMARK(BM_FastaFetchSequential)->Arg(1000)->Arg(100000);
BENCHMARK(BM_FastaFetchRandom)->Arg(1000)->Arg(100000);
BENCHMARK(BM_HtslibFaidxSequential)->Arg(1000)->Arg(100000);
BENCHMARK(BM_FastaCopy);

// ---- reads ----

struct RecordDeleter {
    void operator()(BamRecord* r) const { bamRecordFree(r); }
};

// A 151-base record with a small indel, RG and NM tags.
std::unique_ptr<BamRecord, RecordDeleter> benchRecord(int32_t pos, int length = 151) {
    std::unique_ptr<BamRecord, RecordDeleter> r(bamRecordAlloc());
    const char name[] = "HWI-ST1234:8:1101:12345:67890";
    // Sets the first match length so that the cigar consumes exactly length bases. For 151, a is
    // 65 and the cigar is 5S 65M 2D 81M: 5 + 65 + 81 = 151 read bases over 148 reference bases.
    int a = length / 2 - 10;
    uint32_t cigar[] = {5u << 4 | BAM_CSOFT_CLIP, uint32_t(a) << 4 | BAM_CMATCH, 2u << 4 | BAM_CDEL,
                        uint32_t(length - 5 - a) << 4 | BAM_CMATCH};
    // The explicit '\0' ends the Z-type RG string, as the BAM format requires; the C-type NM value
    // is a single byte, 2.
    std::string aux = std::string("RGZrg1", 6) + '\0' + "NMC" + '\2';
    r->tid = 0;
    r->pos = pos;
    r->mapq = 60;
    r->flag = 0x63;
    r->l_qname = sizeof name;
    r->n_cigar = 4;
    r->l_qseq = length;
    r->mtid = 0;
    r->mpos = pos + 200;
    r->isize = 350;
    // The variable part follows the BAM order: name with its terminator, cigar, packed bases,
    // qualities, tags. The length fields set above locate these parts, so they must change
    // together.
    std::string data(name, sizeof name);
    data.append(reinterpret_cast<const char*>(cigar), sizeof cigar);
    // Bases are packed two to a byte, rounded up for odd lengths: 151 bases take 76 bytes.
    // Qualities take one byte per base.
    data.append(size_t(length + 1) / 2, '\x12');
    data.append(size_t(length), '\x1e');
    data += aux;
    bamRecordReserve(r.get(), int64_t(data.size()));
    memcpy(r->data, data.data(), data.size());
    r->data_len = int32_t(data.size());
    bamRecordCheck(r.get());
    return r;
}

// The first argument switches addIndel and the second sets the read length, so the cost of that
// option can be compared on short and long reads.
void BM_BAMReadBuild(benchmark::State& st) {
    auto rec = benchRecord(1000, int(st.range(1)));
    const bool addIndel = st.range(0) != 0;
    for (auto _ : st) {
        BAMRead r(rec.get(), nullptr, addIndel);
        benchmark::DoNotOptimize(r.getSeq());
    }
}

void BM_BlockWalk(benchmark::State& st) {
    auto rec = benchRecord(1000);
    BAMRead r(rec.get(), nullptr, false);
    uint64_t n = 0;
    for (auto _ : st) {
        CigarBlockIter it;
        r.initBlockIter(it, 1020, 1120, 23);
        while (r.nextBlock(it)) n += it.readEnd - it.readBegin;
    }
    // Using the summed block lengths keeps the compiler from dropping the walk.
    benchmark::DoNotOptimize(n);
}

// Clips of 1,000 reads spread over 2,000 bases, sorted and mate-marked, as an active region does.
void BM_BuildReadClips(benchmark::State& st) {
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::list<Read*> reads;
    std::mt19937 rng(9);
    for (int i = 0; i < 1000; ++i) {
        auto rec = benchRecord(int32_t(10000 + rng() % 2000));
        owned.push_back(std::make_unique<BAMRead>(rec.get(), nullptr, false));
        // The list holds plain pointers; they stay valid while owned grows because the vector
        // moves the unique_ptrs, not the reads.
        reads.push_back(owned.back().get());
    }
    std::vector<ReadClip> clips;
    for (auto _ : st) {
        buildReadClips(10500, 11500, 10, reads, clips, false);
        markMateOverlaps(clips);
        benchmark::DoNotOptimize(clips.data());
    }
    // The count is of reads handed in per iteration, not of clips produced.
    st.SetItemsProcessed(int64_t(st.iterations()) * 1000);
}

BENCHMARK(BM_BAMReadBuild)->Args({0, 151})->Args({1, 151})->Args({0, 10000})->Args({1, 10000});
BENCHMARK(BM_BlockWalk);
BENCHMARK(BM_BuildReadClips);

}  // namespace

BENCHMARK_MAIN();
