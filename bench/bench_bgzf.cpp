// Micro-benchmarks of the CRC-32 routines, of one BGZF block's compression and inflation, and of CRAM gzip blocks.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "readdata/bgzfinflate.h"
#include "readdata/crc32.h"
#include "readdata/deflate.h"

using namespace korva;

namespace {

// Text with the redundancy of BAM records: repeated names, bases and qualities.
std::vector<uint8_t> blockData(size_t n) {
    // The fixed seed gives the same bytes on each run, so ratios and speeds can be compared
    // between runs.
    std::mt19937 rng(5);
    std::string s;
    int i = 0;
    while (s.size() < n) {
        s += "read" + std::to_string(i++) + "\t99\tchr1\t" + std::to_string(rng() % 1000000) + "\t60\t151M\t";
        for (int k = 0; k < 151; ++k) s += "ACGT"[rng() % 4];
        s += '\t';
        for (int k = 0; k < 151; ++k) s += (char)('5' + rng() % 10);
        s += '\n';
    }
    // The loop appends whole records and so usually overshoots n; the copy cuts the text to
    // exactly n bytes, often in the middle of a record.
    return std::vector<uint8_t>(s.begin(), s.begin() + n);
}

const std::vector<uint8_t>& data() {
    // 0xff00 is 65,280 bytes, which leaves 256 bytes of room in the 65,536-byte buffers used
    // below. The block is built on the first call and shared by the benchmarks that follow.
    static std::vector<uint8_t> d = blockData(0xff00);
    return d;
}

void BM_CrcZlib(benchmark::State& st) {
    for (auto _ : st) benchmark::DoNotOptimize(crc32(0, data().data(), (uInt)data().size()));
    st.SetBytesProcessed(st.iterations() * data().size());
}
void BM_CrcCrcutil(benchmark::State& st) {
    for (auto _ : st) benchmark::DoNotOptimize(crc32Crcutil(0, data().data(), (int)data().size()));
    st.SetBytesProcessed(st.iterations() * data().size());
}
void BM_CrcClmul(benchmark::State& st) {
    // The routine depends on a processor feature, so the flag must be tested before the first call
    // to it.
    if (!crcClmulAllowed) {
        st.SkipWithError("no carry-less multiply");
        return;
    }
    for (auto _ : st) benchmark::DoNotOptimize(crc32Clmul(data().data(), (int)data().size()));
    st.SetBytesProcessed(st.iterations() * data().size());
}

void BM_DeflateZlib(benchmark::State& st) {
    z_stream zs{};
    // The negative window size asks zlib for a raw deflate stream with a 32 KiB window and no zlib
    // header or checksum, the form a BGZF block carries.
    deflateInit2(&zs, (int)st.range(0), Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::vector<uint8_t> out(65536);
    for (auto _ : st) {
        // deflate advances these pointers and lowers the counts, so they have to be set again for
        // each iteration.
        zs.next_in = const_cast<uint8_t*>(data().data());
        zs.avail_in = (uInt)data().size();
        zs.next_out = out.data();
        zs.avail_out = (uInt)out.size();
        deflate(&zs, Z_FINISH);
        // Resetting keeps the level and the allocated state, so the cost of deflateInit2 stays out
        // of the measurement.
        deflateReset(&zs);
    }
    deflateEnd(&zs);
    st.SetBytesProcessed(st.iterations() * data().size());
}

void BM_DeflateFast(benchmark::State& st) {
    if (!igzipAllowed) {
        st.SkipWithError("fast path not allowed on this processor");
        return;
    }
    std::vector<uint8_t> buf(65536);
    for (auto _ : st) {
        // Both variables are passed by address and may come back changed, so each iteration starts
        // from fresh copies.
        uint8_t* out = buf.data();
        int size = (int)buf.size();
        benchmark::DoNotOptimize(igzipDeflateBlock(data().data(), (int)data().size(), &out, &size, nullptr));
    }
    st.SetBytesProcessed(st.iterations() * data().size());
}

// One BGZF block under the policy of each compressor: 0 igzip, 1 libdeflate, 2 zlib (level 6, or 1 for igzip).
void BM_BgzfBlock(benchmark::State& st) {
    DeflatePolicy p = DeflatePolicy::bgzf(st.range(0) == 0 ? 1 : 6, igzipAllowed, 0);
    // The policy decides which compressor comes first. If it did not pick igzip, the run is
    // skipped rather than reporting another compressor's speed under argument 0.
    if (st.range(0) == 0 && p.first != Deflater::Igzip) {
        st.SkipWithError("fast path not allowed on this processor");
        return;
    }
    if (st.range(0) == 2) p.first = Deflater::Zlib;
    auto d = BgzfDeflater::make(p);
    std::vector<uint8_t> out(BgzfDeflater::kFrameSize);
    int size = 0;
    for (auto _ : st) benchmark::DoNotOptimize(size = d->compress(data().data(), (int)data().size(), out.data()));
    st.SetBytesProcessed(st.iterations() * data().size());
    // Compressed size over original size, so smaller is better: 16,320 bytes out of 65,280 would
    // show as 0.25.
    st.counters["ratio"] = (double)size / data().size();
}

// A 1 MB CRAM gzip block (quality-like text) at the codec's default level 5: 0 igzip, 1 libdeflate, 2 zlib.
void BM_CramGzipBlock(benchmark::State& st) {
    // Static, so the three arguments compress the same block and it is built once.
    static const std::vector<uint8_t> block = blockData(1 << 20);
    DeflatePolicy p = DeflatePolicy::cramBlock(5, Z_FILTERED, igzipAllowed, st.range(0) == 0);
    if (st.range(0) == 0 && p.first != Deflater::Igzip) {
        st.SkipWithError("fast path not allowed on this processor");
        return;
    }
    if (st.range(0) == 2) p.first = Deflater::Zlib;
    int size = 0;
    for (auto _ : st) {
        uint8_t* out = nullptr;
        benchmark::DoNotOptimize(deflateGzipMember(p, block.data(), (int)block.size(), &out, &size, nullptr));
        // The output buffer is handed over to the caller, so it is freed here in each iteration.
        // That release is part of the measured time, as is whatever the call spends on obtaining
        // the buffer.
        free(out);
    }
    st.SetBytesProcessed(st.iterations() * block.size());
    st.counters["ratio"] = (double)size / block.size();
}

void BM_Inflate(benchmark::State& st) {
    std::vector<uint8_t> comp(65536), out(65536);
    z_stream zs{};
    deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    zs.next_in = const_cast<uint8_t*>(data().data());
    zs.avail_in = (uInt)data().size();
    zs.next_out = comp.data();
    zs.avail_out = (uInt)comp.size();
    deflate(&zs, Z_FINISH);
    int clen = (int)zs.total_out;
    deflateEnd(&zs);
    for (auto _ : st) benchmark::DoNotOptimize(inflateBgzfData(comp.data(), clen, out.data(), (int)out.size()));
    // Compression was done once above, so the loop times inflation alone. The rate counts
    // uncompressed bytes, as in the deflate benchmarks.
    st.SetBytesProcessed(st.iterations() * data().size());
}

BENCHMARK(BM_CrcZlib);
BENCHMARK(BM_CrcCrcutil);
BENCHMARK(BM_CrcClmul);
BENCHMARK(BM_DeflateZlib)->Arg(1)->Arg(6);
BENCHMARK(BM_DeflateFast);
BENCHMARK(BM_BgzfBlock)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_CramGzipBlock)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_Inflate);

}  // namespace

BENCHMARK_MAIN();
