// The cost of a run's outputs against their count: N indexed outputs in one folder registered, swept, written and put in place together.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "output/outputfiles.h"

using namespace korva;

namespace {

void writeFile(const std::string& path, const char* text) {
    if (FILE* f = fopen(path.c_str(), "w")) {
        fputs(text, f);
        fclose(f);
    }
}

// Each iteration is one run's set-up and end for range(0) outputs o_<k>.bam, each written with a .bai; from the
// second on, each replaces the earlier run's files, which are kept aside on the way and dropped.
void BM_RunOutputs(benchmark::State& state) {
    const int outputs = int(state.range(0));
    const char* tmp = getenv("TMPDIR");
    std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/korva-bench-outputs.XXXXXX";
    if (!mkdtemp(folder.data())) {
        state.SkipWithError("no scratch folder");
        return;
    }
    auto name = [&](int k) { return folder + "/o_" + std::to_string(k) + ".bam"; };
    for (auto _ : state) {
        for (int k = 0; k < outputs; ++k)
            if (!addRunOutput(name(k), "ReadWriter", IndexKind::bam)) state.SkipWithError("output refused");
        sweepRunOutputs();
        holdCommitsForRun();
        for (int k = 0; k < outputs; ++k) {
            const std::string pending = createPendingOutput(name(k));
            writeFile(pending, "data");
            writeFile(pending + ".bai", "index");
            commitOutput(pending, name(k));
        }
        commitRunOutputs();
        removeStepFolders();
        forgetRunFiles();
    }
    state.SetItemsProcessed(state.iterations() * outputs);
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_RunOutputs)->Arg(100)->Arg(400)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
