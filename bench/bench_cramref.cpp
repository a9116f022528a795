// Benchmarks of the CRAM reference cache: hits on a cached segment (one and several threads) and misses that fetch from the FASTA file.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "readdata/cram/cramref.h"
#include "readdata/fasta.h"

using namespace korva;

namespace {

std::string refPath() {
    const char* dir = getenv("FIXTURE_DIR");
    return std::string(dir ? dir : "build/fixtures") + "/ref.fa";
}

FastaReference& reader() {
    static FastaReference ref(refPath().c_str());
    return ref;
}

// Slice-sized requests (1,000 bases) sliding through one cached 16 KiB segment.
void BM_CramRefHit(benchmark::State& state) {
    CramRef* cache = CramRef::instance(&reader());
    const char* pin = cache->get("chr1", 100001, 100001 + 15000);  // keeps the segment cached
    int i = 0;
    for (auto _ : state) {
        int start = 100001 + (i++ % 14) * 1000;
        const char* p = cache->get("chr1", start, start + 999);
        benchmark::DoNotOptimize(p);
        cache->release(p);
    }
    cache->release(pin);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CramRefHit)->Threads(1)->Threads(8)->UseRealTime();

// Consecutive slices walking chr1: every 16th request misses and fetches 16 KiB from the file.
void BM_CramRefWalk(benchmark::State& state) {
    CramRef* cache = CramRef::instance(&reader());
    int64_t pos = 1;
    for (auto _ : state) {
        if (pos + 1024 > 2300000) pos = 1;
        const char* p = cache->get("chr1", static_cast<int>(pos), static_cast<int>(pos + 1023));
        benchmark::DoNotOptimize(p);
        cache->release(p);
        pos += 1024;
    }
    state.SetBytesProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_CramRefWalk);

}  // namespace

BENCHMARK_MAIN();
