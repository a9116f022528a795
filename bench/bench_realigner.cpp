// Micro-benchmarks of Realigner cleaning: read placement scores and the consensus search, serial against pooled on 1 to 8 threads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "algo/readproc/realigner.h"
#include "algo/readproc/realigner_clean.h"
#include "base/thread_coop.h"
#include "readdata/read.h"

using namespace korva;

using namespace korva::readproc;

namespace {

constexpr int64_t kW = 100000;

// One deep event: a 1,500-base window, 40 candidate indels, reads from the haplotype with the
// deletion at 750 laid ungapped on the reference (as an aligner that refused the gap would).
struct Event {
    std::string text;
    std::vector<Consensus> consensuses;
    std::vector<std::unique_ptr<BAMRead>> reads;
    std::vector<std::unique_ptr<AlignedRead>> aligned;
    std::vector<AlignedRead*> alts;

    explicit Event(int readCount) {
        std::mt19937 rng(5);
        for (int i = 0; i < 1500; ++i) text += "ACGT"[rng() % 4];
        for (int p = 600; p < 900; p += 15) {
            Consensus c;
            createConsensus(text.data(), 1500, kW, kW + p, 3, text.substr(size_t(p), 1).c_str(), c);
            consensuses.push_back(c);
            createConsensus(text.data(), 1500, kW, kW + p + 7, 1, (text.substr(size_t(p + 7), 1) + "TT").c_str(), c);
            consensuses.push_back(c);
        }
        const std::string hap = text.substr(0, 751) + text.substr(753);
        for (int i = 0; i < readCount; ++i) {
            const int s = 600 + int(rng() % 300);
            const std::string seq = hap.substr(size_t(s), 150);
            std::string data = "r" + std::to_string(i);
            data.push_back('\0');
            BamRecord rec{};
            rec.pos = int32_t(kW + s);
            rec.mapq = 60;
            rec.l_qname = uint8_t(data.size());
            rec.n_cigar = 1;
            rec.l_qseq = 150;
            rec.mtid = -1;
            rec.mpos = -1;
            const uint32_t cig = 150u << 4;
            data.append(reinterpret_cast<const char*>(&cig), 4);
            data.append(75, '\0');
            data.append(150, char(30));
            rec.data = reinterpret_cast<uint8_t*>(&data[0]);
            rec.data_len = rec.m_data = int32_t(data.size());
            bamRecordSetBases(&rec, seq.c_str(), false);
            reads.push_back(std::make_unique<BAMRead>(&rec, nullptr, false));
            aligned.push_back(std::make_unique<AlignedRead>(reads.back().get(), 0, 0));
            aligned.back()->mismatchScore = Realigner::scoreRead(*reads.back(), text.data(), 1500, kW, 0, 0, 0, 1 << 30);
            aligned.back()->alignedScore = alignedMismatchScore(*reads.back(), text.data(), 1500, kW);
            alts.push_back(aligned.back().get());
        }
    }
};

// Arg 0: the true consensus comes 21st of 40 (the serial search prunes little before it);
// arg 1: it comes first (as a known site's would).
Event& event(int bestFirst = 0) {
    static Event late(1000);
    static Event first = [] {
        Event e(1000);
        std::rotate(e.consensuses.begin(), e.consensuses.begin() + 20, e.consensuses.begin() + 21);
        return e;
    }();
    return bestFirst ? first : late;
}

void BM_ScoreRead(benchmark::State& st) {
    Event& e = event();
    const Consensus& c = e.consensuses[10];
    size_t i = 0;
    for (auto _ : st) {
        const BAMRead& r = *e.reads[i++ % e.reads.size()];
        benchmark::DoNotOptimize(
            Realigner::scoreRead(r, c.sequence.data(), int64_t(c.sequence.size()), kW, 0, 0, 0, 1 << 30));
    }
    st.SetItemsProcessed(int64_t(st.iterations()));
}
BENCHMARK(BM_ScoreRead);

void BM_FindBestConsensusSerial(benchmark::State& st) {
    Event& e = event(int(st.range(0)));
    std::vector<int> idx, off;
    for (auto _ : st) {
        std::vector<Consensus> cons = e.consensuses;
        benchmark::DoNotOptimize(findBestConsensus(kW, e.alts, cons, idx, off));
    }
}
BENCHMARK(BM_FindBestConsensusSerial)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The pool: the benchmark thread searches while threads - 1 others serve the queue.
void BM_FindBestConsensusPooled(benchmark::State& st) {
    Event& e = event(int(st.range(1)));
    const int threads = int(st.range(0));
    thread_coop pool;
    std::atomic<bool> done{false};
    std::atomic<bool> started{false};
    // One body keeps the pool open; the others end at once and then serve tasks.
    pool.spawn([&] {
        started = true;
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!started) std::this_thread::yield();
    for (int t = 1; t < threads; ++t) pool.spawn([] {});
    std::vector<int> idx, off;
    for (auto _ : st) {
        std::vector<Consensus> cons = e.consensuses;
        benchmark::DoNotOptimize(findBestConsensusCoop(&pool, kW, e.alts, cons, idx, off, 10000));
    }
    done = true;
    pool.joinAll();
}
BENCHMARK(BM_FindBestConsensusPooled)
    ->ArgsProduct({{1, 2, 4, 8}, {0, 1}})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
