// Runs whose pair-HMM chunk fails on a task thread: the callers end them with the chunk's text, exit 255 and no output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "algo/onco/tnhaplotyper.h"
#include "base/cpu.h"
#include "driver/driver.h"

namespace korva {

using namespace korva::onco;

namespace {

std::string fixture(const std::string& name) {
    const char* dir = getenv("FIXTURE_DIR");
    return std::string(dir ? dir : "fixtures") + "/" + name;
}

// Runs the driver in this process and exits with its status.
[[noreturn]] void runDriver(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    exit(driverMain(int(args.size()), argv.data()));
}

// The vector engine named in "phmm" on a processor without AVX: the engine is made in the first
// task of each thread and refuses to run there.
void forceEngineWithoutAvx() {
    static CpuFeatures sseOnly;
    sseOnly.maxLeaf = 7;
    sseOnly.sse41 = true;
    setCpuFeaturesForTesting(&sseOnly);
    setenv("phmm", "fhravx", 1);
}

void failEveryTnChunk() { TNhaplotyper::Engine::failChunkForTest = true; }

TEST(ChunkFailureDeathTest, EndsTheRunWithTheTextAndStatus255) {
    // The runs need the simulated and the tumour/normal samples; without them there is nothing to run.
    for (const char* name : {"sim/ref.fa", "sim/sim.bam", "onco/ref.fa", "onco/tumor.bam", "onco/normal.bam"})
        if (access(fixture(name).c_str(), R_OK) != 0) GTEST_SKIP() << "fixture " << fixture(name) << " is absent";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* algo;
        std::vector<std::string> args;  // after the output name's place
        void (*inject)();
        const char* text;
    } cases[] = {
        {"Haplotyper",
         {"-r", fixture("sim/ref.fa"), "-i", fixture("sim/sim.bam"), "--interval", "chr1:1-20000", "--algo",
          "Haplotyper", "--phmm_chunk_size", "200"},
         forceEngineWithoutAvx, "AVX instructions are not supported"},
        {"TNhaplotyper",
         {"-r", fixture("onco/ref.fa"), "-i", fixture("onco/tumor.bam"), "-i", fixture("onco/normal.bam"), "--interval",
          "chr1:1-30000", "--algo", "TNhaplotyper", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL",
          "--phmm_chunk_size", "64"},
         failEveryTnChunk, "pair-HMM chunk failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.algo);
        const std::string out = testing::TempDir() + "chunk_failure_" + c.algo + ".vcf.gz";
        unlink(out.c_str());
        unlink((out + ".tbi").c_str());
        std::vector<std::string> args = {"driver", "-t", "4"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(out);
        EXPECT_EXIT(
            {
                c.inject();
                runDriver(args);
            },
            testing::ExitedWithCode(255), c.text);
        EXPECT_NE(access(out.c_str(), F_OK), 0);
        EXPECT_NE(access((out + ".tbi").c_str(), F_OK), 0);
    }
}

}  // namespace

}  // namespace korva
