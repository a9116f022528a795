// Scheduler cost per step without walkers: cut, hand out, file and merge steps on one thread.
#include <benchmark/benchmark.h>

#include "driver/driver.h"
#include "driver/sharder.h"

using namespace korva;

namespace {

// Each iteration runs a whole pass of range(0) steps; files every step before merging when batched.
void BM_SharderCutFileMerge(benchmark::State& state) {
    const int64_t steps = state.range(0);
    const bool batched = state.range(1) != 0;
    g_progressFlag = 0;
    DriverOptions opt;
    opt.threadCount = 1;
    opt.shardGroupRefLen = 1;
    opt.stepLength = 1000;
    Step rec;
    rec.contig = "chr1";
    rec.start = 0;
    rec.end = Locus(steps * 1000);
    rec.pieceIndex = 0;
    for (auto _ : state) {
        Sharder sh({rec}, opt);
        Sharder::Finished batch;
        Step s;
        while (sh.next(s, 0)) {
            sh.fileStep(s, Sharder::Results(1), 0, 0);
            if (!batched && sh.takeMergeable(batch)) sh.releaseMerged(0);
        }
        while (sh.takeMergeable(batch))
            for (size_t i = 0; i < batch.size(); ++i) sh.releaseMerged(0);
    }
    state.SetItemsProcessed(state.iterations() * steps);
}
BENCHMARK(BM_SharderCutFileMerge)->Args({100000, 0})->Args({100000, 1})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
