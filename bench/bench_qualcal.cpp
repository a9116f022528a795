// Benchmarks of recalibration: covariates of 150-base reads, loading a table of 24 read groups with its model, and the alignment-quality model against htslib.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <htslib/hts.h>

#include "algo/readproc/qualcal_baq.h"
#include "algo/readproc/qualcal_covariates.h"
#include "algo/readproc/qualcal_stats.h"
#include "algo/readproc/qualcal_table.h"

using namespace korva;

using namespace korva::readproc;

namespace {

// Measures three parts of base quality recalibration: computing cycle and context covariates for
// reads, loading a written table into its model, and the alignment-quality HMM beside htslib's.
// Inputs are generated from fixed seeds before the timed loops, so runs are comparable. The table
// benchmark writes a temporary file, loads it in each iteration and deletes it at the end. The two
// HMM benchmarks build their reads with the same constructor and so align identical data.
constexpr int kReadLength = 150;
constexpr int kReads = 1024;

void BM_QualCalCovariates(benchmark::State& state) {
    std::mt19937 rng(7);
    std::vector<std::string> bases(kReads);
    std::vector<std::vector<uint8_t>> quals(kReads);
    for (int r = 0; r < kReads; ++r) {
        for (int i = 0; i < kReadLength; ++i) {
            // About one base in 200 is an N, so the covariate code also meets bases outside ACGT.
            bases[r] += "ACGTN"[rng() % 200 == 0 ? 4 : rng() % 4];
            quals[r].push_back(static_cast<uint8_t>(2 + rng() % 40));
        }
    }
    QualCalStats st;
    st.init(0);
    std::vector<int32_t> cycM(kReadLength), cycID(kReadLength), ctxM(kReadLength), ctxID(kReadLength);
    for (auto _ : state) {
        for (int r = 0; r < kReads; ++r) {
            // The two low bits of r cover the four combinations of strand and first or second read
            // evenly, 256 reads each.
            const bool reverse = r & 1, second = r & 2;
            cycleCovariate(bases[r].data(), kReadLength, 0, second, reverse, st.minCycle, st.maxCycle, st.noCycle(),
                           st.args.maximum_cycle_value, st.cycleTable.data(), cycM.data(), cycID.data());
            // The tail bounds are found once per read and shared by the two context calls, which
            // differ only in context size, 2 against 3, and in their output.
            const auto [first, kept] = lowQualityTails(quals[r].data(), kReadLength, 2);
            contextCovariate(bases[r].data(), kReadLength, 2, first, kept, reverse, ctxM.data());
            contextCovariate(bases[r].data(), kReadLength, 3, first, kept, reverse, ctxID.data());
            benchmark::DoNotOptimize(ctxID.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * kReads);
}
BENCHMARK(BM_QualCalCovariates);

// A table as a 30x run of 2x150 reads fills it: every quality 2..41 with all contexts and cycles
// for M, the default insertion and deletion quality for I and D.
std::string writeTable(int readGroups) {
    QualCalStats st;
    st.init(0);
    std::mt19937 rng(3);
    for (int g = 0; g < readGroups; ++g) {
        const int s = st.addReadGroup("group" + std::to_string(g));
        for (int e = 0; e < 3; ++e) {
            const int k = st.contextSize(e);
            // For event 0 the loop covers qualities 2 to 41; for the other two events it runs
            // once, at 78.
            for (int q = e == 0 ? 2 : 78; q <= (e == 0 ? 41 : 78); ++q) {
                // Adds one random count to a context or cycle cell, and the same observations to
                // the totals of its quality and its event. Those totals therefore sum over both
                // contexts and cycles.
                auto put = [&](int idx) {
                    const uint64_t obs = 100 + rng() % 100000;
                    st.count(s, idx).observations += obs;
                    // Gives an error rate between 0 and 0.99%. With 50,000 observations and a draw
                    // of 50 it is 250 errors, stored as 250 times kQualCalErrorUnit.
                    st.count(s, idx).errors += static_cast<uint64_t>(obs * 0.001 * (rng() % 100) * kQualCalErrorUnit / 10);
                    st.count(s, st.qualityIndex(e, q)).observations += obs;
                    st.count(s, st.eventOffset(e)).observations += obs;
                };
                // A context takes two bits per base, so a size of 2 gives 16 contexts and a size
                // of 3 gives 64.
                for (int c = 0; c < (1 << (2 * k)); ++c) put(st.contextIndex(e, q, c));
                for (int v = -kReadLength; v <= kReadLength; ++v) {
                    // There is no cycle 0, so 300 values are filled; subtracting minCycle turns
                    // the signed cycle into an index.
                    if (v) put(st.cycleIndex(e, q, v - st.minCycle));
                }
            }
        }
    }
    // mkstemp writes the final name into this array, so it cannot be a constant string. The
    // descriptor is closed at once because the table is written by path, and the caller removes
    // the file.
    char path[] = "/tmp/bench_qualcal.XXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0) close(fd);
    st.write(path);
    return path;
}

void BM_QualCalTableLoad(benchmark::State& state) {
    const std::string path = writeTable(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // Construction does the loading, so it sits inside the loop; destroying the model is timed
        // too.
        QualCalModel table(path, false);
        benchmark::DoNotOptimize(table.readGroupIndex("group0"));
    }
    std::remove(path.c_str());
}
BENCHMARK(BM_QualCalTableLoad)->Arg(24)->Unit(benchmark::kMillisecond);


// The base alignment quality model against htslib's probaln_glocal on the same 150-base reads
// (a few mismatches and a small indel each) against windows 6 bases longer.
struct BaqReads {
    // Parallel arrays, one entry per read: letters for baqHmm, numeric codes for htslib, and
    // qualities shared by both.
    std::vector<std::string> refs, queries;
    std::vector<std::vector<uint8_t>> quals, refCodes, queryCodes;
    BaqReads() {
        std::mt19937 rng(11);
        auto code = [](char c) -> uint8_t { return c == 'A' ? 0 : c == 'C' ? 1 : c == 'G' ? 2 : c == 'T' ? 3 : 4; };
        for (int r = 0; r < 256; ++r) {
            std::string ref;
            for (int i = 0; i < 156; ++i) ref += "ACGT"[rng() % 4];
            // Taking 150 bases from offset 3 of a 156-base window leaves 3 spare reference bases
            // on each side.
            std::string q = ref.substr(3, 150);
            for (int m = 0; m < 3; ++m) q[rng() % q.size()] = "ACGT"[rng() % 4];
            // Every third read loses two bases somewhere past position 40 and gets AC at its end,
            // so it has a deletion but keeps its length of 150.
            if (r % 3 == 0) q.erase(40 + rng() % 60, 2), q += "AC";
            std::vector<uint8_t> qq(q.size());
            for (auto& x : qq) x = static_cast<uint8_t>(10 + rng() % 30);
            std::vector<uint8_t> rc, qc;
            for (char c : ref) rc.push_back(code(c));
            for (char c : q) qc.push_back(code(c));
            refs.push_back(ref);
            queries.push_back(q);
            quals.push_back(qq);
            refCodes.push_back(rc);
            queryCodes.push_back(qc);
        }
    }
};

void BM_QualCalBaq(benchmark::State& state) {
    // The library may call this function several times while it settles the iteration count; the
    // static builds the reads only once.
    static const BaqReads reads;
    QualCalStats st;
    st.init(0);
    BaqParams p;
    // This points into the table held by st, so st must outlive the loop and stay unchanged during
    // it.
    p.emission = st.baqEmission.data();
    BaqScratch scratch;
    std::vector<int32_t> s(200);
    std::vector<uint8_t> q(200);
    for (auto _ : state) {
        for (size_t r = 0; r < reads.refs.size(); ++r) {
            baqHmm(scratch, p, reads.refs[r].data(), static_cast<int>(reads.refs[r].size()), reads.queries[r].data(),
                   static_cast<int>(reads.queries[r].size()), reads.quals[r].data(), s.data(), q.data());
            benchmark::DoNotOptimize(q.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(reads.refs.size()));
}
BENCHMARK(BM_QualCalBaq);

void BM_HtslibProbaln(benchmark::State& state) {
    static const BaqReads reads;
    // In htslib's order: gap open probability, gap extension probability and band width.
    probaln_par_t par = {1e-4f, 0.1f, 7};
    std::vector<int> s(200);
    std::vector<uint8_t> q(200);
    for (auto _ : state) {
        for (size_t r = 0; r < reads.refs.size(); ++r) {
            probaln_glocal(reads.refCodes[r].data(), static_cast<int>(reads.refCodes[r].size()),
                           reads.queryCodes[r].data(), static_cast<int>(reads.queryCodes[r].size()),
                           reads.quals[r].data(), &par, s.data(), q.data());
            benchmark::DoNotOptimize(q.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(reads.refs.size()));
}
BENCHMARK(BM_HtslibProbaln);

}  // namespace

BENCHMARK_MAIN();
